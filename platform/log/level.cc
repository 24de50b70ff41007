#include "log/level.h"

#include <atomic>

namespace nim::log {
namespace {

// Read on every log call from any thread; written rarely.
std::atomic<int> g_lowest_enabled{kTrace};

}  // namespace

void SetLowestEnabledLevel(int level) { g_lowest_enabled.store(level); }

int LowestEnabledLevel() { return g_lowest_enabled.load(std::memory_order_relaxed); }

}  // namespace nim::log

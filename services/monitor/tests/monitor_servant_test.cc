#include "monitor/monitor_servant.h"

#include <gtest/gtest.h>

namespace nim::monitor {
namespace {
TEST(MonitorServantTest, Placeholder) {}
}  // namespace
}  // namespace nim::monitor

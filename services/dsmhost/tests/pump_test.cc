// The pump: pacing, order, holds, blocks and a clean stop.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "dsmhost/pump.h"

using nim::protocol::CContext;

namespace nim::dsmhost::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records what the pump delivers, when, in order.
class Sink {
 public:
  void Take(ItemPtr item) {
    std::lock_guard<std::mutex> lock(mutex_);
    numbers_.push_back(item->qid);
    times_.push_back(Clock::now());
    taken_.notify_all();
  }
  bool WaitFor(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return taken_.wait_for(lock, timeout, [&] { return numbers_.size() >= count; });
  }
  std::vector<long> Numbers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return numbers_;
  }
  std::vector<Clock::time_point> Times() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable taken_;
  std::vector<long> numbers_;
  std::vector<Clock::time_point> times_;
};

ItemPtr Item(long qid) {
  auto item = std::make_unique<QueueItem>();
  item->qid = qid;
  item->context = std::make_unique<CContext>();
  return item;
}

TEST(PumpTest, ItemsGoOutInOrderAtMostOnePerPacingInterval) {
  Sink sink;
  Pump pump([&](ItemPtr item) { sink.Take(std::move(item)); }, 50ms, 0ms);
  pump.Hold();
  for (long n = 1; n <= 5; ++n) pump.PushBack(Item(n));
  pump.PushFront(Item(0));
  pump.Release();
  ASSERT_TRUE(sink.WaitFor(6, 2s));
  EXPECT_EQ(sink.Numbers(), (std::vector<long>{0, 1, 2, 3, 4, 5}));
  const auto times = sink.Times();
  EXPECT_GE(times.back() - times.front(), 5 * 45ms);
}

// Releasing wakes the pump: what was queued while it was held goes out
// without waiting for another push.
TEST(PumpTest, ReleasingAHeldOrBlockedPumpSendsWhatWaited) {
  Sink sink;
  Pump pump([&](ItemPtr item) { sink.Take(std::move(item)); }, 1ms, 0ms);
  pump.Hold();
  pump.PushBack(Item(1));
  EXPECT_FALSE(sink.WaitFor(1, 50ms));
  EXPECT_TRUE(pump.IsHeld());
  pump.Release();
  ASSERT_TRUE(sink.WaitFor(1, 1s));

  // A pump that never holds ignores Hold, but not Block.
  pump.SetNeverHold();
  pump.Hold();
  pump.PushBack(Item(2));
  ASSERT_TRUE(sink.WaitFor(2, 1s));
  pump.Block();
  pump.PushBack(Item(3));
  EXPECT_FALSE(sink.WaitFor(3, 50ms));
  pump.Release();
  ASSERT_TRUE(sink.WaitFor(3, 1s));
  EXPECT_EQ(sink.Numbers(), (std::vector<long>{1, 2, 3}));
}

TEST(PumpTest, ClearHandsTheItemsOverAndStopJoinsWithItemsStillQueued) {
  Sink sink;
  // The pump paces a minute after each item: once the first is through, the
  // stop must cut that pause short.
  auto pump = std::make_unique<Pump>([&](ItemPtr item) { sink.Take(std::move(item)); }, 60s, 0ms);
  pump->PushBack(Item(0));
  ASSERT_TRUE(sink.WaitFor(1, 30s));
  pump->Hold();
  for (long n = 1; n <= 3; ++n) pump->PushBack(Item(n));
  std::vector<ItemPtr> cleared = pump->Clear();
  ASSERT_EQ(cleared.size(), 3u);
  EXPECT_EQ(cleared[2]->qid, 3);
  EXPECT_EQ(pump->Size(), 0u);
  pump->PushBack(Item(4));
  // Destruction joins the thread and frees the held item (the leak check
  // of the sanitised run watches it).
  const auto start = Clock::now();
  pump.reset();
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_EQ(sink.Numbers(), std::vector<long>{0});
}

}  // namespace
}  // namespace nim::dsmhost::test

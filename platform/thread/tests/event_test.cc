/*
 * Checks both reset modes on a single thread, where short waits that time out show an unset event,
 * and then a wake-up across threads.
 */
#include "thread/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "thread/worker_thread.h"

namespace nim::thread {
namespace {

using std::chrono::milliseconds;

TEST(EventTest, AutoResetWakesOneWaiterAndClears) {
  Event event(Event::Reset::kAuto, false);
  EXPECT_FALSE(event.Wait(milliseconds(5)));
  event.Set();
  EXPECT_TRUE(event.Wait(milliseconds(5)));
  EXPECT_FALSE(event.IsSet());
  EXPECT_FALSE(event.Wait(milliseconds(5)));
}

TEST(EventTest, ManualResetStaysSetUntilReset) {
  Event event(Event::Reset::kManual, true);
  EXPECT_TRUE(event.Wait(milliseconds(1)));
  EXPECT_TRUE(event.Wait(milliseconds(1)));
  event.ResetEvent();
  EXPECT_FALSE(event.Wait(milliseconds(5)));
}

TEST(EventTest, ASetFromAnotherThreadWakesTheWaiter) {
  Event event(Event::Reset::kAuto, false);
  std::atomic<bool> woke{false};
  WorkerGroup group;
  group.Start([&] { woke = event.Wait(milliseconds(5000)); });
  // This may run before the new thread reaches its wait; the flag stays set until then, so the
  // test passes in either order.
  event.Set();
  group.StopAndJoin();
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace nim::thread

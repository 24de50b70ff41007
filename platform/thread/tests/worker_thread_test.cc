// Owned threads: a stop request wakes a sleeper at once, nothing starts
// after it, and every thread is joined before its owner goes.
#include "thread/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace nim::thread {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A sleep that ran its course answers true: false shows the stop cut it.
TEST(WorkerThreadTest, StopWakesASleepingThreadAtOnceAndJoinsIt) {
  std::atomic<bool> slept_through{true};
  WorkerThread worker;
  ASSERT_TRUE(worker.Start([&] { slept_through = worker.SleepUnlessStopping(10min); }));
  std::this_thread::sleep_for(20ms);  // most often, the stop finds it asleep
  worker.StopAndJoin();
  EXPECT_FALSE(slept_through.load());
}

TEST(WorkerThreadTest, SleepRunsItsFullDurationWithoutAStop) {
  WorkerThread worker;
  const auto begin = Clock::now();
  EXPECT_TRUE(worker.SleepUnlessStopping(30ms));
  EXPECT_GE(Clock::now() - begin, 30ms);
}

TEST(WorkerThreadTest, StartsOnceAndNeverAfterAStop) {
  std::atomic<int> runs{0};
  WorkerThread worker;
  EXPECT_TRUE(worker.Start([&] { ++runs; }));
  EXPECT_FALSE(worker.Start([&] { ++runs; }));
  worker.Join();
  EXPECT_EQ(runs.load(), 1);

  WorkerThread stopped;
  stopped.RequestStop();
  EXPECT_FALSE(stopped.Start([&] { ++runs; }));
  EXPECT_EQ(runs.load(), 1);
}

// A runner that waits on its own condition sees the request in its own
// predicate, and never misses the wake-up.
TEST(WorkerThreadTest, StopReachesAWaitOnTheOwnersCondition) {
  std::mutex lock;
  std::condition_variable wake;
  bool work = false;
  WorkerThread worker(lock, wake);
  std::atomic<bool> saw_stop{false};
  ASSERT_TRUE(worker.Start([&] {
    std::unique_lock<std::mutex> hold(lock);
    wake.wait(hold, [&] { return work || worker.StopRequested(); });
    saw_stop = worker.StopRequested() && !work;
  }));
  std::this_thread::sleep_for(10ms);
  worker.StopAndJoin();
  EXPECT_TRUE(saw_stop.load());
}

TEST(WorkerGroupTest, StopWakesEverySleeperRefusesNewThreadsAndJoinsAll) {
  std::atomic<int> woken{0};
  WorkerGroup group;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(group.Start([&] {
      if (!group.SleepUnlessStopping(10min)) ++woken;
    }));
  }
  EXPECT_EQ(group.Size(), 4u);
  std::this_thread::sleep_for(20ms);
  group.StopAndJoin();
  EXPECT_EQ(woken.load(), 4);
  EXPECT_EQ(group.Size(), 0u);
  EXPECT_FALSE(group.Start([] {}));
}

TEST(WorkerGroupTest, FinishedThreadsAreJoinedAndTheRunningOnesKept) {
  std::mutex lock;
  std::condition_variable wake;
  bool release = false;
  WorkerGroup group(lock, wake);
  ASSERT_TRUE(group.Start([] {}));
  ASSERT_TRUE(group.Start([&] {
    std::unique_lock<std::mutex> hold(lock);
    wake.wait(hold, [&] { return release; });
  }));
  const auto deadline = Clock::now() + 60s;  // only against a hang
  while (group.Size() > 1 && Clock::now() < deadline) {
    group.JoinFinished();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(group.Size(), 1u);
  {
    std::lock_guard<std::mutex> hold(lock);
    release = true;
  }
  wake.notify_all();
  group.StopAndJoin();
  EXPECT_EQ(group.Size(), 0u);
}

// A thread of the group that stops it cannot join itself: it stays owned
// and the next stop, from the owner, joins it.
TEST(WorkerGroupTest, AThreadThatStopsItsGroupIsJoinedByTheNextStop) {
  WorkerGroup group;
  std::atomic<bool> stopped_inside{false};
  ASSERT_TRUE(group.Start([&] {
    group.StopAndJoin();
    stopped_inside = true;
  }));
  const auto deadline = Clock::now() + 60s;  // only against a hang
  while (!stopped_inside && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(stopped_inside.load());
  EXPECT_EQ(group.Size(), 1u);
  group.StopAndJoin();
  EXPECT_EQ(group.Size(), 0u);
}

}  // namespace
}  // namespace nim::thread

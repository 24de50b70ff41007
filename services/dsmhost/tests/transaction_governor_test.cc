// The transaction governor: its limit, what closes a transaction, and what
// a wait that runs out does.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "dsm_fixture.h"
#include "dsmhost/transaction_governor.h"

namespace nim::dsmhost::test {
namespace {

using namespace std::chrono_literals;
using Admission = TransactionGovernor::Admission;

TEST(TransactionGovernorTest, AThirdTransactionWaitsUntilAnOlderOneIsClosed) {
  TransactionGovernor governor(2, 5s);
  EXPECT_EQ(governor.Check(1), Admission::kAdmitted);
  EXPECT_EQ(governor.Check(2), Admission::kAdmitted);
  auto third = std::async(std::launch::async, [&] { return governor.Check(3); });
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
  governor.Release(1);
  EXPECT_EQ(third.get(), Admission::kAdmitted);
  EXPECT_EQ(governor.Outstanding(), 2);
}

TEST(TransactionGovernorTest, ClosingANumberClosesEveryOlderOneButForgettingOnlyItself) {
  TransactionGovernor governor(10, 1s);
  for (long n : {3, 4, 5, 6}) governor.Check(n);
  governor.Forget(6);
  EXPECT_EQ(governor.Outstanding(), 3);
  governor.Release(5);  // 3, 4 and 5 together
  EXPECT_EQ(governor.Outstanding(), 0);
  governor.Check(7);
  governor.Reset();
  EXPECT_EQ(governor.Outstanding(), 0);
}

// Lost endTrans calls cost one wait, not one wait per later change.
TEST(TransactionGovernorTest, AWaitThatRunsOutForgetsTheTransactionsItWaitedFor) {
  LogRecorder log;
  TransactionGovernor governor(2, 100ms);
  governor.Check(0);
  governor.Check(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(governor.Check(2), Admission::kTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 95ms);
  EXPECT_TRUE(log.Contains(
      "*** Transaction governer timed out waiting for End-of-transaction notification (2)"));
  EXPECT_EQ(governor.Outstanding(), 1);
  const auto next = std::chrono::steady_clock::now();
  EXPECT_EQ(governor.Check(3), Admission::kAdmitted);
  EXPECT_LT(std::chrono::steady_clock::now() - next, 50ms);
}

TEST(TransactionGovernorTest, ManyWaitersNeverExceedTheLimit) {
  TransactionGovernor governor(2, 5s);
  std::atomic<int> most{0};
  std::atomic<long> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        const long n = next.fetch_add(1);
        governor.Check(n);
        int seen = governor.Outstanding();
        int prev = most.load();
        while (seen > prev && !most.compare_exchange_weak(prev, seen)) {
        }
        governor.Forget(n);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(governor.Outstanding(), 0);
}

TEST(TransactionGovernorTest, AWaitEndsWithoutAPlaceWhenCancelledOrShutDown) {
  TransactionGovernor governor(1, 10s);
  governor.Check(1);
  std::atomic<bool> cancel{false};
  auto cancelled = std::async(std::launch::async, [&] { return governor.Check(2, &cancel); });
  auto other = std::async(std::launch::async, [&] { return governor.Check(3); });
  std::this_thread::sleep_for(20ms);
  cancel.store(true);
  governor.Interrupt();
  EXPECT_EQ(cancelled.get(), Admission::kCancelled);
  EXPECT_EQ(other.wait_for(20ms), std::future_status::timeout);
  governor.Shutdown();
  EXPECT_EQ(other.get(), Admission::kCancelled);
  EXPECT_EQ(governor.Check(4), Admission::kCancelled);
  EXPECT_EQ(governor.Outstanding(), 1);
}

}  // namespace
}  // namespace nim::dsmhost::test

// The transaction governor: its limit, what closes a transaction, and what
// a wait that runs out does.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "support/dsm_fixture.h"
#include "dsmhost/transaction_governor.h"

namespace nim::dsmhost::test {
namespace {

using namespace std::chrono_literals;
using Admission = TransactionGovernor::Admission;

// Takes a place and sends at once, as a pump does when there is room.
void SendNow(TransactionGovernor& governor, long number) {
  ASSERT_NE(governor.Check(number), Admission::kCancelled);
  governor.Sent(number);
}

TEST(TransactionGovernorTest, AThirdTransactionWaitsUntilAnOlderOneIsClosed) {
  TransactionGovernor governor(2, 5s);
  SendNow(governor, 1);
  SendNow(governor, 2);
  auto third = std::async(std::launch::async, [&] { return governor.Check(3); });
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
  governor.Release(1);
  EXPECT_EQ(third.get(), Admission::kAdmitted);
  EXPECT_EQ(governor.Outstanding(), 2);
}

TEST(TransactionGovernorTest, ClosingANumberClosesWhatWasSentBeforeItButForgettingOnlyItself) {
  TransactionGovernor governor(10, 1s);
  for (long n : {3, 4, 5, 6}) SendNow(governor, n);
  governor.Forget(6);
  EXPECT_EQ(governor.Outstanding(), 3);
  governor.Release(5);  // 3, 4 and 5 together
  EXPECT_EQ(governor.Outstanding(), 0);

  // Numbers are drawn before the wait, so they may go out of order: an
  // endTrans closes by the order sent, never a later-sent lower number.
  governor.Check(8);
  governor.Check(9);
  governor.Sent(9);
  governor.Sent(8);
  governor.Release(9);
  EXPECT_EQ(governor.InFlight(), 1);
  // A number not in flight (never sent, or given up) closes nothing.
  governor.Check(10);
  governor.Release(10);
  governor.Release(7);
  EXPECT_EQ(governor.Outstanding(), 2);
  governor.Release(8);
  EXPECT_EQ(governor.InFlight(), 0);

  // A reset gives up what is in flight and keeps what is still here.
  governor.Sent(10);
  governor.Check(11);
  EXPECT_EQ(governor.Reset(), std::vector<long>{10});
  EXPECT_EQ(governor.Outstanding(), 1);
}

// Lost endTrans calls cost one wait, not one wait per later change.
TEST(TransactionGovernorTest, AWaitThatRunsOutForgetsTheTransactionsItWaitedFor) {
  LogRecorder log;
  TransactionGovernor governor(2, 100ms);
  SendNow(governor, 0);
  SendNow(governor, 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(governor.Check(2), Admission::kTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 95ms);
  EXPECT_TRUE(log.Contains(
      "*** Transaction governer timed out waiting for End-of-transaction notification (2)"));
  EXPECT_EQ(governor.Outstanding(), 1);
  // Admitted, not timed out: no second wait ran out for the same losses.
  EXPECT_EQ(governor.Check(3), Admission::kAdmitted);
  EXPECT_EQ(log.Count("*** Transaction governer timed out"), 1);
}

// Places of items still in this host (a paused pump holds them) are never
// given up: the wait goes on past its time-out, and the limit holds.
TEST(TransactionGovernorTest, ATimeOutNeverGivesUpThePlaceOfAnItemNotYetSent) {
  LogRecorder log;
  TransactionGovernor governor(2, 50ms);
  governor.Check(1);  // both reserved, held back in a paused pump
  governor.Check(2);
  auto third = std::async(std::launch::async, [&] { return governor.Check(3); });
  ASSERT_EQ(third.wait_for(250ms), std::future_status::timeout);
  EXPECT_GE(log.Count("*** Transaction governer timed out waiting for End-of-transaction notification (3)"), 2);
  EXPECT_EQ(governor.Outstanding(), 2);
  governor.Sent(1);
  governor.Release(1);
  EXPECT_EQ(third.get(), Admission::kTimedOut);
  EXPECT_EQ(governor.Outstanding(), 2);
}

// The probe is asked while a wait goes on; a router that is gone ends it.
TEST(TransactionGovernorTest, AProbeThatFindsTheRouterGoneEndsTheWait) {
  LogRecorder log;
  TransactionGovernor governor(1, 10s, 20ms);
  SendNow(governor, 1);
  std::atomic<int> asked{0};
  // Cancelled, not timed out: the probe's answer ended the wait.
  EXPECT_EQ(governor.Check(2, nullptr, [&] { return ++asked < 3; }), Admission::kCancelled);
  EXPECT_FALSE(log.Contains("*** Transaction governer timed out"));
  EXPECT_EQ(asked.load(), 3);
  EXPECT_EQ(governor.Outstanding(), 1);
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

// Per-thread call bounds: a scope restores what was in force before it.
#include "orb/call_timeout.h"

#include "orb/orb_args.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace nim::orb {
namespace {

using namespace std::chrono_literals;

// Per-thread time-outs live in the ORB: each test runs with one started as
// every program starts it.
class ScopedCallTimeoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OrbArgs args(std::vector<std::string>{"call_timeout_test"});
    orb_ = CORBA::ORB_init(args.argc(), args.argv());
  }
  void TearDown() override { orb_->destroy(); }

  CORBA::ORB_var orb_;
};

// The calling thread's bound, read by setting it and putting it back.
unsigned long CurrentBoundMs() {
  const CallTimeoutOverride current = SetCallTimeout(nullptr, 0);
  RestoreCallTimeout(current, nullptr);
  return current.previous_ms;
}

TEST_F(ScopedCallTimeoutTest, ANestedBoundRestoresTheOuterOneAndTheOuterRestoresNone) {
  ASSERT_EQ(CurrentBoundMs(), 0u);
  {
    ScopedCallTimeout outer(1500ms);
    EXPECT_EQ(CurrentBoundMs(), 1500u);
    {
      ScopedCallTimeout inner(200ms);
      EXPECT_EQ(CurrentBoundMs(), 200u);
      {
        ScopedCallTimeout seconds(nullptr, 3);
        EXPECT_EQ(CurrentBoundMs(), 3000u);
      }
      EXPECT_EQ(CurrentBoundMs(), 200u);
    }
    EXPECT_EQ(CurrentBoundMs(), 1500u);
  }
  EXPECT_EQ(CurrentBoundMs(), 0u);
}

TEST_F(ScopedCallTimeoutTest, TheBoundIsRestoredWhenTheScopeIsLeftByAnException) {
  ScopedCallTimeout outer(700ms);
  try {
    ScopedCallTimeout inner(50ms);
    throw CORBA::TIMEOUT();
  } catch (const CORBA::TIMEOUT&) {
  }
  EXPECT_EQ(CurrentBoundMs(), 700u);
}

TEST_F(ScopedCallTimeoutTest, ABoundHoldsOnlyForTheThreadThatSetIt) {
  ScopedCallTimeout bound(900ms);
  unsigned long other = 1;
  std::thread([&] { other = CurrentBoundMs(); }).join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(CurrentBoundMs(), 900u);
}

// A bound past the ORB's 32-bit milliseconds is the longest it holds, never
// a wrapped short one (CallTimeout=4294968 s is 704 ms once wrapped).
TEST_F(ScopedCallTimeoutTest, ALongBoundSaturatesInsteadOfWrapping) {
  const struct {
    unsigned long seconds;
    unsigned long expectedMs;
  } cases[] = {{0, 0},
               {300, 300000},
               {4294967, 4294967000UL},
               {4294968, 0xFFFFFFFFUL},
               {86400UL * 365 * 100, 0xFFFFFFFFUL},
               {~0UL, 0xFFFFFFFFUL}};
  for (const auto& c : cases) {
    ScopedCallTimeout bound(nullptr, c.seconds);
    EXPECT_EQ(CurrentBoundMs(), c.expectedMs) << c.seconds << " s";
  }
  {
    ScopedCallTimeout hours(std::chrono::hours(24 * 60));
    EXPECT_EQ(CurrentBoundMs(), 0xFFFFFFFFUL);
  }
  EXPECT_EQ(SaturatedMillis(0x100000000ULL + 704), 0xFFFFFFFFu);
  EXPECT_EQ(CurrentBoundMs(), 0u);
}

// A deadline already past bounds the call by the shortest time, never by
// none at all.
TEST_F(ScopedCallTimeoutTest, ABoundAlreadyPastIsTheShortest) {
  ScopedCallTimeout past(-5ms);
  EXPECT_EQ(CurrentBoundMs(), 1u);
}

}  // namespace
}  // namespace nim::orb

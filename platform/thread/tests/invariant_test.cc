// The invariant check stops a test build with the place and the condition.
#include "check/invariant.h"

#include <gtest/gtest.h>

namespace nim::check {
namespace {

int* Missing() { return nullptr; }

TEST(InvariantDeathTest, ABrokenInvariantAbortsWithFileLineAndCondition) {
  EXPECT_DEATH(NIM_ASSERT(Missing() != nullptr), "invariant_test\\.cc:[0-9]+: invariant broken: Missing\\(\\) != nullptr");
}

TEST(InvariantTest, AKeptInvariantEvaluatesItsConditionOnce) {
  int evaluated = 0;
  NIM_ASSERT(++evaluated == 1);
  EXPECT_EQ(evaluated, 1);
}

}  // namespace
}  // namespace nim::check

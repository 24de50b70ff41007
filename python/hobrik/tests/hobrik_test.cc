/*
 * Checks how actions are found by name and how the one action in the table splits its text. The
 * lookup test compares function pointers and the captured error text; the other compares the whole
 * content of small variable maps.
 */
#include "hobrik/hobrik.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(HobrikTest, FindsOnlyRealActions) {
  hobrik::ActionFunction action = nullptr;
  setActionPtr(&action, "Assignment");
  EXPECT_EQ(action, &Assignment);

  for (const char* name : {"setActionPtr", "assignment", "", "Missing"}) {
    // Starts from a real action, so a null afterwards proves that setActionPtr cleared the pointer
    // itself.
    action = &Assignment;
    ::testing::internal::CaptureStderr();
    setActionPtr(&action, name);
    EXPECT_EQ(action, nullptr) << name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "*** Failed to find rule function ***\n") << name;
  }
}

TEST(HobrikTest, AssignmentSplitsAtTheFirstEquals) {
  struct Case {
    const char* text;
    bool result;
    const char* key;
    const char* value;
  } cases[] = {
      {"a=b=c", true, "a", "b=c"},
      {"=v", true, "", "v"},
      {"k=", true, "k", ""},
      {" k = v ", true, " k ", " v "},
  };
  for (const auto& c : cases) {
    hobrik::VariableMap vars;
    EXPECT_EQ(Assignment(vars, c.text), c.result) << c.text;
    EXPECT_THAT(vars, ElementsAre(Pair(c.key, c.value))) << c.text;
  }
  hobrik::VariableMap vars{{"User.Name", "old"}};
  EXPECT_FALSE(Assignment(vars, "noeq"));
  EXPECT_THAT(vars, ElementsAre(Pair("User.Name", "old")));
  EXPECT_TRUE(Assignment(vars, "user.name=new"));  // overwrites, ignoring case
  // Assigning through an existing key replaces only the value, so the key keeps its first
  // spelling, "User.Name".
  EXPECT_THAT(vars, ElementsAre(Pair("User.Name", "new")));
}

}  // namespace

/*
 * Checks the order in which a set iterator hands out strings, what it gives once exhausted, and
 * how copying or assigning it affects its position and the set behind it.
 */
#include "protocol/config_iterator.h"

#include <gtest/gtest.h>

#include <vector>

using nim::protocol::CSetIterator;
using nim::protocol::CStringSet;

namespace {

std::vector<std::string> Walk(CSetIterator& it) {
  std::vector<std::string> out;
  while (!it.AtEnd()) out.push_back(it.GetNext());
  return out;
}

TEST(CSetIteratorTest, WalksInByteOrderAndRestarts) {
  // The byte 0xE9 comes last only when bytes compare as unsigned; as a signed char it would be
  // negative and come first.
  CStringSet set{"b", "a", "B", "\xE9", "A"};
  CSetIterator it(set);
  EXPECT_EQ(Walk(it), (std::vector<std::string>{"A", "B", "a", "b", "\xE9"}));
  EXPECT_EQ(it.GetNext(), "");
  it.Reset();
  EXPECT_EQ(it.GetNext(), "A");
  // Changes to the set between calls are seen, never a dangling position.
  set.erase("B");
  // "Aa" sorts just after "A", the last string handed out, so the running walk still meets it.
  set.insert("Aa");
  EXPECT_EQ(Walk(it), (std::vector<std::string>{"Aa", "a", "b", "\xE9"}));
  CStringSet empty;
  CSetIterator none(empty);
  EXPECT_TRUE(none.AtEnd());
  EXPECT_EQ(none.GetNext(), "");
}

TEST(CSetIteratorTest, CopyWalksTheSameSetAndAssignmentCopiesTheSet) {
  CStringSet source{"x", "y"};
  CSetIterator first(source);
  first.GetNext();
  CSetIterator copy(first);
  EXPECT_EQ(copy.GetNext(), "x");
  CStringSet target{"old"};
  CSetIterator assigned(target);
  assigned.GetNext();
  // Assignment replaces the contents of target, the set behind assigned, and also rewinds.
  assigned = first;
  EXPECT_EQ(target, source);
  EXPECT_EQ(Walk(assigned), (std::vector<std::string>{"x", "y"}));
  CSetIterator& same = assigned;
  assigned = same;
  EXPECT_EQ(assigned.GetNext(), "x");
}

}  // namespace

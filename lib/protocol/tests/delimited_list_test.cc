/*
 * Checks splitting text at a one-character delimiter, in one call or item by item through a
 * position, and joining items again.
 */
#include "protocol/delimited_list.h"

#include <gtest/gtest.h>

using nim::protocol::CDelimitedList;

namespace {

TEST(CDelimitedListTest, ListToArrayKeepsEmptyItems) {
  std::vector<std::string> out{"stale"};
  // Four commas give five items, the last one empty, and the blank before "b" is trimmed.
  CDelimitedList::List2Array(out, "a, b,,c,", ',');
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "", "c", ""}));
  CDelimitedList::List2Array(out, "", ',');
  EXPECT_TRUE(out.empty());
}

TEST(CDelimitedListTest, GetNextItemWalksAndStops) {
  CDelimitedList list(" x ;y", ';');
  int pos = list.GetStartPosition();
  std::string item;
  ASSERT_EQ(list.GetNextItem(item, pos, false), 1);
  EXPECT_EQ(item, " x ");
  // " x " fills positions 0 to 2 and the delimiter 3, so the next item starts at 4.
  EXPECT_EQ(pos, 4);
  ASSERT_EQ(list.GetNextItem(item, pos, true), 1);
  EXPECT_EQ(item, "y");
  EXPECT_EQ(pos, -1);
  EXPECT_EQ(list.GetNextItem(item, pos, true), 0);
  EXPECT_EQ(item, "y");
  EXPECT_EQ(CDelimitedList(nullptr, ';').GetStartPosition(), -1);
}

TEST(CDelimitedListTest, ArrayToList) {
  EXPECT_EQ(CDelimitedList::Array2List({}, ','), "");
  EXPECT_EQ(CDelimitedList::Array2List({"a", "", "b"}, '\t'), "a\t\tb");
}

}  // namespace

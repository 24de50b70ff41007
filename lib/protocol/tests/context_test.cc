#include "protocol/context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using nim::protocol::CContext;
using nim::protocol::kContextSeparator;

namespace {

TEST(CContextTest, AddReadsNameValueItems) {
  CContext ctx("a=1;b=2;;c;=d;e=x=y", ';');
  std::vector<std::string> names;
  std::vector<std::string> values{"stale"};
  EXPECT_EQ(ctx.GetElements(names, values), 3);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "e"}));
  EXPECT_EQ(values, (std::vector<std::string>{"1", "2", "x=y"}));

  // White space around "=" stays with name and value; around the item it goes.
  ctx.Add("  k = v  ;tail=", ';');
  EXPECT_EQ(ctx.Get("k "), " v");
  EXPECT_EQ(ctx.Get("tail", "default"), "");
  ctx.Add(static_cast<const char*>(nullptr), ';');
  ctx.Add("", ';');
  EXPECT_EQ(ctx.GetElements(names, values), 5);
}

TEST(CContextTest, GetSetRemoveAndDefaults) {
  CContext ctx;
  EXPECT_EQ(ctx.Get("missing"), "");
  EXPECT_EQ(ctx.Get("missing", "dflt"), "dflt");
  EXPECT_EQ(ctx.Get(static_cast<const char*>(nullptr), "dflt"), "dflt");
  ctx.Set("_originator", nullptr);
  EXPECT_EQ(ctx.Get("_originator", "dflt"), "");
  ctx.Set(nullptr, "ignored");
  ctx.Set("_originator", "ldap1");
  EXPECT_EQ(ctx.Get("_ORIGINATOR", "unknown"), "unknown");  // names are exact

  CContext other;
  other.Set("_tid", "7");
  other.Set("_originator", "pbx");
  ctx.Add(other);
  EXPECT_EQ(ctx.Get("_originator"), "pbx");
  CContext copy(ctx);
  copy.Remove("_tid");
  copy.Remove("absent");
  copy.Remove(static_cast<const char*>(nullptr));
  EXPECT_EQ(ctx.Get("_tid"), "7");
  EXPECT_EQ(copy.Get("_tid", "gone"), "gone");
  copy = ctx;
  EXPECT_EQ(copy, ctx);
  copy.RemoveAll();
  EXPECT_EQ(copy.AsString(','), "");
}

TEST(CContextTest, TextForms) {
  CContext one;
  one.Set("x", "1");
  EXPECT_EQ(one.AsString(','), "x=1");
  one.Set("y", "2");
  EXPECT_EQ(one.PrintString(nullptr), "x=1\ny=2");
  EXPECT_EQ(one.PrintString("; "), "x=1; y=2");
  // Plain text is written unchanged with the separator 0xB1.
  EXPECT_EQ(one.AsString(kContextSeparator), "x=1\xB1y=2");
}

// 0xB1 separates the entries of trans_context and is also the last byte of
// characters such as ñ (C3 B1): every value must come back unchanged.
TEST(CContextTest, SeparatorB1KeepsEveryValue) {
  const std::vector<std::string> values = {
      "a=b",                 // "=" in a value
      "ma\xC3\xB1" "ana",    // ñ inside
      "\xC3\xB1",            // ñ at the end, right before the separator
      "\xC2\xB1",            // the character ± itself
      "lone \xB1 byte",      // Latin-1 ±: a bare separator byte
      "ends in lead \xC3",   // would join the separator into a character
      "escape \xFF byte",
      "\xE2\x82\xAC euro",
      "",
  };
  CContext ctx;
  for (size_t i = 0; i < values.size(); ++i) ctx.Set("k" + std::to_string(i), values[i]);
  ctx.Set("_na\xC3\xB1o", "name with \xC3\xB1");
  const std::string text = ctx.AsString(kContextSeparator);
  CContext back(text, kContextSeparator);
  EXPECT_EQ(back, ctx);
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(back.Get("k" + std::to_string(i)), values[i]) << i;

  // Text written by a peer that joins plain UTF-8 entries reads the same.
  CContext peer("_originator=Pe\xC3\xB1" "a\xB1_tid=3", kContextSeparator);
  EXPECT_EQ(peer.Get("_originator"), "Pe\xC3\xB1" "a");
  EXPECT_EQ(peer.Get("_tid"), "3");
}

}  // namespace

/*
 * Checks how a comma-separated entry becomes a KorvAttributeDef, which converts between a 32-bit
 * field id and an attribute path. In an entry the path is the second field, the id the fourth, the
 * rules the fifth and the default the sixth; the rest is extra text. Parsed builds a definition,
 * and the tests then ask it for conversions. Definitions can also be chained, by interval or by
 * field, and the tests show which link answers.
 */
#include "driver/korv_attribute_def.h"

#include <gtest/gtest.h>

#include <memory>

namespace nim::pbx {
namespace {

// A fatal assertion cannot be used in a function that returns a value, so a refused entry is
// reported and the definition returned all the same.
std::unique_ptr<KorvAttributeDef> Parsed(const std::string& entry) {
  auto def = std::make_unique<KorvAttributeDef>();
  EXPECT_TRUE(def->Parse(entry.c_str())) << entry;
  return def;
}

// The index sits in the id as two hex digits where the entry has xx or nn, so 0a gives [10]. A
// number after the placeholder is added on the way to the path and taken off on the way back: with
// [xx -1], 0c01ff01 gives index 0. The last two rows share the id 42420307 and show that indexes
// go by placeholder name, not by position: a[3].b[7] against a[7].b[5].
TEST(KorvAttributeDefTest, FieldIdsAndPathsConvertBothWays) {
  struct Case {
    const char* entry;
    const char* stored_path;
    uint32_t id;
    const char* path;
  };
  const Case cases[] = {
      {",korvName,,8003ff00,,,", "korvName", 0x8003ff00, "korvName"},
      {",\"korvButtons[xx]\",,0c01ffxx,,,", "korvButtons[%d]", 0x0c01ff05, "korvButtons[5]"},
      {",\"korvButtons[xx -1].type\",,0c01ffxx,,,", "korvButtons[%d].type", 0x0c01ff01, "korvButtons[0].type"},
      {",\"korvSite[NN]\",,8003ffnn,,,", "korvSite[%d]", 0x8003ff0a, "korvSite[10]"},
      {",\"a[NN].b[xx]\",,4242nnxx,,,", "a[%d].b[%d]", 0x42420307, "a[3].b[7]"},
      {",\"a[xx].b[NN + 2]\",,4242nnxx,,,", "a[%d].b[%d]", 0x42420307, "a[7].b[5]"},
  };
  for (const Case& c : cases) {
    auto def = Parsed(c.entry);
    EXPECT_EQ(def->Path(), c.stored_path) << c.entry;
    EXPECT_EQ(def->FormatPath(c.id), c.path) << c.entry;
    EXPECT_EQ(def->FieldIdFromPath(c.path), c.id) << c.entry;
    EXPECT_EQ(def->Match(c.id), def.get()) << c.entry;
  }
  // The field number is the upper half of the id, 8003 of 8003ff00. A wildcard still fixes the
  // digits outside its placeholder, so 8004ff0a finds nothing, and a path of another attribute
  // gives id 0.
  auto plain = Parsed(",korvName,,8003ff00,,,");
  EXPECT_EQ(plain->FieldNumber(), 0x8003u);
  EXPECT_FALSE(plain->HasFirstPlaceholder() || plain->HasSecondPlaceholder());
  auto adjusted = Parsed(",\"korvButtons[xx -1]\",,0c01ffxx,,,");
  EXPECT_EQ(adjusted->SecondAdjustment(), -1);
  auto wildcard = Parsed(",\"korvSite[NN]\",,8003ffnn,,,");
  EXPECT_TRUE(wildcard->IsWildcard());
  EXPECT_EQ(wildcard->WildcardPattern(), "8003ffnn");
  EXPECT_EQ(wildcard->Match(0x8004ff0a), nullptr);
  EXPECT_EQ(Parsed(",x[xx],,0c01ffxx,,,")->FieldIdFromPath("y[3]"), 0u);
}

// The lower bound is left out: $INTERVAL(5) admits 1 to 5 and $INTERVAL( 5 , 10 ) admits 6 to 10,
// so neighbours do not overlap. The loop runs from 0 to 11 to step past both ends.
TEST(KorvAttributeDefTest, IntervalsLimitTheInstances) {
  auto low = Parsed(",\"m[xx]\",,6101ffxx,$INTERVAL(5),,");
  auto high = Parsed(",\"m[xx]\",,6101ffxx,\"$INTERVAL( 5 , 10 )\",,");
  for (int i = 0; i <= 11; ++i) {
    const std::string path = "m[" + std::to_string(i) + "]";
    EXPECT_EQ(low->FieldIdFromPath(path) != 0, i >= 1 && i <= 5) << path;
    EXPECT_EQ(high->FieldIdFromPath(path) != 0, i >= 6 && i <= 10) << path;
  }
  low->AppendInterval(high.get());
  // low alone refuses m[7], so the answer comes from the appended link. With true the result is
  // only the field number, 6101.
  EXPECT_EQ(low->FieldIdFromPathChain("m[7]", false), 0x6101ff07u);
  EXPECT_EQ(low->FieldIdFromPathChain("m[7]", true), 0x6101u);
  EXPECT_EQ(low->FieldIdFromPathChain("m[11]", false), 0u);
}

// Rules are letters or words separated by spaces, and K means the same as KEY. A number after KEY
// changes the outcome: KEY 4 gives kCantBeEmpty without kKey. A default is cut to 19 characters,
// while an $EMPTY_IF value of 20 is kept whole.
TEST(KorvAttributeDefTest, RulesDefaultsAndExtraText) {
  auto def = Parsed(",a,,8001ff00,K R,dflt,extra,text");
  EXPECT_EQ(def->Rules(), KorvAttributeDef::kKey | KorvAttributeDef::kRequired);
  EXPECT_EQ(def->Default(), "dflt");
  EXPECT_EQ(def->Extra(), "extra,text");
  EXPECT_EQ(Parsed(",a,,8001ff00,CANT KEY,,")->Rules(), KorvAttributeDef::kCantBeEmpty | KorvAttributeDef::kKey);
  EXPECT_EQ(Parsed(",a,,8001ff00,KEY 4,,")->Rules(), KorvAttributeDef::kCantBeEmpty);
  auto empty_if = Parsed(",a,,8001ff00,\"$EMPTY_IF('it''s')\",,");
  EXPECT_TRUE(empty_if->Has(KorvAttributeDef::kEmptyIf));
  EXPECT_EQ(empty_if->EmptyIfValue(), "it's");
  EXPECT_EQ(Parsed(",a,,8001ff00,$EMPTY_IF('12345678901234567890'),,")->EmptyIfValue(), "12345678901234567890");
  EXPECT_EQ(Parsed(",a,,8001ff00,,12345678901234567890123,")->Default(), "1234567890123456789");
  EXPECT_EQ(Parsed(",a,,0000,,,")->FieldNumber(), 0u);
}

// The entries fail for reasons such as a | between rules, an unclosed quote or parenthesis, an id
// of the wrong length or with other than hex digits, or too few commas.
TEST(KorvAttributeDefTest, BadEntriesAreRefused) {
  const char* const bad[] = {
      ",a,,8001ff00,KEY|REQUIRED,,",
      ",\"a,,8001ff00,,,",
      ",a,,0xxff0,,,",
      ",a,,80xx,,,",
      ",a,,800100xx,,,",
      ",a,,800100,,,",
      ",a,,8001ff00,",
      ",a,,8001ff00",
      ",a,,8001ff00,$FOO(1),,",
      ",a,,,,,",
      ",a,,zz01ff00,,,",
      ",a,,8001ff00,$INTERVAL(5,,",
      ",a,,8001ff00,$EMPTY_IF('x),,",
      // Longer than the 20 characters kept: a cut value would never match.
      ",a,,8001ff00,$EMPTY_IF('123456789012345678901'),,",
  };
  for (const char* entry : bad) {
    KorvAttributeDef def;
    EXPECT_FALSE(def.Parse(entry)) << entry;
  }
}

TEST(KorvAttributeDefTest, ASameFieldChainChoosesTheBestFit) {
  for (bool fixed_first : {true, false}) {
    auto fixed = Parsed(",korvFirstButton,,0c01ff02,,,");
    auto placeholder = Parsed(",\"korvButtons[xx]\",,0c01ffxx,,,");
    // Taken before the moves, which leave both unique_ptrs empty while the definitions live on in
    // the chain. Both entries cover 0c01ff02, and the exact one must win whichever of them is the
    // head.
    const KorvAttributeDef* fixed_raw = fixed.get();
    const KorvAttributeDef* placeholder_raw = placeholder.get();
    std::unique_ptr<KorvAttributeDef> head = fixed_first ? std::move(fixed) : std::move(placeholder);
    head->AppendSameField(fixed_first ? std::move(placeholder) : std::move(fixed));
    EXPECT_EQ(head->Match(0x0c01ff02), fixed_raw) << fixed_first;
    EXPECT_EQ(head->Match(0x0c01ff03), placeholder_raw) << fixed_first;
    EXPECT_EQ(head->Match(0x0c01ff03)->FormatPath(0x0c01ff03), "korvButtons[3]");
  }
}

}  // namespace
}  // namespace nim::pbx

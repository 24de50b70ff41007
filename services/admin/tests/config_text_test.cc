// Configuration text and its expansion over an in-memory store.
#include "admin/config/config_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "configtext/ini_config.h"

namespace nim::admin {
namespace {

using Lines = std::vector<std::string>;
using Store = std::map<std::string, Lines>;

// The reader holds the store by reference and `reads` as a raw pointer, so both must outlive it. A
// temporary store would leave it dangling.
ConfigReader ReaderOf(const Store& store, std::vector<std::string>* reads = nullptr) {
  return [&store, reads](const std::string& id) -> std::optional<Lines> {
    // Recorded before the lookup, so an id the store lacks is logged too, and a repeated read
    // shows as a repeated entry.
    if (reads != nullptr) reads->push_back(id);
    auto it = store.find(id);
    // An unknown id gives an engaged optional without lines, that is, an empty configuration. A
    // failed read would be nullopt, which this reader does not produce.
    return it == store.end() ? Lines{} : it->second;
  };
}

// Precedence runs from bases, through the configuration itself, to add-ons. In the worked example
// host=beta in X replaces alpha from BASE, then port=636 from EXTRA replaces 389. Numbered keys in
// special sections are kept side by side instead: class1=user of X replaces person from the base,
// but EXTRA's class1=group and class2=device move above the highest number present, 1, and become
// class2 and class3.
TEST(ConfigTextTest, ExpansionAppliesIncludesAndMergeIncludesByTheirRules) {
  struct Case {
    const char* what;
    Store store;
    // Expected output in full, in byte order of section and key: upper case sorts before lower
    // case, and class10 before class2. The include sections themselves do not appear in it.
    Lines want;
  } cases[] = {
      {"a plain configuration comes back sorted, comments and stray lines gone",
       {{"X", {"lost=before header", "[b]", "z=1", "; note=x", "a=2", "no equals", "[a]", "k=v", "[b]", "z=second"}}},
       {"[a]", "k=v", "[b]", "a=2", "z=1"}},
      {"the worked example",
       {{"X", {"[_Includes_]", "1=BASE", "[classes]", "class1=user", "[connection]", "host=beta"}},
        {"BASE", {"[_MergeIncludes_]", "a=EXTRA", "[classes]", "class1=person", "[connection]", "host=alpha", "port=389"}},
        {"EXTRA", {"[classes]", "class1=group", "class2=device", "[connection]", "port=636"}}},
       {"[classes]", "class1=user", "class2=group", "class3=device", "[connection]", "host=beta", "port=636"}},
      {"a self-include changes nothing",
       {{"X", {"[_Includes_]", "1=X", "[s]", "k=v"}}},
       {"[s]", "k=v"}},
      {"empty include values are skipped; _INCLUDES_ counts in any case; two include sections both count",
       {{"X", {"[_INCLUDES_]", "1=", "2=B1", "[_includes_]", "1=B2", "[s]", "own=x"}},
        {"B1", {"[s]", "k=b1", "from1=1"}},
        {"B2", {"[s]", "k=b2", "from2=2", "own=b2"}}},
       {"[s]", "from1=1", "from2=2", "k=b1", "own=x"}},
      {"with both lists, the last base's merge list is in force",
       {{"X", {"[_Includes_]", "1=B", "[_MergeIncludes_]", "1=OWN", "[s]", "k=x"}},
        {"B", {"[_MergeIncludes_]", "1=ADD", "[s]", "k=b"}},
        {"OWN", {"[s]", "own=1"}},
        {"ADD", {"[s]", "k=add", "added=1"}}},
       {"[s]", "added=1", "k=add"}},
      {"an include without lines adds nothing and drops the own merge list",
       {{"X", {"[_Includes_]", "1=NONE", "[_MergeIncludes_]", "1=ADD", "[s]", "k=x"}}, {"ADD", {"[s]", "k=add"}}},
       {"[s]", "k=x"}},
      {"numbers continue above the highest present, gaps kept",
       {{"X", {"[_MergeIncludes_]", "1=ADD", "[_Root_]", "type3=a", "type7=b", "other=x"}},
        {"ADD", {"[_Root_]", "type1=c", "type2=d", "other=y"}}},
       {"[_Root_]", "other=y", "type3=a", "type7=b", "type8=c", "type9=d"}},
      {"an add-on's Type01 becomes Type3 beside type2; type, types, type1x and 32-bit overflow are ordinary",
       {{"X", {"[_MergeIncludes_]", "1=ADD", "[_publish_]", "type2=a", "type=x", "types=x", "type1x=x",
               "type99999999999=x"}},
        {"ADD", {"[_publish_]", "Type01=b", "type=y", "types=y", "type1x=y", "type99999999999=y"}}},
       {"[_publish_]", "Type3=b", "type=y", "type1x=y", "type2=a", "type99999999999=y", "types=y"}},
      {"renumbering follows key order",
       {{"X", {"[_MergeIncludes_]", "1=ADD", "[classes]", "class4=a"}},
        {"ADD", {"[classes]", "class1=one", "class10=ten", "class2=two"}}},
       {"[classes]", "class4=a", "class5=one", "class6=ten", "class7=two"}},
      {"a special section in another case is not renumbered but stands apart",
       {{"X", {"[_MergeIncludes_]", "1=ADD", "[classes]", "class1=a"}}, {"ADD", {"[Classes]", "class1=b"}}},
       {"[Classes]", "class1=b", "[classes]", "class1=a"}},
      {"a special section the configuration lacks keeps its numbers",
       {{"X", {"[_MergeIncludes_]", "1=ADD", "[s]", "k=v"}}, {"ADD", {"[_Root_]", "type5=a"}}},
       {"[_Root_]", "type5=a", "[s]", "k=v"}},
      {"the empty section name sorts first and is written back",
       {{"X", {"[s]", "k=v", "[]", "e=1"}}},
       {"[]", "e=1", "[s]", "k=v"}},
      {"a merge-included id without lines adds nothing",
       {{"X", {"[_MergeIncludes_]", "1=NONE", "[s]", "k=v"}}},
       {"[s]", "k=v"}},
      {"an add-on wins over the configuration and earlier add-ons",
       {{"X", {"[_MergeIncludes_]", "1=A", "2=B", "[s]", "k=x"}}, {"A", {"[s]", "k=a"}}, {"B", {"[s]", "k=b"}}},
       {"[s]", "k=b"}},
      {"an unknown id expands to nothing", {}, {}},
      {"a base named again after another keeps its place and brings its merge list back",
       {{"X", {"[_Includes_]", "1=A", "2=B", "3=A", "[s]", "x=1"}},
        {"A", {"[_MergeIncludes_]", "1=MA", "[s]", "k=a", "j=a"}},
        {"B", {"[_MergeIncludes_]", "1=MB", "[s]", "k=b", "l=b"}},
        {"MA", {"[s]", "m=ma"}},
        {"MB", {"[s]", "m=mb"}}},
       {"[s]", "j=a", "k=a", "l=b", "m=ma", "x=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = ExpandConfiguration("X", ReaderOf(c.store));
    // Guards the dereference below. A failure here ends the whole test, so the cases after it do
    // not run.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ConfigTextTest, EachNamedConfigurationIsReadOnceAndAFailedReadIsNoResult) {
  // X names B twice and B names X back, so this one store covers both the repeated read and the
  // cycle.
  Store store = {{"X", {"[_Includes_]", "1=B", "2=B", "[s]", "k=v"}}, {"B", {"[_Includes_]", "1=X", "[t]", "a=1"}}};
  std::vector<std::string> reads;
  ASSERT_TRUE(ExpandConfiguration("X", ReaderOf(store, &reads)).has_value());
  // A base's own includes are not followed, so nothing loops; a base named
  // twice is read once.
  EXPECT_EQ(reads, (std::vector<std::string>{"X", "B"}));

  // Unlike ReaderOf, this reader reports a failure for B. `at` throws for an id outside the store,
  // so an unexpected read would not pass as an empty configuration.
  const ConfigReader failing = [&](const std::string& id) -> std::optional<Lines> {
    if (id == "B") return std::nullopt;
    return store.at(id);
  };
  // X itself reads well, yet the failed base fails the whole expansion. Treating B as empty would
  // silently drop settings.
  EXPECT_FALSE(ExpandConfiguration("X", failing).has_value());
}

TEST(ConfigTextTest, ThreeHundredIncludesOfOneBaseReadItOnceAndListsOverTheirCapsAreRefused) {
  Lines base = {"[big]"};
  for (int i = 0; i < 2000; ++i) base.push_back("key" + std::to_string(i) + "=value" + std::to_string(i));
  Lines many = {"[_Includes_]"};
  // The keys i0 to i299 must differ, because a key repeated within a section keeps its first value
  // and the list would shrink to one include.
  for (int i = 0; i < 300; ++i) many.push_back("i" + std::to_string(i) + "=BASE");
  many.insert(many.end(), {"[big]", "key7=mine"});
  Store store = {{"X", many}, {"BASE", base}};
  std::vector<std::string> reads;
  const auto start = std::chrono::steady_clock::now();
  const auto got = ExpandConfiguration("X", ReaderOf(store, &reads));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(reads, (std::vector<std::string>{"X", "BASE"}));
  // One header plus 2000 keys: the 300 mentions of BASE add its lines once, and key7 of X replaces
  // the base's key7 instead of adding a line.
  ASSERT_EQ(got->size(), 2001u);
  EXPECT_EQ(std::count(got->begin(), got->end(), "key7=mine"), 1);
  // Generous: the expansion takes a small fraction of this.
  EXPECT_LT(took, std::chrono::seconds(5));

  // The counts follow the constants but the texts spell out 1001 and 101, so changing a cap means
  // changing its text here too.
  struct Case {
    const char* section;
    size_t count;
    const char* reason;
  } cases[] = {{"_Includes_", kMaxIncludes + 1, "names 1001 includes; at most 1000 are expanded."},
               {"_MergeIncludes_", kMaxMergeIncludes + 1, "names 101 merge-includes; at most 100 are expanded."}};
  for (const Case& c : cases) {
    Lines over = {std::string("[") + c.section + "]"};
    // The entries all name the same BASE, so the cap counts list entries and not distinct
    // configurations.
    for (size_t i = 0; i < c.count; ++i) over.push_back("n" + std::to_string(i) + "=BASE");
    Store refused = {{"X", over}, {"BASE", {"[s]", "k=v"}}};
    std::string refusal;
    EXPECT_FALSE(ExpandConfiguration("X", ReaderOf(refused), &refusal).has_value()) << c.section;
    EXPECT_EQ(refusal, std::string("Configuration X ") + c.reason);
    // At the cap it expands.
    over.pop_back();
    refused["X"] = over;
    // Cleared so that the check for an empty text below cannot see the refusal left by the
    // previous call.
    refusal.clear();
    EXPECT_TRUE(ExpandConfiguration("X", ReaderOf(refused), &refusal).has_value()) << c.section;
    EXPECT_EQ(refusal, "");
  }

  // Distinct bases (or add-ons) whose text together cannot fit one reply:
  // refused before anything is laid together.
  for (const char* section : {"_Includes_", "_MergeIncludes_"}) {
    Store big = {{"X", {std::string("[") + section + "]"}}};
    for (int b = 0; b < 60; ++b) {
      const std::string name = "B" + std::to_string(b);
      big["X"].push_back("n" + std::to_string(b) + "=" + name);
      // A section named after its base keeps the keys of different bases from replacing one
      // another.
      Lines keys = {"[" + name + "]"};
      // The key lines of one base hold 14,780 characters (10 of 11, 90 of 13, 900 of 15), and
      // sixty bases 886,800. That is below 1048576, so the refusal relies on a line counting for
      // more than its characters. Keep this in mind when changing either loop bound.
      for (int k = 0; k < 1000; ++k) keys.push_back("key" + std::to_string(k) + "=value" + std::to_string(k));
      big[name] = keys;
    }
    std::string refusal;
    EXPECT_FALSE(ExpandConfiguration("X", ReaderOf(big), &refusal).has_value()) << section;
    EXPECT_THAT(refusal, ::testing::MatchesRegex("Configuration X and its includes come to [0-9]+ bytes; at most "
                                                 "1048576 are expanded\\."))
        << section;
    // Half of them fit.
    big["X"].resize(31);
    // The 31 lines kept are the header and n0 to n29, so thirty bases are expanded.
    refusal.clear();
    EXPECT_TRUE(ExpandConfiguration("X", ReaderOf(big), &refusal).has_value()) << section;
    EXPECT_EQ(refusal, "") << section;
  }
}

TEST(ConfigTextTest, StoredLinesAreParsedAndWrittenBack) {
  // A header loses its first and last character, whatever the last one is: "[abc" gives "ab" and
  // "[abc] " gives "abc]". A trailing carriage return goes first, so "[S]\r" gives "S". Other
  // lines split at the first equals sign, with spaces kept, and those without one are dropped.
  const auto entries = ParseConfigurationLines(
      {"a=1", "[S]\r", "b=2", "[abc", "x=1", "[abc] ", "y=2", "[]", "a=b=c", "=x", "k=", ";c=1", "; comment", "",
       "k=v\r", "[", " sp = ce "});
  std::vector<std::string> flat;
  for (const auto& e : entries) flat.push_back(e.section + "|" + e.key + "|" + e.value);
  // Entries before the first header fall under "un-named". Parsing keeps duplicates, so k appears
  // twice in the empty section; choosing between them is left to later steps.
  EXPECT_EQ(flat, (std::vector<std::string>{"un-named|a|1", "S|b|2", "ab|x|1", "abc]|y|2", "|a|b=c", "||x", "|k|",
                                            "|;c|1", "|k|v", "| sp | ce "}));
  // A header is written where the section changes, so the two S entries share one. An empty value
  // keeps its equals sign.
  EXPECT_EQ(WriteConfigurationLines({{"S", "a", "1"}, {"S", "b", ""}, {"T", "a", "2"}}),
            (Lines{"[S]", "a=1", "b=", "[T]", "a=2"}));
  EXPECT_TRUE(WriteConfigurationLines({}).empty());
}

TEST(ConfigTextTest, SectionEditsKeepByteOrderAndStampTheConfiguration) {
  CIniConfig config(std::vector<std::string>{"[s]", "a=1", "a=2"}, "cfg");
  std::string value;
  // The key a is given twice, and the first value stands.
  ASSERT_TRUE(config.GetValue("s", "a", value));
  EXPECT_EQ(value, "1");
  CIniSection section("other", "t");
  EXPECT_TRUE(section.AddValue("k", "v"));
  // AddValue refuses a key that exists, while PutValue below overwrites it.
  EXPECT_FALSE(section.AddValue("k", "w"));
  EXPECT_TRUE(section.PutValue("k", "w"));
  EXPECT_TRUE(config.AddSection(section));
  EXPECT_FALSE(config.AddSection(section));
  // The section was built for "other"; adding it to the configuration gives it that
  // configuration's name.
  EXPECT_EQ(config.FindSection("t")->ConfigName(), "cfg");
  EXPECT_TRUE(config.FindSection("t")->Entries().at("k") == "w");
  CIniSection more("x", "t");
  more.AddValue("n", "1");
  // AddSection refused a second "t", but merging adds the new key n to the existing one and keeps
  // k.
  EXPECT_TRUE(config.MergeSection(more));
  EXPECT_EQ(config.FindSection("t")->GetKeys(), (std::vector<std::string>{"k", "n"}));
  EXPECT_FALSE(section.RemoveKey("absent"));
  // Removal goes by section name: `more` holds just n and was built for "x", yet the merged "t"
  // goes with both keys.
  EXPECT_TRUE(config.RemoveSection(more));
  EXPECT_FALSE(config.RemoveSection(more));
  EXPECT_EQ(config.GetSectionNames(), (std::vector<std::string>{"s"}));
}

}  // namespace
}  // namespace nim::admin

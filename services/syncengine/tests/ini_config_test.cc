/*
 * Checks how CIniConfig turns a list of text lines into named sections of key and value pairs.
 * Lines are given directly, cut from one text by SplitTextLines, or copied out of a CORBA sequence
 * by CSeqStrLines. The tests then read sections back with GetSection, GetValue or the Entries
 * helper, whose map lists keys in sorted order, not file order.
 */
#include "configtext/ini_config.h"
#include "configtext/seq_str_lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nim {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// A missing section is a non-fatal failure: the entries of the untouched section are still
// returned, so the caller's own comparison runs too.
std::map<std::string, std::string> Entries(const CIniConfig& config, const std::string& name) {
  CIniSection section;
  EXPECT_TRUE(config.GetSection(name, section)) << "no section [" << name << "]";
  return section.Entries();
}

TEST(CIniConfigTest, FirstSectionAndFirstKeyWin) {
  const CIniConfig config(std::vector<std::string>{"x=1", "[A]", "k=v", ";k=w", "k=z", "[A]", "k=q", "[B]"},
                          "GLOBAL");
  EXPECT_THAT(Entries(config, "A"), ElementsAre(Pair("k", "v")));
  EXPECT_THAT(Entries(config, "B"), IsEmpty());
  CIniSection a;
  ASSERT_TRUE(config.GetSection("A", a));
  EXPECT_EQ(a.ConfigName(), "GLOBAL");
}

// The header text is cut by position, without looking for "]". "[maps] " loses its trailing blank
// and keeps the bracket, while "[maps" loses its "s".
TEST(CIniConfigTest, HeaderNamesDropFirstAndLastCharacterOnly) {
  struct Case {
    const char* header;
    const char* name;
  } cases[] = {{"[maps]", "maps"}, {"[maps] ", "maps]"}, {"[maps", "map"}, {"[]", ""}, {"[", ""}};
  for (const auto& c : cases) {
    const CIniConfig config(std::vector<std::string>{c.header, "k=v"}, "GLOBAL");
    CIniSection section;
    EXPECT_TRUE(config.GetSection(c.name, section)) << c.header;
    EXPECT_EQ(section.Name(), c.name);
  }
}

TEST(CIniConfigTest, EntriesKeepTheirTextExactly) {
  // The first "=" splits a line, so "a=b=c" gives "a" and "b=c". "[" and ";" are special only as
  // the first character, blanks are kept, and a line without "=" adds no entry.
  const CIniConfig config(std::vector<std::string>{"[ROUTERHOME]", "home = C:\\x", "a=b=c", "=v", "k=", "noeq",
                                                   " [notheader]=1", " ;c=1", ""},
                          "GLOBAL");
  EXPECT_THAT(Entries(config, "ROUTERHOME"),
              ElementsAre(Pair("", "v"), Pair(" ;c", "1"), Pair(" [notheader]", "1"), Pair("a", "b=c"),
                          Pair("home ", " C:\\x"), Pair("k", "")));
  std::string value = "unchanged";
  // The stored key is "home " with its blank, so this lookup misses and must leave the output
  // argument alone.
  EXPECT_FALSE(config.GetValue("ROUTERHOME", "home", value));
  EXPECT_EQ(value, "unchanged");
  EXPECT_FALSE(config.GetValue("routerhome", "a", value));
  EXPECT_TRUE(config.GetValue("ROUTERHOME", "a", value));
  EXPECT_EQ(value, "b=c");
}

TEST(CIniConfigTest, KeysListInUnsignedByteOrder) {
  const CIniConfig config(std::vector<std::string>{"[S]", "ab=1", "a=2", "B=3", "\xe9=4", "10=5", "2=6"}, "GLOBAL");
  CIniSection section;
  ASSERT_TRUE(config.GetSection("S", section));
  // Compared as signed characters, "\xe9" would be negative and come first. "10" precedes "2"
  // because keys compare as text, not numbers.
  EXPECT_THAT(section.GetKeys(), ElementsAre("10", "2", "B", "a", "ab", "\xe9"));
  EXPECT_THAT(section.GetValues(), ElementsAre("5", "6", "3", "2", "1", "4"));
}

TEST(CIniConfigTest, CrlfTextReadsLikeLfText) {
  const std::string text = "[ROUTERHOME]\r\nhome=/opt/lumbra\r\n_lookup_=REF\r\n[maps]\r\nm1=a.map,1,A,B,0\r\n";
  const CIniConfig crlf(SplitTextLines(text), "GLOBAL");
  const CIniConfig lf(SplitTextLines("[ROUTERHOME]\nhome=/opt/lumbra\n_lookup_=REF\n[maps]\nm1=a.map,1,A,B,0\n"),
                      "GLOBAL");
  for (const char* section : {"ROUTERHOME", "maps"}) {
    EXPECT_EQ(Entries(crlf, section), Entries(lf, section)) << section;
  }
  // Lines handed over one by one may still carry the carriage return.
  const CIniConfig raw(std::vector<std::string>{"[ROUTERHOME]\r", "home=/opt/lumbra\r"}, "GLOBAL");
  // Were the carriage return still there when the header is cut, it would be the character
  // dropped, and the name would be "ROUTERHOME]".
  EXPECT_THAT(Entries(raw, "ROUTERHOME"), ElementsAre(Pair("home", "/opt/lumbra")));
}

TEST(CSeqStrLinesTest, CopiesTheSequenceInOrder) {
  Nim::SeqStr seq;
  seq.length(3);
  // The sequence takes ownership of each string_dup copy and frees it, so nothing is released
  // here.
  seq[0] = CORBA::string_dup("[A]");
  seq[1] = CORBA::string_dup("k=v");
  seq[2] = CORBA::string_dup("");
  const CSeqStrLines lines(seq);
  EXPECT_THAT(lines.Lines(), ElementsAre("[A]", "k=v", ""));
  const CIniConfig config(lines.Lines(), "GLOBAL");
  EXPECT_THAT(Entries(config, "A"), ElementsAre(Pair("k", "v")));
}

}  // namespace
}  // namespace nim

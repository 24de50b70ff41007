/*
 * Pins down how IniDocument parses, looks up, changes and writes INI text, all in memory with no
 * file touched. Each test parses or builds a document, queries or edits it, and where the written
 * form matters compares Serialize() byte for byte. Together they fix three promises: foreign text
 * survives a rewrite, a stored value reads back unchanged, and a refused change leaves no trace.
 */
#include "ini/ini_document.h"

#include <gtest/gtest.h>

namespace nim::ini {
namespace {

// "<missing>" keeps an absent key apart from one whose value is empty, which comes back as "".
std::string Value(const IniDocument& doc, const char* section, const char* key) {
  std::string value;
  return doc.GetValue(section, key, &value) ? value : "<missing>";
}

// A file as another program writes it: CRLF, blank lines, comments, white
// space and quotes, and a section written twice. Lookups see the first
// section of a name and the first entry of a key in it.
TEST(IniDocumentTest, ReadsFilesAsTheProfileFunctionsDo) {
  // The input opens with a UTF-8 byte order mark and ends with a header that lacks its bracket;
  // neither may upset the sections between.
  const IniDocument doc = IniDocument::Parse(
      "\xEF\xBB\xBF; leading comment\r\n"
      "orphan=before any section\r\n"
      "\r\n"
      "[Home]\r\n"
      "  Host = server01  \r\n"
      "; host=commented\r\n"
      "path=\"C:\\Program Files\\\"\r\n"
      "padded=' two spaces '\r\n"
      "empty=\r\n"
      "noequals\r\n"
      "expr=a=b\r\n"
      "host=duplicate\r\n"
      "[ other ]\r\n"
      "k=1\r\n"
      "[HOME]\r\n"
      "late=only in the second copy\r\n"
      "[broken\r\n");
  struct Case {
    const char* section;
    const char* key;
    const char* want;
  } cases[] = {
      {"home", "HOST", "server01"},
      {"Home", "path", "C:\\Program Files\\"},
      {"Home", "padded", " two spaces "},
      {"Home", "empty", ""},
      {"Home", "noequals", ""},
      {"Home", "expr", "a=b"},
      {"other", "k", "1"},
      {"home", "late", "<missing>"},
      {"home", "; host", "<missing>"},
      {"", "orphan", "<missing>"},
      {"nosuch", "k", "<missing>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Value(doc, c.section, c.key), c.want) << c.section << "/" << c.key;
  }
  // "[HOME]" adds no second name and the first spelling is the one listed; "[ other ]" loses its
  // inner blanks, and "[broken" names no section.
  EXPECT_EQ(doc.SectionNames(), (std::vector<std::string>{"Home", "other"}));
  std::vector<IniEntry> entries;
  ASSERT_TRUE(doc.GetSection("HOME", &entries));
  // The seven are Host, path, padded, empty, noequals, expr and the second host. The commented
  // line is not an entry, and "late" belongs to the second copy, which lookups do not reach.
  ASSERT_EQ(entries.size(), 7u);
  EXPECT_EQ(entries[4].key, "noequals");
  EXPECT_FALSE(entries[4].has_equals);
  EXPECT_FALSE(doc.GetSection("missing", &entries));
}

TEST(IniDocumentTest, RewriteKeepsForeignLinesAndLineEnds) {
  const std::string text = "; keep me\r\n[a]\r\nx = 1 ; not a comment\r\n\r\n; between\r\n[b]\r\ny=2\r\n";
  IniDocument doc = IniDocument::Parse(text);
  EXPECT_EQ(doc.Serialize(), text);
  ASSERT_TRUE(doc.SetValue("A", "z", "3"));
  ASSERT_TRUE(doc.SetValue("b", "Y", "20"));
  ASSERT_TRUE(doc.SetValue("c", "w", "4"));
  // The new z goes straight after the last entry of [a], ahead of the blank line and comment that
  // lead to [b]. The key y keeps the file's spelling although "Y" was asked for, and the new
  // section follows a blank line with the CRLF ends of the rest.
  EXPECT_EQ(doc.Serialize(),
            "; keep me\r\n[a]\r\nx = 1 ; not a comment\r\nz=3\r\n\r\n; between\r\n[b]\r\ny=20\r\n\r\n[c]\r\nw=4\r\n");
}

TEST(IniDocumentTest, ValuesSurviveWriteAndReadUnchanged) {
  const char* values[] = {"", "plain", " lead", "trail\t", "\"quoted\"", "'single'", "\"", "'", "a=b;c",
                          "\"both' ", "tab\tinside", "%ref%", "[x]", "; semi"};
  for (const char* value : values) {
    // A fresh document for each value, so that no earlier one can affect how it is quoted. Outer
    // blanks and quotes are the hard cases, as a bare line would lose them on reading.
    IniDocument doc;
    ASSERT_TRUE(doc.SetValue("s", "k", value)) << value;
    const IniDocument back = IniDocument::Parse(doc.Serialize());
    EXPECT_EQ(Value(back, "s", "k"), value) << doc.Serialize();
  }
}

TEST(IniDocumentTest, RefusesWhatALineCannotHold) {
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"s", "k", "line\nbreak"}, {"s", "k", "cr\r"},  {"s]", "k", "v"}, {"", "k", "v"},
      {"s", "", "v"},            {"s", "a=b", "v"}, {"s", "[k", "v"}, {"s", ";k", "v"},
      {" s", "k", "v"},          {"s", "k ", "v"},  {"s\n[t]", "k", "v"},
  };
  for (const Case& c : cases) {
    IniDocument doc;
    EXPECT_FALSE(doc.SetValue(c.section, c.key, c.value)) << c.section << "/" << c.key;
    // A refusal must come before anything is added: not even an empty "[s]" may stay behind.
    EXPECT_EQ(doc.Serialize(), "");
  }
}

TEST(IniDocumentTest, DeleteRemovesEveryCopy) {
  IniDocument doc = IniDocument::Parse("[a]\nk=1\nk=2\n[b]\nk=3\n[A]\nk=4\nj=5\n");
  EXPECT_TRUE(doc.DeleteKey("a", "K"));
  EXPECT_EQ(Value(doc, "a", "k"), "<missing>");
  EXPECT_EQ(Value(doc, "b", "k"), "3");
  // False here shows that k=4 in the second copy went with the first call; Value cannot show it,
  // since it stops at the first [a].
  EXPECT_FALSE(doc.DeleteKey("a", "k"));
  EXPECT_TRUE(doc.DeleteSection("A"));
  EXPECT_EQ(doc.SectionNames(), std::vector<std::string>{"b"});
  EXPECT_EQ(doc.Serialize(), "[b]\nk=3\n");
}

}  // namespace
}  // namespace nim::ini

/*
 * Runs a table of texts through ParseCsvField and checks the stored field and the returned
 * position, where null means the text was refused.
 */
#include "framework/csv_field.h"

#include <gtest/gtest.h>

namespace nim::dsdriver {
namespace {

TEST(ParseCsvFieldTest, ReadsPlainAndQuotedFields) {
  struct Case {
    const char* text;
    // Counts the terminator too: a size of 4 cuts the unquoted abcdef to abc.
    size_t size;
    const char* field;  // null: refused
    const char* rest;
  };
  const Case cases[] = {
      {"abc,def", 10, "abc", "def"},
      {"  abc,", 10, "abc", ""},
      {"\"a,b\" ,x", 10, "a,b", "x"},
      {"\"say \"\"hi\"\"\",x", 20, "say \"hi\"", "x"},
      {"abcdef,x", 4, "abc", "x"},        // unquoted: cut
      {"\"abcdef\",x", 4, nullptr, ""},   // quoted: refused
      {"abc", 10, nullptr, ""},           // no comma
      {"\"abc,x", 10, nullptr, ""},       // unterminated quote
      {"\"abc\" x,y", 10, nullptr, ""},   // text after the closing quote
  };
  for (const Case& c : cases) {
    std::string field;
    const char* rest = ParseCsvField(c.text, field, c.size);
    // On a refusal the content of field is left open, so just the pointer is checked.
    if (c.field == nullptr) {
      EXPECT_EQ(rest, nullptr) << c.text;
    } else {
      ASSERT_NE(rest, nullptr) << c.text;
      EXPECT_EQ(field, c.field) << c.text;
      EXPECT_STREQ(rest, c.rest) << c.text;
    }
  }
}

}  // namespace
}  // namespace nim::dsdriver

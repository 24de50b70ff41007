/*
 * Checks the two parsers that turn a text line into an EntryDefinition. ParseEntryFlags is run
 * over a table of flag fields, giving a bit mask and the quoted text of an $EMPTY_IF condition.
 * ParseEntryLine is then run on whole comma-separated lines, whose flags field takes the same
 * words, first on lines it accepts and then on malformed ones.
 */
#include "driver/vomax_entry.h"

#include <gtest/gtest.h>

namespace nim::voicemail {
namespace {

TEST(VomaxEntryFlagsTest, FlagsFieldsParseOrAreRefused) {
  struct Case {
    const char* field;
    bool ok;
    int flags;
    // Expected text between the quotes of $EMPTY_IF, with a doubled quote read as one and at most
    // 19 characters kept.
    const char* empty_if;
  };
  // Words add their bits from left to right, so "2 KEY" gives 2 | 1 = 3. A word may be cut short
  // but not lengthened: K passes, KEYS does not.
  const Case cases[] = {
      {"KEY 2", true, 2, ""},  // the number replaces what came before
      {"2 KEY", true, 3, ""},
      {"REQ", true, EntryDefinition::kRequired, ""},
      {"R", true, EntryDefinition::kRequired, ""},
      {"K", true, EntryDefinition::kKey, ""},
      {"C", true, EntryDefinition::kCantBeEmpty, ""},
      {"CANT_BE_EMPTY", true, 4, ""},
      {"  KEY   CANT_BE_EMPTY ", true, 5, ""},
      {"", true, 0, ""},
      {"258", true, 2, ""},  // low 8 bits
      {"$EMPTY_IF('a''b')", true, 64, "a'b"},
      {"$EMP('x')", true, 64, "x"},
      {"$E('') KEY", true, 65, ""},
      {"$EMPTY_IF('abcdefghijklmnopqrstuvwxyz')", true, 64, "abcdefghijklmnopqrs"},
      {"FOO", false, 0, ""},
      {"KEYS", false, 0, ""},
      {"key", false, 0, ""},
      {"$EMPTY_IF(x)", false, 0, ""},
      {"$EMPTY_IF('x'", false, 0, ""},
      {"$EMPTY_IF('x')y", false, 0, ""},
      {"$EMPTY_IFX('x')", false, 0, ""},
      {"$('x')", false, 0, ""},
      {"K#", false, 0, ""},
      {"2KEY", false, 0, ""},
      {"-1", false, 0, ""},
  };
  for (const Case& c : cases) {
    uint8_t flags = 0;
    std::string empty_if;
    const bool ok = ParseEntryFlags(c.field, &flags, &empty_if);
    EXPECT_EQ(ok, c.ok) << c.field;
    // Refused rows carry 0 and "" only as fillers, so the outputs are compared only on success.
    if (ok && c.ok) {
      EXPECT_EQ(flags, c.flags) << c.field;
      EXPECT_EQ(empty_if, c.empty_if) << c.field;
    }
  }
}

TEST(VomaxEntryLineTest, LinesGiveTheirParts) {
  EntryDefinition entry;
  // The first and third fields, x and y, are dropped. Blanks around the quoted name go, but those
  // leading the default and the rest stay.
  ASSERT_TRUE(ParseEntryLine("x, \"a \"\"q\"\" name\" , y, KEY CANT, %DSID%, the rest, more", &entry));
  EXPECT_EQ(entry.name, "a \"q\" name");
  EXPECT_EQ(entry.flags, EntryDefinition::kKey | EntryDefinition::kCantBeEmpty);
  EXPECT_EQ(entry.default_value, " %DSID%");
  EXPECT_EQ(entry.rest, " the rest, more");

  // The same entry is reused, so flags and texts from the previous line must not linger.
  ASSERT_TRUE(ParseEntryLine(",solvyTag,,$EMPTY_IF('none'),", &entry));
  EXPECT_EQ(entry.name, "solvyTag");
  EXPECT_EQ(entry.flags, EntryDefinition::kEmptyIf);
  EXPECT_EQ(entry.empty_if, "none");
  EXPECT_EQ(entry.default_value, "");
  EXPECT_EQ(entry.rest, "");

  // Overlong parts are cut, not refused: 19 characters for the default, 59 for the rest, 127 for
  // the name.
  ASSERT_TRUE(ParseEntryLine(",n,,2,abcdefghijklmnopqrstuvwxyz", &entry));
  EXPECT_EQ(entry.default_value, "abcdefghijklmnopqrs");
  ASSERT_TRUE(ParseEntryLine((",n,,1,d," + std::string(100, 'r')).c_str(), &entry));
  EXPECT_EQ(entry.rest, std::string(59, 'r'));
  ASSERT_TRUE(ParseEntryLine((std::string(",") + std::string(200, 'n') + ",,1,d").c_str(), &entry));
  EXPECT_EQ(entry.name, std::string(127, 'n'));
}

TEST(VomaxEntryLineTest, MalformedLinesAreBad) {
  const char* const bad[] = {
      "no comma at all",
      "x",
      ",name",              // no comma after the name
      ",name,ignored",      // no comma before the flags
      ",name,,KEY",         // no comma after the flags
      ",\"open name,,KEY,", // unterminated quote
      ",\"name\" x,,KEY,",  // text after the closing quote
      ",name,,FOO,",        // bad flags
      ",name,,K#,",
      "",
  };
  for (const char* line : bad) {
    EntryDefinition entry;
    EXPECT_FALSE(ParseEntryLine(line, &entry)) << line;
  }
  EntryDefinition entry;
  EXPECT_FALSE(ParseEntryLine(nullptr, &entry));
}

}  // namespace
}  // namespace nim::voicemail

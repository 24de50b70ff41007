/*
 * Checks the Lexer, which reads Lexer.cfg from the folder given as home in the ROUTERHOME section
 * and uses its delimiters and functions to split rule text and reorder it into postfix. Load
 * builds a lexer for a folder, and the tests then call Compile, Tokenize, SplitKeepingDelimiters
 * or Lookup on it. Others cover unusual file contents, a Reload that fails and must leave the old
 * table working, and copies that share one table.
 */
#include "rules/lexer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "configtext/ini_config.h"
#include "support/temp_dir.h"

namespace nim::lumbra {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Tokens = std::vector<std::string>;

std::string Fixture(const std::string& name) { return std::string(NIMBREL_FIXTURES) + "/" + name; }

CIniConfig HomeConfig(const std::string& home) {
  return CIniConfig(std::vector<std::string>{"[ROUTERHOME]", "home=" + home}, "GLOBAL");
}

// A failed load is recorded with its error text and an empty Lexer is returned, so the test goes
// on and its later expectations may fail as well.
Lexer Load(const std::string& home) {
  std::string error;
  auto lexer = Lexer::FromConfig(HomeConfig(home), &error);
  if (!lexer) ADD_FAILURE() << error;
  return lexer ? *lexer : Lexer();
}

// Puts one blank between tokens, so an expected postfix can be written as a single string. An
// empty list gives an empty string.
std::string Joined(const Tokens& tokens) {
  std::string out;
  for (const auto& t : tokens) out += (out.empty() ? "" : " ") + t;
  return out;
}

// The engine's own table and the publishing table agree on every case here.
class PostfixTest : public ::testing::TestWithParam<std::string> {};

TEST_P(PostfixTest, ConvertsInfixAndCallsToPostfix) {
  const Lexer lexer = Load(GetParam());
  // Operators of equal rank do not pop each other: in "a+b+c" the second "+" lands on top of the
  // first and both come out at the end, which groups the sum as a+(b+c). A call does push out a
  // waiting operator, so in "1+SUB(x,0,3)" the "+" is emitted before "x".
  struct Case {
    const char* text;
    const char* postfix;
  } cases[] = {
      {"SUB(x,0,3)", "x 0 3 SUB"},
      {"a+b+c", "a b c + +"},
      {"STRCAT(a,b)+1", "a b STRCAT 1 +"},
      {"1+SUB(x,0,3)", "1 + x 0 3 SUB"},  // operator before a call: rejected later
      {"STRCAT(SUB(user.name,0,3),'z')", "user.name 0 3 SUB 'z' STRCAT"},
      {"IF(EQ(a.b,'x'),STRCAT(a.c,'y'),SUB(a.d,1,2))", "a.b 'x' EQ a.c 'y' STRCAT a.d 1 2 SUB IF"},
      {"STRCAT{a,b}", "a b STRCAT"},
      {"(a)", "a"},                       // the leading "(" is skipped as a delimiter
      {"SUB(x,0,3", "x 0 3 ( SUB"},       // unclosed group: the stack drains, "(" included
      {"a+b)+c", "a b + c +"},            // a stray ")" empties the stack
      {"a+b}", "a b +"},                  // a stray "}" likewise
      {"STRCAT(a,b}", "a b ( STRCAT"},    // "}" does not close "("
      {"", ""},
      {",,(){}", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Joined(lexer.Compile(c.text)), c.postfix) << c.text;
}

// Load wants the folder, not the file, hence parent_path on the configured Lexer.cfg path.
INSTANTIATE_TEST_SUITE_P(Tables, PostfixTest,
                         ::testing::Values(std::filesystem::path(NIMBREL_LEXER_CFG).parent_path().string(),
                                           Fixture("publisher")));

TEST(LexerTest, SplitsKeepingOrDroppingDelimiters) {
  const Lexer lexer = Load(Fixture("publisher"));
  // "," is a pure delimiter in this table: it separates tokens but is dropped, while the
  // parentheses stay as tokens.
  EXPECT_THAT(lexer.Tokenize("SUB(x,0,3)"), ElementsAre("SUB", "(", "x", "0", "3", ")"));
  EXPECT_THAT(lexer.SplitKeepingDelimiters("SUB(x,0,3)"),
              ElementsAre("SUB", "(", "x", ",", "0", ",", "3", ")"));
  // Delimiters before the first operand are skipped even by the variant that keeps them, so both
  // "," and "(" vanish.
  EXPECT_THAT(lexer.SplitKeepingDelimiters(",(a"), ElementsAre("a"));
  EXPECT_THAT(lexer.Tokenize("a b"), ElementsAre("a b"));  // blanks are no delimiter here
}

TEST(LexerTest, ShippedTableListsEveryBuiltInAndPresent) {
  const Lexer lexer = Load(std::filesystem::path(NIMBREL_LEXER_CFG).parent_path().string());
  for (const char* name : {"LOOKUP", "REFTAB", "AND", "+", "SUB", "STRCAT", "EQ", "CIEQ", "NOTEQ", "IF", "FINDPOS",
                           "ASSIGN", "PRESENT"}) {
    // Both output pointers may be null when only the presence of a name matters.
    EXPECT_TRUE(lexer.Lookup(name, nullptr, nullptr)) << name;
  }
  int32_t opcode = 0, precedence = 0;
  for (auto [name, code] : std::vector<std::pair<const char*, int>>{{")", 5}, {"(", 6}, {"}", 7}, {"{", 8}}) {
    ASSERT_TRUE(lexer.Lookup(name, &opcode, &precedence)) << name;
    EXPECT_EQ(opcode, code) << name;
  }
  EXPECT_FALSE(lexer.Lookup("NOPE", &opcode, &precedence));
  // A miss overwrites both outputs with -1 instead of leaving the values from the loop above. Zero
  // could not mark a miss, since it is a valid opcode.
  EXPECT_EQ(opcode, -1);
  EXPECT_EQ(precedence, -1);
}

TEST(LexerTest, ReadsFunctionLinesTheWayTheyAreWritten) {
  const Lexer lexer = Load(Fixture("odd_lines"));
  struct Case {
    const char* name;
    int32_t opcode;
    int32_t precedence;
  } cases[] = {{"NAME", 1, 2}, {"ODD", 0, 0}, {" SUB", 0, 999}, {"DUP", 1, 1}, {"NEG", -7, 12}};
  // Names are stored exactly as written, so " SUB" with its leading blank is a different name from
  // "SUB", which the lookup after the loop must not find. Negative opcodes are kept as they are.
  for (const auto& c : cases) {
    int32_t opcode = 0, precedence = 0;
    ASSERT_TRUE(lexer.Lookup(c.name, &opcode, &precedence)) << c.name;
    EXPECT_EQ(opcode, c.opcode) << c.name;
    EXPECT_EQ(precedence, c.precedence) << c.name;
  }
  EXPECT_FALSE(lexer.Lookup("SUB", nullptr, nullptr));
  // "," is in both delimiter lines: it is pure and dropped; the blank too.
  EXPECT_THAT(lexer.Tokenize("a,b c(d)"), ElementsAre("a", "b", "c", "(", "d", ")"));
}

TEST(LexerTest, FailedReloadKeepsThePreviousTable) {
  test::TempDir dir;
  dir.Write("empty/Lexer.cfg", "");
  dir.Write("crlf-broken/Lexer.cfg", "[Pure Delimiters]\r\n,\r\n[Delimiters]\r\n\r\n[Functions]\r\n");
  const std::string homes[] = {Fixture("no_functions"), Fixture("section_after_functions"),
                               Fixture("empty_delimiters"), dir.File("empty"), dir.File("crlf-broken"),
                               dir.File("absent"), ""};
  // One lexer lives through the whole loop, so each failed reload is tried on a table that has
  // already survived the ones before it.
  Lexer lexer = Load(Fixture("publisher"));
  for (const auto& home : homes) {
    std::string error;
    EXPECT_FALSE(lexer.Reload(HomeConfig(home), &error)) << home;
    EXPECT_FALSE(error.empty()) << home;
    // Shows that the old table still works: with no table at all, the text would come back as a
    // single token.
    EXPECT_EQ(Joined(lexer.Compile("SUB(x,0,3)+1")), "x 0 3 SUB 1 +") << home;
    // The error pointer may be null, also when loading fails.
    EXPECT_FALSE(Lexer::FromConfig(HomeConfig(home), nullptr).has_value()) << home;
  }
  std::string error;
  // Here the section exists but lacks the home key, and the message has to name that key.
  EXPECT_FALSE(lexer.Reload(CIniConfig(std::vector<std::string>{"[ROUTERHOME]", "_lookup_=X"}, "GLOBAL"), &error));
  EXPECT_THAT(error, ::testing::HasSubstr("home"));
  EXPECT_TRUE(lexer.Lookup("SUB", nullptr, nullptr));
}

TEST(LexerTest, CrlfFileAndTrailingSeparatorInHomeAreRead) {
  test::TempDir dir;
  // "(" and ")" are listed twice, as delimiters that split the text and as functions that carry an
  // opcode and precedence. The last field of each line ends in a carriage return, which must not
  // spoil the number.
  dir.Write("Lexer.cfg", "[Pure Delimiters]\r\n,\r\n[Delimiters]\r\n()\r\n[Functions]\r\nSUB,0,999\r\n(,6,999\r\n),5,999\r\n");
  const Lexer lexer = Load(dir.path() + "/");
  int32_t precedence = 0;
  ASSERT_TRUE(lexer.Lookup("SUB", nullptr, &precedence));
  EXPECT_EQ(precedence, 999);
  EXPECT_THAT(lexer.Compile("SUB(x,0,3)"), ElementsAre("x", "0", "3", "SUB"));
}

TEST(LexerTest, CopiesShareTheTableReadOnce) {
  test::TempDir dir;
  // The fixture is copied into a temporary folder because the test deletes the file it loaded
  // from.
  const std::string path = dir.Write("Lexer.cfg", test::ReadFile(Fixture("publisher") + "/Lexer.cfg"));
  const Lexer loaded = Load(dir.path());
  std::filesystem::remove(path);
  // Rule objects take copies; none goes back to the file.
  const Lexer copy = loaded;
  // Comparing the pointers proves that the table is shared, where equal contents would also fit a
  // second read or a deep copy.
  EXPECT_EQ(copy.Table().get(), loaded.Table().get());
  EXPECT_THAT(copy.Compile("SUB(x,0,3)"), ElementsAre("x", "0", "3", "SUB"));
  // A default Lexer knows no delimiters, so the whole text passes through as one operand.
  EXPECT_THAT(Lexer().Compile("SUB(x,0,3)"), ElementsAre("SUB(x,0,3)"));
}

}  // namespace
}  // namespace nim::lumbra

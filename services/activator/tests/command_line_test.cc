/*
 * Checks the activator's handling of command lines and registrations. The first tests split a line
 * into arguments, refuse an open quote and show that splitting undoes joining. The next one pins
 * down which server names, argument lists and working folders the rules accept. The last one saves
 * registrations to a file in a temporary folder, loads them back, and then parses text in the same
 * format with damaged blocks in it.
 */
#include <gtest/gtest.h>

#include "client/command_line.h"
#include "client/registration_rules.h"
#include "registration.h"
#include "support/temp_dir.h"

namespace nim::activator {
namespace {

using Args = std::vector<std::string>;

TEST(SplitCommandLineTest, SplitsAtBlanksAndGroupsQuotes) {
  struct Case {
    const char* text;
    Args expected;
  };
  const Case cases[] = {
      {"Wolvin -ORBUseIMR 1 -sDSM1", {"Wolvin", "-ORBUseIMR", "1", "-sDSM1"}},
      {"  a \t b  ", {"a", "b"}},                       // leading, inner and trailing blanks
      {"a \"b c\" d", {"a", "b c", "d"}},               // quotes group
      {"a \"\" b", {"a", "", "b"}},                     // an empty argument
      {"\"\"", {""}},
      {"x\"y z\"w", {"xy zw"}},                         // quotes inside an argument
      {"a $(id) ; `b` 'c d'", {"a", "$(id)", ";", "`b`", "'c", "d'"}},  // nothing else is special
      {"-L../DSM1.log:3000.30", {"-L../DSM1.log:3000.30"}},
      {"", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    Args args;
    std::string error;
    // ASSERT leaves the whole test at the first text that fails to split, as args would mean
    // nothing then; the EXPECT below lets the remaining texts run on.
    ASSERT_TRUE(SplitCommandLine(c.text, &args, &error)) << c.text;
    EXPECT_EQ(args, c.expected) << c.text;
  }
}

TEST(SplitCommandLineTest, RefusesAnUnbalancedQuote) {
  // The texts hold one, one and three quotes. In the last, the pair around b closes and the quote
  // before c stays open.
  for (const char* text : {"a \"b", "\"", "a \"b\" \"c d"}) {
    // The list starts with a stale entry, so the check for an empty list proves that a refused
    // line clears it.
    Args args{"left over"};
    std::string error;
    EXPECT_FALSE(SplitCommandLine(text, &args, &error)) << text;
    EXPECT_TRUE(args.empty());
    EXPECT_NE(error.find("quote"), std::string::npos);
  }
}

TEST(SplitCommandLineTest, JoinReadsBack) {
  // These are the arguments a plain join with blanks would lose: the empty one would vanish, and
  // those with a blank or a tab inside would each fall into two.
  const Args args{"prog", "", "a b", "-x", "c\td"};
  Args back;
  std::string error;
  ASSERT_TRUE(SplitCommandLine(JoinCommandLine(args), &back, &error));
  EXPECT_EQ(back, args);
}

TEST(RegistrationRulesTest, NamesAndPrograms) {
  std::string reason;
  for (const char* good : {"DSM1", "VODUD", "MONITOR_POA", "a-b.c", "x"}) {
    EXPECT_TRUE(CheckServerName(good, &reason)) << good;
  }
  // A dash or a dot is refused only as the first character: a-b.c passes above, -x and .x fail
  // here.
  for (const std::string& bad : {std::string(), std::string("a;b"), std::string("a$(id)"), std::string("a b"),
                                std::string(300, 'n'), std::string("-x"), std::string(".x"), std::string("a/b")}) {
    EXPECT_FALSE(CheckServerName(bad, &reason)) << bad;
  }
  // The first entry is the program and may not be a path; the arguments after it may hold
  // characters a shell would act on.
  EXPECT_TRUE(CheckArguments({"Wolvin", "-sX", "a;b $(c)"}, &reason));
  EXPECT_FALSE(CheckArguments({"/bin/sh", "-c", "id"}, &reason));
  EXPECT_FALSE(CheckArguments({"../bin/sh"}, &reason));
  EXPECT_FALSE(CheckArguments({}, &reason));
  EXPECT_FALSE(CheckArguments({""}, &reason));
  // The file format gives each argument a line of its own, as the text parsed further down shows,
  // so a line break inside one would cut it in two.
  EXPECT_FALSE(CheckArguments({"prog", "a\nb"}, &reason));
  EXPECT_TRUE(CheckWorkingFolder("", &reason));
  EXPECT_TRUE(CheckWorkingFolder("/var/lib/nimbrel", &reason));
  EXPECT_FALSE(CheckWorkingFolder("relative", &reason));
}

TEST(RegistrationFileTest, RoundTripsAndSkipsBrokenBlocks) {
  test::TempDir dir;
  const std::string path = dir.File("activator.registrations");
  std::vector<Registration> none;
  std::vector<std::string> problems;
  std::string error;
  ASSERT_TRUE(LoadRegistrations(path, &none, &problems, &error)) << error;  // no file yet
  EXPECT_TRUE(none.empty());

  std::vector<Registration> regs(2);
  regs[0] = {"DSM1", {"Wolvin", "-sDSM1", "", "a b"}, "/tmp/x", Mode::kManual};
  regs[1] = {"ZURA_POA", {"Lumbra"}, "", Mode::kNormal};
  ASSERT_TRUE(SaveRegistrations(path, regs, &error)) << error;
  std::vector<Registration> back;
  ASSERT_TRUE(LoadRegistrations(path, &back, &problems, &error)) << error;
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].args, regs[0].args);
  EXPECT_EQ(back[0].working_folder, "/tmp/x");
  EXPECT_EQ(back[0].mode, Mode::kManual);
  EXPECT_EQ(back[1].name, "ZURA_POA");
  EXPECT_TRUE(problems.empty());

  // A block someone edited into something the rules refuse is skipped.
  const auto parsed = ParseRegistrations(
      "server GOOD\nmode normal\nfolder \narg prog\n\n"
      "server BAD\narg /bin/sh\narg -c\narg id\n\n"
      "server ODD\nwhat is this\narg prog\n\n",
      &problems);
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].name, "GOOD");
  // One problem for each skipped block, BAD and ODD. The list was empty before the parse, so both
  // entries come from it.
  EXPECT_EQ(problems.size(), 2u);

  // A folder in the file's place is an error, not an empty table.
  test::TempDir other;
  EXPECT_FALSE(LoadRegistrations(other.path(), &back, &problems, &error));
}

}  // namespace
}  // namespace nim::activator

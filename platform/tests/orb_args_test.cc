/*
 * Checks how a program's command line is made ready for ORB_init. Table cases go through
 * PrepareOrbArgs in-process, and the same arguments then go to a child process whose exit code
 * tells whether the ORB took them. The remaining tests cover the address rewriting alone, the
 * argc/argv view that OrbArgs gives, and the -ORBUseIMR value, which is removed from the line but
 * can still be asked for.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "orb/orb_args.h"
#include "support/child_process.h"

namespace nim::orb {
namespace {

using Args = std::vector<std::string>;

// What PrepareOrbArgs always appends when the caller did not set them.
Args WithDefaults(Args args) {
  // The order counts: the vectors are compared element by element, so these four words must stand
  // last and in this sequence.
  args.insert(args.end(), {"-ORBsupportPerThreadTimeOut", "1", "-ORBclientConnectTimeOutPeriod", "10000"});
  return args;
}

struct ArgsCase {
  const char* name;
  Args in;
  Args expected;
};

// In an address list each address gets its own colon: a:10014,b:10015 becomes :a:10014,:b:10015. A
// word that starts with a dash is not swallowed as the value of a removed option, so -v survives
// after a bare -ORBUseIMR. The last case spells out its result without WithDefaults, because
// nothing may be appended there.
const ArgsCase kCases[] = {
    {"empty", {"prog"}, WithDefaults({"prog"})},
    {"iioploc name service",
     {"prog", "-ORBInitRef", "NameService=iioploc://host1:10013/NameService"},
     WithDefaults({"prog", "-ORBInitRef", "NameService=corbaloc::host1:10013/NameService"})},
    {"iioploc address list",
     {"prog", "-ORBInitRef", "ImplRepoService=iioploc://a:10014,b:10015/ImplRepoService"},
     WithDefaults({"prog", "-ORBInitRef", "ImplRepoService=corbaloc::a:10014,:b:10015/ImplRepoService"})},
    {"UseIMR first",
     {"prog", "-ORBUseIMR", "1", "-s", "DSM1"},
     WithDefaults({"prog", "-s", "DSM1"})},
    {"UseIMR in the middle and last",
     {"prog", "-s", "DSM1", "-ORBUseIMR", "1", "-t0", "-ORBUseIMR", "0"},
     WithDefaults({"prog", "-s", "DSM1", "-t0"})},
    {"foreign option without value",
     {"prog", "-ORBUseIMR", "-v"},
     WithDefaults({"prog", "-v"})},
    {"foreign option at the end without value", {"prog", "-ORBDebugLevel"}, WithDefaults({"prog"})},
    {"own options and values kept",
     {"prog", "-L", "log.txt:3000.30", "-M", "-v", "3", "-ORBtraceLevel", "0"},
     WithDefaults({"prog", "-L", "log.txt:3000.30", "-M", "-v", "3", "-ORBtraceLevel", "0"})},
    {"caller's time-out settings kept",
     {"prog", "-ORBsupportPerThreadTimeOut", "1", "-ORBclientConnectTimeOutPeriod", "500"},
     {"prog", "-ORBsupportPerThreadTimeOut", "1", "-ORBclientConnectTimeOutPeriod", "500"}},
};

// GoogleTest finds this by argument-dependent look-up, so it must stay in the namespace of
// ArgsCase; a failure then shows the case name.
void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }

class PrepareOrbArgsTest : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(PrepareOrbArgsTest, GivesExpectedVectorThatOrbInitAccepts) {
  const ArgsCase& c = GetParam();
  const Args out = PrepareOrbArgs(c.in);
  EXPECT_EQ(out, c.expected);

  // The ORB must accept the prepared line; the probe prepares its own
  // arguments the same way.
  Args probe{ORB_INIT_PROBE};
  // ORB_INIT_PROBE already fills the program's place, so the case's first element is skipped. A
  // case therefore needs at least one element.
  probe.insert(probe.end(), c.in.begin() + 1, c.in.end());
  nim::test::ChildProcess child(probe);
  EXPECT_EQ(child.Wait(std::chrono::seconds(20)), 0) << child.Output();
}

INSTANTIATE_TEST_SUITE_P(Table, PrepareOrbArgsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           // GoogleTest wants unique names without spaces or punctuation: "UseIMR
                           // first" becomes UseIMR_first. Two cases that differ only in
                           // punctuation would clash. The cast keeps negative char values away
                           // from isalnum.
                           std::string n = info.param.name;
                           for (auto& ch : n) if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST(RewriteIiopLocTest, LeavesOtherTextsAlone) {
  EXPECT_EQ(RewriteIiopLoc("corbaloc::h:1/K"), "corbaloc::h:1/K");
  EXPECT_EQ(RewriteIiopLoc("IOR:0000"), "IOR:0000");
  EXPECT_EQ(RewriteIiopLoc("iioploc://h/Key"), "corbaloc::h/Key");
  EXPECT_EQ(RewriteIiopLoc("iioploc://h:1"), "corbaloc::h:1");
}

TEST(OrbArgsTest, ArgvMatchesPreparedVector) {
  OrbArgs args(Args{"prog", "-ORBUseIMR", "1", "-x"});
  // Six is prog and -x plus the four default words; -ORBUseIMR and its 1 are gone. The null at
  // index 6 ends argv by the usual C convention.
  ASSERT_EQ(args.argc(), 6);
  EXPECT_STREQ(args.argv()[0], "prog");
  EXPECT_STREQ(args.argv()[1], "-x");
  EXPECT_EQ(args.argv()[6], nullptr);
  EXPECT_EQ(args.Remaining().size(), 6u);
}

TEST(OrbArgsTest, ReportsUseImrThatOrbInitNeverSees) {
  struct Case {
    Args args;
    int expected;
  };
  // Only the exact text 1 counts as on; yes, 1x, a following option or no value at all gives 0.
  const Case cases[] = {
      {{"prog", "-ORBUseIMR", "1", "-sDSM1"}, 1},
      {{"prog", "-sDSM1", "-ORBUseIMR", "1", "-t0", "-ORBUseIMR", "0"}, 0},  // the last one counts
      {{"prog", "-ORBUseIMR", "0"}, 0},
      {{"prog", "-ORBUseIMR", "yes"}, 0},
      {{"prog", "-ORBUseIMR"}, 0},
      {{"prog", "-ORBUseIMR", "-v"}, 0},
      {{"prog", "-ORBUseIMR", "1x"}, 0},
      {{"prog"}, 0},
  };
  for (const auto& c : cases) {
    OrbArgs args(c.args);
    EXPECT_EQ(args.use_imr(), c.expected) << ::testing::PrintToString(c.args);
    for (int i = 0; i < args.argc(); ++i) EXPECT_STRNE(args.argv()[i], "-ORBUseIMR");
    EXPECT_EQ(UseImrValue(c.args), c.expected);
  }
  // Built from argc/argv as the servers do.
  std::string a0 = "prog", a1 = "-ORBUseIMR", a2 = "1";
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  OrbArgs from_argv(3, argv);
  EXPECT_EQ(from_argv.use_imr(), 1);
}

}  // namespace
}  // namespace nim::orb

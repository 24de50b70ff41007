/*
 * Checks how a CorbaServer turns option texts into result codes and settings. Two tables of cases
 * feed ProcessOption one option at a time, and two further tests hand whole argument vectors to
 * ParseCommandLine and read the outcome back through the accessors. Each case builds a fresh
 * server, since options change its state and a value left by one case could hide a failure in the
 * next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/corba_server.h"

namespace nim::server {
namespace {

// Gives the tests a server to construct; GetServerName returns whatever name the s option stored.
class OptionServer : public CorbaServer {
 public:
  bool InitServants() override { return true; }
  std::string GetServerName() override { return server_name(); }
};

struct OptionCase {
  const char* text;
  int result;
};

TEST(ProcessOptionTest, AnswersPerLetter) {
  // The text comes without its dash, the value directly after the letter: "sDemo" is s with the
  // value Demo. Case matters, so "s" lacks its value while "S" is unknown.
  const OptionCase cases[] = {
      {"?", kOptionUsage},        {"s", kOptionValueMissing}, {"sDemo", kOptionAccepted},
      {"T", kOptionValueMissing}, {"T2", kOptionAccepted},    {"t", kOptionValueMissing},
      {"t3", kOptionAccepted},    {"L", kOptionAccepted},     {"M", kOptionAccepted},
      {"i", kOptionAccepted},     {"v", kOptionAccepted},     {"X", kOptionUnknown},
      {"ORBInitRef", kOptionUnknown}, {"", kOptionUnknown},   {"S", kOptionUnknown},
  };
  for (const auto& c : cases) {
    OptionServer server;
    EXPECT_EQ(server.ProcessOption(c.text, -1, false), c.result) << c.text;
  }
}

struct ValueCase {
  const char* text;
  int lowest_level;
  int timeout;
};

TEST(ProcessOptionTest, ReadsLevelsAndTimeouts) {
  // An unusable value is still accepted and reads as 0, as "T7" and "tabc" do. Timeouts keep a
  // sign and their leading digits: "t-4" gives -4, "t12s" gives 12.
  const ValueCase cases[] = {
      {"T7", 0, 0}, {"Tx", 0, 0}, {"T2", 2, 0}, {"T3", 3, 0}, {"T-1", 0, 0},
      {"t0", 0, 0}, {"tabc", 0, 0}, {"t3", 0, 3}, {"t-4", 0, -4}, {"t12s", 0, 12},
  };
  for (const auto& c : cases) {
    OptionServer server;
    ASSERT_EQ(server.ProcessOption(c.text, -1, false), kOptionAccepted) << c.text;
    EXPECT_EQ(server.log().lowest_file_level(), c.lowest_level) << c.text;
    EXPECT_EQ(server.timeout(), c.timeout) << c.text;
  }
}

// The pointers refer into args, which must outlive the result and stay unmodified. The closing
// null mirrors main's argv and is not part of argc.
std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

TEST(ParseCommandLineTest, ProgramPathOnlyGivesDefaults) {
  OptionServer server;
  std::vector<std::string> args{"/opt/nimbrel/bin/monitor"};
  auto argv = Argv(args);
  server.ParseCommandLine(1, argv.data());
  EXPECT_EQ(server.program_path(), "/opt/nimbrel/bin/monitor");
  EXPECT_EQ(server.timeout(), 0);
  EXPECT_EQ(server.server_name(), "");
  EXPECT_FALSE(server.log().monitor_forwarding());
  EXPECT_FALSE(server.log().synchronous());
  EXPECT_FALSE(server.i_flag());
  EXPECT_FALSE(server.v_flag());
}

// ORB options and their values stay the ORB's: "Monitor=..." must not turn
// on forwarding, nor "iioploc..." set -i; plain arguments are read by their
// first letter; later options override earlier ones.
TEST(ParseCommandLineTest, LeavesOrbOptionsAloneAndReadsTheRest) {
  OptionServer server;
  // The literal "\\v" is a backslash and a v, so a backslash can introduce an option too.
  std::vector<std::string> args{"prog",
                                "-ORBInitRef", "Monitor=corbaloc::127.0.0.1:1/Monitor",
                                "-ORBUseIMR", "1",
                                "-ORBInitRef", "ImplRepoService=iioploc://h:10014/ImplRepoService",
                                "-ORBDefaultInitRef", "Dead",
                                "-sFirst", "-t5", "-X", "\\v", "-D",
                                "sSecond", "-t7", "-i"};
  auto argv = Argv(args);
  server.ParseCommandLine(static_cast<int>(args.size()), argv.data());
  EXPECT_FALSE(server.log().monitor_forwarding());
  EXPECT_EQ(server.server_name(), "Second");
  EXPECT_EQ(server.timeout(), 7);
  EXPECT_TRUE(server.v_flag());
  EXPECT_TRUE(server.i_flag());
  EXPECT_TRUE(server.log().synchronous());
  EXPECT_EQ(server.program_path(), "prog");
}

}  // namespace
}  // namespace nim::server

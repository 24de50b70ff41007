// Sessions of a client process whose port range comes from its settings
// file, with the range's ports crowded the way other programs on the
// machine crowd them: closed connections in TIME_WAIT, live listeners and
// live connections.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/tests/port_crowd.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/temp_dir.h"
#include "support/voicemail_server.h"

namespace nim::fennor {
namespace {

using namespace std::chrono_literals;
using test::PortCrowd;
using Sharing = PortCrowd::Sharing;

std::vector<int> Ports(int first, int count) {
  std::vector<int> ports;
  for (int i = 0; i < count; ++i) ports.push_back(first + i);
  return ports;
}

// A client process of its own: the settings file gives it the range and
// an API log in its folder.
class ClientProcess {
 public:
  ClientProcess(int start_port, int end_port) {
    std::ofstream(home_.path() + "/fenlib51.ini") << "[ports]\nstart_port=" << start_port << "\nend_port=" << end_port
                                                  << "\n[main]\nlogfile_prefix=" << home_.path()
                                                  << "/api\nlogfile_maxlines=1000000\n";
  }
  // Opens and closes the sessions one after another; the probe's output.
  std::string Run(int sessions) {
    test::ChildProcess child({FENNOR_SESSION_PROBE, "127.0.0.1", std::to_string(sessions)},
                             {"NIMBREL_HOME=" + home_.path()});
    EXPECT_EQ(child.Wait(120s), 0) << child.Output();
    return child.Output();
  }
  std::string Log() const {
    std::ifstream in(home_.path() + "/api1.txt");
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  test::TempDir home_;
};

// The longest open of a failed session the probe reported, in ms.
long LongestFailedOpen(const std::string& out) {
  long longest = 0;
  const std::regex line("failed error [0-9]+ after ([0-9]+) ms");
  for (std::sregex_iterator i(out.begin(), out.end(), line), end; i != end; ++i) {
    longest = std::max(longest, std::stol((*i)[1].str()));
  }
  return longest;
}

// Each closed session leaves its port in TIME_WAIT for a minute; the range
// goes round twice within that minute.
TEST(ClientPortRange, FourHundredSessionsInTurnThroughTwoHundredPortsAllOpen) {
  const int first = test::FreeConsecutiveLoopbackPorts(200);
  ASSERT_NE(first, 0);
  test::VoicemailServerFixture vm(vmsim::Profile::kG44);
  ClientProcess client(first, first + 199);
  const std::string out = client.Run(400);
  EXPECT_NE(out.find("opened 400 of 400"), std::string::npos) << out;
  const std::vector<int> ports = vm->ConnectionPeerPorts();
  ASSERT_EQ(ports.size(), 400u);
  for (int port : ports) {
    EXPECT_GE(port, first);
    EXPECT_LE(port, first + 199);
  }
}

// 195 of the 200 ports hold closed connections of another program in
// TIME_WAIT. Shared ones are taken again; exclusive ones are passed over,
// and the five free ports serve every session in turn, each taking over
// its own earlier connection's TIME_WAIT to the same server (or, where the
// kernel refuses that, moving on to the next port).
class CrowdedRange : public ::testing::TestWithParam<Sharing> {};

TEST_P(CrowdedRange, TwentySessionsInARowOpenWith195Of200PortsInTimeWait) {
  PortCrowd crowd;
  std::vector<int> crowded;
  const int first = crowd.CrowdFreeRange(200, 40, GetParam(), &crowded);
  ASSERT_NE(first, 0) << crowd.why();
  ASSERT_EQ(crowded.size(), 195u);
  ASSERT_TRUE(PortCrowd::WaitForTimeWait(crowded, 10s));

  test::VoicemailServerFixture vm(vmsim::Profile::kG44);
  ClientProcess client(first, first + 199);
  const std::string out = client.Run(20);
  EXPECT_NE(out.find("opened 20 of 20"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(ByTheirSharing, CrowdedRange, ::testing::Values(Sharing::kShared, Sharing::kExclusive),
                         [](const auto& info) { return info.param == Sharing::kShared ? "Shared" : "Exclusive"; });

// Ports of a five-port range held by live sockets of another process.
struct HeldCase {
  const char* name;
  enum { kListeners, kConnections } holder;
  Sharing sharing;
  int held;  // the first ports of the range that are held
};

void PrintTo(const HeldCase& c, std::ostream* out) { *out << c.name; }

class HeldRange : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldRange, AFullRangeFailsAtOnceNamingItAndOneFreePortServes) {
  const HeldCase& c = GetParam();
  const int first = test::FreeConsecutiveLoopbackPorts(5);
  ASSERT_NE(first, 0);
  test::VoicemailServerFixture vm(vmsim::Profile::kG44);
  PortCrowd crowd;
  // A shared connection to the server itself lets the bind through; only
  // the connect finds the port taken.
  const bool held = c.holder == HeldCase::kListeners ? crowd.Listen(Ports(first, c.held))
                                                     : crowd.Connect(Ports(first, c.held), vm.rpc_port(), c.sharing);
  ASSERT_TRUE(held) << crowd.why();
  // The stand-in has taken the held connections in.
  const size_t held_connections = c.holder == HeldCase::kConnections ? c.held : 0;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (vm->ConnectionPeerPorts().size() < held_connections && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(vm->ConnectionPeerPorts().size(), held_connections);

  ClientProcess client(first, first + 4);
  const std::string out = client.Run(1);
  const std::string log = client.Log();
  const std::string range = "no free local port in " + std::to_string(first) + "-" + std::to_string(first + 4);
  if (c.held < 5) {
    EXPECT_NE(out.find("opened 1 of 1"), std::string::npos) << out << log;
    const std::vector<int> ports = vm->ConnectionPeerPorts();
    ASSERT_EQ(ports.size(), held_connections + 1);
    EXPECT_EQ(ports.back(), first + 4);
    return;
  }
  EXPECT_NE(out.find("session 1 failed error 66 after"), std::string::npos) << out;
  EXPECT_NE(out.find(" ms: " + range + "\n"), std::string::npos) << out;
  EXPECT_LT(LongestFailedOpen(out), 5000) << out;
  EXPECT_NE(log.find("ERR_CLIENT_SYSTEM A Client internal system error occurred: " + range), std::string::npos)
      << log;
  EXPECT_NE(log.find("bindresv:\t  " + range), std::string::npos) << log;
  EXPECT_EQ(vm->ConnectionPeerPorts().size(), held_connections);
}

INSTANTIATE_TEST_SUITE_P(
    ByHolder, HeldRange,
    ::testing::Values(HeldCase{"Listeners", HeldCase::kListeners, Sharing::kExclusive, 5},
                      HeldCase{"ExclusiveConnections", HeldCase::kConnections, Sharing::kExclusive, 5},
                      HeldCase{"SharedConnectionsToTheServer", HeldCase::kConnections, Sharing::kShared, 5},
                      HeldCase{"SharedConnectionsToTheServerButOne", HeldCase::kConnections, Sharing::kShared, 4}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nim::fennor

// The switch on the road, across real processes: store A's DSM host, the
// sync engine, the switch's DSM host (the PBX driver Kestra over the switch
// stand-in program) and store B's DSM host, started by the activator and
// driven through the administration service. A contact of store A becomes
// a station of the switch and a phone of store B; a station made on the
// switch becomes a phone of store B. The switch stand-in's control port
// cuts its sessions and refuses its logins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp.h"
#include "support/count_of.h"
#include "support/child_process.h"
#include "support/road_processes.h"
#include "support/temp_dir.h"

namespace {

using nim::test::CountOf;

using namespace std::chrono_literals;
using nim::test::ChildProcess;
using nim::test::Eventually;

std::string ReadAll(const std::string& path) { return nim::test::ReadFile(path); }


class PbxRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    switch_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        PBX_STAND_IN, "--port", "0", "--control-port", "0", "--config", std::string(PBX_ROAD_DIR) + "/P.ini",
        "--other-login", "watcher", "--heartbeat-ms", "1000", "--echo", "off"});
    switch_->WaitForOutput("control port", 20s);
    int port = 0;
    ASSERT_EQ(std::sscanf(switch_->Output().c_str(), "pbx stand-in on 127.0.0.1:%d, control port %d", &port,
                          &control_port_),
              2)
        << switch_->Output();
    road_.extra_environment.push_back("PBX_PORT=" + std::to_string(port));
    road_.Start();
    road_.DefineEngine();
    for (const char* dsm : {"WOLVIN_B", "WOLVIN_P", "WOLVIN_A"}) {
      road_.DefineDsm(dsm);
      road_.RegisterHost(dsm);
    }
    ASSERT_TRUE(road_.StartEngine()) << Log("vodud.log");
    for (const char* dsm : {"WOLVIN_B", "WOLVIN_P", "WOLVIN_A"}) ASSERT_TRUE(road_.StartDsm(dsm)) << Log("vodud.log");
    ASSERT_TRUE(Eventually([&] { return Control("streams") == "1"; })) << road_.ServerOutput("WOLVIN_P");
  }

  // One line to the stand-in's control port; its one-line answer.
  std::string Control(const std::string& line) {
    const nim::net::ConnectResult connected = nim::net::ConnectTcp("127.0.0.1", control_port_);
    if (connected.fd < 0) return "error: no control port";
    nim::net::SetReceiveTimeout(connected.fd, 20);
    int error = 0;
    const std::string sent = line + "\n";
    nim::net::SendSome(connected.fd, sent.data(), sent.size(), &error);
    std::string answer;
    char c;
    const bool multi = line == "commands";
    while (nim::net::ReceiveSome(connected.fd, &c, 1, &error) == 1) {
      answer.push_back(c);
      if (c != '\n') continue;
      if (!multi || (answer.size() >= 2 && answer.compare(answer.size() - 2, 2, ".\n") == 0)) break;
    }
    nim::net::CloseDescriptor(connected.fd);
    if (!multi && !answer.empty()) answer.pop_back();
    return answer;
  }

  // How often the switch received the command (as the first line of one).
  size_t Sent(const std::string& command) {
    const std::string all = "\n" + Control("commands");
    return CountOf(all, "\n" + command + "\n") + CountOf(all, "\n" + command + "\r");
  }

  // Adds a contact to store A as a user would: the file is replaced whole.
  void WriteIntoA(const std::string& cn, const std::string& tel) {
    ASSERT_TRUE(nim::test::ReplaceFile(Store("A"), ReadAll(Store("A")) + "contact.cn=" + cn + "|contact.tel=" + tel + "\n"));
  }

  std::string Store(const std::string& dsm) const { return data_.File("store" + dsm + ".txt"); }
  std::string Log(const std::string& name) const { return ReadAll(data_.File(name)); }
  std::string Story() {
    return "switch:\n" + Control("commands") + "\nP:\n" + road_.ServerOutput("WOLVIN_P") + "\nB:\n" +
           ReadAll(data_.File("storeB.commands"));
  }

  std::unique_ptr<ChildProcess> switch_;
  int control_port_ = 0;
  nim::test::RoadProcesses road_{PBX_ROAD_DIR};
  nim::test::TempDir& data_ = road_.data();
};

// The switch confirms the station of the first contact and the session is
// cut while the station is read back; the host recovers its session by
// itself. That station and those of the next two contacts are on the
// switch once each, and every contact is a phone of store B once.
TEST_F(PbxRoadTest, ASessionCutDuringTheReadBackOfAConfirmedAddParksNothing) {
  ASSERT_EQ(Control("cut-readback station 4001"), "ok");
  WriteIntoA("ann", "4001");
  ASSERT_TRUE(Eventually([&] { return Sent("cadd station 4001") == 1; }, 60s)) << Story();
  WriteIntoA("bob", "4002");
  WriteIntoA("cy", "4003");
  const auto all_there = [&] {
    const std::string b = ReadAll(Store("B"));
    return Control("count station") == "3" && b.find("phone.cn=ann|phone.ext=4001") != std::string::npos &&
           b.find("phone.cn=bob|phone.ext=4002") != std::string::npos &&
           b.find("phone.cn=cy|phone.ext=4003") != std::string::npos;
  };
  ASSERT_TRUE(Eventually(all_there, 180s)) << Story();
  std::this_thread::sleep_for(2s);
  for (const char* tel : {"4001", "4002", "4003"}) {
    EXPECT_EQ(Sent(std::string("cadd station ") + tel), 1u) << tel << Story();
  }
  const std::string b_commands = ReadAll(data_.File("storeB.commands"));
  for (const char* cn : {"ann", "bob", "cy"}) {
    EXPECT_EQ(CountOf(b_commands, std::string("ADD phone ") + cn + " "), 1u) << cn << b_commands;
  }
  // The cut reached the host, which recovered its session by itself.
  EXPECT_THAT(road_.ServerOutput("WOLVIN_P"), ::testing::HasSubstr("Connection auto-recovery was successful."));
  EXPECT_THAT(road_.ServerOutput("WOLVIN_P"), ::testing::Not(::testing::HasSubstr("already exists")));
}

// The switch's command session is lost and its logins refused for longer
// than the host's recovery: the state agent ends the host and starts new
// ones until the switch takes logins again. A station added on the switch
// meanwhile reaches store B afterwards.
TEST_F(PbxRoadTest, AStationAddedDuringAnOutageThatRestartsTheHostReachesStoreB) {
  const std::vector<std::string> dsms{"WOLVIN_B", "WOLVIN_P", "WOLVIN_A"};
  road_.WriteGoals(dsms);
  std::unique_ptr<ChildProcess> agent = road_.StartAgent();
  ASSERT_TRUE(Eventually([&] { return road_.NotUp(dsms).empty(); }, 120s)) << agent->Output();
  const int first_host = road_.Server("WOLVIN_P").pid;
  ASSERT_EQ(Control("login-delay 1500"), "ok");
  ASSERT_EQ(Control("refuse Login refused: maintenance"), "ok");
  ASSERT_EQ(Control("drop"), "ok");
  ASSERT_EQ(Control("add station 4555 korvName=Night Desk"), "ok");
  ASSERT_TRUE(Eventually([&] { return road_.Server("WOLVIN_P").pid != first_host; }, 120s))
      << agent->Output() << road_.ServerOutput("WOLVIN_P");
  EXPECT_THAT(road_.ServerOutput("WOLVIN_P"), ::testing::HasSubstr("OUT OF SYNC: 1 changes of the device since"));
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(Control("refuse"), "ok");
  ASSERT_EQ(Control("login-delay 0"), "ok");
  ASSERT_TRUE(Eventually([&] { return ReadAll(Store("B")).find("phone.cn=Night Desk|phone.ext=4555") !=
                                      std::string::npos; },
                         180s))
      << agent->Output() << Story();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(CountOf(ReadAll(data_.File("storeB.commands")), "ADD phone Night Desk "), 1u) << Story();
  // A later host read it from the switch's history, from the mark.
  EXPECT_THAT(road_.ServerOutput("WOLVIN_P"), ::testing::HasSubstr("that an earlier run held are read again"));
}

}  // namespace

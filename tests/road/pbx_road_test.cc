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
#include <csignal>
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
#include "pbx_road_fixture.h"

namespace {

using nim::test::PbxRoadTest;
using nim::test::ReadAll;

using nim::test::CountOf;

using namespace std::chrono_literals;
using nim::test::ChildProcess;
using nim::test::Eventually;
using nim::test::SignalProcess;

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

// The switch drops the session right after the echo of a station's
// addition, having made nothing, as a switch may: whether it made the
// station is unknown to its host, which keeps the change rather than
// answer a failure the engine would drop. Offered again, the station is
// read first and made: the switch has it and store B its phone, and the
// engine logs no failed result for it.
TEST_F(PbxRoadTest, AStationWhoseAdditionLostItsSessionAfterTheEchoReachesTheSwitch) {
  ASSERT_EQ(Control("cut 0 cadd station 4831"), "ok");
  WriteIntoA("ida", "4831");
  const auto arrived = [&] {
    return Control("count station") == "1" && Sent("cadd station 4831") == 2 &&
           ReadAll(Store("B")).find("phone.cn=ida|phone.ext=4831") != std::string::npos;
  };
  ASSERT_TRUE(Eventually(arrived, 120s)) << Story() << "\nengine:\n" << ReadAll(data_.File("zura.log"));
  const std::string host = road_.ServerOutput("WOLVIN_P");
  EXPECT_THAT(host, ::testing::HasSubstr("The switch's answer to ADD of korvathStation<4831> was lost"));
  EXPECT_THAT(ReadAll(data_.File("zura.log")), ::testing::Not(::testing::HasSubstr("Error result from DSM")));
  EXPECT_EQ(CountOf(ReadAll(data_.File("storeB.commands")), "ADD phone ida "), 1u) << Story();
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

// A station the switch's own craft login adds while the host's answer to
// the same addition is lost is another's, not the change's: "already
// exists" on the next try proves nothing. Three contacts meet a station
// "Other N" at their number: one plainly (the station is there first), one
// whose addition the switch cut after its echo while logins were refused
// and the craft login added the station meanwhile, and one the same with
// the switch's host killed (-9) between the two tries (its local store
// keeps that the try's outcome is unknown). Each is refused with the same
// reason, none is counted made, and the switch keeps each "Other N".
TEST_F(PbxRoadTest, AStationAnotherLoginAddedWhileAnAdditionsAnswerWasLostIsRefusedAsWithoutTheLoss) {
  const std::vector<std::string> dsms{"WOLVIN_B", "WOLVIN_P", "WOLVIN_A"};
  road_.WriteGoals(dsms);
  std::unique_ptr<ChildProcess> agent = road_.StartAgent();
  ASSERT_TRUE(Eventually([&] { return road_.NotUp(dsms).empty(); }, 120s)) << agent->Output();
  // The engine's reason for refusing the contact's station; empty while
  // it has none.
  const auto refusal = [&](const std::string& tel) {
    const std::string log = Log("zura.log");
    const std::string mark = "(korvathStation korvExtension=" + tel + ") for P: ";
    const size_t at = log.find(mark);
    if (at == std::string::npos) return std::string();
    const size_t from = at + mark.size();
    // Up to the line's thread tag, which differs from line to line.
    return log.substr(from, log.find_first_of("|\n", from) - from);
  };
  const auto count = [&](const char* counter) { return std::atoi(Control(counter).c_str()); };

  ASSERT_EQ(Control("add station 4851 korvName=Other 1"), "ok");
  WriteIntoA("mine1", "4851");
  ASSERT_TRUE(Eventually([&] { return !refusal("4851").empty(); }, 120s)) << Story();
  const std::string plain = refusal("4851");
  EXPECT_THAT(plain, ::testing::HasSubstr("already exists")) << plain;

  // The addition's answer lost; the retry waits for a login while the
  // craft login adds the station.
  const int refused = count("refused-logins");
  ASSERT_EQ(Control("refuse Login refused: maintenance"), "ok");
  ASSERT_EQ(Control("cut 0 cadd station 4852"), "ok");
  WriteIntoA("mine2", "4852");
  ASSERT_TRUE(Eventually([&] { return count("cut-sessions") >= 1 && count("refused-logins") > refused; }, 120s))
      << Story();
  ASSERT_EQ(Control("add station 4852 korvName=Other 2"), "ok");
  ASSERT_EQ(Control("refuse"), "ok");
  ASSERT_TRUE(Eventually([&] { return !refusal("4852").empty(); }, 180s)) << Story();
  EXPECT_EQ(refusal("4852"), plain);
  EXPECT_THAT(road_.ServerOutput("WOLVIN_P"),
              ::testing::HasSubstr("korvathStation<4852> holds other values than its addition's"));

  // The same with the host killed once its store keeps the unknown try.
  const int cut = count("cut-sessions");
  ASSERT_EQ(Control("refuse Login refused: maintenance"), "ok");
  ASSERT_EQ(Control("cut 0 cadd station 4853"), "ok");
  WriteIntoA("mine3", "4853");
  ASSERT_TRUE(Eventually([&] { return count("cut-sessions") > cut; }, 120s)) << Story();
  ASSERT_TRUE(Eventually([&] { return Log("P.dta").find(" unknown") != std::string::npos; }, 60s))
      << Log("P.dta") << Story();
  const int host = road_.Server("WOLVIN_P").pid;
  if (host > 0) SignalProcess(host, SIGKILL);
  ASSERT_EQ(Control("add station 4853 korvName=Other 3"), "ok");
  ASSERT_EQ(Control("refuse"), "ok");
  ASSERT_TRUE(Eventually([&] { return !refusal("4853").empty(); }, 240s)) << agent->Output() << Story();
  EXPECT_EQ(refusal("4853"), plain);

  for (const char* tel : {"4851", "4852", "4853"}) {
    EXPECT_EQ(Sent(std::string("cadd station ") + tel), tel == std::string("4851") ? 0u : 1u) << tel << Story();
  }
  EXPECT_EQ(Control("count station"), "3");
  EXPECT_THAT(Log("zura.log"), ::testing::Not(::testing::HasSubstr("is set aside")));
  EXPECT_THAT(road_.ServerOutput("WOLVIN_P"), ::testing::Not(::testing::HasSubstr("whose answer was lost made it")));
}

}  // namespace

// One change the switch can never take holds none after it, across real
// processes: the switch stand-in drops its session on every display of one
// station. The contact for that station is set aside (named with its
// transaction id and station number at error level, kept in the engine's
// set-aside file), also when the switch's host is killed between two
// offers of it (the state agent restarts a host it finds in device error);
// the contacts after it reach the switch and store B. A switch that
// refuses its logins for a minute loses nothing and has nothing set aside,
// and so does one that flaps for a minute between dropped sessions and
// refused logins while contacts flow.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "pbx_road_fixture.h"

namespace {

using namespace std::chrono_literals;
using nim::test::ChildProcess;
using nim::test::CountOf;
using nim::test::Eventually;
using nim::test::PbxRoadTest;
using nim::test::ReadAll;
using nim::test::SignalProcess;
using ::testing::HasSubstr;

class SetAsideRoadTest : public PbxRoadTest {
 protected:
  std::string SetAsideFile() { return ReadAll(data_.File("Lumbra.setaside")); }
  // Whether a message the monitor handed the administration service holds
  // the text.
  bool Monitored(const std::string& text) {
    Nim::SeqStr_var messages = road_.config()->GetGWMessages();
    for (CORBA::ULong i = 0; i < messages->length(); ++i) {
      if (std::string(messages[i].in()).find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Whether the switch's host keeps a failed change in its local store.
  bool FailedChangeKept() { return ReadAll(data_.File("P.dta")).find("LAST_FAILED_CHANGE=") != std::string::npos; }
  bool OnSwitchAndInB(const std::string& cn, const std::string& tel) {
    return Sent("cadd station " + tel) == 1 &&
           ReadAll(Store("B")).find("phone.cn=" + cn + "|phone.ext=" + tel) != std::string::npos;
  }
};

TEST_F(SetAsideRoadTest, AStationTheSwitchAlwaysDropsIsSetAsideAndTheContactsAfterItArrive) {
  const std::vector<std::string> dsms{"WOLVIN_B", "WOLVIN_P", "WOLVIN_A"};
  road_.WriteGoals(dsms);
  std::unique_ptr<ChildProcess> agent = road_.StartAgent();
  ASSERT_TRUE(Eventually([&] { return road_.NotUp(dsms).empty(); }, 120s)) << agent->Output();

  ASSERT_EQ(Control("cut-every cdisplay station 4870"), "ok");
  WriteIntoA("dan", "4870");
  // The first failure is kept; the host that comes back after a kill
  // knows it. The state agent may be restarting the host already (it does
  // so with a host it finds in device error): then there is none to kill.
  ASSERT_TRUE(Eventually([&] { return FailedChangeKept(); }, 60s)) << Story();
  const int host_pid = road_.Server("WOLVIN_P").pid;
  if (host_pid > 0) SignalProcess(host_pid, SIGKILL);
  WriteIntoA("eve", "4871");
  WriteIntoA("fay", "4872");
  ASSERT_TRUE(Eventually([&] { return OnSwitchAndInB("eve", "4871") && OnSwitchAndInB("fay", "4872"); }, 180s))
      << Story() << "\nengine:\n" << road_.ServerOutput("SE1");
  // The change for 4870 was set aside once, named where an operator looks.
  // Set aside only once the switch took other changes after it failed and
  // it failed again, never within seconds of its first failure.
  ASSERT_TRUE(Eventually([&] { return SetAsideFile().find("4870") != std::string::npos; }, 90s))
      << Story() << "\nagent:\n" << agent->Output();
  EXPECT_EQ(Sent("cadd station 4870"), 0u);
  // The router knows the switch's DSM by its id, P.
  EXPECT_THAT(SetAsideFile(), HasSubstr(",1:P,"));
  EXPECT_EQ(CountOf("\n" + SetAsideFile(), "\nS "), 1u) << SetAsideFile();
  const std::string host = road_.ServerOutput("WOLVIN_P");
  EXPECT_THAT(host, HasSubstr("failed before this host started"));
  EXPECT_THAT(host, HasSubstr("of korvathStation 4870 cannot be applied: the device failed it again on a session "
                              "made anew"));
  EXPECT_FALSE(FailedChangeKept());
  // The engine logs the line after it wrote the file, through its log's
  // writer thread.
  const std::string line = "(korvathStation korvExtension=4870) for P is set aside, not sent again: Set aside: change";
  EXPECT_TRUE(Eventually([&] { return ReadAll(data_.File("zura.log")).find(line) != std::string::npos; }, 30s))
      << ReadAll(data_.File("zura.log"));
  // The monitor passed both errors on to the administration service.
  EXPECT_TRUE(Eventually([&] { return Monitored("for P is set aside") && Monitored("4870 cannot be applied"); }, 30s));

  // Logins refused for a minute and the session dropped: a contact written
  // meanwhile reaches the switch once it takes logins again; nothing more
  // is set aside.
  ASSERT_EQ(Control("cut-every"), "ok");
  ASSERT_EQ(Control("refuse Login refused: maintenance"), "ok");
  ASSERT_EQ(Control("drop"), "ok");
  WriteIntoA("gus", "4873");
  std::this_thread::sleep_for(60s);
  ASSERT_EQ(Control("refuse"), "ok");
  ASSERT_TRUE(Eventually([&] { return OnSwitchAndInB("gus", "4873"); }, 240s))
      << agent->Output() << Story();
  EXPECT_EQ(CountOf("\n" + SetAsideFile(), "\nS "), 1u) << SetAsideFile();
}

// The switch flapping for a minute, in turn: it drops the session of every
// change at its first display; it refuses logins too, and drops the session
// so that the host meets the refusal; it takes logins again; it works, and
// changes go through. Each fault is held until the switch has been seen to
// meet it (its counts of sessions cut and logins refused). The switch's
// host is killed once while a failed change is kept. Every contact written
// meanwhile reaches the switch once and store B, and nothing is set aside.
TEST_F(SetAsideRoadTest, ASwitchFlappingForAMinuteSetsNoContactAside) {
  const std::vector<std::string> dsms{"WOLVIN_B", "WOLVIN_P", "WOLVIN_A"};
  road_.WriteGoals(dsms);
  std::unique_ptr<ChildProcess> agent = road_.StartAgent();
  ASSERT_TRUE(Eventually([&] { return road_.NotUp(dsms).empty(); }, 120s)) << agent->Output();

  std::vector<std::pair<std::string, std::string>> contacts;
  for (int i = 0; i < 20; ++i) contacts.emplace_back("flap" + std::to_string(i), std::to_string(4900 + i));
  size_t written = 0;
  const auto write_some = [&](size_t count) {
    for (; count > 0 && written < contacts.size(); --count, ++written) {
      WriteIntoA(contacts[written].first, contacts[written].second);
    }
  };
  const auto count = [&](const char* counter) { return std::atoi(Control(counter).c_str()); };
  const auto stations = [&] { return count("count station"); };
  // Holds the switch's fault until it has been seen to meet it `more` times
  // after it had `from`.
  const auto met = [&](const char* counter, int from, int more) {
    return Eventually([&] { return count(counter) >= from + more; }, 120s);
  };
  bool killed = false;
  const auto flap_start = std::chrono::steady_clock::now();
  for (int cycle = 0; cycle == 0 || std::chrono::steady_clock::now() - flap_start < 60s; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    // Every change loses its session (the host logs in anew each time).
    int from = count("cut-sessions");
    ASSERT_EQ(Control("cut-every cdisplay station"), "ok");
    write_some(5);
    ASSERT_TRUE(met("cut-sessions", from, 2)) << Story();
    if (!killed) {
      ASSERT_TRUE(Eventually([&] { return FailedChangeKept(); }, 60s)) << Story();
      const int host_pid = road_.Server("WOLVIN_P").pid;
      if (host_pid > 0) SignalProcess(host_pid, SIGKILL);
      killed = true;
    }
    // Logins refused as well; the session dropped, so that the host tries.
    from = count("refused-logins");
    ASSERT_EQ(Control("refuse Login refused: maintenance"), "ok");
    write_some(5);
    ASSERT_EQ(Control("drop"), "ok");
    ASSERT_TRUE(met("refused-logins", from, 1)) << Story();
    // Logins taken again, sessions still dropped.
    from = count("cut-sessions");
    ASSERT_EQ(Control("refuse"), "ok");
    write_some(5);
    ASSERT_TRUE(met("cut-sessions", from, 2)) << Story();
    // The switch works: changes go through.
    const int before = stations();
    ASSERT_EQ(Control("cut-every"), "ok");
    write_some(5);
    ASSERT_TRUE(Eventually([&] { return stations() > before; }, 120s)) << Story();
  }
  ASSERT_EQ(written, contacts.size());
  for (const auto& contact : contacts) {
    EXPECT_TRUE(Eventually([&] { return OnSwitchAndInB(contact.first, contact.second); }, 240s))
        << contact.first << "\n" << Story() << "\nengine:\n" << ReadAll(data_.File("zura.log"));
  }
  EXPECT_EQ(CountOf("\n" + SetAsideFile(), "\nS "), 0u) << SetAsideFile();
  EXPECT_THAT(ReadAll(data_.File("zura.log")), ::testing::Not(HasSubstr("is set aside")));
}

}  // namespace

// A change written into store A travels through real processes: A's DSM
// host, the sync engine (a type rule and the map contact -> phone) and B's
// DSM host, which writes it into store B; the outcome comes back to A.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/road_processes.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using nim::test::ChildProcess;
using ::testing::HasSubstr;

const std::string kRoad = std::string(BIN_DIR) + "/road";

using nim::test::Eventually;
std::string ReadAll(const std::string& path) { return nim::test::ReadFile(path); }

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class RoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    monitor_ = road_.StartMonitor();
    StartSyncEngine();
    a_ = road_.StartHost("WOLVIN_A");
    b_ = road_.StartHost("WOLVIN_B");
    ASSERT_EQ(Control({"start", "WOLVIN_B", kRoad + "/B.ini"}), 0) << output_;
    ASSERT_EQ(Control({"start", "WOLVIN_A", kRoad + "/A.ini"}), 0) << output_;
  }

  void StartSyncEngine() {
    lumbra_.reset();
    lumbra_ = road_.StartSyncEngine();
    ASSERT_EQ(Control({"init", kRoad + "/lumbra.ini"}), 0) << output_;
  }

  std::unique_ptr<ChildProcess> StartHost(const std::string& name) { return road_.StartHost(name); }
  int Control(std::vector<std::string> args) { return road_.Control(std::move(args)); }

  // Adds an object to store A as a user would: the file is replaced whole.
  void WriteIntoA(const std::string& cn, const std::string& tel) {
    std::string text = ReadAll(Store("A"));
    text += "contact.cn=" + cn + "|contact.tel=" + tel + "\n";
    const std::string temporary = Store("A") + ".new";
    std::ofstream(temporary) << text;
    ASSERT_EQ(std::rename(temporary.c_str(), Store("A").c_str()), 0);
  }

  std::string Store(const std::string& dsm) const { return data_.File("store" + dsm + ".txt"); }
  std::string File(const std::string& name) const { return data_.File(name); }

  bool InB(const std::string& line) {
    return Eventually([&] { return ReadAll(Store("B")).find(line) != std::string::npos; });
  }

  nim::test::RoadProcesses road_{{MONITOR_PROGRAM, LUMBRA_PROGRAM, WOLVIN_PROGRAM, ROAD_CONTROLLER}, kRoad};
  nim::test::TempDir& data_ = road_.data();
  const std::string& output_ = road_.output();
  std::unique_ptr<ChildProcess> monitor_;
  std::unique_ptr<ChildProcess> lumbra_;
  std::unique_ptr<ChildProcess> a_;
  std::unique_ptr<ChildProcess> b_;
};

TEST_F(RoadTest, AChangeInAReachesBMappedAndItsOutcomeComesBack) {
  WriteIntoA("ann", "4001");
  ASSERT_TRUE(InB("phone.cn=ann|phone.ext=4001|phone.via=road")) << ReadAll(Store("B"));
  // A's agent hears the commit, and A's host the end of the transaction.
  EXPECT_TRUE(Eventually([&] { return ReadAll(File("storeA.agent")).find("COMMIT: ") == 0; }))
      << ReadAll(File("storeA.agent"));
  EXPECT_TRUE(Eventually([&] { return a_->Output().find("rc=END_TRANSACTION") != std::string::npos; }))
      << a_->Output();
  // B applied the change once, as an ADD of a phone, and reported nothing
  // back of its own.
  EXPECT_EQ(CountOf(ReadAll(File("storeB.commands")), "ADD phone ann 0"), 1u) << ReadAll(File("storeB.commands"));
  EXPECT_EQ(ReadAll(Store("A")), "contact.cn=ann|contact.tel=4001\n");
}

TEST_F(RoadTest, AChangeForAHostThatIsDownArrivesWhenItComesBack) {
  b_->Signal(SIGKILL);
  b_->Wait(10s);
  WriteIntoA("bob", "4002");
  // A hears its transaction out although B is down; the change waits.
  ASSERT_TRUE(Eventually([&] { return a_->Output().find("rc=END_TRANSACTION") != std::string::npos; }))
      << a_->Output();
  EXPECT_EQ(ReadAll(Store("B")).find("bob"), std::string::npos);
  b_ = StartHost("WOLVIN_B");
  ASSERT_EQ(Control({"start", "WOLVIN_B", kRoad + "/B.ini"}), 0) << output_;
  ASSERT_TRUE(InB("phone.cn=bob|phone.ext=4002")) << ReadAll(Store("B")) << b_->Output();
  EXPECT_EQ(CountOf(ReadAll(File("storeB.commands")), "ADD phone bob 0"), 1u);
}

TEST_F(RoadTest, AChangeHeldThroughASyncEngineRestartArrivesOnce) {
  WriteIntoA("cy", "4003");
  ASSERT_TRUE(InB("phone.cn=cy"));
  lumbra_->Signal(SIGKILL);
  lumbra_->Wait(10s);
  WriteIntoA("dee", "4004");
  EXPECT_EQ(Control({"wait", "WOLVIN_A", "routerError", "20"}), 0) << output_ << a_->Output();

  StartSyncEngine();
  // B first, so that the new router knows where the held change goes.
  ASSERT_EQ(Control({"router", "WOLVIN_B"}), 0) << output_;
  ASSERT_EQ(Control({"router", "WOLVIN_A"}), 0) << output_;
  EXPECT_THAT(output_, HasSubstr("running"));
  ASSERT_TRUE(InB("phone.cn=dee|phone.ext=4004")) << ReadAll(Store("B")) << a_->Output();
  std::this_thread::sleep_for(500ms);
  const std::string commands = ReadAll(File("storeB.commands"));
  EXPECT_EQ(CountOf(commands, "ADD phone dee"), 1u) << commands;
  EXPECT_EQ(CountOf(commands, "ADD phone cy"), 1u) << commands;
}

// The sync engine is killed while A sends a burst: what it had open is
// rejected to A's agent with the reason, what A still held goes to the next
// engine, and nothing reaches B twice.
TEST_F(RoadTest, ASyncEngineKilledMidBurstLosesNoChangeInSilence) {
  constexpr int kBurst = 10;
  {
    std::string text = ReadAll(Store("A"));
    for (int i = 0; i < kBurst; ++i) text += "contact.cn=burst" + std::to_string(i) + "|contact.tel=5" + std::to_string(i) + "\n";
    const std::string temporary = Store("A") + ".new";
    std::ofstream(temporary) << text;
    ASSERT_EQ(std::rename(temporary.c_str(), Store("A").c_str()), 0);
  }
  ASSERT_TRUE(InB("phone.cn=burst1|")) << ReadAll(Store("B"));
  lumbra_->Signal(SIGKILL);
  lumbra_->Wait(10s);
  // A notices while its changes wait for room, though no call of its fails.
  EXPECT_EQ(Control({"wait", "WOLVIN_A", "routerError", "20"}), 0) << output_ << a_->Output();

  StartSyncEngine();
  ASSERT_EQ(Control({"router", "WOLVIN_B"}), 0) << output_;
  ASSERT_EQ(Control({"router", "WOLVIN_A"}), 0) << output_;
  const auto accounted = [&] {
    const std::string commands = ReadAll(File("storeB.commands"));
    const size_t rejected = CountOf(ReadAll(File("storeA.agent")), "REJECT: ");
    size_t arrived = 0;
    for (int i = 0; i < kBurst; ++i) arrived += CountOf(commands, "ADD phone burst" + std::to_string(i) + " ") > 0;
    return arrived + rejected >= kBurst;
  };
  ASSERT_TRUE(Eventually(accounted)) << ReadAll(File("storeB.commands")) << ReadAll(File("storeA.agent"));
  std::this_thread::sleep_for(1s);
  const std::string commands = ReadAll(File("storeB.commands"));
  const std::string agent = ReadAll(File("storeA.agent"));
  size_t arrived = 0;
  for (int i = 0; i < kBurst; ++i) {
    const size_t times = CountOf(commands, "ADD phone burst" + std::to_string(i) + " ");
    EXPECT_LE(times, 1u) << "burst" << i << "\n" << commands;
    arrived += times;
  }
  const size_t rejected = CountOf(agent, "REJECT: ");
  EXPECT_EQ(arrived + rejected, static_cast<size_t>(kBurst)) << commands << agent;
  EXPECT_EQ(CountOf(agent, "_message=The sync engine was lost before it closed transaction"), rejected) << agent;
}

// Changes the sync engine accepted survive a SIGKILL of the engine: they
// are kept in its journal and reach B once B attaches to the engine that
// replaced it.
TEST_F(RoadTest, ChangesForADownHostSurviveAKillOfTheSyncEngine) {
  b_->Signal(SIGKILL);
  b_->Wait(10s);
  WriteIntoA("eve", "4005");
  WriteIntoA("fay", "4006");
  WriteIntoA("gus", "4007");
  // Every transaction was accepted and ended for A.
  ASSERT_TRUE(Eventually([&] { return CountOf(a_->Output(), "rc=END_TRANSACTION") >= 3; })) << a_->Output();
  lumbra_->Signal(SIGKILL);
  lumbra_->Wait(10s);

  StartSyncEngine();
  b_ = StartHost("WOLVIN_B");
  ASSERT_EQ(Control({"start", "WOLVIN_B", kRoad + "/B.ini"}), 0) << output_;
  ASSERT_TRUE(InB("phone.cn=gus")) << ReadAll(Store("B")) << ReadAll(File("Lumbra.log"));
  std::this_thread::sleep_for(500ms);
  const std::string commands = ReadAll(File("storeB.commands"));
  EXPECT_EQ(CountOf(commands, "ADD phone eve"), 1u) << commands;
  EXPECT_EQ(CountOf(commands, "ADD phone fay"), 1u) << commands;
  EXPECT_EQ(CountOf(commands, "ADD phone gus"), 1u) << commands;
  EXPECT_LT(commands.find("ADD phone eve"), commands.find("ADD phone fay"));
  EXPECT_LT(commands.find("ADD phone fay"), commands.find("ADD phone gus"));
}

}  // namespace

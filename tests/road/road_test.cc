// A change written into store A travels through real processes: A's DSM
// host, the sync engine (a type rule and the map contact -> phone) and B's
// DSM host, which writes it into store B; the outcome comes back to A.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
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

// The sync engine is killed while A sends a burst: what it had accepted is
// in its journal and goes out from the next engine, which reports the
// outcome to A once A attaches; what A still held goes to the next engine.
// Every change reaches B once and A's agent hears a commit for each.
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
  const auto arrived = [&] {
    const std::string commands = ReadAll(File("storeB.commands"));
    int count = 0;
    for (int i = 0; i < kBurst; ++i) count += CountOf(commands, "ADD phone burst" + std::to_string(i) + " ") > 0;
    return count;
  };
  ASSERT_TRUE(Eventually([&] { return arrived() == kBurst; }, 60s))
      << ReadAll(File("storeB.commands")) << ReadAll(File("Lumbra.log"));
  ASSERT_TRUE(Eventually([&] { return CountOf(ReadAll(File("storeA.agent")), "COMMIT: ") >= size_t{kBurst}; }, 60s))
      << ReadAll(File("storeA.agent")) << a_->Output();
  // Whatever would come twice has had the time of a whole round to come.
  ASSERT_TRUE(InB("phone.cn=burst" + std::to_string(kBurst - 1) + "|"));
  WriteIntoA("last", "5999");
  ASSERT_TRUE(InB("phone.cn=last|")) << ReadAll(Store("B"));
  ASSERT_TRUE(Eventually([&] { return CountOf(ReadAll(File("storeA.agent")), "COMMIT: ") >= size_t{kBurst + 1}; }))
      << ReadAll(File("storeA.agent"));
  const std::string commands = ReadAll(File("storeB.commands"));
  const std::string agent = ReadAll(File("storeA.agent"));
  for (int i = 0; i < kBurst; ++i) {
    EXPECT_EQ(CountOf(commands, "ADD phone burst" + std::to_string(i) + " "), 1u) << "burst" << i << "\n" << commands;
  }
  EXPECT_EQ(CountOf(agent, "COMMIT: "), static_cast<size_t>(kBurst + 1)) << agent;
  EXPECT_EQ(CountOf(agent, "REJECT: "), 0u) << agent;
  // One commit for each transaction of the burst and the last change.
  std::multiset<std::string> committed;
  std::istringstream lines(agent);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("COMMIT: ", 0) != 0) continue;
    const size_t at = line.find("_tid=");
    if (at != std::string::npos) committed.insert(line.substr(at + 5, line.find(';', at) - at - 5));
  }
  for (int tid = 0; tid <= kBurst; ++tid) EXPECT_EQ(committed.count(std::to_string(tid)), 1u) << tid << "\n" << agent;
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

// Changes made on the voice-mail system while its DSM host V cannot hear or
// read them, across real processes (vmsim, V over Prunel, store B's host
// over the file test driver, the sync engine, started by the activator and
// driven through the administration service): none is given up in silence.
// A notification V cannot read while vmsim refuses connections is a lost
// change, and events the event socket dropped while V's host was stopped
// are too; either way V's own full synchronisation brings the mailbox to
// store B, and one whose listing vmsim ends early removes nobody and is
// tried again. The hosts find vmsim through its own port mapper
// (NIMBREL_PORTMAPPER_PORT, which the activator and the hosts it starts
// inherit from this process).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "net/tcp.h"
#include "support/child_process.h"
#include "support/road_processes.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using nim::test::ChildProcess;
using nim::test::Eventually;

const std::string kRoad = ROAD_DIR;

// Line commands over one connection to vmsim's control port; the reply
// line of each ("unreachable" for all when the port does not answer).
std::vector<std::string> Control(int port, const std::vector<std::string>& lines) {
  nim::net::ConnectResult c = nim::net::ConnectTcp("127.0.0.1", port);
  if (c.fd < 0) return std::vector<std::string>(lines.size(), "unreachable");
  std::vector<std::string> replies;
  std::string pending;
  int error = 0;
  char buffer[4096];
  for (const std::string& line : lines) {
    const std::string sent = line + "\n";
    nim::net::SendSome(c.fd, sent.data(), sent.size(), &error);
    while (pending.find('\n') == std::string::npos && nim::net::WaitReadable(c.fd, 5000) > 0) {
      const long n = nim::net::ReceiveSome(c.fd, buffer, sizeof buffer, &error);
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
    }
    const size_t end = pending.find('\n');
    replies.push_back(pending.substr(0, end));
    pending.erase(0, end == std::string::npos ? pending.size() : end + 1);
  }
  nim::net::CloseDescriptor(c.fd);
  return replies;
}

std::string Control(int port, const std::string& line) { return Control(port, std::vector<std::string>{line})[0]; }

int PortFromOutput(const std::string& output, const std::string& name) {
  std::smatch m;
  const std::regex line("(^|\n)" + name + " ([0-9]+)\n");
  return std::regex_search(output, m, line) ? std::atoi(m[2].str().c_str()) : 0;
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class VoicemailOutageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_.Write("seed.ini", "[admin]\nsysadm=secret\nlistener=secret\n[subscriber:4001]\nname=Ada Lovelace\n");
    vmsim_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        VMSIM_PROGRAM, "--mapper-port", "0", "--control-port", "0", "--seed", files_.File("seed.ini"), "--state",
        files_.File("mailboxes.state")});
    vmsim_->WaitForOutput("control ", 20s);
    vmsim_->WaitUntil([&] { return PortFromOutput(vmsim_->Output(), "control") != 0; }, 5s, "control port");
    control_port_ = PortFromOutput(vmsim_->Output(), "control");
    const int mapper = PortFromOutput(vmsim_->Output(), "mapper");
    ASSERT_NE(mapper, 0) << vmsim_->Output();
    setenv("NIMBREL_PORTMAPPER_PORT", std::to_string(mapper).c_str(), 1);

    road_ = std::make_unique<nim::test::RoadProcesses>(kRoad);
    road_->Start();
    road_->DefineEngine();
    for (const char* dsm : {"WOLVIN_B", "WOLVIN_V"}) {
      road_->DefineDsm(dsm);
      road_->RegisterHost(dsm);
    }
    ASSERT_TRUE(road_->StartEngine()) << OstrelLog();
    ASSERT_TRUE(road_->StartDsm("WOLVIN_B")) << OstrelLog();
    ASSERT_TRUE(road_->StartDsm("WOLVIN_V")) << OstrelLog() << LogOfV();
    // V's listener has registered for vmsim's events.
    ASSERT_TRUE(Eventually([&] { return Control(control_port_, "registrations") != "0"; }, 30s)) << LogOfV();
  }

  void TearDown() override {
    if (stopped_pid_ > 0) nim::test::SignalProcess(stopped_pid_, SIGCONT);
    road_.reset();
    if (vmsim_) vmsim_->Stop();
    unsetenv("NIMBREL_PORTMAPPER_PORT");
  }

  std::string OstrelLog() { return nim::test::ReadFile(road_->data().File("vodud.log")); }
  std::string LogOfV() { return road_->ServerOutput("WOLVIN_V"); }
  std::string StoreB() { return nim::test::ReadFile(road_->data().File("storeB.txt")); }
  std::string CommandsOfB() { return nim::test::ReadFile(road_->data().File("storeB.commands")); }
  bool InB(const std::string& name, const std::string& extension) {
    return StoreB().find("phone.cn=" + name + "|phone.ext=" + extension) != std::string::npos;
  }

  nim::test::TempDir files_;
  std::unique_ptr<ChildProcess> vmsim_;
  std::unique_ptr<nim::test::RoadProcesses> road_;
  int control_port_ = 0;
  int stopped_pid_ = 0;
};

// vmsim cuts its connections and refuses new ones for 10 s while another
// client adds a mailbox: V hears the event, cannot read the mailbox back,
// and gives the notification up. Given up, it is a lost change: V marks the
// subscribers out of step and its own full synchronisation, tried again
// while vmsim still refuses, brings the mailbox to store B once vmsim
// answers.
TEST_F(VoicemailOutageTest, AMailboxAddedWhileTheDeviceRefusesConnectionsReachesStoreBOnceItAnswers) {
  ASSERT_EQ(Control(control_port_, "refuse-connections 10"), "ok");
  ASSERT_EQ(Control(control_port_, "drop"), "ok");
  ASSERT_EQ(Control(control_port_, "subscriber add 4040 Mary Keller"), "ok");
  const std::string given_up = "The notification solvaneSubscriber::4040 could not be processed after 4 attempts";
  ASSERT_TRUE(Eventually([&] { return LogOfV().find(given_up) != std::string::npos; }, 60s)) << LogOfV();
  // Given up while vmsim still refused: its read-backs met the refusal.
  EXPECT_NE(Control(control_port_, "connections-refused"), "0");
  EXPECT_TRUE(Eventually([&] { return InB("Mary Keller", "4040"); }, 120s))
      << StoreB() << LogOfV() << nim::test::ReadFile(road_->data().File("zura.log"));
  EXPECT_EQ(Occurrences(LogOfV(), "OUT OF SYNC: the device no longer reports its changes of solvaneSubscriber"), 1u)
      << LogOfV();
}

// The same with V's own retries shortened (NIMBREL_DSM_OWN_SYNC_PAUSE_MS,
// inherited by the hosts the activator starts), so that vmsim refuses for
// longer than they last: the own synchronisation is given up with its error
// line while vmsim refuses, waits for the device to answer, and starts again
// when V next reads the device (another client's next mailbox); both
// mailboxes reach store B.
class VoicemailLongOutageTest : public VoicemailOutageTest {
 protected:
  void SetUp() override {
    setenv("NIMBREL_DSM_OWN_SYNC_PAUSE_MS", "300", 1);
    VoicemailOutageTest::SetUp();
  }
  void TearDown() override {
    VoicemailOutageTest::TearDown();
    unsetenv("NIMBREL_DSM_OWN_SYNC_PAUSE_MS");
  }
};

TEST_F(VoicemailLongOutageTest, AMailboxAddedWhileTheDeviceRefusesPastTheHostsRetriesReachesStoreBOnceItAnswers) {
  ASSERT_EQ(Control(control_port_, "refuse-connections 600"), "ok");
  ASSERT_EQ(Control(control_port_, "drop"), "ok");
  ASSERT_EQ(Control(control_port_, "subscriber add 4040 Mary Keller"), "ok");
  const std::string given_up = "lost did not start, 4 times in a row: it is not tried again until";
  ASSERT_TRUE(Eventually([&] { return LogOfV().find(given_up) != std::string::npos; }, 60s)) << LogOfV();
  EXPECT_NE(LogOfV().find("The types solvaneSubscriber stay out of synchronisation"), std::string::npos) << LogOfV();
  // vmsim answers again; another client adds a mailbox, which V reads.
  ASSERT_EQ(Control(control_port_, "refuse-connections 0"), "ok");
  ASSERT_EQ(Control(control_port_, "subscriber add 4041 John Doe"), "ok");
  EXPECT_TRUE(Eventually([&] { return InB("John Doe", "4041"); }, 60s)) << StoreB() << LogOfV();
  EXPECT_TRUE(Eventually([&] { return InB("Mary Keller", "4040"); }, 60s)) << StoreB() << LogOfV();
  EXPECT_EQ(CommandsOfB().find("DELETED"), std::string::npos) << CommandsOfB();
  // Started again once, however many changes V read since.
  EXPECT_EQ(Occurrences(LogOfV(), "The device answers again"), 1u) << LogOfV();
}

// Events lost while V's host is stopped: vmsim sends far more than its
// event socket holds, the mailboxes added last among them. V's own full
// synchronisation then meets a listing vmsim ends early (no more entries
// after two mailboxes): the removals of the mailboxes it did not list are
// held back, and the synchronisation, not complete, is tried again. Nobody
// is removed from store B, and every mailbox of the burst reaches it.
TEST_F(VoicemailOutageTest, LostEventsAndAnEarlyEndedListingRemoveNobodyAndBringEveryMailbox) {
  // Ten mailboxes V passed on before.
  std::vector<std::string> known;
  for (int i = 0; i < 10; ++i) known.push_back("subscriber add 45" + std::to_string(10 + i) + " Known " + std::to_string(i));
  for (const std::string& reply : Control(control_port_, known)) ASSERT_EQ(reply, "ok");
  ASSERT_TRUE(Eventually([&] {
    for (int i = 0; i < 10; ++i) {
      if (!InB("Known " + std::to_string(i), "45" + std::to_string(10 + i))) return false;
    }
    return true;
  }, 90s))
      << StoreB() << LogOfV();

  // V's host stopped, the burst: class-of-service events past what its
  // event socket holds, then five new mailboxes, whose events are lost.
  stopped_pid_ = road_->Server("WOLVIN_V").pid;
  ASSERT_GT(stopped_pid_, 0);
  ASSERT_TRUE(nim::test::StopProcess(stopped_pid_));
  std::vector<std::string> burst(3000, "cos 1");
  for (int i = 0; i < 5; ++i) burst.push_back("subscriber add 46" + std::to_string(10 + i) + " Burst " + std::to_string(i));
  // The listing V asks for next ends after two mailboxes: the page after
  // them says no more follow.
  burst.push_back("listing-end 2");
  for (const std::string& reply : Control(control_port_, burst)) ASSERT_EQ(reply, "ok");
  ASSERT_TRUE(nim::test::SignalProcess(stopped_pid_, SIGCONT));
  stopped_pid_ = 0;

  ASSERT_TRUE(Eventually([&] { return LogOfV().find("Synchronisation holds back") != std::string::npos; }, 60s))
      << LogOfV();
  EXPECT_NE(LogOfV().find("OUT OF SYNC: the device no longer reports its changes of solvaneSubscriber"),
            std::string::npos)
      << LogOfV();
  EXPECT_TRUE(Eventually([&] {
    for (int i = 0; i < 5; ++i) {
      if (!InB("Burst " + std::to_string(i), "46" + std::to_string(10 + i))) return false;
    }
    return true;
  }, 120s))
      << StoreB() << LogOfV();
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(InB("Known " + std::to_string(i), "45" + std::to_string(10 + i))) << StoreB();
  }
  EXPECT_EQ(CommandsOfB().find("DELETED"), std::string::npos) << CommandsOfB();
  EXPECT_NE(LogOfV().find("held removals back, so it may not have read everything; it is tried again"),
            std::string::npos)
      << LogOfV();
}

}  // namespace

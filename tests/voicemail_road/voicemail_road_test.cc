// The voice-mail road across real processes: a person added through the
// directory agent's stand-in becomes a mailbox of the voice-mail stand-in
// vmsim (DSM host V, Prunel) and a phone of store B; the mailbox the driver
// made is not reported back by its own listener. A mailbox another client
// adds on vmsim (its control port) reaches store B as a phone. The hosts
// find vmsim through its own port mapper (NIMBREL_PORTMAPPER_PORT, which
// the activator and the hosts it starts inherit from this process).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/people_directory.h"
#include "support/road_processes.h"
#include "support/slapd.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using nim::test::ChildProcess;
using nim::test::Eventually;

const std::string kRoad = ROAD_DIR;

// One line command over vmsim's control port; its reply line.
std::string Control(int port, const std::string& line) {
  nim::net::ConnectResult c = nim::net::ConnectTcp("127.0.0.1", port);
  if (c.fd < 0) return "unreachable";
  int error = 0;
  const std::string sent = line + "\n";
  nim::net::SendSome(c.fd, sent.data(), sent.size(), &error);
  std::string reply;
  char buffer[256];
  while (reply.find('\n') == std::string::npos && nim::net::WaitReadable(c.fd, 5000) > 0) {
    const long n = nim::net::ReceiveSome(c.fd, buffer, sizeof buffer, &error);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  nim::net::CloseDescriptor(c.fd);
  return reply.substr(0, reply.find('\n'));
}

int PortFromOutput(const std::string& output, const std::string& name) {
  std::smatch m;
  const std::regex line("(^|\n)" + name + " ([0-9]+)\n");
  return std::regex_search(output, m, line) ? std::atoi(m[2].str().c_str()) : 0;
}

// The lines of the text that hold the part.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(part) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

class VoicemailRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartVmsim());
    people_ = nim::test::PeopleDirectory(NIMBREL_LDAP_SCHEMA);
    trigger_port_ = nim::test::FreeListenerPortPair(10);
    road_ = std::make_unique<nim::test::RoadProcesses>(kRoad);
    road_->extra_environment = {"LDAP_PORT=" + std::to_string(people_->port()), "LDAP_BASE=o=test",
                                "TRIGGER_PORT=" + std::to_string(trigger_port_)};
    road_->Start();
    road_->DefineEngine();
    for (const char* dsm : {"WOLVIN_B", "WOLVIN_L", "WOLVIN_V"}) {
      road_->DefineDsm(dsm);
      road_->RegisterHost(dsm);
    }
    ASSERT_TRUE(road_->StartEngine()) << OstrelLog();
    ASSERT_TRUE(road_->StartDsm("WOLVIN_B")) << OstrelLog();
    ASSERT_TRUE(road_->StartDsm("WOLVIN_L")) << OstrelLog() << road_->ServerOutput("WOLVIN_L");
    ASSERT_TRUE(Eventually([&] { return nim::test::PortAcceptsConnections(trigger_port_); }, 30s))
        << road_->ServerOutput("WOLVIN_L");
    ASSERT_TRUE(road_->StartDsm("WOLVIN_V")) << OstrelLog() << LogOfV();
    // V's listener has registered for vmsim's events.
    ASSERT_TRUE(Eventually([&] { return Control(control_port_, "registrations") != "0"; }, 30s)) << LogOfV();
  }

  void TearDown() override {
    road_.reset();
    if (vmsim_) vmsim_->Stop();
    unsetenv("NIMBREL_PORTMAPPER_PORT");
  }

  // vmsim with V's two logins and one seeded mailbox, its table in
  // mailboxes.state; the port mapper it serves is the one the hosts ask.
  void StartVmsim() {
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
  }

  std::string OstrelLog() { return nim::test::ReadFile(road_->data().File("vodud.log")); }
  std::string LogOfV() { return road_->ServerOutput("WOLVIN_V"); }
  std::string Mailboxes() { return nim::test::ReadFile(files_.File("mailboxes.state")); }
  std::string StoreB() { return nim::test::ReadFile(road_->data().File("storeB.txt")); }
  std::string CommandsOfB() { return nim::test::ReadFile(road_->data().File("storeB.commands")); }
  // The commands that wrote the name into store B (look-ups left out).
  size_t WritesOfB(const std::string& name) {
    size_t writes = 0;
    for (const std::string& line : LinesWith(CommandsOfB(), name)) writes += line.rfind("QUERY ", 0) != 0;
    return writes;
  }

  // The directory agent applies the LDIF change after asking L; its exit status.
  int Agent(const std::string& ldif) {
    const std::string file = road_->data().File("change.ldif");
    std::ofstream(file) << ldif;
    return nim::test::RunDirectoryAgent(DIRECTORY_AGENT, trigger_port_, *people_, file, &agent_output_);
  }

  nim::test::TempDir files_;
  std::unique_ptr<ChildProcess> vmsim_;
  std::unique_ptr<nim::test::Slapd> people_;
  std::unique_ptr<nim::test::RoadProcesses> road_;
  int trigger_port_ = 0;
  int control_port_ = 0;
  std::string agent_output_;
};

TEST_F(VoicemailRoadTest, APersonBecomesAMailboxAndAMailboxOfAnotherClientAPhone) {
  // The directory's person becomes mailbox 4010 and a phone of store B.
  ASSERT_EQ(Agent("dn: cn=Grace Hopper,ou=people,o=test\nobjectClass: top\nobjectClass: person\n"
                  "objectClass: organizationalPerson\nobjectClass: inetOrgPerson\ncn: Grace Hopper\n"
                  "sn: Hopper\ntelephoneNumber: 4010\n"),
            0)
      << agent_output_ << road_->ServerOutput("WOLVIN_L");
  ASSERT_TRUE(Eventually([&] { return !LinesWith(Mailboxes(), "name=\"Grace Hopper\"").empty(); }, 30s))
      << Mailboxes() << LogOfV();
  const std::vector<std::string> mailbox = LinesWith(Mailboxes(), "name=\"Grace Hopper\"");
  ASSERT_EQ(mailbox.size(), 1u) << Mailboxes();
  EXPECT_EQ(mailbox[0].rfind("4010 sid=", 0), 0u) << Mailboxes();
  ASSERT_TRUE(Eventually([&] { return StoreB().find("phone.cn=Grace Hopper|phone.ext=4010") != std::string::npos; }))
      << StoreB();
  // The driver's own mailbox is not reported back: the phone was written
  // once, from the directory, however long the listener polls.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(WritesOfB("Grace Hopper"), 1u) << CommandsOfB() << LogOfV();

  // A mailbox another client adds reaches store B as a phone.
  ASSERT_EQ(Control(control_port_, "subscriber add 4020 Alan Turing"), "ok");
  EXPECT_TRUE(Eventually([&] { return StoreB().find("phone.cn=Alan Turing|phone.ext=4020") != std::string::npos; },
                         30s))
      << StoreB() << LogOfV();
  EXPECT_EQ(LinesWith(Mailboxes(), "4020 sid=").size(), 1u) << Mailboxes();
}

}  // namespace

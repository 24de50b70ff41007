// The voice-mail road across real processes: a person added through the
// directory agent's stand-in becomes a mailbox of the voice-mail stand-in
// vmsim (DSM host V, Prunel) and a phone of store B; the mailbox the driver
// made is not reported back by its own listener. A mailbox another client
// adds on vmsim (its control port, or the messaging API) reaches store B
// as a phone, and so do its rename and its removal; a removal forged from
// another address removes nothing. A person renumbered in the directory keeps one mailbox,
// which goes with the person. A mailbox the server always refuses is set
// aside and holds none after it. The hosts find vmsim through its own port
// mapper (NIMBREL_PORTMAPPER_PORT, which the activator and the hosts it
// starts inherit from this process).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "admin_setup.h"
#include "messaging/connect.h"
#include "messaging/fennor.h"
#include "messaging/subscriber_admin.h"
#include "messaging/transport.h"
#include "net/datagram.h"
#include "net/ipv4_socket.h"
#include "net/tcp.h"
#include "orb/call_timeout.h"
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

// A mailbox-removal event as vmsim sends it (44 bytes, numbers in network
// order), sent from a socket of another loopback address to addressPort
// ("a.b.c.d:port"); false when it could not be sent.
bool ForgeRemoval(const std::string& addressPort, const std::string& extension, int32_t sid) {
  const size_t colon = addressPort.rfind(':');
  if (colon == std::string::npos) return false;
  const uint32_t to = nim::net::ParseDottedAddress(addressPort.substr(0, colon).c_str());
  const int port = std::atoi(addressPort.c_str() + colon + 1);
  uint8_t datagram[44] = {};
  datagram[0] = 2;  // an administration event
  datagram[4] = 1;  // of a mailbox
  std::memcpy(datagram + 5, "forger", 6);
  std::memcpy(datagram + 24, extension.data(), std::min<size_t>(extension.size(), 11));
  auto put = [&](size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) datagram[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
  };
  put(36, static_cast<uint32_t>(sid));
  put(40, 2);  // removed
  int error = 0;
  const int fd = nim::net::NewUdpSocket(&error);
  if (fd < 0) return false;
  const bool sent = nim::net::BindIPv4(fd, nim::net::ParseDottedAddress("127.0.0.2"), 0) == 0 &&
                    nim::net::SendDatagram(fd, to, port, datagram, sizeof datagram, &error) ==
                        static_cast<long>(sizeof datagram);
  nim::net::CloseDescriptor(fd);
  return sent;
}

// The subscriber id of the extension in vmsim's table; 0 when it has none.
int32_t SidOf(const std::string& table, const std::string& extension) {
  std::smatch m;
  const std::regex line("(^|\n)" + extension + " sid=([0-9]+) ");
  return std::regex_search(table, m, line) ? std::atoi(m[2].str().c_str()) : 0;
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

  // A person of the directory with the number.
  int AddPerson(const std::string& name, const std::string& number) {
    const std::string sn = name.substr(name.rfind(' ') + 1);
    return Agent("dn: cn=" + name + ",ou=people,o=test\nobjectClass: top\nobjectClass: person\n"
                 "objectClass: organizationalPerson\nobjectClass: inetOrgPerson\ncn: " + name + "\nsn: " + sn +
                 "\ntelephoneNumber: " + number + "\n");
  }
  int Renumber(const std::string& name, const std::string& number) {
    return Agent("dn: cn=" + name + ",ou=people,o=test\nchangetype: modify\nreplace: telephoneNumber\n"
                 "telephoneNumber: " + number + "\n-\n");
  }
  int DeletePerson(const std::string& name) {
    return Agent("dn: cn=" + name + ",ou=people,o=test\nchangetype: delete\n");
  }
  std::vector<std::string> MailboxesOf(const std::string& name) {
    return LinesWith(Mailboxes(), "name=\"" + name);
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

  // A mailbox another client adds and then removes through the messaging
  // API: its phone comes to store B and leaves it again (the voice-mail
  // system's read-back after the removal finds nothing).
  const int first = nim::test::FreeConsecutiveLoopbackPorts(10);
  ASSERT_NE(first, 0);
  nim::fennor::SetClientPortRange(first, first + 9);
  ThreadData* api = mallocThreadData();
  API_VERSION version{};
  ASSERT_EQ(T_vomax_connect(api, "127.0.0.1", &version), 0) << api->last_error;
  const int key = T_vomax_admin_login(api, "sysadm", "secret", nullptr);
  ASSERT_GT(key, 0) << api->last_error;
  const int sid = T_vomax_add_subscriber(api, key, "4030", nullptr, "Barbara Liskov", "1234", 0, 0);
  ASSERT_GT(sid, 0) << api->last_error;
  EXPECT_TRUE(Eventually([&] { return StoreB().find("phone.cn=Barbara Liskov|phone.ext=4030") != std::string::npos; },
                         30s))
      << StoreB() << LogOfV();
  EXPECT_EQ(T_vomax_delete_subscriber(api, key, sid), 0) << api->last_error;
  T_vomax_disconnect(api);
  freeThreadData(api);
  EXPECT_TRUE(Eventually([&] { return StoreB().find("phone.cn=Barbara Liskov") == std::string::npos; }, 30s))
      << StoreB() << CommandsOfB() << LogOfV();
  EXPECT_TRUE(LinesWith(Mailboxes(), "4030 sid=").empty()) << Mailboxes();

  // A person added right after that becomes a mailbox as any other does.
  ASSERT_EQ(AddPerson("Lin Park", "4071"), 0) << agent_output_ << road_->ServerOutput("WOLVIN_L");
  EXPECT_TRUE(Eventually([&] { return !MailboxesOf("Lin Park").empty(); }, 30s)) << Mailboxes() << LogOfV();
}

// (Re) Attach of a running DSM to the engine it works with, as the
// console's button sends it, for the voice-mail DSM and the directory's:
// the service answers true and the DSM goes on running (its host not made
// to take the same router again, which would break off its work); changes
// still travel through both afterwards.
TEST_F(VoicemailRoadTest, AReattachOfARunningDSMLeavesItRunning) {
  for (const char* dsm : {"WOLVIN_V", "WOLVIN_L"}) {
    SCOPED_TRACE(dsm);
    ASSERT_TRUE(Eventually([&] { return road_->PolledState(dsm) == Nim::running; }, 30s)) << OstrelLog();
    bool attached = false;
    {
      nim::orb::ScopedCallTimeout bound(std::chrono::milliseconds(60000));
      attached = road_->device()->AttachDS(nim::sim::DsmRecord(dsm), nim::sim::EngineRecord(road_->kEngine));
    }
    EXPECT_TRUE(attached) << OstrelLog();
    EXPECT_EQ(road_->PolledState(dsm), Nim::running) << OstrelLog() << road_->ServerOutput(dsm);
  }
  // A person added in the directory goes through L to a mailbox of V, and
  // a mailbox another client adds on vmsim through V to store B; both DSMs
  // still run after that.
  ASSERT_EQ(AddPerson("Kay Antonelli", "4051"), 0) << agent_output_ << road_->ServerOutput("WOLVIN_L");
  EXPECT_TRUE(Eventually([&] { return !MailboxesOf("Kay Antonelli").empty(); }, 30s)) << Mailboxes() << LogOfV();
  ASSERT_EQ(Control(control_port_, "subscriber add 4052 Jean Bartik"), "ok");
  EXPECT_TRUE(Eventually([&] { return StoreB().find("phone.cn=Jean Bartik|phone.ext=4052") != std::string::npos; },
                         30s))
      << StoreB() << LogOfV();
  for (const char* dsm : {"WOLVIN_V", "WOLVIN_L"}) EXPECT_EQ(road_->PolledState(dsm), Nim::running) << dsm;
}

// A person renumbered twice keeps one mailbox, which moves with the
// number; deleting the person removes it. At no point are there two.
TEST_F(VoicemailRoadTest, ARenumberedPersonKeepsOneMailboxWhichGoesWithThePerson) {
  ASSERT_EQ(AddPerson("Ida Rhodes", "4007"), 0) << agent_output_ << road_->ServerOutput("WOLVIN_L");
  ASSERT_TRUE(Eventually([&] { return !MailboxesOf("Ida Rhodes").empty(); }, 30s)) << Mailboxes() << LogOfV();
  for (const char* number : {"4008", "4009"}) {
    SCOPED_TRACE(number);
    ASSERT_EQ(Renumber("Ida Rhodes", number), 0) << agent_output_ << road_->ServerOutput("WOLVIN_L");
    const std::string moved = std::string(number) + " sid=";
    ASSERT_TRUE(Eventually([&] {
      const std::vector<std::string> lines = MailboxesOf("Ida Rhodes");
      return lines.size() == 1 && lines[0].rfind(moved, 0) == 0;
    }, 30s))
        << Mailboxes() << LogOfV();
  }
  // Any second mailbox the host could still make from these changes would
  // show by now.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(MailboxesOf("Ida Rhodes").size(), 1u) << Mailboxes() << LogOfV();
  ASSERT_EQ(DeletePerson("Ida Rhodes"), 0) << agent_output_ << road_->ServerOutput("WOLVIN_L");
  EXPECT_TRUE(Eventually([&] { return MailboxesOf("Ida Rhodes").empty(); }, 30s)) << Mailboxes() << LogOfV();
}

// What another client does on the voice-mail system reaches store B: a
// rename as the new name, a removal as the removal of the phone. A removal
// forged from another address, for a mailbox that is still there, removes
// nothing.
TEST_F(VoicemailRoadTest, RenamesAndRemovalsOnTheVoiceMailSystemReachStoreBAndForgedOnesDoNot) {
  ASSERT_EQ(Control(control_port_, "subscriber add 4020 Alan Turing"), "ok");
  ASSERT_TRUE(Eventually([&] { return StoreB().find("phone.cn=Alan Turing|phone.ext=4020") != std::string::npos; },
                         30s))
      << StoreB() << LogOfV();

  const std::string listeners = Control(control_port_, "listeners");
  ASSERT_FALSE(listeners.empty());
  const int32_t sid = SidOf(Mailboxes(), "4020");
  ASSERT_NE(sid, 0) << Mailboxes();
  const size_t writes = WritesOfB("Alan Turing");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ForgeRemoval(listeners.substr(0, listeners.find(' ')), "4020", sid));
  // Several of the listener's poll periods (500 ms).
  std::this_thread::sleep_for(3s);
  EXPECT_NE(StoreB().find("phone.cn=Alan Turing|phone.ext=4020"), std::string::npos) << StoreB() << LogOfV();
  // The removals come from the server's host (another loopback address):
  // each is read back and, the mailbox being there, goes on as a change of
  // the same values; none removes anything.
  for (const std::string& line : LinesWith(CommandsOfB(), "Alan Turing")) {
    EXPECT_NE(line.rfind("DELETED ", 0), 0u) << CommandsOfB();
  }
  EXPECT_LE(WritesOfB("Alan Turing"), writes + 3) << CommandsOfB();
  EXPECT_EQ(LinesWith(Mailboxes(), "4020 sid=").size(), 1u) << Mailboxes();

  // vmsim drops the connection on the rename's read-back: Prunel connects
  // anew and reads it there.
  ASSERT_EQ(Control(control_port_, "drop 89 1"), "ok");
  ASSERT_EQ(Control(control_port_, "subscriber change 4020 Alan M Turing"), "ok");
  EXPECT_TRUE(Eventually([&] { return StoreB().find("phone.cn=Alan M Turing|phone.ext=4020") != std::string::npos; },
                         30s))
      << StoreB() << LogOfV();

  ASSERT_EQ(Control(control_port_, "subscriber delete 4020"), "ok");
  EXPECT_TRUE(Eventually([&] { return StoreB().find("phone.cn=Alan M Turing") == std::string::npos; }, 30s))
      << StoreB() << CommandsOfB() << LogOfV();
}

// One mailbox the voice-mail server always refuses ("no login active" on
// every request that names it) holds none after it: the person's change is
// set aside (named at error level with its transaction id and mailbox, kept
// in the engine's set-aside file) and the people added after it get their
// mailboxes. A server that drops its connections and refuses logins for a
// while sets nothing more aside, and the person added meanwhile gets a
// mailbox once it takes logins again.
TEST_F(VoicemailRoadTest, AMailboxTheServerAlwaysRefusesIsSetAsideAndThePeopleAfterItArrive) {
  auto set_aside = [&] { return nim::test::ReadFile(road_->data().File("Lumbra.setaside")); };
  auto count_set_aside = [&] {
    const std::vector<std::string> lines = LinesWith(set_aside(), "S ");
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.rfind("S ", 0) == 0; });
  };
  ASSERT_EQ(Control(control_port_, "answer-mailbox 4090 30"), "ok");
  ASSERT_EQ(AddPerson("Dan Refused", "4090"), 0) << agent_output_ << road_->ServerOutput("WOLVIN_L");
  ASSERT_EQ(AddPerson("Eve After", "4091"), 0) << agent_output_;
  ASSERT_EQ(AddPerson("Fay After", "4092"), 0) << agent_output_;
  ASSERT_TRUE(Eventually([&] { return !MailboxesOf("Eve After").empty() && !MailboxesOf("Fay After").empty(); }, 60s))
      << Mailboxes() << LogOfV() << nim::test::ReadFile(road_->data().File("zura.log"));
  // Set aside only once the server took other changes after it failed and
  // it failed again, never within seconds of its first failure.
  ASSERT_TRUE(Eventually([&] { return set_aside().find("4090") != std::string::npos; }, 90s)) << set_aside();
  EXPECT_EQ(count_set_aside(), 1) << set_aside();
  EXPECT_TRUE(MailboxesOf("Dan Refused").empty()) << Mailboxes();
  EXPECT_EQ(LinesWith(LogOfV(), "Set aside: change ").size(), 1u) << LogOfV();
  EXPECT_EQ(LinesWith(LogOfV(), "of solvaneSubscriber 4090 cannot be applied").size(), 1u) << LogOfV();
  // The engine logs the line after it wrote the file, through its log's
  // writer thread.
  const std::string line = "for V is set aside, not sent again: Set aside: change";
  EXPECT_TRUE(Eventually(
      [&] { return nim::test::ReadFile(road_->data().File("zura.log")).find(line) != std::string::npos; }, 30s))
      << nim::test::ReadFile(road_->data().File("zura.log"));

  // The connections dropped and logins refused for a while: the person
  // added meanwhile waits, and nothing more is set aside.
  ASSERT_EQ(Control(control_port_, "clear"), "ok");
  ASSERT_EQ(Control(control_port_, "answer 4 3 -1"), "ok");
  ASSERT_EQ(Control(control_port_, "drop"), "ok");
  // Each offer of the change fails to log in again.
  const char* relogin_failed = "DSM Protocol Connection retry failed.";
  const size_t refused_before = LinesWith(LogOfV(), relogin_failed).size();
  ASSERT_EQ(AddPerson("Gus Waits", "4093"), 0) << agent_output_;
  ASSERT_TRUE(Eventually([&] { return LinesWith(LogOfV(), relogin_failed).size() >= refused_before + 3; }, 60s))
      << LogOfV();
  EXPECT_TRUE(MailboxesOf("Gus Waits").empty()) << Mailboxes();
  ASSERT_EQ(Control(control_port_, "clear"), "ok");
  EXPECT_TRUE(Eventually([&] { return !MailboxesOf("Gus Waits").empty(); }, 90s)) << Mailboxes() << LogOfV();
  EXPECT_EQ(count_set_aside(), 1) << set_aside();
  EXPECT_EQ(LinesWith(LogOfV(), "Set aside: change ").size(), 1u) << LogOfV();
}

// vmsim drops the connection while the driver writes the values of the
// mailbox it has just made for a person: whether the add holds is unknown,
// and the half-made mailbox cannot be removed without the session. Offered
// again, the change finds his mailbox at his number and writes its values
// there: the person has one mailbox, and the change counts made (the
// engine logs no refusal of it).
TEST_F(VoicemailRoadTest, AMailboxAddWhoseSessionIsDroppedIsMadeOnceAndCountsMade) {
  const std::string zura = road_->data().File("zura.log");
  ASSERT_EQ(Control(control_port_, "drop 92 1"), "ok");
  ASSERT_EQ(AddPerson("Hal Dropped", "4075"), 0) << agent_output_ << road_->ServerOutput("WOLVIN_L");
  ASSERT_TRUE(Eventually([&] { return LogOfV().find("The mailbox 4075 of 'Hal Dropped' was made (id=") !=
                                      std::string::npos; }, 60s))
      << LogOfV();
  const std::string completed = "The mailbox 4075 of 'Hal Dropped' was made by an earlier try whose answer was lost";
  ASSERT_TRUE(Eventually([&] { return LogOfV().find(completed) != std::string::npos; }, 120s))
      << LogOfV() << nim::test::ReadFile(zura);
  // A person added after it gets his mailbox: whatever the change's
  // outcome, the engine has logged it by then.
  ASSERT_EQ(AddPerson("Ivy After", "4076"), 0) << agent_output_;
  ASSERT_TRUE(Eventually([&] { return !MailboxesOf("Ivy After").empty(); }, 60s)) << Mailboxes() << LogOfV();
  const std::vector<std::string> mailbox = MailboxesOf("Hal Dropped");
  ASSERT_EQ(mailbox.size(), 1u) << Mailboxes();
  EXPECT_EQ(mailbox[0].rfind("4075 sid=", 0), 0u) << Mailboxes();
  EXPECT_EQ(nim::test::ReadFile(zura).find("Error result from DSM"), std::string::npos) << nim::test::ReadFile(zura);
  EXPECT_EQ(LogOfV().find("already exists"), std::string::npos) << LogOfV();
}

// The same loss with V's host killed (-9) before the next try, its store
// keeping that the try's outcome is unknown, and the number given to
// another person meanwhile: the new process does not take that mailbox for
// the one the lost try made. The change is refused as it is without the
// loss, nothing is counted made, and the other person keeps the mailbox.
TEST_F(VoicemailRoadTest, AMailboxAddLostBeforeAKillIsRefusedWhenAnotherPersonHoldsItsNumber) {
  const std::string zura = road_->data().File("zura.log");
  // Logins refused: the next try waits until the host is killed.
  ASSERT_EQ(Control(control_port_, "answer 4 3 -1"), "ok");
  ASSERT_EQ(Control(control_port_, "drop 92 1"), "ok");
  ASSERT_EQ(AddPerson("Jo Killed", "4077"), 0) << agent_output_ << road_->ServerOutput("WOLVIN_L");
  ASSERT_TRUE(Eventually([&] { return LogOfV().find("The mailbox 4077 of 'Jo Killed' was made (id=") !=
                                      std::string::npos; }, 60s))
      << LogOfV();
  ASSERT_TRUE(Eventually([&] {
    return nim::test::ReadFile(road_->data().File("V.dta")).find(" unknown") != std::string::npos;
  }, 60s))
      << nim::test::ReadFile(road_->data().File("V.dta"));
  road_->Kill("WOLVIN_V");
  ASSERT_EQ(Control(control_port_, "subscriber delete 4077"), "ok");
  ASSERT_EQ(Control(control_port_, "subscriber add 4077 Other Killed"), "ok");
  ASSERT_EQ(Control(control_port_, "clear"), "ok");
  ASSERT_TRUE(Eventually([&] { return road_->PolledState("WOLVIN_V") == Nim::invalid; }, 30s));
  ASSERT_TRUE(road_->StopDsm("WOLVIN_V")) << OstrelLog();
  ASSERT_TRUE(road_->StartDsm("WOLVIN_V")) << OstrelLog() << LogOfV();
  const std::string refused = "(solvaneSubscriber solvyExtension=4077) for V: The transaction failed because the "
                              "specified object already exists.";
  ASSERT_TRUE(Eventually([&] { return nim::test::ReadFile(zura).find(refused) != std::string::npos; }, 120s))
      << LogOfV() << nim::test::ReadFile(zura);
  EXPECT_EQ(LinesWith(LogOfV(), "'Jo Killed' gets no mailbox at 4077: 'Other Killed' holds that number").size(), 2u)
      << "the warning and the refusal" << LogOfV();
  EXPECT_EQ(LogOfV().find("The mailbox 4077 of 'Jo Killed' was made by an earlier try"), std::string::npos)
      << LogOfV();
  EXPECT_TRUE(MailboxesOf("Jo Killed").empty()) << Mailboxes();
  const std::vector<std::string> other = MailboxesOf("Other Killed");
  ASSERT_EQ(other.size(), 1u) << Mailboxes();
  EXPECT_EQ(other[0].rfind("4077 sid=", 0), 0u) << Mailboxes();
}

}  // namespace

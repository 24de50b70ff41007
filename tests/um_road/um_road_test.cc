// The unified-messaging road across real processes: a person added through
// the directory agent's stand-in becomes a subscriber of the messaging
// directory (DSM host U, Sarvic) and a phone of store B; a subscriber the
// messaging system's stand-in adds, renumbers or tombstones and pokes
// reaches the directory (DSM host L) and store B. U's own writes raise no
// sequence number and no change is mapped back to its own type, so nothing
// loops. The hosts and the engine are started by the activator and driven
// through the administration service's DeviceMgr.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/free_port.h"
#include "support/people_directory.h"
#include "support/road_processes.h"
#include "support/slapd.h"
#include "support/um_directory.h"

namespace {

using namespace std::chrono_literals;
using nim::test::ChildProcess;
using nim::test::Eventually;

const std::string kRoad = ROAD_DIR;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class UmRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    people_ = nim::test::PeopleDirectory(NIMBREL_LDAP_SCHEMA);
    messaging_ = nim::test::UmDirectory();
    std::ifstream sample(UM_SAMPLE_LDIF);
    std::stringstream ldif;
    ldif << sample.rdbuf();
    messaging_->Add(ldif.str());
    trigger_port_ = nim::test::FreeListenerPortPair(10);
    poke_port_ = nim::test::FreeLoopbackPort();
    road_.extra_environment = {"LDAP_PORT=" + std::to_string(people_->port()), "LDAP_BASE=o=test",
                               "TRIGGER_PORT=" + std::to_string(trigger_port_),
                               "UM_LDAP_PORT=" + std::to_string(messaging_->port()),
                               "POKE_PORT=" + std::to_string(poke_port_)};
    road_.Start();
    road_.DefineEngine();
    for (const char* dsm : {"WOLVIN_B", "WOLVIN_L", "WOLVIN_U"}) {
      road_.DefineDsm(dsm);
      road_.RegisterHost(dsm);
    }
    ASSERT_TRUE(road_.StartEngine()) << OstrelLog();
    ASSERT_TRUE(road_.StartDsm("WOLVIN_B")) << OstrelLog();
    ASSERT_TRUE(road_.StartDsm("WOLVIN_L")) << OstrelLog() << DirectoryOutput();
    // L's trigger listener serves once its driver is loaded.
    ASSERT_TRUE(Eventually([&] { return nim::test::PortAcceptsConnections(trigger_port_); }, 30s))
        << DirectoryOutput();
    StartU();
  }

  std::string OstrelLog() { return nim::test::ReadFile(road_.data().File("vodud.log")); }
  // The hosts log their driver's messages and commands (-v).
  std::string DirectoryOutput() { return road_.ServerOutput("WOLVIN_L"); }
  void StartU() {
    ASSERT_TRUE(road_.StartDsm("WOLVIN_U")) << OstrelLog() << LogOfU();
    // The poke port serves once the driver is loaded.
    ASSERT_TRUE(Eventually([&] { return nim::test::PortAcceptsConnections(poke_port_); })) << LogOfU();
  }
  // SIGKILL, as a crash; the console brings it back: the poll finds it
  // gone, StopDS forgets it, and the activator starts a new process.
  void KillU() { road_.Kill("WOLVIN_U"); }
  void RestartU() {
    ASSERT_TRUE(Eventually([&] { return road_.PolledState("WOLVIN_U") == Nim::invalid; }, 30s));
    ASSERT_TRUE(road_.StopDsm("WOLVIN_U")) << OstrelLog();
    StartU();
  }

  // The directory agent applies the LDIF change after asking L; its exit status.
  int Agent(const std::string& ldif) {
    const std::string file = road_.data().File("change.ldif");
    std::ofstream(file) << ldif;
    return nim::test::RunDirectoryAgent(DIRECTORY_AGENT, trigger_port_, *people_, file, &agent_output_);
  }
  static std::string Person(const std::string& cn, const std::string& sn, const std::string& phone) {
    return "dn: cn=" + cn + ",ou=people,o=test\nobjectClass: top\nobjectClass: person\n"
           "objectClass: organizationalPerson\nobjectClass: inetOrgPerson\ncn: " + cn + "\nsn: " + sn +
           "\ntelephoneNumber: " + phone + "\n";
  }

  // The messaging system's stand-in runs the commands; its record.
  std::string Messaging(const std::string& commands) {
    const std::string file = road_.data().File("um_commands");
    std::ofstream(file) << commands;
    ChildProcess stand_in({UM_SYSTEM_PROGRAM, "--url", messaging_->Url(), "--bind-dn", nim::test::kUmRootDn,
                           "--password", nim::test::kUmRootPassword, "--sub-seq", nim::test::kUmSubscriberSequenceDn,
                           "--cos-seq", nim::test::kUmCosSequenceDn, file},
                          {});
    EXPECT_EQ(stand_in.Wait(60s), 0) << stand_in.Output();
    return stand_in.Output();
  }
  std::string Poke(const char* kind = "word") { return "poke " + std::to_string(poke_port_) + " " + kind + "\n"; }

  std::string Subscriber(const std::string& mailbox) {
    return messaging_->Search("MailboxNumber=" + mailbox + ",ou=subscribers,o=um", "(objectClass=*)", "base");
  }
  std::string PersonEntry(const std::string& cn) {
    return people_->Search("cn=" + cn + ",ou=people,o=test", "(objectClass=*)", "base");
  }
  std::string StoreB() { return nim::test::ReadFile(road_.data().File("storeB.txt")); }
  std::string CommandsOfB() { return nim::test::ReadFile(road_.data().File("storeB.commands")); }
  // The commands that wrote into store B (its look-ups before a write left out).
  size_t WritesOfB() {
    const std::string commands = CommandsOfB();
    return Count(commands, "\n") - Count(commands, "QUERY ");
  }
  // The same for U, from its log.
  size_t WritesOfU() {
    const std::string log = LogOfU();
    return Count(log, "Command result = ") - Count(log, "QUERY Command result = ");
  }
  // Across U's restarts: the activator appends each process's output.
  std::string LogOfU() { return road_.ServerOutput("WOLVIN_U"); }

  std::unique_ptr<nim::test::Slapd> people_;
  std::unique_ptr<nim::test::Slapd> messaging_;
  nim::test::RoadProcesses road_{kRoad};
  int trigger_port_ = 0;
  int poke_port_ = 0;
  std::string agent_output_;
};

TEST_F(UmRoadTest, APersonOfTheDirectoryBecomesASubscriberAndAPhone) {
  ASSERT_EQ(Agent(Person("Grace Hopper", "Hopper", "4010")), 0) << agent_output_ << DirectoryOutput();
  EXPECT_NE(agent_output_.find("VERDICT accept"), std::string::npos) << agent_output_;
  ASSERT_TRUE(Eventually([&] { return Subscriber("4010").find("cn: Grace Hopper") != std::string::npos; }))
      << LogOfU();
  const std::string subscriber = Subscriber("4010");
  EXPECT_NE(subscriber.find("nodeID: 0"), std::string::npos) << subscriber;
  EXPECT_NE(subscriber.find("cos: standard"), std::string::npos) << subscriber;
  EXPECT_EQ(Count(messaging_->Search("ou=subscribers,o=um", "(objectClass=umSubscriber)", "one"), "dn: "), 1u);
  ASSERT_TRUE(Eventually([&] { return StoreB().find("phone.cn=Grace Hopper|phone.ext=4010") != std::string::npos; }))
      << StoreB();
  EXPECT_NE(LogOfU().find("ADD Command result = 1"), std::string::npos) << LogOfU();
  // Each store applied it once; the directory, where it came from, got nothing.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(WritesOfU(), 1u) << LogOfU();
  EXPECT_EQ(WritesOfB(), 1u) << CommandsOfB();
  EXPECT_EQ(Count(DirectoryOutput(), "Command result = "), 0u) << DirectoryOutput();
}

TEST_F(UmRoadTest, ASubscriberOfTheMessagingSystemFollowsIntoTheDirectory) {
  const std::string record =
      Messaging("sub-add 4020 cn=\"Alan Turing\" sn=Turing\n" + Poke());
  EXPECT_NE(record.find("OK sub-add 4020 1"), std::string::npos) << record;
  ASSERT_TRUE(Eventually([&] { return PersonEntry("Alan Turing").find("telephoneNumber: 4020") != std::string::npos; }))
      << LogOfU() << DirectoryOutput();
  ASSERT_TRUE(Eventually([&] { return StoreB().find("phone.cn=Alan Turing|phone.ext=4020") != std::string::npos; }))
      << StoreB();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(WritesOfB(), 1u) << CommandsOfB();
  EXPECT_EQ(Count(LogOfU(), "Command result = "), 0u) << "U got its own change back: " << LogOfU();

  // A new number follows into the directory and store B.
  Messaging("sub-renumber 4020 4021\n" + Poke());
  EXPECT_TRUE(Eventually([&] { return PersonEntry("Alan Turing").find("telephoneNumber: 4021") != std::string::npos; }))
      << LogOfU() << DirectoryOutput();
  EXPECT_TRUE(Eventually([&] { return StoreB().find("phone.cn=Alan Turing|phone.ext=4021") != std::string::npos; }))
      << StoreB();

  // A tombstone deletes the person and the phone.
  Messaging("sub-tombstone 4021\n" + Poke());
  EXPECT_TRUE(Eventually([&] { return !nim::test::DirectoryHasEntry(*people_, "cn=Alan Turing,ou=people,o=test"); }))
      << DirectoryOutput();
  EXPECT_TRUE(Eventually([&] { return StoreB().find("Alan Turing") == std::string::npos; })) << StoreB();
  EXPECT_EQ(Count(LogOfU(), "Command result = "), 0u) << LogOfU();
}

TEST_F(UmRoadTest, ChangesMadeWhileUIsDownArriveOnceItIsBack) {
  KillU();
  // The directory's change waits in the router's resend queue.
  ASSERT_EQ(Agent(Person("Edsger Dijkstra", "Dijkstra", "4030")), 0) << agent_output_;
  // The messaging system's change: its poke is refused.
  const std::string record = Messaging("sub-add 4040 cn=\"Barbara Liskov\" sn=Liskov\n" + Poke());
  EXPECT_NE(record.find("FAIL poke word: cannot connect"), std::string::npos) << record;
  RestartU();
  EXPECT_TRUE(Eventually([&] { return Subscriber("4030").find("cn: Edsger Dijkstra") != std::string::npos; }, 40s))
      << LogOfU();
  Messaging(Poke());
  EXPECT_TRUE(Eventually([&] { return PersonEntry("Barbara Liskov").find("telephoneNumber: 4040") != std::string::npos; }))
      << LogOfU() << DirectoryOutput();
  Messaging(Poke());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Count(StoreB(), "phone.cn=Barbara Liskov"), 1u) << StoreB();
  EXPECT_EQ(Count(CommandsOfB(), "Barbara Liskov") - Count(CommandsOfB(), "QUERY phone Barbara Liskov"), 1u)
      << CommandsOfB();
}

TEST_F(UmRoadTest, ABadPokeOrASilentPeerLeavesUServing) {
  const std::string record = Messaging(Poke("short") + Poke("silent") + Poke("bad-digits") +
                                       "sub-add 4050 cn=\"Frances Allen\" sn=Allen\n" + Poke());
  EXPECT_NE(record.find("POKE short sent 13 got 64035200 closed"), std::string::npos) << record;
  EXPECT_NE(record.find("POKE word sent 13 got - closed"), std::string::npos) << record;
  EXPECT_TRUE(Eventually([&] { return PersonEntry("Frances Allen").find("telephoneNumber: 4050") != std::string::npos; }))
      << LogOfU() << DirectoryOutput();
}

// The messaging directory restored to an earlier state: its sequence
// number falls from 10 to 5, and the next change carries 6. The poller
// takes the fall for a reset, not a wrap, and the change arrives at once
// (well within the minute between polls). A number given anew to a second
// entry while a stale entry still carries it: both entries arrive.
TEST_F(UmRoadTest, AfterASequenceResetChangesArriveAndSharedNumbersBoth) {
  std::string record = Messaging("sub-set 10\n" + Poke());
  ASSERT_NE(record.find("OK sub-set 10"), std::string::npos) << record;
  record = Messaging("sub-set 5\nsub-add 4060 cn=\"Mary Somerville\" sn=Somerville\n" + Poke());
  ASSERT_NE(record.find("OK sub-add 4060 6"), std::string::npos) << record;
  EXPECT_TRUE(Eventually([&] { return PersonEntry("Mary Somerville").find("telephoneNumber: 4060") != std::string::npos; },
                         40s))
      << LogOfU() << DirectoryOutput();
  EXPECT_NE(LogOfU().find("taken as a reset"), std::string::npos) << LogOfU();

  // Number 7 goes to a first entry that is not polled yet, the number is
  // set back, and 7 goes to a second entry.
  record = Messaging("sub-add 4070 cn=\"Ada Byron\" sn=Byron\nsub-set 6\n"
                     "sub-add 4071 cn=\"Emmy Noether\" sn=Noether\n" + Poke());
  ASSERT_NE(record.find("OK sub-add 4070 7"), std::string::npos) << record;
  ASSERT_NE(record.find("OK sub-add 4071 7"), std::string::npos) << record;
  EXPECT_TRUE(Eventually([&] {
    return PersonEntry("Ada Byron").find("telephoneNumber: 4070") != std::string::npos &&
           PersonEntry("Emmy Noether").find("telephoneNumber: 4071") != std::string::npos;
  }, 40s))
      << LogOfU() << DirectoryOutput();
}

}  // namespace

// The driver's poller and poke port against the messaging directory: the
// directory's numbers are raised as the messaging system raises them, and
// a poke makes the driver report the entries that carry them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/tsl_msg_driver.h"
#include "ldap_test_support.h"
#include "net/tcp.h"
#include "thread/worker_thread.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/um_directory.h"
#include "support/this_process.h"
#include "um_store_test_support.h"

using nim::protocol::CContext;
using nim::protocol::CNode;
using nim::protocol::CNodeList;
using nim::protocol::CWinConfigEx;
using nim::protocol::DSMessageType;
using nim::protocol::DSProtocolListener;
using nim::protocol::DSProtocolStatus;
using nim::protocol::MT_CHANGE;
using nim::protocol::NODE_OP_DELETED;
using nim::protocol::NODE_OP_MODIFY;
using nim::um::TslMsgDriver;
using namespace nim::test;
using namespace std::chrono_literals;

namespace {

// Keeps the change nodes the driver reports. Held, it keeps the next
// change waiting in its Notify until released, as a slow host would.
class ChangeListener : public DSProtocolListener {
 public:
  long NotifyProtocolMessage(DSMessageType, DSProtocolStatus, const void*, CContext* context) override {
    delete context;
    return 0;
  }
  long NotifyProtocolMessage(DSMessageType type, DSProtocolStatus, CNode* node, CContext* context) override {
    std::unique_ptr<CContext> owned(context);
    if (type == MT_CHANGE && refusing) {
      delete node;
      return -1;
    }
    std::unique_lock<std::mutex> lock(mutex);
    if (type == MT_CHANGE && owned) {
      // A host whose router takes each change at once, unless told to keep them.
      if (taking && driver != nullptr) {
        driver->ExecAgentCommand(nim::um::kChangeTakenCommand, owned.get());
      } else {
        kept.push_back(std::move(owned));
      }
    }
    if (type == nim::protocol::MT_AGENT_OPENED) {
      ++agent_opened;
      wake.notify_all();
    }
    if (type == MT_CHANGE) {
      changes.emplace_back(node);
      if (held) {
        waiting = true;
        wake.notify_all();
        wake.wait(lock, [this] { return !held; });
        waiting = false;
      }
    } else {
      delete node;
    }
    return 0;
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(mutex);
    held = true;
  }
  // Whether the driver said within the time that its agent listens.
  bool AwaitAgentOpened(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex);
    return wake.wait_for(lock, wait, [this] { return agent_opened > 0; });
  }
  // Whether a change came to wait in Notify within the time.
  bool AwaitWaiting(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex);
    return wake.wait_for(lock, wait, [this] { return waiting; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      held = false;
    }
    wake.notify_all();
  }
  std::vector<std::unique_ptr<CNode>> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::unique_ptr<CNode>> out;
    out.swap(changes);
    return out;
  }
  // The router takes the kept changes now.
  void TakeKept() {
    std::vector<std::unique_ptr<CContext>> contexts;
    {
      std::lock_guard<std::mutex> lock(mutex);
      contexts.swap(kept);
    }
    for (auto& context : contexts) driver->ExecAgentCommand(nim::um::kChangeTakenCommand, context.get());
  }
  std::mutex mutex;
  std::condition_variable wake;
  nim::protocol::DSProtocol* driver = nullptr;  // set while attached
  std::atomic<bool> taking{true};
  std::atomic<bool> refusing{false};  // a host that is not running
  std::vector<std::unique_ptr<CContext>> kept;  // the changes the router has not taken
  bool held = false;
  bool waiting = false;
  int agent_opened = 0;
  std::vector<std::unique_ptr<CNode>> changes;
};

void Poke(int port) {
  const nim::net::ConnectResult connection = nim::net::ConnectTcp("127.0.0.1", port);
  ASSERT_GE(connection.fd, 0);
  int error = 0;
  nim::net::SendSome(connection.fd, "11quillopoke\0", 13, &error);
  // The listener closes the connection once the poll is done.
  char byte = 0;
  for (int i = 0; i < 100 && nim::net::WaitReadable(connection.fd, 100) == 0; ++i) {
  }
  nim::net::ReceiveSome(connection.fd, &byte, 1, &error);
  nim::net::CloseDescriptor(connection.fd);
}

class UmPollTest : public ::testing::Test {
 protected:
  void SetUp() override { slapd_ = UmDirectory(); }
  void TearDown() override { DeleteDriver(); }

  // The driver's configuration: a poke port, a poll period that never runs out in a test.
  std::unique_ptr<CWinConfigEx> DriverConfig() {
    auto config = UmStoreConfig(*slapd_, slapd_->port());
    config->PutString("_Root_", "DSMID", "UMPOLL");
    config->PutString("RIRuriz", "Active", "yes");
    config->PutInt("RIRuriz", "Port", 0);
    config->PutString("_variables_", "QUILLOSYNC", "1000");
    config->PutString("_variables_", "QUILLOSUBDN", kUmSubscriberSequenceDn);
    config->PutString("_variables_", "QUILLOCOSDN", kUmCosSequenceDn);
    config->PutString("Classes", "Class1", "vomaxSub");
    config->PutString("vomaxSub", "AttrNumber", "4");
    config->PutString("vomaxSub", "Attr1", "MailboxNumber");
    config->PutString("vomaxSub", "Attr2", "nodeID");
    config->PutString("vomaxSub", "Attr3", "password");
    config->PutString("vomaxSub", "Attr4", "cn");
    config->PutString("vomaxSub", "ClassChain", "top,umSubscriber");
    config->PutString("vomaxSub", "DNAttr", "MailboxNumber");
    config->PutString("vomaxSub", "Root", kUmSubscriberRoot);
    return config;
  }
  void CreateDriver(const std::function<void(CWinConfigEx&)>& tweak = {}, bool connected = true) {
    auto config = DriverConfig();
    if (tweak) tweak(*config);
    driver_ = std::make_unique<TslMsgDriver>("UMPOLL", config.release());
    driver_->SetSequenceFolder(folder_.path());
    listener_.driver = driver_.get();
    driver_->AttachListener(&listener_);
    driver_->Connect();
    if (!connected) return;
    ASSERT_EQ(driver_->GetStatus().ConnectionStatus(), DSProtocolStatus::CONN_OPEN) << messages_.All();
    ASSERT_GT(driver_->ListeningPokePort(), 0) << messages_.All();
  }
  // A subscriber the messaging system added with the number.
  void AddSubscriber(const std::string& mailbox, int number) {
    slapd_->Add("dn: MailboxNumber=" + mailbox + "," + kUmSubscriberRoot + "\nobjectClass: umSubscriber\nMailboxNumber: " +
                mailbox + "\nnodeID: 0\ncn: Sub " + mailbox + "\nsubSeqNo: " + std::to_string(number) + "\n");
    SetSequence(number);
  }
  void DeleteDriver() {
    if (!driver_) return;
    driver_->DetachListener(&listener_);
    driver_.reset();
    listener_.driver = nullptr;
    listener_.kept.clear();
  }
  // What the messaging system does for a change: the entry carries the raised number.
  void Raise(int number, const std::string& entry_ldif_changes, const std::string& dn) {
    slapd_->Add("dn: " + dn + "\nchangetype: modify\nreplace: subSeqNo\nsubSeqNo: " + std::to_string(number) + "\n" +
                entry_ldif_changes + "\n" + "dn: " + kUmSubscriberSequenceDn +
                "\nchangetype: modify\nreplace: subSeqNo\nsubSeqNo: " + std::to_string(number) + "\n");
  }
  void SetSequence(int number) {
    slapd_->Add(std::string("dn: ") + kUmSubscriberSequenceDn + "\nchangetype: modify\nreplace: subSeqNo\nsubSeqNo: " +
                std::to_string(number) + "\n");
  }

  MessageRecord messages_;
  TempDir folder_;
  std::unique_ptr<Slapd> slapd_;
  ChangeListener listener_;
  std::unique_ptr<TslMsgDriver> driver_;
};

TEST_F(UmPollTest, APokeReportsEachRaisedNumberOnce) {
  CreateDriver();
  // A subscriber written with its password, as the messaging system stores it.
  auto node = std::make_unique<CNodeList>(nullptr, "vomaxSub", nullptr, 0);
  node->SetValue("MailboxNumber", "7001");
  node->SetValue("nodeID", "0");
  node->SetValue("cn", "Polled");
  node->SetValue("password", "2580");
  CNode* result = nullptr;
  CContext context;
  driver_->ExecCommand("ADD", node.get(), result, &context);
  delete result;
  const std::string dn = "MailboxNumber=7001,ou=subscribers,o=um";
  Raise(1, "", dn);
  Poke(driver_->ListeningPokePort());
  auto changes = listener_.Take();
  ASSERT_EQ(changes.size(), 1u) << messages_.All();
  EXPECT_EQ(changes[0]->GetName(), "vomaxSub");
  EXPECT_EQ(changes[0]->GetOpType(), NODE_OP_MODIFY);
  EXPECT_EQ(changes[0]->GetValue("cn"), "Polled");
  EXPECT_EQ(changes[0]->GetValue("password"), "2580");
  EXPECT_EQ(changes[0]->GetValue("quilloID"), "UMPOLL");

  // A tombstone is a deletion.
  Raise(2, "-\nreplace: umTombstone\numTombstone: 1\n", dn);
  Poke(driver_->ListeningPokePort());
  changes = listener_.Take();
  ASSERT_EQ(changes.size(), 1u) << messages_.All();
  EXPECT_EQ(changes[0]->GetOpType(), NODE_OP_DELETED);

  // Another system's entry (node id 1) and a skipped number report nothing.
  slapd_->Add("dn: MailboxNumber=7002,ou=subscribers,o=um\nobjectClass: umSubscriber\nMailboxNumber: 7002\n"
              "nodeID: 1\nsubSeqNo: 3\n");
  SetSequence(4);
  Poke(driver_->ListeningPokePort());
  EXPECT_TRUE(listener_.Take().empty());
  EXPECT_EQ(driver_->Poller()->LastSubscriber(), 4);

  // Raised while the driver was gone: reported once by the next, through its
  // sequence file; as new, as that process never knew the entry (without
  // NIMBREL_DSM_DATA nothing it knew outlives a process).
  DeleteDriver();
  Raise(5, "-\nreplace: umTombstone\numTombstone: 0\n", dn);
  CreateDriver();
  Poke(driver_->ListeningPokePort());
  changes = listener_.Take();
  ASSERT_EQ(changes.size(), 1u) << messages_.All();
  EXPECT_EQ(changes[0]->GetOpType(), nim::protocol::NODE_OP_ADD);
  Poke(driver_->ListeningPokePort());
  EXPECT_TRUE(listener_.Take().empty());

  // Without the file the first reading handles nothing.
  DeleteDriver();
  Raise(6, "", dn);
  ASSERT_EQ(std::remove((folder_.path() + "/UMPOLL.seq").c_str()), 0);
  CreateDriver();
  Poke(driver_->ListeningPokePort());
  EXPECT_TRUE(listener_.Take().empty());
}

// A number is saved as handled only once the router has taken every change
// up to it: the changes still on their way when the process ends (queued in
// the host, which a kill -9 loses) are read again by the next one, and a
// change read again is the same change.
TEST_F(UmPollTest, ChangesTheRouterHasNotTakenAreReadAgainByTheNextProcess) {
  CreateDriver();
  listener_.taking = false;
  AddSubscriber("7101", 1);
  AddSubscriber("7102", 2);
  AddSubscriber("7103", 3);
  Poke(driver_->ListeningPokePort());
  ASSERT_EQ(listener_.Take().size(), 3u) << messages_.All();
  std::vector<std::unique_ptr<CContext>> kept;
  kept.swap(listener_.kept);
  ASSERT_EQ(kept.size(), 3u);
  // The router takes the first and the third; the second waits in the host.
  driver_->ExecAgentCommand(nim::um::kChangeTakenCommand, kept[0].get());
  driver_->ExecAgentCommand(nim::um::kChangeTakenCommand, kept[2].get());
  SetSequence(3);
  Poke(driver_->ListeningPokePort());
  EXPECT_TRUE(listener_.Take().empty()) << "the poll goes on from the numbers it handed";
  EXPECT_EQ(driver_->Poller()->LastSubscriber(), 3);
  EXPECT_EQ(driver_->Poller()->SavedSubscriber(), 1);

  // The process ends with the second change untaken: the next one reads 2 and 3 again.
  DeleteDriver();
  listener_.taking = true;
  CreateDriver();
  Poke(driver_->ListeningPokePort());
  auto changes = listener_.Take();
  ASSERT_EQ(changes.size(), 2u) << messages_.All();
  EXPECT_EQ(changes[0]->GetValue("MailboxNumber"), "7102");
  EXPECT_EQ(changes[1]->GetValue("MailboxNumber"), "7103");
  EXPECT_EQ(changes[0]->GetValue("cn"), "Sub 7102") << "the same values as the first time";
  // Taken now, they are not read again.
  EXPECT_EQ(driver_->Poller()->SavedSubscriber(), 3);
  DeleteDriver();
  CreateDriver();
  Poke(driver_->ListeningPokePort());
  EXPECT_TRUE(listener_.Take().empty()) << messages_.All();
}

// A change the host refused (not running) is not counted as on its way: the
// number is polled again, and once the change is taken it is saved.
TEST_F(UmPollTest, ARefusedChangeIsPolledAgainAndDoesNotHoldTheSavedNumber) {
  CreateDriver();
  listener_.refusing = true;
  AddSubscriber("7201", 1);
  Poke(driver_->ListeningPokePort());
  EXPECT_EQ(driver_->Poller()->LastSubscriber(), 0) << messages_.All();
  EXPECT_EQ(driver_->Poller()->SavedSubscriber(), 0);
  listener_.refusing = false;
  listener_.Take();
  Poke(driver_->ListeningPokePort());
  EXPECT_EQ(listener_.Take().size(), 1u) << messages_.All();
  EXPECT_EQ(driver_->Poller()->SavedSubscriber(), 1);
}

// The messaging system's stand-in makes the changes and pokes as the real one would.
TEST_F(UmPollTest, TheStandInsChangesAndPokesReachTheDriver) {
  CreateDriver();
  const int port = driver_->ListeningPokePort();
  const auto stand_in = [this](const std::string& name, const std::string& lines) {
    const std::string commands = folder_.path() + "/" + name;
    std::ofstream(commands) << lines;
    ChildProcess run({UM_SYSTEM_PROGRAM, "--url", "ldap://127.0.0.1:" + std::to_string(slapd_->port()),
                      "--bind-dn", kUmRootDn, "--password", kUmRootPassword, "--sub-seq", kUmSubscriberSequenceDn,
                      "--cos-seq", kUmCosSequenceDn, commands});
    EXPECT_EQ(run.Wait(30s), 0) << run.Output();
    return run.Output();
  };
  // The first change is held where the driver hands it over, so that the
  // entry's times read then are those the driver read.
  listener_.Hold();
  std::string output = stand_in("first", "sub-add 8001 cn=Stand\n"
                                         "sub-password 8001 1234\n"
                                         "poke " + std::to_string(port) + " word\n");
  ASSERT_TRUE(listener_.AwaitWaiting(60s)) << messages_.All();
  const std::string times = slapd_->Search("MailboxNumber=8001,ou=subscribers,o=um", "(objectClass=*)", "base",
                                           {"createTimestamp", "modifyTimestamp"});
  listener_.Release();
  output += stand_in("then", "sub-tombstone 8001\n"
                             "poke " + std::to_string(port) + " word\n"
                             "poke " + std::to_string(port) + " short\n"
                             "poke " + std::to_string(port) + " other\n"
                             "poke " + std::to_string(port) + " bad-digits\n"
                             "sub-add 8002 nodeID=1\n"
                             "sub-skip\n"
                             "poke " + std::to_string(port) + " word\n");
  EXPECT_NE(output.find("OK sub-add 8001 1"), std::string::npos) << output;
  EXPECT_NE(output.find("OK sub-password 8001 2"), std::string::npos) << output;
  EXPECT_NE(output.find("POKE word sent 13 got - closed"), std::string::npos) << output;
  EXPECT_NE(output.find("POKE short sent 13 got 64035200 closed"), std::string::npos) << output;
  EXPECT_NE(output.find("POKE other sent 7 got - closed"), std::string::npos) << output;
  EXPECT_NE(output.find("POKE bad-digits sent 2 got 64035200 closed"), std::string::npos) << output;
  EXPECT_NE(output.find("OK sub-add 8002 4"), std::string::npos) << output;

  // Number 1 was overtaken by 2 in the same entry before the poke: passed over.
  const auto changes = listener_.Take();
  ASSERT_EQ(changes.size(), 2u) << messages_.All();
  // Made since the driver knew the store: new to the other stores, whether
  // or not it changed since it was made (its password set), whatever the
  // entry's times said when the driver read it.
  EXPECT_NE(times.find("createTimestamp: "), std::string::npos) << times;
  EXPECT_EQ(changes[0]->GetOpType(), nim::protocol::NODE_OP_ADD) << times;
  EXPECT_EQ(changes[0]->GetValue("MailboxNumber"), "8001");
  EXPECT_EQ(changes[0]->GetValue("cn"), "Stand");
  EXPECT_EQ(changes[0]->GetValue("password"), "1234") << "the stored form deciphered";
  EXPECT_EQ(changes[0]->GetValue("quilloID"), "UMPOLL");
  // Another node's subscriber (number 4) and a skipped number (5) report nothing.
  EXPECT_EQ(changes[1]->GetOpType(), NODE_OP_DELETED);
  EXPECT_EQ(driver_->Poller()->LastSubscriber(), 5);
  EXPECT_TRUE(messages_.Contains("Polling update may have Failed"));
  EXPECT_TRUE(messages_.Contains("Invalid Quillo Poke"));
}

// Another program holds the poke port at the driver's start: commands work,
// the agent counts as closed (the host does not run) until the driver's
// listener has taken the port, which it does once the port is free.
TEST_F(UmPollTest, ATakenPokePortLeavesCommandsWorking) {
  nim::um::PokeListener taken;
  ASSERT_TRUE(taken.Start([] { return true; }, 0));
  auto config = UmStoreConfig(*slapd_, slapd_->port());
  config->PutString("RIRuriz", "Active", "yes");
  config->PutInt("RIRuriz", "Port", taken.Port());
  config->PutString("Classes", "Class1", "vomaxSub");
  config->PutString("vomaxSub", "AttrNumber", "2");
  config->PutString("vomaxSub", "Attr1", "MailboxNumber");
  config->PutString("vomaxSub", "Attr2", "nodeID");
  config->PutString("vomaxSub", "ClassChain", "top,umSubscriber");
  config->PutString("vomaxSub", "DNAttr", "MailboxNumber");
  config->PutString("vomaxSub", "Root", kUmSubscriberRoot);
  TslMsgDriver driver("UMPORT", config.release());
  EXPECT_TRUE(messages_.Contains("****** PokeListener: Error creating the sockets  ******"));
  EXPECT_TRUE(messages_.Contains("****** DSM will not listen to TslMsg!  ******"));
  EXPECT_EQ(driver.ListeningPokePort(), 0);
  driver.AttachListener(&listener_);
  driver.Connect();
  EXPECT_TRUE(driver.GetStatus().ConnectionOk());
  EXPECT_FALSE(driver.GetStatus().AgentOk()) << "no agent while the poke port is another's";
  const int port = taken.Port();
  taken.Stop();
  // Bounded only against a hang: the driver tries every 5 s at most.
  ASSERT_TRUE(listener_.AwaitAgentOpened(60s)) << messages_.All();
  EXPECT_TRUE(driver.GetStatus().AgentOk());
  EXPECT_EQ(driver.ListeningPokePort(), port);
  auto node = std::make_unique<CNodeList>(nullptr, "vomaxSub", nullptr, 0);
  node->SetValue("MailboxNumber", "7301");
  node->SetValue("nodeID", "0");
  CNode* result = nullptr;
  CContext context;
  EXPECT_EQ(driver.ExecCommand("ADD", node.get(), result, &context), nim::protocol::DS_SUCCESS_MODIFIED)
      << messages_.All();
  delete result;
}

TEST_F(UmPollTest, RepeatedCyclesLeaveNothingRunning) {
  const long threads = nim::test::ThreadCount();
  for (int i = 0; i < 20; ++i) {
    CreateDriver();
    Poke(driver_->ListeningPokePort());
    DeleteDriver();
  }
  EXPECT_FALSE(messages_.Contains("Exception"));
  EXPECT_LE(nim::test::ThreadCount(), threads) << "a poller or poke listener thread outlived its driver";
}

TEST_F(UmPollTest, AnInvalidPeriodStartsNoPollerAndAPokeIsIgnored) {
  CreateDriver([](CWinConfigEx& config) { config.PutString("_variables_", "QUILLOSYNC", "0"); });
  EXPECT_TRUE(messages_.Contains("Invalid Polling Time period!"));
  EXPECT_TRUE(messages_.Contains("***Warning*** TslMsg Polling will not run!"));
  EXPECT_EQ(driver_->Poller(), nullptr);
  AddSubscriber("7101", 1);
  Poke(driver_->ListeningPokePort());
  EXPECT_TRUE(messages_.Contains("Quillo poke ignored")) << messages_.All();
  EXPECT_TRUE(listener_.Take().empty());
}

TEST_F(UmPollTest, WhetherThePokePortListens) {
  struct Row {
    const char* active;  // nullptr: not configured
    bool listens;
    const char* logged;
  };
  // Without a Port the default is read; the listening address lies outside
  // this host, so the test never holds that fixed port.
  const Row rows[] = {
      {"NO", false, "***** WARNING: This DSM will not listen to the Quillo Poke"},
      {"no", false, "***** WARNING: This DSM will not listen to the Quillo Poke"},
      {nullptr, true, "***** The port for the TslMsg connection is 31501 *****"},
      {"yes", true, "***** The port for the TslMsg connection is 31501 *****"},
  };
  for (const Row& row : rows) {
    messages_.Clear();
    auto config = DriverConfig();
    config->Delete("RIRuriz", "Port");
    config->Delete("RIRuriz", "Active");
    if (row.active) config->PutString("RIRuriz", "Active", row.active);
    config->PutString("RIRuriz", "ListenAddress", "192.0.2.1");
    TslMsgDriver driver("UMPOLL", config.release());
    const char* active = row.active ? row.active : "(missing)";
    EXPECT_EQ(driver.PokeListenerWanted(), row.listens) << active;
    EXPECT_TRUE(messages_.Contains(row.logged)) << active << ": " << messages_.All();
    EXPECT_EQ(messages_.Contains("Error creating the sockets"), row.listens) << active;
    if (row.listens) {
      EXPECT_EQ(driver.PokePort(), 31501) << active;
    }
    EXPECT_EQ(driver.ListeningPokePort(), 0) << active;
  }
}

// The directory is down at the driver's connect and back when a command's
// search reconnects: that connect starts the poller.
TEST_F(UmPollTest, APollerStartsAtTheFirstGoodConnectAlsoInsideACommand) {
  slapd_->Stop();
  CreateDriver({}, false);
  EXPECT_EQ(driver_->Poller(), nullptr);
  slapd_->Start();
  auto node = std::make_unique<CNodeList>(nullptr, "vomaxSub", nullptr, 0);
  node->SetValue("MailboxNumber", "7201");
  node->SetValue("nodeID", "0");
  CNode* result = nullptr;
  CContext context;
  EXPECT_EQ(driver_->ExecCommand("TEST", node.get(), result, &context), nim::protocol::DS_NOT_FOUND)
      << messages_.All();
  delete result;
  const auto poller = driver_->Poller();
  ASSERT_NE(poller, nullptr) << messages_.All();
  ASSERT_TRUE(poller->WaitUntilStarted(10s));
  AddSubscriber("7201", 1);
  Poke(driver_->ListeningPokePort());
  const auto changes = listener_.Take();
  ASSERT_EQ(changes.size(), 1u) << messages_.All();
  EXPECT_EQ(changes[0]->GetValue("MailboxNumber"), "7201");
  // A further connect keeps the one poller.
  driver_->Connect();
  EXPECT_EQ(driver_->Poller(), poller);
}

TEST_F(UmPollTest, TenPokesDuringALongPollNotifyNoChangeTwice) {
  CreateDriver();
  AddSubscriber("7401", 1);
  AddSubscriber("7402", 2);
  listener_.Hold();
  // The poll the period would start, kept waiting in the host's Notify at the first number.
  nim::thread::WorkerThread period;
  period.Start([this] { driver_->PollNow(); });
  ASSERT_TRUE(listener_.AwaitWaiting(10s)) << messages_.All();
  // Raised while the poll waits: one more pass after it handles it.
  AddSubscriber("7403", 3);
  for (int i = 0; i < 10; ++i) Poke(driver_->ListeningPokePort());
  EXPECT_EQ(listener_.Take().size(), 1u) << "the pokes did not poll beside the running poll";
  listener_.Release();
  period.Join();
  const auto changes = listener_.Take();
  std::vector<std::string> mailboxes;
  for (const auto& change : changes) mailboxes.push_back(change->GetValue("MailboxNumber"));
  EXPECT_EQ(mailboxes, std::vector<std::string>({"7402", "7403"})) << messages_.All();
  EXPECT_EQ(driver_->Poller()->LastSubscriber(), 3);
  Poke(driver_->ListeningPokePort());
  EXPECT_TRUE(listener_.Take().empty());
}

TEST_F(UmPollTest, DeletingTheDriverWhileAPollWaitsInNotify) {
  CreateDriver();
  AddSubscriber("7501", 1);
  AddSubscriber("7502", 2);
  listener_.Hold();
  // Through the poke port: the poll runs on the listener's thread.
  nim::thread::WorkerThread poker;
  poker.Start([this] { Poke(driver_->ListeningPokePort()); });
  ASSERT_TRUE(listener_.AwaitWaiting(10s)) << messages_.All();
  std::atomic<bool> deleted{false};
  nim::thread::WorkerThread deleter;
  deleter.Start([this, &deleted] {
    driver_.reset();
    deleted = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(deleted) << "the driver went while its poll was inside Notify";
  listener_.Release();
  deleter.Join();
  poker.Join();
  EXPECT_TRUE(deleted);
  // The poll stopped between numbers: the second was never reported.
  EXPECT_EQ(listener_.Take().size(), 1u);
}

}  // namespace

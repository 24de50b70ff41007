// The driver's poller and poke port against the messaging directory: the
// directory's numbers are raised as the messaging system raises them, and
// a poke makes the driver report the entries that carry them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/tsl_msg_driver.h"
#include "ldap_test_support.h"
#include "net/tcp.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/um_directory.h"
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

// Keeps the change nodes the driver reports.
class ChangeListener : public DSProtocolListener {
 public:
  long NotifyProtocolMessage(DSMessageType, DSProtocolStatus, const void*, CContext* context) override {
    delete context;
    return 0;
  }
  long NotifyProtocolMessage(DSMessageType type, DSProtocolStatus, CNode* node, CContext* context) override {
    delete context;
    std::lock_guard<std::mutex> lock(mutex);
    if (type == MT_CHANGE) {
      changes.emplace_back(node);
    } else {
      delete node;
    }
    return 0;
  }
  std::vector<std::unique_ptr<CNode>> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::unique_ptr<CNode>> out;
    out.swap(changes);
    return out;
  }
  std::mutex mutex;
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

  void CreateDriver() {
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
    driver_ = std::make_unique<TslMsgDriver>("UMPOLL", config.release());
    driver_->SetSequenceFolder(folder_.path());
    driver_->AttachListener(&listener_);
    driver_->Connect();
    ASSERT_EQ(driver_->GetStatus().ConnectionStatus(), DSProtocolStatus::CONN_OPEN) << messages_.All();
    ASSERT_GT(driver_->ListeningPokePort(), 0) << messages_.All();
  }
  void DeleteDriver() {
    if (!driver_) return;
    driver_->DetachListener(&listener_);
    driver_.reset();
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

  // Raised while the driver was gone: reported once by the next, through its sequence file.
  DeleteDriver();
  Raise(5, "-\nreplace: umTombstone\numTombstone: 0\n", dn);
  CreateDriver();
  Poke(driver_->ListeningPokePort());
  changes = listener_.Take();
  ASSERT_EQ(changes.size(), 1u) << messages_.All();
  EXPECT_EQ(changes[0]->GetOpType(), NODE_OP_MODIFY);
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

// The messaging system's stand-in makes the changes and pokes as the real one would.
TEST_F(UmPollTest, TheStandInsChangesAndPokesReachTheDriver) {
  CreateDriver();
  const int port = driver_->ListeningPokePort();
  const std::string commands = folder_.path() + "/commands";
  {
    std::ofstream out(commands);
    out << "sub-add 8001 cn=Stand\n"
           "sub-password 8001 1234\n"
           "poke " << port << " word\n"
           "sleep 200\n"
           "sub-tombstone 8001\n"
           "poke " << port << " word\n"
           "poke " << port << " short\n"
           "poke " << port << " other\n"
           "poke " << port << " bad-digits\n";
  }
  ChildProcess stand_in({UM_SYSTEM_PROGRAM, "--url", "ldap://127.0.0.1:" + std::to_string(slapd_->port()),
                         "--bind-dn", kUmRootDn, "--password", kUmRootPassword, "--sub-seq", kUmSubscriberSequenceDn,
                         "--cos-seq", kUmCosSequenceDn, commands});
  ASSERT_EQ(stand_in.Wait(30s), 0) << stand_in.Output();
  const std::string output = stand_in.Output();
  EXPECT_NE(output.find("OK sub-add 8001 1"), std::string::npos) << output;
  EXPECT_NE(output.find("OK sub-password 8001 2"), std::string::npos) << output;
  EXPECT_NE(output.find("POKE word sent 13 got - closed"), std::string::npos) << output;
  EXPECT_NE(output.find("POKE short sent 13 got 64035200 closed"), std::string::npos) << output;
  EXPECT_NE(output.find("POKE other sent 7 got - closed"), std::string::npos) << output;
  EXPECT_NE(output.find("POKE bad-digits sent 2 got 64035200 closed"), std::string::npos) << output;

  // Number 1 was overtaken by 2 in the same entry before the poke: passed over.
  const auto changes = listener_.Take();
  ASSERT_EQ(changes.size(), 2u) << messages_.All();
  EXPECT_EQ(changes[0]->GetOpType(), NODE_OP_MODIFY);
  EXPECT_EQ(changes[0]->GetValue("MailboxNumber"), "8001");
  EXPECT_EQ(changes[0]->GetValue("cn"), "Stand");
  EXPECT_EQ(changes[0]->GetValue("password"), "1234") << "the stored form deciphered";
  EXPECT_EQ(changes[1]->GetOpType(), NODE_OP_DELETED);
  EXPECT_TRUE(messages_.Contains("Polling update may have Failed"));
  EXPECT_TRUE(messages_.Contains("Invalid Quillo Poke"));
}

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
  EXPECT_TRUE(messages_.Contains("****** TriggerConnector: Error creating the sockets  ******"));
  EXPECT_TRUE(messages_.Contains("****** DSM will not listen to TslMsg!  ******"));
  EXPECT_EQ(driver.ListeningPokePort(), 0);
  driver.Connect();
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
  for (int i = 0; i < 20; ++i) {
    CreateDriver();
    Poke(driver_->ListeningPokePort());
    DeleteDriver();
  }
  EXPECT_FALSE(messages_.Contains("Exception"));
}

}  // namespace

#include "driver/tsl_msg_driver.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <thread>

#include "client/ldap_entry.h"
#include "driver/vdn_native_name.h"
#include "ldap_test_support.h"
#include "protocol/dsm_protocol.h"
#include "store/password_protection.h"
#include "support/free_port.h"
#include "support/people_directory.h"
#include "support/temp_dir.h"
#include "support/um_directory.h"
#include "um_store_test_support.h"

using nim::protocol::CContext;
using nim::protocol::CNode;
using nim::protocol::CNodeArray;
using nim::protocol::CNodeList;
using nim::protocol::CWinConfigEx;
using nim::protocol::DSIterator;
using nim::protocol::DSMProtocol;
using nim::protocol::DSMessageType;
using nim::protocol::DSProtocolException;
using nim::protocol::DSProtocolListener;
using nim::protocol::DSProtocolStatus;
using nim::protocol::DS_ALREADY_EXISTS;
using nim::protocol::DS_FAILURE;
using nim::protocol::DS_IGNORED;
using nim::protocol::DS_NOT_FOUND;
using nim::protocol::DS_SUCCESS;
using nim::protocol::DS_SUCCESS_MODIFIED;
using nim::protocol::MT_CHANGE;
using nim::protocol::MT_DEVICE_CLOSED;
using nim::protocol::MT_DEVICE_OPENED;
using nim::protocol::NODE_ARRAY;
using nim::protocol::NODE_OP_DELETED;
using nim::protocol::NODE_OP_ADD;
using nim::protocol::NODE_OP_MODIFY;
using nim::protocol::NODE_OP_NONE;

using namespace nim::test;
using nim::ldap::VDNNativeName;
using nim::um::TslMsgDriver;

namespace {

// Records what the driver notifies, keeping change nodes; answers as told.
class NodeListener : public DSProtocolListener {
 public:
  long NotifyProtocolMessage(DSMessageType type, DSProtocolStatus, const void*, CContext* context) override {
    return Record(type, nullptr, context);
  }
  long NotifyProtocolMessage(DSMessageType type, DSProtocolStatus status, CNode* node, CContext* context) override {
    statuses.push_back(status.ConnectionStatus());
    return Record(type, node, context);
  }
  long Record(DSMessageType type, CNode* node, CContext* context) {
    types.push_back(type);
    nodes.emplace_back(node);
    contexts.emplace_back(context);
    return answer;
  }
  long answer = 0;
  std::vector<int> types;
  std::vector<int> statuses;
  std::vector<std::unique_ptr<CNode>> nodes;
  std::vector<std::unique_ptr<CContext>> contexts;
};

void PutType(CWinConfigEx& config, const char* type, const std::vector<const char*>& attributes, const char* chain,
             const char* root, const char* dn_attr) {
  config.PutInt(type, "AttrNumber", static_cast<int>(attributes.size()));
  for (size_t i = 0; i < attributes.size(); ++i) config.PutString(type, static_cast<int>(i + 1), "Attr%d", attributes[i]);
  config.PutString(type, "ClassChain", chain);
  config.PutString(type, "Root", root);
  config.PutString(type, "DNAttr", dn_attr);
}

std::unique_ptr<CWinConfigEx> DriverConfig(const Slapd& slapd, int port) {
  auto config = UmStoreConfig(slapd, port);
  config->PutString("_Root_", "DSMID", "UMTEST");
  config->PutString("_Protocol_", "Driver", "libsarvic.so");
  config->PutString("RIRuriz", "Active", "no");
  config->PutString("Classes", "Class1", "vomaxSub");
  config->PutString("Classes", "Class2", "vomaxCos");
  config->PutString("Ignored", "Attr1", "subSeqNo");
  PutType(*config, "vomaxSub",
          {"MailboxNumber", "nodeID", "cos", "cn", "description", "password", "secondext", "umTombstone", "subSeqNo",
           "korvVDNNativeName1"},
          "top,umSubscriber", "ou=subscribers,o=um", "MailboxNumber");
  PutType(*config, "vomaxCos", {"cos", "nodeID", "cn", "description", "umTombstone"}, "top,umClassOfService",
          "ou=cos,o=um", "cos");
  // A type without root: its entries sit under their subscriber's.
  config->PutString("Classes", "Class3", "vomaxDevice");
  PutType(*config, "vomaxDevice", {"cn", "serialNumber"}, "top,device", "", "cn");
  return config;
}

std::unique_ptr<CNodeList> Node(const std::string& type, const std::map<std::string, std::string>& values,
                                int op = NODE_OP_NONE) {
  auto node = std::make_unique<CNodeList>(nullptr, type, nullptr, 0);
  for (const auto& [name, value] : values) node->SetValue(name, value);
  node->SetOpType(op);
  return node;
}

std::string SubscriberDn(const std::string& mailbox) { return "MailboxNumber=" + mailbox + ",ou=subscribers,o=um"; }

class TslMsgDriverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { slapd_ = UmDirectory().release(); }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }
  void SetUp() override {
    driver_ = std::make_unique<TslMsgDriver>("UMTEST", DriverConfig(*slapd_, slapd_->port()).release());
    driver_->AttachListener(&listener_);
    driver_->Connect();
    ASSERT_EQ(driver_->GetStatus().ConnectionStatus(), DSProtocolStatus::CONN_OPEN) << messages_.All();
    listener_.types.clear();
  }
  void TearDown() override { driver_->DetachListener(&listener_); }

  int Exec(const char* op, CNode* node, CContext* context = nullptr, CNode** result_out = nullptr) {
    CNode* result = nullptr;
    CContext scratch;
    const int answer = driver_->ExecCommand(op, node, result, context ? context : &scratch);
    if (result_out) {
      *result_out = result;
    } else {
      delete result;
    }
    return answer;
  }
  std::vector<std::string> Values(const std::string& dn, const std::string& attribute) {
    return AttributeValues(*slapd_, dn, attribute);
  }
  // The numbers of the subscribers the filter finds.
  std::vector<std::string> Numbers(const std::string& filter) {
    std::istringstream in(slapd_->Search("ou=subscribers,o=um", filter, "one"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("MailboxNumber: ", 0) == 0) out.push_back(line.substr(15));
    }
    return out;
  }

  // A process of the host: a driver of its own, connected.
  std::unique_ptr<TslMsgDriver> Process() {
    auto driver = std::make_unique<TslMsgDriver>("UMTEST", DriverConfig(*slapd_, slapd_->port()).release());
    driver->AttachListener(&listener_);
    driver->Connect();
    return driver;
  }
  // Applies LDIF changes as the messaging system's operator would.
  void Modify(const std::string& ldif) {
    // Through its standard input: tests of other processes write files of their own.
    const std::string command = "ldapmodify -x -H " + slapd_->Url() + " -D '" + slapd_->options().root_dn + "' -w '" +
                                slapd_->options().root_password + "' >/dev/null";
    FILE* pipe = popen(command.c_str(), "w");
    ASSERT_NE(pipe, nullptr);
    const size_t written = std::fwrite(ldif.data(), 1, ldif.size(), pipe);
    const int status = pclose(pipe);
    ASSERT_EQ(written, ldif.size());
    ASSERT_EQ(status, 0) << ldif;
  }
  // The operator's change of one value of the subscriber at mailbox, with
  // the sequence number that announces it.
  void Change(const std::string& mailbox, const std::string& attribute, const std::string& value, int sequence) {
    Modify("dn: " + SubscriberDn(mailbox) + "\nchangetype: modify\nreplace: " + attribute + "\n" + attribute + ": " +
           value + "\n-\nreplace: subSeqNo\nsubSeqNo: " + std::to_string(sequence) + "\n");
  }
  // The change the driver reports for the sequence number.
  CNode* Polled(TslMsgDriver& driver, int sequence) {
    listener_.nodes.clear();
    EXPECT_EQ(driver.OnObjectIntercepted("(&(nodeId=0)(subSeqNo=" + std::to_string(sequence) + "))",
                                         "ou=subscribers,o=um", "vomaxSub"),
              "SUCCESS")
        << messages_.All();
    return listener_.nodes.empty() ? nullptr : listener_.nodes.back().get();
  }

  static Slapd* slapd_;
  MessageRecord messages_;
  NodeListener listener_;
  std::unique_ptr<TslMsgDriver> driver_;
};
Slapd* TslMsgDriverTest::slapd_ = nullptr;

using Strings = std::vector<std::string>;

TEST_F(TslMsgDriverTest, AddWritesTheEntryAndAnswersItsReadBack) {
  auto node = Node("vomaxSub", {{"MailboxNumber", "2001"}, {"nodeID", "01"}, {"cn", "Ada"}, {"password", "1234"}});
  CNode* result = nullptr;
  ASSERT_EQ(Exec("ADD", node.get(), nullptr, &result), DS_SUCCESS_MODIFIED) << messages_.All();
  std::unique_ptr<CNode> read(result);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->GetName(), "vomaxSub");
  EXPECT_EQ(read->GetValue("nodeID"), "01");
  EXPECT_EQ(read->GetValue("password"), "1234");
  int status = 0;
  read->GetValue("quilloID", &status);
  EXPECT_NE(status, 0) << "a read-back carries no quilloID";
  EXPECT_EQ(Values(SubscriberDn("2001"), "nodeID"), Strings({"01"}));
  EXPECT_EQ(Values(SubscriberDn("2001"), "password").at(0).size(), 17u);

  // A class of service is written; its read-back by mailbox finds nothing, so the answer stays 0.
  auto cos = Node("vomaxCos", {{"cos", "gold"}, {"cn", "Gold"}});
  EXPECT_EQ(Exec("ADD", cos.get()), DS_SUCCESS) << messages_.All();
  EXPECT_EQ(Values("cos=gold,ou=cos,o=um", "cn"), Strings({"Gold"}));
}

TEST_F(TslMsgDriverTest, AddAndModifyFollowWhatTheDirectoryHolds) {
  slapd_->Add("dn: " + SubscriberDn("2101") + "\nobjectClass: umSubscriber\nMailboxNumber: 2101\nnodeID: 0a\ncn: Old\n");
  auto add = Node("vomaxSub", {{"MailboxNumber", "2101"}, {"nodeID", "0b"}, {"cn", "Old"}, {"description", "again"}});
  EXPECT_EQ(Exec("ADD", add.get()), DS_SUCCESS_MODIFIED) << messages_.All();
  EXPECT_EQ(Values(SubscriberDn("2101"), "description"), Strings({"again"}));
  EXPECT_EQ(Values(SubscriberDn("2101"), "nodeID"), Strings({"0a"}));

  auto modify = Node("vomaxSub", {{"MailboxNumber", "2102"}, {"nodeID", "0c"}, {"cn", "Fresh"}}, NODE_OP_MODIFY);
  EXPECT_EQ(Exec("MODIFY", modify.get()), DS_SUCCESS) << messages_.All();
  EXPECT_EQ(Values(SubscriberDn("2102"), "cn"), Strings({"Fresh"}));
  EXPECT_EQ(Values(SubscriberDn("2102"), "nodeID"), Strings{});

  auto lower = Node("vomaxSub", {{"MailboxNumber", "2103"}, {"cn", "x"}});
  EXPECT_EQ(Exec("add", lower.get()), DS_FAILURE);
  EXPECT_FALSE(DirectoryHasEntry(*slapd_, SubscriberDn("2103")));
}

// A subscriber is written for a person only when it is his: a change that
// names another person at a number someone holds is refused with a warning
// naming both, however it comes (an add, a plain change, a full
// synchronisation's replace), and the holder keeps his entry. A change
// that names nobody, or the holder himself, is written.
TEST_F(TslMsgDriverTest, AChangeNeverWritesOverAnotherPersonsSubscriber) {
  struct Case {
    const char* what;
    const char* command;
    int op;
    std::map<std::string, std::string> values;
    int answer;
    const char* cn_after;
    const char* description_after;
  };
  const Case cases[] = {
      {"the second person's add", "ADD", NODE_OP_ADD, {{"cn", "Vic Same"}, {"sn", "Same"}}, DS_ALREADY_EXISTS,
       "Tom Same", "Tom's"},
      {"a plain change of the second person", "MODIFY", NODE_OP_MODIFY,
       {{"cn", "Vic Same"}, {"sn", "Same"}, {"description", "Vic's"}}, DS_ALREADY_EXISTS, "Tom Same", "Tom's"},
      {"a change as the host hands it", "MODIFY", NODE_OP_NONE, {{"cn", "Vic Same"}, {"description", "Vic's"}},
       DS_ALREADY_EXISTS, "Tom Same", "Tom's"},
      {"a synchronisation's replace", "MODIFY", NODE_OP_MODIFY,
       {{"cn", "Vic Same"}, {"description", "Vic's"}, {"Replicate", "true"}}, DS_ALREADY_EXISTS, "Tom Same",
       "Tom's"},
      {"the holder's own change", "MODIFY", NODE_OP_MODIFY, {{"cn", "Tom Same"}, {"description", "new"}}, DS_SUCCESS,
       "Tom Same", "new"},
      {"the holder's name in other letters", "MODIFY", NODE_OP_MODIFY, {{"cn", "TOM SAME"}, {"description", "new"}},
       DS_SUCCESS, "TOM SAME", "new"},
      {"a change that names nobody", "MODIFY", NODE_OP_MODIFY, {{"description", "new"}}, DS_SUCCESS, "Tom Same",
       "new"},
  };
  // Each case on a number of its own, held by Tom.
  int next = 5341;
  for (const Case& c : cases) {
    const std::string number = std::to_string(next++);
    slapd_->Add("dn: " + SubscriberDn(number) + "\nobjectClass: umSubscriber\nMailboxNumber: " + number +
                "\nnodeID: 0a\ncn: Tom Same\nsn: Same\ndescription: Tom's\n");
    std::map<std::string, std::string> values = c.values;
    values["MailboxNumber"] = number;
    auto node = Node("vomaxSub", values, c.op);
    CContext context;
    messages_.Clear();
    EXPECT_EQ(Exec(c.command, node.get(), &context), c.answer) << c.what << "\n" << messages_.All();
    EXPECT_EQ(Values(SubscriberDn(number), "cn"), Strings({c.cn_after})) << c.what;
    EXPECT_EQ(Values(SubscriberDn(number), "description"), Strings({c.description_after})) << c.what;
    if (c.answer == DS_ALREADY_EXISTS) {
      EXPECT_TRUE(messages_.Contains("\"Vic Same\" cannot be written at " + SubscriberDn(number) +
                                     ": \"Tom Same\" holds that number"))
          << c.what << "\n" << messages_.All();
      EXPECT_NE(context.Get("_message").find("\"Tom Same\" holds that number"), std::string::npos) << c.what;
    }
  }

  // The look-up the host makes before a change finds no subscriber of
  // Vic's at Tom's number (the host then hands the change as an add, which
  // is refused as above); Tom's own is found.
  auto query = Node("vomaxSub", {{"MailboxNumber", "5341"}, {"cn", "Vic Same"}});
  EXPECT_EQ(Exec("QUERY", query.get()), DS_NOT_FOUND);
  auto own = Node("vomaxSub", {{"MailboxNumber", "5341"}, {"cn", "Tom Same"}});
  EXPECT_EQ(Exec("QUERY", own.get()), DS_SUCCESS);

  // After a refused renumber the directory holds the mover at the number
  // another person keeps here: his later plain change leaves that person
  // alone, and his own subscriber at his old number too.
  slapd_->Add("dn: " + SubscriberDn("5310") + "\nobjectClass: umSubscriber\nMailboxNumber: 5310\nnodeID: 0a\ncn: Tim Mover\n");
  slapd_->Add("dn: " + SubscriberDn("5311") + "\nobjectClass: umSubscriber\nMailboxNumber: 5311\nnodeID: 0a\ncn: Una Held\n");
  auto renumber = Node("vomaxSub", {{"MailboxNumber", "5311"}, {"cn", "Tim Mover"}}, NODE_OP_MODIFY);
  renumber->SetOldValue("MailboxNumber", "5310");
  EXPECT_EQ(Exec("MODIFY", renumber.get()), DS_ALREADY_EXISTS) << messages_.All();
  auto later = Node("vomaxSub", {{"MailboxNumber", "5311"}, {"cn", "Tim Mover"}, {"sn", "Mover"}}, NODE_OP_MODIFY);
  EXPECT_EQ(Exec("MODIFY", later.get()), DS_ALREADY_EXISTS) << messages_.All();
  EXPECT_EQ(Values(SubscriberDn("5311"), "cn"), Strings({"Una Held"}));
  EXPECT_EQ(Values(SubscriberDn("5311"), "sn"), Strings{});
  EXPECT_EQ(Values(SubscriberDn("5310"), "cn"), Strings({"Tim Mover"}));
}

// A subscriber given a new number (the change carries the number it
// replaces) moves: one entry under the new number with what the change
// leaves out (class of service, node, description), none under the old one.
// A number another subscriber holds is refused with a reason, both entries
// left as they were; an old number with no entry moves nothing.
TEST_F(TslMsgDriverTest, ARenumberedSubscriberMovesToItsNewNumber) {
  slapd_->Add("dn: " + SubscriberDn("2601") +
              "\nobjectClass: umSubscriber\nMailboxNumber: 2601\nnodeID: 0a\ncn: Ida\ndescription: Rhodes\ncos: standard\n");
  auto renumber = Node("vomaxSub", {{"MailboxNumber", "2602"}, {"cn", "Ida"}}, NODE_OP_MODIFY);
  renumber->SetOldValue("MailboxNumber", "2601");
  EXPECT_EQ(Exec("MODIFY", renumber.get()), DS_SUCCESS) << messages_.All();
  EXPECT_FALSE(DirectoryHasEntry(*slapd_, SubscriberDn("2601")));
  EXPECT_EQ(Values(SubscriberDn("2602"), "cos"), Strings({"standard"}));
  EXPECT_EQ(Values(SubscriberDn("2602"), "nodeID"), Strings({"0a"}));
  EXPECT_EQ(Values(SubscriberDn("2602"), "description"), Strings({"Rhodes"}));
  EXPECT_EQ(Values(SubscriberDn("2602"), "cn"), Strings({"Ida"}));

  // The new number belongs to another subscriber, whose name and surname
  // the change would overwrite: refused, both stay as they are, whether the
  // host made the change an ADD or not.
  slapd_->Add("dn: " + SubscriberDn("2603") +
              "\nobjectClass: umSubscriber\nMailboxNumber: 2603\nnodeID: 0b\ncn: Una Taken\nsn: Taken\n");
  for (const int op : {NODE_OP_MODIFY, NODE_OP_ADD}) {
    auto onto = Node("vomaxSub", {{"MailboxNumber", "2603"}, {"cn", "Ida"}, {"sn", "Mover"}}, op);
    onto->SetOldValue("MailboxNumber", "2602");
    CContext context;
    EXPECT_EQ(Exec(op == NODE_OP_ADD ? "ADD" : "MODIFY", onto.get(), &context), DS_ALREADY_EXISTS) << messages_.All();
    EXPECT_EQ(context.Get("_message"), "\"Ida\" cannot move from 2602 to 2603: \"Una Taken\" already holds that number");
    EXPECT_EQ(Values(SubscriberDn("2603"), "cn"), Strings({"Una Taken"}));
    EXPECT_EQ(Values(SubscriberDn("2603"), "sn"), Strings({"Taken"}));
    EXPECT_EQ(Values(SubscriberDn("2602"), "cn"), Strings({"Ida"}));
    EXPECT_EQ(Values(SubscriberDn("2602"), "sn"), Strings{});
  }

  // The host makes a change of an absent entry an ADD; the old number still
  // moves the entry.
  auto added = Node("vomaxSub", {{"MailboxNumber", "2604"}, {"cn", "Ida"}}, NODE_OP_ADD);
  added->SetOldValue("MailboxNumber", "2602");
  EXPECT_NE(Exec("ADD", added.get()), DS_FAILURE) << messages_.All();
  EXPECT_FALSE(DirectoryHasEntry(*slapd_, SubscriberDn("2602")));
  EXPECT_EQ(Values(SubscriberDn("2604"), "cos"), Strings({"standard"}));

  // Delivered again (the first delivery moved it): the entry under the new
  // number is its own, and the change applies there.
  EXPECT_NE(Exec("ADD", added.get()), DS_FAILURE) << messages_.All();
  EXPECT_EQ(Values(SubscriberDn("2604"), "cn"), Strings({"Ida"}));

  // A move whose removal of the old entry failed left both: the next
  // delivery finishes it.
  slapd_->Add("dn: " + SubscriberDn("2605") + "\nobjectClass: umSubscriber\nMailboxNumber: 2605\nnodeID: 0a\ncn: Ida\n");
  auto again = Node("vomaxSub", {{"MailboxNumber", "2604"}, {"cn", "Ida"}}, NODE_OP_MODIFY);
  again->SetOldValue("MailboxNumber", "2605");
  EXPECT_EQ(Exec("MODIFY", again.get()), DS_SUCCESS) << messages_.All();
  EXPECT_FALSE(DirectoryHasEntry(*slapd_, SubscriberDn("2605")));
  EXPECT_EQ(Values(SubscriberDn("2604"), "cos"), Strings({"standard"}));

  // The same number as before is an ordinary change.
  auto same = Node("vomaxSub", {{"MailboxNumber", "2604"}, {"description", "Rhodes-Smith"}}, NODE_OP_MODIFY);
  same->SetOldValue("MailboxNumber", "2604");
  EXPECT_EQ(Exec("MODIFY", same.get()), DS_SUCCESS) << messages_.All();
  EXPECT_EQ(Values(SubscriberDn("2604"), "description"), Strings({"Rhodes-Smith"}));
  EXPECT_EQ(Values(SubscriberDn("2604"), "cos"), Strings({"standard"}));

  // A removal naming a number another holds, with no refused move of his
  // recorded: the subscriber of his name elsewhere is tied to him by its
  // name alone (two people may share a name) and stays, as does the holder.
  auto removal = Node("vomaxSub", {{"MailboxNumber", "2603"}, {"cn", "Ida"}}, NODE_OP_DELETED);
  EXPECT_NE(Exec("DELETED", removal.get()), DS_SUCCESS) << messages_.All();
  EXPECT_TRUE(DirectoryHasEntry(*slapd_, SubscriberDn("2604")));
  EXPECT_TRUE(messages_.Contains("a subscriber named \"Ida\" stands at " + SubscriberDn("2604") +
                                 ", but nothing ties it to him but its name"))
      << messages_.All();

  // His move onto 2603 refused here: his removal naming it deletes his
  // own, at the number he kept, with a warning that says where.
  auto onto = Node("vomaxSub", {{"MailboxNumber", "2603"}, {"cn", "Ida"}}, NODE_OP_MODIFY);
  onto->SetOldValue("MailboxNumber", "2604");
  EXPECT_EQ(Exec("MODIFY", onto.get()), DS_ALREADY_EXISTS) << messages_.All();
  EXPECT_EQ(Exec("DELETED", removal.get()), DS_SUCCESS) << messages_.All();
  EXPECT_FALSE(DirectoryHasEntry(*slapd_, SubscriberDn("2604")));
  EXPECT_EQ(Values(SubscriberDn("2603"), "cn"), Strings({"Una Taken"}));
  EXPECT_TRUE(messages_.Contains("the removal deletes \"Ida\" at " + SubscriberDn("2604") + " instead"))
      << messages_.All();

  // Nobody holds the number the removal names, and a subscriber of his
  // name stands elsewhere with nothing but the name to tie it to him: it
  // stays, named in a warning.
  slapd_->Add("dn: " + SubscriberDn("2606") + "\nobjectClass: umSubscriber\nMailboxNumber: 2606\nnodeID: 0a\ncn: Ida\n");
  auto late = Node("vomaxSub", {{"MailboxNumber", "2607"}, {"cn", "Ida"}}, NODE_OP_DELETED);
  CContext context;
  EXPECT_EQ(Exec("DELETED", late.get(), &context), DS_NOT_FOUND) << messages_.All();
  EXPECT_TRUE(DirectoryHasEntry(*slapd_, SubscriberDn("2606")));
  EXPECT_EQ(context.Get("_message"), "Nobody holds " + SubscriberDn("2607") + "; a subscriber named \"Ida\" stands at " +
                                         SubscriberDn("2606") + ", but nothing ties it to him but its name, and two "
                                         "people may share a name: that subscriber stays, and the removal deletes "
                                         "nothing");
  EXPECT_EQ(Values(SubscriberDn("2603"), "cn"), Strings({"Una Taken"}));
}

// A value a change leaves as its store held it (the directory's renumber
// carries sn, here description, unmarked, as the directory holds it) never overwrites a newer
// one made here meanwhile, in a move and in a plain change, each with a
// warning; a marked value is written, and a change that marks nothing (a
// synchronisation) is written whole.
TEST_F(TslMsgDriverTest, AValueAChangeLeavesAsItWasNeverOverwritesANewerOne) {
  slapd_->Add("dn: " + SubscriberDn("2701") +
              "\nobjectClass: umSubscriber\nMailboxNumber: 2701\nnodeID: 0a\ncn: Kim Cross\ndescription: Msg\ncos: standard\n");
  for (const int op : {NODE_OP_MODIFY, NODE_OP_ADD}) {
    const std::string from = op == NODE_OP_MODIFY ? "2701" : "2702";
    const std::string to = op == NODE_OP_MODIFY ? "2702" : "2703";
    auto renumber = Node("vomaxSub", {{"MailboxNumber", to}, {"cn", "Kim Cross"}, {"description", "Dir"}}, op);
    renumber->SetOldValue("MailboxNumber", from);
    EXPECT_NE(Exec(op == NODE_OP_ADD ? "ADD" : "MODIFY", renumber.get()), DS_FAILURE) << messages_.All();
    EXPECT_EQ(Numbers("(cn=Kim Cross)"), Strings({to}));
    EXPECT_EQ(Values(SubscriberDn(to), "description"), Strings({"Msg"})) << messages_.All();
    EXPECT_EQ(Values(SubscriberDn(to), "cos"), Strings({"standard"}));
  }
  EXPECT_TRUE(messages_.Contains(SubscriberDn("2702") + ": description \"Dir\", which the change of \"Kim Cross\" carries as "
                                 "its store held it, is not written over the messaging directory's \"Msg\""))
      << messages_.All();
  // A plain change marking another value: the unmarked sn stays, the marked
  // description is written.
  auto plain = Node("vomaxSub", {{"MailboxNumber", "2703"}, {"cn", "Kim Cross"}, {"description", "Dir"}, {"secondext", "d2"}},
                    NODE_OP_MODIFY);
  plain->SetOldValue("secondext", "d1");
  EXPECT_EQ(Exec("MODIFY", plain.get()), DS_SUCCESS) << messages_.All();
  EXPECT_EQ(Values(SubscriberDn("2703"), "description"), Strings({"Msg"}));
  EXPECT_EQ(Values(SubscriberDn("2703"), "secondext"), Strings({"d2"}));
  // The directory's own change of sn carries the value it replaces.
  auto marked = Node("vomaxSub", {{"MailboxNumber", "2703"}, {"cn", "Kim Cross"}, {"description", "Dir2"}}, NODE_OP_MODIFY);
  marked->SetOldValue("description", "Dir");
  EXPECT_EQ(Exec("MODIFY", marked.get()), DS_SUCCESS) << messages_.All();
  EXPECT_EQ(Values(SubscriberDn("2703"), "description"), Strings({"Dir2"}));
  // Nothing marked: written whole.
  auto whole = Node("vomaxSub", {{"MailboxNumber", "2703"}, {"cn", "Kim Cross"}, {"description", "Dir3"}}, NODE_OP_MODIFY);
  EXPECT_EQ(Exec("MODIFY", whole.get()), DS_SUCCESS) << messages_.All();
  EXPECT_EQ(Values(SubscriberDn("2703"), "description"), Strings({"Dir3"}));
}

// A person added at a number whose subscriber was removed on the messaging
// system (the entry kept there as removed): the look-up finds the entry, so
// the add never runs and is refused as existing; the look-up names him.
TEST_F(TslMsgDriverTest, AnAddAtANumberARemovedSubscriberKeepsNamesHim) {
  slapd_->Add("dn: " + SubscriberDn("2951") +
              "\nobjectClass: umSubscriber\nMailboxNumber: 2951\nnodeID: 0a\ncn: Rex Gone\numTombstone: 1\n");
  auto add = Node("vomaxSub", {{"MailboxNumber", "2951"}, {"cn", "Rex Gone"}}, NODE_OP_ADD);
  CNode* found = nullptr;
  EXPECT_EQ(Exec("QUERY", add.get(), nullptr, &found), DS_SUCCESS) << messages_.All();
  delete found;
  EXPECT_TRUE(messages_.Contains("\"Rex Gone\" gets no subscriber at 2951: the messaging directory keeps the entry of "
                                 "\"Rex Gone\" there, removed on the messaging system"))
      << messages_.All();
  // A look-up for another change says nothing.
  auto change = Node("vomaxSub", {{"MailboxNumber", "2951"}, {"cn", "Rex Gone"}}, NODE_OP_MODIFY);
  const size_t before = messages_.All().size();
  found = nullptr;
  Exec("QUERY", change.get(), nullptr, &found);
  delete found;
  EXPECT_EQ(messages_.All().size(), before);
}

// Moves that wait for each other's numbers: each is refused until the one
// that closes the ring, which moves every subscriber of the ring with what
// its entry holds; a number the driver frees goes to the refused move
// waiting for it; a move onto the number of a subscriber who is not moving
// stays refused. A move delivered again after the ring leaves the one who
// took its old number alone, and a subscriber a ring cut short left set
// aside moves on from there, or back when he cannot.
TEST_F(TslMsgDriverTest, MovesWaitingForEachOthersNumbersAllMove) {
  struct Move {
    const char* name;
    const char* from;
    const char* to;
    int answer;
  };
  const struct {
    const char* sequence;
    std::vector<std::pair<const char*, const char*>> subscribers;  // name, number
    std::vector<Move> moves;
    const char* removed;  // a subscriber removed after the moves, or null
    std::vector<std::pair<const char*, const char*>> after;  // name, numbers ("" none)
  } cases[] = {
      {"a swap",
       {{"Cal Swap", "2842"}, {"Dee Swap", "2843"}},
       {{"Cal Swap", "2842", "2843", DS_ALREADY_EXISTS}, {"Dee Swap", "2843", "2842", DS_SUCCESS}},
       nullptr,
       {{"Cal Swap", "2843"}, {"Dee Swap", "2842"}}},
      {"a rotation of three",
       {{"Ann Ring", "2851"}, {"Ben Ring", "2852"}, {"Cyd Ring", "2853"}},
       {{"Ann Ring", "2851", "2852", DS_ALREADY_EXISTS},
        {"Ben Ring", "2852", "2853", DS_ALREADY_EXISTS},
        {"Cyd Ring", "2853", "2851", DS_SUCCESS}},
       nullptr,
       {{"Ann Ring", "2852"}, {"Ben Ring", "2853"}, {"Cyd Ring", "2851"}}},
      {"a line, the holder moving last",
       {{"Eve Line", "2861"}, {"Fay Line", "2862"}},
       {{"Eve Line", "2861", "2862", DS_ALREADY_EXISTS}, {"Fay Line", "2862", "2863", DS_SUCCESS}},
       nullptr,
       {{"Eve Line", "2862"}, {"Fay Line", "2863"}}},
      {"a swap while a third waits for one of the numbers, which frees later",
       {{"Kim Wait", "2891"}, {"Lou Wait", "2892"}, {"Max Wait", "2893"}},
       {{"Max Wait", "2893", "2892", DS_ALREADY_EXISTS},
        {"Kim Wait", "2891", "2892", DS_ALREADY_EXISTS},
        {"Lou Wait", "2892", "2891", DS_SUCCESS},
        {"Kim Wait", "2892", "2894", DS_SUCCESS}},
       nullptr,
       {{"Kim Wait", "2894"}, {"Lou Wait", "2891"}, {"Max Wait", "2892"}}},
      {"onto a holder who is not moving",
       {{"Gus Held", "2871"}, {"Hal Held", "2872"}, {"Ike Still", "2874"}},
       {{"Gus Held", "2871", "2872", DS_ALREADY_EXISTS}, {"Hal Held", "2872", "2874", DS_ALREADY_EXISTS}},
       nullptr,
       {{"Gus Held", "2871"}, {"Hal Held", "2872"}, {"Ike Still", "2874"}}},
      {"a swap, each move delivered again: the old number is the other's now and stays his",
       {{"Rae Again", "2831"}, {"Sid Again", "2832"}},
       {{"Rae Again", "2831", "2832", DS_ALREADY_EXISTS},
        {"Sid Again", "2832", "2831", DS_SUCCESS},
        {"Sid Again", "2832", "2831", DS_SUCCESS},
        {"Rae Again", "2831", "2832", DS_SUCCESS}},
       nullptr,
       {{"Rae Again", "2832"}, {"Sid Again", "2831"}}},
      {"set aside by a ring cut short, the holder not moved: back at the old number, refused",
       {{"Nan Aside", "moving 2811"}, {"Oz Held", "2812"}},
       {{"Nan Aside", "2811", "2812", DS_ALREADY_EXISTS}},
       nullptr,
       {{"Nan Aside", "2811"}, {"Oz Held", "2812"}}},
      {"set aside by a ring cut short, the holder moved: the move goes on",
       {{"Pia Aside", "moving 2821"}, {"Quin Moved", "2821"}},
       {{"Pia Aside", "2821", "2822", DS_SUCCESS}},
       nullptr,
       {{"Pia Aside", "2822"}, {"Quin Moved", "2821"}}},
      // The messaging system moved Tia to 2848 meanwhile; the directory's
      // swap moves her from there, in either order.
      // The mover's subscriber stands at a third number (the messaging
      // system moved him, or it is a namesake's): tied to him by its name
      // alone, it takes no part, and nothing moves.
      {"a swap crossing a move made on the messaging system, the mover first",
       {{"Tia Cross", "2848"}, {"Uma Cross", "2847"}},
       {{"Tia Cross", "2846", "2847", DS_ALREADY_EXISTS}, {"Uma Cross", "2847", "2848", DS_ALREADY_EXISTS}},
       nullptr,
       {{"Tia Cross", "2848"}, {"Uma Cross", "2847"}}},
      {"a swap crossing a move made on the messaging system, the holder first",
       {{"Val Cross", "2838"}, {"Wyn Cross", "2837"}},
       {{"Wyn Cross", "2837", "2838", DS_ALREADY_EXISTS}, {"Val Cross", "2836", "2837", DS_ALREADY_EXISTS}},
       nullptr,
       {{"Val Cross", "2838"}, {"Wyn Cross", "2837"}}},
      {"onto a holder who is then removed",
       {{"Ivo Wait", "2881"}, {"Jon Gone", "2882"}},
       {{"Ivo Wait", "2881", "2882", DS_ALREADY_EXISTS}},
       "Jon Gone",
       {{"Ivo Wait", "2882"}, {"Jon Gone", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sequence);
    for (const auto& [name, number] : c.subscribers) {
      slapd_->Add("dn: " + SubscriberDn(number) + "\nobjectClass: umSubscriber\nMailboxNumber: " + number +
                  "\nnodeID: 0a\ncos: standard\ndescription: of " + name + "\ncn: " + name + "\n");
    }
    for (const Move& m : c.moves) {
      auto move = Node("vomaxSub", {{"MailboxNumber", m.to}, {"cn", m.name}}, NODE_OP_MODIFY);
      move->SetOldValue("MailboxNumber", m.from);
      CContext context;
      EXPECT_EQ(Exec("MODIFY", move.get(), &context), m.answer) << m.name << " " << context.Get("_message") << "\n"
                                                                 << messages_.All();
    }
    if (c.removed != nullptr) {
      std::string number;
      for (const auto& [name, at] : c.subscribers) {
        if (std::string(name) == c.removed) number = at;
      }
      auto removal = Node("vomaxSub", {{"MailboxNumber", number}, {"cn", c.removed}}, NODE_OP_DELETED);
      EXPECT_EQ(Exec("DELETED", removal.get()), DS_SUCCESS) << messages_.All();
    }
    for (const auto& [name, number] : c.after) {
      const Strings numbers = Numbers(std::string("(cn=") + name + ")");
      EXPECT_EQ(numbers, *number == '\0' ? Strings{} : Strings{number}) << name << "\n" << messages_.All();
      // Each keeps what its entry held.
      if (*number != '\0') {
        EXPECT_EQ(Values(SubscriberDn(number), "description"), Strings{std::string("of ") + name}) << name;
      }
    }
  }
  EXPECT_TRUE(messages_.Contains("The subscribers waiting for each other's numbers move, one set aside meanwhile: "
                                 "\"Dee Swap\" 2843 to 2842, \"Cal Swap\" 2842 to 2843"))
      << messages_.All();
  EXPECT_TRUE(messages_.Contains(SubscriberDn("2862") + " is free: \"Eve Line\" moves there from 2861"));
  EXPECT_TRUE(messages_.Contains(SubscriberDn("2882") + " is free: \"Ivo Wait\" moves there from 2881"));
  // Nothing is left set aside.
  EXPECT_EQ(Numbers("(MailboxNumber=moving*)"), Strings{});
}

// A person without a number has no subscriber: a change that names none is
// answered as ignored (never kept and offered again), with the person named
// once; given a number he gets one, and losing it again removes it.
// A renumber whose old number holds nothing of his never makes him a
// second subscriber: his one subscriber goes on to the number the change
// gives, the directory's, with a warning, when his move was refused here
// before. One tied to him by its name alone stays, and so does every one
// when more than one bears his name.
TEST_F(TslMsgDriverTest, ARenumberFromANumberHeLeftNeverDoublesHim) {
  slapd_->Add("dn: " + SubscriberDn("5403") +
              "\nobjectClass: umSubscriber\nMailboxNumber: 5403\nnodeID: 0a\ncn: Pia Two\ncos: standard\n");
  // "Pia Two" at 5403 is tied to the directory's "Pia Two" by the name
  // alone: she may be the messaging system's own namesake (the directory's
  // add was refused for her name), so neither his move nor his removal
  // touches her.
  for (const int op : {NODE_OP_ADD, NODE_OP_MODIFY}) {
    auto renumber = Node("vomaxSub", {{"MailboxNumber", "5402"}, {"cn", "Pia Two"}}, op);
    renumber->SetOldValue("MailboxNumber", "5401");
    CContext context;
    EXPECT_EQ(Exec(op == NODE_OP_ADD ? "ADD" : "MODIFY", renumber.get(), &context), DS_ALREADY_EXISTS)
        << messages_.All();
    EXPECT_EQ(context.Get("_message"), "\"Pia Two\" cannot move from 5401 to 5402: the messaging directory holds a "
                                       "subscriber of his name at 5403, none at 5401; nothing ties that subscriber to "
                                       "him but its name, and two people may share a name: it stays as it is, and no "
                                       "other subscriber is made for him");
  }
  for (const char* number : {"5401", "5402"}) {
    auto removal = Node("vomaxSub", {{"MailboxNumber", number}, {"cn", "Pia Two"}}, NODE_OP_DELETED);
    EXPECT_EQ(Exec("DELETED", removal.get()), DS_NOT_FOUND) << messages_.All();
  }
  EXPECT_EQ(Numbers("(cn=Pia Two)"), Strings({"5403"}));
  EXPECT_EQ(Values(SubscriberDn("5403"), "cos"), Strings({"standard"}));

  // Refused onto Una's number, then renumbered from there by the directory.
  slapd_->Add("dn: " + SubscriberDn("5420") +
              "\nobjectClass: umSubscriber\nMailboxNumber: 5420\nnodeID: 0a\ncn: Tim Two\ncos: standard\n");
  slapd_->Add("dn: " + SubscriberDn("5421") + "\nobjectClass: umSubscriber\nMailboxNumber: 5421\nnodeID: 0a\ncn: Una Two\n");
  auto refused = Node("vomaxSub", {{"MailboxNumber", "5421"}, {"cn", "Tim Two"}}, NODE_OP_MODIFY);
  refused->SetOldValue("MailboxNumber", "5420");
  EXPECT_EQ(Exec("MODIFY", refused.get()), DS_ALREADY_EXISTS) << messages_.All();
  auto onwards = Node("vomaxSub", {{"MailboxNumber", "5422"}, {"cn", "Tim Two"}, {"description", "on"}}, NODE_OP_MODIFY);
  onwards->SetOldValue("MailboxNumber", "5421");
  EXPECT_EQ(Exec("MODIFY", onwards.get()), DS_SUCCESS) << messages_.All();
  EXPECT_EQ(Numbers("(cn=Tim Two)"), Strings({"5422"}));
  EXPECT_EQ(Values(SubscriberDn("5422"), "cos"), Strings({"standard"}));
  EXPECT_EQ(Values(SubscriberDn("5422"), "description"), Strings({"on"}));
  EXPECT_EQ(Numbers("(cn=Una Two)"), Strings({"5421"}));
  EXPECT_TRUE(messages_.Contains("\"Tim Two\" stayed at 5420 when his move to 5421 was refused: his subscriber moves "
                                 "from there to 5422"))
      << messages_.All();

  slapd_->Add("dn: " + SubscriberDn("5413") + "\nobjectClass: umSubscriber\nMailboxNumber: 5413\nnodeID: 0a\ncn: Ray Two\n");
  slapd_->Add("dn: " + SubscriberDn("5414") + "\nobjectClass: umSubscriber\nMailboxNumber: 5414\nnodeID: 0a\ncn: Ray Two\n");
  auto doubt = Node("vomaxSub", {{"MailboxNumber", "5412"}, {"cn", "Ray Two"}}, NODE_OP_MODIFY);
  doubt->SetOldValue("MailboxNumber", "5411");
  EXPECT_EQ(Exec("MODIFY", doubt.get()), DS_ALREADY_EXISTS) << messages_.All();
  EXPECT_EQ(Numbers("(cn=Ray Two)"), Strings({"5413", "5414"}));
}

// A swap whose two moves reach two processes of the host (it crashed
// between them): the refused move is kept in the DSM's data folder, so the
// next process carries the swap out when the other move comes; a move the
// swap made is kept no more.
TEST_F(TslMsgDriverTest, ARefusedMoveOutlivesTheProcess) {
  nim::test::TempDir data("um-moves");
  ASSERT_EQ(setenv("NIMBREL_DSM_DATA", data.path().c_str(), 1), 0);
  for (const auto& [name, number] : {std::pair{"Abe Kept", "2991"}, {"Bea Kept", "2992"}}) {
    slapd_->Add("dn: " + SubscriberDn(number) + "\nobjectClass: umSubscriber\nMailboxNumber: " + number +
                "\nnodeID: 0a\ncos: standard\ncn: " + name + "\n");
  }
  auto move = [&](const char* name, const char* from, const char* to) {
    driver_->DetachListener(&listener_);
    driver_ = std::make_unique<TslMsgDriver>("UMTEST", DriverConfig(*slapd_, slapd_->port()).release());
    driver_->AttachListener(&listener_);
    driver_->Connect();
    auto node = Node("vomaxSub", {{"MailboxNumber", to}, {"cn", name}}, NODE_OP_MODIFY);
    node->SetOldValue("MailboxNumber", from);
    return Exec("MODIFY", node.get());
  };
  EXPECT_EQ(move("Abe Kept", "2991", "2992"), DS_ALREADY_EXISTS) << messages_.All();
  EXPECT_EQ(move("Bea Kept", "2992", "2991"), DS_SUCCESS) << messages_.All();
  EXPECT_EQ(Numbers("(cn=Abe Kept)"), Strings{"2992"}) << messages_.All();
  EXPECT_EQ(Numbers("(cn=Bea Kept)"), Strings{"2991"});
  EXPECT_EQ(std::filesystem::file_size(data.File("UMTEST.moves")), 0u);
  // Delivered again to a third process, Abe's move finds him there.
  EXPECT_EQ(move("Abe Kept", "2991", "2992"), DS_SUCCESS) << messages_.All();
  EXPECT_EQ(Numbers("(cn=Bea Kept)"), Strings{"2991"});
  unsetenv("NIMBREL_DSM_DATA");
}

// A ring of moves cut short (the process ended midway) may have left a
// subscriber set aside. The next process's connect finds each: one whose
// number before the ring is free goes back there; one whose number another
// holds stays; each is named in a warning.
TEST_F(TslMsgDriverTest, AConnectSettlesSubscribersARingCutShortLeftSetAside) {
  auto add = [&](const std::string& number, const std::string& name) {
    slapd_->Add("dn: " + SubscriberDn(number) + "\nobjectClass: umSubscriber\nMailboxNumber: " + number +
                "\nnodeID: 0a\ncn: " + name + "\ncos: standard\n");
  };
  add("moving 2971", "Sam Aside");
  add("moving 2972", "Pat Aside");
  add("2972", "Lee Holder");
  auto next = std::make_unique<TslMsgDriver>("UMTEST", DriverConfig(*slapd_, slapd_->port()).release());
  next->Connect();
  ASSERT_EQ(next->GetStatus().ConnectionStatus(), DSProtocolStatus::CONN_OPEN) << messages_.All();
  EXPECT_EQ(Values(SubscriberDn("2971"), "cn"), Strings({"Sam Aside"}));
  EXPECT_EQ(Values(SubscriberDn("2971"), "cos"), Strings({"standard"}));
  EXPECT_FALSE(DirectoryHasEntry(*slapd_, SubscriberDn("moving 2971")));
  EXPECT_TRUE(messages_.Contains("\"Sam Aside\" was left set aside at " + SubscriberDn("moving 2971") +
                                 " by a ring of moves cut short: he is back at 2971"))
      << messages_.All();
  EXPECT_EQ(Values(SubscriberDn("moving 2972"), "cn"), Strings({"Pat Aside"}));
  EXPECT_EQ(Values(SubscriberDn("2972"), "cn"), Strings({"Lee Holder"}));
  EXPECT_TRUE(messages_.Contains("\"Pat Aside\" stays set aside at " + SubscriberDn("moving 2972") +
                                 ", where a ring of moves cut short left him: 2972, his number before it, is held by "
                                 "\"Lee Holder\""))
      << messages_.All();
}

TEST_F(TslMsgDriverTest, APersonWithoutANumberHasNoSubscriber) {
  const struct {
    const char* command;
    int op;
    std::map<std::string, std::string> values;
  } cases[] = {
      {"ADD", NODE_OP_ADD, {{"cn", "Nick Nonum"}, {"sn", "Nonum"}, {"nodeID", "0"}}},
      {"MODIFY", NODE_OP_NONE, {{"cn", "Nick Nonum"}, {"sn", "Nonumber"}}},
      {"MODIFY", NODE_OP_MODIFY, {{"cn", "Nick Nonum"}, {"MailboxNumber", ""}}},
      {"DELETED", NODE_OP_DELETED, {{"cn", "Nick Nonum"}}},
      {"QUERY", NODE_OP_NONE, {{"cn", "Nick Nonum"}}},
  };
  for (const auto& c : cases) {
    auto node = Node("vomaxSub", c.values, c.op);
    CContext context;
    EXPECT_EQ(Exec(c.command, node.get(), &context), DS_IGNORED) << c.command << " " << messages_.All();
    EXPECT_EQ(context.Get("_message"),
              "\"Nick Nonum\" has no MailboxNumber in this change: the messaging system holds no subscriber of his name");
  }
  EXPECT_EQ(slapd_->Search("ou=subscribers,o=um", "(cn=Nick Nonum)", "one").find("dn: "), std::string::npos);
  EXPECT_FALSE(messages_.Contains("DN attribute is empty")) << messages_.All();

  auto given = Node("vomaxSub", {{"cn", "Nick Nonum"}, {"MailboxNumber", "2701"}}, NODE_OP_MODIFY);
  EXPECT_EQ(Exec("MODIFY", given.get()), DS_SUCCESS) << messages_.All();
  EXPECT_EQ(Values(SubscriberDn("2701"), "cn"), Strings({"Nick Nonum"}));

  // Losing it: the change carries the number it takes away.
  auto lost = Node("vomaxSub", {{"cn", "Nick Nonum"}, {"MailboxNumber", ""}}, NODE_OP_MODIFY);
  lost->SetOldValue("MailboxNumber", "2701");
  EXPECT_EQ(Exec("QUERY", lost.get()), DS_SUCCESS) << "the host's look-up finds it where it stood";
  EXPECT_EQ(Exec("MODIFY", lost.get()), DS_SUCCESS) << messages_.All();
  EXPECT_FALSE(DirectoryHasEntry(*slapd_, SubscriberDn("2701")));
  EXPECT_TRUE(messages_.Contains("\"Nick Nonum\" has no MailboxNumber any more: his subscriber at 2701 is removed"))
      << messages_.All();

  // A change without a number for a person the messaging system holds (one
  // of his several numbers deleted in the directory): the warning says
  // where, and his subscriber stays.
  slapd_->Add("dn: " + SubscriberDn("2621") +
              "\nobjectClass: umSubscriber\nMailboxNumber: 2621\nnodeID: 0a\ncn: Tri Nums\ncos: standard\n");
  auto without = Node("vomaxSub", {{"cn", "Tri Nums"}, {"sn", "Nums"}}, NODE_OP_NONE);
  CContext context;
  EXPECT_EQ(Exec("MODIFY", without.get(), &context), DS_IGNORED) << messages_.All();
  EXPECT_EQ(context.Get("_message"), "\"Tri Nums\" has no MailboxNumber in this change: nothing is written; the "
                                     "messaging system holds a subscriber of his name at 2621, left as it is");
  // A change naming another number without the one it replaces (all his
  // numbers deleted in the directory, the change naming the first of
  // them): no second subscriber, the warning saying where he is.
  for (const char* command : {"MODIFY", "ADD"}) {
    auto elsewhere = Node("vomaxSub", {{"cn", "Tri Nums"}, {"sn", "Nums"}, {"MailboxNumber", "2622"}},
                          std::string(command) == "ADD" ? NODE_OP_ADD : NODE_OP_NONE);
    CContext refused;
    EXPECT_EQ(Exec(command, elsewhere.get(), &refused), DS_ALREADY_EXISTS) << command << messages_.All();
    EXPECT_EQ(refused.Get("_message"), "\"Tri Nums\" cannot be written at " + SubscriberDn("2622") +
                                           ": the messaging system holds a subscriber of his name at 2621, and the "
                                           "change does not say it replaces that number; no second subscriber is made");
  }
  EXPECT_EQ(Numbers("(cn=Tri Nums)"), Strings({"2621"}));
}

TEST_F(TslMsgDriverTest, RefusalsLeaveTheDirectoryAlone) {
  CContext context;
  auto unknown = Node("noSuchType", {{"cn", "x"}});
  EXPECT_EQ(Exec("ADD", unknown.get(), &context), DS_FAILURE);
  EXPECT_EQ(context.Get("DSMErrType"), "DSM");
  EXPECT_EQ(context.Get("_message"), "No class definition for object noSuchType");

  auto long_password = Node("vomaxSub", {{"MailboxNumber", "2201"}, {"nodeID", "0"}, {"password", "12345678901234567"}});
  EXPECT_EQ(Exec("ADD", long_password.get()), DS_FAILURE);
  EXPECT_FALSE(DirectoryHasEntry(*slapd_, SubscriberDn("2201")));
  EXPECT_FALSE(messages_.Contains("12345678901234567"));

  // A root that names an attribute the object lacks never writes one level too high.
  std::unique_ptr<CWinConfigEx> config = DriverConfig(*slapd_, slapd_->port());
  config->PutString("vomaxSub", "Root", "&a(dept)&,ou=subscribers,o=um");
  TslMsgDriver rooted("UMTEST", config.release());
  rooted.Connect();
  auto no_dept = Node("vomaxSub", {{"MailboxNumber", "2202"}, {"nodeID", "0"}});
  CNode* result = nullptr;
  CContext rooted_context;
  EXPECT_EQ(rooted.ExecCommand("ADD", no_dept.get(), result, &rooted_context), DS_FAILURE);
  EXPECT_EQ(rooted_context.Get("_message"), "No root specified for object vomaxSub");
  EXPECT_FALSE(DirectoryHasEntry(*slapd_, SubscriberDn("2202")));
}

TEST_F(TslMsgDriverTest, QueryAndTest) {
  slapd_->Add("dn: " + SubscriberDn("2301") + "\nobjectClass: umSubscriber\nMailboxNumber: 2301\nnodeID: 0\nsubSeqNo: 4\n");
  auto present = Node("vomaxSub", {{"MailboxNumber", "2301"}});
  CNode* result = nullptr;
  ASSERT_EQ(Exec("QUERY", present.get(), nullptr, &result), DS_SUCCESS);
  std::unique_ptr<CNode> read(result);
  EXPECT_EQ(read->GetValue("MailboxNumber"), "2301");
  int status = 0;
  read->GetValue("subSeqNo", &status);
  EXPECT_NE(status, 0) << "an Ignored attribute is left out";
  auto absent = Node("vomaxSub", {{"MailboxNumber", "2399"}});
  EXPECT_EQ(Exec("QUERY", absent.get()), DS_NOT_FOUND);
  EXPECT_EQ(Exec("TEST", present.get()), DS_SUCCESS);
  EXPECT_EQ(Exec("TEST", absent.get()), DS_NOT_FOUND);

  // An array asks for many objects at once: refused before any search, for QUERY and TEST alike.
  for (const char* op : {"QUERY", "TEST"}) {
    CNodeArray array(nullptr, "vomaxSub", nullptr, 0);
    ASSERT_EQ(array.GetType(), NODE_ARRAY);
    CContext context;
    EXPECT_EQ(Exec(op, &array, &context), DS_FAILURE) << op;
    EXPECT_EQ(context.Get("DSMErrType"), "DSM") << op;
    EXPECT_EQ(context.Get("_message"), "Request to find object of 'array' type (vomaxSub). Search failed.") << op;
  }
}

TEST_F(TslMsgDriverTest, FiveNativeNamePartsAreStoredAsOneUtf8Value) {
  std::string name;
  for (int i = 0; i < 27; ++i) name += "\xE2\x82\xAC";
  std::array<std::string, VDNNativeName::kParts> parts;
  VDNNativeName::SplitToParts(name, parts);
  auto node = Node("vomaxSub", {{"MailboxNumber", "2451"}, {"nodeID", "0"}});
  for (int i = 0; i < VDNNativeName::kParts; ++i) node->SetValue("korvVDNNativeName" + std::to_string(i + 1), parts[i]);
  EXPECT_EQ(Exec("ADD", node.get()), DS_SUCCESS_MODIFIED) << messages_.All();
  EXPECT_EQ(Values(SubscriberDn("2451"), "korvVDNNativeName1"), Strings({name}));
  EXPECT_EQ(Values(SubscriberDn("2451"), "korvVDNNativeName2"), Strings{});
}

TEST_F(TslMsgDriverTest, NodeFromDnReadsAnEntryOrItsParentsObject) {
  auto node = Node("vomaxSub", {{"MailboxNumber", "24,52"}, {"nodeID", "0"}, {"password", "8642"}});
  node->SetValue("vomaxDevice<cn:\"desk\">.serialNumber", "SN9");
  ASSERT_EQ(Exec("ADD", node.get()), DS_SUCCESS_MODIFIED) << messages_.All();
  const std::string parent = "MailboxNumber=24\\,52,ou=subscribers,o=um";
  ASSERT_TRUE(DirectoryHasEntry(*slapd_, parent));

  std::string path = "untouched";
  int code = -1;
  std::unique_ptr<CNode> top(driver_->NodeFromDN(parent, "", &path, &code));
  ASSERT_TRUE(top) << code;
  EXPECT_EQ(top->GetName(), "vomaxSub");
  EXPECT_EQ(path, "");
  EXPECT_EQ(top->GetValue("password"), "8642") << "its own read, deciphered";
  EXPECT_EQ(top->GetValue("quilloID"), "UMTEST");

  // The parent is found by the DN helpers, not by cutting at the first comma.
  std::unique_ptr<CNode> nested(driver_->NodeFromDN("cn=desk," + parent, "", &path, &code));
  ASSERT_TRUE(nested) << code;
  EXPECT_EQ(nested->GetName(), "vomaxSub");
  EXPECT_EQ(nested->GetValue("MailboxNumber"), "24,52");
  EXPECT_EQ(nested->GetValue(path + ".serialNumber"), "SN9") << path;
  EXPECT_EQ(nested->GetValue("password"), "8642");

  code = 0;
  EXPECT_FALSE(driver_->NodeFromDN("MailboxNumber=2459,ou=subscribers,o=um", "", &path, &code));
  EXPECT_EQ(code, 32) << "no such object";
}

TEST_F(TslMsgDriverTest, ADeletedLeafEmptiesItsAttribute) {
  slapd_->Add("dn: " + SubscriberDn("2401") + "\nobjectClass: umSubscriber\nMailboxNumber: 2401\nnodeID: 0\n"
              "secondext: 1\nsecondext: 2\n");
  auto node = Node("vomaxSub", {{"MailboxNumber", "2401"}, {"secondext", "1"}}, NODE_OP_MODIFY);
  int status = 0;
  node->GetChildPtr("secondext", &status)->SetOpType(NODE_OP_DELETED);
  EXPECT_EQ(Exec("MODIFY", node.get()), DS_SUCCESS) << messages_.All();
  EXPECT_EQ(Values(SubscriberDn("2401"), "secondext"), Strings{});
}

TEST_F(TslMsgDriverTest, ReplicateReplacesTheSubtreeAndPutsItBackWhenTheAddFails) {
  const std::string dn = SubscriberDn("2501");
  slapd_->Add("dn: " + dn + "\nobjectClass: umSubscriber\nMailboxNumber: 2501\nnodeID: 0\ncn: Old\n\n"
              "dn: ou=child," + dn + "\nobjectClass: organizationalUnit\nou: child\n");
  auto failing = Node("vomaxSub", {{"MailboxNumber", "2501"}, {"Replicate", "TRUE"}, {"password", "12345678901234567"}},
                      NODE_OP_MODIFY);
  EXPECT_EQ(Exec("MODIFY", failing.get()), DS_FAILURE);
  EXPECT_TRUE(DirectoryHasEntry(*slapd_, "ou=child," + dn));
  EXPECT_EQ(Values(dn, "cn"), Strings({"Old"}));
  EXPECT_EQ(driver_->GetStatus().ConnectionStatus(), DSProtocolStatus::CONN_CLOSED);

  auto replicate = Node("vomaxSub", {{"MailboxNumber", "2501"}, {"Replicate", "TRUE"}, {"cn", "Old"},
                                     {"description", "New"}}, NODE_OP_MODIFY);
  EXPECT_EQ(Exec("MODIFY", replicate.get()), DS_SUCCESS) << messages_.All();
  EXPECT_FALSE(DirectoryHasEntry(*slapd_, "ou=child," + dn));
  EXPECT_EQ(Values(dn, "cn"), Strings({"Old"}));
  EXPECT_EQ(Values(dn, "description"), Strings({"New"}));
}

TEST_F(TslMsgDriverTest, TheReadBackOfAWildcardMailboxFindsItsOwnEntryOnly) {
  slapd_->Add("dn: " + SubscriberDn("2601") + "\nobjectClass: umSubscriber\nMailboxNumber: 2601\nnodeID: 0\n");
  auto star = Node("vomaxSub", {{"MailboxNumber", "*"}, {"nodeID", "0"}, {"cn", "Star"}});
  CNode* result = nullptr;
  ASSERT_EQ(Exec("ADD", star.get(), nullptr, &result), DS_SUCCESS_MODIFIED) << messages_.All();
  std::unique_ptr<CNode> read(result);
  EXPECT_EQ(read->GetValue("MailboxNumber"), "*");
  EXPECT_EQ(read->GetValue("cn"), "Star");

  auto brackets = Node("vomaxSub", {{"MailboxNumber", "a)(cn=*"}, {"nodeID", "0"}, {"cn", "Brackets"}});
  result = nullptr;
  ASSERT_EQ(Exec("ADD", brackets.get(), nullptr, &result), DS_SUCCESS_MODIFIED) << messages_.All();
  read.reset(result);
  EXPECT_EQ(read->GetValue("MailboxNumber"), "a)(cn=*");
}

TEST_F(TslMsgDriverTest, AFailingNestedObjectFailsTheWriteButNotItsSiblings) {
  auto node = Node("vomaxSub", {{"MailboxNumber", "2651"}, {"nodeID", "0"}, {"cn", "Parent"}});
  node->SetValue("vomaxDevice<cn:\"bad\">.serialNumber", "not@printable");
  node->SetValue("vomaxDevice<cn:\"good\">.serialNumber", "SN2");
  EXPECT_EQ(Exec("ADD", node.get()), DS_FAILURE);
  EXPECT_TRUE(DirectoryHasEntry(*slapd_, SubscriberDn("2651")));
  EXPECT_EQ(Values("cn=good," + SubscriberDn("2651"), "serialNumber"), Strings({"SN2"}));
  EXPECT_FALSE(DirectoryHasEntry(*slapd_, "cn=bad," + SubscriberDn("2651")));
}

TEST_F(TslMsgDriverTest, ALockHeldPastTheWaitFailsTheCommand) {
  driver_->SetLockTimeouts({std::chrono::milliseconds(50), std::chrono::milliseconds(50)});
  std::unique_lock<std::timed_mutex> held(driver_->DriverLock());
  auto node = Node("vomaxSub", {{"MailboxNumber", "2701"}, {"nodeID", "0"}});
  CContext context;
  EXPECT_EQ(Exec("ADD", node.get(), &context), DS_FAILURE);
  EXPECT_EQ(context.Get("_message"), "Timeout waiting for LDAP resources");
  // The poller must try the number again, not pass over it.
  EXPECT_EQ(driver_->OnObjectIntercepted("(subSeqNo=1)", "ou=subscribers,o=um", "vomaxSub"), "LDAP_Failure");
}

TEST_F(TslMsgDriverTest, AgentCommandsAndStatus) {
  CContext context;
  for (const char* verdict : {"COMMIT", "COMMIT_MODIFIED", "REJECT"}) {
    EXPECT_EQ(driver_->ExecAgentCommand(verdict, &context), DS_SUCCESS);
  }
  EXPECT_TRUE(listener_.types.empty());
  EXPECT_EQ(driver_->ExecAgentCommand("FOO", &context), DS_FAILURE);
  ASSERT_EQ(listener_.types, std::vector<int>{5});
  ASSERT_TRUE(listener_.contexts.back());
  EXPECT_EQ(listener_.contexts.back()->Get("_message"), "");

  TslMsgDriver fresh("UMTEST", DriverConfig(*slapd_, slapd_->port()).release());
  const DSProtocolStatus before = fresh.GetStatus();
  EXPECT_EQ(before.ConnectionStatus(), DSProtocolStatus::CONN_CLOSED);
  EXPECT_EQ(before.AgentStatus(), DSProtocolStatus::CONN_CLOSED);
  EXPECT_EQ(before.AgentListening(), 1);
  NodeListener listener;
  fresh.AttachListener(&listener);
  fresh.Connect();
  EXPECT_EQ(listener.types, std::vector<int>{MT_DEVICE_OPENED});
  EXPECT_EQ(fresh.GetStatus().AgentStatus(), DSProtocolStatus::CONN_OPEN);
  fresh.DetachListener(&listener);

  TslMsgDriver dead("UMTEST", DriverConfig(*slapd_, FreeLoopbackPort()).release());
  NodeListener dead_listener;
  dead.AttachListener(&dead_listener);
  dead.Connect();
  EXPECT_EQ(dead_listener.types, std::vector<int>{MT_DEVICE_CLOSED});
  EXPECT_EQ(dead.GetStatus().ConnectionStatus(), DSProtocolStatus::CONN_CLOSED);
  dead.DetachListener(&dead_listener);
}

TEST_F(TslMsgDriverTest, TheIteratorReadsSubscribersWithTheirDsmId) {
  slapd_->Add(
      "dn: " + SubscriberDn("2801") + "\nobjectClass: umSubscriber\nMailboxNumber: 2801\nnodeID: 0\nsubSeqNo: 3\n\n"
      "dn: " + SubscriberDn("2802") + "\nobjectClass: umSubscriber\nMailboxNumber: 2802\nnodeID: 0\numTombstone: 1\n\n"
      "dn: " + SubscriberDn("2803") + "\nobjectClass: umSubscriber\nMailboxNumber: 2803\nnodeID: 7\n\n"
      "dn: cos=silver,ou=cos,o=um\nobjectClass: umClassOfService\ncos: silver\n");
  auto with_password = Node("vomaxSub", {{"MailboxNumber", "2804"}, {"nodeID", "0"}, {"password", "4321"}});
  ASSERT_EQ(Exec("ADD", with_password.get()), DS_SUCCESS_MODIFIED);
  CContext context;
  context.Set("type1", "vomaxSub");
  slapd_->Add("dn: " + SubscriberDn("2805") + "\nobjectClass: umSubscriber\nMailboxNumber: 2805\nnodeID: 0\n");
  DSIterator* iterator = driver_->GetIterator(&context);
  ASSERT_TRUE(iterator);
  // Deleted after the listing: passed over, not a failure of the run.
  nim::ldap::LDAPObjectDef gone_type("vomaxSub");
  gone_type.SetDNAttr("MailboxNumber");
  nim::ldap::LDAPEntry gone(&gone_type);
  gone.SetDN(SubscriberDn("2805"));
  CContext delete_context;
  ASSERT_EQ(driver_->Store().DeleteObject(&gone, delete_context), DS_SUCCESS);
  std::map<std::string, std::unique_ptr<CNode>> read;
  for (int more = 1; more;) {
    CNode* node = nullptr;
    if (!iterator->ReadObject(node)) break;
    read[node->GetValue("MailboxNumber")].reset(node);
    more = iterator->Skip();
  }
  iterator->Release();
  ASSERT_TRUE(read.count("2801") && read.count("2802") && read.count("2804"));
  EXPECT_EQ(read.count("2803"), 0u) << "node ids not beginning with 0 belong to another system";
  EXPECT_EQ(read.count("2805"), 0u);
  for (const auto& [mailbox, node] : read) {
    EXPECT_EQ(node->GetName(), "vomaxSub") << mailbox;
    EXPECT_EQ(node->GetValue("quilloID"), "UMTEST") << mailbox;
  }
  int status = 0;
  read["2801"]->GetValue("subSeqNo", &status);
  EXPECT_NE(status, 0);
  EXPECT_EQ(read["2802"]->GetOpType(), NODE_OP_DELETED);
  EXPECT_EQ(read["2804"]->GetValue("password"), "4321");
}

// An entry the driver never knew that has not changed since it was made is
// reported as an add (a store holding another entry of its name must not
// take it for a change of that one); a known one's change as a change.
TEST_F(TslMsgDriverTest, ReadChangedObjectReportsTheEntryAsAChange) {
  slapd_->Add(
      "dn: " + SubscriberDn("2901") + "\nobjectClass: umSubscriber\nMailboxNumber: 2901\nnodeID: 0\nsubSeqNo: 41\n\n"
      "dn: " + SubscriberDn("2902") + "\nobjectClass: umSubscriber\nMailboxNumber: 2902\nnodeID: 0\nsubSeqNo: 42\n"
      "umTombstone: 1\n\n"
      "dn: " + SubscriberDn("2903") + "\nobjectClass: umSubscriber\nMailboxNumber: 2903\nnodeID: 0\nsubSeqNo: 43\n"
      "umTombstone: 0\n");
  const std::string root = "ou=subscribers,o=um";
  EXPECT_EQ(driver_->OnObjectIntercepted("(&(nodeId=0)(subSeqNo=41))", root, "vomaxSub"), "SUCCESS");
  ASSERT_EQ(listener_.types, std::vector<int>{MT_CHANGE});
  CNode* node = listener_.nodes.back().get();
  EXPECT_EQ(node->GetName(), "vomaxSub");
  // Never known to the driver: new here.
  EXPECT_EQ(node->GetOpType(), NODE_OP_ADD);
  EXPECT_EQ(node->GetValue("subSeqNo"), "41") << "Ignored attributes are reported too";
  EXPECT_EQ(node->GetValue("quilloID"), "UMTEST");
  int status = 0;
  node->GetValue("objectClass", &status);
  EXPECT_NE(status, 0);

  EXPECT_EQ(driver_->OnObjectIntercepted("(subSeqNo=42)", root, "vomaxSub"), "SUCCESS");
  EXPECT_EQ(listener_.nodes.back()->GetOpType(), NODE_OP_DELETED);
  EXPECT_EQ(driver_->OnObjectIntercepted("(subSeqNo=43)", root, "vomaxSub"), "SUCCESS");
  EXPECT_EQ(listener_.nodes.back()->GetOpType(), NODE_OP_ADD);
  // Reported once, it is known: its next report is a change.
  EXPECT_EQ(driver_->OnObjectIntercepted("(subSeqNo=43)", root, "vomaxSub"), "SUCCESS");
  EXPECT_EQ(listener_.nodes.back()->GetOpType(), NODE_OP_MODIFY);

  listener_.types.clear();
  EXPECT_EQ(driver_->OnObjectIntercepted("(subSeqNo=99)", root, "vomaxSub"), "");
  EXPECT_TRUE(listener_.types.empty());
  EXPECT_EQ(driver_->OnObjectIntercepted("(subSeqNo=41)", "ou=absent,o=um", "vomaxSub"), "LDAP_Failure");
  listener_.answer = -1;
  EXPECT_EQ(driver_->OnObjectIntercepted("(subSeqNo=41)", root, "vomaxSub"), "LDAP_Failure");
}

// The messaging system renames an entry when it renumbers a subscriber;
// the driver knows the entry by its lasting id. A change it reports carries
// the number it replaces, and keeps the name the other stores know (a
// rename on the messaging system is not carried). A removal that names a
// subscriber deletes only an entry of that name (or of the name reported).
TEST_F(TslMsgDriverTest, AReportedChangeCarriesWhatItReplaces) {
  const std::string root = "ou=subscribers,o=um";
  auto modify = [&](const std::string& ldif) {
    const std::string file = ::testing::TempDir() + "/um-modify.ldif";
    std::ofstream(file) << ldif;
    const std::string command = "ldapmodify -x -H " + slapd_->Url() + " -D '" + slapd_->options().root_dn + "' -w '" +
                                slapd_->options().root_password + "' -f " + file + " >/dev/null";
    const int status = std::system(command.c_str());
    std::remove(file.c_str());
    ASSERT_EQ(status, 0) << ldif;
  };
  slapd_->Add("dn: " + SubscriberDn("2921") +
              "\nobjectClass: umSubscriber\nMailboxNumber: 2921\nnodeID: 0\ncn: Old Sub\nsn: Sub\nsubSeqNo: 50\n");
  ASSERT_EQ(driver_->OnObjectIntercepted("(&(nodeId=0)(subSeqNo=50))", root, "vomaxSub"), "SUCCESS");
  EXPECT_EQ(listener_.nodes.back()->GetValue("cn"), "Old Sub");

  modify("dn: " + SubscriberDn("2921") + "\nchangetype: modify\nreplace: cn\ncn: New Sub\n-\nreplace: subSeqNo\nsubSeqNo: 51\n");
  ASSERT_EQ(driver_->OnObjectIntercepted("(&(nodeId=0)(subSeqNo=51))", root, "vomaxSub"), "SUCCESS");
  EXPECT_EQ(listener_.nodes.back()->GetOpType(), NODE_OP_MODIFY);
  EXPECT_EQ(listener_.nodes.back()->GetValue("cn"), "Old Sub");
  EXPECT_TRUE(messages_.Contains("renamed from \"Old Sub\" to \"New Sub\"")) << messages_.All();

  modify("dn: " + SubscriberDn("2921") + "\nchangetype: modrdn\nnewrdn: MailboxNumber=2922\ndeleteoldrdn: 1\n\n" +
         "dn: " + SubscriberDn("2922") + "\nchangetype: modify\nreplace: subSeqNo\nsubSeqNo: 52\n");
  ASSERT_EQ(driver_->OnObjectIntercepted("(&(nodeId=0)(subSeqNo=52))", root, "vomaxSub"), "SUCCESS");
  CNode* renumbered = listener_.nodes.back().get();
  EXPECT_EQ(renumbered->GetValue("MailboxNumber"), "2922");
  int status = 0;
  EXPECT_EQ(renumbered->GetOldValue("MailboxNumber", &status), "2921");
  EXPECT_EQ(renumbered->GetValue("cn"), "Old Sub");

  CContext context;
  auto other = Node("vomaxSub", {{"MailboxNumber", "2922"}, {"cn", "Tom Mover"}}, NODE_OP_DELETED);
  EXPECT_EQ(Exec("DELETED", other.get(), &context), DS_FAILURE);
  EXPECT_EQ(context.Get("_message"),
            SubscriberDn("2922") + " holds \"New Sub\", not \"Tom Mover\": the removal deletes nothing");
  EXPECT_TRUE(DirectoryHasEntry(*slapd_, SubscriberDn("2922")));
  auto own = Node("vomaxSub", {{"MailboxNumber", "2922"}, {"cn", "Old Sub"}}, NODE_OP_DELETED);
  EXPECT_EQ(Exec("DELETED", own.get()), DS_SUCCESS) << messages_.All();
  EXPECT_FALSE(DirectoryHasEntry(*slapd_, SubscriberDn("2922")));
}

// A subscriber renamed on the messaging system is reported under the name
// the other stores know; the host's next process (after a crash) reports it
// so still, from the names kept in the DSM's data folder, and keeps the name
// no more once the entry bears it again. A torn last record is lost, with a
// warning, the file as it was kept aside.
TEST_F(TslMsgDriverTest, ARenamedSubscriberKeepsItsReportedNameInTheNextProcess) {
  const std::string root = "ou=subscribers,o=um";
  nim::test::TempDir data("um-names");
  ASSERT_EQ(setenv("NIMBREL_DSM_DATA", data.path().c_str(), 1), 0);
  auto rename = [&](const std::string& name, int sequence) {
    const std::string file = data.File("rename.ldif");
    std::ofstream(file) << "dn: " << SubscriberDn("2941") << "\nchangetype: modify\nreplace: cn\ncn: " << name
                        << "\n-\nreplace: subSeqNo\nsubSeqNo: " << sequence << "\n";
    const std::string command = "ldapmodify -x -H " + slapd_->Url() + " -D '" + slapd_->options().root_dn + "' -w '" +
                                slapd_->options().root_password + "' -f " + file + " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
  };
  auto poll = [&](TslMsgDriver& driver, int sequence) {
    EXPECT_EQ(driver.OnObjectIntercepted("(&(nodeId=0)(subSeqNo=" + std::to_string(sequence) + "))", root, "vomaxSub"),
              "SUCCESS");
    return listener_.nodes.back()->GetValue("cn");
  };
  slapd_->Add("dn: " + SubscriberDn("2941") +
              "\nobjectClass: umSubscriber\nMailboxNumber: 2941\nnodeID: 0\ncn: Old Sub\nsn: Sub\nsubSeqNo: 70\n");
  {
    auto first = Process();
    EXPECT_EQ(poll(*first, 70), "Old Sub");
    rename("New Sub", 71);
    EXPECT_EQ(poll(*first, 71), "Old Sub");
    first->DetachListener(&listener_);
  }
  // The host crashed; a plain change comes to its next process.
  rename("New Sub", 72);
  {
    auto second = Process();
    EXPECT_EQ(poll(*second, 72), "Old Sub") << messages_.All();
    EXPECT_TRUE(messages_.Contains("renamed from \"Old Sub\" to \"New Sub\"")) << messages_.All();
    // The directory's name written back: nothing left to keep.
    rename("Old Sub", 73);
    EXPECT_EQ(poll(*second, 73), "Old Sub");
    rename("Newer Sub", 74);
    EXPECT_EQ(poll(*second, 74), "Old Sub");
    second->DetachListener(&listener_);
  }
  // A record torn by a crash is lost; what stands before it holds.
  { std::ofstream(data.File("UMTEST.names"), std::ios::app) << "N 12 0000"; }
  rename("Newer Sub", 75);
  {
    auto third = Process();
    EXPECT_TRUE(messages_.Contains(data.File("UMTEST.names") + ": 9 bytes in 1 place")) << messages_.All();
    EXPECT_EQ(poll(*third, 75), "Old Sub");
    rename("Old Sub", 76);
    EXPECT_EQ(poll(*third, 76), "Old Sub");
    rename("Fresh Sub", 77);
    third->DetachListener(&listener_);
  }
  // The name forgotten at 76 stays forgotten: the entry's own name goes.
  auto fourth = Process();
  EXPECT_EQ(poll(*fourth, 77), "Fresh Sub");
  fourth->DetachListener(&listener_);
  unsetenv("NIMBREL_DSM_DATA");
}

// Numbers come round again after a reset: a stale entry that still
// carries a number does not hide the new change that carries it too.
TEST_F(TslMsgDriverTest, EveryEntryCarryingTheNumberIsReported) {
  slapd_->Add(
      "dn: " + SubscriberDn("2911") + "\nobjectClass: umSubscriber\nMailboxNumber: 2911\nnodeID: 0\nsubSeqNo: 7\n\n"
      "dn: " + SubscriberDn("2912") + "\nobjectClass: umSubscriber\nMailboxNumber: 2912\nnodeID: 0\nsubSeqNo: 7\n");
  EXPECT_EQ(driver_->OnObjectIntercepted("(&(nodeId=0)(subSeqNo=7))", "ou=subscribers,o=um", "vomaxSub"), "SUCCESS");
  ASSERT_EQ(listener_.types, (std::vector<int>{MT_CHANGE, MT_CHANGE}));
  std::set<std::string> mailboxes;
  for (const auto& node : listener_.nodes) {
    if (node) mailboxes.insert(node->GetValue("MailboxNumber"));
  }
  EXPECT_EQ(mailboxes, (std::set<std::string>{"2911", "2912"}));
}

// The directory moves a person while the messaging system removes him at
// the old number. Removed before the move came and not yet reported: the
// move writes him at the new number, and the removal of the number he has
// left is not reported as his. Reported before the move came: the
// directory drops him with that removal, so the move writes nothing.
TEST_F(TslMsgDriverTest, AMoveCrossingARemovalAtTheOldNumberEndsOneWay) {
  const std::string root = "ou=subscribers,o=um";
  auto tombstone = [&](const std::string& mailbox, int sequence) {
    const std::string file = ::testing::TempDir() + "/um-tombstone.ldif";
    std::ofstream(file) << "dn: " << SubscriberDn(mailbox) << "\nchangetype: modify\nreplace: umTombstone\n"
                        << "umTombstone: 1\n-\nreplace: subSeqNo\nsubSeqNo: " << sequence << "\n";
    const std::string command = "ldapmodify -x -H " + slapd_->Url() + " -D '" + slapd_->options().root_dn + "' -w '" +
                                slapd_->options().root_password + "' -f " + file + " >/dev/null";
    const int status = std::system(command.c_str());
    std::remove(file.c_str());
    ASSERT_EQ(status, 0);
  };
  auto add = [&](const std::string& mailbox, const std::string& name) {
    auto node = Node("vomaxSub", {{"MailboxNumber", mailbox}, {"nodeID", "0"}, {"cn", name}}, NODE_OP_ADD);
    const int answer = Exec("ADD", node.get());
    ASSERT_TRUE(answer == DS_SUCCESS || answer == DS_SUCCESS_MODIFIED) << messages_.All();
  };
  auto move = [&](const std::string& from, const std::string& to, const std::string& name, CContext* context) {
    auto node = Node("vomaxSub", {{"MailboxNumber", to}, {"nodeID", "0"}, {"cn", name}}, NODE_OP_MODIFY);
    node->SetOldValue("MailboxNumber", from);
    return Exec("MODIFY", node.get(), context);
  };

  add("2961", "Max Cross");
  tombstone("2961", 90);
  CContext moved;
  const int answer = move("2961", "2962", "Max Cross", &moved);
  EXPECT_TRUE(answer == DS_SUCCESS || answer == DS_SUCCESS_MODIFIED) << messages_.All();
  EXPECT_EQ(Values(SubscriberDn("2962"), "cn"), Strings({"Max Cross"}));
  listener_.types.clear();
  EXPECT_EQ(driver_->OnObjectIntercepted("(&(nodeId=0)(subSeqNo=90))", root, "vomaxSub"), "SUCCESS");
  EXPECT_TRUE(listener_.types.empty()) << "the removal of the number he left was reported as his";
  EXPECT_TRUE(messages_.Contains("\"Max Cross\" holds 2962 there")) << messages_.All();

  add("2963", "Rex Rise");
  tombstone("2963", 91);
  EXPECT_EQ(driver_->OnObjectIntercepted("(&(nodeId=0)(subSeqNo=91))", root, "vomaxSub"), "SUCCESS");
  ASSERT_FALSE(listener_.nodes.empty());
  EXPECT_EQ(listener_.nodes.back()->GetOpType(), NODE_OP_DELETED);
  CContext refused;
  EXPECT_EQ(move("2963", "2964", "Rex Rise", &refused), DS_NOT_FOUND) << messages_.All();
  EXPECT_FALSE(DirectoryHasEntry(*slapd_, SubscriberDn("2964")));
  EXPECT_NE(refused.Get("_message").find("\"Rex Rise\" cannot move from 2963 to 2964: he was removed at 2963"),
            std::string::npos)
      << refused.Get("_message");
}

// The messaging system's own subscriber of a directory person's name, added
// and corrected before the poll: the driver never knew the entry, so it is
// new here whatever its timestamps say, reported as an add (which a store
// holding an entry of its name refuses), never as a change of that entry.
TEST_F(TslMsgDriverTest, AnEntryTheDriverNeverKnewIsReportedAsNewWhateverItsTimestamps) {
  slapd_->Add("dn: " + SubscriberDn("3852") +
              "\nobjectClass: umSubscriber\nMailboxNumber: 3852\nnodeID: 0\ncn: Ny Tw32\ndescription: Msg\nsubSeqNo: 200\n");
  // The correction lands in a later second than the add (the servers'
  // timestamps count seconds): corrected until they differ.
  const auto stamp = [&](const std::string& name) {
    const std::string text =
        slapd_->Search(SubscriberDn("3852"), "(objectClass=*)", "base", {"createTimestamp", "modifyTimestamp"});
    const size_t at = text.find(name + ": ");
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at).substr(name.size() + 2);
  };
  for (int tries = 0; stamp("createTimestamp") == stamp("modifyTimestamp"); ++tries) {
    ASSERT_LT(tries, 1000) << "the server's modifyTimestamp never moved on";
    Change("3852", "description", "Msg corrected", 201);
  }
  ASSERT_FALSE(stamp("createTimestamp").empty());
  CNode* added = Polled(*driver_, 201);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->GetOpType(), NODE_OP_ADD);
  EXPECT_EQ(added->GetValue("cn"), "Ny Tw32");
  EXPECT_EQ(added->GetValue("MailboxNumber"), "3852");
  EXPECT_EQ(added->GetValue("description"), "Msg corrected");
  int status = 0;
  EXPECT_EQ(added->GetOldValue("description", &status), "") << "an add replaces nothing";
  // Reported once, it is known: its next change says what it replaces.
  Change("3852", "description", "Msg again", 202);
  CNode* changed = Polled(*driver_, 202);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->GetOpType(), NODE_OP_MODIFY);
  EXPECT_EQ(changed->GetOldValue("description", &status), "Msg corrected");
  EXPECT_EQ(status, nim::protocol::kNodeStatusOk);
}

// The directory renumbers a person while the messaging system changes him
// (not polled yet): the entry written anew at the new number keeps the
// messaging system's newer value and the sequence number that announces it,
// so the poll finds the change there and reports it with the value the
// other stores hold as the one it replaces.
TEST_F(TslMsgDriverTest, AMovedEntryKeepsItsSequenceNumberSoAChangeMadeMeanwhileIsReported) {
  slapd_->Add("dn: " + SubscriberDn("3504") +
              "\nobjectClass: umSubscriber\nMailboxNumber: 3504\nnodeID: 0\ncn: Ro Move\ndescription: Old\n"
              "cos: standard\nsubSeqNo: 210\n");
  ASSERT_NE(Polled(*driver_, 210), nullptr);
  Change("3504", "description", "New1", 211);
  auto renumber = Node("vomaxSub", {{"MailboxNumber", "3505"}, {"cn", "Ro Move"}, {"description", "Old"}}, NODE_OP_MODIFY);
  renumber->SetOldValue("MailboxNumber", "3504");
  EXPECT_EQ(Exec("MODIFY", renumber.get()), DS_SUCCESS) << messages_.All();
  EXPECT_FALSE(DirectoryHasEntry(*slapd_, SubscriberDn("3504")));
  EXPECT_EQ(Values(SubscriberDn("3505"), "description"), Strings({"New1"}));
  EXPECT_EQ(Values(SubscriberDn("3505"), "cos"), Strings({"standard"}));
  EXPECT_EQ(Values(SubscriberDn("3505"), "subSeqNo"), Strings({"211"}));
  CNode* changed = Polled(*driver_, 211);
  ASSERT_NE(changed, nullptr) << "the change made meanwhile is carried by no entry";
  EXPECT_EQ(changed->GetOpType(), NODE_OP_MODIFY);
  EXPECT_EQ(changed->GetValue("MailboxNumber"), "3505");
  EXPECT_EQ(changed->GetValue("cn"), "Ro Move");
  EXPECT_EQ(changed->GetValue("description"), "New1");
  int status = 0;
  EXPECT_EQ(changed->GetOldValue("description", &status), "Old");
  EXPECT_EQ(status, nim::protocol::kNodeStatusOk);
  EXPECT_EQ(changed->GetOldValue("MailboxNumber", &status), "") << "the other stores hold him at 3505 already";
}

// What the driver knew of its entries outlives the host's process: a change
// made while none ran is reported by the next one as a change with what it
// replaces, not as new; an entry added meanwhile is new.
TEST_F(TslMsgDriverTest, AChangeMadeWhileNoProcessRanIsReportedWithWhatItReplaces) {
  nim::test::TempDir data("um-known");
  ASSERT_EQ(setenv("NIMBREL_DSM_DATA", data.path().c_str(), 1), 0);
  slapd_->Add("dn: " + SubscriberDn("3861") +
              "\nobjectClass: umSubscriber\nMailboxNumber: 3861\nnodeID: 0\ncn: Al Down\ndescription: D1\nsubSeqNo: 220\n");
  {
    auto first = Process();
    ASSERT_NE(Polled(*first, 220), nullptr);
    first->DetachListener(&listener_);
  }
  Change("3861", "description", "D2", 221);
  slapd_->Add("dn: " + SubscriberDn("3862") +
              "\nobjectClass: umSubscriber\nMailboxNumber: 3862\nnodeID: 0\ncn: Al Down\ndescription: N1\nsubSeqNo: 222\n");
  Change("3862", "description", "N2", 223);
  auto second = Process();
  CNode* changed = Polled(*second, 221);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->GetOpType(), NODE_OP_MODIFY);
  int status = 0;
  EXPECT_EQ(changed->GetOldValue("description", &status), "D1");
  EXPECT_EQ(status, nim::protocol::kNodeStatusOk);
  CNode* added = Polled(*second, 223);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->GetOpType(), NODE_OP_ADD);
  EXPECT_EQ(added->GetValue("MailboxNumber"), "3862");
  second->DetachListener(&listener_);
  unsetenv("NIMBREL_DSM_DATA");
}

TEST(TslMsgDriverOutage, TestWithTheServerGoneFailsAndClosesTheConnection) {
  MessageRecord messages;
  auto slapd = UmDirectory();
  TslMsgDriver driver("UMTEST", DriverConfig(*slapd, slapd->port()).release());
  driver.Connect();
  ASSERT_EQ(driver.GetStatus().ConnectionStatus(), DSProtocolStatus::CONN_OPEN) << messages.All();
  slapd->Stop();
  auto node = Node("vomaxSub", {{"MailboxNumber", "1"}});
  CNode* result = nullptr;
  CContext context;
  EXPECT_EQ(driver.ExecCommand("TEST", node.get(), result, &context), DS_FAILURE);
  const DSProtocolStatus status = driver.GetStatus();
  EXPECT_EQ(status.ConnectionStatus(), DSProtocolStatus::CONN_CLOSED);
  EXPECT_EQ(status.AgentStatus(), DSProtocolStatus::CONN_CLOSED);
  EXPECT_EQ(status.AgentListening(), 1);
  slapd->Start();
}

TEST(TslMsgDriverOutage, AServerLostInTheMiddleOfASynchronisationFailsIt) {
  MessageRecord messages;
  auto slapd = UmDirectory();
  slapd->Add("dn: " + SubscriberDn("1") + "\nobjectClass: umSubscriber\nMailboxNumber: 1\nnodeID: 0\n\n"
             "dn: " + SubscriberDn("2") + "\nobjectClass: umSubscriber\nMailboxNumber: 2\nnodeID: 0\n");
  TslMsgDriver driver("UMTEST", DriverConfig(*slapd, slapd->port()).release());
  driver.Connect();
  CContext types;
  types.Set("type1", "vomaxSub");
  DSIterator* iterator = driver.GetIterator(&types);
  CNode* first = nullptr;
  ASSERT_TRUE(iterator->ReadObject(first));
  delete first;
  iterator->Skip();
  slapd->Stop();
  CNode* second = nullptr;
  // Thrown, not an end: the host must not take the run for a complete one.
  EXPECT_THROW(iterator->ReadObject(second), DSProtocolException);
  iterator->Release();
  slapd->Start();
}

TEST(TslMsgPlugin, LoadsByTheDriverKeyThroughTheHost) {
  MessageRecord messages;
  auto slapd = UmDirectory();
  DSMProtocol host;
  ASSERT_TRUE(host.LoadProtocol(DriverConfig(*slapd, slapd->port()).release())) << messages.All();
  NodeListener listener;
  host.AttachListener(&listener);
  EXPECT_EQ(host.GetStatus().ConnectionStatus(), DSProtocolStatus::CONN_CLOSED);
  EXPECT_TRUE(host.Connect()) << messages.All();
  EXPECT_EQ(listener.types, std::vector<int>{MT_DEVICE_OPENED});
  EXPECT_EQ(host.GetStatus().ConnectionStatus(), DSProtocolStatus::CONN_OPEN);

  CContext context;
  EXPECT_EQ(host.ExecAgentCommand("COMMIT", &context), DS_SUCCESS);
  host.DetachListener(&listener);
  host.UnloadProtocol();
}

// Commands as the host hands them on: change-descriptor lines parsed into a
// node, the driver's answer and the lines of its result.
TEST(TslMsgPlugin, CommandsTravelAsLinesThroughTheHost) {
  MessageRecord messages;
  auto slapd = UmDirectory();
  slapd->Add("dn: " + SubscriberDn("3001") + "\nobjectClass: umSubscriber\nMailboxNumber: 3001\nnodeID: 0x\ncn: Old\n");
  DSMProtocol host;
  auto config = DriverConfig(*slapd, slapd->port());
  // The host turns an ADD of an existing subscriber into a MODIFY; a MODIFY of an absent one it answers itself.
  config->PutString("_Root_", "Type1", "vomaxSub");
  config->PutString("vomaxSub", "AddModify", "1");
  ASSERT_TRUE(host.LoadProtocol(config.release())) << messages.All();
  NodeListener listener;
  host.AttachListener(&listener);
  ASSERT_TRUE(host.Connect()) << messages.All();

  struct Row {
    const char* op;
    std::vector<std::string> lines;
    int answer;
    const char* present;  // an entry the command leaves in the directory, or ""
    const char* absent;   // an entry it leaves out, or ""
  };
  const std::vector<Row> rows = {
      {"ADD", {"vomaxSub.MailboxNumber=3002", "vomaxSub.nodeID=07", "vomaxSub.cn=New"}, DS_SUCCESS_MODIFIED,
       "MailboxNumber=3002,ou=subscribers,o=um", ""},
      {"ADD", {"vomaxCos.cos=bronze", "vomaxCos.cn=Bronze"}, DS_SUCCESS, "cos=bronze,ou=cos,o=um", ""},
      {"ADD", {"vomaxSub.MailboxNumber=3001", "vomaxSub.nodeID=0y", "vomaxSub.cn=Old", "vomaxSub.description=Written"},
       DS_SUCCESS, "", ""},
      {"MODIFY", {"vomaxSub.MailboxNumber=3003", "vomaxSub.nodeID=0z", "vomaxSub.cn=Added"}, DS_NOT_FOUND, "",
       "MailboxNumber=3003,ou=subscribers,o=um"},
      {"add", {"vomaxSub.MailboxNumber=3004", "vomaxSub.nodeID=0"}, DS_FAILURE, "",
       "MailboxNumber=3004,ou=subscribers,o=um"},
      {"ADD", {"noSuchType.cn=x"}, DS_FAILURE, "", ""},
      {"QUERY", {"vomaxSub.MailboxNumber=3001"}, DS_SUCCESS, "", ""},
      {"QUERY", {"vomaxSub.MailboxNumber=3999"}, DS_NOT_FOUND, "", ""},
      {"TEST", {"vomaxSub.MailboxNumber=3001"}, DS_SUCCESS, "", ""},
      {"TEST", {"vomaxSub.MailboxNumber=3999"}, DS_NOT_FOUND, "", ""},
      {"ADD", {"vomaxSub.MailboxNumber=3005", "vomaxSub.nodeID=0", "vomaxSub.password=12345678901234567"}, DS_FAILURE,
       "", "MailboxNumber=3005,ou=subscribers,o=um"},
  };
  std::map<std::string, std::vector<std::string>> outputs;
  for (const Row& row : rows) {
    std::vector<std::string> out;
    CContext context;
    EXPECT_EQ(host.ExecCommand(row.op, row.lines, out, &context), row.answer) << row.op << " " << row.lines[0];
    if (*row.present) {
      EXPECT_TRUE(DirectoryHasEntry(*slapd, row.present)) << row.present;
    }
    if (*row.absent) {
      EXPECT_FALSE(DirectoryHasEntry(*slapd, row.absent)) << row.absent;
    }
    if (row.answer == DS_FAILURE && row.lines[0].rfind("noSuchType", 0) == 0) {
      EXPECT_EQ(context.Get("DSMErrType"), "DSM");
      EXPECT_EQ(context.Get("_message"), "No schema definition for this object (noSuchType)");
    }
    outputs[std::string(row.op) + " " + row.lines[0]] = out;
  }
  // The new subscriber's read-back reaches the host as lines, without the DSM id.
  const std::vector<std::string>& added = outputs["ADD vomaxSub.MailboxNumber=3002"];
  const std::string all = std::accumulate(added.begin(), added.end(), std::string(), [](std::string a, const std::string& b) {
    return a + b + "\n";
  });
  EXPECT_NE(all.find("vomaxSub.nodeID=07"), std::string::npos) << all;
  EXPECT_EQ(all.find("quilloID"), std::string::npos) << all;
  EXPECT_EQ(AttributeValues(*slapd, SubscriberDn("3001"), "description"), Strings({"Written"}));
  EXPECT_EQ(AttributeValues(*slapd, SubscriberDn("3001"), "nodeID"), Strings({"0x"})) << "an existing entry keeps its node id";
  EXPECT_FALSE(messages.Contains("12345678901234567"));
  host.DetachListener(&listener);
  host.UnloadProtocol();
}

TEST(TslMsgSample, TheSampleConfigurationWritesAndReadsSubscribers) {
  MessageRecord messages;
  auto slapd = UmDirectory();
  auto config = std::make_unique<CWinConfigEx>((std::string(NIMBREL_UM_SAMPLES) + "/um_dsm.cfg").c_str(), 2);
  config->PutInt("Connection", "Port", slapd->port());
  TslMsgDriver driver("UM1", config.release());
  driver.Connect();
  ASSERT_EQ(driver.GetStatus().ConnectionStatus(), DSProtocolStatus::CONN_OPEN) << messages.All();
  auto node = Node("vomaxSub", {{"MailboxNumber", "100"}, {"nodeID", "0"}, {"password", "2468"}, {"secondext", "7,8"}});
  CNode* result = nullptr;
  CContext context;
  ASSERT_EQ(driver.ExecCommand("ADD", node.get(), result, &context), DS_SUCCESS_MODIFIED) << messages.All();
  std::unique_ptr<CNode> read(result);
  EXPECT_EQ(read->GetValue("password"), "2468");
  EXPECT_EQ(read->GetValue("secondext"), "7,8");
  CContext types;
  types.Set("type1", "vomaxSub");
  types.Set("type2", "vomaxCos");
  DSIterator* iterator = driver.GetIterator(&types);
  CNode* object = nullptr;
  ASSERT_TRUE(iterator->ReadObject(object));
  std::unique_ptr<CNode> synced(object);
  EXPECT_EQ(synced->GetValue("quilloID"), "UM1");
  EXPECT_EQ(iterator->Skip(), 0);
  iterator->Release();
}

TEST(TslMsgVectors, CallVectorsAreSavedAndRemovedUnderTheirRoot) {
  MessageRecord messages;
  UmDirectoryOptions options;
  options.extra_schemas = {NIMBREL_LDAP_SCHEMA};
  auto slapd = UmDirectory(options);
  auto config = DriverConfig(*slapd, slapd->port());
  config->PutString("Classes", "Class3", "korvathVectorCall");
  PutType(*config, "korvathVectorCall", {"korvVectorNumber", "korvVectorName"}, "top,korvathvectorcall",
          "ou=vectors,o=um", "korvVectorNumber");
  TslMsgDriver driver("UMTEST", config.release());
  driver.Connect();
  ASSERT_EQ(driver.GetStatus().ConnectionStatus(), DSProtocolStatus::CONN_OPEN) << messages.All();
  slapd->Add("dn: ou=vectors,o=um\nobjectClass: organizationalUnit\nou: vectors\n");
  auto node = Node("KORVATHVECTORCALL", {{"korvVectorNumber", "12"}, {"korvVectorName", "Sales"}});
  CNode* result = nullptr;
  CContext context;
  EXPECT_EQ(driver.ExecCommand("ADD", node.get(), result, &context), DS_SUCCESS) << messages.All();
  EXPECT_TRUE(DirectoryHasEntry(*slapd, "korvVectorNumber=12,ou=vectors,o=um"));
  EXPECT_EQ(driver.ExecCommand("TEST", node.get(), result, &context), DS_FAILURE);
  EXPECT_EQ(driver.ExecCommand("DELETED", node.get(), result, &context), DS_SUCCESS) << messages.All();
  EXPECT_FALSE(DirectoryHasEntry(*slapd, "korvVectorNumber=12,ou=vectors,o=um"));
}

}  // namespace

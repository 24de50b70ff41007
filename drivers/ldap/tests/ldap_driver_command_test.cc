#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <thread>

#include "driver/vdn_native_name.h"
#include "ldap_driver_test_support.h"

using nim::protocol::CContext;
using nim::protocol::CNode;
using nim::protocol::CWinConfigEx;
using nim::protocol::DS_ALREADY_EXISTS;
using nim::protocol::DS_FAILURE;
using nim::protocol::DS_NOT_FOUND;
using nim::protocol::DS_SUCCESS;
using nim::protocol::DS_SUCCESS_MODIFIED;
using nim::protocol::DSIterator;
using nim::protocol::DSProtocolException;
using nim::protocol::DSProtocolResult;
using nim::protocol::DSProtocolStatus;
using nim::protocol::NODE_OP_ADD;
using nim::protocol::NODE_OP_MODIFY;
using nim::protocol::NODE_OP_NONE;
using nim::protocol::NodeOpType;

using namespace nim::ldap;

namespace nim::test {
namespace {

// The whole directory below o=test, entry by entry: each DN with its
// attribute lines in order, whatever order the server lists entries in.
std::map<std::string, std::vector<std::string>> DirectoryContents(Slapd& slapd) {
  std::map<std::string, std::vector<std::string>> entries;
  std::vector<std::string> lines;
  std::string text = slapd.Search("o=test", "(objectClass=*)", "sub");
  size_t at = 0;
  auto flush = [&] {
    if (lines.empty()) return;
    std::string dn = lines.front();
    std::sort(lines.begin() + 1, lines.end());
    entries[dn] = std::vector<std::string>(lines.begin() + 1, lines.end());
    lines.clear();
  };
  while (at <= text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty()) {
      flush();
    } else if (line[0] == ' ' && !lines.empty()) {
      lines.back() += line.substr(1);  // a folded line goes on
    } else {
      lines.push_back(line);
    }
  }
  flush();
  return entries;
}

class DriverCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    slapd_ = std::make_unique<Slapd>(DirectoryOptions());
    slapd_->Add(
        "dn: ou=people,o=test\nobjectClass: organizationalUnit\nou: people\n\n"
        "dn: cn=old,ou=people,o=test\nobjectClass: top\nobjectClass: person\nobjectClass: inetOrgPerson\ncn: old\nsn: Before\n"
        "mail: old@example.com\n\n"
        "dn: cn=phone,cn=old,ou=people,o=test\nobjectClass: top\nobjectClass: device\ncn: phone\n");
    driver_ = std::make_unique<LDAPDriver>("LDAPTEST", DriverConfig(*slapd_).release());
    driver_->Connect();
    ASSERT_TRUE(driver_->GetStatus().ConnectionOk()) << messages_.All();
  }

  DSProtocolResult Exec(const char* op, CNode* node, CContext& context) {
    CNode* result = nullptr;
    const DSProtocolResult r = driver_->ExecCommand(op, node, result, &context);
    delete result;
    return r;
  }
  std::string Read(const std::string& dn) { return slapd_->Search(dn, "(objectClass=*)", "base"); }

  MessageRecord messages_;
  std::unique_ptr<Slapd> slapd_;
  std::unique_ptr<LDAPDriver> driver_;
};

TEST_F(DriverCommandTest, AddAndModifyFollowWhetherTheEntryExists) {
  const struct {
    const char* op;
    const char* cn;
    const char* sn_was;  // the value a change of an entry its store held replaces
  } cases[] = {{"ADD", "old", ""}, {"MODIFY", "new", ""}, {"ADD", "added", ""}, {"MODIFY", "old", "After ADD"}};
  for (const auto& c : cases) {
    auto node = UserNode(c.cn, std::string("After ") + c.op);
    if (*c.sn_was) node->SetOldValue("sn", c.sn_was);
    CContext context;
    EXPECT_EQ(Exec(c.op, node.get(), context), DS_SUCCESS) << c.op << " " << c.cn << "\n" << messages_.All();
    EXPECT_NE(Read(std::string("cn=") + c.cn + ",ou=people,o=test").find(std::string("sn: After ") + c.op),
              std::string::npos)
        << c.op << " " << c.cn;
  }
  EXPECT_TRUE(HasEntry(*slapd_, "cn=phone,cn=old,ou=people,o=test")) << "a plain modify keeps subordinates";
}

// A change from another store carrying the value it replaces was made
// against that value: it is written where the directory still holds it (one
// of several numbers too), and refused, naming the person and both values,
// where the directory's own change came first.
TEST_F(DriverCommandTest, AChangeMadeAgainstAValueTheDirectoryNoLongerHoldsIsRefused) {
  slapd_->Add("dn: cn=Pia Two,ou=people,o=test\nobjectClass: top\nobjectClass: person\nobjectClass: inetOrgPerson\n"
              "cn: Pia Two\nsn: Two\ntelephoneNumber: 5402\n\n"
              "dn: cn=Tri Nums,ou=people,o=test\nobjectClass: top\nobjectClass: person\nobjectClass: inetOrgPerson\n"
              "cn: Tri Nums\nsn: Nums\ntelephoneNumber: 5621\ntelephoneNumber: 5622\n");
  const struct {
    const char* cn;
    const char* sn;
    const char* from;
    const char* to;
    DSProtocolResult answer;
    const char* held_after;
  } cases[] = {
      {"Pia Two", "Two", "5401", "5403", DS_NOT_FOUND, "telephoneNumber: 5402"},
      {"Pia Two", "Two", "5402", "5404", DS_SUCCESS, "telephoneNumber: 5404"},
      {"Tri Nums", "Nums", "5622", "5629", DS_SUCCESS, "telephoneNumber: 5629"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cn);
    auto node = UserNode(c.cn, c.sn);
    node->SetValue("telephoneNumber", c.to);
    node->SetOldValue("telephoneNumber", c.from);
    node->SetValue("mail", "after@example.com");
    node->SetValue("mail.opType", "ADD");
    node->SetOpType(NODE_OP_MODIFY);
    CContext context;
    EXPECT_EQ(Exec("MODIFY", node.get(), context), c.answer) << messages_.All();
    const std::string now = Read(std::string("cn=") + c.cn + ",ou=people,o=test");
    EXPECT_NE(now.find(c.held_after), std::string::npos) << now;
    // A refused change writes nothing of itself.
    EXPECT_EQ(now.find("mail: after@example.com") != std::string::npos, c.answer == DS_SUCCESS) << now;
  }
  EXPECT_TRUE(messages_.Contains("\"Pia Two\": the change of telephoneNumber from 5401 to 5403 is refused: the "
                                 "directory holds 5402 now"))
      << messages_.All();
}

// A change from another store that marks what it changed (the value it
// replaces, or an operation of the value's own) writes only that: a value
// it carries as its store held it never overwrites what the directory holds
// (a directory renumber crossing an sn change there); the directory's value
// goes on with the change. A change that marks nothing, and a
// synchronisation, are written whole.
TEST_F(DriverCommandTest, AValueAChangeLeavesAsItWasNeverOverwritesTheDirectorys) {
  const struct {
    const char* cn;
    const char* sn;
    const char* sn_was;  // "": sn carries no old value
    const char* number;
    const char* number_was;
    const char* number_op;  // an operation of the value's own, or ""
    bool synchronising;
    DSProtocolResult answer;
    const char* sn_after;
    const char* number_after;
  } cases[] = {
      // the messaging system's sn change, with its number as it held it
      {"Sol One", "Uno", "One", "6033", "", "", false, DS_SUCCESS_MODIFIED, "Uno", "6039"},
      // the same number given as the one it replaces: unchanged too
      {"Sol Two", "Uno", "One", "6033", "6033", "", false, DS_SUCCESS_MODIFIED, "Uno", "6039"},
      // a renumber there, with an sn the directory has changed since
      {"Sol Three", "Old", "", "6040", "6039", "", false, DS_SUCCESS_MODIFIED, "One", "6040"},
      // a renumber the directory holds already (delivered again after its
      // answer was lost): nothing to refuse
      {"Sol Eight", "Uno", "One", "6039", "6033", "", false, DS_SUCCESS, "Uno", "6039"},
      // a renumber from a number the directory no longer holds, to another
      {"Sol Nine", "Uno", "One", "6040", "6033", "", false, DS_NOT_FOUND, "One", "6039"},
      // nothing outdated: everything the change carries is written
      {"Sol Four", "Uno", "One", "6039", "", "", false, DS_SUCCESS, "Uno", "6039"},
      // a number the change adds is its own
      {"Sol Five", "Uno", "One", "6050", "", "ADD", false, DS_SUCCESS, "Uno", "6050"},
      // a change that marks nothing tells nothing of what it changed: where
      // the directory holds other values, nothing but the name ties it to
      // this person (a namesake's entry there), and it is refused as an add
      // of that name is; one whose values the directory holds goes on
      {"Sol Six", "Uno", "", "6033", "", "", false, DS_ALREADY_EXISTS, "One", "6039"},
      {"Sol Ten", "Uno", "", "6039", "", "", false, DS_ALREADY_EXISTS, "One", "6039"},
      {"Sol Eleven", "One", "", "6039", "", "", false, DS_SUCCESS, "One", "6039"},
      // a synchronisation is written whole
      {"Sol Seven", "Uno", "One", "6033", "", "", true, DS_SUCCESS, "Uno", "6033"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cn);
    slapd_->Add(std::string("dn: cn=") + c.cn +
                ",ou=people,o=test\nobjectClass: top\nobjectClass: person\nobjectClass: inetOrgPerson\ncn: " + c.cn +
                "\nsn: One\ntelephoneNumber: 6039\n");
    auto node = UserNode(c.cn, c.sn);
    if (*c.sn_was) node->SetOldValue("sn", c.sn_was);
    node->SetValue("telephoneNumber", c.number);
    if (*c.number_was) node->SetOldValue("telephoneNumber", c.number_was);
    if (*c.number_op) node->SetValue("telephoneNumber.opType", c.number_op);
    if (c.synchronising) node->SetValue("opTypeX", "SYNC_IN_PROGRESS");
    CContext context;
    CNode* answer = nullptr;
    EXPECT_EQ(driver_->ExecCommand("MODIFY", node.get(), answer, &context), c.answer) << messages_.All();
    std::unique_ptr<CNode> answered(answer);
    const std::string now = Read(std::string("cn=") + c.cn + ",ou=people,o=test");
    EXPECT_NE(now.find(std::string("sn: ") + c.sn_after + "\n"), std::string::npos) << now;
    EXPECT_NE(now.find(std::string("telephoneNumber: ") + c.number_after + "\n"), std::string::npos) << now;
    ASSERT_EQ(answered != nullptr, c.answer == DS_SUCCESS_MODIFIED);
    if (!answered) continue;
    // The answer holds what the directory kept, and nothing else.
    const bool kept_number = std::string(c.number_after) != c.number;
    EXPECT_EQ(answered->GetValue("telephoneNumber"), kept_number ? c.number_after : "");
    EXPECT_EQ(answered->GetValue("sn"), kept_number ? "" : c.sn_after);
  }
  EXPECT_TRUE(messages_.Contains("\"Sol One\": telephoneNumber 6033, which the change from another store carries as "
                                 "that store held it, is not written over the directory's 6039"))
      << messages_.All();
  EXPECT_TRUE(messages_.Contains("\"Sol Six\" from another store is not written: the change gives no value it "
                                 "replaces, and the directory's \"Sol Six\" holds other values (sn \"One\", not "
                                 "\"Uno\", telephoneNumber \"6039\", not \"6033\"); nothing but the name ties the change "
                                 "to him, so it is taken for another person's of that name"))
      << messages_.All();
}

// The messaging system's own subscriber of a directory person's name (a
// namesake), which its driver reported as new and the directory refused:
// its later changes, with or without the values they replace, write nothing
// over the directory's person, and the line says whose change it is.
TEST_F(DriverCommandTest, ANamesakesChangesNeverWriteOverTheDirectorysPerson) {
  slapd_->Add("dn: cn=Ny Tw32,ou=people,o=test\nobjectClass: top\nobjectClass: person\nobjectClass: inetOrgPerson\n"
              "cn: Ny Tw32\nsn: Dir\ntelephoneNumber: 3851\n");
  const struct {
    const char* what;
    const char* sn_was;  // "": the change gives no value it replaces
    const char* sn;
    DSProtocolResult answer;
    const char* line;
  } cases[] = {
      {"a correction of its add before the poll", "", "Msg", DS_ALREADY_EXISTS,
       "\"Ny Tw32\" from another store is not written: the change gives no value it replaces, and the directory's "
       "\"Ny Tw32\" holds other values (sn \"Dir\", not \"Msg\", telephoneNumber \"3851\", not \"3852\")"},
      {"its sn changed later", "Msg", "Msg2", DS_NOT_FOUND,
       "\"Ny Tw32\": the change of sn from Msg to Msg2 is refused: the directory holds Dir, and the change gives "
       "telephoneNumber 3852 (the directory's: 3851): it is taken for the change of another person of that name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto node = UserNode("Ny Tw32", c.sn, NODE_OP_MODIFY);
    node->SetValue("telephoneNumber", "3852");
    if (*c.sn_was) node->SetOldValue("sn", c.sn_was);
    CContext context;
    EXPECT_EQ(Exec("MODIFY", node.get(), context), c.answer) << messages_.All();
    const std::string now = Read("cn=Ny Tw32,ou=people,o=test");
    EXPECT_NE(now.find("sn: Dir\n"), std::string::npos) << now;
    EXPECT_NE(now.find("telephoneNumber: 3851\n"), std::string::npos) << now;
    EXPECT_EQ(now.find("3852"), std::string::npos) << now;
    EXPECT_NE(context.Get("_message").find(c.line), std::string::npos) << context.Get("_message");
    EXPECT_EQ(context.Get("DSMErrType"), "DSM");
  }
}

// A change of an entry its store held (it carries a value it replaces) finds
// the entry removed from the directory: it is refused with a line naming
// him, whether it comes as a modify or, turned so by its type's policy, as
// an add; a change that replaces nothing adds the entry the directory lacks.
TEST_F(DriverCommandTest, AChangeOfAnEntryTheDirectoryNoLongerHoldsIsRefused) {
  const struct {
    const char* cn;
    const char* op;
    NodeOpType node_op;
    const char* replaced;
    DSProtocolResult answer;
  } cases[] = {
      {"Gone One", "MODIFY", NODE_OP_MODIFY, "6033", DS_NOT_FOUND},
      {"Gone Two", "ADD", NODE_OP_NONE, "6033", DS_NOT_FOUND},
      {"New One", "MODIFY", NODE_OP_NONE, "", DS_SUCCESS},
      {"New Two", "ADD", NODE_OP_ADD, "", DS_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cn);
    auto node = UserNode(c.cn, "Gone", c.node_op);
    node->SetValue("telephoneNumber", "6034");
    if (*c.replaced) node->SetOldValue("telephoneNumber", c.replaced);
    CContext context;
    EXPECT_EQ(Exec(c.op, node.get(), context), c.answer) << messages_.All();
    EXPECT_EQ(HasEntry(*slapd_, std::string("cn=") + c.cn + ",ou=people,o=test"), c.answer == DS_SUCCESS);
    if (c.answer == DS_SUCCESS) continue;
    const std::string line = std::string("\"") + c.cn +
                             "\": the change of telephoneNumber from 6033 to 6034 is refused: the directory holds no \"" +
                             c.cn + "\" now";
    EXPECT_NE(context.Get("_message").find(line), std::string::npos) << context.Get("_message");
    EXPECT_TRUE(messages_.Contains(line)) << messages_.All();
  }
}

TEST_F(DriverCommandTest, OperationTextsAreExactAndUnknownOnesWriteNothing) {
  for (const char* op : {"add", "SYNCH", "Modify", ""}) {
    auto node = UserNode("nobody", "x");
    CContext context;
    EXPECT_EQ(Exec(op, node.get(), context), DS_FAILURE) << op;
  }
  EXPECT_FALSE(HasEntry(*slapd_, "cn=nobody,ou=people,o=test"));
}

TEST_F(DriverCommandTest, FailuresAreReportedInTheContext) {
  const struct {
    const char* type;
    const char* message;
  } cases[] = {
      {"gadget", "No class definition for object gadget"},
      // staff entries live below a level named by their ou, which is missing here.
      {"staff", "No root specified for object staff"},
  };
  for (const auto& c : cases) {
    LDAPObjectNode node(c.type);
    node.SetValue("cn", "x");
    node.SetValue("sn", "x");
    CContext context;
    EXPECT_EQ(Exec("ADD", &node, context), DS_FAILURE) << c.type;
    EXPECT_EQ(context.Get("_message"), c.message);
    EXPECT_EQ(context.Get("DSMErrType"), "DSM");
  }
  EXPECT_FALSE(HasEntry(*slapd_, "cn=x,ou=staff,o=test")) << "never one level too high";

  LDAPObjectNode staff("staff");
  staff.SetValue("cn", "x");
  staff.SetValue("sn", "x");
  staff.SetValue("ou", "Sales");
  CContext context;
  EXPECT_EQ(Exec("ADD", &staff, context), DS_SUCCESS) << messages_.All();
  EXPECT_TRUE(HasEntry(*slapd_, "cn=x,ou=Sales,ou=staff,o=test"));
}

TEST_F(DriverCommandTest, NestedObjectsAreWrittenUnderTheirParent) {
  auto node = UserNode("owner", "Owner", NODE_OP_ADD);
  node->SetValue("device<cn:\"desk\">.serialNumber", "SN-1");
  node->SetValue("device<cn:\"lab\">.serialNumber", "SN-2");
  CContext context;
  ASSERT_EQ(Exec("ADD", node.get(), context), DS_SUCCESS) << messages_.All();
  EXPECT_NE(Read("cn=desk,cn=owner,ou=people,o=test").find("serialNumber: SN-1"), std::string::npos);
  EXPECT_NE(Read("cn=lab,cn=owner,ou=people,o=test").find("serialNumber: SN-2"), std::string::npos);
}

TEST_F(DriverCommandTest, DeletedLeavesEmptyTheirAttributeButNotTheName) {
  auto node = UserNode("old", "Before", NODE_OP_MODIFY);
  node->SetValue("mail", "old@example.com");
  node->SetValue("mail.opType", "DELETED");
  node->SetValue("cn.opType", "DELETED");
  CContext context;
  ASSERT_EQ(Exec("MODIFY", node.get(), context), DS_SUCCESS) << messages_.All();
  const std::string entry = Read("cn=old,ou=people,o=test");
  EXPECT_EQ(entry.find("mail:"), std::string::npos) << entry;
  EXPECT_NE(entry.find("cn: old"), std::string::npos);

  auto gone = UserNode("old", "Before");
  CContext deleted;
  EXPECT_EQ(Exec("DELETED", gone.get(), deleted), DS_SUCCESS) << messages_.All();
  EXPECT_FALSE(HasEntry(*slapd_, "cn=old,ou=people,o=test"));
}

TEST_F(DriverCommandTest, ReplicateRecreatesTheEntryWithoutItsSubordinates) {
  auto node = UserNode("old", "Again", NODE_OP_MODIFY);
  node->SetValue("Replicate", "TRUE");
  CContext context;
  ASSERT_EQ(Exec("MODIFY", node.get(), context), DS_SUCCESS) << messages_.All();
  const std::string entry = Read("cn=old,ou=people,o=test");
  EXPECT_NE(entry.find("sn: Again"), std::string::npos);
  EXPECT_EQ(entry.find("mail:"), std::string::npos) << "a new entry keeps nothing of the old one";
  EXPECT_FALSE(HasEntry(*slapd_, "cn=phone,cn=old,ou=people,o=test"));
}

TEST_F(DriverCommandTest, AFailedRecreationPutsTheOldEntryBack) {
  auto node = UserNode("old", "Again", NODE_OP_MODIFY);
  node->SetValue("Replicate", "true");
  node->SetValue("mail", "n\xC3\xB8t-ascii@example.com");  // mail takes ASCII only: the add fails
  CContext context;
  EXPECT_EQ(Exec("MODIFY", node.get(), context), DS_FAILURE);
  EXPECT_NE(context.Get("_message").find("restored"), std::string::npos) << context.Get("_message");
  const std::string entry = Read("cn=old,ou=people,o=test");
  EXPECT_NE(entry.find("sn: Before"), std::string::npos) << entry;
  EXPECT_NE(entry.find("mail: old@example.com"), std::string::npos);
  EXPECT_TRUE(HasEntry(*slapd_, "cn=phone,cn=old,ou=people,o=test"));
}

TEST_F(DriverCommandTest, QueryAndTestReadTheDirectory) {
  slapd_->Add("dn: cn=multi,ou=people,o=test\nobjectClass: top\nobjectClass: person\nobjectClass: inetOrgPerson\ncn: multi\nsn: M\n"
              "telephoneNumber: 1\ntelephoneNumber: 2\nuserPassword: hidden\n");
  auto multi = UserNode("multi", "");
  CNode* result = nullptr;
  CContext context;
  ASSERT_EQ(driver_->ExecCommand("QUERY", multi.get(), result, &context), DS_SUCCESS) << messages_.All();
  ASSERT_NE(result, nullptr);
  std::unique_ptr<CNode> owned(result);
  EXPECT_EQ(result->GetName(), "user");
  EXPECT_EQ(result->GetValue("sn"), "M");
  EXPECT_EQ(result->GetValue("telephoneNumber"), "1");
  int status = 0;
  result->GetValue("userPassword", &status);
  EXPECT_NE(status, 0) << "ignored attributes stay out";

  // The look-up for an add from another store that finds an entry of its
  // name holding other values (another person of that name, perhaps) names
  // it: that add is refused as existing; one holding the same says nothing.
  for (const char* sn : {"M", "Other"}) {
    auto add = UserNode("multi", sn);
    add->SetOpType(NODE_OP_ADD);
    CNode* held = nullptr;
    EXPECT_EQ(driver_->ExecCommand("QUERY", add.get(), held, &context), DS_SUCCESS);
    delete held;
  }
  EXPECT_EQ(messages_.Count("\"multi\" from another store is not added: the directory holds an entry of that name with "
                            "other values (sn \"M\", not \"Other\")"),
            1)
      << messages_.All();
  EXPECT_EQ(messages_.Count("is not added"), 1) << messages_.All();

  auto missing = UserNode("missing", "");
  CNode* none = nullptr;
  EXPECT_EQ(driver_->ExecCommand("QUERY", missing.get(), none, &context), DS_NOT_FOUND);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(driver_->ExecCommand("TEST", multi.get(), none, &context), DS_SUCCESS);
  EXPECT_EQ(driver_->ExecCommand("TEST", missing.get(), none, &context), DS_NOT_FOUND);
}

TEST_F(DriverCommandTest, ALostServerFailsTheWriteAndShowsInTheStatus) {
  slapd_->Stop();
  auto node = UserNode("late", "x");
  CContext context;
  EXPECT_EQ(Exec("ADD", node.get(), context), DS_FAILURE);
  EXPECT_EQ(driver_->GetStatus().ConnectionStatus(), DSProtocolStatus::CONN_CLOSED);
  slapd_->Start();
  driver_->Connect();
  EXPECT_TRUE(driver_->GetStatus().ConnectionOk());
  EXPECT_EQ(Exec("ADD", node.get(), context), DS_SUCCESS) << messages_.All();
}

// A write that follows a delete (the start of a line synchronisation, a
// second voice-mail modify) and fails puts back what the delete removed.
TEST_F(DriverCommandTest, AFailedWriteAfterADeletePutsTheEntriesBack) {
  slapd_->Add(
      "dn: ou=lines,o=test\nobjectClass: organizationalUnit\nou: lines\n\n"
      "dn: ou=pbx1,ou=lines,o=test\nobjectClass: organizationalUnit\nou: pbx1\n\n"
      "dn: cn=stale,ou=pbx1,ou=lines,o=test\nobjectClass: top\nobjectClass: device\ncn: stale\n\n"
      "dn: ou=vm,o=test\nobjectClass: organizationalUnit\nou: vm\n\n"
      "dn: cn=box,ou=vm,o=test\nobjectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\n"
      "objectClass: inetOrgPerson\ncn: box\nsn: Box\nmail: box@example.com\n");
  const struct {
    const char* type;
    const char* op;
    std::vector<std::pair<const char*, const char*>> values;
    DSProtocolResult result;
    std::vector<const char*> present;
    std::vector<const char*> absent;
  } cases[] = {
      // serialNumber takes printable characters only.
      {"line",
       "ADD",
       {{"cn", "4101"}, {"korvid", "1"}, {"opTypeX", "SYNC_BEGIN"}, {"serialNumber", "bad@value"}},
       DS_FAILURE,
       {"cn=stale,ou=pbx1,ou=lines,o=test"},
       {"cn=4101,ou=pbx1,ou=lines,o=test"}},
      {"line",
       "ADD",
       {{"cn", "4101"}, {"korvid", "1"}, {"opTypeX", "SYNC_BEGIN"}, {"serialNumber", "SN 1"}},
       DS_SUCCESS,
       {"cn=4101,ou=pbx1,ou=lines,o=test"},
       {"cn=stale,ou=pbx1,ou=lines,o=test"}},
      // mail takes ASCII only.
      {"vomaxsub",
       "MODIFY",
       {{"cn", "box"}, {"sn", "New"}, {"mail", "b\xC3\xB8x@example.com"}},
       DS_FAILURE,
       {"cn=box,ou=vm,o=test"},
       {}},
  };
  for (const auto& c : cases) {
    LDAPObjectNode node(c.type);
    for (const auto& [name, value] : c.values) node.SetValue(name, value);
    CContext context;
    EXPECT_EQ(Exec(c.op, &node, context), c.result) << c.type << "\n" << messages_.All();
    if (c.result == DS_FAILURE) {
      EXPECT_NE(context.Get("_message").find("were restored"), std::string::npos) << context.Get("_message");
    }
    for (const char* dn : c.present) EXPECT_TRUE(HasEntry(*slapd_, dn)) << dn;
    for (const char* dn : c.absent) EXPECT_FALSE(HasEntry(*slapd_, dn)) << dn;
  }
  EXPECT_NE(Read("cn=box,ou=vm,o=test").find("sn: Box"), std::string::npos);
}

TEST_F(DriverCommandTest, AHexadecimalNativeNameIsStoredAsText) {
  std::string name;
  for (int i = 0; i < 27; ++i) name += "\xE2\x82\xAC";
  std::array<std::string, VDNNativeName::kParts> parts;
  VDNNativeName::SplitToParts(name, parts);
  LDAPObjectNode line("line");
  line.SetValue("cn", "4102");
  line.SetValue("korvid", "2");
  for (int i = 0; i < VDNNativeName::kParts; ++i) {
    line.SetValue("korvVDNNativeName" + std::to_string(i + 1), parts[i]);
  }
  CContext context;
  ASSERT_EQ(Exec("ADD", &line, context), DS_SUCCESS) << messages_.All();
  std::vector<std::string> classes, names, values;
  ASSERT_TRUE(driver_->Store().ReadEntry("cn=4102,ou=pbx2,ou=lines,o=test", classes, names, values));
  std::map<std::string, std::string> stored;
  for (size_t i = 0; i < names.size(); ++i) stored[names[i]] = values[i];
  EXPECT_EQ(stored["korvVDNNativeName1"], name);
  EXPECT_EQ(stored.count("korvVDNNativeName2"), 0u);
}

TEST_F(DriverCommandTest, CommandsAndReadsWaitForTheDriverLock) {
  CContext request;
  request.Set("type1", "user");
  DSIterator* iterator = driver_->GetIterator(&request);
  LDAPDriver::LockTimeouts quick;
  quick.command = std::chrono::milliseconds(20);
  driver_->SetLockTimeouts(quick);
  {
    // Another thread (a trigger thread) works on the directory meanwhile.
    std::unique_lock<std::timed_mutex> busy(driver_->DriverLock());
    std::thread([&] {
      auto node = UserNode("waits", "x");
      CContext context;
      EXPECT_EQ(Exec("ADD", node.get(), context), DS_FAILURE);
      // A read that cannot be made fails the synchronisation; it does not end it.
      CNode* object = nullptr;
      EXPECT_THROW(iterator->ReadObject(object), DSProtocolException);
    }).join();
  }
  EXPECT_EQ(messages_.Count("Timeout waiting for LDAP resources"), 2) << messages_.All();
  CNode* object = nullptr;
  EXPECT_EQ(iterator->ReadObject(object), 1);
  delete object;
  iterator->Release();
}

// The write-back of a change the trigger agent reported goes through the
// changing user's store and tells the agent the object's new name.
TEST_F(DriverCommandTest, WriteBackReportsARenamedObject) {
  driver_->SetAgentStore(std::make_unique<LDAPStore>(driver_->Store(), nullptr, nullptr));
  driver_->SetLastTransactionId("12");
  const struct {
    const char* tid;
    const char* commit;
    const char* value;
    const char* newdn;
  } cases[] = {
      {"12", "Modified", "renamed", "renamed"},
      {"12", "modified", "OLD", ""},  // the same name in another case
      {"13", "modified", "renamed", ""},  // not the write-back of that change
      {"12", "", "renamed", ""},
  };
  for (const auto& c : cases) {
    auto node = UserNode(c.value, "x", NODE_OP_MODIFY);
    node->SetOldValue("cn", "old");
    CContext context;
    context.Set("_tid", c.tid);
    context.Set("_commit", c.commit);
    EXPECT_EQ(Exec("MODIFY", node.get(), context), DS_SUCCESS) << messages_.All();
    EXPECT_EQ(context.Get("_newdn"), c.newdn) << c.tid << " " << c.commit << " " << c.value;
  }
}

TEST_F(DriverCommandTest, ANestedFailureAfterTheClearingOfASynchronisationPutsTheOldLinesBack) {
  slapd_->Add(
      "dn: ou=lines,o=test\nobjectClass: organizationalUnit\nou: lines\n\n"
      "dn: ou=pbx1,ou=lines,o=test\nobjectClass: organizationalUnit\nou: pbx1\n\n"
      "dn: cn=4001,ou=pbx1,ou=lines,o=test\nobjectClass: top\nobjectClass: device\ncn: 4001\nserialNumber: A\n\n"
      "dn: cn=port,cn=4001,ou=pbx1,ou=lines,o=test\nobjectClass: top\nobjectClass: device\ncn: port\n");
  const auto before = DirectoryContents(*slapd_);
  LDAPObjectNode node("line");
  node.SetValue("cn", "4101");
  node.SetValue("korvid", "1");
  node.SetValue("opTypeX", "SYNC_BEGIN");
  node.SetValue("serialNumber", "SN 1");
  node.SetValue("device<cn:\"handset\">.serialNumber", "bad@value");
  CContext context;
  EXPECT_EQ(Exec("ADD", &node, context), DS_FAILURE);
  EXPECT_EQ(DirectoryContents(*slapd_), before) << messages_.All();
}

TEST_F(DriverCommandTest, ANestedFailureInARecreationLeavesTheDirectoryAsItWas) {
  const auto before = DirectoryContents(*slapd_);
  ASSERT_EQ(before.count("dn: cn=phone,cn=old,ou=people,o=test"), 1u);
  auto node = UserNode("old", "Again", NODE_OP_MODIFY);
  node->SetValue("Replicate", "true");
  node->SetValue("device<cn:\"desk\">.serialNumber", "SN-1");
  node->SetValue("device<cn:\"lab\">.serialNumber", "bad@value");  // printable characters only: refused
  CContext context;
  EXPECT_EQ(Exec("MODIFY", node.get(), context), DS_FAILURE);
  EXPECT_NE(context.Get("_message").find("were restored"), std::string::npos) << context.Get("_message");
  EXPECT_EQ(DirectoryContents(*slapd_), before) << messages_.All();
}

// The clearing at the start of a synchronisation of lines, and what follows
// it, done as a writer that may not delete one of the lines.
class SyncBeginClearingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Slapd::Options options = DirectoryOptions();
    options.acls = {"access to dn.exact=\"cn=locked,ou=pbx2,ou=lines,o=test\" by * read",
                    "access to * by dn.exact=\"cn=writer,o=test\" write by * read"};
    slapd_ = std::make_unique<Slapd>(options);
    slapd_->Add(
        "dn: cn=writer,o=test\nobjectClass: person\ncn: writer\nsn: w\nuserPassword: pw\n\n"
        "dn: ou=lines,o=test\nobjectClass: organizationalUnit\nou: lines\n\n"
        "dn: ou=pbx1,ou=lines,o=test\nobjectClass: organizationalUnit\nou: pbx1\n\n"
        "dn: cn=4001,ou=pbx1,ou=lines,o=test\nobjectClass: top\nobjectClass: device\ncn: 4001\nserialNumber: A\n\n"
        "dn: cn=port,cn=4001,ou=pbx1,ou=lines,o=test\nobjectClass: top\nobjectClass: device\ncn: port\n\n"
        "dn: cn=4002,ou=pbx1,ou=lines,o=test\nobjectClass: top\nobjectClass: device\ncn: 4002\n"
        "description: second\n\n"
        "dn: ou=pbx2,ou=lines,o=test\nobjectClass: organizationalUnit\nou: pbx2\n\n"
        "dn: cn=locked,ou=pbx2,ou=lines,o=test\nobjectClass: top\nobjectClass: device\ncn: locked\n");
    std::unique_ptr<CWinConfigEx> config = DriverConfig(*slapd_);
    config->PutString("Connection", "User", "cn=writer,o=test");
    config->PutString("Connection", "Password", "pw");
    driver_ = std::make_unique<LDAPDriver>("LDAPTEST", config.release());
    driver_->Connect();
    ASSERT_TRUE(driver_->GetStatus().ConnectionOk()) << messages_.All();
  }

  DSProtocolResult SendLine(const char* cn, const char* serial, const char* nested_serial = nullptr) {
    LDAPObjectNode node("line");
    node.SetValue("cn", cn);
    node.SetValue("korvid", "1");
    node.SetValue("opTypeX", "SYNC_BEGIN");
    node.SetValue("serialNumber", serial);
    if (nested_serial) node.SetValue("device<cn:\"handset\">.serialNumber", nested_serial);
    CNode* result = nullptr;
    CContext context;
    const DSProtocolResult r = driver_->ExecCommand("ADD", &node, result, &context);
    delete result;
    return r;
  }

  MessageRecord messages_;
  std::unique_ptr<Slapd> slapd_;
  std::unique_ptr<LDAPDriver> driver_;
};

TEST_F(SyncBeginClearingTest, AClearingThatStopsPartWayPutsBackWhatItDeleted) {
  const auto before = DirectoryContents(*slapd_);
  // The clearing fails at cn=locked, after ou=pbx1 went; the line itself is
  // refused too, so nothing at all should have changed.
  EXPECT_EQ(SendLine("4101", "bad@value"), DS_FAILURE);
  EXPECT_TRUE(messages_.Contains("Could not delete")) << messages_.All();
  EXPECT_EQ(DirectoryContents(*slapd_), before) << messages_.All();

  // With a good line the write goes on over the restored directory.
  EXPECT_EQ(SendLine("4101", "SN 1"), DS_SUCCESS) << messages_.All();
  auto after = DirectoryContents(*slapd_);
  EXPECT_EQ(after.erase("dn: cn=4101,ou=pbx1,ou=lines,o=test"), 1u);
  EXPECT_EQ(after, before);
}


}  // namespace
}  // namespace nim::test

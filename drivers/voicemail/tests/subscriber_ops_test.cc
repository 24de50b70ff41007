// The subscriber operations through the driver's ExecCommand and
// GetIterator, against the voice-mail stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "driver/vomax_connector.h"
#include "driver/vomax_driver.h"
#include "driver/vomax_listener.h"
#include "driver/vomax_object_handler.h"
#include "files/record_log.h"
#include "framework/ds_driver_iterator.h"
#include "net/tests/port_crowd.h"
#include "protocol/context.h"
#include "protocol/earlier_try.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/temp_dir.h"
#include "support/voicemail_server.h"
#include "voicemail_test_support.h"

using nim::protocol::CContext;
using nim::protocol::CNode;
using nim::protocol::CNodeList;
using nim::protocol::DSProtocolResult;
using nim::protocol::DS_ALREADY_EXISTS;
using nim::protocol::DS_FAILURE;
using nim::protocol::DS_IGNORED;
using nim::protocol::DS_INDETERMINATE;
using nim::protocol::DS_NOT_FOUND;
using nim::protocol::DS_SUCCESS;
using nim::protocol::DS_SUCCESS_MODIFIED;
using nim::protocol::NODE_OP_ADD;
using nim::protocol::NODE_OP_DELETED;
using nim::protocol::NODE_OP_MODIFY;
using nim::protocol::NODE_OP_QUERY;
using nim::protocol::NodeOpType;
namespace msg = nim::protocol::msg;

namespace nim::voicemail {
namespace {

constexpr const char* kType = "solvaneSubscriber";

class SubscriberOpsTest : public ::testing::Test {
 protected:
  SubscriberOpsTest() : vm_(vmsim::Profile::kG44) {}

  void SetUp() override {
    ada_ = Seed("4700", "Ada");
    Seed("4701", "Ada 1");
    bob_ = Seed("4711", "Bob");
    auto config = test::ConfigFrom({"_ROOT_\tConnectorSection\tconn", "_ROOT_\tType1\tsolvaneSubscriber",
                                    "conn\tServer\t127.0.0.1", "conn\tlogin\tsysadm", "conn\tpassword\tsecret",
                                    "solvaneSubscriber\tNativeName\tsubscriber", "solvaneSubscriber\tKey\tsolvyExtension"});
    ASSERT_TRUE(test::Explained([&] { driver_ = std::make_unique<VomaxDriver>("VM1", config.get(), kDriverName); }));
    config.release();  // adopted
    handler_ = dynamic_cast<VomaxObjectHandler*>(driver_->FindObjectHandler(kType, false));
    ASSERT_NE(handler_, nullptr);
    handler_->SetNameRetryPause(std::chrono::milliseconds(1));
    ASSERT_TRUE(test::Explained([&] { driver_->Connect(); }));
    ASSERT_TRUE(driver_->GetConnector()->IsLoggedIn());
  }

  int32_t Seed(const std::string& extension, const std::string& name) {
    vmsim::Subscriber s;
    s.extension = extension;
    s.name = name;
    return vm_->AddSubscriber(s);
  }

  // Runs the command on a node of the values; *message gets "_message".
  DSProtocolResult Exec(const char* command, NodeOpType op, const std::vector<std::pair<std::string, std::string>>& values,
                        std::unique_ptr<CNode>* result = nullptr, std::string* message = nullptr) {
    CNodeList node(nullptr, kType, nullptr, 0);
    node.SetOpType(op);
    for (const auto& [name, value] : values) node.SetValue(name, value);
    CContext context;
    CNode* out = nullptr;
    const DSProtocolResult answer = driver_->ExecCommand(command, &node, out, &context);
    std::unique_ptr<CNode> owned(out);
    if (result != nullptr) *result = std::move(owned);
    if (message != nullptr) *message = context.Get("_message");
    return answer;
  }

  // A renumber of the person's mailbox from one number to another.
  DSProtocolResult Renumber(const std::string& from, const std::string& to, const std::string& name) {
    CNodeList node(nullptr, kType, nullptr, 0);
    node.SetOpType(NODE_OP_MODIFY);
    node.SetValue("solvyExtension", to);
    node.SetOldValue("solvyExtension", from);
    node.SetValue("solvyName", name);
    CContext context;
    CNode* out = nullptr;
    const DSProtocolResult answer = driver_->ExecCommand("MODIFY", &node, out, &context);
    delete out;
    return answer;
  }

  int Requests(uint32_t procedure) {
    const auto all = vm_->Requests();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const vmsim::Request& r) { return r.procedure == procedure; }));
  }

  const vmsim::Subscriber* Find(const std::string& extension) {
    subscribers_ = vm_->Subscribers();
    for (const auto& s : subscribers_) {
      if (s.extension == extension) return &s;
    }
    return nullptr;
  }

  test::Messages messages_;
  nim::test::VoicemailServerFixture vm_;
  std::unique_ptr<VomaxDriver> driver_;
  VomaxObjectHandler* handler_ = nullptr;
  std::vector<vmsim::Subscriber> subscribers_;
  int32_t ada_ = 0;
  int32_t bob_ = 0;
};

TEST_F(SubscriberOpsTest, AnUnknownExtensionIsNotFoundAndItsAddCreatesIt) {
  // The server answers an unknown number with -1 and no error.
  EXPECT_EQ(Exec("QUERY", NODE_OP_QUERY, {{"solvyExtension", "4720"}}), DS_NOT_FOUND);
  EXPECT_EQ(Exec("ADD", NODE_OP_ADD, {{"solvyExtension", "4720"}, {"solvyName", "Grace"}, {"solvyCos", "3"}}),
            DS_SUCCESS);
  const vmsim::Subscriber* added = Find("4720");
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->name, "Grace");
  EXPECT_EQ(added->cos, 3);
  std::unique_ptr<CNode> read;
  EXPECT_EQ(Exec("QUERY", NODE_OP_QUERY, {{"solvyExtension", "4720"}}, &read), DS_SUCCESS);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->GetValue("solvySubscriberid"), std::to_string(added->sid));
  EXPECT_EQ(read->GetValue("solvyName"), "Grace");
}

// A change that renumbers carries the number it replaces: the mailbox is
// found by it and moves; the same change again finds it under the new one.
// An add the host made of a change it could not place never numbers a
// taken name: whether the change names the person (by id) or names nobody,
// a numbered second mailbox could be the same person's; one that carries
// the number it replaces moves his one mailbox of that name instead.
TEST_F(SubscriberOpsTest, ARenumberingMovesTheMailboxAndNeverAddsASecond) {
  for (int pass = 0; pass < 2; ++pass) {
    CNodeList node(nullptr, kType, nullptr, 0);
    node.SetOpType(NODE_OP_MODIFY);
    node.SetValue("solvyExtension", "4712");
    node.SetOldValue("solvyExtension", "4711");
    node.SetValue("solvyName", "Bob");
    for (const char* command : {"QUERY", "MODIFY"}) {
      CContext context;
      CNode* out = nullptr;
      const DSProtocolResult result = driver_->ExecCommand(command, &node, out, &context);
      delete out;
      EXPECT_TRUE(result == DS_SUCCESS || result == DS_SUCCESS_MODIFIED) << command << " pass " << pass << " "
                                                                         << context.Get("_message");
    }
    EXPECT_EQ(Find("4711"), nullptr) << pass;
    ASSERT_NE(Find("4712"), nullptr) << pass;
    EXPECT_EQ(Find("4712")->sid, bob_);
  }

  // Named by id, the add numbers no name; named by the number it replaces
  // (the host found him at neither), his one mailbox moves.
  for (const bool by_id : {true, false}) {
    CNodeList node(nullptr, kType, nullptr, 0);
    node.SetOpType(NODE_OP_MODIFY);
    node.SetValue("solvyExtension", "4713");
    node.SetValue("solvyName", "Bob");
    if (by_id) {
      node.SetValue("solvySubscriberid", std::to_string(bob_));
    } else {
      node.SetOldValue("solvyExtension", "4712");
    }
    CContext context;
    CNode* out = nullptr;
    EXPECT_EQ(driver_->ExecCommand("ADD", &node, out, &context),
              by_id ? nim::protocol::DS_ALREADY_EXISTS : nim::protocol::DS_SUCCESS)
        << by_id;
    delete out;
  }
  EXPECT_EQ(messages_.Count("'Bob' gets no mailbox at 4713: the voice-mail system holds a mailbox of his name at "
                            "4712, and the change does not say it replaces that number; no second mailbox is made",
                            msg::MSG_WARNING),
            1);
  ASSERT_NE(Find("4713"), nullptr);
  EXPECT_EQ(Find("4713")->sid, bob_);
  EXPECT_EQ(Find("4712"), nullptr);
  for (const auto& s : vm_->Subscribers()) EXPECT_EQ(s.name.rfind("Bob ", 0), std::string::npos) << s.name;

  for (const NodeOpType op : {NODE_OP_MODIFY, nim::protocol::NODE_OP_SYNCH}) {
    const std::string extension = op == NODE_OP_MODIFY ? "4714" : "4715";
    EXPECT_EQ(Exec("ADD", op, {{"solvyExtension", extension}, {"solvyName", "Bob"}}), nim::protocol::DS_ALREADY_EXISTS)
        << extension;
    EXPECT_EQ(messages_.Count("'Bob' gets no mailbox at " + extension + ": the voice-mail system holds a mailbox "
                              "of his name at 4713, and the change does not say it replaces that number; no second "
                              "mailbox is made",
                              msg::MSG_WARNING),
              1);
    EXPECT_EQ(Find(extension), nullptr);
  }
  for (const auto& s : vm_->Subscribers()) EXPECT_EQ(s.name.rfind("Bob ", 0), std::string::npos) << s.name;
}

// A plain add whose name is taken while no mailbox is found to bear it (a
// name the server cannot look up) numbers the name: taken as it is and
// with the suffix 1, the mailbox gets " 2".
TEST_F(SubscriberOpsTest, AnAddWhoseNameNoMailboxIsFoundToBearNumbersTheName) {
  Seed("4702", "Cyd");
  Seed("4703", "Cyd 1");
  ASSERT_EQ(vm_->Command("answer 32 18 -1 1"), "ok");  // the look-up by name: invalid argument
  ASSERT_EQ(Exec("ADD", NODE_OP_ADD, {{"solvyExtension", "4720"}, {"solvyName", "Cyd"}}), DS_SUCCESS);
  const vmsim::Subscriber* added = Find("4720");
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->name, "Cyd 2");
  EXPECT_EQ(Requests(2), 3) << "Cyd, Cyd 1, Cyd 2";
}

// One person, one mailbox: an add (a plain one, a synchronisation's, one the
// host made of a change) whose person vmsim holds at another number makes
// no second mailbox; his stays, and the warning says where. A renumber
// among several of his name moves none.
TEST_F(SubscriberOpsTest, AnAddOfAPersonHeldAtAnotherNumberMakesNoSecondMailbox) {
  const struct {
    NodeOpType op;
    std::string name;
    std::string from;  // the number the change replaces, if any
    std::string message;
  } cases[] = {
      {NODE_OP_ADD, "Bob", "", "'Bob' gets no mailbox at 4720: the voice-mail system holds a mailbox of his name at "
                               "4711, and the change does not say it replaces that number; no second mailbox is made"},
      {nim::protocol::NODE_OP_NONE, "bob", "",
       "'bob' gets no mailbox at 4720: the voice-mail system holds a mailbox of his name at 4711, and the change does "
       "not say it replaces that number; no second mailbox is made"},
      {NODE_OP_ADD, "Ada", "", "'Ada' gets no mailbox at 4720: the voice-mail system holds more than one mailbox of "
                               "his name (at 4700, 4701), and the change does not say it replaces that number; no "
                               "second mailbox is made"},
      {NODE_OP_MODIFY, "Ada", "4799", "'Ada' cannot move from 4799 to 4720: the voice-mail system holds more than one "
                                      "mailbox of his name (at 4700, 4701), none at 4799; no other mailbox is made "
                                      "for him"},
  };
  for (const auto& c : cases) {
    CNodeList node(nullptr, kType, nullptr, 0);
    node.SetOpType(c.op);
    node.SetValue("solvyExtension", "4720");
    node.SetValue("solvyName", c.name);
    if (!c.from.empty()) node.SetOldValue("solvyExtension", c.from);
    CContext context;
    CNode* out = nullptr;
    EXPECT_EQ(driver_->ExecCommand("ADD", &node, out, &context), DS_ALREADY_EXISTS) << c.message;
    delete out;
    EXPECT_EQ(messages_.Count(c.message, msg::MSG_WARNING), 1) << messages_.All();
  }
  EXPECT_EQ(Find("4720"), nullptr);
  EXPECT_EQ(vm_->Subscribers().size(), 3u) << "Ada, Ada 1 and Bob, where they were";
  EXPECT_EQ(Find("4711")->sid, bob_);
  EXPECT_EQ(Requests(2), 4) << "one add tried each";
}

TEST_F(SubscriberOpsTest, AnAddWhoseFollowUpWriteFailsLeavesNoSubscriber) {
  vm_->Command("answer 92 35 -1 1");  // no permission
  std::string message;
  EXPECT_EQ(Exec("ADD", NODE_OP_ADD, {{"solvyExtension", "4721"}, {"solvyName", "Half"}, {"solvyMiscellaneous", "m"}},
                 nullptr, &message),
            DS_FAILURE);
  EXPECT_EQ(message, "No Permission to perform operation");
  EXPECT_EQ(Find("4721"), nullptr);
  EXPECT_EQ(Requests(18), 1);
  EXPECT_EQ(messages_.Count("Failed to supply more data on add. Deleting the subscriber id=", msg::MSG_INFO), 1);
}

TEST_F(SubscriberOpsTest, RequestsWithoutTheirKeysFailWithTheirMessage) {
  struct Case {
    const char* command;
    NodeOpType op;
    std::vector<std::pair<std::string, std::string>> values;
    const char* message;
  };
  const Case cases[] = {
      {"MODIFY", NODE_OP_MODIFY, {{"solvySubscriberid", "12x"}}, "The value '12x' of solvySubscriberid is not a subscriber id"},
      {"ADD", NODE_OP_ADD, {{"solvyExtension", "4722"}, {"solvyCos", "300"}}, "The value '300' of solvyCos is not a decimal number from -128 to 127"},
  };
  for (const Case& c : cases) {
    std::string message;
    EXPECT_EQ(Exec(c.command, c.op, c.values, nullptr, &message), DS_FAILURE) << c.message;
    EXPECT_EQ(message, c.message);
  }
  EXPECT_EQ(Requests(2), 0);
}

// A person without a number has no mailbox: a change that names none is
// answered as ignored (never kept and offered again), naming the person at
// warning level; given a number he gets one, and losing it deletes it.
TEST_F(SubscriberOpsTest, APersonWithoutANumberHasNoMailbox) {
  const struct {
    const char* command;
    NodeOpType op;
    std::vector<std::pair<std::string, std::string>> values;
    const char* message;
  } cases[] = {
      {"ADD", NODE_OP_ADD, {{"solvyName", "Nick Nonum"}}, "'Nick Nonum' has no solvyExtension: the voice-mail system holds no mailbox of his name"},
      {"MODIFY", NODE_OP_MODIFY, {{"solvyName", "Nick Nonum"}, {"solvyExtension", ""}}, "'Nick Nonum' has no solvyExtension: the voice-mail system holds no mailbox of his name"},
      {"DELETED", NODE_OP_DELETED, {{"solvyName", "Nick Nonum"}}, "'Nick Nonum' has no solvyExtension: the voice-mail system holds no mailbox of his name"},
      {"DELETED", NODE_OP_DELETED, {}, "A solvaneSubscriber has no solvyExtension: nothing is written"},
      {"QUERY", NODE_OP_QUERY, {{"solvyName", "Nick Nonum"}}, "'Nick Nonum' has no solvyExtension: the voice-mail system holds no mailbox of his name"},
      // The warning says what the server holds under his name.
      {"MODIFY", NODE_OP_MODIFY, {{"solvyName", "Bob"}}, "'Bob' has no solvyExtension: nothing is written; the voice-mail system holds a mailbox of his name at 4711, left as it is"},
      {"ADD", NODE_OP_ADD, {{"solvyName", "Ada"}}, "'Ada' has no solvyExtension: nothing is written; the voice-mail system holds more than one mailbox of his name (at 4700, 4701), left as they are"},
  };
  for (const auto& c : cases) {
    std::string message;
    EXPECT_EQ(Exec(c.command, c.op, c.values, nullptr, &message), DS_IGNORED) << c.command;
    EXPECT_EQ(message, c.message);
  }
  EXPECT_EQ(messages_.Count("has no solvyExtension: ", msg::MSG_WARNING), 7);
  EXPECT_EQ(messages_.Count("", msg::MSG_ERROR), 0) << messages_.All();
  EXPECT_EQ(Requests(2), 0) << "no mailbox is added";

  // Given a number: the host makes the change an add, as no mailbox has it.
  ASSERT_EQ(Exec("ADD", NODE_OP_MODIFY, {{"solvyName", "Nick Nonum"}, {"solvyExtension", "4731"}}), DS_SUCCESS);
  ASSERT_NE(Find("4731"), nullptr);
  EXPECT_EQ(Find("4731")->name, "Nick Nonum");

  // Losing it: the change carries the number it takes away; the host's
  // look-up finds the mailbox there.
  CNodeList lost(nullptr, kType, nullptr, 0);
  lost.SetOpType(NODE_OP_MODIFY);
  lost.SetValue("solvyName", "Nick Nonum");
  lost.SetValue("solvyExtension", "");
  lost.SetOldValue("solvyExtension", "4731");
  CContext context;
  CNode* out = nullptr;
  EXPECT_EQ(driver_->ExecCommand("QUERY", &lost, out, &context), DS_SUCCESS) << context.Get("_message");
  delete out;
  out = nullptr;
  EXPECT_EQ(driver_->ExecCommand("MODIFY", &lost, out, &context), DS_SUCCESS) << context.Get("_message");
  delete out;
  EXPECT_EQ(Find("4731"), nullptr);
  EXPECT_EQ(messages_.Count("'Nick Nonum' has no solvyExtension any more: his mailbox at 4731 is deleted", msg::MSG_INFO), 1)
      << messages_.All();
}

TEST_F(SubscriberOpsTest, AModifyAnswersOnlyWhatTheStoreHoldsBeyondTheRequest) {
  std::unique_ptr<CNode> result;
  // Nothing changes: success without a node.
  EXPECT_EQ(Exec("MODIFY", NODE_OP_MODIFY, {{"solvySubscriberid", std::to_string(bob_)}, {"solvyName", "Bob"}}, &result),
            DS_SUCCESS);
  EXPECT_FALSE(result);
  // Resolved by extension: the store's id comes back as a value it added.
  EXPECT_EQ(Exec("MODIFY", NODE_OP_MODIFY, {{"solvyExtension", "4711"}, {"solvyMiscellaneous", "desk 4"}}, &result),
            DS_SUCCESS_MODIFIED);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->GetValue("solvySubscriberid"), std::to_string(bob_));
  API_SUBSCR_DATA record{};
  ASSERT_TRUE(vm_->SubscriberAdmin(bob_, &record));
  EXPECT_STREQ(record.misc, "desk 4");
}

TEST_F(SubscriberOpsTest, ATakenNameIsLeftAndTheRestWritten) {
  std::string message;
  const DSProtocolResult answer = Exec(
      "MODIFY", NODE_OP_MODIFY,
      {{"solvySubscriberid", std::to_string(bob_)}, {"solvyName", "Ada"}, {"solvyMiscellaneous", "moved"}}, nullptr,
      &message);
  EXPECT_TRUE(answer == DS_SUCCESS || answer == DS_SUCCESS_MODIFIED) << message;
  EXPECT_EQ(Requests(92), 2) << "once with the name, once without";
  API_SUBSCR_DATA record{};
  ASSERT_TRUE(vm_->SubscriberAdmin(bob_, &record));
  EXPECT_STREQ(record.username, "Bob");
  EXPECT_STREQ(record.misc, "moved");
}

// A write the server refuses even without the new name is refused by the
// mailbox's own name: another mailbox bears it (a namesake added there
// after him). No later try can make the change, so it is refused at once,
// the line naming the cause and what the operator can do, and neither
// mailbox changes.
TEST_F(SubscriberOpsTest, AWriteRefusedForANamesakeIsRefusedAtOnceAndNamed) {
  const struct {
    const char* name;
    const char* person;
    const char* from;
    const char* to;
    const char* fault;  // what the server answers, else a namesake added after him
    const char* text;
  } cases[] = {
      {"a namesake added after him", "Zed Same", "3801", "3802", "", "Specified user name is not unique"},
      {"a touch-tone name not unique", "Yul Tone", "3811", "3812", "answer 92 15 -1 2",
       "Specified TouchTone name is not unique"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t sid = Seed(c.from, c.person);
    if (*c.fault == '\0') Seed("3809", c.person);
    if (*c.fault != '\0') vm_->Command(c.fault);
    EXPECT_EQ(Renumber(c.from, c.to, c.person), DS_ALREADY_EXISTS) << messages_.All();
    EXPECT_EQ(messages_.Count("Failed to update admin data for subscriber id=" + std::to_string(sid) + ": " + c.text +
                                  " (the mailbox '" + c.person + "' at " + c.from + ", renumbered to " + c.to +
                                  "): another mailbox on the voice-mail system bears that name, a namesake; the "
                                  "change is refused, not tried again: rename one of the two there, then make the "
                                  "change again\n",
                              msg::MSG_ERROR),
              1)
        << messages_.All();
    // A scripted answer stands in for the server's own after the write, so
    // only the real namesake shows that neither mailbox changes.
    if (*c.fault != '\0') continue;
    ASSERT_NE(Find(c.from), nullptr);
    EXPECT_EQ(Find(c.from)->sid, sid);
    EXPECT_EQ(Find(c.to), nullptr);
    ASSERT_NE(Find("3809"), nullptr);
    EXPECT_EQ(Find("3809")->name, c.person);
  }
}

// A mailbox found by its number is written for a person only when it is
// A connection dropped during an add leaves unknown whether the mailbox was
// made: lost with the server's answer to the add, or while the new
// mailbox's values are written. The add is indeterminate; its next try,
// told so, finds his mailbox at the number, completes it and counts it made
// (one mailbox, a line saying so). Another person's mailbox at the number
// meanwhile is refused as it is without the loss.
TEST_F(SubscriberOpsTest, AnAddWhoseConnectionDropsIsSettledByWhatItsNumberHolds) {
  const struct {
    const char* fault;
    const char* extension;
    const char* taken_by;  // a mailbox of another person at the number before the next try; "" none
    const char* next_fault;  // met by the next try; "" none
    DSProtocolResult next;
    const char* line;  // what the next try says
  } cases[] = {
      {"drop-answer 2 1", "4750", "", "", DS_SUCCESS,
       "The mailbox 4750 of 'Hal Dropped' was made by an earlier try whose answer was lost"},
      {"drop 92 1", "4751", "", "", DS_SUCCESS,
       "The mailbox 4751 of 'Hal Dropped' was made by an earlier try whose answer was lost"},
      {"drop-answer 2 1", "4752", "Other Person", "", DS_ALREADY_EXISTS,
       "'Hal Dropped' gets no mailbox at 4752: 'Other Person' holds that number"},
      // The next try's read of who holds the number is lost as well: still
      // unknown, so the try after it reads again, and refuses by name.
      {"drop-answer 2 1", "4753", "Other Person", "drop-answer 33 1", DS_ALREADY_EXISTS,
       "'Hal Dropped' gets no mailbox at 4753: 'Other Person' holds that number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault + std::string(" ") + c.extension);
    for (const auto& held : vm_->Subscribers()) {
      if (held.name == "Hal Dropped") vm_->Command("subscriber delete " + held.extension);
    }
    ASSERT_EQ(vm_->Command(c.fault), "ok");
    auto add = [&](bool earlier_try) {
      CNodeList node(nullptr, kType, nullptr, 0);
      node.SetOpType(NODE_OP_ADD);
      node.SetValue("solvyExtension", c.extension);
      node.SetValue("solvyName", "Hal Dropped");
      node.SetValue("solvyMiscellaneous", "his");
      CContext context;
      if (earlier_try) context.Set(nim::protocol::kMayHaveBeenMadeKey, "1");
      CNode* out = nullptr;
      DSProtocolResult answer = DS_FAILURE;
      // The host connects anew after a lost connection and tries once more;
      // a try told of the earlier one is tried until it is settled.
      for (int tries = 0; tries < 3; ++tries) {
        try {
          answer = driver_->ExecCommand("ADD", &node, out, &context);
        } catch (const nim::protocol::DSProtocolException& lost) {
          EXPECT_EQ(lost.Code(), nim::protocol::DSE_CONNECTION) << lost.Remarks();
          EXPECT_TRUE(test::Explained([&] {
            driver_->Connect();
            answer = driver_->ExecCommand("ADD", &node, out, &context);
          }));
        }
        if (!earlier_try || answer != DS_INDETERMINATE) break;
      }
      delete out;
      return answer;
    };
    EXPECT_EQ(add(false), DS_INDETERMINATE) << messages_.All();
    ASSERT_NE(Find(c.extension), nullptr) << "the server made it";
    if (*c.taken_by != '\0') {
      ASSERT_EQ(vm_->Command(std::string("subscriber delete ") + c.extension), "ok");
      Seed(c.extension, c.taken_by);
    }
    if (*c.next_fault != '\0') {
      ASSERT_EQ(vm_->Command(c.next_fault), "ok");
    }
    EXPECT_EQ(add(true), c.next) << messages_.All();
    EXPECT_EQ(messages_.Count(c.line, c.next == DS_SUCCESS ? msg::MSG_INFO : msg::MSG_WARNING), 1)
        << messages_.All();
    const std::vector<vmsim::Subscriber> all = vm_->Subscribers();
    const auto his = std::count_if(all.begin(), all.end(), [](const vmsim::Subscriber& s) { return s.name == "Hal Dropped"; });
    ASSERT_NE(Find(c.extension), nullptr);
    if (c.next == DS_SUCCESS) {
      EXPECT_EQ(his, 1) << "one mailbox";
      API_SUBSCR_DATA record{};
      ASSERT_TRUE(vm_->SubscriberAdmin(Find(c.extension)->sid, &record));
      EXPECT_STREQ(record.misc, "his") << "completed";
    } else {
      EXPECT_EQ(his, 0);
      EXPECT_EQ(Find(c.extension)->name, c.taken_by);
    }
  }
}

// his: a second person on a held number is refused at his add and at every
// later change, with a warning naming both, and the holder's mailbox (and
// so its messages) is not touched. The holder's own change, one that names
// nobody, and a rename (the change carries the name it replaces) are made.
TEST_F(SubscriberOpsTest, AChangeNeverWritesOverAnotherPersonsMailbox) {
  using Values = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    const char* command;
    NodeOpType op;
    Values values;
    DSProtocolResult answer;
    const char* warning;
    const char* name_after;
  };
  const Case cases[] = {
      {"the second person's add", "ADD", NODE_OP_ADD, {{"solvyName", "Vic Same"}}, DS_ALREADY_EXISTS,
       "'Vic Same' gets no mailbox at %s: 'Tom Same' holds that number", "Tom Same"},
      {"the host's add made of his change", "ADD", NODE_OP_MODIFY, {{"solvyName", "Vic Same"}}, DS_ALREADY_EXISTS,
       "'Vic Same' gets no mailbox at %s: 'Tom Same' holds that number", "Tom Same"},
      {"a plain change of the second person", "MODIFY", NODE_OP_MODIFY,
       {{"solvyName", "Vic Same"}, {"solvyMiscellaneous", "Vic's"}}, DS_ALREADY_EXISTS,
       "The mailbox %s holds 'Tom Same', not 'Vic Same': the change of 'Vic Same' writes nothing", "Tom Same"},
      {"the holder's own change", "MODIFY", NODE_OP_MODIFY, {{"solvyName", "tom same"}, {"solvyMiscellaneous", "x"}},
       DS_SUCCESS_MODIFIED, nullptr, nullptr},
      {"a change that names nobody", "MODIFY", NODE_OP_MODIFY, {{"solvyMiscellaneous", "x"}}, DS_SUCCESS_MODIFIED,
       nullptr, "Tom Same"},
  };
  int next = 5341;
  for (const Case& c : cases) {
    const std::string number = std::to_string(next++);
    // The server names people uniquely: the last case's Tom goes first.
    for (const auto& held : vm_->Subscribers()) {
      if (held.name == "Tom Same") {
        ASSERT_EQ(Exec("DELETED", NODE_OP_DELETED, {{"solvyExtension", held.extension}}), DS_SUCCESS);
      }
    }
    const int32_t tom = Seed(number, "Tom Same");
    Values values = c.values;
    values.emplace_back("solvyExtension", number);
    const int writes = Requests(92);
    std::string message;
    EXPECT_EQ(Exec(c.command, c.op, values, nullptr, &message), c.answer) << c.what << ": " << message;
    API_SUBSCR_DATA record{};
    ASSERT_TRUE(vm_->SubscriberAdmin(tom, &record)) << c.what;
    if (c.name_after != nullptr) {
      EXPECT_STREQ(record.username, c.name_after) << c.what;
    }
    if (c.warning != nullptr) {
      char expected[200];
      std::snprintf(expected, sizeof expected, c.warning, number.c_str());
      EXPECT_EQ(messages_.Count(expected, msg::MSG_WARNING), 1) << c.what;
      EXPECT_EQ(Requests(92), writes) << c.what << ": the holder's mailbox was written";
      EXPECT_STREQ(record.misc, "") << c.what;
    }
  }

  // The look-up the host makes before a change finds no mailbox of Vic's
  // at Tom's number (the host then hands the change as an add, which is
  // refused as above); Tom's own is found.
  EXPECT_EQ(Exec("QUERY", NODE_OP_QUERY, {{"solvyExtension", "5345"}, {"solvyName", "Vic Same"}}), DS_NOT_FOUND);
  EXPECT_EQ(Exec("QUERY", NODE_OP_QUERY, {{"solvyExtension", "5345"}, {"solvyName", "Tom Same"}}), DS_SUCCESS);

  // A rename carries the name it replaces: the mailbox is his.
  const int32_t tim = Seed("5350", "Tim Old");
  CNodeList rename(nullptr, kType, nullptr, 0);
  rename.SetOpType(NODE_OP_MODIFY);
  rename.SetValue("solvyExtension", "5350");
  rename.SetValue("solvyName", "Tim New");
  rename.SetOldValue("solvyName", "Tim Old");
  CNode* out = nullptr;
  CContext context;
  EXPECT_NE(driver_->ExecCommand("MODIFY", &rename, out, &context), DS_ALREADY_EXISTS) << context.Get("_message");
  delete out;
  API_SUBSCR_DATA record{};
  ASSERT_TRUE(vm_->SubscriberAdmin(tim, &record));
  EXPECT_STREQ(record.username, "Tim New");
}

// A renumber the host made an add, as neither number holds the mailbox,
// never numbers his name into a second mailbox. The one mailbox of his
// name goes to the number the change gives only when his move from it was
// refused here (he stayed there); found by its name alone it may be
// another person's, and stays where it is, with a warning.
TEST_F(SubscriberOpsTest, ARenumberMadeAnAddNeverGivesASecondMailbox) {
  const int32_t pia = Seed("5403", "Pia Two");
  auto renumber = [&](const std::string& from) {
    CNodeList node(nullptr, kType, nullptr, 0);
    node.SetOpType(NODE_OP_ADD);
    node.SetValue("solvyExtension", "5402");
    node.SetOldValue("solvyExtension", from);
    node.SetValue("solvyName", "Pia Two");
    CNode* out = nullptr;
    CContext context;
    const DSProtocolResult answer = driver_->ExecCommand("ADD", &node, out, &context);
    delete out;
    return answer;
  };
  EXPECT_EQ(renumber("5401"), DS_ALREADY_EXISTS) << messages_.All();
  EXPECT_EQ(messages_.Count("'Pia Two' cannot move from 5401 to 5402: the voice-mail system holds a mailbox of his "
                            "name at 5403, none at 5401; nothing ties that mailbox to him but its name, and two "
                            "people may share a name: it stays as it is, and no other mailbox is made for him",
                            msg::MSG_WARNING),
            1)
      << messages_.All();
  ASSERT_NE(Find("5403"), nullptr);
  EXPECT_EQ(Find("5403")->sid, pia);
  EXPECT_EQ(Find("5402"), nullptr);

  // Her move onto Bob's number was refused: she stayed at 5403, and her
  // next renumber takes her mailbox from there.
  EXPECT_EQ(Renumber("5403", "4711", "Pia Two"), DS_ALREADY_EXISTS);
  EXPECT_EQ(renumber("4711"), DS_SUCCESS) << messages_.All();
  const vmsim::Subscriber* moved = Find("5402");
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->sid, pia);
  EXPECT_EQ(Find("5403"), nullptr);
  EXPECT_EQ(messages_.Count("The mailbox 'Pia Two' was at 5403, not at 4711: it moves from there to 5402",
                            msg::MSG_WARNING),
            1);
  ASSERT_NE(Find("4711"), nullptr);
  EXPECT_EQ(Find("4711")->sid, bob_);
}

// Two people of one name: the voice-mail system's own "Jo Twin" and the
// directory's, whose add it refused. The directory person's renumber and
// removal never move or delete the other's mailbox (with its messages);
// each names the mailbox it leaves in a warning.
TEST_F(SubscriberOpsTest, TwoPeopleOfOneNameNeverTouchEachOthersMailbox) {
  const int32_t jo = Seed("3701", "Jo Twin");
  std::string message;
  EXPECT_EQ(Exec("ADD", NODE_OP_ADD, {{"solvyExtension", "3702"}, {"solvyName", "Jo Twin"}}, nullptr, &message),
            DS_ALREADY_EXISTS);
  EXPECT_EQ(Find("3702"), nullptr);
  // His renumber finds nothing at either number; the host makes it an add
  // that carries the number it replaces.
  EXPECT_EQ(Exec("MODIFY", NODE_OP_MODIFY, {{"solvyExtension", "3703"}, {"solvyName", "Jo Twin"}}), DS_NOT_FOUND);
  CNodeList node(nullptr, kType, nullptr, 0);
  node.SetOpType(NODE_OP_ADD);
  node.SetValue("solvyExtension", "3703");
  node.SetOldValue("solvyExtension", "3702");
  node.SetValue("solvyName", "Jo Twin");
  CNode* out = nullptr;
  CContext context;
  EXPECT_EQ(driver_->ExecCommand("ADD", &node, out, &context), DS_ALREADY_EXISTS) << messages_.All();
  delete out;
  EXPECT_EQ(messages_.Count("'Jo Twin' cannot move from 3702 to 3703: the voice-mail system holds a mailbox of his "
                            "name at 3701, none at 3702; nothing ties that mailbox to him but its name",
                            msg::MSG_WARNING),
            1)
      << messages_.All();
  EXPECT_EQ(Find("3703"), nullptr);
  for (const std::string number : {"3703", "3702"}) {
    EXPECT_EQ(Exec("DELETED", NODE_OP_DELETED, {{"solvyExtension", number}, {"solvyName", "Jo Twin"}}, nullptr,
                   &message),
              DS_FAILURE);
    EXPECT_EQ(message, "No mailbox has the number " + number + "; the voice-mail system holds a mailbox named 'Jo "
                       "Twin' at 3701, but nothing ties it to him but its name, and two people may share a name: "
                       "that mailbox stays, and the removal deletes nothing");
    EXPECT_EQ(messages_.Count(message, msg::MSG_WARNING), 1);
  }
  // A mailbox this driver moved for its person is his: a removal naming the
  // number it left (the move came first) deletes it there.
  const int32_t kim = Seed("3711", "Kim Moved");
  const DSProtocolResult moved = Renumber("3711", "3712", "Kim Moved");
  EXPECT_TRUE(moved == DS_SUCCESS || moved == DS_SUCCESS_MODIFIED) << messages_.All();
  EXPECT_EQ(Exec("DELETED", NODE_OP_DELETED, {{"solvyExtension", "3711"}, {"solvyName", "Kim Moved"}}), DS_SUCCESS)
      << messages_.All();
  EXPECT_EQ(Find("3712"), nullptr) << kim;
  EXPECT_EQ(messages_.Count("the removal of 'Kim Moved' deletes his mailbox at 3712, which this driver moved there "
                            "from 3711",
                            msg::MSG_WARNING),
            1);
  // So too one the server moved, as its notification read it: that very
  // mailbox (by its id) left the number the removal names.
  const int32_t lou = Seed("3721", "Lou Moved");
  EXPECT_EQ(handler_->ProcessNotification("3721", 3, lou), 0) << messages_.All();
  ASSERT_EQ(vm_->Command("subscriber renumber 3721 3722").rfind("error", 0), std::string::npos);
  EXPECT_EQ(handler_->ProcessNotification("3722", 3, lou), 0) << messages_.All();
  EXPECT_EQ(Exec("DELETED", NODE_OP_DELETED, {{"solvyExtension", "3721"}, {"solvyName", "Lou Moved"}}), DS_SUCCESS)
      << messages_.All();
  EXPECT_EQ(Find("3722"), nullptr);
  // And one this driver made, then the server moved.
  EXPECT_EQ(Exec("ADD", NODE_OP_ADD, {{"solvyExtension", "3731"}, {"solvyName", "Max Made"}}), DS_SUCCESS);
  ASSERT_NE(Find("3731"), nullptr);
  const int32_t max = Find("3731")->sid;
  ASSERT_EQ(vm_->Command("subscriber renumber 3731 3732").rfind("error", 0), std::string::npos);
  EXPECT_EQ(handler_->ProcessNotification("3732", 3, max), 0) << messages_.All();
  EXPECT_EQ(Exec("DELETED", NODE_OP_DELETED, {{"solvyExtension", "3731"}, {"solvyName", "Max Made"}}), DS_SUCCESS)
      << messages_.All();
  EXPECT_EQ(Find("3732"), nullptr);
  // One this driver made for him is his wherever it stands: a renumber
  // whose earlier step the device refused (and that was set aside) names a
  // number the mailbox never held, and moves it from where it is; a removal
  // naming such a number deletes it.
  EXPECT_EQ(Exec("ADD", NODE_OP_ADD, {{"solvyExtension", "3741"}, {"solvyName", "Ned Made"}}), DS_SUCCESS);
  ASSERT_NE(Find("3741"), nullptr);
  const int32_t ned = Find("3741")->sid;
  {
    CNodeList node(nullptr, kType, nullptr, 0);
    node.SetOpType(NODE_OP_ADD);
    node.SetValue("solvyExtension", "3743");
    node.SetOldValue("solvyExtension", "3742");
    node.SetValue("solvyName", "Ned Made");
    CNode* out = nullptr;
    CContext context;
    const DSProtocolResult answer = driver_->ExecCommand("ADD", &node, out, &context);
    delete out;
    EXPECT_TRUE(answer == DS_SUCCESS || answer == DS_SUCCESS_MODIFIED) << messages_.All();
  }
  ASSERT_NE(Find("3743"), nullptr);
  EXPECT_EQ(Find("3743")->sid, ned);
  EXPECT_EQ(Find("3741"), nullptr);
  EXPECT_EQ(Exec("DELETED", NODE_OP_DELETED, {{"solvyExtension", "3744"}, {"solvyName", "Ned Made"}}), DS_SUCCESS)
      << messages_.All();
  EXPECT_EQ(Find("3743"), nullptr);
  EXPECT_EQ(messages_.Count("the removal of 'Ned Made' deletes his mailbox at 3743, which this driver made for him",
                            msg::MSG_WARNING),
            1);
  // Nor does a removal naming another person's number.
  EXPECT_EQ(Exec("DELETED", NODE_OP_DELETED, {{"solvyExtension", "4711"}, {"solvyName", "Jo Twin"}}, nullptr, &message),
            DS_FAILURE);
  EXPECT_EQ(message, "The mailbox 4711 holds 'Bob', not 'Jo Twin': the removal deletes nothing (the mailbox named 'Jo "
                     "Twin' at 3701 is tied to him by its name only, and two people may share a name)");
  ASSERT_NE(Find("3701"), nullptr);
  EXPECT_EQ(Find("3701")->sid, jo);
  EXPECT_EQ(Find("3701")->name, "Jo Twin");
  ASSERT_NE(Find("4711"), nullptr);

  // A swap in the directory whose mover's mailbox of his name stands at a
  // third number (moved elsewhere meanwhile, or a namesake's): tied to him
  // by the name alone, it does not take part, and nothing moves.
  const int32_t tia = Seed("4848", "Tia");
  const int32_t uma = Seed("4847", "Uma");
  EXPECT_EQ(Renumber("4846", "4847", "Tia"), DS_FAILURE);
  EXPECT_EQ(messages_.Count("The mailbox 4847 holds 'Uma', not 'Tia': the change of 'Tia' from 4846 to 4847 writes "
                            "nothing (the mailbox of that name at 4848 is tied to him by its name only, and two "
                            "people may share a name)",
                            msg::MSG_WARNING),
            1)
      << messages_.All();
  EXPECT_EQ(Renumber("4847", "4848", "Uma"), DS_ALREADY_EXISTS);
  ASSERT_NE(Find("4848"), nullptr);
  EXPECT_EQ(Find("4848")->sid, tia);
  ASSERT_NE(Find("4847"), nullptr);
  EXPECT_EQ(Find("4847")->sid, uma);
}

TEST_F(SubscriberOpsTest, AnInternalErrorOnTheWriteIsAFailure) {
  vm_->Command("answer 92 46 -1 1");
  std::string message;
  EXPECT_EQ(Exec("MODIFY", NODE_OP_MODIFY, {{"solvySubscriberid", std::to_string(bob_)}, {"solvyMiscellaneous", "x"}},
                 nullptr, &message),
            DS_FAILURE);
  EXPECT_EQ(message, "Vomax system internal error");
  EXPECT_EQ(messages_.Count("Failed to update admin data for subscriber id=" + std::to_string(bob_), msg::MSG_ERROR), 1);
}

// An answer lost with the session fails only that try: the host makes the
// change again once the session is back, so the line is a warning that
// says so, not an error.
TEST_F(SubscriberOpsTest, ALostAnswerOfTheWriteIsAWarningThatItIsTriedAgain) {
  vm_->Command("answer 92 11 -1 1");
  // A lost connection ends the command as one: the host reconnects and
  // sends the change again.
  EXPECT_ANY_THROW(
      Exec("MODIFY", NODE_OP_MODIFY, {{"solvySubscriberid", std::to_string(bob_)}, {"solvyMiscellaneous", "x"}}));
  const std::string line = "Failed to update admin data for subscriber id=" + std::to_string(bob_);
  EXPECT_EQ(messages_.Count(line, msg::MSG_ERROR), 0) << messages_.All();
  EXPECT_EQ(messages_.Count(line, msg::MSG_WARNING), 1) << messages_.All();
  EXPECT_EQ(messages_.Count("the change is tried again once it is back", msg::MSG_WARNING), 1);
  ASSERT_TRUE(test::Explained([&] { driver_->Connect(); }));
  const DSProtocolResult again =
      Exec("MODIFY", NODE_OP_MODIFY, {{"solvySubscriberid", std::to_string(bob_)}, {"solvyMiscellaneous", "x"}});
  EXPECT_TRUE(again == DS_SUCCESS || again == DS_SUCCESS_MODIFIED) << messages_.All();
  EXPECT_EQ(messages_.Count(line, msg::MSG_ERROR), 0);
}

TEST_F(SubscriberOpsTest, DeletingAMissingSubscriberIsNotFoundAndFreesTheSession) {
  EXPECT_EQ(Exec("DELETED", NODE_OP_DELETED, {{"solvyExtension", "9999"}}), DS_NOT_FOUND);
  auto* connector = dynamic_cast<VomaxConnector*>(driver_->GetConnector());
  ASSERT_NE(connector, nullptr);
  EXPECT_TRUE(connector->SessionFree());
  EXPECT_EQ(Exec("DELETED", NODE_OP_DELETED, {{"solvySubscriberid", std::to_string(ada_)}}), DS_SUCCESS);
  EXPECT_EQ(Find("4700"), nullptr);
  EXPECT_EQ(Exec("DELETED", NODE_OP_DELETED, {{"solvySubscriberid", std::to_string(ada_)}}), DS_NOT_FOUND);
}

// A removal that names the person deletes only a mailbox of that name (or
// that name numbered): the extension may have passed to someone else.
TEST_F(SubscriberOpsTest, ARemovalNamingAnotherPersonDeletesNothing) {
  EXPECT_EQ(Exec("DELETED", NODE_OP_DELETED, {{"solvyExtension", "4711"}, {"solvyName", "Tom"}}), DS_FAILURE);
  EXPECT_EQ(messages_.Count("The mailbox 4711 holds 'Bob', not 'Tom': the removal deletes nothing", msg::MSG_WARNING), 1);
  ASSERT_NE(Find("4711"), nullptr);
  EXPECT_EQ(Exec("DELETED", NODE_OP_DELETED, {{"solvyExtension", "4701"}, {"solvyName", "Ada"}}), DS_SUCCESS);
  EXPECT_EQ(Find("4701"), nullptr) << "'Ada 1' is Ada's numbered name";
  EXPECT_EQ(Exec("DELETED", NODE_OP_DELETED, {{"solvyExtension", "4711"}, {"solvyName", "bob"}}), DS_SUCCESS);
  EXPECT_EQ(Find("4711"), nullptr);
}

// A removal whose number another mailbox holds, or nobody, deletes the
// person's own mailbox where it stands when his renumber onto a held
// number was refused here, and exactly one mailbox bears the name; a
// mailbox found by its name alone, or a doubt, deletes none.
TEST_F(SubscriberOpsTest, ARemovalFindsThePersonsOwnMailboxByName) {
  const int32_t tom = Seed("4712", "Tom Mover");
  Seed("4713", "Tom Moverson");  // the server matches a name's beginning
  EXPECT_EQ(Renumber("4712", "4711", "Tom Mover"), DS_ALREADY_EXISTS);
  EXPECT_EQ(Exec("DELETED", NODE_OP_DELETED, {{"solvyExtension", "4711"}, {"solvyName", "Tom Mover"}}), DS_SUCCESS)
      << messages_.All();
  EXPECT_EQ(messages_.Count("The mailbox 4711 holds 'Bob', not 'Tom Mover': the removal deletes 'Tom Mover' at 4712 instead",
                            msg::MSG_WARNING),
            1);
  EXPECT_EQ(Find("4712"), nullptr) << tom;
  ASSERT_NE(Find("4711"), nullptr);
  EXPECT_EQ(Find("4711")->sid, bob_);
  ASSERT_NE(Find("4713"), nullptr);

  // The number nobody has, and no refused move of his: the mailbox of the
  // name may be a namesake's, and stays.
  EXPECT_EQ(Exec("DELETED", NODE_OP_DELETED, {{"solvyExtension", "4798"}, {"solvyName", "tom moverson"}}), DS_FAILURE)
      << messages_.All();
  EXPECT_EQ(messages_.Count("No mailbox has the number 4798; the voice-mail system holds a mailbox named 'tom "
                            "moverson' at 4713, but nothing ties it to him",
                            msg::MSG_WARNING),
            1);
  ASSERT_NE(Find("4713"), nullptr);
  // With his move to 4798 refused there (4798 held meanwhile), it is his.
  Seed("4798", "Uma");
  EXPECT_EQ(Renumber("4713", "4798", "Tom Moverson"), DS_ALREADY_EXISTS);
  ASSERT_EQ(vm_->Command("subscriber delete 4798").rfind("error", 0), std::string::npos);
  EXPECT_EQ(Exec("DELETED", NODE_OP_DELETED, {{"solvyExtension", "4798"}, {"solvyName", "tom moverson"}}), DS_SUCCESS)
      << messages_.All();
  EXPECT_EQ(messages_.Count("No mailbox has the number 4798: the removal of 'tom moverson' deletes his mailbox at 4713, "
                            "where he stayed when his move to 4798 was refused",
                            msg::MSG_WARNING),
            1);
  EXPECT_EQ(Find("4713"), nullptr);
  EXPECT_EQ(Exec("DELETED", NODE_OP_DELETED, {{"solvyExtension", "4798"}, {"solvyName", "Tom Moverson"}}), DS_NOT_FOUND);

  // "Ada" and "Ada 1" both bear the name: nothing goes.
  std::string message;
  EXPECT_EQ(Exec("DELETED", NODE_OP_DELETED, {{"solvyExtension", "4711"}, {"solvyName", "Ada"}}, nullptr, &message),
            DS_FAILURE);
  EXPECT_EQ(message, "The mailbox 4711 holds 'Bob', not 'Ada': the removal deletes nothing (more than one may bear that name)");
  EXPECT_EQ(Exec("DELETED", NODE_OP_DELETED, {{"solvyExtension", "4799"}, {"solvyName", "Ada"}}), DS_FAILURE);
  ASSERT_NE(Find("4700"), nullptr);
  ASSERT_NE(Find("4701"), nullptr);
}

TEST_F(SubscriberOpsTest, AReadOfAListedSubscriberGoneMeanwhileIsADeletion) {
  std::unique_ptr<CNode> result;
  EXPECT_EQ(Exec("Read", NODE_OP_QUERY, {{"solvySubscriberid", "777"}}, &result), DS_SUCCESS_MODIFIED);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->GetOpType(), NODE_OP_DELETED);
  EXPECT_EQ(result->GetValue("solvySubscriberid"), "777");
  EXPECT_EQ(result->GetValue("Replicate"), "true");
  // Another client's removal is what such a read expects: no error logged.
  EXPECT_EQ(messages_.Count("Failed to get admin data for subscriber id=777", msg::MSG_ERROR), 0);
  EXPECT_EQ(messages_.Count("Failed to get admin data for subscriber id=777", msg::MSG_INFO), 1);
}

// A renumbering onto an extension another mailbox holds is refused by the
// server: neither mailbox changes.
TEST_F(SubscriberOpsTest, ARenumberingOntoAHeldExtensionChangesNeitherMailbox) {
  EXPECT_EQ(Renumber("4711", "4700", "Bob"), nim::protocol::DS_ALREADY_EXISTS);
  // The line names the mailbox as the operator knows it.
  EXPECT_EQ(messages_.Count("Failed to update admin data for subscriber id=" + std::to_string(bob_) +
                                ": Specified extension is not unique (the mailbox 'Bob' at 4711, renumbered to 4700)",
                            msg::MSG_ERROR),
            1)
      << messages_.All();
  ASSERT_NE(Find("4711"), nullptr);
  EXPECT_EQ(Find("4711")->sid, bob_);
  ASSERT_NE(Find("4700"), nullptr);
  EXPECT_EQ(Find("4700")->sid, ada_);
  EXPECT_EQ(Find("4700")->name, "Ada");
}

// A renumber refused because another mailbox holds the number is made once
// the server reports that mailbox removed or moved away, with no change of
// the person's own to bring it; a report of an unrelated mailbox moves
// nothing.
TEST_F(SubscriberOpsTest, ARefusedRenumberIsMadeOnceTheServerReportsItsNumberFreed) {
  const struct {
    const char* name;
    const char* command;  // what frees 4700 on the server
    int change_type;      // the event it reports
    const char* reported; // the extension the event names
    const char* bob_at;   // where Bob's mailbox ends
  } cases[] = {
      {"the holder removed", "subscriber delete 4700", kMailboxRemoved, "4700", "4700"},
      {"the holder renumbered away", "subscriber renumber 4700 4702", 0, "4702", "4700"},
      {"another mailbox changed", "subscriber change 4701 Ada1", 0, "4701", "4711"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vm_->Command("clear");
    for (const auto& s : vm_->Subscribers()) vm_->Command("subscriber delete " + s.extension);
    ada_ = Seed("4700", "Ada");
    Seed("4701", "Ada 1");
    bob_ = Seed("4711", "Bob");
    EXPECT_EQ(Renumber("4711", "4700", "Bob"), DS_ALREADY_EXISTS);
    ASSERT_NE(Find("4711"), nullptr);
    EXPECT_EQ(Find("4711")->sid, bob_);
    const std::string reply = vm_->Command(c.command);
    ASSERT_EQ(reply.rfind("error", 0), std::string::npos) << reply;
    const int32_t sid = std::string(c.reported) == "4701" ? Find("4701")->sid : ada_;
    EXPECT_EQ(handler_->ProcessNotification(c.reported, c.change_type, sid), 0) << messages_.All();
    ASSERT_NE(Find(c.bob_at), nullptr) << messages_.All();
    EXPECT_EQ(Find(c.bob_at)->sid, bob_);
  }
  // Bob's move still waits (the last case). A move whose write is lost
  // once the number is free is kept, and made at the next report.
  ASSERT_EQ(vm_->Command("drop 92 1"), "ok");  // put_admin_data
  ASSERT_EQ(vm_->Command("subscriber delete 4700").rfind("error", 0), std::string::npos);
  EXPECT_EQ(handler_->ProcessNotification("4700", kMailboxRemoved, ada_), 0);
  EXPECT_EQ(messages_.Count("could not take it", msg::MSG_WARNING), 1) << messages_.All();
  ASSERT_NE(Find("4711"), nullptr);
  ASSERT_EQ(vm_->Command("subscriber change 4701 Ada2").rfind("error", 0), std::string::npos);
  EXPECT_EQ(handler_->ProcessNotification("4701", 0, Find("4701")->sid), 0);
  ASSERT_NE(Find("4700"), nullptr) << messages_.All();
  EXPECT_EQ(Find("4700")->sid, bob_);
  EXPECT_EQ(messages_.Count("The number 4700 is free: the mailbox 'Bob' moves there from 4711", msg::MSG_WARNING), 3)
      << messages_.All();
}

// A renumbering found by number on a mailbox of another name is made on it
// only when the change renames that mailbox: otherwise it would give the
// other person's mailbox this one's name and number.
TEST_F(SubscriberOpsTest, ARenumberingFoundOnAnotherPersonsMailboxWritesNothing) {
  CNodeList node(nullptr, kType, nullptr, 0);
  node.SetOpType(NODE_OP_MODIFY);
  node.SetValue("solvyExtension", "4712");
  node.SetOldValue("solvyExtension", "4711");
  node.SetValue("solvyName", "Tom");
  CContext context;
  CNode* out = nullptr;
  EXPECT_EQ(driver_->ExecCommand("MODIFY", &node, out, &context), DS_FAILURE);
  delete out;
  EXPECT_EQ(messages_.Count("The mailbox 4711 holds 'Bob', not 'Tom': the change of 'Tom' from 4711 to 4712 writes nothing",
                            msg::MSG_WARNING),
            1)
      << messages_.All();
  ASSERT_NE(Find("4711"), nullptr);
  EXPECT_EQ(Find("4711")->name, "Bob");
  EXPECT_EQ(Find("4712"), nullptr);

  node.SetOldValue("solvyName", "Bob");
  out = nullptr;
  const DSProtocolResult renamed = driver_->ExecCommand("MODIFY", &node, out, &context);
  delete out;
  EXPECT_TRUE(renamed == DS_SUCCESS || renamed == DS_SUCCESS_MODIFIED) << context.Get("_message");
  ASSERT_NE(Find("4712"), nullptr);
  EXPECT_EQ(Find("4712")->sid, bob_);
  EXPECT_EQ(Find("4712")->name, "Tom");
}

// Renumbers that wait for each other's numbers: the server refuses each
// until the one that closes the ring, which moves every mailbox of the
// ring (the same mailboxes, so their messages stay); a number the driver
// frees goes to the refused move waiting for it; a move onto the number
// of a mailbox that is not moving stays refused. A move delivered again
// after the ring leaves the mailbox that took its old number alone, and a
// mailbox a ring cut short left without a number moves on, or back to its
// number and waits, or stays so with an error.
TEST_F(SubscriberOpsTest, RenumbersWaitingForEachOthersNumbersAllMove) {
  struct Move {
    const char* name;
    const char* from;
    const char* to;
    bool refused;  // the server refuses it when it comes
  };
  const struct {
    const char* sequence;
    std::vector<std::pair<const char*, const char*>> mailboxes;  // name, extension
    std::vector<Move> moves;
    const char* removed;  // a mailbox removed after the moves, or null
    // name, extension ("" no mailbox, " " a mailbox without a number)
    std::vector<std::pair<const char*, const char*>> after;
  } cases[] = {
      {"a swap",
       {{"Cal", "4842"}, {"Dee", "4843"}},
       {{"Cal", "4842", "4843", true}, {"Dee", "4843", "4842", false}},
       nullptr,
       {{"Cal", "4843"}, {"Dee", "4842"}}},
      {"a rotation of three",
       {{"Ann", "4851"}, {"Ben", "4852"}, {"Cyd", "4853"}},
       {{"Ann", "4851", "4852", true}, {"Ben", "4852", "4853", true}, {"Cyd", "4853", "4851", false}},
       nullptr,
       {{"Ann", "4852"}, {"Ben", "4853"}, {"Cyd", "4851"}}},
      {"a line, the holder moving last",
       {{"Eve", "4861"}, {"Fay", "4862"}},
       {{"Eve", "4861", "4862", true}, {"Fay", "4862", "4863", false}},
       nullptr,
       {{"Eve", "4862"}, {"Fay", "4863"}}},
      {"a swap while a third waits for one of the numbers, which frees later",
       {{"Kim", "4891"}, {"Lou", "4892"}, {"Max", "4893"}},
       {{"Max", "4893", "4892", true},
        {"Kim", "4891", "4892", true},
        {"Lou", "4892", "4891", false},
        {"Kim", "4892", "4894", false}},
       nullptr,
       {{"Kim", "4894"}, {"Lou", "4891"}, {"Max", "4892"}}},
      {"onto a holder who is not moving",
       {{"Gus", "4871"}, {"Hal", "4872"}},
       {{"Gus", "4871", "4872", true}, {"Hal", "4872", "4700", true}},
       nullptr,
       {{"Gus", "4871"}, {"Hal", "4872"}, {"Ada", "4700"}}},
      {"onto a holder who is then removed",
       {{"Ivo", "4881"}, {"Jon", "4882"}},
       {{"Ivo", "4881", "4882", true}},
       "4882",
       {{"Ivo", "4882"}, {"Jon", ""}}},
      // The removal shows that no move is left waiting: one made on the
      // mailbox at the old number would wait for 4832 and take it then.
      {"a swap, each move delivered again, then one of them removed",
       {{"Rae", "4831"}, {"Sid", "4832"}},
       {{"Rae", "4831", "4832", true},
        {"Sid", "4832", "4831", false},
        {"Sid", "4832", "4831", false},
        {"Rae", "4831", "4832", false}},
       "4832",
       {{"Rae", ""}, {"Sid", "4831"}}},
      {"left without a number, the holder moved: the move goes on",
       {{"Pia", ""}, {"Quin", "4821"}},
       {{"Pia", "4821", "4822", false}},
       nullptr,
       {{"Pia", "4822"}, {"Quin", "4821"}}},
      {"left without a number, the holder not moved: back, refused, and the holder's move closes the ring",
       {{"Nan", ""}, {"Oz", "4812"}},
       {{"Nan", "4811", "4812", true}, {"Oz", "4812", "4811", false}},
       nullptr,
       {{"Nan", "4812"}, {"Oz", "4811"}}},
      // Last: the mailbox it leaves without a number would keep any later
      // one from being held so.
      {"left without a number, both numbers taken: it stays so",
       {{"Ula", ""}, {"Vic", "4801"}, {"Wes", "4802"}},
       {{"Ula", "4802", "4801", true}},
       nullptr,
       {{"Ula", " "}, {"Vic", "4801"}, {"Wes", "4802"}}},
  };
  std::set<std::string> without_number;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sequence);
    std::map<std::string, int32_t> sid;
    for (const auto& [name, extension] : c.mailboxes) sid[name] = Seed(extension, name);
    for (const Move& m : c.moves) {
      CNodeList node(nullptr, kType, nullptr, 0);
      node.SetOpType(NODE_OP_MODIFY);
      node.SetValue("solvyExtension", m.to);
      node.SetOldValue("solvyExtension", m.from);
      node.SetValue("solvyName", m.name);
      CContext context;
      CNode* out = nullptr;
      const DSProtocolResult result = driver_->ExecCommand("MODIFY", &node, out, &context);
      delete out;
      if (m.refused) {
        EXPECT_EQ(result, nim::protocol::DS_ALREADY_EXISTS) << m.name;
      } else {
        EXPECT_TRUE(result == DS_SUCCESS || result == DS_SUCCESS_MODIFIED) << m.name << " " << context.Get("_message");
      }
    }
    if (c.removed != nullptr) {
      EXPECT_EQ(Exec("DELETED", NODE_OP_DELETED, {{"solvyExtension", c.removed}}), DS_SUCCESS);
    }
    const std::vector<vmsim::Subscriber> all = vm_->Subscribers();
    for (const auto& [name, extension] : c.after) {
      const auto found = std::find_if(all.begin(), all.end(), [&](const vmsim::Subscriber& s) { return s.name == name; });
      if (*extension == '\0') {
        EXPECT_EQ(found, all.end()) << name;
        continue;
      }
      if (std::string(extension) == " ") without_number.insert(name);
      if (found == all.end()) {
        ADD_FAILURE() << name << " has no mailbox";
        continue;
      }
      EXPECT_EQ(found->extension, std::string(extension) == " " ? "" : extension) << name;
      if (sid.count(name) != 0) {
        EXPECT_EQ(found->sid, sid[name]) << name;
      }
    }
    // No other mailbox is left without a number.
    for (const auto& s : all) {
      EXPECT_TRUE(!s.extension.empty() || without_number.count(s.name) != 0) << s.name << "\n" << messages_.All();
    }
  }
  EXPECT_EQ(messages_.Count("The mailboxes waiting for each other's numbers move, one held without a number "
                            "meanwhile: 'Dee' 4843 to 4842, 'Cal' 4842 to 4843",
                            msg::MSG_WARNING),
            1)
      << messages_.All();
  EXPECT_EQ(messages_.Count("'Cyd' 4853 to 4851, 'Ann' 4851 to 4852, 'Ben' 4852 to 4853", msg::MSG_WARNING), 1);
  EXPECT_EQ(messages_.Count("The number 4862 is free: the mailbox 'Eve' moves there from 4861", msg::MSG_WARNING), 1);
  EXPECT_EQ(messages_.Count("The number 4882 is free: the mailbox 'Ivo' moves there from 4881", msg::MSG_WARNING), 1);
  EXPECT_EQ(messages_.Count("could not take it"), 0) << messages_.All();
  EXPECT_EQ(messages_.Count("The mailbox 'Ula' stays without a number: 4801 is taken, and it cannot go back to 4802 "
                            "(Specified extension is not unique)",
                            msg::MSG_ERROR),
            1)
      << messages_.All();
}

// A server that will not hold a mailbox without a number (here because
// another mailbox already stands so) keeps a swap refused: both mailboxes
// stay where they were, and the line says why.
TEST_F(SubscriberOpsTest, ASwapTheServerCannotHoldStaysRefused) {
  Seed("", "Nobody");
  const int32_t cal = Seed("4842", "Cal");
  const int32_t dee = Seed("4843", "Dee");
  for (const auto& [name, from, to] : {std::tuple{"Cal", "4842", "4843"}, std::tuple{"Dee", "4843", "4842"}}) {
    EXPECT_EQ(Renumber(from, to, name), nim::protocol::DS_ALREADY_EXISTS) << name;
  }
  ASSERT_NE(Find("4842"), nullptr);
  EXPECT_EQ(Find("4842")->sid, cal);
  ASSERT_NE(Find("4843"), nullptr);
  EXPECT_EQ(Find("4843")->sid, dee);
  EXPECT_EQ(messages_.Count("The mailbox 'Dee' at 4843 could not be held without a number", msg::MSG_WARNING), 1)
      << messages_.All();
}

// The listing reads pages of 250 until the server has no more; a page
// that comes back short is not taken for the last one.
TEST_F(SubscriberOpsTest, TheListingPagesUntilTheServerHasNoMore) {
  for (int i = 0; i < 497; ++i) Seed(std::to_string(50000 + i), "P" + std::to_string(i));  // 500 in all
  auto list = [&]() {
    std::unique_ptr<nim::dsdriver::DSDriverIterator> iterator(new nim::dsdriver::DSDriverIterator(driver_.get()));
    handler_->Execute(nullptr, driver_->GetConnector(), nullptr, iterator.get(), nullptr);
    EXPECT_EQ(iterator->GetStatus(), 0) << iterator->GetMessage();
    return iterator->NodeCount();
  };
  const struct {
    const char* fault;
    int requests;
    const char* pages;
  } cases[] = {
      {"", 3, "250, 250, then error 32"},
      {"listing-short 100", 4, "100, 250, 150, then error 32"},
  };
  for (const auto& c : cases) {
    if (*c.fault != '\0') {
      EXPECT_EQ(vm_->Command(c.fault), "ok");
    }
    const int before = Requests(94);
    EXPECT_EQ(list(), 500u) << c.pages;
    EXPECT_EQ(Requests(94) - before, c.requests) << c.pages;
  }
}

// A page whose count exceeds what it holds fails the listing.
TEST_F(SubscriberOpsTest, ADamagedPageFailsTheListing) {
  for (int32_t count : {4000, -7}) {
    vm_->OverrideNextAnswer(94, "nbr_entries", count);
    nim::dsdriver::DSDriverIterator iterator(driver_.get());
    handler_->Execute(nullptr, driver_->GetConnector(), nullptr, &iterator, nullptr);
    EXPECT_NE(iterator.GetStatus(), nim::dsdriver::kStatusDone) << count;
    EXPECT_EQ(iterator.NodeCount(), 0u) << count;
    ASSERT_TRUE(test::Explained([&] { driver_->Connect(); }));
  }
}

// Only "no more entries" ends the listing: a page answered empty, or one
// whose last mailbox has no number to go on from, leaves the rest unknown.
// The listing fails, says so and hands over nothing, so that no
// synchronisation takes the mailboxes after it for removed.
TEST_F(SubscriberOpsTest, AListingCutShortFailsAndHandsOverNothing) {
  for (int i = 0; i < 497; ++i) Seed(std::to_string(50000 + i), "P" + std::to_string(i));  // 500 in all
  const struct {
    const char* fault;
    const char* seed;  // a mailbox added before, "" none
    const char* says;
  } cases[] = {
      {"listing-short 0", "", "a page came back empty after 0 mailbox(es)"},
      {"listing-short 0 1", "", "a page came back empty after 250 mailbox(es)"},
      {"listing-short 1", "(null)", "a page ended with a mailbox without a number after 1 mailbox(es)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    if (*c.fault != '\0') {
      ASSERT_EQ(vm_->Command(c.fault), "ok");
    }
    if (*c.seed != '\0') Seed(c.seed, "Unnumbered");
    nim::dsdriver::DSDriverIterator iterator(driver_.get());
    handler_->Execute(nullptr, driver_->GetConnector(), nullptr, &iterator, nullptr);
    EXPECT_EQ(iterator.GetStatus(), nim::dsdriver::kStatusOtherError);
    EXPECT_NE(iterator.GetMessage().find(std::string("The subscriber listing was cut short: ") + c.says),
              std::string::npos)
        << iterator.GetMessage();
    EXPECT_EQ(iterator.NodeCount(), 0u);
    EXPECT_TRUE(static_cast<VomaxConnector*>(driver_->GetConnector())->SessionFree());
  }
}

// A server that answers its first page whatever the start would make the
// listing go on for ever: it fails instead, and hands over no part of it.
TEST_F(SubscriberOpsTest, AListingThatDoesNotAdvanceFails) {
  for (int i = 0; i < 497; ++i) Seed(std::to_string(50000 + i), "P" + std::to_string(i));
  vm_->Command("listing repeat");
  const int before = Requests(94);
  nim::dsdriver::DSDriverIterator iterator(driver_.get());
  handler_->Execute(nullptr, driver_->GetConnector(), nullptr, &iterator, nullptr);
  EXPECT_EQ(iterator.GetStatus(), nim::dsdriver::kStatusOtherError);
  EXPECT_NE(iterator.GetMessage().find("does not advance"), std::string::npos) << iterator.GetMessage();
  EXPECT_EQ(iterator.NodeCount(), 0u);
  EXPECT_EQ(Requests(94) - before, 2);
  EXPECT_TRUE(static_cast<VomaxConnector*>(driver_->GetConnector())->SessionFree());
}

// A ring of renumbers cut short by a process of the host that ended midway:
// the next process's connect reads the moves the last one kept and finds
// what the cut left on the server. A move made meanwhile is forgotten, one
// whose number is free moves (and the one waiting for the number it frees),
// a mailbox left without a number takes its move's number, and the ring's
// closing move, when it comes after the connect, carries the ring out. A
// mailbox without a number whose two numbers others hold stays so, named.
TEST_F(SubscriberOpsTest, TheNextProcessFinishesARingCutShort) {
  struct Move {
    const char* name;
    const char* from;
    const char* to;
  };
  const struct {
    const char* cut;
    std::vector<std::pair<const char*, const char*>> mailboxes;  // name, extension ("" none)
    std::vector<Move> kept;  // the moves the ended process kept
    std::vector<Move> then;  // changes that come after the connect
    std::vector<std::pair<const char*, const char*>> after;  // name, extension ("" none)
    size_t remembered;  // moves kept once the changes are made
  } cases[] = {
      {"before the closing move came",
       {{"Ria", "5721"}, {"Sid", "5722"}, {"Tea", "5723"}},
       {{"Ria", "5721", "5722"}, {"Sid", "5722", "5723"}},
       {{"Tea", "5723", "5721"}},
       {{"Ria", "5722"}, {"Sid", "5723"}, {"Tea", "5721"}},
       0},
      {"the mover held without a number, none moved yet",
       {{"Rob", "5731"}, {"Sue", "5732"}, {"Tom", ""}},
       {{"Rob", "5731", "5732"}, {"Sue", "5732", "5733"}, {"Tom", "5733", "5731"}},
       {},
       {{"Rob", "5732"}, {"Sue", "5733"}, {"Tom", "5731"}},
       0},
      {"the mover held, the first waiting one moved",
       {{"Ray", "5741"}, {"Sam", "5743"}, {"Tim", ""}},
       {{"Ray", "5741", "5742"}, {"Sam", "5742", "5743"}, {"Tim", "5743", "5741"}},
       {},
       {{"Ray", "5742"}, {"Sam", "5743"}, {"Tim", "5741"}},
       0},
      {"the mover held, both waiting ones moved",
       {{"Rex", "5752"}, {"Sal", "5753"}, {"Ted", ""}},
       {{"Rex", "5751", "5752"}, {"Sal", "5752", "5753"}, {"Ted", "5753", "5751"}},
       {},
       {{"Rex", "5752"}, {"Sal", "5753"}, {"Ted", "5751"}},
       0},
      // Last: the mailbox it leaves without a number would keep any later
      // one from being held so.
      {"the mover held, both its numbers held by mailboxes not moving",
       {{"Una", "5761"}, {"Val", "5763"}, {"Wim", ""}},
       {{"Wim", "5763", "5761"}},
       {},
       {{"Una", "5761"}, {"Val", "5763"}, {"Wim", ""}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cut);
    std::map<std::string, int32_t> sid;
    for (const auto& [name, extension] : c.mailboxes) sid[name] = Seed(extension, name);
    nim::test::TempDir data;
    const std::string file = data.File("VM2.solvaneSubscriber.moves");
    {
      std::ofstream out(file);
      for (const Move& m : c.kept) {
        out << nim::files::EncodeRecord('M', std::to_string(sid[m.name]) + "\n" + m.from + "\n" + m.to + "\n" + m.name);
      }
    }
    ::setenv("NIMBREL_DSM_DATA", data.path().c_str(), 1);
    auto config = test::ConfigFrom({"_ROOT_\tConnectorSection\tconn", "_ROOT_\tType1\tsolvaneSubscriber",
                                    "conn\tServer\t127.0.0.1", "conn\tlogin\tsysadm", "conn\tpassword\tsecret",
                                    "solvaneSubscriber\tNativeName\tsubscriber",
                                    "solvaneSubscriber\tKey\tsolvyExtension"});
    std::unique_ptr<VomaxDriver> next;
    ASSERT_TRUE(test::Explained([&] { next = std::make_unique<VomaxDriver>("VM2", config.get(), kDriverName); }));
    config.release();  // adopted
    ::unsetenv("NIMBREL_DSM_DATA");
    ASSERT_TRUE(test::Explained([&] { next->Connect(); }));
    for (const Move& m : c.then) {
      CNodeList node(nullptr, kType, nullptr, 0);
      node.SetOpType(NODE_OP_MODIFY);
      node.SetValue("solvyExtension", m.to);
      node.SetOldValue("solvyExtension", m.from);
      node.SetValue("solvyName", m.name);
      CContext context;
      CNode* out = nullptr;
      const DSProtocolResult result = next->ExecCommand("MODIFY", &node, out, &context);
      delete out;
      EXPECT_TRUE(result == DS_SUCCESS || result == DS_SUCCESS_MODIFIED) << m.name << " " << context.Get("_message");
    }
    const std::vector<vmsim::Subscriber> all = vm_->Subscribers();
    for (const auto& [name, extension] : c.after) {
      const auto found = std::find_if(all.begin(), all.end(), [&](const vmsim::Subscriber& s) { return s.name == name; });
      ASSERT_NE(found, all.end()) << name;
      EXPECT_EQ(found->extension, extension) << name << "\n" << messages_.All();
      EXPECT_EQ(found->sid, sid[name]) << name;
    }
    std::ifstream in(file);
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    nim::files::RecordLogReport report;
    EXPECT_EQ(nim::files::ReadRecords(kept, &report).size(), c.remembered) << kept;
  }
  EXPECT_EQ(messages_.Count("The number 5733 is free: the mailbox 'Sue' moves there from 5732", msg::MSG_WARNING), 1)
      << messages_.All();
  EXPECT_EQ(messages_.Count("The number 5731 is free: the mailbox 'Tom' moves there from no number (5733 before)",
                            msg::MSG_WARNING),
            1);
  EXPECT_EQ(messages_.Count("The mailbox 'Ted' was left without a number by a ring of renumbers cut short: it takes "
                            "5751, the number its move gives",
                            msg::MSG_WARNING),
            1);
  EXPECT_EQ(messages_.Count("'Tea' 5723 to 5721, 'Ria' 5721 to 5722, 'Sid' 5722 to 5723", msg::MSG_WARNING), 1);
  EXPECT_EQ(messages_.Count("The mailbox 'Wim' stays without a number, where a ring of renumbers cut short left it: "
                            "5761 is held by 'Una', and 5763 is held by 'Val', its number before it",
                            msg::MSG_WARNING),
            1)
      << messages_.All();
}

// Every case above, in a process of its own whose messaging library has a
// 200-port range where 195 ports hold closed connections of this process
// in TIME_WAIT (sockets that do not share their port): the cases' sessions
// go round the five free ports, each taking over its own earlier
// connection's port.
TEST(SubscriberOpsCrowdedRange, EveryCaseConnectsWhileTheRangeIsCrowded) {
  nim::test::PortCrowd crowd;
  std::vector<int> crowded;
  const int first = crowd.CrowdFreeRange(200, 40, nim::test::PortCrowd::Sharing::kExclusive, &crowded);
  ASSERT_NE(first, 0) << crowd.why();
  ASSERT_TRUE(nim::test::PortCrowd::WaitForTimeWait(crowded, std::chrono::seconds(10)));
  nim::test::TempDir home;
  std::ofstream(home.path() + "/fenlib51.ini") << "[ports]\nstart_port=" << first << "\nend_port=" << first + 199
                                               << "\n";
  nim::test::ChildProcess cases({"/proc/self/exe", "--gtest_filter=SubscriberOpsTest.*"},
                                {"NIMBREL_HOME=" + home.path()});
  EXPECT_EQ(cases.Wait(std::chrono::seconds(240)), 0) << cases.Output();
  EXPECT_EQ(cases.Output().find("[  FAILED  ]"), std::string::npos) << cases.Output();
}

}  // namespace
}  // namespace nim::voicemail

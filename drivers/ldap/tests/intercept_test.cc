// A trigger message becomes a change for the host only after the directory
// has let the changing user make it; a refused change is answered on the
// agent's connection and leaves nothing behind in the directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ldap_driver_test_support.h"
#include "support/people_directory.h"
#include "directory_agent.h"
#include "trigger_frame.h"
#include "triggers/trigger_connector.h"
#include "triggers/trigger_message.h"

using nim::protocol::CContext;
using nim::protocol::CNode;
using nim::protocol::DS_SUCCESS;
using nim::protocol::DSMessageType;
using nim::protocol::DSProtocolListener;
using nim::protocol::DSProtocolStatus;
using nim::protocol::MT_CHANGE;
using nim::protocol::NODE_OP_ADD;
using nim::protocol::NODE_OP_DELETED;
using nim::protocol::NODE_OP_MODIFY;
using nim::protocol::NODE_OP_SYNCH;
using nim::protocol::NodeOpType;

using namespace nim::ldap;

namespace nim::test {
namespace {

using namespace std::chrono_literals;
using agent::TriggerChange;
using agent::Verdict;

constexpr const char* kWriter = kPeopleWriter;
constexpr const char* kReader = kPeopleReader;

// Keeps what the driver notifies and answers the transaction numbers 41, 42, ...
class ChangeListener : public DSProtocolListener {
 public:
  struct Change {
    int type;
    std::unique_ptr<CNode> node;
    std::unique_ptr<CContext> context;
  };
  // The form for changes that arrive as text lines. The untyped pointer must point to a vector of
  // strings, since the cast cannot check it.
  long NotifyProtocolMessage(DSMessageType type, DSProtocolStatus, const void* lines, CContext* context) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (type == MT_CHANGE && lines != nullptr) {
      line_changes_.push_back(*static_cast<const std::vector<std::string>*>(lines));
      // Lines and context stay the caller's in this form: what the host keeps.
      CContext kept;
      // Only these keys are kept. A null context gives three empty values instead of a crash.
      for (const char* key : {"_originator", "clientNumber", "clientConnector"}) {
        kept.Set(key, context ? context->Get(key) : std::string());
      }
      line_contexts_.push_back(kept);
    }
    // A negative answer is returned as it is and stays in force for later changes; otherwise the
    // number is handed out and then raised, so 41 is followed by 42.
    return answer_ < 0 ? answer_ : answer_++;
  }
  // Returns a copy made under the lock, so a test can poll it while a driver thread appends.
  std::vector<std::vector<std::string>> LineChanges() {
    std::lock_guard<std::mutex> lock(mutex_);
    return line_changes_;
  }
  std::vector<CContext> LineContexts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return line_contexts_;
  }
  // The form for changes that arrive as a tree. Here the listener owns node and context: it
  // deletes them for other message types and keeps them in changes_ for a change.
  long NotifyProtocolMessage(DSMessageType type, DSProtocolStatus, CNode* node, CContext* context) override {
    std::function<void(const CContext&, long)> on_change;
    long answer = 0;
    {
      // The lock ends with this block, before the callback runs. The mutex is not recursive, so a
      // callback that led back into this listener would otherwise block on itself. Copying
      // on_change_ also keeps the running function alive if OnChange replaces it meanwhile.
      std::lock_guard<std::mutex> lock(mutex_);
      if (type != MT_CHANGE) {
        delete node;
        delete context;
        return 0;
      }
      changes_.push_back(Change{type, std::unique_ptr<CNode>(node), std::unique_ptr<CContext>(context)});
      answer = answer_ < 0 ? answer_ : answer_++;
      on_change = on_change_;
    }
    // The host's answer given while the driver still hands the change over.
    if (on_change) on_change(*context, answer);
    return answer;
  }
  void OnChange(std::function<void(const CContext&, long)> on_change) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_change_ = std::move(on_change);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_.size();
  }
  // The lock covers only the lookup. The reference holds until another change is appended, which
  // may move the elements, so finish with it before sending the next trigger. An index that does
  // not exist throws.
  Change& At(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_.at(i);
  }
  // A negative number makes the listener a host that refuses changes; zero or more becomes the
  // next transaction number.
  void SetAnswer(long answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = answer;
  }

 private:
  std::mutex mutex_;
  std::vector<Change> changes_;  // guarded by mutex_
  std::vector<std::vector<std::string>> line_changes_;  // guarded by mutex_
  std::vector<CContext> line_contexts_;                  // guarded by mutex_
  long answer_ = 41;             // guarded by mutex_
  std::function<void(const CContext&, long)> on_change_;  // guarded by mutex_
};

// A path without a node gives NODE_OP_SYNCH, so a missing attribute cannot pass a check for add,
// modify or delete.
NodeOpType OpAt(CNode& root, const std::string& path) {
  int status = 0;
  CNode* node = root.GetChildPtr(path.c_str(), &status);
  return node ? node->GetOpType() : NODE_OP_SYNCH;
}

// The context the host's verdict comes back with: the one it was given,
// with the transaction number it gave the change.
CContext VerdictContext(const CContext& notified, long tid) {
  // Works on a copy, so the context recorded by the listener stays as the driver sent it.
  CContext verdict = notified;
  verdict.Set("_tid", std::to_string(tid));
  verdict.Set("_qid", std::to_string(tid));
  return verdict;
}

// Builds a valid add of a person. The cn goes into the DN without escaping, so a name that holds a
// comma needs its DN set again by the caller.
TriggerChange AddUser(const std::string& cn, const std::string& user, const std::string& password) {
  TriggerChange change;
  change.dn = "cn=" + cn + ",ou=people,o=test";
  change.operation = "add";
  change.user = user;
  change.password = password;
  // Each attribute is a name, a modification number, the old values and the new values. An add
  // fills only the new ones. The order matters: tests replace the classes at index 0 and erase the
  // cn at index 1.
  change.attributes = {
      {"objectClass", 0, {}, {"top", "person", "organizationalPerson", "inetOrgPerson"}},
      {"cn", 0, {}, {cn}},
      {"sn", 0, {}, {"Nine"}},
      {"userPassword", 0, {}, {"ignored"}},
  };
  return change;
}

// Runs a real driver between a directory and a recording host, with the test playing the agent
// that sends triggers. The directory is new for each test because tests add entries to it. Drivers
// are local to the test bodies, so they are gone before the listener they notify is destroyed.
class InterceptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    slapd_ = PeopleDirectory(NIMBREL_LDAP_SCHEMA);
    // The entry that the modify, delete and child tests refer to; their old values "Old" and "o@x"
    // must match what is written here.
    slapd_->Add(
        "dn: cn=old,ou=people,o=test\nobjectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\n"
        "objectClass: inetOrgPerson\ncn: old\nsn: Old\nmail: o@x\n");
  }

  // A driver that listens for the agent on a free port.
  std::unique_ptr<LDAPDriver> MakeDriver(const std::string& exempt = "", bool trace = false) {
    auto config = DriverConfig(*slapd_);
    if (trace) config->PutString("General", "KWEPOutput", "1");
    config->PutString("RIRuriz", "Active", "yes");
    // Port 0 lets the system choose, so tests running side by side do not collide; Send asks the
    // connector for the port it really got.
    config->PutString("RIRuriz", "Port", "0");
    if (!exempt.empty()) config->PutString("_Root_", "testexemptaccount", exempt.c_str());
    auto driver = std::make_unique<LDAPDriver>("LDAPTEST", config.release());
    // Attached before Connect, so the driver already has its listener when the first trigger can
    // arrive.
    driver->AttachListener(&listener_);
    driver->Connect();
    // A fatal gtest assertion works only in a function returning void, so this helper throws,
    // which fails the test just as well.
    if (!driver->Connector()) throw std::runtime_error("the driver does not listen for the agent");
    return driver;
  }

  // Blocks until the agent has its verdict, for 10 seconds at most. If the listener accepts the
  // change, that verdict comes only through ExecAgentCommand, so such callers run this on another
  // thread. Where the driver refuses, or the listener answers -1, a direct call is enough.
  Verdict Send(LDAPDriver& driver, const TriggerChange& change) {
    return agent::SendTrigger("127.0.0.1", driver.Connector()->Port(), agent::BuildTriggerFrame(change), 10s);
  }

  std::unique_ptr<Slapd> slapd_;
  ChangeListener listener_;
};

TEST_F(InterceptTest, AnAllowedAddIsNotifiedAndWaitsForTheVerdict) {
  auto driver = MakeDriver();
  // The future is declared after the driver and so is destroyed first, and its destructor waits
  // for the thread. Even when an assertion leaves the test early, the driver outlives the Send
  // that uses it.
  auto verdict = std::async(std::launch::async, [&] { return Send(*driver, AddUser("u9", kWriter, "wpw")); });
  // Polls for up to 1000 times 5 ms, about 5 seconds, which is half the time the agent waits for
  // its answer.
  for (int i = 0; i < 1000 && listener_.Count() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(listener_.Count(), 1u);
  auto& change = listener_.At(0);
  EXPECT_EQ(change.node->GetName(), "user");
  EXPECT_EQ(change.node->GetOpType(), NODE_OP_ADD);
  EXPECT_EQ(change.node->GetValue("cn"), "u9");
  EXPECT_EQ(OpAt(*change.node, "cn"), NODE_OP_ADD);
  EXPECT_EQ(OpAt(*change.node, "sn"), NODE_OP_ADD);
  int status = 0;
  EXPECT_EQ(change.node->GetChildPtr("userPassword", &status), nullptr) << "ignored attributes stay out";
  EXPECT_EQ(change.context->Get("_originator"), kWriter);
  EXPECT_EQ(change.context->Get("clientNumber"), "1");
  EXPECT_FALSE(HasEntry(*slapd_, "cn=u9,ou=people,o=test")) << "the access test leaves no entry";

  // 41 is the number the listener gave the first change. A verdict under another number would not
  // belong to the waiting agent.
  CContext host = VerdictContext(*change.context, 41);
  EXPECT_EQ(driver->ExecAgentCommand("COMMIT_MODIFIED", &host), DS_SUCCESS);
  // Acceptance is one byte with no text after it.
  EXPECT_EQ(verdict.get().raw, "\x02");
}

// The agent makes an accepted change after its answer and before its
// closing byte. A write from another store made against the value the
// agent replaces must meet the directory with the agent's change in it, so
// the driver's writes wait over that time, whether the host answers after
// the driver handed the change over or while it still does.
TEST_F(InterceptTest, AWriteWaitsWhileTheAgentMakesTheChangeItWasAcceptedFor) {
  auto driver = MakeDriver();
  for (const bool while_handed_over : {false, true}) {
    SCOPED_TRACE(while_handed_over ? "answered while handed over" : "answered after the hand-over");
    // Each round has its own entry, because the first round leaves its mail at n@x and the second
    // must again start from o@x.
    const std::string cn = while_handed_over ? "held2" : "held1";
    const std::string dn = "cn=" + cn + ",ou=people,o=test";
    slapd_->Add("dn: " + dn + "\nobjectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\n" +
                "objectClass: inetOrgPerson\ncn: " + cn + "\nsn: Held\nmail: o@x\n");
    TriggerChange change;
    change.dn = dn;
    change.operation = "modify";
    change.user = kWriter;
    change.password = kPeopleWriterPassword;
    // The classes are the same before and after; they go along to tell the driver what kind of
    // entry this is. Only mail changes.
    change.attributes = {{"objectClass", 2, {"top", "person", "organizationalPerson", "inetOrgPerson"},
                          {"top", "person", "organizationalPerson", "inetOrgPerson"}},
                         {"mail", 2, {"o@x"}, {"n@x"}}};
    // The same change as in the trigger, in the form in which the agent itself writes it to the
    // directory.
    agent::LdifChange ldif;
    ldif.dn = dn;
    ldif.changetype = "modify";
    ldif.modifications = {{2, "mail", {"n@x"}}};

    // The competing write expects o@x and wants r@x. Held back as it should be, it meets n@x,
    // finds its old value gone and returns DS_NOT_FOUND; let through too early, it would still
    // find o@x.
    auto write_from_elsewhere = [&driver, cn] {
      auto node = UserNode(cn, "Held", NODE_OP_MODIFY);
      node->SetValue("mail", "r@x");
      node->SetOldValue("mail", "o@x");
      CContext context;
      CNode* none = nullptr;
      return driver->ExecCommand("MODIFY", node.get(), none, &context);
    };
    // These three are written on the agent's thread without a lock. The test reads them only after
    // agent_side.get(), which waits for that thread and makes its writes visible. They are
    // declared before agent_side so that they outlive it.
    std::future<nim::protocol::DSProtocolResult> write;
    bool writes_held = false;
    // Starts with a text, so the check for an empty error also fails when the callback never got
    // as far as making the change.
    std::string apply_error = "not applied";
    auto agent_side = std::async(std::launch::async, [&] {
      return agent::SendTrigger("127.0.0.1", driver->Connector()->Port(), agent::BuildTriggerFrame(change), 10s,
                                [&](const Verdict& verdict) {
                                  if (verdict.kind != Verdict::kAccepted) return;
                                  // A failed try_lock shows that the driver's writes are held. If
                                  // it succeeds the lock must be given back at once, or the write
                                  // started below could never finish.
                                  writes_held = !driver->DriverLock().try_lock();
                                  if (!writes_held) driver->DriverLock().unlock();
                                  // Started before the agent's own change, to give it every chance
                                  // to get in first. It needs its own thread: it waits until the
                                  // agent is done, so calling it here would make the agent wait
                                  // for itself.
                                  write = std::async(std::launch::async, write_from_elsewhere);
                                  apply_error.clear();
                                  agent::ApplyChange(slapd_->Url(), kWriter, kPeopleWriterPassword, ldif, &apply_error);
                                });
    });

    const size_t before = listener_.Count();
    if (while_handed_over) {
      // Runs inside the listener's notification, before the driver has received the returned
      // transaction number. The verdict therefore reaches the driver for a change whose hand-over
      // is not yet finished.
      listener_.OnChange([&driver](const CContext& notified, long tid) {
        CContext host = VerdictContext(notified, tid);
        driver->ExecAgentCommand("COMMIT", &host);
      });
    }
    for (int i = 0; i < 1000 && listener_.Count() == before; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(listener_.Count(), before + 1);
    if (!while_handed_over) {
      auto& notified = listener_.At(before);
      // Used in the first round, where before is 0 and the number is 41. The second round gets 42
      // straight from the callback.
      CContext host = VerdictContext(*notified.context, 41 + static_cast<long>(before));
      EXPECT_EQ(driver->ExecAgentCommand("COMMIT", &host), DS_SUCCESS);
    }
    EXPECT_EQ(agent_side.get().kind, Verdict::kAccepted);
    // The callback refers to the local driver, while the listener lives longer, so it is removed
    // in each round.
    listener_.OnChange(nullptr);
    EXPECT_EQ(apply_error, "");
    EXPECT_TRUE(writes_held) << "the driver's writes went on while the agent made its change";
    // If the agent was never accepted, no write was started, and get() on an empty future is
    // undefined; hence the fatal check.
    ASSERT_TRUE(write.valid());
    EXPECT_EQ(write.get(), nim::protocol::DS_NOT_FOUND);
    const std::string now = slapd_->Search(dn);
    // The agent's value must survive. Finding r@x here would mean that the competing write had
    // overwritten it.
    EXPECT_NE(now.find("mail: n@x"), std::string::npos) << now;
  }
}

TEST_F(InterceptTest, AVectorEntryIsTestedAndNotifiedAsLines) {
  auto driver = MakeDriver();
  TriggerChange change;
  change.dn = "korvVectorNumber=12,ou=people,o=test";
  change.operation = "add";
  change.user = kWriter;
  change.password = "wpw";
  change.attributes = {
      {"objectClass", 0, {}, {"top", "korvathvectorcall"}},
      {"korvVectorNumber", 0, {}, {"12"}},
      {"korvVectorName", 0, {}, {"night"}},
  };
  // The verdict comes from the host as for a person, so Send waits on its own thread again; only
  // the form of the notification differs.
  auto verdict = std::async(std::launch::async, [&] { return Send(*driver, change); });
  for (int i = 0; i < 1000 && listener_.LineChanges().empty(); ++i) std::this_thread::sleep_for(5ms);
  const auto lines = listener_.LineChanges();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(std::find(lines[0].begin(), lines[0].end(), "korvathVectorCall.opType=ADD"), lines[0].end());
  EXPECT_EQ(listener_.Count(), 0u) << "a vector never takes the object path";
  EXPECT_FALSE(HasEntry(*slapd_, "korvVectorNumber=-9999,ou=people,o=test")) << "the access test leaves nothing";

  // The three keys the listener kept, together with the transaction number, are enough for the
  // driver to find the waiting agent.
  CContext host = VerdictContext(listener_.LineContexts().at(0), 41);
  EXPECT_EQ(driver->ExecAgentCommand("COMMIT", &host), DS_SUCCESS);
  EXPECT_EQ(verdict.get().raw, "\x02");
}

TEST_F(InterceptTest, AUserWithoutWriteRightsIsRejectedWithoutNotification) {
  auto driver = MakeDriver();
  // Called directly, since the driver answers by itself here. The listener would still accept with
  // 41, so the rejection cannot come from the host.
  const Verdict verdict = Send(*driver, AddUser("u9", kReader, "rpw"));
  EXPECT_EQ(verdict.kind, Verdict::kRejected);
  EXPECT_FALSE(verdict.message.empty()) << "the store's reason reaches the agent";
  EXPECT_EQ(listener_.Count(), 0u);
  EXPECT_FALSE(HasEntry(*slapd_, "cn=u9,ou=people,o=test"));
}

TEST_F(InterceptTest, TheExemptAccountSkipsOnlyTheAccessTest) {
  auto driver = MakeDriver(kReader);
  EXPECT_EQ(Send(*driver, AddUser("u9", "CN=Reader,o=test", "wrong")).kind, Verdict::kRejected)
      << "an exempt account with a wrong password is not let through";
  EXPECT_EQ(listener_.Count(), 0u);

  // The previous test shows that this user may not write. A notification for the same user
  // therefore proves that the access test was left out.
  auto verdict = std::async(std::launch::async, [&] { return Send(*driver, AddUser("u9", kReader, "rpw")); });
  for (int i = 0; i < 1000 && listener_.Count() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(listener_.Count(), 1u) << "notified without the access test";
  CContext host = VerdictContext(*listener_.At(0).context, 41);
  // The host's text travels in the context and comes out in the agent's answer.
  host.Set("_message", "router says no");
  EXPECT_EQ(driver->ExecAgentCommand("REJECT", &host), DS_SUCCESS);
  // The closing zero byte is appended separately, because a string built from a literal ends at
  // its first zero.
  EXPECT_EQ(verdict.get().raw, std::string("d\x03Rrouter says no") + '\0');
}

TEST_F(InterceptTest, ModifyAndDeleteCarryOldValuesAndOperationTypes) {
  auto driver = MakeDriver();
  // No operation is set: the default counts as a modify, as the type of the notified node shows.
  TriggerChange modify;
  modify.dn = "cn=old,ou=people,o=test";
  modify.user = kWriter;
  modify.password = "wpw";
  // Covers a change of value, a first value with nothing before it, and a modification number that
  // is none of the usual ones. The cn is left out on purpose, so that it can come only from the
  // DN.
  modify.attributes = {
      {"objectClass", 2, {"top", "person", "organizationalPerson", "inetOrgPerson"},
       {"top", "person", "organizationalPerson", "inetOrgPerson"}},
      {"mail", 2, {"o@x"}, {"n@x"}},
      {"telephoneNumber", 2, {}, {"123"}},
      {"description", 7, {}, {"neither"}},
  };
  // The copy keeps DN, user and password; operation and attributes are replaced. A removal carries
  // its values in the old list and leaves the new one empty.
  TriggerChange remove = modify;
  remove.operation = "delete";
  remove.attributes = {{"objectClass", 1, {"top", "person", "organizationalPerson", "inetOrgPerson"}, {}},
                       {"sn", 1, {"Old"}, {}}};

  listener_.SetAnswer(-1);  // a host that does not take the change: the agent is answered at once
  // Both messages are rejected by the listener's -1 and not by the access test, which is why the
  // count below is 2.
  EXPECT_EQ(Send(*driver, modify).kind, Verdict::kRejected);
  EXPECT_EQ(Send(*driver, remove).kind, Verdict::kRejected);
  ASSERT_EQ(listener_.Count(), 2u);

  CNode& modified = *listener_.At(0).node;
  EXPECT_EQ(modified.GetOpType(), NODE_OP_MODIFY);
  EXPECT_EQ(modified.GetValue("mail"), "n@x");
  EXPECT_EQ(modified.GetOldValue("mail"), "o@x");
  EXPECT_EQ(OpAt(modified, "mail"), NODE_OP_MODIFY);
  EXPECT_EQ(OpAt(modified, "telephoneNumber"), NODE_OP_ADD) << "a replace without old value adds";
  int status = 0;
  EXPECT_EQ(modified.GetChildPtr("description", &status), nullptr) << "an unknown modification of an optional attribute";
  EXPECT_EQ(modified.GetValue("cn"), "old") << "the naming value from the DN";

  CNode& deleted = *listener_.At(1).node;
  EXPECT_EQ(deleted.GetOpType(), NODE_OP_DELETED);
  // The removed value is given as the node's current value, although the message had it in the old
  // list.
  EXPECT_EQ(deleted.GetValue("sn"), "Old");
  EXPECT_EQ(OpAt(deleted, "sn"), NODE_OP_DELETED);
  EXPECT_TRUE(HasEntry(*slapd_, "cn=old,ou=people,o=test")) << "the access test of a delete only rewrites";
}

TEST_F(InterceptTest, ARemovalOfAnEntryTheDirectoryNoLongerHoldsIsTestedAsItsAdd) {
  auto driver = MakeDriver();
  // Builds a removal with all the values the entry had. When the entry is gone, these are all the
  // driver has to test whether the user could create it.
  auto removal = [](const std::string& cn, const char* user, const char* password) {
    TriggerChange change;
    change.dn = "cn=" + cn + ",ou=people,o=test";
    change.operation = "delete";
    change.user = user;
    change.password = password;
    change.attributes = {{"objectClass", 1, {"top", "person", "organizationalPerson", "inetOrgPerson"}, {}},
                         {"cn", 1, {cn}, {}},
                         {"sn", 1, {"Gone"}, {}},
                         {"telephoneNumber", 1, {"4923"}, {}}};
    return change;
  };
  listener_.SetAnswer(-1);  // a host that does not take the change: the agent is answered at once

  // The entry is gone: a user who may make it again passes, and the test leaves nothing behind.
  Send(*driver, removal("gone", kWriter, "wpw"));
  ASSERT_EQ(listener_.Count(), 1u) << "the removal of an entry the directory no longer holds is notified";
  EXPECT_EQ(listener_.At(0).node->GetOpType(), NODE_OP_DELETED);
  EXPECT_EQ(listener_.At(0).node->GetValue("telephoneNumber"), "4923");
  EXPECT_FALSE(HasEntry(*slapd_, "cn=gone,ou=people,o=test"));

  // A user who may not make it is refused, gone or not; an entry the
  // directory holds still needs the rewrite the user may not make.
  for (const char* cn : {"gone", "old"}) {
    // The listener's count tells who refused: it stays at 1, so both rejections came before the
    // host was asked.
    const Verdict verdict = Send(*driver, removal(cn, kReader, "rpw"));
    EXPECT_EQ(verdict.kind, Verdict::kRejected) << cn;
    EXPECT_FALSE(verdict.message.empty()) << cn;
  }
  EXPECT_EQ(listener_.Count(), 1u) << "neither refused removal is notified";
  EXPECT_TRUE(HasEntry(*slapd_, "cn=old,ou=people,o=test"));
  EXPECT_FALSE(HasEntry(*slapd_, "cn=gone,ou=people,o=test"));
}

TEST_F(InterceptTest, AChildAddedBelowAnExistingObjectComesWithItsParentsTree) {
  auto driver = MakeDriver();
  listener_.SetAnswer(-1);
  TriggerChange add;
  // The DN names a device directly below the person cn=old, so the driver must find the parent to
  // build the tree.
  add.dn = "cn=d1,cn=old,ou=people,o=test";
  add.operation = "add";
  add.user = kWriter;
  add.password = "wpw";
  add.attributes = {{"objectClass", 0, {}, {"top", "device"}},
                    {"cn", 0, {}, {"d1"}},
                    {"serialNumber", 0, {}, {"S-1"}}};
  EXPECT_EQ(Send(*driver, add).kind, Verdict::kRejected);
  ASSERT_EQ(listener_.Count(), 1u);
  CNode& tree = *listener_.At(0).node;
  EXPECT_EQ(tree.GetName(), "user");
  EXPECT_EQ(tree.GetValue("cn"), "old") << "the parent read from the directory";
  EXPECT_EQ(tree.GetValue("mail"), "o@x");
  // A child is addressed by its type and key, which tells it from its siblings. With the attribute
  // appended, the path is device<cn:"d1">.serialNumber.
  const std::string child = "device<cn:\"d1\">";
  EXPECT_EQ(tree.GetValue(child + ".serialNumber"), "S-1");
  // Only the child's attributes are marked as added; the parent's values above come from the
  // directory and not from the message.
  EXPECT_EQ(OpAt(tree, child + ".serialNumber"), NODE_OP_ADD);
  EXPECT_EQ(OpAt(tree, child + ".cn"), NODE_OP_ADD);
}

TEST_F(InterceptTest, MessagesTheDriverCannotPlaceAreRejectedWithTheirReason) {
  auto driver = MakeDriver();
  TriggerChange unknown = AddUser("u9", kWriter, "wpw");
  // Index 0 holds the classes. Every case starts from a valid add by a user with write rights, so
  // only the changed part can cause the refusal.
  unknown.attributes[0].newValues = {"top", "organizationalUnit"};
  TriggerChange no_dn = AddUser("u9", kWriter, "wpw");
  no_dn.dn = "nodn";
  // The directory and the other stores would diverge: the access test and
  // the other stores see the entry under the configured root.
  TriggerChange elsewhere = AddUser("u9", kWriter, "wpw");
  elsewhere.dn = "cn=u9,ou=people,o=elsewhere";
  TriggerChange other_container = AddUser("u9", kWriter, "wpw");
  other_container.dn = "cn=u9,ou=staff,o=test";
  const struct {
    const char* name;
    TriggerChange change;
    const char* text;
  } cases[] = {
      {"classes of no type", unknown, "The specified object class was not found"},
      {"DN without =", no_dn, "KWEP request with empty/incorrect action was received"},
      {"entry under another suffix", elsewhere, "lies outside ou=people,o=test"},
      {"entry in another container", other_container, "lies outside ou=people,o=test"},
  };
  for (const auto& c : cases) {
    // The text is searched for inside the message, so the wording around it may change without
    // breaking the test.
    const Verdict verdict = Send(*driver, c.change);
    EXPECT_EQ(verdict.kind, Verdict::kRejected) << c.name;
    EXPECT_NE(verdict.message.find(c.text), std::string::npos) << c.name << ": " << verdict.message;
  }
  EXPECT_EQ(listener_.Count(), 0u);
}

TEST_F(InterceptTest, MessagesThatMustNotBecomeChangesAreRefused) {
  auto driver = MakeDriver(kReader);
  // User and password stay unset here; the copy below and the last part of the test fill them in
  // differently.
  TriggerChange vector;
  vector.dn = "korvVectorNumber=12,ou=people,o=test";
  vector.operation = "add";
  vector.attributes = {{"objectClass", 0, {}, {"top", "korvathvectorcall"}},
                       {"korvVectorNumber", 0, {}, {"12"}},
                       {"korvVectorName", 0, {}, {"night"}}};
  // Adds one attribute to an otherwise valid message. Names matter because a dot separates the
  // steps of a node path, so sn.opType would lead below sn, and because opType stands for the
  // operation itself, as in the line korvathVectorCall.opType=ADD.
  auto with_attribute = [](const std::string& name) {
    TriggerChange change = AddUser("u9", kWriter, "wpw");
    change.attributes.push_back({name, 0, {}, {"ADD"}});
    return change;
  };
  TriggerChange exempt_vector = vector;
  exempt_vector.user = kReader;
  exempt_vector.password = "wrong";
  TriggerChange named_op = AddUser("u9", kWriter, "wpw");
  // The attribute list still has a harmless cn, so this case shows that the name in the DN is
  // checked as well.
  named_op.dn = "opType=u9,ou=people,o=test";
  // The password is right and the account exempt, yet the entry is refused: the exemption does not
  // cover where an entry may lie.
  TriggerChange outside = AddUser("u9", kReader, "rpw");
  outside.dn = "cn=u9,ou=people,o=elsewhere";
  const struct {
    const char* name;
    TriggerChange change;
    const char* reason;
  } cases[] = {
      {"exempt account, wrong password, people entry", AddUser("u9", kReader, "wrong"), "authenticated"},
      {"exempt account, wrong password, vector entry", exempt_vector, "authenticated"},
      {"exempt account, no password", AddUser("u9", kReader, ""), "authenticated"},
      {"attribute opType", with_attribute("opType"), "reserved"},
      {"attribute sn.opType", with_attribute("sn.opType"), "not a plain LDAP attribute name"},
      {"attribute a b", with_attribute("a b"), "not a plain LDAP attribute name"},
      {"a synchronisation marker", with_attribute("opTypeX"), "reserved"},
      {"a path with a key", with_attribute("x<cn:\"y\">"), "not a plain LDAP attribute name"},
      {"an absurdly long dotted name", with_attribute(std::string(300, 'a') + ".b"), "not a plain"},
      {"naming attribute opType", named_op, "reserved"},
      {"exempt account, entry outside the tree", outside, "lies outside"},
  };
  for (const auto& c : cases) {
    const Verdict verdict = Send(*driver, c.change);
    EXPECT_EQ(verdict.kind, Verdict::kRejected) << c.name;
    EXPECT_NE(verdict.message.find(c.reason), std::string::npos) << c.name << ": " << verdict.message;
  }
  EXPECT_EQ(listener_.Count(), 0u);
  // The object path and the line path have separate records, so both must be empty.
  EXPECT_TRUE(listener_.LineChanges().empty());

  // The exempt account with its password is let through on both paths.
  listener_.SetAnswer(-1);
  vector.user = kReader;
  vector.password = "rpw";
  Send(*driver, vector);
  EXPECT_EQ(listener_.LineChanges().size(), 1u);
  // Rejected and still counted: the message passed the driver's checks and only the listener's -1
  // turned it down.
  EXPECT_EQ(Send(*driver, AddUser("u9", kReader, "rpw")).kind, Verdict::kRejected);
  EXPECT_EQ(listener_.Count(), 1u);
}

TEST_F(InterceptTest, PlainNamesWithOptionsAndNumericOidsAreTaken) {
  auto driver = MakeDriver();
  listener_.SetAnswer(-1);
  TriggerChange change = AddUser("u9", kWriter, "wpw");
  change.attributes.push_back({"description;lang-en", 0, {}, {"hello"}});
  // An OID contains dots too, but it must be taken whole as one name and not be split or refused
  // like a dotted path.
  change.attributes.push_back({"2.5.4.20", 0, {}, {"123"}});
  Send(*driver, change);
  ASSERT_EQ(listener_.Count(), 1u);
  EXPECT_EQ(listener_.At(0).node->GetValue("description;lang-en"), "hello");
  EXPECT_EQ(listener_.At(0).node->GetValue("2.5.4.20"), "123");
}

TEST_F(InterceptTest, AnEscapedCommaInTheNamingValueIsPartOfIt) {
  auto driver = MakeDriver();
  TriggerChange add = AddUser("Doe, John", kWriter, "wpw");
  // The backslash escapes the comma inside the DN. Without it the name would end at "Doe" and the
  // rest would be read as another part of the DN.
  add.dn = "cn=Doe\\, John,ou=people,o=test";
  add.attributes.erase(add.attributes.begin() + 1);  // the naming value comes from the DN alone
  auto verdict = std::async(std::launch::async, [&] { return Send(*driver, add); });
  for (int i = 0; i < 1000 && listener_.Count() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(listener_.Count(), 1u) << "the access test passed under ou=people";
  auto& change = listener_.At(0);
  // The value in the node has no backslash, since the escape belongs to the DN syntax and not to
  // the name.
  EXPECT_EQ(change.node->GetValue("cn"), "Doe, John");
  EXPECT_EQ(change.node->GetOpType(), NODE_OP_ADD);
  EXPECT_FALSE(HasEntry(*slapd_, "cn=Doe\\, John,ou=people,o=test")) << "the access test leaves no entry";
  CContext host = VerdictContext(*change.context, 41);
  EXPECT_EQ(driver->ExecAgentCommand("COMMIT", &host), DS_SUCCESS);
  EXPECT_EQ(verdict.get().raw, "\x02");

  // A modify of an entry whose name holds a comma reads that very entry.
  slapd_->Add(
      "dn: cn=Roe\\, Jane,ou=people,o=test\nobjectClass: top\nobjectClass: person\nobjectClass: "
      "organizationalPerson\nobjectClass: inetOrgPerson\ncn: Roe, Jane\nsn: Roe\nmail: r@x\n");
  // From here on the host refuses, so the next Send returns without a verdict being given.
  listener_.SetAnswer(-1);
  TriggerChange modify;
  modify.dn = "cn=Roe\\, Jane,ou=people,o=test";
  modify.operation = "modify";
  modify.user = kWriter;
  modify.password = "wpw";
  modify.attributes = {{"objectClass", 2, {"top", "person", "organizationalPerson", "inetOrgPerson"},
                        {"top", "person", "organizationalPerson", "inetOrgPerson"}},
                       {"mail", 2, {"r@x"}, {"s@x"}}};
  Send(*driver, modify);
  // The count includes the add from the first half, so the modify is the change at index 1.
  ASSERT_EQ(listener_.Count(), 2u) << "the access test rewrote the entry";
  EXPECT_EQ(listener_.At(1).node->GetValue("cn"), "Roe, Jane");
  EXPECT_EQ(listener_.At(1).node->GetValue("mail"), "s@x");
}

TEST_F(InterceptTest, TracingListsEveryAttributeOfAMessageOnce) {
  // Created before the driver, so that it is there to record what the driver writes from its
  // start.
  MessageRecord messages;
  auto driver = MakeDriver("", true);
  listener_.SetAnswer(-1);
  Send(*driver, AddUser("u9", kWriter, "wpw"));
  EXPECT_EQ(messages.Count("GW request for cn=u9,ou=people,o=test (old/new)"), 1) << messages.All();
  // Old and new value are separated by a colon. An add has no old value, which is shown as <null>.
  EXPECT_TRUE(messages.Contains("\tcn = <null>:u9")) << messages.All();
  EXPECT_TRUE(messages.Contains("\tuserPassword = <null>:ignored")) << "ignored attributes are traced too";
}

TEST_F(InterceptTest, UnloadingTheDriverAnswersAWaitingAgent) {
  auto driver = MakeDriver();
  auto verdict = std::async(std::launch::async, [&] { return Send(*driver, AddUser("u9", kWriter, "wpw")); });
  // Waiting for the notification also makes sure that Send has already read the port and now only
  // waits for the answer, so it no longer touches the driver that is about to be destroyed.
  for (int i = 0; i < 1000 && listener_.Count() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(listener_.Count(), 1u);
  // The host never gives a verdict here; the rejection has to come from the driver's own shutdown.
  driver.reset();
  EXPECT_EQ(verdict.get().kind, Verdict::kRejected);
}

}  // namespace
}  // namespace nim::test

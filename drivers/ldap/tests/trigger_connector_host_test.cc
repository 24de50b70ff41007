// A directory change through the DSM host: the agent asks the driver, the
// change reaches the router, and the router's verdict returns to the agent,
// which applies the change only after an accept.
#include <gtest/gtest.h>


#include <algorithm>
#include <random>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "directory_agent.h"
#include "support/dsm_fixture.h"
#include "dsmhost/dsm_log.h"
#include "dsmhost/dsm_processor.h"
#include "log/level.h"
#include "net/tcp.h"
#include "protocol/messenger.h"
#include "support/free_port.h"
#include "support/people_directory.h"
#include "support/slapd.h"
#include "support/temp_dir.h"
#include "support/this_process.h"

using nim::protocol::CContext;
using nim::protocol::kContextSeparator;

namespace nim::dsmhost::test {
namespace {

using namespace std::chrono_literals;
using Op = nim::test::FakeRouter::Operation;
using nim::agent::DirectoryAgent;
using nim::agent::LdifChange;
using nim::agent::Verdict;

constexpr const char* kWriter = nim::test::kPeopleWriter;

// A port whose port + 10 (the rename port) was free as well, below the
// range the system hands out to outgoing connections.
int TriggerPortPair() {
  auto bindable = [](int port) { return nim::net::LoopbackPortBindable(port); };
  std::random_device random;
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = 20000 + static_cast<int>(random() % 10000);
    if (bindable(port) && bindable(port + 10)) return port;
  }
  return nim::test::FreeLoopbackPort();
}

class TriggerHostTest : public DsmFixture {
 protected:
  void SetUp() override {
    DsmFixture::SetUp();
    ProcessorTimings timings;
    timings.pump_pacing = 0ms;
    timings.pump_start_pause = 0ms;
    timings.router_call_bound = 5s;
    timings.diagnosis_folder = folder_.path();
    UseRealProcessor(timings);

    // The driver's messages join the host's log, as in the host program.
    nim::protocol::GetMessenger().setMsgHandler(
        [](int level, const char* text) { LogText(static_cast<nim::log::Level>(level), text); });
    slapd_ = nim::test::PeopleDirectory(NIMBREL_LDAP_SCHEMA);
    port_ = TriggerPortPair();
  }

  // verdict_timeout: [RIRuriz] VerdictTimeout in seconds, or empty for the default.
  void Running(const std::string& verdict_timeout = "") {
    ASSERT_NO_FATAL_FAILURE(Attached(verdict_timeout));
    ASSERT_TRUE(dsm_->Run());
    ASSERT_EQ(State(), Nim::running);
  }

  void Attached(const std::string& verdict_timeout = "") {
    const std::vector<std::string> lines = {
        "[_Root_]", "DSMID=LDAPTRIG", "Name=Directory", "[_Protocol_]", "Driver=trellum", "[_Subscriptions_]",
        "user=*", "[general]", "Writeback=0", "[Connection]", "Server=127.0.0.1",
        "Port=" + std::to_string(slapd_->port()), "User=cn=admin,o=test", "Password=secret", "Reachability=tcp",
        "[RIRuriz]", "Active=yes", "Port=" + std::to_string(port_), "VerdictTimeout=" + verdict_timeout,
        "[Classes]", "ClassNumber=1", "Class1=user",
        "[user]", "AttrNumber=3", "Attr1=cn", "Attr2=sn", "Attr3=mail",
        "ClassChain=top,person,organizationalPerson,inetOrgPerson", "DNAttr=cn", "Root=ou=people,o=test"};
    ASSERT_TRUE(Initialize(lines));
    ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  }

  // Another program holds the trigger port while the host starts: Run
  // fails, the DSM is in device error (its router detached), and the log
  // names the port and the program at error level. `held` is the holder's
  // socket.
  void RunWithPortHeld(int* held) {
    const nim::net::ListenResult listen = nim::net::ListenTcp(port_, "127.0.0.1");
    ASSERT_GE(listen.fd, 0);
    *held = listen.fd;
    ASSERT_NO_FATAL_FAILURE(Attached());
    EXPECT_FALSE(dsm_->Run());
    EXPECT_EQ(State(), Nim::deviceError);
    EXPECT_EQ(log_.LevelOf("cannot take port " + std::to_string(port_)), nim::log::kError);
    EXPECT_TRUE(log_.Contains("process " + std::to_string(nim::test::ProcessId()))) << "the holder is named";
    EXPECT_EQ(log_.LevelOf("Notification agent could not be started."), nim::log::kError);
    // The device error detaches the router; the detach holds the state lock
    // from before it reaches the router until it is done.
    ASSERT_TRUE(router_servant_->WaitForCalls(Op::kDetach, 1, 10s));
  }

  DirectoryAgent Agent() {
    DirectoryAgent::Options options;
    options.driver_port = port_;
    options.ldap_url = slapd_->Url();
    options.verdict_timeout = 20s;
    return DirectoryAgent(options);
  }

  static LdifChange AddUser(const std::string& cn) {
    LdifChange change;
    change.dn = "cn=" + cn + ",ou=people,o=test";
    change.attributes = {{"objectClass", {"top", "person", "organizationalPerson", "inetOrgPerson"}},
                         {"cn", {cn}},
                         {"sn", {"Nine"}}};
    return change;
  }

  bool HasEntry(const std::string& dn) { return nim::test::DirectoryHasEntry(*slapd_, dn); }

  // The router's verdict on the next change it receives, with extra context.
  void Answer(size_t call, Nim::UpdateResult result, const std::string& extra = "") {
    ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, call + 1, 10s));
    Nim::ChangeDescriptor cd = router_servant_->Notifies()[call].cd;
    if (!extra.empty()) {
      cd.trans_context = CORBA::string_dup((std::string(cd.trans_context) + kContextSeparator + extra).c_str());
    }
    callback_->NotifyResult(cd, result);
    callback_->NotifyResult(cd, Nim::endTrans);
  }

  nim::test::TempDir folder_;
  std::unique_ptr<nim::test::Slapd> slapd_;
  int port_ = 0;
};

TEST_F(TriggerHostTest, AnAcceptedAddReachesTheRouterAndIsAppliedByTheAgent) {
  Running();
  DirectoryAgent agent = Agent();
  auto outcome = std::async(std::launch::async, [&] { return agent.Submit(AddUser("u9"), kWriter, "wpw"); });
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 1, 10s));
  const auto call = router_servant_->Notifies()[0];
  std::vector<std::string> lines;
  for (CORBA::ULong i = 0; i < call.cd.valStrings.length(); ++i) lines.emplace_back(call.cd.valStrings[i]);
  auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("user.opType=ADD")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(has("user.cn=u9")) << ::testing::PrintToString(lines);
  const std::string context(call.cd.trans_context);
  EXPECT_NE(context.find(std::string("_originator=") + kWriter), std::string::npos) << context;
  EXPECT_FALSE(HasEntry("cn=u9,ou=people,o=test")) << "nothing is applied before the verdict";

  Answer(0, Nim::success);
  const auto result = outcome.get();
  EXPECT_EQ(result.verdict.raw, "\x02");
  EXPECT_TRUE(result.applied) << result.apply_error;
  EXPECT_TRUE(HasEntry("cn=u9,ou=people,o=test"));
}

TEST_F(TriggerHostTest, RejectAndAssignedDnVerdictsReachTheAgent) {
  Running();
  DirectoryAgent agent = Agent();
  auto rejected = std::async(std::launch::async, [&] { return agent.Submit(AddUser("u8"), kWriter, "wpw"); });
  Answer(0, Nim::failure, "_message=m");
  EXPECT_EQ(rejected.get().verdict.raw, std::string("d\x03Rm") + '\0');
  EXPECT_FALSE(HasEntry("cn=u8,ou=people,o=test"));

  auto renamed = std::async(std::launch::async, [&] { return agent.Submit(AddUser("u7"), kWriter, "wpw"); });
  Answer(1, Nim::success, "_newdn=cn=u7b,ou=people,o=test");
  const auto outcome = renamed.get();
  EXPECT_EQ(outcome.verdict.kind, Verdict::kAccepted);
  EXPECT_EQ(outcome.verdict.assignedDn, "cn=u7b,ou=people,o=test");
}

// The change names of the notifications a router received.
std::vector<std::string> NotifiedNames(nim::test::FakeRouter& router) {
  std::vector<std::string> names;
  for (const auto& call : router.Notifies()) {
    for (CORBA::ULong i = 0; i < call.cd.valStrings.length(); ++i) {
      const std::string line(call.cd.valStrings[i]);
      if (line.rfind("user.cn=", 0) == 0) names.push_back(line.substr(8));
    }
  }
  return names;
}

TEST_F(TriggerHostTest, AChangeTheAgentWasToldFailedNeverReachesARouter) {
  Running("0.5");
  // The first send fails: the DSM goes to routerError with the change queued.
  router_servant_->FailNext(Op::kNotify, 1);
  DirectoryAgent agent = Agent();
  const auto outcome = agent.Submit(AddUser("u5"), kWriter, "wpw");
  EXPECT_EQ(outcome.verdict.kind, Verdict::kRejected);
  EXPECT_NE(outcome.verdict.message.find("not applied"), std::string::npos) << outcome.verdict.message;
  EXPECT_LT(outcome.verdict.latency, 5s);
  EXPECT_FALSE(HasEntry("cn=u5,ou=people,o=test"));
  ASSERT_EQ(State(), Nim::routerError);

  // A new router: the DSM sends what waited, but not the withdrawn change.
  PortableServer::Servant_var<nim::test::FakeRouter> second_servant;
  Nim::Router_var second = NewRouter(second_servant);
  ASSERT_TRUE(callback_->ChangeRouter(second.in()));
  ASSERT_TRUE(WaitForState(Nim::running, 5s));
  auto accepted = std::async(std::launch::async, [&] { return agent.Submit(AddUser("u4"), kWriter, "wpw"); });
  ASSERT_TRUE(second_servant->WaitForCalls(Op::kNotify, 1, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(NotifiedNames(*second_servant), (std::vector<std::string>{"u4"}));
  const std::vector<std::string> first_router = NotifiedNames(*router_servant_);
  EXPECT_EQ(std::count(first_router.begin(), first_router.end(), "u5"), 1) << "only the failed send";
  Nim::ChangeDescriptor cd = second_servant->Notifies()[0].cd;
  callback_->NotifyResult(cd, Nim::success);
  callback_->NotifyResult(cd, Nim::endTrans);
  EXPECT_EQ(accepted.get().verdict.kind, Verdict::kAccepted);
}

// The router has the change of an agent that then gave up: asked to
// validate it, the DSM (the master of people) refuses it, naming the entry,
// so it reaches no other store; a waiting agent's change is valid and the
// agent makes it.
TEST_F(TriggerHostTest, AChangeWhoseAgentGaveUpIsRefusedAtItsValidation) {
  Running();
  auto validate = [&](size_t call, std::string* text) {
    Nim::ChangeDescriptor cd = router_servant_->Notifies()[call].cd;
    // As the router asks: the source is not named, the context is marked.
    cd.source_name = CORBA::string_dup("unnamed");
    cd.trans_context =
        CORBA::string_dup((std::string(cd.trans_context) + kContextSeparator + "_sourceValidation=1").c_str());
    Nim::UpdateMsg_var msg;
    const Nim::UpdateResult result = callback_->Update(cd, msg.out());
    *text = msg->msgText.in();
    return result;
  };
  DirectoryAgent::Options impatient;
  impatient.driver_port = port_;
  impatient.ldap_url = slapd_->Url();
  impatient.verdict_timeout = 1s;
  const auto gave_up = DirectoryAgent(impatient).Submit(AddUser("u6"), kWriter, "wpw");
  EXPECT_EQ(gave_up.verdict.kind, Verdict::kNone);
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 1, 10s));
  std::string text;
  EXPECT_EQ(validate(0, &text), Nim::failure);
  EXPECT_NE(text.find("cn=u6,ou=people,o=test"), std::string::npos) << text;
  EXPECT_NE(text.find("stopped waiting"), std::string::npos) << text;
  Answer(0, Nim::failure);

  DirectoryAgent agent = Agent();
  auto waiting = std::async(std::launch::async, [&] { return agent.Submit(AddUser("u5"), kWriter, "wpw"); });
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 2, 10s));
  EXPECT_EQ(validate(1, &text), Nim::success) << text;
  Answer(1, Nim::success);
  const auto outcome = waiting.get();
  EXPECT_EQ(outcome.verdict.kind, Verdict::kAccepted);
  EXPECT_TRUE(outcome.applied) << outcome.apply_error;
  EXPECT_TRUE(HasEntry("cn=u5,ou=people,o=test"));
  EXPECT_FALSE(HasEntry("cn=u6,ou=people,o=test"));
}

TEST_F(TriggerHostTest, AHostGoingAwayWithdrawsWhatItStillHolds) {
  Running();
  router_servant_->FailNext(Op::kNotify, 1);
  DirectoryAgent agent = Agent();
  auto outcome = std::async(std::launch::async, [&] { return agent.Submit(AddUser("u5"), kWriter, "wpw"); });
  ASSERT_TRUE(WaitForState(Nim::routerError, 10s));
  DestroyServant();
  const auto result = outcome.get();
  EXPECT_EQ(result.verdict.kind, Verdict::kRejected);
  EXPECT_NE(result.verdict.message.find("not applied"), std::string::npos) << result.verdict.message;
  EXPECT_FALSE(HasEntry("cn=u5,ou=people,o=test"));
}

TEST_F(TriggerHostTest, AfterADriverReloadALateVerdictAnswersNoNewConnection) {
  Running();
  DirectoryAgent agent = Agent();
  auto old_change = std::async(std::launch::async, [&] { return agent.Submit(AddUser("u3"), kWriter, "wpw"); });
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 1, 10s));
  const Nim::ChangeDescriptor late = router_servant_->Notifies()[0].cd;

  // The driver is loaded anew; its agent learns that the outcome is unknown.
  dsm_->DetachRouter(false);
  ASSERT_TRUE(WaitForState(Nim::detached, 10s));
  Running();
  EXPECT_EQ(old_change.get().verdict.kind, Verdict::kRejected);

  auto new_change = std::async(std::launch::async, [&] { return agent.Submit(AddUser("u2"), kWriter, "wpw"); });
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 2, 10s));
  const Nim::ChangeDescriptor own = router_servant_->Notifies()[1].cd;
  const CContext old_context(static_cast<const char*>(late.trans_context), kContextSeparator);
  const CContext new_context(static_cast<const char*>(own.trans_context), kContextSeparator);
  ASSERT_EQ(old_context.Get("clientNumber"), new_context.Get("clientNumber")) << "numbers start again at 1";

  callback_->NotifyResult(late, Nim::success);
  callback_->NotifyResult(late, Nim::endTrans);
  EXPECT_EQ(new_change.wait_for(1s), std::future_status::timeout) << "the late verdict answered the new change";

  callback_->NotifyResult(own, Nim::failure);
  callback_->NotifyResult(own, Nim::endTrans);
  EXPECT_EQ(new_change.get().verdict.kind, Verdict::kRejected) << "its own verdict";
  EXPECT_FALSE(HasEntry("cn=u2,ou=people,o=test"));
}

// An attribute name of very many dotted steps is refused before it becomes
// a path of the change's tree; the connector thread survives and serves on.
TEST_F(TriggerHostTest, AnAttributeNameOfManyStepsIsRefusedAndTheHostServesOn) {
  Running();
  DirectoryAgent agent = Agent();
  const struct {
    int steps;
    const char* cn;
  } cases[] = {{10000, "deep1"}, {40000, "deep2"}};
  for (const auto& c : cases) {
    std::string name = "a";
    for (int i = 1; i < c.steps; ++i) name += ".a";
    LdifChange change = AddUser(c.cn);
    change.attributes.push_back({name, {"x"}});
    const auto outcome = agent.Submit(change, kWriter, "wpw");
    EXPECT_EQ(outcome.verdict.kind, Verdict::kRejected) << c.steps;
    EXPECT_NE(outcome.verdict.message.find("not a plain"), std::string::npos) << c.steps << ": "
                                                                              << outcome.verdict.message;
    EXPECT_FALSE(HasEntry(std::string("cn=") + c.cn + ",ou=people,o=test")) << c.steps;
  }
  EXPECT_TRUE(router_servant_->Notifies().empty());
  EXPECT_EQ(State(), Nim::running);

  auto accepted = std::async(std::launch::async, [&] { return agent.Submit(AddUser("u1"), kWriter, "wpw"); });
  Answer(0, Nim::success);
  const auto result = accepted.get();
  EXPECT_EQ(result.verdict.kind, Verdict::kAccepted);
  EXPECT_TRUE(result.applied) << result.apply_error;
  EXPECT_TRUE(HasEntry("cn=u1,ou=people,o=test"));
}

TEST_F(TriggerHostTest, AChangeWhileTheDsmIsReadyIsRejectedAtOnce) {
  const std::vector<std::string> lines = {
      "[_Root_]", "DSMID=LDAPTRIG", "Name=Directory", "[_Protocol_]", "Driver=trellum", "[_Subscriptions_]",
      "user=*", "[Connection]", "Server=127.0.0.1", "Port=" + std::to_string(slapd_->port()),
      "User=cn=admin,o=test", "Password=secret", "Reachability=tcp", "[RIRuriz]", "Active=yes",
      "Port=" + std::to_string(port_), "[Classes]", "ClassNumber=1", "Class1=user", "[user]", "AttrNumber=2",
      "Attr1=cn", "Attr2=sn", "ClassChain=top,person,organizationalPerson,inetOrgPerson", "DNAttr=cn",
      "Root=ou=people,o=test"};
  ASSERT_TRUE(Initialize(lines));
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  ASSERT_TRUE(WaitForState(Nim::ready, 5s));
  DirectoryAgent agent = Agent();
  const auto outcome = agent.Submit(AddUser("u6"), kWriter, "wpw");
  EXPECT_EQ(outcome.verdict.kind, Verdict::kRejected);
  EXPECT_LT(outcome.verdict.latency, 5s);
  EXPECT_FALSE(HasEntry("cn=u6,ou=people,o=test"));
  EXPECT_TRUE(router_servant_->Notifies().empty());
}

// Another program holds the trigger port while the host starts: the DSM
// does not run without its listener, and the log (and so the monitor) says
// at error level which port and which program; once the port is free the
// listener takes it, and the DSM attaches to its router again and runs by
// itself, with no operator, no state agent and no restart of the host, and
// hears the directory's changes.
TEST_F(TriggerHostTest, AHeldTriggerPortKeepsTheDsmFromRunningUntilItIsFree) {
  int held = -1;
  ASSERT_NO_FATAL_FAILURE(RunWithPortHeld(&held));
  nim::net::CloseDescriptor(held);
  ASSERT_TRUE(log_.WaitFor("took its port", 60s));
  ASSERT_TRUE(WaitForState(Nim::running, 30s)) << "state " << State();
  EXPECT_EQ(router_servant_->Attaches().size(), 2u);
  EXPECT_TRUE(log_.Contains("The DSM runs now that its agent listens."));

  DirectoryAgent agent = Agent();
  auto outcome = std::async(std::launch::async, [&] { return agent.Submit(AddUser("u5"), kWriter, "wpw"); });
  Answer(0, Nim::success);
  const auto result = outcome.get();
  EXPECT_EQ(result.verdict.raw, "\x02");
  EXPECT_TRUE(result.applied) << result.apply_error;
}

// An operator's detach while the port is held is his word: once the
// listener takes the port the DSM stays as he left it.
TEST_F(TriggerHostTest, AnOperatorsDetachWhileThePortIsHeldStands) {
  int held = -1;
  ASSERT_NO_FATAL_FAILURE(RunWithPortHeld(&held));
  dsm_->DetachRouter(true);
  nim::net::CloseDescriptor(held);
  ASSERT_TRUE(log_.WaitFor("took its port", 60s));
  ASSERT_TRUE(log_.WaitFor("Agent Connection opened", 10s));
  // The worker that would attach has had its turn once the workers are joined.
  servant_->StopWorkers();
  EXPECT_EQ(State(), Nim::deviceError);
  EXPECT_EQ(router_servant_->Attaches().size(), 1u);
  EXPECT_FALSE(log_.Contains("attaches to its router again"));
}

// A driver that took the change and went away before its verdict (a host
// killed then) may have routed it: the agent applies nothing and says so.
TEST(DirectoryAgentTest, AChangeWhoseVerdictNeverCameIsNotAppliedAndIsNamedInAWarning) {
  const nim::net::ListenResult listen = nim::net::ListenTcp(0, "127.0.0.1");
  ASSERT_GE(listen.fd, 0);
  std::thread driver([fd = listen.fd] {
    int error = 0;
    int peer_port = 0;
    std::string peer;
    const int taken = nim::net::AcceptTcp(fd, &error, &peer_port, &peer);
    if (taken < 0) return;
    char buffer[512];
    if (nim::net::WaitReadable(taken, 10000) > 0) nim::net::ReceiveSome(taken, buffer, sizeof buffer, &error);
    nim::net::CloseDescriptor(taken);
  });
  DirectoryAgent::Options options;
  options.driver_port = listen.local_port;
  options.ldap_url = "ldap://127.0.0.1:1/";
  options.verdict_timeout = 20s;
  DirectoryAgent agent(options);
  LdifChange change;
  change.dn = "cn=Uma Gone,ou=people,o=test";
  change.attributes = {{"objectClass", {"top", "person"}}, {"cn", {"Uma Gone"}}, {"sn", {"Gone"}}};
  const auto outcome = agent.Submit(change, kWriter, "wpw");
  driver.join();
  nim::net::CloseDescriptor(listen.fd);
  EXPECT_EQ(outcome.verdict.kind, Verdict::kNone);
  EXPECT_FALSE(outcome.applied);
  EXPECT_NE(outcome.warning.find("\"Uma Gone\": no verdict came for the add"), std::string::npos) << outcome.warning;
  const std::string line = nim::agent::DescribeOutcome(outcome);
  EXPECT_NE(line.find("\nWARNING \"Uma Gone\": no verdict came"), std::string::npos) << line;
}

}  // namespace
}  // namespace nim::dsmhost::test

#include "triggers/trigger_connector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ldap_test_support.h"
#include "net/tcp.h"
#include "support/free_port.h"
#include "support/this_process.h"
#include "trigger_frame.h"

using nim::protocol::CContext;

using namespace nim::ldap;

namespace nim::test {
namespace {

using namespace std::chrono_literals;
using agent::Verdict;

agent::TriggerChange Change() {
  agent::TriggerChange change;
  change.dn = "cn=u9,ou=people,o=test";
  change.operation = "add";
  change.user = "cn=u,o=test";
  change.password = "pw";
  change.attributes = {{"cn", 0, {}, {"u9"}}};
  return change;
}

// Starts the connector on a port below the range the kernel hands to
// outgoing connections, together with its rename port (+ 10), so that no
// connection of another process takes either; a pair taken meanwhile is
// replaced by another.
bool StartOnOwnPorts(TriggerConnector& connector, TriggerConnector::Intercept intercept,
                     TriggerConnector::Withdraw withdraw = nullptr) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (connector.Start(intercept, FreeListenerPortPair(10), withdraw)) return true;
  }
  return false;
}

TriggerConnector::Options QuickOptions() {
  TriggerConnector::Options options;
  options.read_timeout = 500ms;
  options.verdict_timeout = 10s;
  options.close_timeout = 500ms;
  return options;
}

// Records the client numbers it sees and answers what the test tells it.
struct FakeDriver {
  std::string Intercept(TriggerMessage& message, CContext& context) {
    std::lock_guard<std::mutex> lock(mutex);
    numbers.push_back(context.Get("clientNumber"));
    dns.push_back(message.dn());
    if (!reject_text.empty()) context.Set("_message", reject_text);
    if (during) during(context);
    return result;
  }
  TriggerConnector::Intercept Bind() {
    return [this](TriggerMessage& m, CContext& c) { return Intercept(m, c); };
  }
  std::vector<std::string> Numbers() {
    std::lock_guard<std::mutex> lock(mutex);
    return numbers;
  }
  std::mutex mutex;
  std::vector<std::string> numbers, dns;
  std::string result = "17";
  std::string reject_text;
  std::function<void(CContext&)> during;
};

std::future<Verdict> SendAsync(int port, const std::string& frame, std::chrono::milliseconds timeout = 5s) {
  return std::async(std::launch::async, [=] { return agent::SendTrigger("127.0.0.1", port, frame, timeout); });
}

// The context a verdict from the host comes back with for client `number`,
// whose change the host numbered `tid`.
CContext VerdictFor(const TriggerConnector& connector, unsigned number, const std::string& tid = "17") {
  CContext context;
  context.Set("clientNumber", std::to_string(number));
  context.Set(kClientConnectorKey, connector.Instance());
  context.Set("_tid", tid);
  return context;
}

void WaitUntilWaiting(TriggerConnector& connector, unsigned number) {
  for (int i = 0; i < 500 && !connector.IsWaiting(number); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(connector.IsWaiting(number));
}

TEST(TriggerConnector, VerdictsReachTheWaitingAgent) {
  const struct {
    const char* name;
    int code;
    std::vector<std::pair<const char*, const char*>> context;
    std::string bytes;
  } cases[] = {
      {"accept", TriggerConnector::kAccepted, {}, "\x02"},
      {"accept with a gateway DN", TriggerConnector::kAccepted, {{"_newdn", "cn=n,o=t"}},
       std::string("d\x03\x09Gateway assigned DN:cn=n,o=t") + '\0'},
      {"reject", TriggerConnector::kRejected, {{"_message", "m"}}, std::string("d\x03Rm") + '\0'},
  };
  FakeDriver driver;
  TriggerConnector connector(QuickOptions());
  ASSERT_TRUE(StartOnOwnPorts(connector, driver.Bind()));
  unsigned number = 0;
  for (const auto& c : cases) {
    auto verdict = SendAsync(connector.Port(), agent::BuildTriggerFrame(Change()));
    ++number;
    WaitUntilWaiting(connector, number);
    CContext context = VerdictFor(connector, number);
    for (const auto& [key, value] : c.context) context.Set(key, value);
    EXPECT_TRUE(connector.AnswerCommit(&context, c.code)) << c.name;
    EXPECT_EQ(verdict.get().raw, c.bytes) << c.name;
    EXPECT_FALSE(connector.IsWaiting(number));
    EXPECT_FALSE(connector.AnswerCommit(&context, c.code)) << c.name << ": answered twice";
  }
  EXPECT_EQ(driver.Numbers(), (std::vector<std::string>{"1", "2", "3"})) << "consecutive client numbers";
}

TEST(TriggerConnector, RefusedChangesAndUnreadableMessagesAreRejectedAtOnce) {
  FakeDriver driver;
  driver.result = "";
  driver.reject_text = "no rights";
  TriggerConnector connector(QuickOptions());
  ASSERT_TRUE(StartOnOwnPorts(connector, driver.Bind()));
  EXPECT_EQ(agent::SendTrigger("127.0.0.1", connector.Port(), agent::BuildTriggerFrame(Change()), 5s).raw,
            std::string("d\x03Rno rights") + '\0');
  driver.result = "-1";  // a host that did not take the change
  EXPECT_EQ(agent::SendTrigger("127.0.0.1", connector.Port(), agent::BuildTriggerFrame(Change()), 5s).kind,
            Verdict::kRejected);
  for (auto kind : {agent::Malformed::kLongUser, agent::Malformed::kNoTerminator, agent::Malformed::kHugeLength}) {
    const Verdict verdict =
        agent::SendTrigger("127.0.0.1", connector.Port(), agent::BuildMalformedFrame(Change(), kind), 5s);
    EXPECT_EQ(verdict.raw, std::string("d\x03R") + '\0') << "an unreadable message gets an empty reject";
  }
  EXPECT_EQ(driver.Numbers().size(), 2u) << "unreadable messages never reach the driver";
}

TEST(TriggerConnector, RenamePortRefusesWithoutReading) {
  FakeDriver driver;
  TriggerConnector connector(QuickOptions());
  ASSERT_TRUE(StartOnOwnPorts(connector, driver.Bind()));
  EXPECT_EQ(connector.RenamePort(), connector.Port() + 10);
  for (const std::string& frame : {agent::BuildTriggerFrame(Change()), std::string()}) {
    const Verdict verdict = agent::SendTrigger("127.0.0.1", connector.RenamePort(), frame, 5s);
    EXPECT_EQ(verdict.kind, Verdict::kRejected);
    EXPECT_EQ(verdict.message, "Changes on the key fields are not allowed");
  }
  EXPECT_TRUE(driver.Numbers().empty());
}

TEST(TriggerConnector, OnlyTheAgentsHostIsServedWhereConfigured) {
  FakeDriver driver;
  TriggerConnector::Options elsewhere = QuickOptions();
  elsewhere.agent_addresses = {"127.0.0.2"};
  TriggerConnector refusing(elsewhere);
  ASSERT_TRUE(StartOnOwnPorts(refusing, driver.Bind()));
  for (int port : {refusing.Port(), refusing.RenamePort()}) {
    const Verdict verdict = agent::SendTrigger("127.0.0.1", port, agent::BuildTriggerFrame(Change()), 5s);
    EXPECT_EQ(verdict.kind, Verdict::kNone) << "closed unread, no verdict";
    EXPECT_TRUE(verdict.raw.empty());
  }
  EXPECT_TRUE(driver.Numbers().empty());

  TriggerConnector::Options here = QuickOptions();
  here.agent_addresses = {"127.0.0.1"};
  TriggerConnector serving(here);
  driver.result = "";
  ASSERT_TRUE(StartOnOwnPorts(serving, driver.Bind()));
  EXPECT_EQ(agent::SendTrigger("127.0.0.1", serving.Port(), agent::BuildTriggerFrame(Change()), 5s).kind,
            Verdict::kRejected);
  EXPECT_EQ(driver.Numbers().size(), 1u);
}

TEST(TriggerConnector, AVerdictBeforeTheHandOverWaitsForItsTransaction) {
  FakeDriver driver;
  TriggerConnector connector(QuickOptions());
  // The host answers while the driver is still handing the change over:
  // first a stale verdict for another change, then the change's own.
  driver.during = [&](CContext& context) {
    CContext stale = context;
    stale.Set("_tid", "16");
    EXPECT_TRUE(connector.AnswerCommit(&stale, TriggerConnector::kRejected));
    CContext own = context;
    own.Set("_tid", "17");
    EXPECT_TRUE(connector.AnswerCommit(&own, TriggerConnector::kAccepted));
  };
  ASSERT_TRUE(StartOnOwnPorts(connector, driver.Bind()));
  const Verdict verdict = agent::SendTrigger("127.0.0.1", connector.Port(), agent::BuildTriggerFrame(Change()), 5s);
  EXPECT_EQ(verdict.raw, "\x02") << "one answer, its own, then the connection closed";

  // A driver that refuses after the host answered: the refusal is the answer.
  driver.result = "";
  driver.during = [&](CContext& context) {
    CContext own = context;
    own.Set("_tid", "17");
    connector.AnswerCommit(&own, TriggerConnector::kAccepted);
  };
  EXPECT_EQ(agent::SendTrigger("127.0.0.1", connector.Port(), agent::BuildTriggerFrame(Change()), 5s).kind,
            Verdict::kRejected);
}

TEST(TriggerConnector, AVerdictAnswersOnlyTheChangeItWasGivenFor) {
  FakeDriver driver;
  TriggerConnector earlier(QuickOptions());
  TriggerConnector connector(QuickOptions());
  ASSERT_TRUE(StartOnOwnPorts(connector, driver.Bind()));
  EXPECT_NE(earlier.Instance(), connector.Instance());
  auto verdict = SendAsync(connector.Port(), agent::BuildTriggerFrame(Change()));
  WaitUntilWaiting(connector, 1);
  // A verdict that comes while the change is being handed over is kept until
  // its transaction is known; these must find the change with the host.
  for (int i = 0; i < 500 && !connector.IsWithTheHost(1); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(connector.IsWithTheHost(1));

  const struct {
    const char* name;
    CContext context;
  } stale[] = {
      {"another connector's client 1", VerdictFor(earlier, 1)},
      {"another transaction", VerdictFor(connector, 1, "3")},
      {"no transaction", VerdictFor(connector, 1, "")},
      {"no connector", CContext("clientNumber=1;_tid=17", ';')},
  };
  for (const auto& c : stale) {
    CContext context = c.context;
    EXPECT_FALSE(connector.AnswerCommit(&context, TriggerConnector::kAccepted)) << c.name;
    EXPECT_TRUE(connector.IsWaiting(1)) << c.name << ": the agent still waits for its own verdict";
  }
  CContext own = VerdictFor(connector, 1);
  own.Set("_message", "mine");
  EXPECT_TRUE(connector.AnswerCommit(&own, TriggerConnector::kRejected));
  EXPECT_EQ(verdict.get().raw, std::string("d\x03Rmine") + '\0');
}

TEST(TriggerConnector, AChangeIsRejectedOnTimeOutOnlyOnceTheHostHasWithdrawnIt) {
  FakeDriver driver;
  TriggerConnector::Options options = QuickOptions();
  options.verdict_timeout = 200ms;
  TriggerConnector connector(options);
  std::mutex mutex;
  std::vector<std::string> asked;  // guarded by mutex
  std::atomic<bool> withdrawable{true};
  auto withdraw = [&](const std::string& number, const std::string& tid, const std::string& instance) {
    std::lock_guard<std::mutex> lock(mutex);
    asked.push_back(number + "/" + tid + "/" + (instance == connector.Instance() ? "this" : "other"));
    return withdrawable ? TriggerConnector::Withdrawal::kWithdrawn : TriggerConnector::Withdrawal::kPassedOn;
  };
  ASSERT_TRUE(StartOnOwnPorts(connector, driver.Bind(), withdraw));

  const Verdict late = agent::SendTrigger("127.0.0.1", connector.Port(), agent::BuildTriggerFrame(Change()), 5s);
  EXPECT_EQ(late.kind, Verdict::kRejected) << "withdrawn by the host, then rejected";
  EXPECT_NE(late.message.find("No verdict"), std::string::npos) << late.message;
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(asked, (std::vector<std::string>{"1/17/this"}));
  }

  // Already with the router: the agent waits on, past several time-outs,
  // and gets the router's verdict.
  withdrawable = false;
  auto waiting = SendAsync(connector.Port(), agent::BuildTriggerFrame(Change()));
  WaitUntilWaiting(connector, 2);
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(connector.IsWaiting(2));
  CContext own = VerdictFor(connector, 2);
  EXPECT_TRUE(connector.AnswerCommit(&own, TriggerConnector::kAccepted));
  EXPECT_EQ(waiting.get().raw, "\x02");

  // An agent that stops half-way through its message is cut off by the read time-out.
  const Verdict stalled = agent::SendTrigger("127.0.0.1", connector.Port(), "0000000100abc", 5s);
  EXPECT_NE(stalled.kind, Verdict::kAccepted);
  EXPECT_LT(stalled.latency, 3s) << "the connection was closed";
}

// Waits (bounded) until the test holds.
template <typename Test>
bool Eventually(Test test) {
  for (int i = 0; i < 1000; ++i) {
    if (test()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return test();
}

// Records the client numbers whose changes the connector asks the host to
// withdraw, and answers as the test tells it.
struct FakeHost {
  TriggerConnector::Withdraw Bind() {
    return [this](const std::string& number, const std::string&, const std::string&) {
      std::lock_guard<std::mutex> lock(mutex);
      asked.push_back(number);
      return withdrawable ? TriggerConnector::Withdrawal::kWithdrawn : TriggerConnector::Withdrawal::kPassedOn;
    };
  }
  bool AskedFor(const std::string& number) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(asked.begin(), asked.end(), number) != asked.end();
  }
  std::mutex mutex;
  std::vector<std::string> asked;  // guarded by mutex
  std::atomic<bool> withdrawable{true};
};

TEST(TriggerConnector, AChangeIsValidatedOnlyWhileItsAgentWaits) {
  FakeDriver driver;
  FakeHost host;
  auto asked_for = [&](const std::string& number) { return host.AskedFor(number); };
  TriggerConnector connector(QuickOptions());
  ASSERT_TRUE(StartOnOwnPorts(connector, driver.Bind(), host.Bind()));
  const std::string frame = agent::BuildTriggerFrame(Change());
  std::string why;

  // An agent that gives up while its change waits in the host: the host
  // drops it, and nothing of it can be validated.
  EXPECT_EQ(SendAsync(connector.Port(), frame, 300ms).get().kind, Verdict::kNone);
  ASSERT_TRUE(Eventually([&] { return asked_for("1"); })) << "the host is asked to drop the change";
  EXPECT_TRUE(Eventually([&] { return !connector.IsWaiting(1); }));
  EXPECT_FALSE(connector.RequesterWaits(VerdictFor(connector, 1), &why));

  // One that gives up once the change is with the router: its validation refuses it, naming the entry.
  host.withdrawable = false;
  EXPECT_EQ(SendAsync(connector.Port(), frame, 300ms).get().kind, Verdict::kNone);
  ASSERT_TRUE(Eventually([&] { return asked_for("2"); }));
  EXPECT_FALSE(connector.RequesterWaits(VerdictFor(connector, 2), &why));
  EXPECT_NE(why.find("stopped waiting"), std::string::npos) << why;
  EXPECT_NE(why.find("cn=u9,ou=people,o=test"), std::string::npos) << why;
  EXPECT_FALSE(connector.IsWaiting(2)) << "nobody is left to answer";

  // A waiting agent: validated, then its verdict reaches it. Not for another
  // listener, another transaction or a connection that does not wait.
  auto waiting = SendAsync(connector.Port(), frame);
  WaitUntilWaiting(connector, 3);
  ASSERT_TRUE(Eventually([&] { return connector.IsWithTheHost(3); }));
  TriggerConnector other(QuickOptions());
  EXPECT_FALSE(connector.RequesterWaits(VerdictFor(other, 3), &why)) << "another listener";
  EXPECT_FALSE(connector.RequesterWaits(VerdictFor(connector, 3, "16"), &why)) << "another transaction";
  EXPECT_FALSE(connector.RequesterWaits(VerdictFor(connector, 9), &why)) << "no such connection";
  EXPECT_TRUE(connector.RequesterWaits(VerdictFor(connector, 3), &why)) << why;
  CContext own = VerdictFor(connector, 3);
  EXPECT_TRUE(connector.AnswerCommit(&own, TriggerConnector::kAccepted));
  EXPECT_EQ(waiting.get().raw, "\x02");
}

TEST(TriggerConnector, AnAgentsBoundThatPassesBeforeItsValidationStopsItsChange) {
  FakeDriver driver;
  TriggerConnector::Options options = QuickOptions();
  options.verdict_timeout = 200ms;
  TriggerConnector connector(options);
  // Every change is with the router: the host withdraws none when its bound passes.
  FakeHost host;
  host.withdrawable = false;
  auto overdue_for = [&](const std::string& number) { return host.AskedFor(number); };
  ASSERT_TRUE(StartOnOwnPorts(connector, driver.Bind(), host.Bind()));
  const std::string frame = agent::BuildTriggerFrame(Change());
  std::string why;

  // Validated in time: a bound that passes later keeps it, and it gets its verdict.
  auto validated = SendAsync(connector.Port(), frame);
  WaitUntilWaiting(connector, 1);
  ASSERT_TRUE(Eventually([&] { return connector.IsWithTheHost(1); }));
  EXPECT_TRUE(connector.RequesterWaits(VerdictFor(connector, 1), &why)) << why;
  ASSERT_TRUE(Eventually([&] { return overdue_for("1"); })) << "its bound passed";
  EXPECT_TRUE(connector.RequesterWaits(VerdictFor(connector, 1), &why)) << why;
  CContext accepted = VerdictFor(connector, 1);
  EXPECT_TRUE(connector.AnswerCommit(&accepted, TriggerConnector::kAccepted));
  EXPECT_EQ(validated.get().raw, "\x02");

  // Not validated when its bound passes: refused at its validation, and the
  // reject that follows reaches the agent, who is still there.
  auto late = SendAsync(connector.Port(), frame);
  WaitUntilWaiting(connector, 2);
  ASSERT_TRUE(Eventually([&] { return overdue_for("2"); }));
  EXPECT_FALSE(connector.RequesterWaits(VerdictFor(connector, 2), &why));
  EXPECT_NE(why.find("stopped waiting"), std::string::npos) << why;
  CContext rejected = VerdictFor(connector, 2);
  rejected.Set("_message", "too late");
  EXPECT_TRUE(connector.AnswerCommit(&rejected, TriggerConnector::kRejected));
  EXPECT_EQ(late.get().raw, std::string("d\x03Rtoo late") + '\0');
}

TEST(TriggerConnector, AMessageWhoseAgentGaveUpBeforeItWasReadGoesNoFurther) {
  // One connection served at a time: the second waits unread in the
  // listening socket's backlog while the first is handed over.
  FakeDriver driver;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  driver.during = [&](CContext&) {
    if (first.exchange(false)) released.wait();
  };
  TriggerConnector::Options options = QuickOptions();
  options.max_serving = 1;
  TriggerConnector connector(options);
  ASSERT_TRUE(StartOnOwnPorts(connector, driver.Bind()));
  const std::string frame = agent::BuildTriggerFrame(Change());
  auto holding = SendAsync(connector.Port(), frame);
  // Registered before it is handed over (the driver's lock is held meanwhile).
  WaitUntilWaiting(connector, 1);
  EXPECT_EQ(SendAsync(connector.Port(), frame, 300ms).get().kind, Verdict::kNone) << "it gave up";
  release.set_value();
  auto third = SendAsync(connector.Port(), frame);
  WaitUntilWaiting(connector, 3);
  EXPECT_EQ(driver.Numbers(), (std::vector<std::string>{"1", "3"})) << "the given-up change never reached the driver";
  for (unsigned number : {1u, 3u}) {
    CContext context = VerdictFor(connector, number);
    EXPECT_TRUE(connector.AnswerCommit(&context, TriggerConnector::kAccepted));
  }
  EXPECT_EQ(holding.get().raw, "\x02");
  EXPECT_EQ(third.get().raw, "\x02");
}

TEST(TriggerConnector, SilentPeersDelayNoOtherAgent) {
  FakeDriver driver;
  driver.result = "";
  {
    // Silent peers that would hold their places for an hour: the agent is
    // answered while none of them has ended.
    TriggerConnector::Options options = QuickOptions();
    options.first_byte_timeout = std::chrono::hours(1);
    options.read_timeout = std::chrono::hours(1);
    options.max_serving = 4;
    std::vector<std::future<Verdict>> silent;  // outlives the connector, whose stop ends them
    TriggerConnector connector(options);
    ASSERT_TRUE(StartOnOwnPorts(connector, driver.Bind()));
    for (int i = 0; i < 3; ++i) silent.push_back(SendAsync(connector.Port(), "", 60s));
    std::this_thread::sleep_for(50ms);  // lets them connect first; later, they would only be served later
    const Verdict served = agent::SendTrigger("127.0.0.1", connector.Port(), agent::BuildTriggerFrame(Change()), 60s);
    EXPECT_EQ(served.kind, Verdict::kRejected);
    for (auto& peer : silent) {
      EXPECT_NE(peer.wait_for(0s), std::future_status::ready)
          << "answered while the silent peers still hold their connections";
    }
  }  // the stop ends the silent peers
  TriggerConnector::Options options = QuickOptions();
  options.first_byte_timeout = 300ms;
  options.read_timeout = std::chrono::hours(1);
  options.max_serving = 4;
  TriggerConnector connector(options);
  ASSERT_TRUE(StartOnOwnPorts(connector, driver.Bind()));
  std::vector<std::future<Verdict>> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(SendAsync(connector.Port(), "", 60s));
  for (auto& peer : silent) {
    const Verdict dropped = peer.get();
    EXPECT_NE(dropped.kind, Verdict::kAccepted);
    // Far above the first-byte time-out and far below the read time-out and
    // the peer's own bound: only the first-byte time-out can have ended it.
    EXPECT_LT(dropped.latency, 30s) << "a silent peer is dropped after the first-byte time-out";
  }
  // More silent peers than places: they queue in the backlog, each place
  // frees after the first-byte time-out, and the agent is still served
  // (a place held until the read time-out would outlast the agent's bound).
  for (int i = 0; i < 6; ++i) silent.push_back(SendAsync(connector.Port(), "", 60s));
  std::this_thread::sleep_for(50ms);  // lets them connect first; later, the agent only comes sooner
  const Verdict later = agent::SendTrigger("127.0.0.1", connector.Port(), agent::BuildTriggerFrame(Change()), 60s);
  EXPECT_EQ(later.kind, Verdict::kRejected);
  for (size_t i = 3; i < silent.size(); ++i) silent[i].get();
}

TEST(TriggerConnector, StopAnswersWaitingConnectionsAndJoinsItsThreads) {
  FakeDriver driver;
  auto connector = std::make_unique<TriggerConnector>(QuickOptions());
  ASSERT_TRUE(StartOnOwnPorts(*connector, driver.Bind()));
  auto waiting = SendAsync(connector->Port(), agent::BuildTriggerFrame(Change()));
  WaitUntilWaiting(*connector, 1);
  auto stalled = SendAsync(connector->Port(), "0000000100abc");
  std::this_thread::sleep_for(50ms);
  const int port = connector->Port();
  connector.reset();
  const Verdict verdict = waiting.get();
  EXPECT_EQ(verdict.kind, Verdict::kRejected);
  EXPECT_NE(verdict.message.find("shutting down"), std::string::npos) << verdict.message;
  EXPECT_LT(stalled.get().latency, 3s);
  EXPECT_EQ(agent::SendTrigger("127.0.0.1", port, "x", 1s).kind, Verdict::kNone) << "the port is closed";
}

TEST(TriggerConnector, AnswerCommitNeedsAWaitingClientNumber) {
  FakeDriver driver;
  TriggerConnector connector(QuickOptions());
  ASSERT_TRUE(StartOnOwnPorts(connector, driver.Bind()));
  CContext none;
  EXPECT_FALSE(connector.AnswerCommit(&none, TriggerConnector::kAccepted));
  EXPECT_FALSE(connector.AnswerCommit(nullptr, TriggerConnector::kAccepted));
  CContext unknown;
  unknown.Set("clientNumber", "42");
  EXPECT_FALSE(connector.AnswerCommit(&unknown, TriggerConnector::kRejected));
}

// A program that holds one of the two ports while the connector starts:
// the connector says so at error level, naming the port and the program,
// and takes both once the port is free; a change sent then reaches the
// driver and its agent hears the verdict.
TEST(TriggerConnector, APortHeldAtStartIsTakenOnceItIsFree) {
  const struct {
    const char* name;
    int offset;  // of the held port from the main one
  } cases[] = {{"main port", 0}, {"rename port", 10}};
  for (const auto& c : cases) {
    MessageRecord messages;
    FakeDriver driver;
    const int port = FreeListenerPortPair(10);
    ASSERT_GT(port, 0);
    const nim::net::ListenResult held = nim::net::ListenTcp(port + c.offset, "127.0.0.1");
    ASSERT_GE(held.fd, 0) << c.name;
    std::promise<void> listening;
    TriggerConnector::Options options = QuickOptions();
    options.claim_timing.first_retry = 10ms;
    options.claim_timing.longest_retry = 100ms;
    options.listening = [&] { listening.set_value(); };
    TriggerConnector connector(options);

    EXPECT_FALSE(connector.Start(driver.Bind(), port)) << c.name;
    EXPECT_FALSE(connector.IsRunning()) << c.name;
    EXPECT_EQ(connector.Port(), 0) << c.name;
    const std::string named = "cannot take port " + std::to_string(port + c.offset);
    EXPECT_EQ(messages.CountAt(nim::log::kError, named), 1) << c.name << ": " << messages.All();
    EXPECT_EQ(messages.CountAt(nim::log::kError, "process " + std::to_string(ProcessId())), 1)
        << c.name << ": the holder is named: " << messages.All();
    EXPECT_EQ(messages.CountAt(nim::log::kError, "****** TriggerConnector: Error creating the sockets  ******"), 1)
        << c.name;
    EXPECT_EQ(messages.CountAt(nim::log::kError, "DSM will not listen to RIRuriz!"), 1) << c.name;

    nim::net::CloseDescriptor(held.fd);
    // Bounded only against a hang: the retries come every 100 ms.
    ASSERT_EQ(listening.get_future().wait_for(60s), std::future_status::ready) << c.name << ": " << messages.All();
    EXPECT_TRUE(connector.IsRunning()) << c.name;
    EXPECT_EQ(connector.Port(), port) << c.name;
    EXPECT_EQ(connector.RenamePort(), port + 10) << c.name;
    EXPECT_TRUE(messages.Contains("took its port")) << c.name;

    auto verdict = SendAsync(port, agent::BuildTriggerFrame(Change()));
    WaitUntilWaiting(connector, 1);
    CContext context = VerdictFor(connector, 1);
    EXPECT_TRUE(connector.AnswerCommit(&context, TriggerConnector::kAccepted)) << c.name;
    EXPECT_EQ(verdict.get().raw, "\x02") << c.name;
  }
}

// A connector that waits for its port stops at once, however long its
// next attempt is away, and takes the port no more.
TEST(TriggerConnector, StopEndsTheWaitForAHeldPort) {
  FakeDriver driver;
  const int port = FreeListenerPortPair(10);
  const nim::net::ListenResult held = nim::net::ListenTcp(port, "127.0.0.1");
  ASSERT_GE(held.fd, 0);
  TriggerConnector::Options options = QuickOptions();
  options.claim_timing.first_retry = std::chrono::hours(1);
  options.claim_timing.longest_retry = std::chrono::hours(1);
  TriggerConnector connector(options);
  EXPECT_FALSE(connector.Start(driver.Bind(), port));
  connector.Stop();  // would wait the hour if the pause were not ended
  nim::net::CloseDescriptor(held.fd);
  EXPECT_FALSE(connector.IsRunning());
  EXPECT_TRUE(nim::net::LoopbackPortBindable(port)) << "the port was taken after the stop";
}

// An address that is not a numeric one cannot become one: said once at
// error level, and never tried again.
TEST(TriggerConnector, AnAddressThatCannotServeIsNotTriedAgain) {
  MessageRecord messages;
  FakeDriver driver;
  TriggerConnector::Options options = QuickOptions();
  options.bind_address = "no-such-address";
  options.claim_timing.first_retry = 1ms;
  TriggerConnector connector(options);
  EXPECT_FALSE(connector.Start(driver.Bind(), FreeListenerPortPair(10)));
  EXPECT_EQ(messages.CountAt(nim::log::kError, "Invalid listening address: no-such-address"), 1) << messages.All();
  connector.Stop();
  EXPECT_EQ(messages.Count("cannot take port"), 1) << messages.All();
}

TEST(TriggerAnswerBytes, WithoutContext) {
  EXPECT_EQ(TriggerAnswerBytes(TriggerConnector::kRejected, nullptr), std::string("d\x03RNULL context") + '\0');
  EXPECT_EQ(TriggerAnswerBytes(TriggerConnector::kAccepted, nullptr), "\x02");
}

}  // namespace
}  // namespace nim::test

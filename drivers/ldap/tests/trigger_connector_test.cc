#include "trigger_connector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "trigger_frame.h"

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
  ASSERT_TRUE(connector.Start(driver.Bind(), 0));
  unsigned number = 0;
  for (const auto& c : cases) {
    auto verdict = SendAsync(connector.Port(), agent::BuildTriggerFrame(Change()));
    ++number;
    WaitUntilWaiting(connector, number);
    CContext context;
    context.Set("clientNumber", std::to_string(number));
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
  ASSERT_TRUE(connector.Start(driver.Bind(), 0));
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
  ASSERT_TRUE(connector.Start(driver.Bind(), 0));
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
  ASSERT_TRUE(refusing.Start(driver.Bind(), 0));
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
  ASSERT_TRUE(serving.Start(driver.Bind(), 0));
  EXPECT_EQ(agent::SendTrigger("127.0.0.1", serving.Port(), agent::BuildTriggerFrame(Change()), 5s).kind,
            Verdict::kRejected);
  EXPECT_EQ(driver.Numbers().size(), 1u);
}

TEST(TriggerConnector, HostAnsweringDuringTheInterceptIsTheOnlyAnswer) {
  FakeDriver driver;
  TriggerConnector connector(QuickOptions());
  driver.result = "";  // the driver then fails, after the host has answered
  driver.during = [&](CContext& context) { EXPECT_TRUE(connector.AnswerCommit(&context, TriggerConnector::kAccepted)); };
  ASSERT_TRUE(connector.Start(driver.Bind(), 0));
  const Verdict verdict = agent::SendTrigger("127.0.0.1", connector.Port(), agent::BuildTriggerFrame(Change()), 5s);
  EXPECT_EQ(verdict.raw, "\x02") << "one answer, then the connection closed";
}

TEST(TriggerConnector, NoAgentWaitsForever) {
  FakeDriver driver;
  TriggerConnector::Options options = QuickOptions();
  options.verdict_timeout = 200ms;
  TriggerConnector connector(options);
  ASSERT_TRUE(connector.Start(driver.Bind(), 0));

  const Verdict late = agent::SendTrigger("127.0.0.1", connector.Port(), agent::BuildTriggerFrame(Change()), 5s);
  EXPECT_EQ(late.kind, Verdict::kRejected) << "no verdict from the host in time";
  EXPECT_NE(late.message.find("No verdict"), std::string::npos) << late.message;

  // An agent that stops half-way through its message is cut off by the read time-out.
  const Verdict stalled = agent::SendTrigger("127.0.0.1", connector.Port(), "0000000100abc", 5s);
  EXPECT_NE(stalled.kind, Verdict::kAccepted);
  EXPECT_LT(stalled.latency, 3s) << "the connection was closed";
}

TEST(TriggerConnector, StopAnswersWaitingConnectionsAndJoinsItsThreads) {
  FakeDriver driver;
  auto connector = std::make_unique<TriggerConnector>(QuickOptions());
  ASSERT_TRUE(connector->Start(driver.Bind(), 0));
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
  ASSERT_TRUE(connector.Start(driver.Bind(), 0));
  CContext none;
  EXPECT_FALSE(connector.AnswerCommit(&none, TriggerConnector::kAccepted));
  EXPECT_FALSE(connector.AnswerCommit(nullptr, TriggerConnector::kAccepted));
  CContext unknown;
  unknown.Set("clientNumber", "42");
  EXPECT_FALSE(connector.AnswerCommit(&unknown, TriggerConnector::kRejected));
}

TEST(TriggerConnector, StartFailsWhenThePortIsTaken) {
  FakeDriver driver;
  TriggerConnector first(QuickOptions());
  ASSERT_TRUE(first.Start(driver.Bind(), 0));
  TriggerConnector second(QuickOptions());
  EXPECT_FALSE(second.Start(driver.Bind(), first.Port()));
  EXPECT_FALSE(second.IsRunning());
}

TEST(TriggerAnswerBytes, WithoutContext) {
  EXPECT_EQ(TriggerAnswerBytes(TriggerConnector::kRejected, nullptr), std::string("d\x03RNULL context") + '\0');
  EXPECT_EQ(TriggerAnswerBytes(TriggerConnector::kAccepted, nullptr), "\x02");
}

}  // namespace
}  // namespace nim::test

// KwepConnection and the transaction brackets of Trigger, run against the
// trigger-agent stand-in on a loopback port.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fault_script.h"
#include "trigger/authorization.h"
#include "trigger/exceptions.h"
#include "trigger/kwep_connection.h"
#include "trigger/socket.h"
#include "trigger/trigger.h"
#include "trigger_agent.h"

using nim::trigger::Action;
using nim::trigger::Authorization;
using nim::trigger::EVENT_AFTER;
using nim::trigger::EVENT_BEFORE;
using nim::trigger::EVENT_FAILED;
using nim::trigger::IOException;
using nim::trigger::KwepConnection;
using nim::trigger::OP_ADD;
using nim::trigger::OP_DELETE;
using nim::trigger::OP_MODIFY;
using nim::trigger::OP_MODRDN;
using nim::trigger::OP_SEARCH;
using nim::trigger::openSocket;
using nim::trigger::SCOPE_BASE;
using nim::trigger::SCOPE_ONE_LEVEL;
using nim::trigger::SCOPE_SUBTREE;
using nim::trigger::SCOPE_TYPE;
using nim::trigger::ServerSocket;
using nim::trigger::Trigger;
using nim::trigger::TriggerDBException;

using namespace std::string_literals;
using std::chrono::milliseconds;

namespace {

// A frame as the protocol writes it: the length digits, 0x00 up to 10 bytes,
// then the body.
std::string frame(const std::string& body) {
  // A body of "5\0" is 2 bytes long, so the header is the digit 2 followed by nine 0x00 bytes. The
  // count covers the body alone, not the 10 header bytes.
  std::string header = std::to_string(body.size());
  header.resize(10, '\0');
  return header + body;
}

// Fixture holding one agent at a time. startAgent must run before connect, codes or any other use
// of agent_, which is null until then. A test may call startAgent again to begin with a fresh
// agent and an empty request log; connections made earlier still belong to the agent that was
// replaced.
class AgainstAgent : public ::testing::Test {
 protected:
  // The script decides which request codes get a special answer, for example "on 3 status 7 dup"
  // answers request 3 with status 7 and the text dup. A null password leaves the one AgentOptions
  // starts with.
  void startAgent(const std::string& script = "", const char* password = "secret") {
    sim::AgentOptions options;
    options.user = "admin";
    if (password != nullptr) options.password = password;
    options.faults = sim::parseFaultScript(script);
    agent_ = std::make_unique<sim::TriggerAgent>(options);
  }

  // The constructor of KwepConnection performs the login, so request 12 is already in the agent's
  // log when this returns, and a refused login raises from here.
  std::unique_ptr<KwepConnection> connect(const char* password = "secret") {
    return std::make_unique<KwepConnection>("127.0.0.1", agent_->port(),
                                            Authorization("admin", password));
  }

  // The codes of all logged requests in order, login included. The tests below compare this list
  // to prove which bracket was sent: 11 start, 3 create, 4 delete, 6 fetch by name, 1 commit, 2
  // rollback.
  std::vector<int> codes() const {
    std::vector<int> out;
    for (const auto& request : agent_->requests()) out.push_back(request.code);
    return out;
  }

  // The defaults describe one complete trigger, so a test changes just the members it is about.
  // The strings are copied into the Trigger, and temporaries may be passed.
  static Trigger makeTrigger(const char* name, const char* dn = "o=x") {
    Trigger t(name, OP_MODIFY, EVENT_AFTER, Action("dsm1", 31500, "data", "notify"),
              SCOPE_SUBTREE, dn);
    return t;
  }

  std::unique_ptr<sim::TriggerAgent> agent_;
};

TEST_F(AgainstAgent, RequestsGoOutByteForByte) {
  // Every request is answered "done", so each one's bytes can be compared
  // whatever the agent would make of it.
  startAgent("on * status 0\n", "");
  auto connection = connect("");
  Trigger bare("T1", OP_DELETE, EVENT_BEFORE, Action("h", 7), SCOPE_BASE, "o=x");
  struct Case {
    std::string name;
    std::function<void(KwepConnection&)> call;
    std::string expected;
  };
  // The first two cases spell the header out by hand, so that frame() is checked against literal
  // bytes before the others rely on it. The s suffix keeps the embedded 0x00 bytes, where a plain
  // literal would end at the first. Literals are split before a digit because "\0" followed by 7
  // would be read as the single octal escape \07.
  const Case cases[] = {
      {"delete T1", [](KwepConnection& c) { c.deleteTrigger("T1"); },
       "5"s + std::string(9, '\0') + "4\0T1\0"s},
      {"commit", [](KwepConnection& c) { c.commit(); }, "2"s + std::string(9, '\0') + "1\0"s},
      {"rollback", [](KwepConnection& c) { c.rollback(); }, frame("2\0"s)},
      {"start", [](KwepConnection& c) { c.start(); }, frame("11\0"s)},
      {"delete all", [](KwepConnection& c) { c.deleteAllTriggers(); }, frame("7\0"s)},
      {"fetch all", [](KwepConnection& c) { c.fetchAllTriggers(); }, frame("5\0"s)},
      {"fetch next", [](KwepConnection& c) { c.fetchNext(); }, frame("8\0"s)},
      {"fetch one", [](KwepConnection& c) { c.fetchTrigger("T1"); }, frame("6\0T1\0"s)},
      {"fetch by DN", [](KwepConnection& c) { c.fetchDNTriggers("cn=a", OP_MODRDN, EVENT_FAILED); },
       frame("10\0cn=a\0modrdn\0failed\0"s)},
      {"fetch by type", [](KwepConnection& c) { c.fetchTypeTriggers("person", OP_SEARCH, EVENT_AFTER); },
       frame("0\0person\0search\0after\0"s)},
      {"create without field lists", [&](KwepConnection& c) { c.createTrigger(bare); },
       frame("3\0before\0o=x\0delete\0h\0\0" "7\0T1\0\0base\0" "0\0" "0\0" "0\0\0\0"s)},
  };
  for (const Case& c : cases) {
    c.call(*connection);
    // The call has waited for its answer, so the newest logged request is the one it sent.
    EXPECT_EQ(agent_->requests().back().frame, c.expected) << c.name;
  }
  // The login went first, with the empty password as a single 0x00.
  EXPECT_EQ(agent_->requests().front().frame, frame("12\0admin\0\0"s));
}

// Takes three triggers through a whole life: create in a bracket, walk, fetch by name, delete. T2
// differs from the defaults in its lists, option and scope, so a member lost on the way out or
// back shows up as a mismatch.
TEST_F(AgainstAgent, CreateFetchWalkAndDelete) {
  startAgent();
  auto connection = connect();
  Trigger t2 = makeTrigger("T2", "cn=b,o=x");
  t2.addTriggerDescription("second");
  t2.addTriggerFilter("(objectClass=person)");
  // This list ends at its null entry, while the one below is passed with a count and needs no
  // terminator. Both ways of handing over a list are thus sent through the protocol.
  const char* monitored[] = {"mail", "telephoneNumber", nullptr};
  t2.addTriggerMonitoredFields(monitored);
  const char* interest[] = {"cn"};
  t2.addTriggerFieldsOfInterest(interest, 1);
  t2.option = 3;
  t2.scope = SCOPE_ONE_LEVEL;
  // Created in the order T3, T2, T1, so the sorted walk below cannot be mere insertion order.
  makeTrigger("T3").createTrigger(*connection);
  t2.createTrigger(*connection);
  makeTrigger("T1").createTrigger(*connection);
  // One login, then start, create and commit for each of the three triggers. The fetches below run
  // outside any bracket and are made directly on the connection.
  EXPECT_EQ(codes(), (std::vector<int>{12, 11, 3, 1, 11, 3, 1, 11, 3, 1}));

  std::vector<std::string> walked;
  // fetchAllTriggers returns the first match and fetchNext each later one; null ends the walk. The
  // caller owns every trigger returned, and reset frees the previous one once the next has been
  // fetched.
  for (std::unique_ptr<Trigger> t(connection->fetchAllTriggers()); t; t.reset(connection->fetchNext())) {
    walked.push_back(t->name);
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"T1", "T2", "T3"}));
  // Asking again past the end gives null once more instead of raising, and so does a name the
  // agent does not hold.
  EXPECT_EQ(connection->fetchNext(), nullptr);
  EXPECT_EQ(connection->fetchTrigger("none"), nullptr);

  std::unique_ptr<Trigger> back(connection->fetchTrigger("T2"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->dn, "cn=b,o=x");
  EXPECT_EQ(back->description, "second");
  EXPECT_EQ(back->filter, "(objectClass=person)");
  EXPECT_EQ(back->monitoredFields, t2.monitoredFields);
  EXPECT_EQ(back->fieldsOfInterest, t2.fieldsOfInterest);
  EXPECT_EQ(back->option, 3);
  EXPECT_EQ(back->scope, SCOPE_ONE_LEVEL);
  EXPECT_EQ(back->event, EVENT_AFTER);
  EXPECT_EQ(back->operation, OP_MODIFY);
  EXPECT_STREQ(back->action.host, "dsm1");
  EXPECT_STREQ(back->action.name, "notify");
  EXPECT_STREQ(back->action.data, "data");
  EXPECT_EQ(back->action.port, 31500);

  Trigger::deleteTrigger(*connection, "T2");
  EXPECT_EQ(connection->fetchTrigger("T2"), nullptr);
  // Three were created and T2 was deleted, which leaves T1 and T3.
  EXPECT_EQ(agent_->store().size(), 2u);
}

// A and B share a DN and differ in the event alone, so the DN fetch must check more than the DN. C
// carries the type name person in its dn member, with the scope SCOPE_TYPE telling the two uses
// apart.
TEST_F(AgainstAgent, FilteredFetchesWalkOnlyTheirMatches) {
  startAgent();
  auto connection = connect();
  Trigger on_dn = makeTrigger("A", "cn=a,o=x");
  Trigger other_event = makeTrigger("B", "cn=a,o=x");
  other_event.event = EVENT_BEFORE;
  Trigger of_type = makeTrigger("C", "person");
  of_type.scope = SCOPE_TYPE;
  for (Trigger* t : {&on_dn, &other_event, &of_type}) t->createTrigger(*connection);

  // The DN is stored in lower case and asked for in upper case: the match ignores case. B is left
  // out because its event is EVENT_BEFORE, so the walk ends after A.
  std::unique_ptr<Trigger> first(connection->fetchDNTriggers("CN=A,O=X", OP_MODIFY, EVENT_AFTER));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "A");
  EXPECT_EQ(connection->fetchNext(), nullptr);
  std::unique_ptr<Trigger> typed(connection->fetchTypeTriggers("person", OP_MODIFY, EVENT_AFTER));
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->name, "C");
  // Same type and event as C but another operation, so nothing matches and the result is null.
  EXPECT_EQ(connection->fetchTypeTriggers("person", OP_ADD, EVENT_AFTER), nullptr);
}

// The constructor that takes a connection fetches the trigger inside its own bracket. A plain
// fetchTrigger answers null for an unknown name, but a constructor has no null to return and
// raises instead.
TEST_F(AgainstAgent, FetchByNameConstructor) {
  startAgent();
  auto connection = connect();
  Trigger stored = makeTrigger("T1", "cn=a,o=x");
  stored.addTriggerDescription("kept");
  stored.createTrigger(*connection);

  const Trigger fetched(*connection, "T1");
  EXPECT_EQ(fetched.dn, "cn=a,o=x");
  EXPECT_EQ(fetched.description, "kept");
  EXPECT_STREQ(fetched.action.host, "dsm1");
  // Remembers the length of the log so that only the requests of the failing fetch are compared
  // below.
  const size_t before = agent_->requests().size();

  try {
    Trigger missing(*connection, "none");
    FAIL() << "a missing trigger was taken as found";
  } catch (const TriggerDBException& e) {
    // Code 0 marks an error raised on the client side: the agent answered the fetch normally,
    // without an error status.
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.text, "Trigger not found: none");
  }
  std::vector<int> tail;
  for (size_t i = before; i < agent_->requests().size(); ++i) tail.push_back(agent_->requests()[i].code);
  // The exception leaves the body of the bracket after start, so the fetch is followed by a
  // rollback and no commit goes out.
  EXPECT_EQ(tail, (std::vector<int>{11, 6, 2}));
}

TEST_F(AgainstAgent, AgentErrorRaisesAndRollsBack) {
  startAgent("on 3 status 7 dup\n");
  auto connection = connect();
  try {
    makeTrigger("T1").createTrigger(*connection);
    FAIL() << "no exception";
  } catch (const TriggerDBException& e) {
    EXPECT_EQ(e.code, 7);
    EXPECT_EQ(e.text, "dup");
    // The file text "msg" goes with errors built from an agent's answer, while the socket errors
    // further down carry "windows".
    EXPECT_STREQ(e.file, "msg");
  }
  // The create failed before commit was reached, so rollback takes its place.
  EXPECT_EQ(codes(), (std::vector<int>{12, 11, 3, 2}));
  EXPECT_EQ(agent_->store().size(), 0u);
}

// Rollback belongs to a transaction that was opened. When the agent refuses start there is none,
// so the log must end at 11 for each of the three callers of the bracket.
TEST_F(AgainstAgent, FailedStartSendsNoRollback) {
  struct Case {
    std::string name;
    std::function<void(KwepConnection&)> call;
  };
  const Case cases[] = {
      {"create", [](KwepConnection& c) { makeTrigger("T1").createTrigger(c); }},
      {"delete", [](KwepConnection& c) { Trigger::deleteTrigger(c, "T1"); }},
      {"fetch by name", [](KwepConnection& c) { Trigger fetched(c, "T1"); }},
  };
  for (const Case& c : cases) {
    // A fresh agent per case gives each an empty log; otherwise the second case would also see the
    // requests of the first.
    startAgent("on 11 status 5 busy\n");
    auto connection = connect();
    EXPECT_THROW(c.call(*connection), TriggerDBException) << c.name;
    EXPECT_EQ(codes(), (std::vector<int>{12, 11})) << c.name;
  }
}

// Three failures in turn: in the body, in the body with the rollback failing as well, and in the
// commit. The first failure is the one the caller must see in each.
TEST_F(AgainstAgent, FailedCommitRollsBackAndBrokenRollbackHidesNothing) {
  startAgent("on 1 status 4 refused\n");
  auto connection = connect();
  try {
    Trigger::deleteTrigger(*connection, "T1");
  } catch (const TriggerDBException& e) {
    // The stand-in refuses the delete of a missing trigger first.
    EXPECT_EQ(e.code, sim::kNoSuchTrigger);
  }
  // The delete failed, so the scripted refusal of commit is never reached and rollback follows
  // directly.
  EXPECT_EQ(codes(), (std::vector<int>{12, 11, 4, 2}));

  // Here the create is answered with status 7, and the agent then drops the connection when the
  // rollback arrives.
  startAgent("on 3 status 7 dup\non 2 drop\n");
  connection = connect();
  try {
    makeTrigger("T1").createTrigger(*connection);
    FAIL() << "no exception";
  } catch (const TriggerDBException& e) {
    // The rollback's lost connection must not replace the agent's answer.
    EXPECT_EQ(e.code, 7);
  }
  EXPECT_EQ(codes(), (std::vector<int>{12, 11, 3, 2}));

  startAgent("on 1 status 4 refused\n");
  connection = connect();
  EXPECT_THROW(makeTrigger("T1").createTrigger(*connection), TriggerDBException);
  // A refused commit counts as a failure inside the bracket, so 2 follows 1 and the new trigger
  // does not stay in the store.
  EXPECT_EQ(codes(), (std::vector<int>{12, 11, 3, 1, 2}));
  EXPECT_EQ(agent_->store().size(), 0u);
}

// No object exists after a failed login, so nothing may follow request 12 in the log.
TEST_F(AgainstAgent, FailedLoginRaisesFromConstructor) {
  startAgent();
  try {
    connect("wrong");
    FAIL() << "no exception";
  } catch (const TriggerDBException& e) {
    EXPECT_EQ(e.code, sim::kLoginFailed);
  }
  EXPECT_EQ(codes(), (std::vector<int>{12}));
}

// A reply that cannot be read raises at once; the script answers the
// fetch of all triggers.
TEST_F(AgainstAgent, MalformedRepliesRaiseIOExceptionAtOnce) {
  // A record laid out like the others in this file except for its scope word, which is tree
  // instead of a word such as base or subtree.
  std::string tree_record = frame(
      "1\0after\0o=x\0add\0h\0\0" "1\0T1\0\0tree\0" "0\0" "0\0" "0\0\0\0"s);
  struct Case {
    std::string name;
    sim::FaultRule rule;
    // True where the client reads the whole announced frame and rejects its content, so the next
    // reply starts at the right byte. False where the stream ended or its length cannot be
    // believed.
    bool connection_survives;
  };
  // Builds a rule that answers request 5 with exactly these bytes, header included, so that a case
  // can announce a length that does not fit its body.
  const auto raw = [](const std::string& bytes) {
    sim::FaultRule rule;
    rule.code = 5;
    rule.kind = sim::FaultKind::kRaw;
    rule.bytes = bytes;
    return rule;
  };
  sim::FaultRule truncate;
  truncate.code = 5;
  truncate.kind = sim::FaultKind::kTruncate;
  truncate.number = 14;
  sim::FaultRule drop;
  drop.code = 5;
  drop.kind = sim::FaultKind::kDrop;
  // "9999999999" fills all ten header bytes and leaves no 0x00 after the digits; its value is also
  // beyond a 32-bit integer. Both oversized lengths send just two body bytes, so a client that
  // believed them would wait for the rest.
  const Case cases[] = {
      {"item without NUL", raw(frame("0")), true},
      {"scope word tree", raw(tree_record), true},
      {"empty body", raw(frame("")), true},
      {"close mid-reply", truncate, false},
      {"close before reply", drop, false},
      // The announced length is refused before any body byte is awaited,
      // although the agent keeps the connection open.
      {"huge length, short body", raw("999999999\0"s + "1\0"s), false},
      {"ten-digit length", raw("9999999999"s + "1\0"s), false},
  };
  for (const Case& c : cases) {
    startAgent();
    // Stored through a temporary connection before the fault is set, so that the fetch by name
    // further down has a trigger to find.
    makeTrigger("T1").createTrigger(*connect());
    agent_->setFaults({c.rule});
    auto connection = connect();
    // Refused as it stands, not run out against the reply bound.
    try {
      connection->fetchAllTriggers();
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const IOException& e) {
      // ETIMEDOUT would mean the client had waited for more bytes up to its bound instead of
      // refusing what it had.
      EXPECT_NE(e.error, ETIMEDOUT) << c.name << ": the reply was awaited";
    }
    if (c.connection_survives) {
      // The whole frame was read: the stream is still in step.
      EXPECT_NO_THROW(std::unique_ptr<Trigger>(connection->fetchTrigger("T1"))) << c.name;
    } else {
      // A connection known to be broken must raise before it sends, so the count of requests the
      // agent has seen may not grow.
      const size_t seen = agent_->requests().size();
      try {
        std::unique_ptr<Trigger> unexpected(connection->fetchTrigger("T1"));
        ADD_FAILURE() << c.name << ": a broken connection was used on";
      } catch (const IOException& e) {
        EXPECT_STREQ(e.file, "windows");
      }
      EXPECT_EQ(agent_->requests().size(), seen) << c.name;
    }
  }
}

TEST_F(AgainstAgent, DelayIsWaitedForAndSilenceLastsAsLongAsTheConnection) {
  startAgent("on 11 delay 50\non 1 silence\n");
  auto connection = connect();
  connection->start();
  // commit blocks this thread while the agent stays silent, so a second thread has to stop the
  // agent.
  std::thread stopper([this] {
    std::this_thread::sleep_for(milliseconds(100));
    agent_->stop();
  });
  EXPECT_THROW(connection->commit(), IOException);
  // The thread uses the fixture's agent_, so it must be finished before the test ends.
  stopper.join();
}

TEST_F(AgainstAgent, CloseSendsNothingAndEndsTheConnection) {
  startAgent();
  auto connection = connect();
  connection->close();
  try {
    connection->start();
    FAIL() << "no exception";
  } catch (const IOException& e) {
    // EBADF comes from the client's own closed socket. The log still ends at the login, which
    // shows that neither close nor the later start reached the agent.
    EXPECT_EQ(e.error, EBADF);
  }
  EXPECT_EQ(codes(), (std::vector<int>{12}));
}

// A silent agent, at the login or after it, holds a request no longer
// than the reply bound; the connection is closed after it.
TEST_F(AgainstAgent, SilenceEndsAtTheReplyBoundAndClosesTheConnection) {
  // The connect bound is a minute: only the reply bound can end a call
  // within the half minute allowed below (kept far above it for a busy machine).
  const nim::trigger::KwepBounds bounds{60000, 200};
  // The login runs in the constructor, so the constructor itself has to time out.
  startAgent("on 12 silence\n");
  auto start = std::chrono::steady_clock::now();
  try {
    KwepConnection connection("127.0.0.1", agent_->port(), Authorization("admin", "secret"), bounds);
    FAIL() << "the login was answered";
  } catch (const IOException& e) {
    EXPECT_EQ(e.error, ETIMEDOUT);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // Ends the silent agent before the second half sets up one that answers the login and keeps
  // silent on start.
  agent_->stop();

  startAgent("on 11 silence\n");
  KwepConnection connection("127.0.0.1", agent_->port(), Authorization("admin", "secret"), bounds);
  // Measured anew, so that the time spent on the first half and the login does not count.
  start = std::chrono::steady_clock::now();
  try {
    connection.start();
    FAIL() << "start was answered";
  } catch (const IOException& e) {
    EXPECT_EQ(e.error, ETIMEDOUT);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  try {
    // After a timeout the answer to start could still arrive and would be taken for the answer to
    // commit. The connection is therefore closed, and this call fails with EBADF.
    connection.commit();
    FAIL() << "a request went out on a connection out of step";
  } catch (const IOException& e) {
    EXPECT_EQ(e.error, EBADF);
  }
}

// A peer that trickles its reply a byte at a time does not extend the
// bound: it covers the whole reply, not each byte.
TEST(ReplyBound, ATricklingPeerEndsAtTheBoundOfTheWholeReply) {
  // Port 0 lets the system pick a free port, which localPort then reports, so parallel runs do not
  // collide.
  ServerSocket listener(0, "127.0.0.1");
  std::atomic<bool> stop{false};
  // The reply is 3010 bytes at 20 ms each, about 60 seconds. Within the 300 ms bound some 15 bytes
  // arrive: the whole header and a few bytes of the body, so the bound expires in the middle of a
  // body.
  std::thread peer([&] {
    try {
      std::unique_ptr<nim::trigger::Socket> accepted = listener.accept();
      // A minute of trickle: a bound per byte would never end it.
      const std::string reply = frame(std::string(3000, 'x'));
      for (char c : reply) {
        if (stop) break;
        accepted->sendAll(&c, 1);
        std::this_thread::sleep_for(milliseconds(20));
      }
    } catch (const IOException&) {
      // The client closed first.
    }
  });
  const auto start = std::chrono::steady_clock::now();
  try {
    KwepConnection connection("127.0.0.1", listener.localPort(), Authorization("admin", "secret"),
                              nim::trigger::KwepBounds{2000, 300});
    FAIL() << "the trickled login was taken";
  } catch (const IOException& e) {
    EXPECT_EQ(e.error, ETIMEDOUT);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower limit shows that the client did wait for the reply and did not fail at once; it is
  // slightly under 300 ms to allow for timer tolerance.
  EXPECT_GE(took, milliseconds(250));
  // Far above the 300 ms bound, for a busy machine, and far below the trickle.
  EXPECT_LT(took, milliseconds(20000));
  // Without the flag, join could last until the peer's next failed send or the end of its reply.
  stop = true;
  peer.join();
}

TEST(OpenSocket, ResolvesNamesAndAddresses) {
  ServerSocket listener(0, "127.0.0.1");
  EXPECT_TRUE(openSocket("127.0.0.1", listener.localPort()).isOpen());
  EXPECT_TRUE(openSocket("localhost", listener.localPort()).isOpen());
}

TEST(OpenSocket, FailuresNameTheirCause) {
  // Keep a missing resolver from turning the lookup into a long wait.
  setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
  // Binding a port and releasing it gives a number that nothing is listening on, which makes the
  // refused case reproducible.
  int closed_port;
  {
    ServerSocket listener(0, "127.0.0.1");
    closed_port = listener.localPort();
  }
  // Failures found before connecting carry error 0 and a text; a failed connect carries its errno
  // and an empty text.
  struct Case {
    std::string name;
    std::string host;
    int port;
    int error;
    std::string text;
  };
  // The message prefix is 26 characters, so with 600 more the text would be 626. It is cut to 511,
  // which keeps 485 of the h's.
  const std::string long_host(600, 'h');
  // 65536 + closed_port has the same low 16 bits as closed_port: 40000 would become 105536 and
  // wrap back to 40000. A port cut to 16 bits would end in ECONNREFUSED, so the expected text
  // proves that it is refused beforehand.
  const Case cases[] = {
      // A name that begins with a digit is looked up, not taken as an address.
      {"name with leading digit", "1nonexistent.invalid", 80, 0,
       "Non-existent host/domain: 1nonexistent.invalid"},
      {"empty host", "", 80, 0, "Non-existent host/domain: "},
      {"long host", long_host, 80, 0, ("Non-existent host/domain: " + long_host).substr(0, 511)},
      {"port beyond 16 bits", "127.0.0.1", 65536 + closed_port, 0,
       "Invalid port: " + std::to_string(65536 + closed_port)},
      {"refused", "127.0.0.1", closed_port, ECONNREFUSED, ""},
  };
  for (const Case& c : cases) {
    try {
      openSocket(c.host.c_str(), c.port);
      ADD_FAILURE() << c.name << ": connected";
    } catch (const IOException& e) {
      EXPECT_STREQ(e.file, "windows") << c.name;
      EXPECT_EQ(e.error, c.error) << c.name;
      EXPECT_EQ(e.text, c.text) << c.name;
    }
  }
}

}  // namespace

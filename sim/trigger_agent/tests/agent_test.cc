// The trigger-agent stand-in: per-connection login, transactions and fetch
// position, its refusals, and the program with its script and record.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "trigger/authorization.h"
#include "trigger/exceptions.h"
#include "trigger/frame.h"
#include "trigger/kwep_connection.h"
#include "trigger/kwep_reply.h"
#include "trigger/message_buffer.h"
#include "trigger/message_reader.h"
#include "trigger_agent.h"

using nim::trigger::Action;
using nim::trigger::Authorization;
using nim::trigger::EVENT_AFTER;
using nim::trigger::KwepConnection;
using nim::trigger::KwepReply;
using nim::trigger::MessageBuffer;
using nim::trigger::MessageReader;
using nim::trigger::OP_ADD;
using nim::trigger::openSocket;
using nim::trigger::receiveFrame;
using nim::trigger::SCOPE_BASE;
using nim::trigger::Socket;
using nim::trigger::Trigger;
using nim::trigger::TriggerDBException;

using namespace std::string_literals;

namespace sim {
namespace {

// Sends one request body as it stands and reads the reply.
KwepReply exchange(Socket& socket, const std::string& body) {
  // The header is the body length in decimal, filled up with NULs to its fixed size. Building it
  // by hand lets the tests send bodies that are out of order or malformed.
  std::string header = std::to_string(body.size());
  header.resize(MessageBuffer::kHeaderSize, '\0');
  const std::string request = header + body;
  socket.sendAll(request.data(), request.size());
  const std::vector<char> reply_body = receiveFrame(socket);
  MessageReader reader(reply_body.data(), reply_body.size());
  KwepReply reply;
  reply.decode(reader);
  return reply;
}

// Every field ends in a NUL. The s suffix keeps these bytes; a string made from a plain literal
// would end after "12".
const std::string kLogin = "12\0admin\0pw\0"s;
// A create record for trigger T1 on o=x, without the request code. The literal is split where a
// digit follows \0, because "\01" would be read as one octal escape and swallow the digit.
const std::string kRecord = "after\0o=x\0add\0h\0\0" "1\0T1\0\0subtree\0" "0\0" "0\0" "0\0\0\0"s;

// Each test gets a new fixture and with it its own agent, so no triggers carry over. Connections
// are locals of the test body and are gone before agent_ is destroyed.
class Agent : public ::testing::Test {
 protected:
  Agent() {
    AgentOptions options;
    options.user = "admin";
    options.password = "pw";
    agent_ = std::make_unique<TriggerAgent>(options);
  }

  std::unique_ptr<KwepConnection> connect() {
    return std::make_unique<KwepConnection>("127.0.0.1", agent_->port(), Authorization("admin", "pw"));
  }

  std::unique_ptr<TriggerAgent> agent_;
};

TEST_F(Agent, RefusesRequestsOutOfOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> bodies;  // the last one's status is checked
    int status;
    std::string text;
  };
  // Codes as the cases use them: 12 login, 11 start, 1 commit, 3 create, 4 delete. The bodies
  // before the last one only bring the session into the state in which the last is refused.
  const Case cases[] = {
      {"commit before login", {"1\0"s}, kNotLoggedIn, "Not logged in"},
      {"wrong password", {"12\0admin\0PW\0"s}, kLoginFailed, "Login failed"},
      {"wrong password ends the login", {kLogin, "12\0admin\0x\0"s, "5\0"s}, kNotLoggedIn, "Not logged in"},
      {"create without start", {kLogin, "3\0"s + kRecord}, kNoTransaction, "No open transaction"},
      {"commit without start", {kLogin, "1\0"s}, kNoTransaction, "No open transaction"},
      {"second start", {kLogin, "11\0"s, "11\0"s}, kTransactionOpen, "Transaction already open"},
      {"delete of a missing trigger", {kLogin, "11\0"s, "4\0T9\0"s}, kNoSuchTrigger, "No such trigger: T9"},
      {"duplicate create", {kLogin, "11\0"s, "3\0"s + kRecord, "3\0"s + kRecord}, kTriggerExists,
       "Trigger exists: T1"},
      {"unused code 9", {kLogin, "9\0"s}, kBadRequest, "Unknown request 9"},
      {"record with a bad word", {kLogin, "11\0"s, "3\0before\0o=x\0ADD\0"s}, kBadRequest,
       "Bad request: op translation"},
      {"record cut short", {kLogin, "11\0"s, "3\0before\0o=x\0"s}, kBadRequest, "Bad request: Invalid msg"},
  };
  for (const Case& c : cases) {
    // A new connection for each case starts without login or transaction, so the cases do not
    // depend on each other.
    Socket socket = openSocket("127.0.0.1", agent_->port());
    KwepReply reply;
    for (const std::string& body : c.bodies) reply = exchange(socket, body);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.errorText, c.text) << c.name;
  }
  // The duplicate case did queue T1, but nothing was committed, so the shared store must still be
  // empty.
  EXPECT_EQ(agent_->store().size(), 0u);
}

// The history the tests read keeps only the newest requests, by count and
// by bytes, so a long run or huge requests do not grow the stand-in.
TEST(AgentHistory, KeepsOnlyTheNewestRequests) {
  // The byte bound in the second case is 3 * 65536 + 100 = 196708: three bodies of 65536 bytes
  // fit, a fourth does not. In the third case a single body of 1000 bytes already exceeds the
  // bound of 100.
  const struct {
    const char* name;
    size_t limit;
    size_t bytes;
    size_t body_size;
    size_t kept;
  } cases[] = {
      {"by count", 3, 1u << 20, 10, 3},
      {"by bytes", 100, 3 * (1u << 16) + 100, 1u << 16, 3},
      {"one larger than the byte bound is not kept", 100, 100, 1000, 0},
  };
  for (const auto& c : cases) {
    AgentOptions options;
    options.history_limit = c.limit;
    options.history_bytes = c.bytes;
    TriggerAgent agent(options);
    Socket socket = openSocket("127.0.0.1", agent.port());
    for (int i = 0; i < 6; ++i) {
      // A request the agent does not know: it answers and reads the next.
      std::string body = std::to_string(90 + i) + '\0';
      // The filling goes after the NUL that ends the code, so the code stays readable whatever the
      // size.
      body.resize(c.body_size, 'x');
      // The sim:: is needed. A std::string argument also brings in std::exchange, which is the
      // better match for a string that is not const and would be called instead.
      sim::exchange(socket, body);
    }
    const std::vector<ReceivedRequest> kept = agent.requests();
    ASSERT_EQ(kept.size(), c.kept) << c.name;
    // front() and back() must not be called on an empty vector, which the third case expects.
    if (!kept.empty()) {
      EXPECT_EQ(kept.back().code, 95) << c.name;
      // The six requests carry codes 90 to 95. With three kept, the oldest left is 96 - 3 = 93.
      EXPECT_EQ(kept.front().code, static_cast<int>(96 - c.kept)) << c.name;
    }
  }
}

// A peer that sends nothing, or a request too slowly, is closed after the
// read time-out; one that keeps talking is served on.
TEST(AgentReadTimeout, ClosesSilentConnectionsOnly) {
  AgentOptions options;
  options.read_timeout = std::chrono::milliseconds(1000);
  TriggerAgent agent(options);
  Socket silent = openSocket("127.0.0.1", agent.port());
  Socket trickling = openSocket("127.0.0.1", agent.port());
  Socket talking = openSocket("127.0.0.1", agent.port());
  const auto started = std::chrono::steady_clock::now();
  // Until the silent ones are closed, the talking peer sends well within
  // the time-out each time.
  char byte = '1';
  // One byte leaves the length header incomplete, so this peer has begun a request but never
  // finishes it.
  trickling.sendAll(&byte, 1);
  // Eight pauses of 200 ms make 1600 ms, longer than the time-out of 1000 ms. The talking peer
  // therefore outlives a limit on the whole connection, and passes only if each request starts the
  // wait anew.
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // No login was sent, so the reply is a refusal. Any status other than 0 shows that the
    // connection is still being served.
    EXPECT_NE(sim::exchange(talking, "90\0"s).status, 0);
  }
  char scratch[16];
  // Receiving 0 bytes means that the other end closed the connection.
  EXPECT_EQ(silent.receive(scratch, sizeof scratch), 0u);
  EXPECT_EQ(trickling.receive(scratch, sizeof scratch), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
  EXPECT_NE(sim::exchange(talking, "90\0"s).status, 0);
  // The agent may lower its count a little after the peers see the close, so this polls for up to
  // 100 * 50 ms = 5 seconds.
  for (int i = 0; i < 100 && agent.openConnections() != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(agent.openConnections(), 1u);
}

TEST_F(Agent, ChangesShowElsewhereOnlyAfterCommit) {
  auto a = connect();
  auto b = connect();
  a->start();
  a->createTrigger(Trigger("T1", OP_ADD, EVENT_AFTER, Action("h", 1), SCOPE_BASE, "o=x"));
  std::unique_ptr<Trigger> own(a->fetchTrigger("T1"));
  EXPECT_TRUE(own) << "a transaction sees its own changes";
  // The same lookup on the other connection finds nothing, as the create is still queued in the
  // first session.
  EXPECT_EQ(b->fetchTrigger("T1"), nullptr);
  a->commit();
  std::unique_ptr<Trigger> committed(b->fetchTrigger("T1"));
  EXPECT_TRUE(committed);

  a->start();
  a->deleteAllTriggers();
  a->rollback();
  // The rollback threw away the queued delete, so T1 from the first transaction is still stored.
  EXPECT_EQ(agent_->store().size(), 1u);
}

// Both transactions queue T1 while neither has committed, so both creates pass the check against
// the view and the clash appears only at the second commit.
TEST_F(Agent, ConflictingCommitIsRefusedWhole) {
  auto a = connect();
  auto b = connect();
  const Trigger t("T1", OP_ADD, EVENT_AFTER, Action("a", 1), SCOPE_BASE, "o=x");
  const Trigger other("T2", OP_ADD, EVENT_AFTER, Action("b", 2), SCOPE_BASE, "o=x");
  a->start();
  b->start();
  a->createTrigger(t);
  // T2 is free of conflict and queued ahead of T1, so a commit applied in part would leave it
  // behind; the size check below would catch that.
  b->createTrigger(other);
  b->createTrigger(t);
  a->commit();
  try {
    b->commit();
    FAIL() << "no exception";
  } catch (const TriggerDBException& e) {
    EXPECT_EQ(e.code, kTriggerExists);
  }
  const TriggerMap stored = agent_->store().snapshot();
  ASSERT_EQ(stored.size(), 1u);
  // Host "a" shows that the first commit's T1 was not overwritten by the refused one.
  EXPECT_STREQ(stored.at("T1").action.host, "a");
}

TEST_F(Agent, FetchPositionBelongsToItsConnection) {
  auto a = connect();
  for (const char* name : {"T1", "T2"}) {
    // This call runs a transaction of its own, so the trigger is committed when it returns and the
    // second connection can see it.
    Trigger(name, OP_ADD, EVENT_AFTER, Action("h", 1), SCOPE_BASE, "o=x").createTrigger(*a);
  }
  auto b = connect();
  std::unique_ptr<Trigger> a_first(a->fetchAllTriggers());
  // Starts a second fetch between the first connection's two reads. With a shared position, the
  // fetchNext() that follows would not give T2.
  std::unique_ptr<Trigger> b_first(b->fetchAllTriggers());
  std::unique_ptr<Trigger> a_second(a->fetchNext());
  ASSERT_TRUE(a_second);
  EXPECT_EQ(a_second->name, "T2");
  EXPECT_EQ(a->fetchNext(), nullptr);
  std::unique_ptr<Trigger> b_second(b->fetchNext());
  ASSERT_TRUE(b_second);
  EXPECT_EQ(b_second->name, "T2");
}

TEST(AgentProgram, ServesScriptsRecordsAndStopsOnSignal) {
  nim::test::TempDir dir;
  // Without "#N" the rule meets every request with code 4, the delete.
  const std::string script = dir.Write("faults", "on 4 status 7 dup\n");
  const std::string record = dir.File("record");
  nim::test::ChildProcess agent({TRIGGER_AGENT_PROGRAM, "--port", "0", "--user", "admin",
                                 "--password", "pw", "--script", script, "--record", record});
  agent.WaitForOutput("listening on port ", std::chrono::seconds(10));
  const std::string output = agent.Output();
  // Port 0 lets the system choose, so the number is taken from the program's output; "on port " is
  // 8 characters long.
  const int port = std::stoi(output.substr(output.find("on port ") + 8));
  {
    // The inner block closes the connection before the record is read.
    KwepConnection connection("127.0.0.1", port, Authorization("admin", "pw"));
    Trigger("T1", OP_ADD, EVENT_AFTER, Action("h", 1), SCOPE_BASE, "o=x").createTrigger(connection);
    try {
      Trigger::deleteTrigger(connection, "T1");
      FAIL() << "the script's status was not answered";
    } catch (const TriggerDBException& e) {
      EXPECT_EQ(e.code, 7);
      EXPECT_EQ(e.text, "dup");
    }
  }
  // After the login, the create appears as 11, 3, 1 and the refused delete as 11, 4, 2: start,
  // request, then commit or rollback. The request that met the scripted fault is recorded as well,
  // and the password is masked.
  EXPECT_EQ(nim::test::ReadFile(record),
            "1\t12\t12\tadmin\t***\n"
            "1\t11\t11\n"
            "1\t3\t3\tafter\to=x\tadd\th\t\t1\tT1\t\tbase\t0\t0\t0\t\t\n"
            "1\t1\t1\n"
            "1\t11\t11\n"
            "1\t4\t4\tT1\n"
            "1\t2\t2\n");
  // main() returns 0 once sigwait has taken a stop signal and the agent has stopped.
  EXPECT_EQ(agent.Stop(), 0);
}

// Each line fails while the options are read, before an agent is created, and ends with exit
// status 2. "--colour" is given a value because a missing value is reported before the option's
// name is looked at.
TEST(AgentProgram, RefusesBadCommandLines) {
  nim::test::TempDir dir;
  const std::string script = dir.Write("faults", "on 4 explode\n");
  const std::vector<std::vector<std::string>> lines = {
      {TRIGGER_AGENT_PROGRAM, "--port"},
      {TRIGGER_AGENT_PROGRAM, "--colour", "red"},
      {TRIGGER_AGENT_PROGRAM, "--port", "many"},
      {TRIGGER_AGENT_PROGRAM, "--script", script},
      {TRIGGER_AGENT_PROGRAM, "--script", dir.File("missing")},
  };
  for (const auto& argv : lines) {
    nim::test::ChildProcess agent(argv);
    EXPECT_EQ(agent.Wait(std::chrono::seconds(10)), 2) << argv[1];
  }
}

}  // namespace
}  // namespace sim

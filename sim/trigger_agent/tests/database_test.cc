// The stand-in's trigger database: what a commit saves comes back after a
// restart, a kill or a broken file never costs committed triggers, and a
// commit that cannot be saved is refused whole.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "trigger/authorization.h"
#include "trigger/exceptions.h"
#include "trigger/kwep_connection.h"
#include "trigger_agent.h"
#include "trigger_database.h"

using nim::trigger::Action;
using nim::trigger::Authorization;
using nim::trigger::EVENT_BEFORE;
using nim::trigger::KwepConnection;
using nim::trigger::OP_MODRDN;
using nim::trigger::SCOPE_SUBTREE;
using nim::trigger::Trigger;
using nim::trigger::TriggerDBException;

namespace sim {
namespace {

using namespace std::chrono_literals;

// Apart from the name, each sample carries the same values, so the tests can compare the other
// fields against constants.
Trigger Sample(const char* name) {
  Trigger t(name, OP_MODRDN, EVENT_BEFORE, Action("10.1.2.3", 31510, "", "act"), SCOPE_SUBTREE,
            "ou=A,o=corp");
  t.addTriggerDescription("rename");
  t.option = 3;
  return t;
}

// Runs one whole transaction on a connection of its own: start, one create per name, commit. A
// refusal by the agent surfaces here as an exception, which the last test catches.
void Commit(int port, const std::vector<std::string>& names) {
  KwepConnection connection("127.0.0.1", port, Authorization("u", "p"));
  connection.start();
  for (const std::string& name : names) connection.createTrigger(Sample(name.c_str()));
  connection.commit();
}

// Reads the number after "on port ", skipping that text's 8 characters; stoi stops at the first
// character that is not a digit. Call it after waiting for the listening line, since the search
// needs that text to be there.
int PortOf(const nim::test::ChildProcess& agent) {
  const std::string output = agent.Output();
  return std::stoi(output.substr(output.find("on port ") + 8));
}

TEST(TriggerDatabase, RecordsComeBackWholeAndBrokenFilesAreRefused) {
  TriggerMap triggers;
  triggers.emplace("T1", Sample("T1"));
  triggers.emplace("T2", Sample("T2"));
  const std::string bytes = encodeTriggerDatabase(triggers);
  const TriggerMap back = decodeTriggerDatabase(bytes);
  ASSERT_EQ(back.size(), 2u);
  const Trigger& t = back.at("T2");
  EXPECT_EQ(t.description, "rename");
  EXPECT_EQ(t.dn, "ou=A,o=corp");
  EXPECT_EQ(t.operation, OP_MODRDN);
  EXPECT_EQ(t.event, EVENT_BEFORE);
  EXPECT_STREQ(t.action.host, "10.1.2.3");
  EXPECT_EQ(t.action.port, 31510);
  EXPECT_EQ(t.option, 3);
  // An empty map still encodes to a first line and a count of 0, unlike the empty string below,
  // which is refused.
  EXPECT_TRUE(decodeTriggerDatabase(encodeTriggerDatabase({})).empty());

  // The first two fail the first-line check; the next two miss the exact length by one byte either
  // way. The 40-byte piece keeps the 27-byte first line and 13 bytes more, so it gets past the
  // format check and fails on length.
  const std::string broken[] = {"", "junk", bytes.substr(0, bytes.size() - 1), bytes + "x",
                                bytes.substr(0, 40)};
  for (const std::string& b : broken) EXPECT_THROW(decodeTriggerDatabase(b), std::runtime_error) << b.size();
}

TEST(TriggerDatabase, TheProgramKeepsCommitsThroughAKillAndRefusesABrokenFile) {
  nim::test::TempDir dir;
  const std::string db = dir.File("db");
  const std::vector<std::string> argv = {TRIGGER_AGENT_PROGRAM, "--port", "0", "--db", db};
  {
    nim::test::ChildProcess agent(argv);
    agent.WaitForOutput("listening on port ", 10s);
    Commit(PortOf(agent), {"T1", "T2"});
    // An open transaction that was never committed is not kept.
    KwepConnection open("127.0.0.1", PortOf(agent), Authorization("u", "p"));
    open.start();
    open.createTrigger(Sample("T3"));
    // SIGKILL cannot be handled, so no shutdown code runs and whatever the second start finds was
    // written at commit time.
    agent.Signal(SIGKILL);
    agent.Wait(10s);
  }
  {
    nim::test::ChildProcess agent(argv);
    agent.WaitForOutput("listening on port ", 10s);
    KwepConnection connection("127.0.0.1", PortOf(agent), Authorization("u", "p"));
    std::unique_ptr<Trigger> first(connection.fetchAllTriggers());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "T1");
    std::unique_ptr<Trigger> second(connection.fetchNext());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->name, "T2");
    EXPECT_EQ(second->description, "rename");
    // The end right after T2 shows that T3, created in the open transaction, was not kept.
    EXPECT_EQ(connection.fetchNext(), nullptr);
    EXPECT_EQ(agent.Stop(), 0);
  }
  // A file that is not a database stops the start, and stays as it was.
  const std::string junk = dir.Write("junk", "not triggers");
  nim::test::ChildProcess refused({TRIGGER_AGENT_PROGRAM, "--port", "0", "--db", junk});
  EXPECT_EQ(refused.Wait(10s), 1);
  EXPECT_NE(refused.Output().find("not a trigger database"), std::string::npos) << refused.Output();
  EXPECT_EQ(nim::test::ReadFile(junk), "not triggers");
}

TEST(TriggerDatabase, ACommitThatCannotBeSavedIsRefusedAndChangesNothing) {
  nim::test::TempDir dir;
  const std::string folder = dir.File("gone");
  // The folder has to exist for the first commit to succeed; removing it later makes opening
  // db.new for writing fail.
  std::filesystem::create_directory(folder);
  AgentOptions options;
  options.database_path = folder + "/db";
  TriggerAgent agent(options);
  Commit(agent.port(), {"T1"});
  ASSERT_EQ(agent.store().size(), 1u);
  std::filesystem::remove_all(folder);
  try {
    Commit(agent.port(), {"T2"});
    FAIL() << "the commit was answered";
  } catch (const TriggerDBException& e) {
    EXPECT_EQ(e.code, kNotSaved);
    EXPECT_NE(e.text.find("Triggers not saved"), std::string::npos) << e.text;
  }
  // Still just T1: the store takes over the changed map after a successful save, so T2 left no
  // trace in memory.
  EXPECT_EQ(agent.store().size(), 1u);
}

}  // namespace
}  // namespace sim

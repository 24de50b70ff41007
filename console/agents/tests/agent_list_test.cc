// The agent list page against the trigger-agent stand-in and a registry in
// memory: what the list shows, what it stores, and that a failed trigger
// change leaves both as they were.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "agent_doubles.h"
#include "agent_list.h"
#include "default_trigger_set.h"
#include "trigger/kwep_request.h"
#include "recording_prompt.h"
#include "support/temp_dir.h"
#include "trigger_agent.h"

namespace nim::varnel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The key names show both how many rows are stored and at which positions, such as "Agt0" and
// "Agt1".
std::vector<std::string> Keys(registry::Registry& registry) { return registry.SubKeys(kAgentListKey); }

class AgentListTest : public ::testing::Test {
 protected:
  AgentListTest() {
    sim::AgentOptions options;
    options.user = "cn=admin,o=corp";
    options.password = "secret";
    agent_ = std::make_unique<sim::TriggerAgent>(options);
    settings_ = root_.Write("varnel.ini", "[initial]\nhost=127.0.0.1\n");
    WriteKwep(folder_.path());
  }

  // The stream is a temporary, so the file is closed and complete when the statement ends.
  static void WriteKwep(const std::string& folder) {
    std::ofstream(folder + "/kwep.config") << "SuperUser\tcn=admin,o=corp\t\"" << ScrambleKwepPassword("secret")
                                           << "\"\nLdap\t\"127.0.0.1\"\t389\nRoot\to=corp\n";
  }

  // The ports point at members of the fixture, so a model must not outlive its test. The sheet
  // callback looks at sheet_ when it is called, which lets a test change the sheet's behaviour
  // after the model was made.
  AgentListModel Model() {
    AgentListPorts ports;
    ports.prompt = &prompt_;
    ports.clock = &clock_;
    ports.progress = &progress_;
    ports.settings = &agentSettings_;
    // in() lends the reference without giving up ownership; config_ keeps it alive.
    ports.configMgr = [this] { return config_.reference.in(); };
    ports.settingsPath = settings_;
    ports.programsFolder = programs_.path();
    ports.openSheet = [this](CAgentInfo& info, const std::string& title) {
      titles_.push_back(title);
      if (sheet_) sheet_(info);
    };
    ports.agentPort = agent_->port();
    return AgentListModel(ports);
  }

  CAgentInfo Row(const std::string& name, const std::string& nodes) {
    CAgentInfo info;
    info.Name = name;
    info.AgtHost = "127.0.0.1";
    info.Root = "o=corp";
    info.Nodes = nodes;
    info.Port = "31500,31510";
    info.CfgFile = folder_.path();
    return info;
  }

  // The row's agent with its triggers committed on the stand-in.
  void Store(int position, const CAgentInfo& row) {
    // A failed assertion here returns from Store only; the test is marked as failed but its body
    // goes on.
    ASSERT_TRUE(agentSettings_.Save(position, row));
    ASSERT_TRUE(CommitAgentTriggers(row, prompt_, agent_->port()));
  }

  test::TempDir root_;
  test::TempDir folder_;
  test::TempDir programs_;
  std::string settings_;
  testing::RecordingPrompt prompt_;
  testing::ScriptedClock clock_;
  RecordingProgress progress_;
  registry::MemoryRegistry registry_;
  // Members are built in the order they are declared, so this one has to stay below registry_,
  // prompt_ and programs_, which it is given.
  CAgentSettings agentSettings_{registry_, prompt_, programs_.path()};
  ServedConfigMgr config_;
  std::unique_ptr<sim::TriggerAgent> agent_;
  // While this is empty, the sheet counts as closed without saving; only its title is recorded.
  std::function<void(CAgentInfo&)> sheet_;
  std::vector<std::string> titles_;
};

TEST_F(AgentListTest, AGapEndsTheListAndTheNextSaveLeavesExactlyItsRows) {
  ASSERT_TRUE(agentSettings_.Save(0, Row("a", "ou=A")));
  ASSERT_TRUE(agentSettings_.Save(1, Row("b", "ou=B")));
  // Position 2 is left out on purpose. Load stops there and never sees "d", and the save then
  // removes the stale Agt3, which a later list of four rows would otherwise bring back.
  ASSERT_TRUE(agentSettings_.Save(3, Row("d", "ou=D")));
  AgentListModel model = Model();
  model.Load();
  ASSERT_EQ(model.rows().size(), 2u);
  EXPECT_EQ(model.rows()[1].Name, "b");
  ASSERT_TRUE(model.SaveAgentList());
  EXPECT_EQ(Keys(registry_), (std::vector<std::string>{"Agt0", "Agt1"}));

  // A write that fails is reported and keeps the keys after it.
  registry_.FailValueWrites("Nodes");
  EXPECT_FALSE(model.SaveAgentList());
  EXPECT_THAT(prompt_.asked.back().text, HasSubstr("could not be written"));
  EXPECT_EQ(Keys(registry_), (std::vector<std::string>{"Agt0", "Agt1"}));
}

TEST_F(AgentListTest, AddOpensTheNewSheetAndAppendsWhatItSaved) {
  Store(0, Row("a", "ou=A"));
  AgentListModel model = Model();
  model.Load();
  model.OnAdd();  // not saved: nothing changes
  EXPECT_EQ(titles_, (std::vector<std::string>{"<New> - Agent Properties"}));
  EXPECT_EQ(model.rows().size(), 1u);

  CAgentInfo seen;
  sheet_ = [&](CAgentInfo& info) {
    // The copy is taken before the sheet changes anything, so it shows what the model filled in
    // for a new agent.
    seen = info;
    info.Name = "second";
    info.Nodes = "ou=B";
    info.CfgFile = folder_.path();
    // Saved is what makes the model append the row; the first OnAdd, without it, left the list at
    // one row.
    info.Saved = true;
  };
  model.OnAdd();
  EXPECT_TRUE(seen.IsNew);
  EXPECT_EQ(seen.Port, "31500,31510");
  EXPECT_EQ(seen.AgtHost, "127.0.0.1");  // from DOREZ
  EXPECT_EQ(seen.Root, "o=corp");
  ASSERT_EQ(model.rows().size(), 2u);
  CAgentInfo stored;
  // Reading position 1 back from the registry proves that the row was stored and not just added to
  // the model.
  agentSettings_.Load(1, stored);
  EXPECT_EQ(stored.Name, "second");
  EXPECT_EQ(stored.Nodes, "ou=B");

  // Edit of the row: titled after it; the default agent cannot be edited.
  titles_.clear();
  sheet_ = nullptr;
  model.OnEdit(1);
  EXPECT_EQ(titles_, (std::vector<std::string>{"second - Agent Properties"}));
  EXPECT_TRUE(model.EditEnabledFor(1));
  // Row -1 means that nothing is selected: the user gets a warning instead of a sheet.
  model.OnEdit(-1);
  EXPECT_EQ(prompt_.asked.back().text, "You must select an Agent.");
  EXPECT_EQ(prompt_.asked.back().caption, "Warning!");
}

TEST_F(AgentListTest, DeleteRemovesTheTriggersThenTheRowOrChangesNothing) {
  Store(0, Row("a", "ou=A"));
  Store(1, Row("b", "ou=B"));
  // Two rows with one node each, four triggers per node, make 8.
  ASSERT_EQ(agent_->store().size(), 8u);
  AgentListModel model = Model();
  model.Load();

  // A folder without kwep.config: the warning, the template copied there,
  // nothing deleted.
  test::TempDir empty;
  std::ofstream(programs_.File("kwep.config")) << "Root\to=template\n";
  // The folder is changed directly in the registry, so the list has to be loaded again before the
  // model knows of it.
  registry_.SetString(AgentKeyPath(1), "CfgFile", empty.path());
  model.Load();
  model.OnDelete(1);
  EXPECT_THAT(prompt_.asked.at(0).text, HasSubstr("Cannot open 'kwep.config' file."));
  EXPECT_EQ(nim::test::ReadFile(empty.File("kwep.config")), "Root\to=template\n");
  EXPECT_EQ(agent_->store().size(), 8u);
  EXPECT_EQ(model.rows().size(), 2u);

  // A refused deletion changes neither the list nor the registry.
  prompt_.asked.clear();
  // The agent answers a deletion with an error status. That the store still holds all 8 triggers
  // shows that no part of the set was removed.
  agent_->setFaults({{4, 2, sim::FaultKind::kStatus, 8, "No such trigger"}});
  model.OnDelete(0);
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_THAT(prompt_.asked[0].text, HasSubstr("Error deleting triggers. "));
  EXPECT_EQ(model.rows().size(), 2u);
  EXPECT_EQ(Keys(registry_).size(), 2u);
  EXPECT_EQ(agent_->store().size(), 8u);

  agent_->setFaults({});
  model.OnDelete(0);
  ASSERT_EQ(model.rows().size(), 1u);
  EXPECT_EQ(model.rows()[0].Name, "b");
  EXPECT_EQ(agent_->store().size(), 4u);
  CAgentInfo stored;
  // Row "b" moved up from position 1 to 0, so it has to be stored again under Agt0 and the surplus
  // Agt1 removed.
  agentSettings_.Load(0, stored);
  EXPECT_EQ(stored.Name, "b");
  EXPECT_EQ(Keys(registry_), (std::vector<std::string>{"Agt0"}));
}

// Triggers removed behind the console's back, one of a set and a whole
// set, do not keep the agent's row in the list for ever.
TEST_F(AgentListTest, DeleteTakesTriggersThatAreAlreadyGoneAsDeleted) {
  // Row "a" has two nodes and so 8 triggers; with the 4 of "b" that makes 12.
  Store(0, Row("a", "ou=A,ou=X"));
  Store(1, Row("b", "ou=B"));
  ASSERT_EQ(agent_->store().size(), 12u);
  // One trigger of ou=A and all four of ou=X go, 5 in all, which leaves 7: three of "a" and four
  // of "b". The change is made in the store itself, so the console knows nothing of it.
  std::vector<sim::PendingChange> removals = {{sim::PendingChange::kDelete, "127.0.0.1_ou=A,o=corp:Mod", {}}};
  for (const char* suffix : {":Add", ":Mod", ":Del", ":RDN"})
    removals.push_back({sim::PendingChange::kDelete, std::string("127.0.0.1_ou=X,o=corp") + suffix, {}});
  ASSERT_EQ(agent_->store().commit(removals), nullptr);
  ASSERT_EQ(agent_->store().size(), 7u);

  AgentListModel model = Model();
  model.Load();
  prompt_.asked.clear();
  model.OnDelete(0);
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(prompt_.asked.empty()) << prompt_.asked.front().text;
  ASSERT_EQ(model.rows().size(), 1u);
  EXPECT_EQ(model.rows()[0].Name, "b");
  EXPECT_EQ(Keys(registry_), (std::vector<std::string>{"Agt0"}));
  EXPECT_EQ(agent_->store().size(), 4u) << "b's set stays";

  // A row none of whose triggers is left goes too.
  ASSERT_EQ(agent_->store().commit({{sim::PendingChange::kDeleteAll, "", {}}}), nullptr);
  // "b" is now row 0, and the store was emptied just before, so the deletion finds none of its
  // triggers.
  model.OnDelete(0);
  EXPECT_TRUE(model.rows().empty());
  EXPECT_TRUE(Keys(registry_).empty());
}

TEST_F(AgentListTest, ActivateDefaultKeepsOneDefaultRowAtTheEndAndClearAllEmptiesEverything) {
  Store(0, Row("a", "ou=A"));
  AgentListModel model = Model();
  model.Load();
  model.OnActivateDefault();
  ASSERT_EQ(model.rows().size(), 2u);
  EXPECT_EQ(model.rows()[1].Name, kDefaultAgentName);
  EXPECT_EQ(model.rows()[1].Port, "31500,31510");
  EXPECT_EQ(model.rows()[1].CfgFile, programs_.path());
  EXPECT_EQ(model.rows()[1].Nodes, kDefaultTriggerNodes);
  EXPECT_FALSE(model.EditEnabledFor(1));
  // The 4 triggers of "a" stay beside the 16 of the default set: activating the default adds to
  // the agent's triggers and does not replace them.
  EXPECT_EQ(agent_->store().size(), 4u + 16u);

  // The default agent moved behind an added one; overwriting it leaves one
  // default row, at the end.
  CAgentInfo added = Row("c", "ou=C");
  sheet_ = [&](CAgentInfo& info) {
    // The assignment replaces the whole record, its Saved flag included, so Saved has to be set
    // after it.
    info = added;
    info.Saved = true;
  };
  model.OnAdd();
  prompt_.asked.clear();
  prompt_.answers = {PromptAnswer::kYes};
  model.OnActivateDefault();
  EXPECT_EQ(prompt_.asked.at(0).text, "You already have the Default triggers set. Do you want to overwrite them?");
  EXPECT_EQ(prompt_.asked.at(0).caption, "Confirm!");
  // Three rows and not four: the old default row at position 1 was taken out, "c" moved up into
  // its place, and the new default row went to the end.
  ASSERT_EQ(model.rows().size(), 3u);
  EXPECT_EQ(model.rows()[1].Name, "c");
  EXPECT_EQ(model.rows()[2].Name, kDefaultAgentName);
  EXPECT_EQ(Keys(registry_).size(), 3u);

  // Clear All with a refusal of the agent changes neither.
  prompt_.asked.clear();
  // The fault hits the request that deletes all triggers. The list and the registry keep their
  // three rows, so they are cleared only once the agent has agreed.
  agent_->setFaults({{trigger::KWEP_DELETE_ALL_TRIGGERS, 0, sim::FaultKind::kStatus, 9, "no"}});
  model.OnClearAll();
  EXPECT_EQ(prompt_.asked.at(0).text, "Remove every trigger of the agent and the whole agent list?");
  EXPECT_EQ(prompt_.asked.at(0).caption, "Warning!");
  EXPECT_EQ(model.rows().size(), 3u);
  EXPECT_EQ(Keys(registry_).size(), 3u);

  // Without this the same refusal would meet the second attempt, which has to empty list, registry
  // and store.
  agent_->setFaults({});
  model.OnClearAll();
  EXPECT_TRUE(model.rows().empty());
  EXPECT_TRUE(Keys(registry_).empty());
  EXPECT_EQ(agent_->store().size(), 0u);
}

}  // namespace
}  // namespace nim::varnel

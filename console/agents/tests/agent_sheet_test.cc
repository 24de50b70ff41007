// The agent property sheet's logic against the trigger-agent stand-in: the
// pages' checks, the trigger edit, and saving that deletes the old set,
// creates the new one and puts the old one back when the new one fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "agent_doubles.h"
#include "agent_list.h"
#include "agent_sheet.h"
#include "recording_prompt.h"
#include "trigger/kwep_request.h"
#include "support/temp_dir.h"
#include "trigger_agent.h"

namespace nim::varnel {
namespace {

using ::testing::HasSubstr;

// The names of the triggers the agent holds now. Comparing two such lists shows whether a save
// changed or restored the set, though not whether a trigger's content differs.
std::vector<std::string> Names(sim::TriggerAgent& agent) {
  std::vector<std::string> names;
  for (const auto& [name, t] : agent.store().snapshot()) names.push_back(name);
  return names;
}

class AgentSheetTest : public ::testing::Test {
 protected:
  AgentSheetTest() {
    sim::AgentOptions options;
    options.user = "cn=admin,o=corp";
    options.password = "secret";
    agent_ = std::make_unique<sim::TriggerAgent>(options);
    // The login written here must equal the user and password given to the agent, or its logins
    // would be refused. The stream closes at the end of the statement, before anything reads the
    // file.
    std::ofstream(folder_.File("kwep.config")) << "SuperUser\tcn=admin,o=corp\t\"" << ScrambleKwepPassword("secret")
                                               << "\"\nLdap\t\"127.0.0.1\"\t389\nRoot\to=corp\n";
    record_.Name = "agent";
    record_.AgtHost = "127.0.0.1";
    record_.Root = "o=corp";
    record_.Nodes = "ou=A,ou=B";
    record_.Port = "31500,31510";
    record_.CfgFile = folder_.path();
  }

  AgentSheetPorts Ports() {
    AgentSheetPorts ports;
    ports.prompt = &prompt_;
    ports.clock = &clock_;
    ports.progress = &progress_;
    ports.settings = &settings_;
    ports.agentPort = agent_->port();
    return ports;
  }

  // The record's triggers committed, as an earlier save left them.
  void CreateExisting() { ASSERT_TRUE(CommitAgentTriggers(record_, prompt_, agent_->port())); }

  test::TempDir folder_;
  test::TempDir programs_;
  testing::RecordingPrompt prompt_;
  testing::ScriptedClock clock_;
  RecordingProgress progress_;
  registry::MemoryRegistry registry_;
  // Keeps using the registry and prompt declared above it, so it has to follow them.
  CAgentSettings settings_{registry_, prompt_, programs_.path()};
  std::unique_ptr<sim::TriggerAgent> agent_;
  CAgentInfo record_;
};

// The full successful path: open the page, which loads the login, edit the nodes, then OK, which
// deletes the old triggers before creating the new ones. ou=B is in both lists and has to survive
// the exchange, while ou=A has to go.
TEST_F(AgentSheetTest, ChangingOnlyTheNodesReplacesTheOldSetsByTheNew) {
  CreateExisting();
  AgentSheetModel sheet(Ports(), record_, "agent - Agent Properties");
  sheet.OpenConfigPage();
  EXPECT_EQ(record_.SuperUser, "cn=admin,o=corp");  // read from the folder
  EXPECT_EQ(record_.Password, "secret");
  ASSERT_TRUE(sheet.LeaveConfigPage("agent", folder_.path()));
  EditTriggerValues edit = EditTriggerFields(record_);
  EXPECT_EQ(edit.port, "31500");
  edit.nodes = "ou=B,ou=C";
  // Changes only the record and marks the sheet as modified; the agent is not contacted until
  // OnOk.
  sheet.ApplyEditTrigger(edit);
  EXPECT_TRUE(sheet.modified());
  sheet.OnOk();
  EXPECT_TRUE(record_.Saved);
  EXPECT_FALSE(sheet.modified());
  EXPECT_EQ(prompt_.asked.back().text, "Agent successfully saved.");
  EXPECT_EQ(prompt_.asked.back().caption, "Operation Sucessfull");
  // Two nodes with four operations each make eight names. Each node is completed with the record's
  // root, so ou=B becomes ou=B,o=corp.
  EXPECT_EQ(Names(*agent_), (std::vector<std::string>{
                                "127.0.0.1_ou=B,o=corp:Add", "127.0.0.1_ou=B,o=corp:Del", "127.0.0.1_ou=B,o=corp:Mod",
                                "127.0.0.1_ou=B,o=corp:RDN", "127.0.0.1_ou=C,o=corp:Add", "127.0.0.1_ou=C,o=corp:Del",
                                "127.0.0.1_ou=C,o=corp:Mod", "127.0.0.1_ou=C,o=corp:RDN"}));
  EXPECT_EQ(progress_.events, (std::vector<std::string>{"open", "5", "6", "7", "close"}));
  // The scripted clock records the three pauses of five seconds instead of waiting for them.
  EXPECT_EQ(clock_.pauses, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(5000)));
  // A second OK saves nothing more.
  const size_t requests = agent_->requests().size();
  // The successful save cleared the modified state, so OK finds nothing to do; the unchanged
  // request count shows that the agent is not even contacted.
  sheet.OnOk();
  EXPECT_EQ(agent_->requests().size(), requests);
}

TEST_F(AgentSheetTest, AFailingCreationPutsTheOldSetBackAndLeavesTheAgentUnsaved) {
  CreateExisting();
  // Taken before the edit, as the state the rollback has to reach again.
  const std::vector<std::string> before = Names(*agent_);
  // Creations 1 to 8 made the old set; the new set's second one fails.
  agent_->setFaults({{3, 10, sim::FaultKind::kStatus, 6, "Trigger exists"}});
  AgentSheetModel sheet(Ports(), record_, "agent - Agent Properties");
  sheet.OpenConfigPage();
  EditTriggerValues edit = EditTriggerFields(record_);
  edit.nodes = "ou=C";
  sheet.ApplyEditTrigger(edit);
  sheet.OnOk();
  // Saved stays false and the sheet stays modified, so the edit still counts as unsaved after the
  // rollback.
  EXPECT_FALSE(record_.Saved);
  EXPECT_TRUE(sheet.modified());
  EXPECT_EQ(Names(*agent_), before);
  // Protects the index size() - 2 below: the error comes first and the message about the restored
  // triggers last.
  ASSERT_GE(prompt_.asked.size(), 2u);
  EXPECT_THAT(prompt_.asked[prompt_.asked.size() - 2].text, HasSubstr("Exception occured"));
  EXPECT_EQ(prompt_.asked.back().text,
            "The new triggers of the agent could not be saved. Its previous triggers were restored.");
}

// The deletion was committed but the login after it failed: the old set is
// gone all the same, and goes back when the new one fails.
TEST_F(AgentSheetTest, AFailedLoginAfterTheCommittedDeletionStillPutsTheOldSetBack) {
  CreateExisting();  // logins 1 and 2
  const std::vector<std::string> before = Names(*agent_);
  // Login 3 opens the deletion and login 4 is the one after its commit. Creation 10 is the second
  // of the new set, since the old set used 1 to 8, so both faults hit the same save.
  agent_->setFaults({{trigger::KWEP_LOGIN, 4, sim::FaultKind::kStatus, 3, "Login failed"},
                     {trigger::KWEP_CREATE_TRIGGER, 10, sim::FaultKind::kStatus, 6, "Trigger exists"}});
  AgentSheetModel sheet(Ports(), record_, "agent - Agent Properties");
  sheet.OpenConfigPage();
  EditTriggerValues edit = EditTriggerFields(record_);
  edit.nodes = "ou=C";
  sheet.ApplyEditTrigger(edit);
  sheet.OnOk();
  EXPECT_FALSE(record_.Saved);
  EXPECT_EQ(Names(*agent_), before);
  // The login message has no fixed place among the others, so it is searched for in the whole
  // list; only the final message is checked by position.
  std::vector<std::string> texts;
  for (const auto& asked : prompt_.asked) texts.push_back(asked.text);
  EXPECT_THAT(texts, ::testing::Contains("Couldn't restore connection with the server after commit"));
  EXPECT_EQ(texts.back(), "The new triggers of the agent could not be saved. Its previous triggers were restored.");
}

TEST_F(AgentSheetTest, PagesRefuseMissingSettingsAndTheEditComputesTheSecondPort) {
  AgentSheetModel sheet(Ports(), record_, "t");
  // Set after the sheet was built and still effective, because the sheet refers to this record.
  record_.IsNew = true;
  sheet.OpenConfigPage();
  // A new agent's folder is not read: the login is missing.
  EXPECT_FALSE(sheet.LeaveConfigPage("x", folder_.path()));
  EXPECT_THAT(prompt_.asked.back().text, HasSubstr("missing one of the required LDAP login credentials"));
  // Choosing the folder loads its login even for a new agent, so from here on only the name can
  // stop LeaveConfigPage.
  sheet.ChooseFolder(folder_.path());
  for (const char* name : {"", kDefaultAgentName}) {
    EXPECT_FALSE(sheet.LeaveConfigPage(name, folder_.path())) << name;
    EXPECT_EQ(prompt_.asked.back().text,
              "Please add a name for this ZQM Agent. It can be any name you choose except for \"ZQM Default "
              "Agent\".");
  }
  EXPECT_TRUE(sheet.LeaveConfigPage("mine", folder_.path()));

  struct Case {
    std::string port, expected;
  };
  // The second port is the number at the start of the text plus ten, while the text itself is
  // kept: 4000ab gives 4000 + 10 = 4010, and an empty text counts as 0 and gives 10.
  for (const Case& c : std::vector<Case>{{"31500", "31500,31510"}, {"4000ab", "4000ab,4010"}, {"", ",10"}}) {
    EditTriggerValues edit = EditTriggerFields(record_);
    edit.port = c.port;
    ApplyEditTrigger(edit, record_);
    EXPECT_EQ(record_.Port, c.expected) << c.port;
  }
  EXPECT_EQ(EditTriggerFields(record_).port, "");  // ",10": nothing before the comma
  // Without a comma the edit field stays empty too, although the record does hold a port.
  record_.Port = "31500";
  EXPECT_EQ(EditTriggerFields(record_).port, "");

  // Nodes are split at commas, so a trailing comma yields one empty row at the end, whereas an
  // empty text yields no rows at all.
  EXPECT_EQ(NodeRows("ou=A,ou=B,"), (std::vector<std::string>{"ou=A", "ou=B", ""}));
  EXPECT_TRUE(NodeRows("").empty());

  record_.AgtHost.clear();
  EXPECT_FALSE(sheet.LeaveTriggerPage());
  EXPECT_EQ(prompt_.asked.back().text, "You are missing either the Agent Host , LDAP Root or Agent ports.");
  EXPECT_EQ(prompt_.asked.back().caption, "Warning!");
  // The same missing host also fails the whole-record check, which has its own wording.
  EXPECT_FALSE(sheet.ValidateAgent(record_));
  EXPECT_EQ(prompt_.asked.back().text,
            "You are missing a required setting. Please check to make sure you have all Agent fields filled in.");

  // RefreshLists writes the root into the folder's kwep.config.
  record_.Root = "o=other";
  sheet.RefreshLists();
  EXPECT_THAT(test::ReadFile(folder_.File("kwep.config")), HasSubstr("Root\to=other\n"));
}

}  // namespace
}  // namespace nim::varnel

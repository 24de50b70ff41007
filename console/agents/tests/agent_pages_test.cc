// The agent pages' widgets: what they show of their logic's state, the
// dialogs' fields, and a picture of the RIRuriz page connected to the
// trigger-agent stand-in.
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "agent_pages.h"
#include "recording_prompt.h"
#include "service/testing/recording_service_control.h"
#include "support/temp_dir.h"
#include "trigger/authorization.h"
#include "trigger/kwep_connection.h"
#include "trigger/trigger.h"
#include "trigger_agent.h"
#include "trigger_manager.h"

namespace nim::varnel {
namespace {

// Reads one column of the top-level rows in display order. Child items are not visited, so a row
// that must appear in these comparisons has to be a top-level item.
std::vector<std::string> Column(const QTreeWidget* list, int column) {
  std::vector<std::string> texts;
  for (int i = 0; i < list->topLevelItemCount(); ++i) texts.push_back(list->topLevelItem(i)->text(column).toStdString());
  return texts;
}


TEST(AgentPagesTest, TheRIRurizPageShowsTheConnectedAgentsTriggersAndDetails) {
  sim::AgentOptions options;
  sim::TriggerAgent agent(options);
  {
    // The inner block ends this connection before the page opens its own, so the rows checked
    // below can only come from what was committed to the agent.
    trigger::KwepConnection seed("127.0.0.1", agent.port(), trigger::Authorization("u", "pw"));
    seed.start();
    // What Populate makes for its first location.
    SendTriggerSet(seed, PopulateTriggerSet(0, "10.1.2.3", 31500), "10.1.2.3", 1, "ou=Gateway Users,o=corp");
    seed.commit();
  }
  testing::RecordingPrompt prompt;
  testing::ScriptedClock clock;
  MemoryPageProfile profile;
  service::RecordingServiceControl services;
  services.Declare(kAgentServiceName, true);
  RIRurizPorts ports;
  ports.prompt = &prompt;
  ports.clock = &clock;
  ports.profile = &profile;
  ports.services = &services;
  // Takes the place of a dialog waiting for a user: the page calls it during the click further
  // down, and the true it returns counts as OK. The checks inside cover the dialog's initial
  // state, before any field is filled.
  ports.connectDialog = [&](ConnectValues& values) {
    CConnectAgentDlg dialog(values);
    EXPECT_EQ(dialog.windowTitle(), "Connect To RIRuriz");
    EXPECT_EQ(dialog.edit(1005)->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(dialog.edit(1003)->isEnabled());
    EXPECT_EQ(dialog.edit(1003)->text(), "4100");
    dialog.edit(1035)->setText("127.0.0.1");
    dialog.edit(1004)->setText("u");
    dialog.edit(1005)->setText("pw");
    // The port field is disabled for the user, but setText still changes it. The agent's actual
    // port has to replace the default 4100 here, or the page would look for the agent in the wrong
    // place.
    dialog.edit(1003)->setText(QString::number(agent.port()));
    // Hands the edited fields back through the reference; without this assignment the page would
    // go on with the values it passed in.
    values = dialog.Values();
    return true;
  };
  CRIRurizDlg page(ports, nullptr);
  EXPECT_EQ(page.status()->text(), "Not Connected");
  EXPECT_FALSE(page.button(3)->isEnabled());
  EXPECT_FALSE(page.button(6)->isEnabled());
  page.resize(760, 420);
  page.show();
  // The click is delivered synchronously, so the dialog and the connection are finished when it
  // returns and the checks can follow without waiting.
  QTest::mouseClick(page.button(4), Qt::LeftButton);
  EXPECT_TRUE(prompt.asked.empty());
  EXPECT_EQ(page.button(4)->text(), "Reconnect");
  EXPECT_TRUE(page.button(3)->isEnabled());
  EXPECT_EQ(page.status()->text().toStdString(), "Connected to RIRuriz at 127.0.0.1:" + std::to_string(agent.port()) + " as u");
  EXPECT_EQ(Column(page.triggerList(), 0),
            (std::vector<std::string>{"10_1_2_3_0_31500Add", "10_1_2_3_0_31500Del", "10_1_2_3_0_31500Mod",
                                      "10_1_2_3_0_31500RDN"}));
  // The first row is current without any click, which is why the details list already describes
  // the Add trigger.
  EXPECT_EQ(page.triggerList()->currentItem(), page.triggerList()->topLevelItem(0));
  // The details are flat rows: IP, Type and Port are indented with four spaces in their text, and
  // Action is a heading whose value is empty.
  EXPECT_EQ(Column(page.detailsList(), 0), (std::vector<std::string>{"Description", "Location", "Action", "    IP",
                                                                     "    Type", "    Port", "Scope", "Operation"}));
  EXPECT_EQ(Column(page.detailsList(), 1),
            (std::vector<std::string>{"10_1_2_3_0_31500Add Object", "ou=Gateway Users,o=corp", "", "10.1.2.3",
                                      "10_1_2_3_0_31500", "31500", "ScopeSubtree", "Add"}));
  // A click on the rename row shows its details: its own action port.
  page.triggerList()->setCurrentItem(page.triggerList()->topLevelItem(3));
  // The rename trigger reports to the base port plus ten, 31500 + 10 = 31510, while the Add
  // trigger above shows 31500 itself.
  EXPECT_EQ(Column(page.detailsList(), 1),
            (std::vector<std::string>{"10_1_2_3_0_31500Change RDN", "ou=Gateway Users,o=corp", "", "10.1.2.3",
                                      "10_1_2_3_0_31500", "31510", "ScopeSubtree", "Modify Rdn"}));

  // save does not create folders and would answer false, so the path is made first.
  QDir().mkpath(VARNEL_SCREENSHOTS);
  EXPECT_TRUE(page.grab().save(QString(VARNEL_SCREENSHOTS) + "/agent_pages_riruriz.png"));
}

TEST(AgentPagesTest, PopulateDialogAddsAndRemovesRows) {
  // The number beside each node is its state: 1 shows as Active and 0 as Passive.
  CPopulateTriggersDlg dialog(PopulateValues{"h", 31500, false, {{"ou=A", 1}, {"ou=B", 0}}});
  EXPECT_EQ(dialog.windowTitle(), "Populate Triggers");
  EXPECT_EQ(Column(dialog.list(), 1), (std::vector<std::string>{"Active", "Passive"}));
  // Replaces the nested dialog's own event loop, which would block the test. A new entry starts as
  // active; choosing passive and answering Accepted lets the row be added.
  dialog.runAddDialog = [](CAddTriggerDlg& add) {
    EXPECT_TRUE(add.active()->isChecked());
    add.node()->setText("ou=C");
    add.passive()->setChecked(true);
    return static_cast<int>(QDialog::Accepted);
  };
  QTest::mouseClick(dialog.findChild<QPushButton*>("button3"), Qt::LeftButton);
  EXPECT_EQ(Column(dialog.list(), 0), (std::vector<std::string>{"ou=A", "ou=B", "ou=C"}));
  // Removes the row just added. The selection must then move to the new last row, index 1, rather
  // than be lost.
  dialog.list()->setCurrentItem(dialog.list()->topLevelItem(2));
  QTest::mouseClick(dialog.findChild<QPushButton*>("button4"), Qt::LeftButton);
  EXPECT_EQ(dialog.list()->currentItem(), dialog.list()->topLevelItem(1));
  // Values reflects the rows left in the list: ou=C came and went, so the two original locations
  // remain in their order, and the port passes through unchanged.
  const PopulateValues values = dialog.Values();
  ASSERT_EQ(values.locations.size(), 2u);
  EXPECT_EQ(values.locations[1].node, "ou=B");
  EXPECT_EQ(values.port, 31500);
}

// The record has a login in its folder's file but an empty agent host. That lets the sheet go from
// the first tab to the second, yet refuses the way back with a warning.
TEST(AgentPagesTest, TheSheetShowsTheNodesAndKeepsAPageThatIsMissingSettings) {
  test::TempDir folder;
  test::TempDir programs;
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before the sheet reads it.
  std::ofstream(folder.File("kwep.config")) << "SuperUser\tcn=a\t\"" << ScrambleKwepPassword("pw")
                                            << "\"\nLdap\t\"h\"\t389\nRoot\to=corp\n";
  testing::RecordingPrompt prompt;
  registry::MemoryRegistry registry;
  CAgentSettings settings(registry, prompt, programs.path());
  AgentSheetPorts ports;
  ports.prompt = &prompt;
  ports.settings = &settings;
  CAgentInfo record;
  record.Name = "a";
  record.AgtHost = "";
  record.Root = "o=corp";
  // The trailing comma is deliberate: the text after it counts as one more node, giving the empty
  // second row expected below.
  record.Nodes = "ou=A,";
  record.Port = "31500,31510";
  record.CfgFile = folder.path();
  AgentSheetDialogs dialogs;
  dialogs.prompt = &prompt;
  CAgentPropSheet sheet(ports, dialogs, record, "a - Agent Properties");
  EXPECT_EQ(sheet.windowTitle(), "a - Agent Properties");
  EXPECT_EQ(sheet.configPage()->name()->text(), "a");
  EXPECT_EQ(Column(sheet.setupPage()->nodeList(), 0), (std::vector<std::string>{"ou=A", ""}));
  EXPECT_EQ(Column(sheet.setupPage()->globalList(), 2), (std::vector<std::string>{"31500,31510"}));
  sheet.tabs()->setCurrentIndex(1);
  EXPECT_EQ(sheet.tabs()->currentIndex(), 1);
  // Asks for the first tab, but the sheet puts the current index back to 1 because the agent host
  // is missing.
  sheet.tabs()->setCurrentIndex(0);
  EXPECT_EQ(sheet.tabs()->currentIndex(), 1);
  EXPECT_EQ(prompt.asked.back().text, "You are missing either the Agent Host , LDAP Root or Agent ports.");
}

TEST(AgentPagesTest, TheListShowsSixColumnsAndTheDefaultRowCannotBeEdited) {
  test::TempDir programs;
  testing::RecordingPrompt prompt;
  registry::MemoryRegistry registry;
  CAgentSettings settings(registry, prompt, programs.path());
  CAgentInfo row;
  row.Name = "mine";
  // Records are stored by position, so the same variable can be renamed and saved again at
  // position 1.
  settings.Save(0, row);
  row.Name = kDefaultAgentName;
  settings.Save(1, row);
  AgentListPorts ports;
  ports.prompt = &prompt;
  ports.settings = &settings;
  CRIRurizList page(ports, AgentSheetPorts(), AgentSheetDialogs());
  std::vector<std::string> headings;
  for (int i = 0; i < page.list()->columnCount(); ++i) headings.push_back(page.list()->headerItem()->text(i).toStdString());
  EXPECT_EQ(headings, (std::vector<std::string>{"Agent Name", "ZQM Agent Host", "LDAP Root", "LDAP Nodes Monitored",
                                                "DSM Ports", "Configuration File Path"}));
  EXPECT_EQ(Column(page.list(), 0), (std::vector<std::string>{"mine", kDefaultAgentName}));
  // The default row is selected first and the ordinary one after it, which shows that button 1632
  // follows the selection in both directions.
  page.list()->setCurrentItem(page.list()->topLevelItem(1));
  EXPECT_FALSE(page.button(1632)->isEnabled());
  page.list()->setCurrentItem(page.list()->topLevelItem(0));
  EXPECT_TRUE(page.button(1632)->isEnabled());
}

}  // namespace
}  // namespace nim::varnel

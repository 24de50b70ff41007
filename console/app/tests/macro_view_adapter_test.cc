// The macro runner over the real main view and its DSM command handlers,
// through the adapter: the handlers' status texts decide each item, the
// sync-engine commands run through the functions set for them (and fail
// their item with a clear message while unset), and Actions > Macros
// reaches the macros tool.
#include "macro_view_adapter.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <QTreeWidget>

#include "client_view.h"
#include "dsm_command_handlers.h"
#include "macro_dialogs.h"
#include "../../tools/tests/macro_items.h"
#include "main_frame.h"
#include "qt_app_ports.h"
#include "recording_prompt.h"
#include "report_list.h"
#include "scripted_admin.h"
#include "tool_launchers.h"

namespace nim::varnel {
namespace {

using testing::MakeDSM;
using testing::MakeSE;

constexpr int kImageRole = Qt::UserRole + 1;

using testing::MacroItem;

class MacroViewAdapterTest : public ::testing::Test {
 protected:
  MacroViewAdapterTest() {
    g_bShowViewMessages = true;
    admin_.config->definedSE = {MakeSE("SE1"), MakeSE("SE2")};
    admin_.device->activeSE = {"SE2"};
    admin_.config->definedDS = {MakeDSM("D1", 0, "PBX", "cfg1"), MakeDSM("D2", 0, "UM", "cfg2")};
    admin_.device->activeDS = {{"D2", Nim::running}};
    admin_.device->polled = admin_.device->activeDS;
    admin_.config->expandedConfigurations["cfg1"] = {"[Connection]", "Server=x"};

    ViewPorts ports;
    ports.prompt = &prompt_;
    ports.connected = [] { return true; };
    ports.services = admin_.Services();
    ports.registerCallback = [](ServiceCB_i* servant) { servant->_remove_ref(); };
    ports.launchers = &launchers_;
    ports.rights = &rights_;
    frame_ = std::make_unique<CMainFrame>(prompt_, &ConsoleBitmap(128), FrameHooks());
    view_ = new CGWClientView(std::move(ports));
    frame_->SetView(view_, view_);
    DSMCommandPorts dsm;
    dsm.prompt = &prompt_;
    dsm.clock = &clock_;
    dsm.runDialog = [](QDialog&) { return 0; };
    handlers_ = new CDSMCommandHandlers(view_, std::move(dsm));
    adapter_ = std::make_unique<CViewMacroAdapter>(view_, handlers_);
    frame_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(frame_.get()));
  }
  ~MacroViewAdapterTest() override {
    g_bShowViewMessages = true;
    adapter_.reset();
    frame_.reset();
  }

  // Runs the macro as the runner dialog does with its root selected.
  std::string RunMacro(std::vector<ActionItem> items, std::vector<int>* images) {
    ActionProfile profile;
    profile.name = "M";
    profile.items = std::move(items);
    CMacroRunner runner(adapter_.get(), &prompt_);
    runner.SetProfile(profile);
    CMacroRunnerDlg dialog(&prompt_);
    dialog.SetRunner(runner);
    dialog.OnInitDialog();
    dialog.tree()->setCurrentItem(dialog.tree()->topLevelItem(0));
    dialog.OnRun();
    QTreeWidgetItem* root = dialog.tree()->topLevelItem(0);
    images->clear();
    for (int i = 0; i < root->childCount(); ++i) images->push_back(root->child(i)->data(0, kImageRole).toInt());
    return dialog.status()->text().toStdString();
  }
  std::string DSMStatus(const std::string& name) {
    for (int r = 0; r < view_->dsmList()->RowCount(); ++r)
      if (view_->dsmList()->Text(r, 0) == name) return view_->dsmList()->Text(r, 4);
    return "(none)";
  }

  testing::ServedAdmin admin_;
  // Defines nothing (nothing is checked) until a test defines the rights.
  CSecurityRights rights_;
  testing::RecordingPrompt prompt_;
  testing::ScriptedClock clock_;
  ToolLaunchers launchers_;
  std::unique_ptr<CMainFrame> frame_;
  CGWClientView* view_ = nullptr;
  CDSMCommandHandlers* handlers_ = nullptr;
  std::unique_ptr<CViewMacroAdapter> adapter_;
};

TEST_F(MacroViewAdapterTest, AMacroRunsTheDSMPageCommandsOfTheView) {
  admin_.device->ScriptAnswers("StartDS", {{true}});
  admin_.device->ScriptAnswers("InitializeDS", {{true}});
  admin_.device->ScriptAnswers("AttachDS", {{true}});
  admin_.device->ScriptAnswers("RunDS", {{true}});
  // What the service reports once D1 is started: Attach polls first.
  admin_.device->polled = {{"D1", Nim::detached}, {"D2", Nim::running}};
  std::vector<int> images;
  EXPECT_EQ(RunMacro({MacroItem(1, 0, "DSM", "D1"), MacroItem(2, 1, "DSM", "D1"), MacroItem(3, 3, "DSM", "D1")}, &images),
            "Macro run Complete.");
  EXPECT_EQ(images, (std::vector<int>{3, 3, 3}));
  EXPECT_EQ(DSMStatus("D1"), "Running");
  EXPECT_EQ(DSMStatus("D2"), "Running");
  // Each command acted on the item's DSM alone.
  for (const char* op : {"StartDS", "AttachDS", "RunDS"}) {
    ASSERT_EQ(admin_.device->CallsOf(op).size(), 1u) << op;
    EXPECT_EQ(admin_.device->CallsOf(op)[0].dsmName, "D1") << op;
  }
  EXPECT_TRUE(prompt_.asked.empty());
  EXPECT_TRUE(g_bShowViewMessages);
}

TEST_F(MacroViewAdapterTest, AFailedCommandIsQuietAndACriticalOneStopsTheMacro) {
  // The service refuses the start: the view's quiet box stays hidden.
  std::vector<int> images;
  EXPECT_EQ(RunMacro({MacroItem(1, 0, "DSM", "D1", true), MacroItem(2, 3, "DSM", "D1")}, &images), "Macro failed.");
  EXPECT_EQ(images, (std::vector<int>{2, 0}));
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_EQ(prompt_.asked[0].text, "Critical Item failure!");
  EXPECT_TRUE(admin_.device->CallsOf("RunDS").empty());
  EXPECT_TRUE(g_bShowViewMessages);
}

// An item refused for lack of its right fails, also when its DSM already
// shows the state the command would leave (D2 runs); a critical one stops
// the macro. With the right, the same item succeeds.
TEST_F(MacroViewAdapterTest, ARefusedItemFailsWhateverStateItsDSMShows) {
  DefineRights(rights_);
  std::vector<std::string> names;
  rights_.GetNames(&names);
  for (const std::string& name : names) rights_.SetAllowed(RightInfo{name, -1, name != "DSM.LIFE.RUN"});
  ASSERT_EQ(DSMStatus("D2"), "Running");
  std::vector<int> images;
  EXPECT_EQ(RunMacro({MacroItem(1, 3, "DSM", "D2"), MacroItem(2, 3, "DSM", "D2", true), MacroItem(3, 3, "DSM", "D2")},
                     &images),
            "Macro failed.");
  EXPECT_EQ(images, (std::vector<int>{2, 2, 0}));
  std::vector<std::string> texts;
  for (const auto& asked : prompt_.asked) texts.push_back(asked.text);
  EXPECT_EQ(texts, (std::vector<std::string>{RefusedText("DSM.LIFE.RUN"), RefusedText("DSM.LIFE.RUN"),
                                             CMacroRunner::kCriticalFailure}));

  rights_.SetAllowed(RightInfo{"DSM.LIFE.RUN", -1, true});
  EXPECT_EQ(RunMacro({MacroItem(1, 3, "DSM", "D2", true)}, &images), "Macro run Complete.");
  EXPECT_EQ(images, (std::vector<int>{3}));
}

// A Shutdown of a DSM already Offline has nothing to do: with the right it
// is done, although the service answers the stop with false; refused, it
// fails as any refused item.
TEST_F(MacroViewAdapterTest, AShutdownOfAnOfflineDSMIsDoneOnlyWithTheRight) {
  DefineRights(rights_);
  std::vector<std::string> names;
  rights_.GetNames(&names);
  for (bool allowed : {true, false}) {
    SCOPED_TRACE(allowed ? "allowed" : "refused");
    for (const std::string& name : names) rights_.SetAllowed(RightInfo{name, -1, allowed || name != "DSM.LIFE.SHUTDOWN"});
    ASSERT_EQ(DSMStatus("D1"), "Offline");
    prompt_.asked.clear();
    std::vector<int> images;
    EXPECT_EQ(RunMacro({MacroItem(1, 4, "DSM", "D1", true)}, &images), allowed ? "Macro run Complete." : "Macro failed.");
    EXPECT_EQ(images, (std::vector<int>{allowed ? 3 : 2}));
    EXPECT_EQ(DSMStatus("D1"), "Offline");
  }
}

TEST_F(MacroViewAdapterTest, EngineItemsRunTheEngineCommandsOnceTheyAreSet) {
  std::vector<int> images;
  EXPECT_EQ(RunMacro({MacroItem(1, 4, "Sync. Engine", "SE2")}, &images), "Macro run Complete.");
  EXPECT_EQ(images, (std::vector<int>{2}));
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_EQ(prompt_.asked[0].text, CViewMacroAdapter::kNoEngineCommands);

  // Set as the engine page's handlers set them: through the view's command table.
  std::vector<std::string> selected;
  view_->SetCommandHandler(1002, [&] {
    const std::vector<int> rows = view_->seList()->SelectedRows();
    if (rows.empty()) return;
    const std::string name = view_->seList()->Text(rows[0], 0);
    selected.push_back(name);
    if (prompt_.Show("Are you sure you want to shutdown " + name, "Confirm!", PromptButtons::kYesNo,
                     PromptIcon::kQuestion) == PromptAnswer::kYes)
      view_->seList()->items()->item(rows[0], 3)->setText("Offline");
  });
  adapter_->shutdownSE = [this] {
    view_->OnFrameCommand(1002);
    return view_->seList()->Text(1, 3) == "Offline";
  };
  prompt_.asked.clear();
  prompt_.answers = {PromptAnswer::kNo, PromptAnswer::kYes};
  EXPECT_EQ(RunMacro({MacroItem(1, 4, "Sync. Engine", "SE2"), MacroItem(2, 4, "Sync. Engine", "SE2")}, &images),
            "Macro run Complete.");
  EXPECT_EQ(images, (std::vector<int>{2, 3}));
  EXPECT_EQ(selected, (std::vector<std::string>{"SE2", "SE2"}));
  ASSERT_EQ(prompt_.asked.size(), 2u);
  EXPECT_EQ(prompt_.asked[0].text, "Are you sure you want to shutdown SE2");
}

TEST_F(MacroViewAdapterTest, ActionsMacrosOpensTheMacrosToolWithTheListsNames) {
  QAction* macros = frame_->Action(kCmdMacros);
  ASSERT_NE(macros, nullptr);
  EXPECT_EQ(macros->text(), "Macros");
  EXPECT_EQ(macros->statusTip(), "Gateway Macro Definitions");
  EXPECT_EQ(macros->toolTip(), "Macros");
  view_->UpdateCommandUI();
  EXPECT_FALSE(macros->isEnabled());

  std::vector<ToolContext> opened;
  launchers_.Register(1633, [&](const ToolContext& c) { opened.push_back(c); });
  view_->UpdateCommandUI();
  EXPECT_TRUE(macros->isEnabled());
  macros->trigger();
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].seNames, (std::vector<std::string>{"SE1", "SE2"}));
  EXPECT_EQ(opened[0].dsmNames, (std::vector<std::string>{"D1", "D2"}));
}

}  // namespace
}  // namespace nim::varnel

// The main frame, its commands and rights, and the administration sheet,
// on Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QStatusBar>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include "admin_sheet.h"
#include "client_view.h"
#include "main_frame.h"
#include "orb_session.h"
#include "qt_app_ports.h"
#include "recording_prompt.h"
#include "support/temp_dir.h"
#include "varnel_client_doc.h"

namespace nim::varnel {
namespace {

// Serves as both the frame's central widget and its command target, which is why SetView is given
// the same pointer twice. It records command numbers and acts on none.
class RecordingView : public QWidget, public FrameCommandTarget {
 public:
  void OnFrameCommand(int command) override { commands.push_back(command); }
  std::vector<int> commands;
};

class FrameTest : public ::testing::Test {
 protected:
  // The rights are defined but none is granted, so guarded commands are refused until a test calls
  // SetAllowed. The frame must consult rights_ when a command runs, because tests change it after
  // the frame is built.
  FrameTest() {
    DefineRights(rights_);
    FrameHooks hooks;
    hooks.openUserProfiles = [this](const std::string& host) { profilesOpened_.push_back(host); };
    hooks.help = [this] { ++helps_; };
    frame_ = std::make_unique<CMainFrame>(prompt_, &ConsoleBitmap(128), hooks, rights_);
    view_ = new RecordingView;
    frame_->SetView(view_, view_);
  }
  // The commands the view has received once queued calls have run.
  std::vector<int> Delivered() {
    QCoreApplication::processEvents();
    // Copying and then clearing means each call returns only what arrived since the previous one.
    std::vector<int> got = view_->commands;
    view_->commands.clear();
    return got;
  }
  // Goes from the command's action to the toolbar widget made for it, so a test can click the real
  // button. The toolbar is found by its object name.
  QToolButton* Button(int command) {
    auto* toolbar = frame_->findChild<QToolBar*>("toolbar128");
    return qobject_cast<QToolButton*>(toolbar->widgetForAction(frame_->Action(command)));
  }

  testing::RecordingPrompt prompt_;
  CSecurityRights rights_;
  std::unique_ptr<CMainFrame> frame_;
  RecordingView* view_;
  std::vector<std::string> profilesOpened_;
  int helps_ = 0;
};

TEST_F(FrameTest, FixedSizeWithoutMaximiseOrDocumentName) {
  frame_->FixSize();
  frame_->show();
  // Equal minimum and maximum sizes are what keep the user from resizing the window.
  EXPECT_EQ(frame_->minimumSize(), frame_->maximumSize());
  EXPECT_FALSE(frame_->windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(frame_->windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_EQ(frame_->windowTitle(), "VarnelClient");
}

TEST_F(FrameTest, GuardedCommandsWithoutTheirRightShowTheViolationAndOpenNothing) {
  frame_->show();
  // Each command is tried by two routes, menu and toolbar, so two prompts are expected per
  // command.
  for (int command : {kCmdReferenceData, kCmdEvents, kCmdSecurity}) {
    prompt_.asked.clear();
    frame_->Action(command)->trigger();          // the menu item
    QTest::mouseClick(Button(command), Qt::LeftButton);  // the toolbar button
    ASSERT_EQ(prompt_.asked.size(), 2u) << command;
    for (const auto& asked : prompt_.asked) {
      EXPECT_EQ(asked.text, "Not Authorized!");
      EXPECT_EQ(asked.caption, "Security Violation!");
      EXPECT_EQ(asked.buttons, PromptButtons::kOk);
    }
    EXPECT_TRUE(Delivered().empty()) << command;
  }
  EXPECT_TRUE(profilesOpened_.empty());
}

TEST_F(FrameTest, CommandsReachTheViewAfterTheCurrentEvent) {
  frame_->show();
  // Grants the rights whose absence made the three guarded commands fail in the test above.
  for (const char* right : {"REF.TOP", "SCHED.TOP", "SEC.TOP"}) rights_.SetAllowed({right, -1, true});
  // The frame turns its own command ids into the numbers the view handles, so the two columns
  // differ.
  struct Case {
    int command;
    int delivered;
  } cases[] = {{kCmdMaps, 1029},          {kCmdConfigurations, 1032}, {kCmdLogs, 1033},
               {kCmdReferenceData, 1034}, {kCmdEvents, 1036},         {kCmdDsmWizard, 1035},
               {kCmdTypeDefinitions, 101}};
  for (const Case& c : cases) {
    frame_->Command(c.command);
    // Checked before any event is processed: a direct call to the view would already have left an
    // entry here.
    EXPECT_TRUE(view_->commands.empty()) << "delivered before the current event ended: " << c.command;
    EXPECT_EQ(Delivered(), std::vector<int>{c.delivered}) << c.command;
  }
  EXPECT_TRUE(prompt_.asked.empty());

  // Security opens the user profiles for the document's host, and only with a document.
  frame_->Command(kCmdSecurity);
  // The right is granted by now, so the missing document alone keeps the profiles from opening.
  EXPECT_TRUE(profilesOpened_.empty());
  nim::test::TempDir dir("varnel-frame");
  testing::ScriptedClock clock;
  COrbSession session(&prompt_, &clock);
  CVarnelClientDoc doc(dir.Write("varnel.ini", "[home]\nhost=adminpc\n"), session, prompt_);
  frame_->SetDocument(&doc);
  QTest::mouseClick(Button(kCmdSecurity), Qt::LeftButton);
  EXPECT_EQ(profilesOpened_, std::vector<std::string>{doc.host()});
  // Security goes through the openUserProfiles hook, so the view receives nothing.
  EXPECT_TRUE(Delivered().empty());
}

TEST_F(FrameTest, PromptsTipsAndToolbarOrder) {
  // The texts are compared exactly, including the double space in the prompt of 1668.
  struct Case {
    int command;
    const char* prompt;
    const char* tip;
  } cases[] = {
      {1291, "Open Map Definition Dialog", "Maps"},
      {1293, "Open Device Configuration Dialog", "Device Configurations"},
      {1294, "Open the System Logs", "Logs"},
      {1295, "Map Reference Table", "Reference Table"},
      {1296, "Scheduler Window", "Scheduler"},
      {1298, "User Profiles", "User Profiles"},
      {1668, "Interface to facilitate adding  a new Vellmar Server, Solvane Vomax or Tessaline DSM", "DSM Wizard"},
      {57670, "Help", "Help"},
  };
  for (const Case& c : cases) {
    QAction* action = frame_->Action(c.command);
    ASSERT_NE(action, nullptr) << c.command;
    EXPECT_EQ(action->statusTip().toStdString(), c.prompt);
    EXPECT_EQ(action->toolTip().toStdString(), c.tip);
  }
  EXPECT_EQ(frame_->Action(kCmdReconnect)->statusTip(), "ZQM Agent Host");

  auto* toolbar = frame_->findChild<QToolBar*>("toolbar128");
  EXPECT_EQ(toolbar->iconSize(), QSize(37, 31));
  std::vector<int> order;
  const auto actions = toolbar->actions();
  for (int i = 0; i < actions.size(); ++i) {
    // Buttons and separators alternate.
    EXPECT_EQ(actions[i]->isSeparator(), i % 2 == 1) << i;
    if (!actions[i]->isSeparator()) {
      order.push_back(actions[i]->property("commandId").toInt());
      EXPECT_FALSE(actions[i]->icon().isNull());
    }
  }
  EXPECT_EQ(order, (std::vector<int>{1291, 1293, 1294, 1295, 1296, 1298, 1668, 57670}));

  EXPECT_EQ(frame_->statusBar()->currentMessage(), "Ready");
  frame_->statusBar()->showMessage(frame_->Action(1291)->statusTip());
  // Clearing a QStatusBar message normally leaves it empty, so the frame has to put Ready back
  // itself.
  frame_->statusBar()->clearMessage();
  EXPECT_EQ(frame_->statusBar()->currentMessage(), "Ready");
  frame_->Action(kCmdStatusBar)->trigger();
  // The frame is never shown in this test, so isVisible would be false either way; isHidden
  // reflects the bar's own state.
  EXPECT_TRUE(frame_->statusBar()->isHidden());
}

TEST(AdminSheet, PagesInOrderAndPlacementKeepsTheActivePage) {
  QWidget parent;
  parent.resize(500, 400);
  auto* placeholder = new QWidget(&parent);
  placeholder->setProperty("controlId", 1105);
  placeholder->setGeometry(10, 20, 300, 200);
  // Counts show events, to tell which pages have been brought up besides the active one.
  struct CountingPage : QWidget {
    int shows = 0;
    void showEvent(QShowEvent*) override { ++shows; }
  };
  auto* se = new CountingPage;
  auto* dsm = new CountingPage;
  auto* agents = new CountingPage;
  auto* agentList = new CountingPage;
  auto* sheet = new CAdminSheet(nullptr, 1, {se, dsm, agents, agentList});
  EXPECT_EQ(sheet->windowTitle(), "GW Administraion");
  ASSERT_EQ(sheet->count(), 4);
  EXPECT_EQ(sheet->tabText(0), "Synchronization Engines");
  EXPECT_EQ(sheet->tabText(1), "DataStore Managers");
  EXPECT_EQ(sheet->tabText(2), "   RIRuriz   ");
  EXPECT_EQ(sheet->tabText(3), "ZQM Agent");
  EXPECT_EQ(sheet->currentIndex(), 1);

  ASSERT_TRUE(CreateChildSheet(&parent, sheet));
  parent.show();
  // The four numbers are left, top, right and bottom: 205 - 5 gives width 200 and 156 - 6 gives
  // height 150.
  EXPECT_TRUE(PlaceSheetInRect(&parent, sheet, 5, 6, 205, 156));
  EXPECT_EQ(sheet->geometry(), QRect(5, 6, 200, 150));
  EXPECT_EQ(sheet->currentIndex(), 1);
  // Pages 0 and 2 have been shown by now although page 1 is active again, so the sheet must visit
  // the other pages and then return.
  EXPECT_GE(se->shows, 1);
  EXPECT_GE(agents->shows, 1);

  // No child carries this id, so the sheet stays where it was. With 1105 it takes over the
  // placeholder's geometry.
  PlaceSheetOnControl(&parent, sheet, 4242);
  EXPECT_EQ(sheet->geometry(), QRect(5, 6, 200, 150));
  PlaceSheetOnControl(&parent, sheet, 1105);
  EXPECT_EQ(sheet->geometry(), QRect(10, 20, 300, 200));
  EXPECT_FALSE(CreateChildSheet(nullptr, sheet));
}

// This test gives the frame a real client view in place of the recording one, so the fixture's
// view_ and Delivered are not used here.
TEST_F(FrameTest, F1InTheSheetAsksForHelpOnceInsideTheFrame) {
  auto* view = new CGWClientView;
  int viewHelps = 0;
  int loaded = 0;
  view->onHelp = [&] { ++viewHelps; };
  view->onLoaded = [&] { ++loaded; };
  frame_->SetView(view, view);
  frame_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(frame_.get()));
  ASSERT_NE(view->sheet(), nullptr);
  EXPECT_EQ(loaded, 1);
  CAdminSheet* sheet = view->sheet();
  // A second initial update keeps the existing sheet but still reports onLoaded, taking the count
  // from one to two.
  view->OnInitialUpdate();
  EXPECT_EQ(view->sheet(), sheet) << "the sheet is made once";
  EXPECT_EQ(loaded, 2);
  // The edit sits inside page 0, so an F1 it does not handle travels up through its parents. The
  // view must take the key there, or the frame's help would run as well.
  auto* edit = new QLineEdit(view->sheet()->widget(0));
  edit->show();
  edit->setFocus();
  QTest::keyClick(edit, Qt::Key_F1);
  EXPECT_EQ(viewHelps, 1);
  EXPECT_EQ(helps_, 0);
  // Elsewhere in the frame F1 is the frame's help.
  frame_->Action(kCmdHelp)->trigger();
  EXPECT_EQ(helps_, 1);
  // The view ignores 101 and keeps the others.
  view->OnFrameCommand(101);
  view->OnFrameCommand(1029);
  EXPECT_EQ(view->commands(), std::vector<int>{1029});
}

}  // namespace
}  // namespace nim::varnel

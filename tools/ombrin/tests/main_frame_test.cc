#include "main_frame.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "doc_test_support.h"
#include "recording_prompter.h"
#include "sample_directory.h"
#include "search_filter.h"
#include "support/temp_dir.h"

namespace nim::ombrin {
namespace {

// The main window over a document connected, when asked, to the sample directory.
class MainFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    slapd_ = test::StartSampleDirectory();
    doc_ = std::make_unique<CLDAPDoc>(
        prompter_, connector_,
        dir_.Write("Ombrin.INI", "[ID]\nPort=" + std::to_string(slapd_->port()) +
                                     "\n[General]\nSchemaDefFile=" + OMBRIN_SAMPLES + "/ombrin_schema.ini\n"));
    frame_ = std::make_unique<CMainFrame>(*doc_, prompter_);
    frame_->SetSessionDialog(&session_dialog_);
    doc_->Start();
    frame_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frame_.get()));
  }
  void TearDown() override {
    frame_.reset();
    doc_.reset();
  }

  void Connect() {
    frame_->Action(kCommandConnect)->trigger();
    ASSERT_TRUE(doc_->IsConnected()) << ::testing::PrintToString(prompter_.messages);
  }

  QTreeWidgetItem* TreeItemNamed(const QString& text) {
    const auto found = frame_->tree()->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? nullptr : found.first();
  }

  QStringList ListTexts() {
    QStringList texts;
    for (int i = 0; i < frame_->list()->topLevelItemCount(); ++i) texts << frame_->list()->topLevelItem(i)->text(0);
    return texts;
  }

  std::unique_ptr<nim::test::Slapd> slapd_;
  nim::test::TempDir dir_{"ombrin-frame"};
  test::RecordingPrompter prompter_;
  test::RecordingConnector connector_;
  test::ScriptedSessionDialog session_dialog_{[](SessionForm* form) {
    form->session().password = "secret";
    return true;
  }};
  std::unique_ptr<CLDAPDoc> doc_;
  std::unique_ptr<CMainFrame> frame_;
};

const int kConnectedCommands[] = {kCommandDetail, kCommandNew, kCommandDelete, kCommandSearch, kCommandRefresh};

TEST_F(MainFrameTest, CommandsFollowTheConnection) {
  EXPECT_EQ(frame_->windowTitle(), "Not connected - Vellmar Nimbrel Browser");
  for (int command : {static_cast<int>(kCommandConnect), static_cast<int>(kCommandSettings), 32787, 57664}) {
    ASSERT_NE(frame_->Action(command), nullptr) << command;
    EXPECT_TRUE(frame_->Action(command)->isEnabled()) << command;
  }
  for (const char* name : {"view_toolbar", "view_statusbar", "help_topics"}) {
    ASSERT_NE(frame_->ActionNamed(name), nullptr) << name;
    EXPECT_TRUE(frame_->ActionNamed(name)->isEnabled()) << name;
  }
  for (int command : kConnectedCommands) EXPECT_FALSE(frame_->Action(command)->isEnabled()) << command;
  EXPECT_FALSE(frame_->search_bar()->go()->isEnabled());
  const QStringList menus = [this] {
    QStringList titles;
    for (QAction* a : frame_->menuBar()->actions()) titles << a->text();
    return titles;
  }();
  EXPECT_EQ(menus, (QStringList{"&Session", "&Entry", "&View", "&Help"}));

  Connect();
  for (int command : kConnectedCommands) EXPECT_TRUE(frame_->Action(command)->isEnabled()) << command;
  EXPECT_TRUE(frame_->search_bar()->go()->isEnabled());
  EXPECT_EQ(frame_->windowTitle().toStdString(),
            "Connected to 127.0.0.1:" + std::to_string(slapd_->port()) +
                " as cn=admin,o=nimbrel - Vellmar Nimbrel Browser");
  QComboBox* attribute = frame_->search_bar()->attribute();
  ASSERT_GE(attribute->count(), 3);
  EXPECT_EQ(attribute->itemText(0), kAttributePrompt);
  EXPECT_EQ(attribute->itemText(1), kAllAttributes);
  EXPECT_EQ(attribute->itemText(2), "cn");
  EXPECT_EQ(attribute->currentIndex(), 0);
  EXPECT_EQ(frame_->search_bar()->search_operator()->currentIndex(), 0);
  EXPECT_EQ(frame_->Action(kCommandConnect)->statusTip(), "Connect to an LDAP Server");
  EXPECT_EQ(frame_->Action(kCommandRefresh)->toolTip(), "Refresh");
}

TEST_F(MainFrameTest, LayoutKeepsTheBarsInOneRowAndTheTreeAt200Pixels) {
  QApplication::processEvents();
  EXPECT_EQ(frame_->splitter()->sizes().value(0), 200);
  EXPECT_EQ(frame_->tree()->width(), 200);
  EXPECT_FALSE(frame_->toolBarBreak(frame_->search_bar()));
  EXPECT_EQ(frame_->toolBarArea(frame_->search_bar()), Qt::TopToolBarArea);
  EXPECT_EQ(frame_->tool_bar()->geometry().top(), frame_->search_bar()->geometry().top());
  EXPECT_LT(frame_->tool_bar()->geometry().right(), frame_->search_bar()->geometry().left());
  EXPECT_EQ(frame_->active_view(), frame_->list());
  EXPECT_EQ(frame_->list()->headerItem()->text(0), "Name (DN)");
}

TEST_F(MainFrameTest, TheTreeDrivesTheListAndF5RebuildsIt) {
  Connect();
  QTreeWidgetItem* stations = TreeItemNamed("ou=Stations");
  ASSERT_NE(stations, nullptr);
  frame_->tree()->setCurrentItem(stations);
  EXPECT_EQ(ListTexts(), (QStringList{"4101", "4102"}));

  // Opening an item reads a level ahead once.
  QTreeWidgetItem* people = TreeItemNamed("ou=people");
  ASSERT_NE(people, nullptr);
  const size_t before = connector_.searches->size();
  frame_->tree()->expandItem(people);
  EXPECT_EQ(connector_.searches->size(), before + 2);
  frame_->tree()->collapseItem(people);
  frame_->tree()->expandItem(people);
  EXPECT_EQ(connector_.searches->size(), before + 2);

  slapd_->Add("dn: ou=late,o=nimbrel\nobjectClass: organizationalUnit\nou: late\n\n"
              "dn: cn=inside,ou=late,o=nimbrel\nobjectClass: device\ncn: inside\n");
  EXPECT_EQ(TreeItemNamed("ou=late"), nullptr);
  frame_->activateWindow();
  QApplication::setActiveWindow(frame_.get());
  EXPECT_EQ(frame_->Action(kCommandRefresh)->shortcut(), QKeySequence(Qt::Key_F5));
  QTest::keyClick(frame_.get(), Qt::Key_F5);
  EXPECT_NE(TreeItemNamed("ou=late"), nullptr);

  // F6 and Shift+F6 move between the views.
  QTest::keyClick(frame_.get(), Qt::Key_F6);
  EXPECT_EQ(frame_->active_view(), frame_->tree());
  QTest::keyClick(frame_.get(), Qt::Key_F6, Qt::ShiftModifier);
  EXPECT_EQ(frame_->active_view(), frame_->list());
}

TEST_F(MainFrameTest, GoOffersTheResultsAndGoesToTheChosenEntry) {
  Connect();
  frame_->tree()->setCurrentItem(TreeItemNamed("ou=numbers"));
  CSearchBar* bar = frame_->search_bar();
  bar->attribute()->setEditText("cn");
  bar->search_operator()->setCurrentIndex(kLessThan);
  bar->value()->setText("5000");

  QStringList offered;
  QString count;
  bool first_selected = false;
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<CSearchResultDlg*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Search Results");
    for (int i = 0; i < dialog->list()->count(); ++i) offered << dialog->list()->item(i)->text();
    count = dialog->findChild<QLabel*>("count")->text();
    first_selected = dialog->list()->currentRow() == 0;
    dialog->list()->setCurrentRow(3);
    QTest::mouseClick(dialog->findChild<QPushButton*>("goto"), Qt::LeftButton);
  });
  QTest::mouseClick(bar->go(), Qt::LeftButton);
  EXPECT_EQ(offered, (QStringList{"cn=10,ou=numbers,o=nimbrel", "cn=100,ou=numbers,o=nimbrel",
                                  "cn=101,ou=numbers,o=nimbrel", "cn=4999,ou=numbers,o=nimbrel",
                                  "cn=50,ou=numbers,o=nimbrel"}));
  EXPECT_EQ(count, "5");
  EXPECT_TRUE(first_selected);
  const int selected = frame_->list()->Selected();
  ASSERT_GE(selected, 0);
  EXPECT_EQ(frame_->list()->Text(selected), "4999");
  EXPECT_TRUE(prompter_.messages.empty()) << ::testing::PrintToString(prompter_.messages);
}

TEST_F(MainFrameTest, TheLocationSearchAsksForBuildingRoomAndJack) {
  Connect();
  QString caption;
  QTimer::singleShot(0, [&] {
    QWidget* dialog = QApplication::activeModalWidget();
    ASSERT_NE(dialog, nullptr);
    caption = dialog->windowTitle();
    dialog->findChild<QLineEdit*>("room")->setText("12");
    dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
  });
  frame_->Action(kCommandSearch)->trigger();
  EXPECT_EQ(caption, "Search For A Student");
  EXPECT_EQ(connector_.searches->back().filter, "(&(objectclass=GWUser)(korvRoom=12*))");
}

TEST_F(MainFrameTest, HelpAndAboutAnswer) {
  QTest::keyClick(frame_.get(), Qt::Key_F1);
  ASSERT_EQ(prompter_.messages.size(), 1u);
  EXPECT_EQ(prompter_.messages[0].rfind("I:Ombrin browses", 0), 0u);
  QStringList about;
  QTimer::singleShot(0, [&] {
    QWidget* dialog = QApplication::activeModalWidget();
    ASSERT_NE(dialog, nullptr);
    about << dialog->windowTitle();
    for (QLabel* label : dialog->findChildren<QLabel*>()) about << label->text();
    dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
  });
  frame_->Action(57664)->trigger();
  EXPECT_TRUE(about.contains("About Ombrin"));
  EXPECT_TRUE(about.contains("Nimbrel Browser"));
  EXPECT_TRUE(about.contains("v3.1 Update 1"));

  frame_->Action(32787)->trigger();
  EXPECT_FALSE(frame_->isVisible()) << "Exit closes the main window";
}

}  // namespace
}  // namespace nim::ombrin

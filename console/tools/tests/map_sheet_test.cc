/*
 * Drives the maps sheet the way an operator does, by clicking its buttons, while file dialogs are
 * answered from a script and messages are recorded instead of shown. The fixture builds the sheet
 * around one page, and the tests follow a text from a file on disk into the editor and back again.
 * Rights and the map manager are handed to the page before the sheet is shown, so a test has to
 * settle both first. The last part runs the registered launchers, whose windows are modal and have
 * to be closed by a timer.
 */
#include "map_sheet.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QApplication>

#include "message_log_tools.h"
#include "recording_prompt.h"
#include "scripted_files.h"
#include "support/admin_fakes.h"
#include "support/temp_dir.h"
#include "support/test_orb.h"

namespace nim::varnel {
namespace {

using nim::test::ReadFile;

// Files, prompt and rights live in the fixture, and the sheet that uses them is a local of the
// test, so it is destroyed before them.
class MapSheetTest : public ::testing::Test {
 protected:
  MapSheetTest() : dir_("mapsheet") {
    // Lookup fetches the defined right, so that its other fields are kept and just the allowed
    // flag changes.
    DefineRights(rights_);
    for (const char* name : {"MAPS.MAPPING.OPEN", "MAPS.MAPPING.SAVE", "MAPS.MAPPING.SAVEAS"}) {
      RightInfo right;
      rights_.Lookup(name, &right);
      right.allowed = true;
      rights_.SetAllowed(right);
    }
  }
  // The sheet as the console opens it, with the map manager the test gives.
  std::unique_ptr<CMapSheet> Open(Nim::MapMgr_ptr mapMgr) {
    auto sheet = std::make_unique<CMapSheet>("Mapping");
    page_ = new CMapPage(prompt_, files_, nullptr, dir_.File("varnel.ini"), dir_.File("maps"));
    page_->rights = &rights_;
    // The lambda keeps a plain _ptr and adds no reference. The caller's _var must therefore
    // outlive the sheet; a nil reference needs no owner.
    page_->bindMapMgr = [mapMgr] { return mapMgr; };
    sheet->AddPage(page_, "Maps");
    sheet->show();
    return sheet;
  }
  // The cast gives null if the control is not a push button, and callers use the result unchecked.
  QPushButton* Button(int id) { return qobject_cast<QPushButton*>(page_->control(id)); }

  nim::test::TempDir dir_;
  testing::RecordingPrompt prompt_;
  testing::ScriptedFiles files_;
  CSecurityRights rights_;
  CMapPage* page_ = nullptr;
};

TEST_F(MapSheetTest, WithoutMapMgrTheOperatorIsToldAndThePageStillWorks) {
  auto sheet = Open(Nim::MapMgr::_nil());
  EXPECT_EQ(sheet->windowTitle(), "Mapping");
  EXPECT_EQ(sheet->tabs()->tabText(0), "Maps");
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_EQ(prompt_.asked[0].text, "Cannot bind to MapMgr!");
  EXPECT_EQ(prompt_.asked[0].caption, "Error!");
  EXPECT_EQ(prompt_.asked[0].icon, PromptIcon::kWarning);
  EXPECT_FALSE(page_->mapMgrBound());
  const std::string path = dir_.Write("rules.map", "a\n\nb\n");
  files_.answers = {path};
  QTest::mouseClick(Button(CMapPage::kOpenId), Qt::LeftButton);
  EXPECT_EQ(page_->textEdit()->toPlainText(), "a\n\nb");
  EXPECT_EQ(qobject_cast<QLineEdit*>(page_->control(CMapPage::kFileNameId))->text(), "rules.map");
  // The editor now holds "a", an empty line, "b" and "c". Saving drops the empty line and ends the
  // rest with CR LF, which gives "a\r\nb\r\nc\r\n".
  page_->textEdit()->appendPlainText("c");
  QTest::mouseClick(Button(CMapPage::kSaveId), Qt::LeftButton);
  EXPECT_EQ(ReadFile(path), "a\r\nb\r\nc\r\n");
  // Still the one message from opening: neither reading nor saving the file added another.
  EXPECT_EQ(prompt_.asked.size(), 1u);
}

TEST_F(MapSheetTest, ABoundMapMgrSaysNothingAndTheRightsGovernTheButtons) {
  test::FakeMapMgr service;
  PortableServer::ObjectId_var id = test::RootPoa()->activate_object(&service);
  CORBA::Object_var object = test::RootPoa()->id_to_reference(id.in());
  Nim::MapMgr_var mgr = Nim::MapMgr::_narrow(object.in());
  // Must come before Open. The other two rights stay allowed from the fixture, so a disabled Save
  // button can be traced to this right alone.
  rights_.SetAllowed(RightInfo{"MAPS.MAPPING.SAVE", 1079, false});
  {
    auto sheet = Open(mgr.in());
    EXPECT_TRUE(page_->mapMgrBound());
    EXPECT_TRUE(prompt_.asked.empty());
    EXPECT_TRUE(Button(CMapPage::kOpenId)->isEnabled());
    EXPECT_FALSE(Button(CMapPage::kSaveId)->isEnabled());
    EXPECT_TRUE(Button(CMapPage::kSaveAsId)->isEnabled());
  }
  // The sheet is gone by now, closed by the inner block, so nothing on the page uses the reference
  // any more. The servant is a local and has to leave the POA before it is destroyed.
  test::RootPoa()->deactivate_object(id.in());
}

TEST_F(MapSheetTest, AFileThatIsNotUtf8IsWrittenBackByteForByte) {
  auto sheet = Open(Nim::MapMgr::_nil());
  // A lone byte FC is not valid UTF-8. It is shown as the letter U+00FC, in UTF-8 the bytes C3 BC,
  // and must go back to the file as FC; just the line break changes, from LF to CR LF.
  const std::string path = dir_.Write("latin.map", "name=M\xfcller\n");
  files_.answers = {path};
  QTest::mouseClick(Button(CMapPage::kOpenId), Qt::LeftButton);
  EXPECT_EQ(page_->textEdit()->toPlainText(), QString::fromUtf8("name=M\xc3\xbcller"));
  QTest::mouseClick(Button(CMapPage::kSaveId), Qt::LeftButton);
  EXPECT_EQ(ReadFile(path), "name=M\xfcller\r\n");
}

TEST_F(MapSheetTest, Screenshot) {
  if (QGuiApplication::platformName() == "offscreen") GTEST_SKIP() << "taken under xvfb-run";
  auto sheet = Open(Nim::MapMgr::_nil());
  files_.answers = {dir_.Write("directory.map",
                               "# Directory entries to the PBX\n[User]\ncn = $name\ntelephoneNumber = $extension\n\n"
                               "[Group]\ncn = $name\nmember = $members\n")};
  QTest::mouseClick(Button(CMapPage::kOpenId), Qt::LeftButton);
  QTest::qWait(100);
  QDir().mkpath(VARNEL_SCREENSHOTS);
  EXPECT_TRUE(sheet->grab().save(QString(VARNEL_SCREENSHOTS) + "/map_sheet.png"));
}

}  // namespace
}  // namespace nim::varnel

namespace nim::varnel {
namespace {

TEST(LogAndMapToolsTest, CommandsOpenTheViewerAndTheMapsSheetModally) {
  ToolLaunchers launchers;
  testing::RecordingPrompt prompt;
  RegisterLogAndMapTools(launchers, prompt);
  ASSERT_TRUE(launchers.Has(1033));
  ASSERT_TRUE(launchers.Has(1029));
  QStringList opened;
  QStringList mailButton;
  // Each modal window is read and closed with Escape once it shows.
  auto closeWhenShown = [&] {
    // Launch does not return while its window is open, so the timer is started beforehand and
    // fires inside the modal event loop.
    QTimer::singleShot(50, [&] {
      QWidget* window = QApplication::activeModalWidget();
      ASSERT_NE(window, nullptr);
      opened << window->windowTitle();
      if (auto* viewer = qobject_cast<QDialog*>(window)) {
        for (auto* button : viewer->findChildren<QPushButton*>())
          if (button->text() == "Set Mail Targets") mailButton << (button->isEnabled() ? "enabled" : "disabled");
      }
      QTest::keyClick(window, Qt::Key_Escape);
    });
  };
  ToolContext context;
  closeWhenShown();
  EXPECT_TRUE(launchers.Launch(1029, context));
  closeWhenShown();
  EXPECT_TRUE(launchers.Launch(1033, context));
  EXPECT_EQ(opened, (QStringList{"Mapping", "Message Log"}));
  EXPECT_EQ(mailButton, QStringList{"disabled"});
  // Without a session neither manager can be had, and the operator is told.
  ASSERT_GE(prompt.asked.size(), 2u);
  EXPECT_EQ(prompt.asked[0].text, "Cannot bind to MapMgr!");

  // Registering again under the same numbers replaces the launchers. This time an opener for the
  // mail targets is passed, and that alone turns the button from disabled to enabled.
  RegisterLogAndMapTools(launchers, prompt, [](QWidget*, CVarnelClientDoc*) {});
  mailButton.clear();
  closeWhenShown();
  EXPECT_TRUE(launchers.Launch(1033, context));
  EXPECT_EQ(mailButton, QStringList{"enabled"});
}

}  // namespace
}  // namespace nim::varnel

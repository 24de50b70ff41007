#include "entry_dialogs.h"

#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include "doc_test_support.h"
#include "entry_directory.h"
#include "main_frame.h"
#include "recording_prompter.h"
#include "support/temp_dir.h"

namespace nim::ombrin {
namespace {

// An item view takes a double-click only on the item its press started on.
void DoubleClick(QWidget* viewport, const QPoint& at) {
  QTest::mouseClick(viewport, Qt::LeftButton, {}, at);
  QTest::mouseDClick(viewport, Qt::LeftButton, {}, at);
}

// The main window bound as the manager account of the entry directory.
class EntryDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    slapd_ = test::StartEntryDirectory();
    doc_ = std::make_unique<CLDAPDoc>(prompter_, connector_, test::WriteEntrySettings(dir_, slapd_->port()));
    frame_ = std::make_unique<CMainFrame>(*doc_, prompter_);
    frame_->SetSessionDialog(&session_dialog_);
    doc_->Start();
    frame_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frame_.get()));
    frame_->Action(kCommandConnect)->trigger();
    ASSERT_TRUE(doc_->IsConnected()) << ::testing::PrintToString(prompter_.messages);
    prompter_.messages.clear();
  }
  void TearDown() override {
    frame_.reset();
    doc_.reset();
  }

  QTreeWidgetItem* ListItem(const QString& text) {
    const auto found = frame_->list()->findItems(text, Qt::MatchExactly);
    return found.isEmpty() ? nullptr : found.first();
  }
  QTreeWidgetItem* Row(const QString& name) {
    const auto found = frame_->entry_dialog()->table()->findItems(name, Qt::MatchExactly, 0);
    return found.isEmpty() ? nullptr : found.first();
  }
  // Edits a row's value in the detail dialog as an operator does: a
  // double-click on the value, the text typed, Return.
  void EditValue(const QString& name, const QString& text) {
    QTreeWidgetItem* row = Row(name);
    ASSERT_NE(row, nullptr) << name.toStdString();
    QTreeWidget* table = frame_->entry_dialog()->table();
    // The editor of an earlier edit is gone first.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    DoubleClick(table->viewport(), table->visualRect(table->indexFromItem(row, 1)).center());
    auto* editor = table->viewport()->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr) << "no editor on the value";
    ASSERT_TRUE(editor->isVisible());
    editor->selectAll();
    QTest::keyClicks(editor, text);
    QTest::keyClick(editor, Qt::Key_Return);
    QApplication::processEvents();  // the delegate commits the edit queued
    EXPECT_EQ(row->text(1), text);
  }
  std::vector<std::string> Values(const std::string& dn, const std::string& name) {
    std::vector<LdapEntry> entries;
    doc_->connection()->Search(dn, SearchScope::kBase, "(objectclass=*)", {name}, false, &entries);
    if (entries.empty() || entries[0].attributes.empty()) return {};
    return entries[0].attributes[0].values;
  }

  std::unique_ptr<nim::test::Slapd> slapd_;
  nim::test::TempDir dir_{"ombrin-dialogs"};
  test::RecordingPrompter prompter_;
  LibLdapConnector connector_{2000};
  test::ScriptedSessionDialog session_dialog_{[](SessionForm* form) {
    form->session().password = test::kManagerPassword;
    return true;
  }};
  std::unique_ptr<CLDAPDoc> doc_;
  std::unique_ptr<CMainFrame> frame_;
};

TEST_F(EntryDialogsTest, SelectingFillsTheHiddenDialogAndAnEditedValueIsSaved) {
  const auto lab = frame_->tree()->findItems("ou=Lab", Qt::MatchExactly | Qt::MatchRecursive);
  ASSERT_FALSE(lab.isEmpty());
  frame_->tree()->setCurrentItem(lab.first());
  QTreeWidgetItem* ann = ListItem("Ann");
  ASSERT_NE(ann, nullptr);
  CEntryDlg* dialog = frame_->entry_dialog();
  frame_->list()->setCurrentItem(ann);
  EXPECT_TRUE(dialog->isHidden());
  EXPECT_EQ(dialog->windowTitle(), "Detail( cn=Ann,ou=Lab,o=nimbrel )");
  ASSERT_NE(Row("uniqueID"), nullptr);

  // A double-click on the entry shows the dialog; one on a value edits it.
  const QRect entry_rect = frame_->list()->visualItemRect(ann);
  DoubleClick(frame_->list()->viewport(), entry_rect.center());
  ASSERT_TRUE(dialog->isVisible());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
  EditValue("sn", "Lee-Park");
  QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
  EXPECT_EQ(prompter_.messages, (std::vector<std::string>{"I:Done!"}));
  EXPECT_EQ(Values(test::kAnnDn, "sn"), (std::vector<std::string>{"Lee-Park"}));

  // Back to the value the dialog opened with: saved as well; then a Save
  // with nothing edited writes nothing and says so.
  EditValue("sn", "Lee");
  QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
  EXPECT_EQ(Values(test::kAnnDn, "sn"), (std::vector<std::string>{"Lee"}));
  EXPECT_EQ(Row("sn")->text(1), "Lee");
  QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
  EXPECT_EQ(prompter_.messages, (std::vector<std::string>{"I:Done!", "I:Done!",
                                                          std::string("I:") + CLDAPDoc::kNothingToSave}));

  // Delete, answered with OK: the entry goes and the list is read again.
  prompter_.messages.clear();
  QTest::mouseClick(dialog->delete_button(), Qt::LeftButton);
  EXPECT_TRUE(dialog->isHidden());
  EXPECT_EQ(prompter_.messages, (std::vector<std::string>{"Q:Do you sure you want to delete\ncn=Ann,ou=Lab,o=nimbrel",
                                                          "I:Delete Successful."}));
  EXPECT_TRUE(Values(test::kAnnDn, "cn").empty());
  EXPECT_EQ(ListItem("Ann"), nullptr);
  EXPECT_NE(ListItem("100"), nullptr);
}

TEST_F(EntryDialogsTest, ANamingValueEditedInLetterCaseAloneRenamesTheEntry) {
  CEntryDlg* dialog = frame_->entry_dialog();
  dialog->ShowEntry(test::kAnnDn);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
  EditValue("cn", "ANN");
  QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
  EXPECT_EQ(prompter_.messages, (std::vector<std::string>{"I:Done!"}));
  EXPECT_EQ(dialog->windowTitle(), "Detail( cn=ANN,ou=Lab,o=nimbrel )");
  EXPECT_EQ(Values("cn=ANN,ou=Lab,o=nimbrel", "cn"), (std::vector<std::string>{"ANN"}));

  // The next Save works on the new name: an edit of another row is saved there.
  EditValue("sn", "Upper");
  QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
  EXPECT_EQ(Values("cn=ANN,ou=Lab,o=nimbrel", "sn"), (std::vector<std::string>{"Upper"}));
  EXPECT_EQ(Values("cn=ANN,ou=Lab,o=nimbrel", "cn"), (std::vector<std::string>{"ANN"}));
}

TEST_F(EntryDialogsTest, BinaryValuesAreShownReadOnlyAndSavedBackUntouched) {
  test::AddPhotoEntry(*slapd_);
  CEntryDlg* dialog = frame_->entry_dialog();
  dialog->ShowEntry(test::kPhotoDn);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
  QTreeWidgetItem* photo = Row("jpegPhoto");
  ASSERT_NE(photo, nullptr);
  EXPECT_EQ(photo->text(1), "<binary value, 19 bytes>");
  EXPECT_FALSE(photo->flags() & Qt::ItemIsEditable);
  QTreeWidget* table = dialog->table();
  DoubleClick(table->viewport(), table->visualRect(table->indexFromItem(photo, 1)).center());
  EXPECT_EQ(table->viewport()->findChild<QLineEdit*>(), nullptr) << "a binary value opened an editor";

  // Save with nothing edited, then with an edited description.
  QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
  EXPECT_EQ(prompter_.messages, (std::vector<std::string>{std::string("I:") + CLDAPDoc::kNothingToSave}));
  EXPECT_EQ(Values(test::kPhotoDn, "jpegPhoto"), std::vector<std::string>{test::kPhoto});
  Row("description")->setText(1, QString::fromUtf8("portr\xc3\xa4t"));
  QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
  EXPECT_EQ(Values(test::kPhotoDn, "description"), std::vector<std::string>{"portr\xc3\xa4t"});
  EXPECT_EQ(Values(test::kPhotoDn, "jpegPhoto"), std::vector<std::string>{test::kPhoto});
}

TEST_F(EntryDialogsTest, NewEntryDialogAndClassChooser) {
  const CLDAPObjDef* device = doc_->schema().FindClass("Device");
  ASSERT_NE(device, nullptr);
  CNewEntryDlg dialog(*doc_, *device, "ou=Lab, o=nimbrel", frame_.get());
  EXPECT_EQ(dialog.windowTitle(), "Add New Node To ou=Lab, o=nimbrel");
  EXPECT_TRUE(dialog.delete_button()->isHidden());
  EXPECT_FALSE(dialog.delete_button()->isEnabled());
  EXPECT_EQ(dialog.close_button()->text(), "Cancel");
  ASSERT_EQ(dialog.table()->topLevelItemCount(), 3);
  EXPECT_EQ(dialog.table()->topLevelItem(0)->text(0), "cn");
  EXPECT_EQ(dialog.table()->topLevelItem(1)->text(1), "<No Attr>");

  dialog.show();
  QTest::mouseClick(dialog.save_button(), Qt::LeftButton);
  EXPECT_TRUE(dialog.isVisible()) << "an empty name keeps the dialog open";
  EXPECT_EQ(prompter_.messages, (std::vector<std::string>{"W:DN Attribute (cn) must be non empty"}));

  prompter_.messages.clear();
  dialog.table()->topLevelItem(0)->setText(1, "200");
  dialog.table()->topLevelItem(1)->setText(1, "new desk");
  QTest::mouseClick(dialog.save_button(), Qt::LeftButton);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(Values("cn=200,ou=Lab,o=nimbrel", "description"), (std::vector<std::string>{"new desk"}));

  CNewSelClassDlg chooser(doc_->NewEntryTypes(), frame_.get());
  EXPECT_EQ(chooser.windowTitle(), "Choose Class Of The Object");
  EXPECT_EQ(chooser.list()->headerItem()->text(0), "Available Class");
  EXPECT_EQ(chooser.Chosen(), "");
  chooser.list()->setCurrentItem(chooser.list()->topLevelItem(0));
  EXPECT_EQ(chooser.Chosen(), "Person");
}

}  // namespace
}  // namespace nim::ombrin

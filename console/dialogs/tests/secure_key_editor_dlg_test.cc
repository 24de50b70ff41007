/*
 * Tests the dialog that adds or changes one masked key and value in a section. Inputs are typed
 * and OK is pressed from a timer queued before exec, because exec blocks until the dialog ends. A
 * recording prompt stands where message boxes would open, so refusals are read from its list.
 * Accepted input is read from the dialog's public key and value.
 */
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "recording_prompt.h"
#include "secure_key_editor_dlg.h"

namespace nim::varnel {
namespace {

// Types the two values and presses OK once the dialog runs; a second OK,
// after a refusal, ends it with Cancel.
int RunWith(CSecureKeyEditorDlg& dlg, const QString& value, const QString& repeat, const QString& key = "pw") {
  QTimer::singleShot(0, &dlg, [&dlg, value, repeat, key] {
    // The key field is disabled when modifying, so the stored key is left as the dialog loaded it.
    if (dlg.keyEdit()->isEnabled()) dlg.keyEdit()->setText(key);
    dlg.valueEdit()->setText(value);
    dlg.repeatEdit()->setText(repeat);
    QTest::mouseClick(dlg.findChild<QPushButton*>("ok"), Qt::LeftButton);
    // Still visible means that OK was refused. Without this click exec would never return; with it
    // a refusal comes out as Rejected.
    if (dlg.isVisible()) QTest::mouseClick(dlg.findChild<QPushButton*>("cancel"), Qt::LeftButton);
  });
  return dlg.exec();
}

TEST(SecureKeyEditorDlg, FieldsAreMaskedTheSectionNeverEditableTheKeyOnlyWhenAdding) {
  // Both modes run the same checks; they differ in whether the key field can be edited and where
  // the final key comes from.
  for (bool modify : {false, true}) {
    testing::RecordingPrompt prompt;
    CSecureKeyEditorDlg dlg(prompt);
    dlg.section = "[Connection]";
    dlg.key = modify ? "@pw" : "";
    dlg.modify = modify;
    QTimer::singleShot(0, &dlg, [&] {
      EXPECT_FALSE(dlg.sectionEdit()->isEnabled());
      EXPECT_EQ(dlg.sectionEdit()->text(), "[Connection]");
      EXPECT_EQ(dlg.keyEdit()->isEnabled(), !modify);
      EXPECT_EQ(dlg.valueEdit()->echoMode(), QLineEdit::Password);
      EXPECT_EQ(dlg.repeatEdit()->echoMode(), QLineEdit::Password);
      if (!modify) dlg.keyEdit()->setText("newkey");
      dlg.valueEdit()->setText("v");
      dlg.repeatEdit()->setText("v");
      QTest::mouseClick(dlg.findChild<QPushButton*>("ok"), Qt::LeftButton);
    });
    EXPECT_EQ(dlg.exec(), QDialog::Accepted);
    // Adding returns the typed key, while modifying hands back the stored one with its leading @
    // intact.
    EXPECT_EQ(dlg.key, modify ? "@pw" : "newkey");
    EXPECT_EQ(dlg.value, "v");
    EXPECT_TRUE(prompt.asked.empty());
  }
}

TEST(SecureKeyEditorDlg, ValuesMustMatchByteForByte) {
  struct Case {
    QString value, repeat;
    bool accepted;
  };
  // Covers a difference in case alone, a repeat that merely begins with the value, and two empty
  // fields, which match and are accepted. An equals sign is allowed in a value, though not in a
  // key.
  for (const Case& c : std::vector<Case>{{"Secret", "secret", false}, {"a", "ab", false}, {"", "", true},
                                         {"s3cr=t", "s3cr=t", true}}) {
    testing::RecordingPrompt prompt;
    CSecureKeyEditorDlg dlg(prompt);
    EXPECT_EQ(RunWith(dlg, c.value, c.repeat), c.accepted ? QDialog::Accepted : QDialog::Rejected)
        << c.value.toStdString();
    if (c.accepted) {
      EXPECT_TRUE(prompt.asked.empty());
      EXPECT_EQ(dlg.value, c.value.toStdString());
    } else {
      // Exactly one prompt: the Cancel that follows the refusal asks nothing.
      ASSERT_EQ(prompt.asked.size(), 1u);
      EXPECT_EQ(prompt.asked[0].text, "Values don't match, re-enter.");
      EXPECT_EQ(prompt.asked[0].caption, "Error!");
      EXPECT_EQ(prompt.asked[0].icon, PromptIcon::kWarning);
    }
  }
}

// A key that would not read back as itself is refused before anything is
// handed to the editor; the dialog stays open.
TEST(SecureKeyEditorDlg, KeysThatWouldReadBackAsAnotherAreRefused) {
  struct Case {
    QString key;
    std::string reason;
  };
  // A lone @ is treated like an empty key. The others hold a character that has a meaning in the
  // stored text, such as a=b, which would read back as key a with value b.
  for (const Case& c : std::vector<Case>{
           {"", "Please enter a key."},
           {"@", "Please enter a key."},
           {"a=b", "A key cannot hold \"=\": the value would begin there."},
           {"[Section", "A key cannot hold \"[\" or \"]\"."},
           {"key]", "A key cannot hold \"[\" or \"]\"."},
           {"two\nlines", "A key cannot hold a line break or another control character."},
           {"cr\r", "A key cannot hold a line break or another control character."},
       }) {
    testing::RecordingPrompt prompt;
    CSecureKeyEditorDlg dlg(prompt);
    // Both values match here, so the key is the one possible reason for the refusal.
    EXPECT_EQ(RunWith(dlg, "v", "v", c.key), QDialog::Rejected) << c.key.toStdString();
    ASSERT_EQ(prompt.asked.size(), 1u) << c.key.toStdString();
    EXPECT_EQ(prompt.asked[0].text, c.reason);
    EXPECT_EQ(prompt.asked[0].caption, "Error!");
  }
  // Modify keeps the stored key as it is: only the value is asked.
  testing::RecordingPrompt prompt;
  CSecureKeyEditorDlg dlg(prompt);
  dlg.key = "@pw";
  dlg.modify = true;
  // The stored @pw passes and no prompt appears; RunWith's default key is not typed, as the field
  // is disabled.
  EXPECT_EQ(RunWith(dlg, "v", "v"), QDialog::Accepted);
  EXPECT_TRUE(prompt.asked.empty());
  EXPECT_EQ(dlg.key, "@pw");
}

}  // namespace
}  // namespace nim::varnel

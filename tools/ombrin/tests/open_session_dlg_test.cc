/*
 * Exercises the session dialog in two ways. Some tests build it directly over a SessionForm and
 * read or click its child widgets, which they find by object name. The others let
 * CLDAPDoc::OnConnect open it through QtSessionDialogRunner and so run it as a modal window.
 * OnConnect blocks while that window is open, so these tests queue a zero-delay timer first, and
 * its callback operates the dialog from inside the modal loop. RecordingPrompter keeps the
 * messages and file filters, which the tests compare afterwards.
 */
#include "open_session_dlg.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "doc_test_support.h"
#include "ldap_doc.h"
#include "recording_prompter.h"
#include "support/slapd.h"
#include "support/temp_dir.h"

namespace nim::ombrin {
namespace {

using test::RecordingPrompter;

// The search covers nested children too. EXPECT is used because ASSERT cannot leave a function
// that returns a value. A missing child is therefore reported by name, and the caller still gets
// the null pointer.
template <typename T>
T* Child(QWidget& parent, const char* name) {
  T* child = parent.findChild<T*>(name);
  EXPECT_NE(child, nullptr) << name;
  return child;
}

// Goes through the dialog's button box and the standard button code, so neither a label nor an
// object name has to match.
QPushButton* OkButton(QWidget& dialog) {
  return dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
}

QPushButton* CancelButton(QWidget& dialog) {
  return dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel);
}

TEST(OmbrinSessionDialogTest, OpensFilledFromTheSessionWithItsCaption) {
  SessionSettings s;
  s.host = "ldap.example.com";
  s.port = 1389;
  s.password = "pw";
  s.certificate_type = 1;
  SessionForm form(s);
  RecordingPrompter prompter;
  COpenSessionDlg dialog(&form, prompter);
  EXPECT_EQ(dialog.windowTitle(), "Open session with LDAP server");
  EXPECT_EQ(Child<QLineEdit>(dialog, "host")->text(), "ldap.example.com");
  EXPECT_EQ(Child<QLineEdit>(dialog, "port")->text(), "1389");
  EXPECT_EQ(Child<QLineEdit>(dialog, "password")->echoMode(), QLineEdit::Password);
  EXPECT_FALSE(Child<QCheckBox>(dialog, "save")->isChecked());
  EXPECT_TRUE(Child<QRadioButton>(dialog, "b64")->isChecked());
  // The dialog is not shown in this test, so isVisible() would be false for every child.
  // isHidden() is true only for a widget hidden explicitly.
  EXPECT_TRUE(Child<QRadioButton>(dialog, "b64")->isHidden());
}

TEST(OmbrinSessionDialogTest, TheCertificateFieldsFollowSsl) {
  SessionForm form{SessionSettings{}};
  RecordingPrompter prompter;
  COpenSessionDlg dialog(&form, prompter);
  dialog.show();
  auto* ssl = Child<QCheckBox>(dialog, "ssl");
  auto* file = Child<QLineEdit>(dialog, "file");
  auto* browse = Child<QPushButton>(dialog, "browse");
  EXPECT_FALSE(file->isEnabled());
  EXPECT_FALSE(browse->isEnabled());
  QTest::mouseClick(ssl, Qt::LeftButton);
  EXPECT_TRUE(file->isEnabled());
  EXPECT_TRUE(browse->isEnabled());

  prompter.chosen_file = "/etc/ssl/ca.pem";
  QTest::mouseClick(browse, Qt::LeftButton);
  // Comparing with a vector of one element also proves that one click asked for a file once.
  EXPECT_EQ(prompter.file_filters, (std::vector<std::string>{"*.*"}));
  EXPECT_EQ(file->text(), "/etc/ssl/ca.pem");
  prompter.chosen_file.clear();
  QTest::mouseClick(browse, Qt::LeftButton);
  EXPECT_EQ(file->text(), "/etc/ssl/ca.pem") << "a cancelled file dialog keeps the field";

  // The third part of the cycle: clearing the box has to disable both widgets again, even though
  // the field now holds a path.
  QTest::mouseClick(ssl, Qt::LeftButton);
  EXPECT_FALSE(file->isEnabled());
  EXPECT_FALSE(browse->isEnabled());
}

TEST(OmbrinSessionDialogTest, AnEmptyPasswordTakesTheFocus) {
  // Each pass builds its own form and dialog, so focus cannot carry over: "" expects the password
  // field to have it, "known" expects another widget or none.
  for (const char* password : {"", "known"}) {
    SessionSettings s;
    s.password = password;
    SessionForm form(s);
    RecordingPrompter prompter;
    COpenSessionDlg dialog(&form, prompter);
    dialog.show();
    QApplication::processEvents();
    // focusWidget() tells which child would have the focus even if the window itself was never
    // activated, which hasFocus() would require.
    const bool focused = dialog.focusWidget() == Child<QLineEdit>(dialog, "password");
    EXPECT_EQ(focused, *password == '\0') << "password '" << password << "'";
  }
}

TEST(OmbrinSessionDialogTest, OkWithSslAndNoFileKeepsTheDialogOpenAndConnectsNothing) {
  nim::test::TempDir dir("ombrin-dialog");
  RecordingPrompter prompter;
  test::FakeConnector connector;
  CLDAPDoc doc(prompter, connector, dir.File("Ombrin.INI"));
  doc.Start();
  // Start can record messages of its own, as the schema warning in the next test shows. Clearing
  // them leaves just those of OnConnect for the comparison below.
  prompter.messages.clear();

  bool still_open_after_ok = false;
  // The timer fires once an event loop runs, here the dialog's own, so it must be queued before
  // OnConnect. The captured locals outlive that call.
  QTimer::singleShot(0, [&] {
    QWidget* dialog = QApplication::activeModalWidget();
    ASSERT_NE(dialog, nullptr);
    Child<QCheckBox>(*dialog, "ssl")->setChecked(true);
    Child<QLineEdit>(*dialog, "password")->setText("pw");
    QTest::mouseClick(OkButton(*dialog), Qt::LeftButton);
    // Stored before Cancel is clicked, because afterwards the dialog is closed in either case.
    still_open_after_ok = dialog->isVisible();
    // Ends the modal loop. Without it OnConnect would not return, as the refused OK leaves the
    // dialog open.
    QTest::mouseClick(CancelButton(*dialog), Qt::LeftButton);
  });
  QtSessionDialogRunner runner(prompter, nullptr);
  EXPECT_FALSE(doc.OnConnect(runner));
  EXPECT_TRUE(still_open_after_ok);
  EXPECT_EQ(prompter.messages,
            (std::vector<std::string>{"W:SSL selected and the Certificate has not been specified"}));
  EXPECT_TRUE(connector.opened.empty());
  EXPECT_FALSE(doc.IsConnected());
  EXPECT_FALSE(doc.session().ssl) << "Cancel changes nothing";
}

TEST(OmbrinSessionDialogTest, WithoutSchemaSettingTheStartMessageShowsOnceAndTheDialogConnects) {
  // The settings file below gives only the port and the callback types only the password, so this
  // root name has to match the one the document uses by default.
  nim::test::Slapd::Options options;
  options.suffix = "o=nimbrel";
  options.root_dn = "cn=admin,o=nimbrel";
  nim::test::Slapd slapd(options);
  nim::test::TempDir dir("ombrin-dialog");
  RecordingPrompter prompter;
  LibLdapConnector connector(2000);
  CLDAPDoc doc(prompter, connector, dir.Write("Ombrin.INI", "[ID]\nPort=" + std::to_string(slapd.port()) + "\n"));
  doc.Start();
  EXPECT_EQ(prompter.messages, (std::vector<std::string>{"W: Cannot find setting 'SchemaDefFile'!"}));

  QTimer::singleShot(0, [&] {
    QWidget* dialog = QApplication::activeModalWidget();
    ASSERT_NE(dialog, nullptr);
    QTest::keyClicks(Child<QLineEdit>(*dialog, "password"), "secret");
    QTest::mouseClick(OkButton(*dialog), Qt::LeftButton);
  });
  QtSessionDialogRunner runner(prompter, nullptr);
  EXPECT_TRUE(doc.OnConnect(runner));
  // Still the one message from Start: connecting neither repeated the schema warning nor added
  // another.
  EXPECT_EQ(prompter.messages.size(), 1u);
  EXPECT_EQ(doc.title(), "Connected to 127.0.0.1:" + std::to_string(slapd.port()) + " as cn=admin,o=nimbrel");
  EXPECT_TRUE(doc.IsCommandEnabled(kCommandRefresh));
}

}  // namespace
}  // namespace nim::ombrin

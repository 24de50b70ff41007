/*
 * Drives the start-up dialog and the trigger status window as real widgets, with a scripted file
 * chooser and a prompt that records each message. The start-up tests point the dialog at a folder
 * with SetLocation, let it read kwep.config there, press OK, and then compare the messages and the
 * file's exact text. One test also starts the agent program on the rewritten file and logs in,
 * which shows that dialog and agent agree on the stored password. main has to create the
 * QApplication before a test builds a widget.
 */
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "agent_dialogs.h"
#include "recording_prompt.h"
#include "support/child_process.h"
#include "support/runtime_dir.h"
#include "support/temp_dir.h"
#include "trigger_manager.h"

namespace nim::varnel {
namespace {

using ::testing::HasSubstr;

// The three Choose calls all end in Answer, so a test sets one path and whichever browser button
// it clicks receives it.
class ScriptedChooser : public FileChooser {
 public:
  bool ChooseOpen(const std::string&, std::string* path) override { return Answer(path); }
  bool ChooseSave(const std::string&, std::string* path) override { return Answer(path); }
  bool ChooseFolder(const std::string&, std::string* path) override { return Answer(path); }
  bool Answer(std::string* path) {
    ++calls;
    // An empty answer stands for a cancelled chooser: the result is false and the caller's path is
    // left untouched.
    if (answer.empty()) return false;
    *path = answer;
    return true;
  }
  std::string answer;
  int calls = 0;
};

class AgentStartupDlgTest : public ::testing::Test {
 protected:
  // Fields are addressed by control id: 1284 location, 1029 host, 1005 and 1006 the superuser
  // password and its confirmation, 1698 keystore, 1696 and 1697 the keystore password and its
  // confirmation. A later value for the same id replaces an earlier one.
  void Fill(CAgentStartupDlg& dlg, const std::vector<std::pair<int, std::string>>& values) {
    for (const auto& [id, text] : values) dlg.edit(id)->setText(QString::fromStdString(text));
  }
  // Presses OK; true when the dialog closed.
  bool PressOk(CAgentStartupDlg& dlg) {
    // The result is reset first, so that an Accepted left by an earlier press cannot pass for this
    // one; a refused OK then leaves Rejected.
    dlg.setResult(QDialog::Rejected);
    QTest::mouseClick(dlg.okButton(), Qt::LeftButton);
    return dlg.result() == QDialog::Accepted;
  }

  test::TempDir dir_;
  testing::RecordingPrompt prompt_;
  ScriptedChooser chooser_;
};

TEST_F(AgentStartupDlgTest, OpensWithTheFileOfItsLocation) {
  // The password is stored scrambled, and the dialog has to show it in clear text as "pw" behind
  // the password echo mode.
  dir_.Write("kwep.config", "SuperUser\tcn=admin\t\"" + ScrambleKwepPassword("pw") +
                                "\"\nLdap\t\"ldap.host\"\t389\nRoot\to=corp\nRunSSLServer\ton\nkeystore\t/k\n");
  CAgentStartupDlg dlg(prompt_, chooser_);
  dlg.SetLocation(dir_.path());
  // Showing the dialog is enough to fill its fields; tests that never show it call LoadFields
  // themselves.
  dlg.show();
  EXPECT_EQ(dlg.windowTitle(), "RIRuriz StartUp Parameters");
  EXPECT_EQ(dlg.edit(1283)->text(), "cn=admin");
  EXPECT_EQ(dlg.edit(1005)->text(), "pw");
  EXPECT_EQ(dlg.edit(1005)->echoMode(), QLineEdit::Password);
  EXPECT_EQ(dlg.edit(1029)->text(), "ldap.host");
  EXPECT_EQ(dlg.edit(1287)->text(), "o=corp");
  EXPECT_TRUE(dlg.useSsl()->isChecked());
  // The file names neither of these two ports, so 4010 and 636 are the dialog's defaults, and a
  // readable file that lacks them raises no message.
  EXPECT_EQ(dlg.edit(1004)->text(), "4010");
  EXPECT_EQ(dlg.edit(1695)->text(), "636");
  EXPECT_TRUE(prompt_.asked.empty());
}

TEST_F(AgentStartupDlgTest, LocationBrowserReadsTheChosenFolderAndCancelEmptiesIt) {
  CAgentStartupDlg dlg(prompt_, chooser_);
  dlg.show();
  EXPECT_EQ(dlg.edit(1004)->text(), "");  // no location, nothing read
  chooser_.answer = dir_.path();  // a folder without kwep.config
  QTest::mouseClick(dlg.browseLocation(), Qt::LeftButton);
  EXPECT_EQ(dlg.edit(1284)->text().toStdString(), dir_.path());
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_THAT(prompt_.asked[0].text, HasSubstr("Cannot open 'kwep.config' file: the defaults are shown"));
  EXPECT_EQ(dlg.edit(1004)->text(), "4010");
  EXPECT_EQ(dlg.edit(1695)->text(), "636");
  dlg.edit(1029)->setText("kept");
  // With the answer cleared the next click is a cancel: it empties the location but reads nothing
  // again, so the host typed just before survives.
  chooser_.answer.clear();
  QTest::mouseClick(dlg.browseLocation(), Qt::LeftButton);
  EXPECT_EQ(dlg.edit(1284)->text(), "");
  EXPECT_EQ(dlg.edit(1029)->text(), "kept");

  dlg.useSsl()->setChecked(true);
  chooser_.answer = "/stores/RIRurizStore";
  QTest::mouseClick(dlg.browseKeystore(), Qt::LeftButton);
  EXPECT_EQ(dlg.edit(1698)->text(), "/stores/RIRurizStore");
  EXPECT_TRUE(dlg.useSsl()->isChecked());
}

TEST_F(AgentStartupDlgTest, OkRefusesWhatIsIncompleteOrDiffers) {
  // This text is compared after every refusal, so a check that ran only after the file had been
  // written would fail the test.
  const std::string old_text = "SuperUser\tcn=a\t\"\"\nRoot\to=x\n";
  dir_.Write("kwep.config", old_text);
  struct Case {
    const char* what;
    std::vector<std::pair<int, std::string>> values;
    bool ssl;
    std::string message;
  };
  // Each case spoils one thing in an otherwise complete form, so the message can only come from
  // that rule. In the last case both fields hold the same non-ASCII text, which gets past the
  // comparison of the two passwords and reaches the character rule.
  const std::vector<Case> cases = {
      {"empty host", {{1029, ""}}, false,
       "Host must be set. Use Cancel if you do not want to save the settings!"},
      {"passwords differ in case", {{1005, "Secret"}, {1006, "secret"}}, false,
       "SuperUser Passwords are not identical"},
      {"SSL with an empty field", {{1698, ""}}, true,
       "\"Use SSL\" selected and one or more SSL fields are empty."},
      {"keystore passwords differ in case", {{1696, "Store"}, {1697, "store"}}, true,
       "\"Keystore / Truststore password\" and \"Keystore / Truststore password Confirm\"  do not match."},
      {"a password the file cannot hold", {{1005, "caf\xC3\xA9"}, {1006, "caf\xC3\xA9"}}, false,
       "Passwords may hold only printable ASCII characters, at most 255 of them."},
  };
  for (const Case& c : cases) {
    // A new dialog for each case keeps one case's values out of the next.
    CAgentStartupDlg dlg(prompt_, chooser_);
    dlg.SetLocation(dir_.path());
    dlg.LoadFields();
    Fill(dlg, {{1029, "ldap.host"}, {1005, "pw"}, {1006, "pw"}, {1004, "4010"}, {1695, "636"}, {1698, "/k"},
               {1696, "kp"}, {1697, "kp"}});
    dlg.useSsl()->setChecked(c.ssl);
    // The case's values go in after the valid ones and win: the first case turns "ldap.host" back
    // into an empty host.
    Fill(dlg, c.values);
    // Messages from loading are dropped here, so the count of one below covers OK alone.
    prompt_.asked.clear();
    EXPECT_FALSE(PressOk(dlg)) << c.what;
    ASSERT_EQ(prompt_.asked.size(), 1u) << c.what;
    EXPECT_EQ(prompt_.asked[0].text, c.message);
    EXPECT_EQ(prompt_.asked[0].icon, PromptIcon::kWarning);
    EXPECT_EQ(test::ReadFile(dir_.File("kwep.config")), old_text) << c.what;
  }
}

TEST_F(AgentStartupDlgTest, OkRewritesTheFileAndAFailedRewriteKeepsTheDialogOpen) {
  dir_.Write("kwep.config", "LocalPort\t4100\nRunSSLServer\ton\nLocalPortSSL\t4010\nkeystore\t/k\n");
  CAgentStartupDlg dlg(prompt_, chooser_);
  dlg.SetLocation(dir_.path());
  dlg.LoadFields();
  Fill(dlg, {{1029, "ldap.host"}, {1005, "pw"}, {1006, "pw"}});
  dlg.useSsl()->setChecked(false);
  ASSERT_TRUE(PressOk(dlg));
  // With SSL off the switch becomes "off" and the SSL port and keystore lines go, while LocalPort
  // stays. Host and password were filled in too, but the file has no line for them and the rewrite
  // adds none.
  EXPECT_EQ(test::ReadFile(dir_.File("kwep.config")), "LocalPort\t4100\nRunSSLServer\toff\n");

  CAgentStartupDlg missing(prompt_, chooser_);
  missing.SetLocation(dir_.File("gone"));
  // The host is needed to get as far as the file, since an empty one would be refused earlier with
  // another message. The two password fields are both empty and so count as identical.
  Fill(missing, {{1029, "ldap.host"}});
  EXPECT_FALSE(PressOk(missing));
  EXPECT_THAT(prompt_.asked.back().text, HasSubstr("Cannot read 'kwep.config' file: nothing was saved."));

  // A kwep.config that is there but cannot be read is said as such, never
  // as a file to be created, and stays as it is.
  std::filesystem::create_directories(dir_.File("unreadable/kwep.config"));
  // A directory in the file's place exists but cannot be read as a file, whatever rights the
  // test's user has.
  CAgentStartupDlg unreadable(prompt_, chooser_);
  unreadable.SetLocation(dir_.File("unreadable"));
  unreadable.LoadFields();
  EXPECT_THAT(prompt_.asked.back().text, HasSubstr("Cannot read 'kwep.config' file; it is left as it is"));
  Fill(unreadable, {{1029, "ldap.host"}});
  EXPECT_FALSE(PressOk(unreadable));
  EXPECT_TRUE(std::filesystem::is_directory(dir_.File("unreadable/kwep.config")));
  for (const auto& asked : prompt_.asked) EXPECT_EQ(asked.text.find("will be created"), std::string::npos);
}

TEST(TriggerStatusDlgTest, TheCurrentLineIsBoldWithAPointer) {
  CTriggerStatusDlg dlg;
  dlg.Open();
  EXPECT_EQ(dlg.windowTitle(), "Configure Trigger Status...");
  dlg.SetStep(4);
  EXPECT_TRUE(dlg.line(3)->font().bold());
  EXPECT_THAT(dlg.line(3)->text().toStdString(), HasSubstr("Commiting Trigger Settings"));
  EXPECT_FALSE(dlg.line(0)->font().bold());
  dlg.SetStep(5);
  EXPECT_EQ(dlg.line(0)->text(), "");
  EXPECT_TRUE(dlg.line(1)->font().bold());
  // A line that is not current carries its bare text, hence the exact comparison; the current one
  // also has the pointer and is matched by substring.
  EXPECT_EQ(dlg.line(3)->text(), "Committing Trigger Settings");
  dlg.SetStep(9);
  EXPECT_TRUE(dlg.line(1)->font().bold());
  dlg.Close();
  EXPECT_FALSE(dlg.isVisible());
}

// The agent is started with port 0 and reports the port it really got. The 8 is the length of "on
// port ", so "listening on port 40123" yields 40123.
int StartedPort(test::ChildProcess& agent) {
  agent.WaitForOutput("listening on port ", std::chrono::seconds(10));
  const std::string output = agent.Output();
  return std::stoi(output.substr(output.find("on port ") + 8));
}

// The outcome of Connect is kept before Close, which runs either way. A refused login leaves its
// message in the prompt, where the caller can look at it.
bool LogsIn(const std::string& password, int port, testing::RecordingPrompt& prompt) {
  CAgentInfo info;
  info.AgtHost = "127.0.0.1";
  info.SuperUser = "cn=admin,o=nimbrel";
  info.Password = password;
  CTriggerManager manager(info, prompt, port);
  const bool ok = manager.Connect();
  manager.Close();
  return ok;
}

TEST_F(AgentStartupDlgTest, TheAgentRestartedOnTheRewrittenFileTakesTheNewPassword) {
  QFile::copy(QString(VARNEL_PROGRAMS) + "/kwep.config", QString::fromStdString(dir_.File("kwep.config")));
  {
    test::ChildProcess agent({TRIGGER_AGENT_PROGRAM, "--port", "0", "--kwep-config", dir_.File("kwep.config")});
    EXPECT_TRUE(LogsIn("secret", StartedPort(agent), prompt_));  // the template's password
  }
  CAgentStartupDlg dlg(prompt_, chooser_);
  dlg.SetLocation(dir_.path());
  dlg.show();
  ASSERT_EQ(dlg.edit(1005)->text(), "secret");
  // The space, quotes and backslash would upset the quoted password field if they were written as
  // they are, so this checks the whole way from dialog through file to agent.
  Fill(dlg, {{1005, "n3w \"pass\\word\""}, {1006, "n3w \"pass\\word\""}});
  ASSERT_TRUE(PressOk(dlg));
  test::ChildProcess agent({TRIGGER_AGENT_PROGRAM, "--port", "0", "--kwep-config", dir_.File("kwep.config")});
  const int port = StartedPort(agent);
  EXPECT_TRUE(LogsIn("n3w \"pass\\word\"", port, prompt_));
  // The old password has to fail as well; otherwise an agent that accepts anything would pass.
  EXPECT_FALSE(LogsIn("secret", port, prompt_));
  EXPECT_THAT(prompt_.asked.back().text, HasSubstr("Exception occured"));
}

// Only the saving of the picture is checked, not what it looks like.
TEST_F(AgentStartupDlgTest, Screenshot) {
  QFile::copy(QString(VARNEL_PROGRAMS) + "/kwep.config", QString::fromStdString(dir_.File("kwep.config")));
  CAgentStartupDlg dlg(prompt_, chooser_);
  dlg.SetLocation(dir_.path());
  dlg.show();
  dlg.useSsl()->setChecked(true);
  dlg.edit(1698)->setText("RIRurizStore");
  dlg.adjustSize();
  // Saving a pixmap does not create missing folders, so the target folder is made first.
  QDir().mkpath(VARNEL_SCREENSHOTS);
  EXPECT_TRUE(dlg.grab().save(QString(VARNEL_SCREENSHOTS) + "/agent_startup_dlg.png"));
}

}  // namespace
}  // namespace nim::varnel

int main(int argc, char** argv) {
  // Qt picks its platform when the QApplication is constructed, so this has to come before it. A
  // platform already set in the environment is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Declared before the application, so it is destroyed after it and lasts through all the tests.
  const nim::test::ScopedRuntimeDir runtime;
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

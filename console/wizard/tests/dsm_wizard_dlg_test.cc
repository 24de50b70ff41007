/*
 * Drives the wizard dialog and its pages through real Qt mouse and keyboard events, against served
 * configuration services, a recording prompt and a scripted clock. Opening a page goes through the
 * dialog's runDialog hook, which each test replaces with a function that fills in the page and
 * returns its result, so no modal loop blocks the run. Results are read from the list's columns,
 * the model's entries and the stored configurations. The screenshot parts need a visible platform
 * and are left out on the offscreen one.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTest>
#include <QTreeWidget>

#include <QLabel>
#include <fstream>
#include <iterator>

#include "dib.h"
#include <QProgressBar>

#include "creating_dsms_dlg.h"
#include "dsm_wizard.h"
#include "messaging_dlg.h"
#include "pbx_server_dlg.h"
#include "voice_mail_dlg.h"
#include "protocol/text_scrambler.h"
#include "support/runtime_dir.h"
#include "recording_prompt.h"
#include "wizard_fakes.h"

namespace nim::varnel {
namespace {

using Lines = std::vector<std::string>;

// Stores one DSM of each kind before a test starts. The dialog gets pointers to the prompt, rights
// and clock held here, so it must be destroyed first; as a local of the test body it is.
class DSMWizardDlgTest : public ::testing::Test {
 protected:
  DSMWizardDlgTest() {
    testing::SetWizardRight(rights_, true);
    // The password is stored scrambled, as the reading code expects; the Edit test checks that it
    // appears as plain "pw".
    services_.config.Store("Korvath_1", {"[_Includes_]", "Include0=_QDL30_Root", "[_connection_]", "login=craft",
                                         "port=5023", "Server=10.20.0.7", "protocol=telnet",
                                         "@KORV_PW=" + protocol::ScrambleText("pw"), "Comment=head office"});
    services_.config.Store("Vomax_2", {"Include0=_SolvaneRoot", "Server=vm.corp.example", "Comment=voice mail"});
    services_.config.Store("Tessa_3", {"include0=_TslMsgRoot", "Server=um.corp.example", "Port=389"});
    services_.config.Store("PrimaryLDAP", {"Include0=_dorez", "Server=ldap.corp.example", "Port=636"});
  }
  std::unique_ptr<CDSMWizard> Open(const CDib* picture = nullptr) {
    DSMWizardPorts ports = services_.Ports(&prompt_, &rights_);
    // The scripted clock records pauses instead of waiting, which spares the run the four seconds
    // of the closing text.
    ports.clock = &clock_;
    auto dlg = std::make_unique<CDSMWizard>(ports, nullptr, picture);
    dlg->InitDialog();
    dlg->show();
    return dlg;
  }
  // A check box or radio button is clicked on its indicator, at its left.
  static void ClickBox(QWidget* box) { QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2)); }
  // Reads the rows in displayed order, which differs from the order in the model's entries.
  static Lines Column(QTreeWidget* list, int column) {
    Lines texts;
    for (int r = 0; r < list->topLevelItemCount(); ++r) texts.push_back(list->topLevelItem(r)->text(column).toStdString());
    return texts;
  }

  // Adds a voice-mail entry through its page.
  static void AddVoiceMail(CDSMWizard& dlg, const std::string& name) {
    // The name is captured by value because the hook stays in the dialog after this function has
    // returned, when a temporary string behind the reference would be gone.
    dlg.runDialog = [name](QDialog& dialog) {
      // A cast to a reference throws if the wizard opens a different page, so a wrong page fails
      // the test at once.
      auto& page = dynamic_cast<CVoiceMailSystemDlg&>(dialog);
      for (const auto& [id, text] : std::vector<std::pair<int, std::string>>{
               {1678, name}, {1012, "vm.corp"}, {202, "admin"}, {203, "pw"}, {204, "pw"}}) {
        QTest::keyClicks(qobject_cast<QLineEdit*>(page.control(id)), QString::fromStdString(text));
      }
      QTest::mouseClick(page.control(1663), Qt::LeftButton);
      return page.result();
    };
    // After an Add the first item, DOREZ, is selected, which turns Add off.
    dlg.list()->setCurrentItem(dlg.list()->topLevelItem(1));
    // This radio button makes Add open the voice-mail page; the one checked at the start leads to
    // the PBX page.
    ClickBox(dlg.control(1676));
    QTest::mouseClick(dlg.control(1666), Qt::LeftButton);
  }

  testing::RecordingPrompt prompt_;
  testing::ScriptedClock clock_;
  testing::ServedWizardServices services_;
  CSecurityRights rights_;
};

TEST_F(DSMWizardDlgTest, KeyboardSelectionDrivesTheButtonsAndTheRadioButtons) {
  auto dlg = Open();
  QTreeWidget* list = dlg->list();
  // The stored name PrimaryLDAP is listed as DOREZ, which also sorts it ahead of Korvath_1.
  EXPECT_EQ(Column(list, 0), (Lines{"DOREZ", "Korvath_1", "Tessa_3", "Vomax_2"}));
  EXPECT_TRUE(qobject_cast<QRadioButton*>(dlg->control(1675))->isChecked());
  EXPECT_TRUE(dlg->control(1176)->isEnabled());
  EXPECT_GT(list->columnWidth(2), list->columnWidth(3));

  list->setFocus();
  QTest::keyClick(list, Qt::Key_Down);  // the first row: DOREZ
  ASSERT_EQ(dlg->model().selected, 0);
  // With DOREZ selected, Add and two more buttons are off and the radio button 1701 is checked.
  EXPECT_FALSE(dlg->control(1666)->isEnabled());
  EXPECT_FALSE(dlg->control(1175)->isEnabled());
  EXPECT_FALSE(dlg->control(1174)->isEnabled());
  EXPECT_TRUE(qobject_cast<QRadioButton*>(dlg->control(1701))->isChecked());
  QTest::keyClick(list, Qt::Key_Down);
  EXPECT_EQ(dlg->model().selected, 1);
  EXPECT_TRUE(dlg->control(1666)->isEnabled() && dlg->control(1174)->isEnabled());
  // The radio button alone can turn Add off: Korvath_1 is still selected here, and choosing 1676
  // turns Add on again.
  ClickBox(dlg->control(1701));
  EXPECT_FALSE(dlg->control(1666)->isEnabled());
  ClickBox(dlg->control(1676));
  EXPECT_TRUE(dlg->control(1666)->isEnabled());
}

TEST_F(DSMWizardDlgTest, AddRunsThePbxPageAndTheNewEntryIsListedNotSaved) {
  auto dlg = Open();
  int pages = 0;
  dlg->runDialog = [&](QDialog& dialog) {
    auto& page = dynamic_cast<CPBXServerDlg&>(dialog);
    ++pages;
    auto edit = [&](int id) { return qobject_cast<QLineEdit*>(page.control(id)); };
    // The port and release are the defaults that PBXServerPage::Open sets for Add.
    EXPECT_EQ(edit(1658)->text(), "5023");
    EXPECT_EQ(qobject_cast<QComboBox*>(page.control(1679))->currentText(), "QDL 3.0");
    QTest::keyClicks(edit(1678), "Branch_Office_9");  // cut at 11 characters
    EXPECT_EQ(edit(1678)->text(), "Branch_Offi");
    // The typed text lands behind the default port: the "x" is refused and the "1" turns 5023 into
    // 50231.
    QTest::keyClicks(edit(1658), "x1");  // digits only
    EXPECT_EQ(edit(1658)->text(), "50231");
    // Ticking SSH discards the typed 50231 in favour of 5022. The name typed earlier survives,
    // because the dialog pulls all its fields before showing them again.
    ClickBox(page.control(1181));
    EXPECT_EQ(edit(1658)->text(), "5022");
    QTest::keyClicks(edit(1657), "10.9.9.9");
    QTest::keyClicks(edit(1659), "craft");
    QTest::keyClicks(edit(1660), "pw");
    EXPECT_EQ(edit(1660)->echoMode(), QLineEdit::Password);
    // A blank confirmation keeps the page open with its box.
    QTest::mouseClick(page.control(1664), Qt::LeftButton);
    // With no VLK key given, a password without its confirmation counts as a blank field, so this
    // text appears and not the one about fields that do not match.
    EXPECT_EQ(prompt_.asked.back().text, WizardString(kTextPbxFieldBlank));
    // Rejected is also the result of a dialog that nobody has closed yet, so this shows that Done
    // did not accept.
    EXPECT_EQ(page.result(), QDialog::Rejected);
    QTest::keyClicks(edit(1684), "pw");
    QTest::mouseClick(page.control(1664), Qt::LeftButton);
    return page.result();
  };
  QTest::mouseClick(dlg->control(1666), Qt::LeftButton);
  EXPECT_EQ(pages, 1);
  QTreeWidget* list = dlg->list();
  // The new entry sorts to the top of the list, while in the model it stands last; hence row 0
  // here and entries.back() below.
  EXPECT_EQ(Column(list, 0), (Lines{"Branch_Offi", "DOREZ", "Korvath_1", "Tessa_3", "Vomax_2"}));
  EXPECT_EQ(Column(list, 6)[0], "NOT Saved");
  EXPECT_EQ(Column(list, 2)[0], "10.9.9.9");
  EXPECT_EQ(Column(list, 3)[0], "5022");
  EXPECT_EQ(list->currentItem(), list->topLevelItem(0));
  EXPECT_TRUE(dlg->model().entries.back().useSSH);

  // Esc asks about the unsaved DSM; No keeps the wizard open.
  prompt_.answers = {PromptAnswer::kNo};
  QTest::keyClick(dlg.get(), Qt::Key_Escape);
  EXPECT_TRUE(dlg->isVisible());
  EXPECT_EQ(prompt_.asked.back().text, WizardString(kTextUnsavedExit));
  QTest::mouseClick(dlg->control(1177), Qt::LeftButton);  // the prompt now answers yes
  EXPECT_FALSE(dlg->isVisible());
}

TEST_F(DSMWizardDlgTest, EditShowsTheStoredValuesAndACancelChangesNothing) {
  auto dlg = Open();
  dlg->list()->setCurrentItem(dlg->list()->topLevelItem(1));
  dlg->runDialog = [&](QDialog& dialog) {
    auto& page = dynamic_cast<CPBXServerDlg&>(dialog);
    auto text = [&](int id) { return qobject_cast<QLineEdit*>(page.control(id))->text().toStdString(); };
    EXPECT_EQ(text(1678), "Korvath_1");
    // One stored password fills both fields, so an Edit that leaves it alone passes the
    // confirmation check.
    EXPECT_EQ(text(1660), "pw");
    EXPECT_EQ(text(1684), "pw");
    EXPECT_EQ(text(1669), "head office");
    EXPECT_EQ(text(1657), "10.20.0.7");
    return static_cast<int>(QDialog::Rejected);
  };
  // A full copy, so that the comparison after the cancelled page covers every entry.
  const DSMWizardEntries before = dlg->model().entries;
  QTest::mouseClick(dlg->control(1178), Qt::LeftButton);
  EXPECT_EQ(dlg->model().entries, before);
  EXPECT_EQ(dlg->list()->currentItem(), dlg->list()->topLevelItem(1));
  // With only saved entries Exit closes without a question.
  prompt_.asked.clear();
  QTest::mouseClick(dlg->control(1177), Qt::LeftButton);
  EXPECT_FALSE(dlg->isVisible());
  EXPECT_TRUE(prompt_.asked.empty());
}

TEST_F(DSMWizardDlgTest, FinishShowsItsProgressAndEscStopsBeforeTheNextDSM) {
  auto dlg = Open();
  for (const char* name : {"Vm_a", "Vm_b", "Vm_c"}) AddVoiceMail(*dlg, name);
  // Four stored DSMs and the three just added.
  ASSERT_EQ(dlg->list()->topLevelItemCount(), 7);
  std::vector<int> barAtRefresh;
  CCreatingDSMsDlg* progress = nullptr;
  // The view is refreshed once for each DSM created, which makes the hook a place to look at the
  // progress dialog in the middle of Finish.
  services_.view.onRefresh = [&] {
    progress = dlg->findChild<CCreatingDSMsDlg*>();
    ASSERT_NE(progress, nullptr);
    EXPECT_TRUE(progress->isVisible());
    // Each DSM takes 13 steps of the bar, so three unsaved ones give 39; the saved ones add
    // nothing.
    EXPECT_EQ(progress->bar()->maximum(), 39);
    // The vector's size before the push is the number of DSMs already seen: 0 gives Vm_a, 1 gives
    // Vm_b.
    EXPECT_EQ(progress->text()->text().toStdString(),
              "Creating configuration for and registering Vm_" + std::string(1, 'a' + barAtRefresh.size()) + "...");
    barAtRefresh.push_back(progress->bar()->value());
    // Esc while the second DSM is being created.
    if (barAtRefresh.size() == 2) QTest::keyClick(progress, Qt::Key_Escape);
  };
  QTest::mouseClick(dlg->control(1176), Qt::LeftButton);
  // Two refreshes only: Esc came during the second DSM, which was still completed, and Vm_c was
  // never started.
  EXPECT_EQ(barAtRefresh, (std::vector<int>{13, 26}));
  EXPECT_TRUE(clock_.pauses.empty());  // cancelled: no closing text
  // Vm_c is listed before Vomax_2.
  EXPECT_EQ(Column(dlg->list(), 6), (Lines{"Saved", "Saved", "Saved", "Saved", "Saved", "NOT Saved", "Saved"}));

  // Finish again creates the last one and shows the closing text for 4 s.
  services_.view.onRefresh = [&] {
    progress = dlg->findChild<CCreatingDSMsDlg*>();
    ASSERT_NE(progress, nullptr);
    // Only Vm_c is left unsaved, so the range shrinks to a single share of 13.
    EXPECT_EQ(progress->bar()->maximum(), 13);
    EXPECT_EQ(progress->bar()->value(), 13);
    EXPECT_EQ(progress->text()->text(), "Creating configuration for and registering Vm_c...");
  };
  // The pause is the one moment when the closing text can be seen, as the progress dialog belongs
  // to the running Finish.
  clock_.onPause = [&] {
    EXPECT_EQ(dlg->findChild<CCreatingDSMsDlg*>()->text()->text(), "DSM Registration Complete.");
  };
  QTest::mouseClick(dlg->control(1176), Qt::LeftButton);
  EXPECT_EQ(clock_.pauses, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(4000)}));
  // Row 5 is Vm_c, behind DOREZ, Korvath_1, Tessa_3, Vm_a and Vm_b.
  EXPECT_EQ(Column(dlg->list(), 6)[5], "Saved");
  ASSERT_NE(services_.config.Find("Vm_c"), nullptr);
  // The password was typed as plain "pw" and has to reach the service scrambled, on the last line
  // of the configuration.
  EXPECT_EQ(services_.config.Find("Vm_c")->back(), "@SOLVANE_PWD=" + protocol::ScrambleText("pw"));
  EXPECT_TRUE(prompt_.asked.empty());
}

TEST_F(DSMWizardDlgTest, TheDorezPageAndItsScreenshot) {
  auto dlg = Open();
  dlg->list()->setCurrentItem(dlg->list()->topLevelItem(0));
  bool taken = false;
  dlg->runDialog = [&](QDialog& dialog) {
    auto& page = dynamic_cast<CMessagingSystemDlg&>(dialog);
    EXPECT_EQ(page.windowTitle(), "DSM Wizard  -  DOREZ");
    // The page was opened for the entry PrimaryLDAP, yet it shows DOREZ, in a field that cannot be
    // edited.
    EXPECT_EQ(qobject_cast<QLineEdit*>(page.control(1678))->text(), "DOREZ");
    EXPECT_FALSE(page.control(1678)->isEnabled());
    EXPECT_FALSE(page.control(1630)->isEnabled());
    EXPECT_TRUE(qobject_cast<QLabel*>(page.control(1700))->text().isEmpty());
    EXPECT_TRUE(qobject_cast<QLabel*>(page.control(1699))->text().contains("LDAP administrator"));
    EXPECT_FALSE(page.control(1667)->isEnabled());
    // Ticking SSL enables the certificate controls, which were off because the stored entry has no
    // Use_SSL line.
    ClickBox(page.control(1181));
    EXPECT_TRUE(page.control(1667)->isEnabled() && page.control(1670)->isEnabled() && page.control(1694)->isEnabled());
    // Host and port are already filled from the stored entry, so only the base, login, passwords
    // and certificate are typed. The polling period may stay blank in LDAP mode.
    QTest::keyClicks(qobject_cast<QLineEdit*>(page.control(1689)), "o=corp");
    QTest::keyClicks(qobject_cast<QLineEdit*>(page.control(1661)), "cn=admin");
    QTest::keyClicks(qobject_cast<QLineEdit*>(page.control(1683)), "pw");
    QTest::keyClicks(qobject_cast<QLineEdit*>(page.control(1690)), "pw");
    // The file need not exist: Done asks only for a certificate that is not blank, and the test
    // for an existing file belongs to Browse.
    QTest::keyClicks(qobject_cast<QLineEdit*>(page.control(1670)), "/etc/ssl/ca.pem");
    if (QGuiApplication::platformName() != "offscreen") {
      page.show();
      EXPECT_TRUE(QTest::qWaitForWindowExposed(&page));
      QTest::qWait(200);
      QDir().mkpath(VARNEL_SCREENSHOTS);
      taken = page.screen()->grabWindow(page.winId()).toImage().save(QString(VARNEL_SCREENSHOTS) + "/dsm_wizard_dorez.png");
    }
    QTest::mouseClick(page.control(1665), Qt::LeftButton);
    return page.result();
  };
  QTest::mouseClick(dlg->control(1178), Qt::LeftButton);
  // The model keeps the entry under its configuration name, so the search uses PrimaryLDAP
  // although the list shows DOREZ.
  const DSMWizardEntry& dorez = *std::find_if(dlg->model().entries.begin(), dlg->model().entries.end(),
                                              [](const DSMWizardEntry& e) { return e.name == "PrimaryLDAP"; });
  EXPECT_EQ(dorez.kind, KIND_LDAP);
  EXPECT_TRUE(dorez.useSSL);
  EXPECT_EQ(dorez.certificate, "/etc/ssl/ca.pem");
  EXPECT_EQ(dorez.status, EntryStatus::kNotSaved);
  EXPECT_EQ(Column(dlg->list(), 0)[0], "DOREZ");
  EXPECT_EQ(Column(dlg->list(), 6)[0], "NOT Saved");
  if (QGuiApplication::platformName() != "offscreen") {
    EXPECT_TRUE(taken);
  }
}

TEST_F(DSMWizardDlgTest, Screenshot) {
  if (QGuiApplication::platformName() == "offscreen") GTEST_SKIP() << "taken on a real X server";
  // Binary mode keeps the picture's bytes free of line-end translation.
  std::ifstream file(WIZARD_PICTURE, std::ios::binary);
  // Declared before the dialog, which receives a pointer to it, and therefore destroyed after it.
  CDib picture;
  ASSERT_EQ(picture.LoadFile(std::string(std::istreambuf_iterator<char>(file), {})), DibReadResult::kOk);
  auto dlg = Open(&picture);
  dlg->list()->setCurrentItem(dlg->list()->topLevelItem(1));
  // Grabbing the screen before the window is exposed could catch an unpainted area.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
  QTest::qWait(200);
  QImage image = dlg->screen()->grabWindow(dlg->winId()).toImage();
  // Where the screen cannot be grabbed the image is null, and the widget is rendered directly
  // instead.
  if (image.isNull()) image = dlg->grab().toImage();
  QDir().mkpath(VARNEL_SCREENSHOTS);
  EXPECT_TRUE(image.save(QString(VARNEL_SCREENSHOTS) + "/dsm_wizard.png"));
  EXPECT_GE(image.width(), 600);
}

}  // namespace
}  // namespace nim::varnel

int main(int argc, char** argv) {
  // Has to come before QApplication, which chooses its platform while being constructed. A value
  // already set is kept, so the screenshots can be taken by naming another platform.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Constructed before the application and so destroyed after it, covering its whole lifetime.
  const nim::test::ScopedRuntimeDir runtime;
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

/*
 * Runs the message log dialog against real log files in a temporary folder and a configuration
 * manager served through the test ORB. The dialog takes log names from the manager and filters
 * from the settings file, loads the chosen log while the event loop keeps running, and puts the
 * matching entries into a model that the tests read. Since a load ends some time after it was
 * asked for, tests wait on the count of loads shown before they look at rows. Prompts are recorded
 * throughout, and detail windows too unless a test wants the real one.
 */
#include "message_log_dlg.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QApplication>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "message_detail_dlg.h"
#include "orb_session.h"
#include "rich_edit_ex.h"
#include "recording_prompt.h"
#include "scripted_admin.h"
#include "settings.h"
#include "support/folder_lock.h"
#include "support/hung_ini_writer.h"
#include "support/temp_dir.h"
#include "support/test_orb.h"
#include "support/this_process.h"
#include "varnel_client_doc.h"

namespace nim::varnel {
namespace {

using namespace std::chrono_literals;

// Adds a scripted purge to the configuration manager: a count of calls, the answer to give and a
// fault to raise.
class PurgingConfigMgr : public testing::ScriptedConfigMgr {
 public:
  CORBA::Boolean ClearGWMsgLog() override {
    // Counted before the fault is raised, so a call that ends in an exception still counts as
    // sent.
    ++clearCalls;
    nim::test::RaiseFault(clearFault);
    return clearAnswer.load();
  }
  std::atomic<int> clearCalls{0};
  std::atomic<bool> clearAnswer{true};
  nim::test::FakeFault clearFault = nim::test::FakeFault::kNone;
};

// What the dialog passed on to be shown. For the full view content is the path of the log file;
// for a single entry it is the text of the message itself.
struct DetailShown {
  std::string content;
  bool singleEntry;
  std::string logName;
};

class MessageLogDlgTest : public ::testing::Test {
 protected:
  MessageLogDlgTest()
      : dir_("msglog"), session_(&prompt_, &clock_), doc_(dir_.File("varnel.ini"), session_, prompt_) {
    PortableServer::POA_ptr poa = nim::test::RootPoa();
    id_ = poa->activate_object(&service_);
    CORBA::Object_var object = poa->id_to_reference(id_.in());
    mgr_ = Nim::ConfigMgr::_narrow(object.in());
    // These two names lead the list of logs. The dialog adds VODUD and ZURA by itself.
    service_.definedDS = {testing::MakeDSM("dsmA"), testing::MakeDSM("LDAP1")};
    DefineRights(rights_);
    AllowAll(true);
    // Four entries on five lines. An entry starts at a tag at the head of a line, so "badly"
    // continues the third one. The second quotes "-W:" inside its text, which matters to the type
    // filter, and the last has blanks after its transaction ID, which must not show up in the
    // column.
    dir_.Write("dsmA.log",
               "-I:01/02/24-10:00:00 started|DSM|dsmA|TID:1\n"
               "-E:01/02/24-10:00:01 peer said -W:late|DSM|dsmA|TID:2\n"
               "-E:01/02/24-10:00:02 broke\n"
               "badly|DSM|dsmA|TID:3\n"
               "-W:01/02/24-10:00:03 odd|DSM|dsmA|TID:4  \n");
  }
  // Runs before the members are destroyed, so the servant has left the POA by the time service_
  // goes away.
  ~MessageLogDlgTest() override { nim::test::RootPoa()->deactivate_object(id_.in()); }

  void AllowAll(bool allowed) {
    std::deque<RightInfo> logs;
    // Collect fills a separate list; changing it has no effect on the rights until each entry is
    // handed back with SetAllowed.
    rights_.Collect("LOGS", &logs);
    for (RightInfo& right : logs) {
      right.allowed = allowed;
      rights_.SetAllowed(right);
    }
  }

  // `recordDetails`: the detail windows are recorded instead of shown.
  std::unique_ptr<CMessageLogDlg> Make(CVarnelClientDoc* doc, bool recordDetails = true) {
    // The dialog is returned unshown, because the first load starts with show(). Whatever that
    // load depends on, such as linePause, has to be set between Make and show; Open is for tests
    // with nothing to add.
    auto dlg = std::make_unique<CMessageLogDlg>(doc, prompt_);
    dlg->settingsPath = dir_.File("varnel.ini");
    dlg->logFolder = dir_.path();
    dlg->rights = &rights_;
    // Keeps the time for which "No Entries found." stays up short, as the tests wait for it to
    // pass.
    dlg->noEntriesTime = 50ms;
    // A plain _ptr without a reference of its own; mgr_ owns the object and outlives the dialogs,
    // which are locals of the tests.
    Nim::ConfigMgr_ptr mgr = mgr_.in();
    dlg->configMgr = [mgr] { return mgr; };
    if (recordDetails) {
      // Stands in for the modal detail window, which would otherwise block the click that opened
      // it.
      dlg->showDetail = [this](const std::string& content, bool single, const std::string& name) {
        details_.push_back({content, single, name});
      };
    }
    return dlg;
  }
  std::unique_ptr<CMessageLogDlg> Open(CVarnelClientDoc* doc) {
    auto dlg = Make(doc);
    dlg->show();
    return dlg;
  }
  std::unique_ptr<CMessageLogDlg> Open() { return Open(&doc_); }

  static bool WaitForRows(CMessageLogDlg& dlg, int shown) {
    // The count runs over the whole life of the dialog and is not reset: wait for 1 after opening,
    // for 2 after the next change of filter. Events are processed during the wait, which a load
    // needs to deliver its rows.
    return QTest::qWaitFor([&] { return dlg.loadsShown() >= shown; }, 10000);
  }
  // Takes a pointer to the wanted field and returns its values from top to bottom as the model
  // holds them.
  static std::vector<std::string> Column(const CMessageLogDlg& dlg, std::string LogRow::*field) {
    std::vector<std::string> texts;
    for (const LogRow& row : dlg.rowsModel().rows()) texts.push_back(row.*field);
    return texts;
  }
  static QComboBox* Combo(CMessageLogDlg& dlg, int id) { return qobject_cast<QComboBox*>(dlg.control(id)); }
  static QPushButton* Button(CMessageLogDlg& dlg, int id) { return qobject_cast<QPushButton*>(dlg.control(id)); }
  // "No Entries found." shows, then an empty list and the loading text again.
  static void ExpectNoEntries(CMessageLogDlg& dlg) {
    // Checks two states in turn, so it must be called while the note is still to come or still up.
    // A failed ASSERT ends this helper and not the test that called it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.note()->text() == "No Entries found."; }, 10000));
    EXPECT_TRUE(dlg.note()->isVisible());
    EXPECT_FALSE(dlg.list()->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.list()->isVisible(); }, 10000));
    EXPECT_FALSE(dlg.note()->isVisible());
    EXPECT_EQ(dlg.note()->text(), "Loading data. Please wait...");
    EXPECT_EQ(dlg.rowsModel().rowCount(), 0);
  }

  // The order matters, as members are built in the order of declaration: session_ takes the prompt
  // and the clock, and doc_ takes the folder and the session.
  nim::test::TempDir dir_;
  testing::RecordingPrompt prompt_;
  testing::ScriptedClock clock_;
  COrbSession session_;
  CVarnelClientDoc doc_;
  PurgingConfigMgr service_;
  PortableServer::ObjectId_var id_;
  Nim::ConfigMgr_var mgr_;
  CSecurityRights rights_;
  std::vector<DetailShown> details_;
};

TEST_F(MessageLogDlgTest, ListsTheFirstLogNewestFirstInFiveColumns) {
  auto dlg = Open();
  ASSERT_TRUE(WaitForRows(*dlg, 1));
  QComboBox* names = Combo(*dlg, CMessageLogDlg::kLogNameId);
  QStringList listed;
  for (int i = 0; i < names->count(); ++i) listed << names->itemText(i);
  EXPECT_EQ(listed, (QStringList{"dsmA", "LDAP1", "VODUD", "ZURA"}));
  EXPECT_EQ(names->currentText(), "dsmA");
  // The file runs from TID:1 to TID:4 and the list turns it round. Row 1 is thus the third entry,
  // whose message keeps the break between its two lines.
  EXPECT_EQ(Column(*dlg, &LogRow::transactionId), (std::vector<std::string>{"TID:4", "TID:3", "TID:2", "TID:1"}));
  EXPECT_EQ(Column(*dlg, &LogRow::message)[1], "broke\nbadly");
  const auto& model = dlg->rowsModel();
  EXPECT_EQ(model.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), "Timestamp");
  EXPECT_EQ(model.headerData(3, Qt::Horizontal, Qt::DisplayRole).toString(), "Transaction ID");
  EXPECT_EQ(model.data(model.index(0, 0), Qt::DisplayRole).toString(), "01/02/24-10:00:03");
  EXPECT_TRUE(qobject_cast<QRadioButton*>(dlg->control(CMessageLogDlg::kDetailId))->isChecked());
  EXPECT_TRUE(prompt_.asked.empty());
}

TEST_F(MessageLogDlgTest, TheTypeFilterPicksEntriesAndComesFromTheSettings) {
  // Written in lower case on purpose: the stored value still has to select the entry
  // "Informational".
  ASSERT_TRUE(WriteSetting(dir_.File("varnel.ini"), "logs", "type", "informational", nullptr));
  auto dlg = Open();
  ASSERT_TRUE(WaitForRows(*dlg, 1));
  EXPECT_EQ(Combo(*dlg, CMessageLogDlg::kTypeId)->currentText(), "Informational");
  // The error entry quoting a warning is informational too.
  EXPECT_EQ(Column(*dlg, &LogRow::transactionId), (std::vector<std::string>{"TID:4", "TID:2", "TID:1"}));
  // Error yields TID:3 and TID:2. TID:2 passed the previous filter as well, because of the "-W:"
  // it quotes, while TID:3 has no such mark and did not.
  Combo(*dlg, CMessageLogDlg::kTypeId)->setCurrentText("Error");
  ASSERT_TRUE(WaitForRows(*dlg, 2));
  EXPECT_EQ(Column(*dlg, &LogRow::transactionId), (std::vector<std::string>{"TID:3", "TID:2"}));
}

TEST_F(MessageLogDlgTest, AMissingLogShowsNoEntriesFoundThenAnEmptyList) {
  auto dlg = Open();
  ASSERT_TRUE(WaitForRows(*dlg, 1));
  // No file was written for this log, so the load has nothing to read.
  Combo(*dlg, CMessageLogDlg::kLogNameId)->setCurrentText("ZURA");
  ExpectNoEntries(*dlg);
}

TEST_F(MessageLogDlgTest, AfterListDefinedDSFailedNoLogIsChosenAndNothingIsFound) {
  // The manager refuses to list its names. The combo box is then left without a choice, index -1,
  // and even the names the dialog adds itself are not selected.
  service_.listDefinedDSFault = nim::test::FakeFault::kNoPermission;
  auto dlg = Open();
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_EQ(prompt_.asked[0].text, "IDL:omg.org/CORBA/NO_PERMISSION:1.0");
  EXPECT_EQ(prompt_.asked[0].icon, PromptIcon::kWarning);
  EXPECT_EQ(Combo(*dlg, CMessageLogDlg::kLogNameId)->currentIndex(), -1);
  ExpectNoEntries(*dlg);
  // Refreshing with no log chosen has to take the same path again, note first and then the empty
  // list.
  QTest::mouseClick(Button(*dlg, CMessageLogDlg::kRefreshId), Qt::LeftButton);
  ExpectNoEntries(*dlg);
}

TEST_F(MessageLogDlgTest, FullViewShowsTheFileAndComesBackToDetailWithoutReloading) {
  auto dlg = Open();
  ASSERT_TRUE(WaitForRows(*dlg, 1));
  auto* full = qobject_cast<QRadioButton*>(dlg->control(CMessageLogDlg::kFullId));
  QTest::mouseClick(full, Qt::LeftButton);
  ASSERT_EQ(details_.size(), 1u);
  EXPECT_EQ(details_[0].content, dir_.File("dsmA.log"));
  EXPECT_FALSE(details_[0].singleEntry);
  EXPECT_EQ(details_[0].logName, "dsmA");
  // Full view is a momentary choice: once the file has been shown, the selection springs back to
  // Detail.
  EXPECT_TRUE(qobject_cast<QRadioButton*>(dlg->control(CMessageLogDlg::kDetailId))->isChecked());
  EXPECT_TRUE(dlg->list()->isVisible());
  EXPECT_FALSE(dlg->note()->isVisible());
  // Gives an unwanted reload time to finish, which would raise the count to 2.
  QTest::qWait(50);
  EXPECT_EQ(dlg->loadsShown(), 1);
  EXPECT_EQ(dlg->rowsModel().rowCount(), 4);
  // The server logs show under their capital names.
  Combo(*dlg, CMessageLogDlg::kLogNameId)->setCurrentText("VODUD");
  // There is no vodud.log in the folder, yet its path is passed on all the same. The file name is
  // in lower case, the name for the title in capitals.
  QTest::mouseClick(full, Qt::LeftButton);
  ASSERT_EQ(details_.size(), 2u);
  EXPECT_EQ(details_[1].content, dir_.File("vodud.log"));
  EXPECT_EQ(details_[1].logName, "VODUD");
}

TEST_F(MessageLogDlgTest, FullViewOpensTheMessageDetailOnTheWholeFile) {
  auto dlg = Make(&doc_, false);
  dlg->show();
  ASSERT_TRUE(WaitForRows(*dlg, 1));
  QString title;
  QString text;
  // Queued before the click, because the click does not return until the modal detail window has
  // closed. The lambda runs in that window's event loop and has to close it itself.
  QTimer::singleShot(0, [&] {
    auto* detail = dynamic_cast<CMessageDetailDlg*>(QApplication::activeModalWidget());
    ASSERT_NE(detail, nullptr);
    title = detail->windowTitle();
    // The detail window loads its file after it has opened, so the text is read once the view is
    // enabled and loading is over.
    EXPECT_TRUE(QTest::qWaitFor([&] { return detail->view()->isEnabled() && !detail->loading(); }, 10000));
    text = detail->view()->toPlainText();
    QTest::keyClick(detail, Qt::Key_Escape);
  });
  QTest::mouseClick(dlg->control(CMessageLogDlg::kFullId), Qt::LeftButton);
  EXPECT_EQ(title, "Full View - All Log Entries:  dsmA");
  EXPECT_TRUE(text.startsWith("-I:01/02/24-10:00:00 started|DSM|dsmA|TID:1\n-E:"));
  EXPECT_TRUE(qobject_cast<QRadioButton*>(dlg->control(CMessageLogDlg::kDetailId))->isChecked());
  EXPECT_EQ(dlg->rowsModel().rowCount(), 4);
}

TEST_F(MessageLogDlgTest, ARefreshDuringASlowLoadLeavesOnlyTheNewerRows) {
  std::string slow;
  for (int i = 0; i < 400; ++i) slow += "-E:01/02/24-10:00:00 old|DSM|dsmA|TID:" + std::to_string(i) + "\n";
  dir_.Write("dsmA.log", slow);
  auto dlg = Make(&doc_);
  // Stretches the first load well past the 30 ms waited below, so that it is still running when
  // Refresh is clicked.
  dlg->linePause = 5ms;
  dlg->show();
  QTest::qWait(30);
  EXPECT_EQ(dlg->loadsShown(), 0);
  dir_.Write("dsmA.log", "-E:01/02/24-10:00:00 new|DSM|dsmA|TID:1\n");
  // Set back before the click, so that the second load runs at full speed.
  dlg->linePause = 0ms;
  QTest::mouseClick(Button(*dlg, CMessageLogDlg::kRefreshId), Qt::LeftButton);
  ASSERT_TRUE(WaitForRows(*dlg, 1));
  // Time for the older load to deliver late rows. The count must stay at 1 and the list must hold
  // just "new", so an overtaken load is neither shown nor counted.
  QTest::qWait(100);
  EXPECT_EQ(dlg->loadsShown(), 1);
  EXPECT_EQ(Column(*dlg, &LogRow::message), std::vector<std::string>{"new"});
}

using nim::test::PeakResidentKb;

// A 300 MB line (a sparse file) neither holds Close nor the memory it would
// take whole: the loader reads in pieces and hears the stop between them.
TEST_F(MessageLogDlgTest, CloseStopsTheLoadOfAHugeLinePromptly) {
  const std::string path = dir_.File("dsmA.log");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "-E:01/02/24-10:00:00 huge";
  std::filesystem::resize_file(path, 300L * 1024 * 1024);
  // The peak never falls during the life of the process, so the difference also catches memory
  // that was taken and given back before the check.
  const long before = PeakResidentKb();
  auto dlg = Make(&doc_);
  dlg->linePause = 20ms;  // thousands of pieces: minutes, unless the stop is heard
  dlg->show();
  ASSERT_EQ(dlg->loadsStarted(), 1);
  QTest::qWait(100);
  const auto start = std::chrono::steady_clock::now();
  // Closes the dialog while the load is under way. The clock runs across this call alone, as that
  // is where a wait for the loader would be felt.
  dlg->reject();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(dlg->loadsShown(), 0);
  // In kilobytes: 32 MB of growth at most, against the 300 MB that holding the whole line would
  // take.
  EXPECT_LT(PeakResidentKb() - before, 32 * 1024);
}

TEST_F(MessageLogDlgTest, PurgeAsksFirstAndReportsEveryOutcome) {
  // One way through the purge. The first fields set it up; calls, emptied and shown say what must
  // come of it.
  struct Case {
    const char* name;
    PromptAnswer answer;
    bool withDoc;
    bool result;
    nim::test::FakeFault fault;
    int calls;
    bool emptied;
    std::vector<std::string> shown;  // after the question
  };
  const Case cases[] = {
      {"No sends nothing", PromptAnswer::kNo, true, true, nim::test::FakeFault::kNone, 0, false, {}},
      {"true empties the list", PromptAnswer::kYes, true, true, nim::test::FakeFault::kNone, 1, true, {}},
      {"false is an error", PromptAnswer::kYes, true, false, nim::test::FakeFault::kNone, 1, false,
       {"Error clearing message logs."}},
      {"an exception shows its id", PromptAnswer::kYes, true, true, nim::test::FakeFault::kNoPermission, 1, false,
       {"Error: IDL:omg.org/CORBA/NO_PERMISSION:1.0"}},
      {"without a document nothing is sent", PromptAnswer::kYes, false, true, nim::test::FakeFault::kNone, 0, false,
       {}},
  };
  for (const Case& c : cases) {
    // The fixture is shared by all cases, so counters, answers and recorded prompts are set anew
    // for each one.
    service_.clearCalls = 0;
    service_.clearAnswer = c.result;
    service_.clearFault = c.fault;
    prompt_.asked.clear();
    // Each case gets a new dialog with four rows loaded, so that a purge which should not empty
    // the list can be told from one that does.
    auto dlg = Open(c.withDoc ? &doc_ : nullptr);
    ASSERT_TRUE(WaitForRows(*dlg, 1)) << c.name;
    prompt_.answers = {c.answer};
    QTest::mouseClick(Button(*dlg, CMessageLogDlg::kPurgeId), Qt::LeftButton);
    ASSERT_GE(prompt_.asked.size(), 1u) << c.name;
    EXPECT_EQ(prompt_.asked[0].text, "Purge the event log?") << c.name;
    EXPECT_EQ(prompt_.asked[0].caption, "Confirm!") << c.name;
    EXPECT_EQ(prompt_.asked[0].buttons, PromptButtons::kYesNo) << c.name;
    std::vector<std::string> shown;
    // Starts at 1 to pass over the question itself, which was checked above.
    for (size_t i = 1; i < prompt_.asked.size(); ++i) {
      shown.push_back(prompt_.asked[i].text);
      EXPECT_EQ(prompt_.asked[i].caption, "Error!") << c.name;
    }
    EXPECT_EQ(shown, c.shown) << c.name;
    EXPECT_EQ(service_.clearCalls.load(), c.calls) << c.name;
    // Rows go away just when the manager answered true. After No, a false answer, an exception or
    // a missing document all four stay.
    EXPECT_EQ(dlg->rowsModel().rowCount(), c.emptied ? 0 : 4) << c.name;
  }
}

TEST_F(MessageLogDlgTest, DoneWritesTheFiltersAndEscapeWritesNothing) {
  const std::string ini = dir_.File("varnel.ini");
  {
    auto dlg = Open();
    ASSERT_TRUE(WaitForRows(*dlg, 1));
    Combo(*dlg, CMessageLogDlg::kTypeId)->setCurrentText("Error");
    QTest::keyClick(dlg.get(), Qt::Key_Escape);
    EXPECT_FALSE(dlg->isVisible());
  }
  // "unset" is the fallback passed to ReadSetting, so getting it back means that the key was not
  // written.
  EXPECT_EQ(ReadSetting(ini, "logs", "type", "unset", 40), "unset");
  EXPECT_EQ(ReadSetting(ini, "logs", "class", "unset", 40), "unset");
  {
    auto dlg = Open();
    ASSERT_TRUE(WaitForRows(*dlg, 1));
    Combo(*dlg, CMessageLogDlg::kTypeId)->setCurrentText("Error");
    Combo(*dlg, CMessageLogDlg::kSeverityId)->setCurrentText("Fatal");
    // Id 1 is the Done button.
    QTest::mouseClick(Button(*dlg, 1), Qt::LeftButton);
    EXPECT_FALSE(dlg->isVisible());
  }
  EXPECT_EQ(ReadSetting(ini, "logs", "type", "unset", 40), "Error");
  // This filter was not touched and is stored nevertheless: Done writes all three, not just those
  // that changed.
  EXPECT_EQ(ReadSetting(ini, "logs", "class", "unset", 40), "All");
  EXPECT_EQ(ReadSetting(ini, "logs", "severity", "unset", 40), "Fatal");
}

// Done while another process holds an exclusive lock on the settings
// folder, as the run script holds the run folder the console may use as its
// installation root: the filters are written and the dialog closes at once.
// While a hung writer holds the settings file itself, Done closes the
// dialog once the writers' bound has passed, says the filters could not be
// saved and why, and the file keeps what it held.
TEST_F(MessageLogDlgTest, DoneClosesWhateverHoldsTheSettingsFolderOrFile) {
  const std::string ini = dir_.File("varnel.ini");
  nim::test::FolderLockHolder holder(dir_.path());
  const bool held = holder.held();
  // Should Done wait for the folder's lock, the holder is ended after a
  // while, so that the test fails instead of hanging.
  std::atomic<bool> done{false};
  std::atomic<bool> released{false};
  std::thread bound([&] {
    // Up to 300 waits of 100 ms, about 30 s, and it ends early once Done has returned.
    for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(100ms);
    if (!done) {
      released = true;
      holder.Release();
    }
  });
  {
    auto dlg = Open();
    // EXPECT and not ASSERT while the thread runs: returning early would destroy a std::thread
    // that has not been joined, and that ends the process.
    EXPECT_TRUE(WaitForRows(*dlg, 1));
    Combo(*dlg, CMessageLogDlg::kTypeId)->setCurrentText("Error");
    QTest::mouseClick(Button(*dlg, 1), Qt::LeftButton);
    done = true;
    EXPECT_FALSE(dlg->isVisible());
  }
  bound.join();
  holder.Release();
  EXPECT_TRUE(held);
  EXPECT_FALSE(released) << "Done waited for the lock another process holds on the folder";
  EXPECT_EQ(ReadSetting(ini, "logs", "type", "unset", 40), "Error");
  EXPECT_TRUE(prompt_.asked.empty());

  auto hung = std::make_unique<nim::test::HungIniWriter>(ini, 200ms);
  // Read once the writer has taken hold, so this is the content that Done must leave as it is.
  const std::string before = nim::test::ReadFile(ini);
  {
    auto dlg = Open();
    EXPECT_TRUE(WaitForRows(*dlg, 1));
    Combo(*dlg, CMessageLogDlg::kTypeId)->setCurrentText("Warning");
    QTest::mouseClick(Button(*dlg, 1), Qt::LeftButton);
    EXPECT_FALSE(dlg->isVisible());
  }
  hung.reset();
  ASSERT_EQ(prompt_.asked.size(), 1u);
  // rfind with position 0 tests for a prefix, so the rest of the message is free to vary.
  EXPECT_EQ(prompt_.asked[0].text.rfind("The filters could not be saved: cannot write " + ini + ": another writer", 0),
            0u)
      << prompt_.asked[0].text;
  EXPECT_EQ(nim::test::ReadFile(ini), before);
  // "Error" is from the first half of the test; the "Warning" chosen while the writer held the
  // file was not stored.
  EXPECT_EQ(ReadSetting(ini, "logs", "type", "unset", 40), "Error");
}

TEST_F(MessageLogDlgTest, RightsAndTheMailTargetsOpener) {
  rights_.SetAllowed(RightInfo{"LOGS.PURGE", 1239, false});
  {
    auto dlg = Open();
    EXPECT_FALSE(Button(*dlg, CMessageLogDlg::kPurgeId)->isEnabled());
    // Allowed, but no opener is set: the button stays disabled.
    EXPECT_FALSE(Button(*dlg, CMessageLogDlg::kMailTargetsId)->isEnabled());
    EXPECT_TRUE(Button(*dlg, CMessageLogDlg::kRefreshId)->isEnabled());
  }
  auto dlg = Make(&doc_);
  QWidget* openedFrom = nullptr;
  // Set before show, like the rights. The button needs both the opener and the right: above the
  // opener is absent, and below the right is withdrawn.
  dlg->openMailTargets = [&](QWidget* parent) { openedFrom = parent; };
  dlg->show();
  QPushButton* mail = Button(*dlg, CMessageLogDlg::kMailTargetsId);
  ASSERT_TRUE(mail->isEnabled());
  QTest::mouseClick(mail, Qt::LeftButton);
  EXPECT_EQ(openedFrom, dlg.get());
  rights_.SetAllowed(RightInfo{"LOGS.SETMAILTARGETS", 1228, false});
  auto denied = Make(&doc_);
  denied->openMailTargets = [&](QWidget*) {};
  denied->show();
  EXPECT_FALSE(Button(*denied, CMessageLogDlg::kMailTargetsId)->isEnabled());
}

TEST_F(MessageLogDlgTest, ADoubleClickShowsTheSelectedEntry) {
  auto dlg = Open();
  ASSERT_TRUE(WaitForRows(*dlg, 1));
  // Called directly, since a double click on a row would come with a selection and never reach
  // this message.
  dlg->OnShowEntry();
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_EQ(prompt_.asked[0].text, "You must first select a message");
  EXPECT_TRUE(details_.empty());
  QTreeView* list = dlg->list();
  // Row 1 is the third entry of the file, the one with two lines. The first click selects it and
  // the double click then opens it, with the message text as content and not a path.
  const QRect cell = list->visualRect(dlg->rowsModel().index(1, 4));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, cell.center());
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, cell.center());
  ASSERT_EQ(details_.size(), 1u);
  EXPECT_EQ(details_[0].content, "broke\nbadly");
  EXPECT_TRUE(details_[0].singleEntry);
  EXPECT_EQ(details_[0].logName, "dsmA");
}

TEST_F(MessageLogDlgTest, Screenshot) {
  if (QGuiApplication::platformName() == "offscreen") GTEST_SKIP() << "taken under xvfb-run";
  std::string log;
  const char* tags[] = {"-I:", "-W:", "-E:"};
  // Tags take turns through i % 3. For i = 7 the entry is a warning at minute 07 that reads
  // "applied change 7" and has TID:1007.
  for (int i = 0; i < 30; ++i)
    log += std::string(tags[i % 3]) + "12/12/26-19:" + (i < 10 ? "0" : "") + std::to_string(i) +
           ":00 DSM dsmA " + (i % 3 == 2 ? "could not reach the directory" : "applied change") + " " +
           std::to_string(i) + "|DSM|dsmA|TID:" + std::to_string(1000 + i) + "\n";
  dir_.Write("dsmA.log", log);
  auto dlg = Open();
  ASSERT_TRUE(WaitForRows(*dlg, 1));
  QTest::qWait(100);
  QDir().mkpath(VARNEL_SCREENSHOTS);
  EXPECT_TRUE(dlg->grab().save(QString(VARNEL_SCREENSHOTS) + "/message_log_dlg.png"));
}

}  // namespace
}  // namespace nim::varnel

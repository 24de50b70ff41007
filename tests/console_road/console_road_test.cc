// The console against the administration road, as an operator sees it: the
// main view, the DSM life-cycle commands and the message log viewer go
// through the console's own ORB session to the naming service and the
// administration service, which drives the sync engine and the DSM hosts A,
// B (file test driver) and L (the directory driver over a slapd). The road
// comes up once for the suite; each check leaves it running as it found it.
// The state agent is not started: only the console and the test's own
// client act on the road.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTreeView>
#include <QTest>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <sstream>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "admin_pages.h"
#include "admin_sheet.h"
#include "client_view.h"
#include "dsm_command_handlers.h"
#include "exception_id.h"
#include "main_frame.h"
#include "message_log_dlg.h"
#include "operation_failed_dlg.h"
#include "orb_session.h"
#include "qt_app_ports.h"
#include "recording_prompt.h"
#include "report_list.h"
#include "run_all_handler.h"
#include "service/local_service_control.h"
#include "support/people_directory.h"
#include "support/free_port.h"
#include "support/road_processes.h"
#include "support/slapd.h"
#include "support/temp_dir.h"
#include "support/test_orb.h"
#include "sync_dsm_dlg.h"
#include "varnel_client_doc.h"

namespace nim::varnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nim::test::Eventually;

const char* const kDsms[] = {"WOLVIN_A", "WOLVIN_B", "WOLVIN_L"};

// Saves what the window shows; a real X server gives the screen's pixels,
// the offscreen platform the widget's own painting.
void Capture(QWidget& window, const std::string& name) {
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QTest::qWait(200);
  QImage image;
  if (window.screen() && QGuiApplication::platformName() != "offscreen")
    image = window.screen()->grabWindow(window.winId()).toImage();
  if (image.isNull()) image = window.grab().toImage();
  QDir().mkpath(VARNEL_SCREENSHOTS);
  const QString path = QString(VARNEL_SCREENSHOTS) + "/" + QString::fromStdString(name) + ".png";
  EXPECT_TRUE(image.save(path)) << path.toStdString();
}

// Lets queued calls (the service's callbacks among them) reach the window.
template <typename Pred>
bool WaitInWindow(Pred holds, int milliseconds = 20000) {
  return QTest::qWaitFor(holds, milliseconds);
}

// The road's services as Run All asks them, noting what it saw: whether the
// state agent still ran after the stop, and whether its goals file was still
// there when the start came.
class ObservedServices : public nim::service::LocalServiceControl {
 public:
  ObservedServices(nim::service::ServiceSettings settings, std::string goals)
      : LocalServiceControl(std::move(settings)), goals_(std::move(goals)) {}
  nim::service::ServiceAnswer Stop(const std::string& name) override {
    nim::service::ServiceAnswer answer = LocalServiceControl::Stop(name);
    stoppedThenRunning = Query(name).status == nim::service::ServiceStatus::kAccepted;
    stops++;
    return answer;
  }
  nim::service::ServiceAnswer Start(const std::string& name) override {
    if (stops > 0) goalsAtRestart = fs::exists(goals_);
    nim::service::ServiceAnswer answer = LocalServiceControl::Start(name);
    std::lock_guard<std::mutex> hold(lock_);
    lastStart_ = answer.detail;
    return answer;
  }
  std::string lastStart() {
    std::lock_guard<std::mutex> hold(lock_);
    return lastStart_;
  }
  std::atomic<int> stops{0};
  std::atomic<bool> stoppedThenRunning{false};
  std::atomic<bool> goalsAtRestart{true};

 private:
  std::string goals_;
  std::mutex lock_;  // guards lastStart_
  std::string lastStart_;
};

class ConsoleRoad : public ::testing::Test {
 protected:
  // The road with the engine and the three DSMs running, the console's
  // session on its naming service, and the main frame with the view and
  // the DSM commands, shared by the suite's checks.
  static void SetUpTestSuite() {
    g_bShowViewMessages = true;
    files_ = std::make_unique<nim::test::TempDir>("console-road");
    // The sample road, with the types L publishes for Synchronize.
    const std::string roadDir = files_->File("road");
    fs::copy(ROAD_DIR, roadDir, fs::copy_options::recursive);
    std::ofstream(roadDir + "/L.ini", std::ios::app) << "[_publish_]\ntype1=user\n";

    slapd_ = nim::test::PeopleDirectory(NIMBREL_LDAP_SCHEMA);
    road_ = std::make_unique<nim::test::RoadProcesses>(roadDir);
    road_->extra_environment = {"LDAP_PORT=" + std::to_string(slapd_->port()), "LDAP_BASE=o=test",
                                "TRIGGER_PORT=" + std::to_string(nim::test::FreeLoopbackPort())};
    // The console's session shares the process's ORB with the test's own
    // client, which made it first: the ORB is told the naming service the
    // console's settings name.
    CORBA::Object_var names = nim::test::Resolve(road_->names().Corbaloc());
    nim::test::TestOrb()->register_initial_reference("NameService", names.in());
    settings_ = files_->Write("varnel.ini", "[initial]\nHost=127.0.0.1\nNameServicePort=" +
                                                std::to_string(road_->names().port()) + "\n");
    prompt_ = new testing::RecordingPrompt;
    clock_ = new testing::ScriptedClock;
    session_ = new COrbSession(prompt_, clock_);
    ASSERT_TRUE(session_->Init(settings_));

    road_->Start();
    road_->DefineEngine();
    for (const char* dsm : kDsms) {
      road_->DefineDsm(dsm);
      road_->RegisterHost(dsm);
    }
    ASSERT_TRUE(road_->StartEngine()) << ServiceLog();
    for (const char* dsm : kDsms) ASSERT_TRUE(road_->StartDsm(dsm)) << dsm << "\n" << ServiceLog();
    OpenConsole();
  }

  static void OpenConsole() {
    ViewPorts ports;
    ports.prompt = prompt_;
    ports.connected = [] { return true; };
    ports.session = session_;
    ports.services.deviceMgr = [] { return session_->GetDeviceMgr(); };
    ports.services.configMgr = [] { return session_->GetConfigMgr(); };
    ports.sePicture = &ConsoleBitmap(168);
    frame_ = new CMainFrame(*prompt_, &ConsoleBitmap(128), FrameHooks());
    view_ = new CGWClientView(std::move(ports));
    frame_->SetView(view_, view_);
    frame_->FixSize();
    DSMCommandPorts dsm;
    dsm.prompt = prompt_;
    dsm.clock = clock_;
    dsm.logFolder = road_->root();
    dsm.runDialog = [](QDialog& dialog) {
      dialogs_.push_back(dialog.windowTitle().toStdString());
      return onDialog_ ? onDialog_(dialog) : QDialog::Rejected;
    };
    handlers_ = new CDSMCommandHandlers(view_, std::move(dsm));
    // The state agent's service in the road's root, its program beside Tervak.
    nim::service::ServiceSettings serviceSettings;
    serviceSettings.root = road_->root();
    serviceSettings.programs_folder = fs::path(TERVAK_PROGRAM).parent_path().string();
    services_ = new ObservedServices(serviceSettings, road_->root() + "/TERVAK.dat");
    RunAllPorts runAll;
    runAll.prompt = prompt_;
    runAll.services = services_;
    runAll.goalsFile = road_->root() + "/TERVAK.dat";
    runAll.logFolder = road_->root();
    // The run's waits kept short; the final one still lets the hosts settle.
    runAll.wait = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(std::min(wait, 1500ms)); };
    runAll_ = new CRunAllHandler(view_, std::move(runAll));
    frame_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frame_));
  }

  // The road goes first (its clean-up still talks to the activator through
  // the shared ORB), then the window and the session.
  static void TearDownTestSuite() {
    road_.reset();
    slapd_.reset();
    delete frame_;
    frame_ = nullptr;
    view_ = nullptr;
    handlers_ = nullptr;
    if (services_) services_->Stop("TERVAK");
    delete services_;
    services_ = nullptr;
    if (session_) session_->Reset();
    delete session_;
    session_ = nullptr;
    delete clock_;
    delete prompt_;
    files_.reset();
  }

  void SetUp() override {
    if (!view_) GTEST_SKIP() << "the road did not come up";
    prompt_->asked.clear();
    prompt_->answers.clear();
    dialogs_.clear();
    onDialog_ = nullptr;
    g_bShowViewMessages = true;
  }

  static std::string ServiceLog() { return road_ ? nim::test::ReadFile(road_->data().File("vodud.log")) : ""; }
  static std::string HostLog(const std::string& dsm) {
    return nim::test::ReadFile(road_->data().File(dsm + ".log"));
  }

  // The DSM list's row of the name, -1 without one.
  static int Row(const std::string& dsm) {
    ReportList* list = view_->dsmList();
    for (int row = 0; row < list->RowCount(); ++row)
      if (list->Text(row, 0) == dsm) return row;
    return -1;
  }
  static std::string Status(const std::string& dsm) {
    const int row = Row(dsm);
    return row < 0 ? "(no row)" : view_->dsmList()->Text(row, 4);
  }
  static std::string SEStatus(const std::string& se) {
    ReportList* list = view_->seList();
    for (int row = 0; row < list->RowCount(); ++row)
      if (list->Text(row, 0) == se) return list->Text(row, 3);
    return "(no row)";
  }

  // Clicks the DSM page's button with the DSM selected and lets the posted
  // command run.
  static void Press(int command, const std::string& dsm) {
    view_->sheet()->setCurrentIndex(1);
    ASSERT_GE(Row(dsm), 0) << dsm;
    view_->dsmList()->SelectRows({Row(dsm)});
    view_->dsmPage()->Button(command)->click();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }

  // The engine started again through the activator and the DSMs attached
  // to it again; B first, as its changes go to A.
  static void RestartSyncEngine() {
    ASSERT_TRUE(road_->StartEngine()) << ServiceLog();
    for (const char* dsm : {"WOLVIN_B", "WOLVIN_A", "WOLVIN_L"}) EXPECT_TRUE(road_->Reattach(dsm)) << dsm;
  }

  // The activator's reference, from the service settings the road wrote.
  static std::string ActivatorRef() {
    const std::string settings = nim::test::ReadFile(road_->data().File("Ostrel.ini"));
    const size_t at = settings.find("ImplRepoServicePort=");
    if (at == std::string::npos) return "";
    const std::string port = settings.substr(at + 20, settings.find('\n', at) - at - 20);
    return "ImplRepoService=corbaloc::127.0.0.1:" + port + "/ImplRepoService";
  }

  static std::string Prompts() {
    std::string text;
    for (const auto& asked : prompt_->asked) text += asked.caption + ": " + asked.text + "\n";
    return text;
  }

  static inline std::unique_ptr<nim::test::TempDir> files_;
  static inline std::unique_ptr<nim::test::Slapd> slapd_;
  static inline std::unique_ptr<nim::test::RoadProcesses> road_;
  static inline std::string settings_;
  static inline testing::RecordingPrompt* prompt_ = nullptr;
  static inline testing::ScriptedClock* clock_ = nullptr;
  static inline COrbSession* session_ = nullptr;
  static inline CMainFrame* frame_ = nullptr;
  static inline CGWClientView* view_ = nullptr;
  static inline CDSMCommandHandlers* handlers_ = nullptr;
  static inline CRunAllHandler* runAll_ = nullptr;
  static inline ObservedServices* services_ = nullptr;
  static inline std::vector<std::string> dialogs_;
  static inline std::function<int(QDialog&)> onDialog_;
};

// The main view over the road; a DSM stopped by another client turns
// Offline through the service's callback, with no poll in between.
TEST_F(ConsoleRoad, TheMainViewShowsTheRoadAndHearsAStopByAnotherClient) {
  EXPECT_FALSE(view_->model().polling());
  EXPECT_FALSE(CORBA::is_nil(session_->GetDeviceMgr()));
  EXPECT_EQ(view_->seList()->RowCount(), 1) << Prompts();
  EXPECT_EQ(SEStatus("SE1"), "Active");
  EXPECT_EQ(view_->model().activeSEName(), "SE1");
  ASSERT_EQ(view_->dsmList()->RowCount(), 3);
  for (const char* dsm : kDsms) EXPECT_EQ(Status(dsm), "Running") << dsm;
  EXPECT_TRUE(prompt_->asked.empty()) << Prompts();

  view_->sheet()->setCurrentIndex(0);
  view_->seList()->SelectRows({0});
  Capture(*frame_, "console_road_main_view_engines");
  view_->sheet()->setCurrentIndex(1);
  view_->dsmList()->SelectRows({Row("WOLVIN_A")});
  Capture(*frame_, "console_road_main_view_dsms");

  // The test's own DeviceMgr is the other client.
  ASSERT_TRUE(road_->StopDsm("WOLVIN_B")) << ServiceLog();
  EXPECT_TRUE(WaitInWindow([] { return Status("WOLVIN_B") == "Offline"; })) << Status("WOLVIN_B");
  EXPECT_FALSE(view_->model().polling());
  EXPECT_EQ(Status("WOLVIN_A"), "Running");
  EXPECT_EQ(Status("WOLVIN_L"), "Running");

  ASSERT_TRUE(road_->StartDsm("WOLVIN_B")) << ServiceLog();
  view_->OnRefresh();
  EXPECT_TRUE(WaitInWindow([] { return Status("WOLVIN_B") == "Running"; })) << Status("WOLVIN_B");
}

// The life-cycle commands of the DSM page on B, each status as the macro
// runner reads it, then Synchronize of L over the types it publishes.
TEST_F(ConsoleRoad, TheLifeCycleCommandsDriveARealHost) {
  g_bShowViewMessages = false;
  Press(CDSMCommandHandlers::kShutdown, "WOLVIN_B");
  EXPECT_EQ(Status("WOLVIN_B"), "Offline");
  EXPECT_NE(road_->PolledState("WOLVIN_B"), Nim::running);
  Press(CDSMCommandHandlers::kActivate, "WOLVIN_B");
  EXPECT_EQ(Status("WOLVIN_B"), "Detached") << Prompts() << ServiceLog();
  Press(CDSMCommandHandlers::kAttach, "WOLVIN_B");
  EXPECT_EQ(Status("WOLVIN_B"), "Ready") << Prompts() << ServiceLog();
  Press(CDSMCommandHandlers::kRun, "WOLVIN_B");
  EXPECT_EQ(Status("WOLVIN_B"), "Running") << Prompts() << ServiceLog();
  EXPECT_EQ(road_->PolledState("WOLVIN_B"), Nim::running);
  EXPECT_TRUE(dialogs_.empty());
  EXPECT_TRUE(prompt_->asked.empty()) << Prompts();
  g_bShowViewMessages = true;

  std::vector<std::string> offered;
  int result = -1;
  onDialog_ = [&](QDialog& dialog) {
    auto* sync = dynamic_cast<CSyncDSMDlg*>(&dialog);
    if (!sync) return 0;
    sync->show();
    for (int i = 0; i < sync->availableList()->count(); ++i)
      offered.push_back(sync->availableList()->item(i)->text().toStdString());
    sync->findChild<QPushButton*>("addAll")->click();
    sync->findChild<QPushButton*>("sync")->click();
    result = sync->result();
    return result;
  };
  Press(CDSMCommandHandlers::kSynchronize, "WOLVIN_L");
  EXPECT_EQ(dialogs_, (std::vector<std::string>{"Synchronize Selected DSM"}));
  EXPECT_EQ(offered, (std::vector<std::string>{"user"}));
  EXPECT_EQ(result, QDialog::Accepted) << Prompts() << ServiceLog();
  EXPECT_TRUE(prompt_->asked.empty()) << Prompts();
  // L synchronises, then runs on.
  EXPECT_TRUE(Eventually([] { return road_->PolledState("WOLVIN_L") == Nim::running; }, 60s))
      << road_->PolledState("WOLVIN_L");
}

// With the sync engine gone, (Re) Attach of B fails: the Operation Failed
// dialog's details hold the errors B's host logged. The engine is brought
// back and the DSMs attached again afterwards.
TEST_F(ConsoleRoad, AttachWithoutTheSyncEngineShowsTheHostsErrors) {
  road_->Kill("ZURA_POA");
  std::string message;
  std::string details;
  onDialog_ = [&](QDialog& dialog) {
    auto* failed = dynamic_cast<COperationFailedDlg*>(&dialog);
    if (!failed) return 0;
    message = failed->messageText()->text().toStdString();
    failed->show();
    failed->OnDetails();
    details = failed->detailsBox()->toPlainText().toStdString();
    Capture(*failed, "console_road_operation_failed_details");
    failed->hide();
    return 1;
  };
  Press(CDSMCommandHandlers::kAttach, "WOLVIN_B");
  EXPECT_EQ(dialogs_, (std::vector<std::string>{"Operation Failed!"})) << Prompts() << ServiceLog();
  EXPECT_EQ(message,
            "Could not attach WOLVIN_B. Before checking log or Details below, make sure the DSM is in Detached state "
            "and your Sync Engine is running.");
  EXPECT_NE(details.find("-E:"), std::string::npos) << details << "\n--- log:\n" << HostLog("WOLVIN_B");
  // Every line shown is one of the log's error lines.
  std::istringstream lines(details);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.find("-E:"), std::string::npos) << line;
    EXPECT_NE(HostLog("WOLVIN_B").find(line), std::string::npos) << line;
  }

  RestartSyncEngine();
}

// The state agent runs as the service TERVAK with the three DSMs' goals
// offline; they are shut down. Run All stops the agent, deletes its goals,
// brings every DSM to running and starts the agent again, which keeps them
// running with no stale goals to take them down.
TEST_F(ConsoleRoad, RunAllBringsShutDownDSMsUpAroundTheStateAgentService) {
  for (const char* dsm : kDsms) {
    try {
      ASSERT_TRUE(road_->StopDsm(dsm)) << dsm << ServiceLog();
    } catch (const CORBA::Exception& ex) {
      FAIL() << "StopDS " << dsm << ": " << GetExceptionId(ex);
    }
  }
  std::string goals = "se|SE1|1\r\n";
  for (const char* dsm : kDsms) goals += std::string("dsm|") + dsm + "|DSM_NULL\r\n";
  road_->data().Write("TERVAK.dat", goals);
  road_->data().Write("tervak.ini", "[TERVAK]\nenabled=1\ninterval=0\n");
  road_->data().Write("services.ini", "[TERVAK]\nprogram=Tervak\nargument1=-ORBInitRef\nargument2=" +
                                          road_->names().InitRef() + "\nargument3=-ORBInitRef\nargument4=" +
                                          ActivatorRef() + "\nfolder=" + road_->root() + "\n");
  // The service inherits the environment of the one who starts it, as the
  // road's servers are given theirs.
  const std::string root = road_->root();
  const std::pair<const char*, std::string> environment[] = {
      {"NIMBREL_HOME", root},
      {"ODBCSYSINI", root + "/odbc"},
      {"ODBCINI", root + "/odbc/user-odbc.ini"},
      {"NIMBREL_DSM_DATA", root},
      {"NIMBREL_ENGINE_DATA", root},
      {"NIMBREL_TERVAK_TIMINGS",
       "vodudRetry=50,bindPause=50,bindLastPause=100,registerRetry=200,rebindRetry=100,rebindSettle=20,"
       "minute=1000,settingsPause=0,activatePause=0,dsmRebindPause=50,stateCallBound=5000"},
  };
  for (const auto& [name, value] : environment) setenv(name, value.c_str(), 1);
  const nim::service::ServiceAnswer started = services_->Start("TERVAK");
  ASSERT_EQ(started.status, nim::service::ServiceStatus::kAccepted) << started.detail;
  ASSERT_TRUE(Eventually([] { return road_->AgentLog().find("TERVAK thread initialized") != std::string::npos; },
                         60s))
      << road_->AgentLog();
  view_->sheet()->setCurrentIndex(1);
  view_->OnRefresh();
  ASSERT_TRUE(WaitInWindow([] { return Status("WOLVIN_A") == "Offline" && Status("WOLVIN_B") == "Offline"; }));

  prompt_->answers.push_back(PromptAnswer::kOk);
  view_->dsmPage()->Button(CRunAllHandler::kRunAll)->click();
  bool captured = false;
  bool runStarted = false;
  EXPECT_TRUE(WaitInWindow(
      [&] {
        // The command arrives as a queued call: the run is awaited first.
        if (runAll_->runAll().Running()) runStarted = true;
        const QString step = view_->dsmPage()->stepText()->text();
        if (!captured && !step.isEmpty() && view_->dsmPage()->progressBar()->value() > 0) {
          captured = true;
          Capture(*frame_, "console_road_run_all");
        }
        return runStarted && !runAll_->runAll().Running();
      },
      180000))
      << view_->dsmPage()->stepText()->text().toStdString();
  EXPECT_TRUE(captured);
  QTest::qWait(100);
  view_->OnRefresh();
  for (const char* dsm : kDsms) {
    EXPECT_TRUE(WaitInWindow([dsm] { return Status(dsm) == "Running"; }, 30000))
        << dsm << " " << Status(dsm) << "\n" << Prompts() << ServiceLog();
    EXPECT_EQ(road_->PolledState(dsm), Nim::running) << dsm;
  }
  EXPECT_EQ(services_->stops.load(), 1);
  EXPECT_FALSE(services_->stoppedThenRunning.load());
  EXPECT_FALSE(services_->goalsAtRestart.load());
  EXPECT_EQ(services_->Query("TERVAK").status, nim::service::ServiceStatus::kAccepted)
      << services_->lastStart() << "\n" << nim::test::ReadFile(services_->OutputFile("TERVAK")) << road_->AgentLog();
  // No box: no DSM failed, and the service stopped and started.
  EXPECT_TRUE(prompt_->asked.size() == 1) << Prompts();
  // The agent, started afresh without goals, leaves the DSMs running.
  QTest::qWait(3000);
  for (const char* dsm : kDsms) EXPECT_EQ(road_->PolledState(dsm), Nim::running) << dsm << road_->AgentLog();

  EXPECT_EQ(services_->Stop("TERVAK").status, nim::service::ServiceStatus::kAccepted);
  for (const auto& [name, value] : environment) unsetenv(name);
}

// A warning a DSM host logged is listed under the host's name with its
// transaction id; Purge Log empties the service's stored messages.
TEST_F(ConsoleRoad, TheLogViewerListsAHostsWarningAndPurgeEmptiesTheServiceMessages) {
  // B warns when it cannot detach from a sync engine that has gone.
  if (HostLog("WOLVIN_B").find("-W:") == std::string::npos) {
    road_->Kill("ZURA_POA");
    RestartSyncEngine();
  }
  const std::string log = HostLog("WOLVIN_B");
  const size_t warning = log.find("-W:");
  ASSERT_NE(warning, std::string::npos) << log;
  const size_t end = log.find("|TID:", warning);
  ASSERT_NE(end, std::string::npos) << log.substr(warning);
  const std::string entry = log.substr(warning, log.find('\n', end) - warning);

  CVarnelClientDoc doc(settings_, *session_, *prompt_);
  CMessageLogDlg dialog(&doc, *prompt_);
  dialog.settingsPath = settings_;
  dialog.logFolder = road_->root();
  dialog.configMgr = [] { return session_->GetConfigMgr(); };
  CSecurityRights rights;
  DefineRights(rights);
  std::deque<RightInfo> logs;
  rights.Collect("LOGS", &logs);
  for (RightInfo& right : logs) {
    right.allowed = true;
    rights.SetAllowed(right);
  }
  dialog.rights = &rights;
  dialog.show();
  auto* names = qobject_cast<QComboBox*>(dialog.control(CMessageLogDlg::kLogNameId));
  ASSERT_NE(names, nullptr);
  const int index = names->findText("WOLVIN_B");
  ASSERT_GE(index, 0);
  const int shown = dialog.loadsShown();
  names->setCurrentIndex(index);
  dialog.LoadLog();
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.loadsShown() > shown; }, 20000));
  const std::optional<LogRow> expected = SplitLogEntry(entry);
  ASSERT_TRUE(expected) << entry;
  int found = -1;
  const std::vector<LogRow>& rows = dialog.rowsModel().rows();
  for (size_t i = 0; i < rows.size() && found < 0; ++i)
    if (rows[i] == *expected) found = static_cast<int>(i);
  ASSERT_GE(found, 0) << entry;
  // The warning selected in the picture.
  const QModelIndex shownRow = dialog.list()->model()->index(found, 0);
  dialog.list()->setCurrentIndex(shownRow);
  dialog.list()->scrollTo(shownRow, QAbstractItemView::PositionAtCenter);
  EXPECT_EQ(expected->deviceId, "WOLVIN_B");
  EXPECT_EQ(expected->transactionId.rfind("TID:", 0), 0u) << expected->transactionId;
  Capture(dialog, "console_road_message_log");

  prompt_->answers.push_back(PromptAnswer::kYes);
  dialog.OnPurgeLog();
  EXPECT_EQ(Nim::SeqStr_var(road_->config()->GetGWMessages())->length(), 0u);
  EXPECT_EQ(dialog.rowsModel().rowCount(), 0);
  ASSERT_EQ(prompt_->asked.size(), 1u) << Prompts();
  EXPECT_EQ(prompt_->asked[0].text, "Purge the event log?");
}

}  // namespace
}  // namespace nim::varnel

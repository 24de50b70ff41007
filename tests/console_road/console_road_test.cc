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
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTreeView>
#include <QTreeWidget>
#include <QDateEdit>
#include <QTimer>
#include <QTabBar>
#include <QTest>
#include <QTextCursor>
#include <QElapsedTimer>
#include <QPlainTextEdit>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <sstream>
#include <fstream>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "admin/scheduler/event_date.h"
#include "admin_pages.h"
#include "config_editor_dlg.h"
#include "definition_dlgs.h"
#include "dsm_definition_handlers.h"
#include "mail_targets_dlg.h"
#include "map_sheet.h"
#include "dsm_wizard.h"
#include "macro_runner.h"
#include "se_command_handlers.h"
#include "agent_pages.h"
#include "admin_sheet.h"
#include "call_wait_dlg.h"
#include "call_waiter.h"
#include "client_view.h"
#include "dsm_command_handlers.h"
#include "exception_id.h"
#include "macro_dialogs.h"
#include "macro_view_adapter.h"
#include "event_scheduling_dlg.h"
#include "main_frame.h"
#include "message_log_dlg.h"
#include "message_log_model.h"
#include "user_profiles_dlg.h"
#include "operation_failed_dlg.h"
#include "orb/call_timeout.h"
#include "orb_session.h"
#include "qt_app_ports.h"
#include "recording_prompt.h"
#include "ref_data_dlg.h"
#include "relay_messages_dlg.h"
#include "list_clicks.h"
#include "report_list.h"
#include "rights.h"
#include "scheduler_dlg.h"
#include "run_all_handler.h"
#include "service/local_service_control.h"
#include "support/child_process.h"
#include "support/count_of.h"
#include "support/people_directory.h"
#include "support/folder_lock.h"
#include "support/free_port.h"
#include "support/road_processes.h"
#include "support/slapd.h"
#include "support/temp_dir.h"
#include "support/test_orb.h"
#include "sync_dsm_dlg.h"
#include "tool_launchers.h"
#include "time_edit.h"
#include "trigger/authorization.h"
#include "trigger/action.h"
#include "trigger/kwep_connection.h"
#include "trigger/trigger.h"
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
                                "TRIGGER_PORT=" + std::to_string(nim::test::FreeListenerPortPair(10))};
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
    // The console reaches its macro database through the data source the
    // install step wrote; the driver manager reads these once, at its first use.
    setenv("ODBCSYSINI", road_->data().File("odbc").c_str(), 1);
    setenv("ODBCINI", road_->data().File("odbc/user-odbc.ini").c_str(), 1);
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
    ports.agentPage = MakeAgentPage();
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
    definitions_ = new CDSMDefinitionHandlers(view_, dsm);
    seHandlers_ = new CSECommandHandlers(view_, dsm);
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

  // Gives the runner a macro of one Detach item, for a DSM nobody defined.
  static ActionItem DetachOfAnUnknownDsm(CMacroRunner& runner) {
    ActionProfile detach;
    detach.name = "Detach";
    ActionItem item;
    item.idNumber = 1;
    item.actionCode = 5;
    item.deviceClass = "DSM";
    item.deviceName = "WOLVIN_NONE";
    detach.items.push_back(item);
    runner.SetProfile(detach);
    return item;
  }

  // The RIRuriz page's ports for a scripted agent a test started itself on
  // `port`, with an installation root of its own under the test's files.
  static RIRurizPorts ScriptedAgentPorts(MemoryPageProfile* profile, const std::string& root, int port) {
    RIRurizPorts ports;
    ports.prompt = prompt_;
    ports.clock = clock_;
    ports.profile = profile;
    ports.services = agentService_;
    ports.installationRoot = files_->File(root);
    ports.settingsPath = settings_;
    ports.connectDialog = [port](ConnectValues& values) {
      values = ConnectValues{"127.0.0.1", "admin", "secret", port, false};
      return true;
    };
    return ports;
  }

  // The trigger-agent stand-in started on `port` with `script` (and the
  // `extra` arguments), once it holds a trigger of each of `names`.
  static std::unique_ptr<nim::test::ChildProcess> StartScriptedAgent(int port, const std::string& script,
                                                                    const std::vector<std::string>& names,
                                                                    const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{TRIGGER_AGENT_PROGRAM, "--port", std::to_string(port), "--user", "admin",
                                  "--password", "secret", "--script", script};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto agent = std::make_unique<nim::test::ChildProcess>(argv);
    agent->WaitForPort(port, 20s);
    nim::trigger::KwepConnection filler("127.0.0.1", port, nim::trigger::Authorization("admin", "secret"));
    for (const std::string& name : names) {
      nim::trigger::Trigger trigger(name.c_str(), nim::trigger::OP_ADD, nim::trigger::EVENT_AFTER,
                                    nim::trigger::Action("127.0.0.1", 31500), nim::trigger::SCOPE_SUBTREE,
                                    "ou=People,o=test");
      trigger.createTrigger(filler);
    }
    filler.close();
    return agent;
  }

  // The RIRuriz page over the trigger-agent stand-in, run as the agent
  // service of the road's installation root through the service layer.
  static QWidget* MakeAgentPage() {
    const std::string root = road_->root();
    agentPort_ = nim::test::FreeLoopbackPort();
    fs::create_directories(root + "/db");
    std::ofstream(root + "/services.ini", std::ios::app)
        << "[" << kAgentServiceName << "]\nprogram=trigger_agent\nargument1=--port\nargument2=" << agentPort_
        << "\nargument3=--db\nargument4=" << root << "/db/db\n";
    service::ServiceSettings settings;
    settings.root = root;
    settings.programs_folder = fs::path(TRIGGER_AGENT_PROGRAM).parent_path().string();
    agentService_ = new service::LocalServiceControl(settings);
    agentProfile_ = new MemoryPageProfile;
    agentProfile_->WriteProfileInt(kRIRurizSection, "Port", agentPort_);
    RIRurizPorts ports;
    ports.prompt = prompt_;
    ports.clock = clock_;
    ports.profile = agentProfile_;
    ports.services = agentService_;
    ports.installationRoot = root;
    ports.settingsPath = settings_;
    ports.connectDialog = [](ConnectValues& values) {
      values = ConnectValues{"127.0.0.1", "cn=admin,o=nimbrel", "secret", agentPort_, false};
      return true;
    };
    ports.populateDialog = [](PopulateValues& values) {
      values.host = "127.0.0.1";
      values.locations = {{"ou=People,o=test", 1}};
      return true;
    };
    riruriz_ = new CRIRurizDlg(std::move(ports), nullptr);
    return riruriz_;
  }


  // The road goes first (its clean-up still talks to the activator through
  // the shared ORB), then the window and the session.
  static void TearDownTestSuite() {
    if (agentService_) agentService_->Stop(kAgentServiceName);
    road_.reset();
    slapd_.reset();
    delete frame_;
    frame_ = nullptr;
    view_ = nullptr;
    handlers_ = nullptr;
    definitions_ = nullptr;
    seHandlers_ = nullptr;
    if (services_) services_->Stop("TERVAK");
    delete services_;
    services_ = nullptr;
    delete doc_;
    doc_ = nullptr;
    if (session_) session_->Reset();
    delete session_;
    session_ = nullptr;
    delete agentService_;
    agentService_ = nullptr;
    delete agentProfile_;
    agentProfile_ = nullptr;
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

  // The DSM wizard's ports as the program gives them, over `view`.
  static DSMWizardPorts WizardPorts(FunctionWizardView* view) {
    view->stop = [](Nim::DSInfo& info) { return handlers_->commands().StopDSM(info); };
    view->refresh = [] { view_->RefreshDSMs(); };
    DSMWizardPorts ports;
    ports.configMgr = session_->GetConfigMgr();
    ports.deviceMgr = session_->GetDeviceMgr();
    ports.prompt = prompt_;
    ports.view = view;
    ports.clock = clock_;
    return ports;
  }

  // The DSM wizard made and loaded as the program opens it; run modally
  // with `exec`.
  static void OpenWizard(QWidget* parent, bool exec) {
    FunctionWizardView wizardView;
    CDSMWizard wizard(WizardPorts(&wizardView), parent);
    if (exec) {
      wizard.exec();
    } else {
      wizard.InitDialog();
    }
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
  static inline CVarnelClientDoc* doc_ = nullptr;
  static inline CGWClientView* view_ = nullptr;
  static inline CDSMCommandHandlers* handlers_ = nullptr;
  static inline CDSMDefinitionHandlers* definitions_ = nullptr;
  static inline CSECommandHandlers* seHandlers_ = nullptr;
  static inline CRunAllHandler* runAll_ = nullptr;
  static inline ObservedServices* services_ = nullptr;
  static inline std::vector<std::string> dialogs_;
  static inline int agentPort_ = 0;
  static inline service::LocalServiceControl* agentService_ = nullptr;
  static inline MemoryPageProfile* agentProfile_ = nullptr;
  static inline CRIRurizDlg* riruriz_ = nullptr;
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

// A macro stored in the installed macro database, run from the macros
// dialog as the operator runs it: B shut down, activated, attached and run
// again through the view's own commands. Then a macro with an item on a DSM
// the list lacks: that item alone fails.
TEST_F(ConsoleRoad, AMacroRestartsADSMThroughTheViewsCommands) {
  CProfileStore store(*prompt_);
  ActionProfile restart;
  restart.name = "Restart B";
  restart.description = "shut down and start WOLVIN_B";
  const long actions[] = {4, 0, 1, 3};
  for (long i = 0; i < 4; ++i) {
    ActionItem item;
    item.idNumber = i + 1;
    item.actionCode = actions[i];
    item.deviceClass = "DSM";
    item.deviceName = "WOLVIN_B";
    item.critical = true;
    restart.items.push_back(item);
  }
  ASSERT_TRUE(store.SaveProfile(restart)) << Prompts();
  ActionProfile check;
  check.name = "Check";
  check.description = "one DSM unknown";
  for (const auto& [number, dsm] : std::vector<std::pair<long, std::string>>{{1, "WOLVIN_A"}, {2, "WOLVIN_X"}, {3, "WOLVIN_L"}}) {
    ActionItem item;
    item.idNumber = number;
    item.actionCode = 3;
    item.deviceClass = "DSM";
    item.deviceName = dsm;
    check.items.push_back(item);
  }
  ASSERT_TRUE(store.SaveProfile(check)) << Prompts();

  CViewMacroAdapter adapter(view_, handlers_);
  MacroPorts ports;
  ports.prompt = prompt_;
  ports.activeView = [&adapter]() -> MacroView* { return &adapter; };
  std::string status;
  std::vector<int> images;
  bool capture = false;
  ports.runDialog = [&](QDialog& dialog) {
    auto* runner = dynamic_cast<CMacroRunnerDlg*>(&dialog);
    if (!runner) return 0;
    runner->show();
    runner->tree()->setCurrentItem(runner->tree()->topLevelItem(0));
    runner->runButton()->click();
    status = runner->status()->text().toStdString();
    QTreeWidgetItem* root = runner->tree()->topLevelItem(0);
    images.clear();
    for (int i = 0; i < root->childCount(); ++i) images.push_back(root->child(i)->data(0, Qt::UserRole + 1).toInt());
    if (capture) Capture(*runner, "console_road_macro_runner");
    runner->hide();
    return 0;
  };
  std::vector<std::string> seNames;
  std::vector<std::string> dsmNames;
  for (int r = 0; r < view_->seList()->RowCount(); ++r) seNames.push_back(view_->seList()->Text(r, 0));
  for (int r = 0; r < view_->dsmList()->RowCount(); ++r) dsmNames.push_back(view_->dsmList()->Text(r, 0));
  CMacrosDlg macros(seNames, dsmNames, ports, frame_);
  macros.show();
  ASSERT_EQ(macros.list()->RowCount(), 2) << Prompts();
  EXPECT_EQ(macros.list()->Text(1, 0), "Restart B");
  Capture(macros, "console_road_macros");

  // The list as the service has it now.
  view_->OnRefresh();
  ASSERT_EQ(Status("WOLVIN_B"), "Running") << ServiceLog();
  macros.list()->SelectRows({1});
  macros.OnRun();
  EXPECT_EQ(status, "Macro run Complete.") << Prompts() << ServiceLog();
  EXPECT_EQ(images, (std::vector<int>{3, 3, 3, 3}));
  EXPECT_EQ(Status("WOLVIN_B"), "Running");
  try {
    EXPECT_EQ(road_->PolledState("WOLVIN_B"), Nim::running);
  } catch (const CORBA::Exception& ex) {
    ADD_FAILURE() << "PollDevices: " << GetExceptionId(ex) << "\n" << ServiceLog();
  }
  EXPECT_TRUE(g_bShowViewMessages);
  EXPECT_TRUE(prompt_->asked.empty()) << Prompts();

  capture = true;
  macros.list()->SelectRows({0});
  macros.OnRun();
  EXPECT_EQ(status, "Macro run Complete.") << Prompts();
  EXPECT_EQ(images, (std::vector<int>{3, 2, 3}));
  EXPECT_TRUE(prompt_->asked.empty()) << Prompts();
  macros.hide();
}

// The screen under both windows (a real X server), or the first window's
// own painting.
void CaptureTogether(QWidget& back, QWidget& front, const std::string& name) {
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&front));
  QTest::qWait(300);
  QImage image;
  if (back.screen() && QGuiApplication::platformName() != "offscreen") {
    const QRect area = back.frameGeometry().united(front.frameGeometry());
    image = back.screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
  }
  if (image.isNull()) image = back.grab().toImage();
  QDir().mkpath(VARNEL_SCREENSHOTS);
  const QString path = QString(VARNEL_SCREENSHOTS) + "/" + QString::fromStdString(name) + ".png";
  EXPECT_TRUE(image.save(path)) << path.toStdString();
}

QTreeWidgetItem* TreeItem(QTreeWidget* tree, const QString& label) {
  for (QTreeWidgetItemIterator it(tree); *it; ++it)
    if ((*it)->text(0) == label) return *it;
  return nullptr;
}

void Choose(QWidget* control, const QString& text) {
  auto* box = qobject_cast<QComboBox*>(control);
  ASSERT_NE(box, nullptr);
  const int index = box->findText(text);
  ASSERT_GE(index, 0) << text.toStdString();
  box->setCurrentIndex(index);
  emit box->activated(index);
}

// An event made in the scheduling dialog is stored by the service and
// listed when the dialog opens again (before the log viewer's check, whose
// document ends the shared ORB); Run Now of its Attach and Run items
// brings a detached DSM to running, with no state agent on the road.
TEST_F(ConsoleRoad, AnEventMadeInTheDialogIsStoredAndRunNowRunsADetachedDsm) {
  // B stopped and started again without attaching, by the test's own
  // client; a host still ending refuses to start for a moment.
  Nim::DSInfo b;
  try {
    ASSERT_TRUE(road_->StopDsm("WOLVIN_B")) << ServiceLog();
    Nim::DSInfoSeq_var defined = road_->config()->ListDefinedDS();
    for (CORBA::ULong i = 0; i < defined->length(); ++i)
      if (std::string(defined[i].dsmName.in()) == "WOLVIN_B") b = defined[i];
  } catch (const CORBA::Exception& ex) {
    FAIL() << ex._name() << "\n" << ServiceLog();
  }
  bool detached = false;
  for (int attempt = 0; attempt < 10 && !detached; ++attempt) {
    if (attempt > 0) QTest::qWait(1000);
    try {
      detached = road_->device()->StartInitDS(b);
    } catch (const CORBA::Exception&) {
      detached = false;
    }
  }
  ASSERT_TRUE(detached) << ServiceLog();
  ASSERT_TRUE(Eventually([] { return road_->PolledState("WOLVIN_B") == Nim::detached; }, 30s))
      << road_->PolledState("WOLVIN_B");
  view_->OnRefresh();
  prompt_->asked.clear();
  CSecurityRights& rights = CSecurityRights::Instance();
  DefineRights(rights);
  ApplyRightLines(rights, {"SCHED.EVENT.ADD=1", "SCHED.GROUP.ADD=1", "SCHED.ITEM.ADD=1", "SCHED.NODE.DELETE=1",
                           "SCHED.SAVE=1", "SCHED.SET=1", "SCHED.TREE=1", "SCHED.GONOW=1"});

  auto ports = [] {
    EventSchedulingPorts ports;
    ports.configMgr = session_->GetConfigMgr();
    ports.scheduler = session_->GetSchedMgr();
    ports.prompt = prompt_;
    return ports;
  };
  const QDate tomorrow = QDate::currentDate().addDays(1);
  long id = 0;
  {
    CEventSchedulingDlg events(ports(), frame_);
    events.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&events));
    ASSERT_TRUE(prompt_->asked.empty()) << Prompts();
    events.button(1226)->click();  // Add Event
    id = events.model().currentEventId();
    QTest::keyClicks(events.control(1224), "Bring B up");
    events.button(1174)->click();  // Add Group
    QTreeWidgetItem* group = events.tree()->currentItem();
    for (const char* action : {"Attach", "Run"}) {
      events.tree()->setCurrentItem(group);
      events.button(1175)->click();  // Add Item
      Choose(events.control(1228), "WOLVIN_B");
      Choose(events.control(1216), action);
    }
    events.tree()->setCurrentItem(events.tree()->topLevelItem(events.tree()->topLevelItemCount() - 1));
    // Set: tomorrow at this time, once; the picture with both windows.
    QTimer::singleShot(0, &events, [&] {
      auto* recurrence = dynamic_cast<CSchedulerDlg*>(QApplication::activeModalWidget());
      ASSERT_NE(recurrence, nullptr);
      // Side by side, so the picture shows the whole tree and every field.
      events.move(0, 0);
      recurrence->move(events.frameGeometry().right() + 12, 60);
      recurrence->datePicker()->setDate(tomorrow);
      recurrence->timeField()->setPlainText("09:30:00 AM");
      CaptureTogether(events, *recurrence, "console_road_event_scheduling");
      recurrence->findChild<QPushButton*>("ok")->click();
    });
    events.button(1210)->click();
    events.findChild<QPushButton*>("save")->click();
    EXPECT_TRUE(prompt_->asked.empty()) << Prompts();
  }
  {
    CEventSchedulingDlg events(ports(), frame_);
    const QString label = QString::number(id) + ": (Bring B up)";
    QTreeWidgetItem* event = TreeItem(events.tree(), label);
    ASSERT_NE(event, nullptr) << label.toStdString() << "\n" << Prompts() << ServiceLog();
    ASSERT_EQ(event->childCount(), 1);
    ASSERT_EQ(event->child(0)->childCount(), 2);
    EXPECT_EQ(event->child(0)->child(0)->text(0), "1: [Attach] WOLVIN_B (DSM)");
    EXPECT_EQ(event->child(0)->child(1)->text(0), "2: [Run] WOLVIN_B (DSM)");
    events.tree()->setCurrentItem(event);
    // The service hands the date out as "%c" text of the C locale.
    const auto due = nim::admin::ParseEventDate(tomorrow.toString("yyyy-MM-dd").toStdString() + "T09:30:00");
    ASSERT_TRUE(due);
    EXPECT_EQ(events.model().fields().dateTime, nim::admin::FormatClientDate(*due));
    prompt_->asked.clear();
    prompt_->answers = {PromptAnswer::kYes};
    events.button(1265)->click();  // Run Now
    ASSERT_EQ(prompt_->asked.size(), 2u) << Prompts();
    EXPECT_EQ(prompt_->asked[0].text, "Run event number: " + std::to_string(id) + "?");
    EXPECT_EQ(prompt_->asked[1].text, "Event triggered successfully");
    events.reject();
  }
  EXPECT_TRUE(Eventually([] { return road_->PolledState("WOLVIN_B") == Nim::running; }, 60s))
      << road_->PolledState("WOLVIN_B") << "\n" << ServiceLog();
  view_->OnRefresh();
  EXPECT_TRUE(WaitInWindow([] { return Status("WOLVIN_B") == "Running"; })) << Status("WOLVIN_B");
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
  // Added to the services the root declares (the agent service among them).
  std::ofstream(road_->root() + "/services.ini", std::ios::app)
      << "[TERVAK]\nprogram=Tervak\nargument1=-ORBInitRef\nargument2=" << road_->names().InitRef()
      << "\nargument3=-ORBInitRef\nargument4=" << ActivatorRef() << "\nfolder=" << road_->root() << "\n";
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


using testing::DoubleClickRow;

class NoFiles : public FileChooser {
 public:
  bool ChooseOpen(const std::string&, std::string*) override { return false; }
  bool ChooseSave(const std::string&, std::string*) override { return false; }
  bool ChooseFolder(const std::string&, std::string*) override { return false; }
};

// The definitions and configurations as the service holds them.
std::string Definitions(Nim::ConfigMgr_ptr config) {
  std::string text;
  Nim::DSInfoSeq_var dsms = config->ListDefinedDS();
  for (CORBA::ULong i = 0; i < dsms->length(); ++i)
    text += std::string(dsms[i].dsmName.in()) + "|" + dsms[i].dsmType.typeName.in() + "|" +
            dsms[i].configurationID.in() + "|" + dsms[i].deviceName.in() + "\n";
  Nim::SESeq_var engines = config->ListDefinedSE();
  for (CORBA::ULong i = 0; i < engines->length(); ++i)
    text += std::string(engines[i].rtrName.in()) + "|" + engines[i].host.in() + "|" +
            engines[i].configurationID.in() + "\n";
  for (Nim::DeviceClass type : {Nim::se, Nim::ds}) {
    Nim::SeqStr_var names = config->ListConfigurations(type);
    for (CORBA::ULong i = 0; i < names->length(); ++i) {
      text += std::string("[") + names[i].in() + "]\n";
      Nim::SeqStr_var lines = config->GetConfiguration(names[i].in(), type);
      for (CORBA::ULong j = 0; j < lines->length(); ++j) text += std::string(lines[j].in()) + "\n";
    }
  }
  return text;
}

// A user whose profile refuses the definition, save and migration rights:
// no route changes what the service holds, the double-clicks on the rows,
// the configuration editor's Cancel after "Yes" and its change of class,
// and migration, and each says why.
TEST_F(ConsoleRoad, AUserWithoutTheRightsChangesNoDefinitionOnAnyRoute) {
  CSecurityRights& rights = CSecurityRights::Instance();
  DefineRights(rights);
  std::vector<std::string> names;
  rights.GetNames(&names);
  const std::set<std::string> refused = {"DSM.DEF.MODIFY", "SE.DEF.MODIFY", "CFG.DETAILS.SAVE",
                                         "CFG.OK",         "CFG.IMPORT",    "CFG.EXPORT"};
  for (const std::string& name : names) rights.SetAllowed(RightInfo{name, -1, refused.count(name) == 0});
  struct AllowAllAgain {
    ~AllowAllAgain() {
      std::vector<std::string> all;
      CSecurityRights::Instance().GetNames(&all);
      for (const std::string& name : all) CSecurityRights::Instance().SetAllowed(RightInfo{name, -1, true});
    }
  } restore;
  const std::string before = Definitions(road_->config());
  auto saidWhy = [](const std::string& right) {
    for (const auto& asked : prompt_->asked)
      if (asked.text.find(RefusedText(right)) != std::string::npos) return true;
    return false;
  };
  // Any dialog that opened would be taken with OK as it stands.
  onDialog_ = [](QDialog&) { return QDialog::Accepted; };

  view_->sheet()->setCurrentIndex(1);
  ASSERT_GE(Row("WOLVIN_A"), 0);
  DoubleClickRow(view_->dsmList(), Row("WOLVIN_A"));
  view_->sheet()->setCurrentIndex(0);
  DoubleClickRow(view_->seList(), 0);
  EXPECT_TRUE(dialogs_.empty());
  EXPECT_TRUE(saidWhy("DSM.DEF.MODIFY")) << Prompts();
  EXPECT_TRUE(saidWhy("SE.DEF.MODIFY")) << Prompts();

  NoFiles files;
  auto editor = [&] {
    auto dlg = std::make_unique<CConfigEditorDlg>(session_->GetConfigMgr(), *prompt_, files, frame_, settings_);
    dlg->rights = &rights;
    dlg->migration.ports.root = road_->root();
    dlg->migration.ports.prompt = prompt_;
    dlg->migration.deviceMgr = [] { return session_->GetDeviceMgr(); };
    dlg->migration.stopDsm = [](Nim::DSInfo&) { return true; };
    dlg->InitDialog();
    dlg->show();
    return dlg;
  };
  auto edit = [](CConfigEditorDlg& dlg) {
    ASSERT_FALSE(dlg.model().currentName.empty());
    dlg.detailsEdit()->moveCursor(QTextCursor::End);
    QTest::keyClick(dlg.detailsEdit(), Qt::Key_Return);
    QTest::keyClicks(dlg.detailsEdit(), "added=1");
  };
  prompt_->answers = {PromptAnswer::kYes, PromptAnswer::kYes, PromptAnswer::kYes};
  auto cancelled = editor();
  edit(*cancelled);
  QTest::mouseClick(qobject_cast<QPushButton*>(cancelled->control(2)), Qt::LeftButton);
  EXPECT_FALSE(cancelled->isVisible());
  auto switched = editor();
  edit(*switched);
  QTest::mouseClick(switched->control(1107), Qt::LeftButton);
  EXPECT_EQ(switched->model().deviceClass, 0);
  EXPECT_TRUE(saidWhy("CFG.DETAILS.SAVE")) << Prompts();
  EXPECT_FALSE(switched->control(1674)->isEnabled());
  EXPECT_FALSE(switched->control(1028)->isEnabled());
  switched->OnMigrateIn();
  switched->OnMigrateOut();
  EXPECT_TRUE(saidWhy("CFG.IMPORT")) << Prompts();
  EXPECT_TRUE(saidWhy("CFG.EXPORT")) << Prompts();
  EXPECT_FALSE(fs::exists(road_->root() + "/extract"));
  Capture(*switched, "console_road_config_editor_refused");
  switched->hide();

  EXPECT_EQ(Definitions(road_->config()), before);
  view_->OnRefresh();
  for (const char* dsm : kDsms) EXPECT_EQ(Status(dsm), "Running") << dsm;
}

// The administration service stopped (SIGSTOP): Refresh, a DSM command, a
// macro's Detach item and a tool's call each give the window back at the
// session's call bound with the time-out said; resumed, the next Refresh
// works. The bound is shortened from CallTimeout=20 to keep the suite quick.
TEST_F(ConsoleRoad, AStoppedServiceGivesTheWindowBackAtTheCallBound) {
  constexpr unsigned long kBound = 4;
  const int pid = road_->Server("VODUD").pid;
  ASSERT_GT(pid, 0);
  session_->SetCallTimeout(kBound);
  ASSERT_TRUE(nim::test::StopProcess(pid));
  struct Resume {
    int pid;
    ~Resume() {
      kill(pid, SIGCONT);
      session_->SetCallTimeout(300);
    }
  } resume{pid};
  auto timed = [](const std::function<void()>& action) {
    prompt_->asked.clear();
    const auto start = std::chrono::steady_clock::now();
    action();
    return std::chrono::steady_clock::now() - start;
  };
  auto saidTimeOut = [] {
    for (const auto& asked : prompt_->asked)
      if (asked.text.find(kNoAnswerInTimeText) != std::string::npos) return true;
    return false;
  };
  // The stopped service never answers: a call that ends at all, with the
  // time-out's prompt, was cut at the bound. The limit only catches a
  // window that waits on (ten bounds, room for a busy machine).
  const auto limit = std::chrono::seconds(kBound) * 10 + 6s;

  auto took = timed([] {
    view_->dsmPage()->Button(1102)->click();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  });
  EXPECT_LT(took, limit);
  EXPECT_TRUE(saidTimeOut()) << Prompts();

  // Re-Initialize polls (silently) before it reads the configuration: two
  // calls, each bounded.
  took = timed([] { Press(1017, "WOLVIN_A"); });
  EXPECT_LT(took, limit + std::chrono::seconds(kBound));
  EXPECT_TRUE(saidTimeOut()) << Prompts();

  CViewMacroAdapter adapter(view_, handlers_);
  CMacroRunner runner(&adapter, prompt_);
  const ActionItem item = DetachOfAnUnknownDsm(runner);
  bool ran = true;
  took = timed([&] { ran = runner.RunItem(CMacroRunner::FormatItemText(item)); });
  EXPECT_FALSE(ran);
  EXPECT_LT(took, limit);
  EXPECT_TRUE(saidTimeOut()) << Prompts();

  NoFiles files;
  CConfigEditorDlg tool(session_->GetConfigMgr(), *prompt_, files, frame_, settings_);
  took = timed([&] { tool.InitDialog(); });
  EXPECT_LT(took, limit);
  EXPECT_TRUE(saidTimeOut()) << Prompts();

  ASSERT_EQ(kill(pid, SIGCONT), 0);
  prompt_->asked.clear();
  EXPECT_TRUE(WaitInWindow([] {
    view_->OnRefresh();
    return Status("WOLVIN_A") == "Running" && Status("WOLVIN_B") == "Running" && Status("WOLVIN_L") == "Running";
  }, 30000)) << Prompts();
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

  // The document ends the shared session when it goes: it lives as long as
  // the suite.
  if (!doc_) doc_ = new CVarnelClientDoc(settings_, *session_, *prompt_);
  CMessageLogDlg dialog(doc_, *prompt_);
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

  // The host's warning reached the service through the monitor.
  ASSERT_TRUE(Eventually([&] {
    nim::orb::ScopedCallTimeout bound(10s);
    Nim::SeqStr_var messages = road_->config()->GetGWMessages();
    for (CORBA::ULong i = 0; i < messages->length(); ++i) {
      if (entry.rfind(messages[i].in(), 0) == 0) return true;
    }
    return false;
  }, 30s));
  prompt_->answers.push_back(PromptAnswer::kYes);
  dialog.OnPurgeLog();
  EXPECT_EQ(Nim::SeqStr_var(road_->config()->GetGWMessages())->length(), 0u);
  EXPECT_EQ(dialog.rowsModel().rowCount(), 0);
  ASSERT_EQ(prompt_->asked.size(), 1u) << Prompts();
  EXPECT_EQ(prompt_->asked[0].text, "Purge the event log?");
}

// The RIRuriz page with the agent service of the installation: Populate
// creates and commits a location's four triggers, the page shows the
// first one's details; Clear All stops the service, deletes its database
// and starts it again empty.
TEST_F(ConsoleRoad, TheRIRurizPagePopulatesAndClearsTheAgentService) {
  ASSERT_EQ(agentService_->Start(kAgentServiceName).status, service::ServiceStatus::kAccepted);
  ASSERT_TRUE(Eventually([] { return nim::test::PortAcceptsConnections(agentPort_); }, 20s));
  view_->sheet()->setCurrentIndex(2);
  riruriz_->button(4)->click();
  EXPECT_EQ(riruriz_->status()->text().toStdString(),
            "Connected to RIRuriz at 127.0.0.1:" + std::to_string(agentPort_) + " as cn=admin,o=nimbrel");
  riruriz_->button(3)->click();
  EXPECT_TRUE(prompt_->asked.empty()) << Prompts();
  ASSERT_EQ(riruriz_->triggerList()->topLevelItemCount(), 4);
  ASSERT_EQ(riruriz_->detailsList()->topLevelItemCount(), 8);
  EXPECT_EQ(riruriz_->detailsList()->topLevelItem(1)->text(1), "ou=People,o=test");
  EXPECT_TRUE(fs::exists(road_->root() + "/db/db"));
  Capture(*frame_, "console_road_riruriz");

  prompt_->answers.push_back(PromptAnswer::kYes);
  riruriz_->button(6)->click();
  EXPECT_EQ(riruriz_->triggerList()->topLevelItemCount(), 0);
  EXPECT_FALSE(fs::exists(road_->root() + "/db/db"));
  EXPECT_EQ(agentService_->Query(kAgentServiceName).status, service::ServiceStatus::kAccepted);
  ASSERT_TRUE(Eventually([] { return nim::test::PortAcceptsConnections(agentPort_); }, 20s));
  nim::trigger::KwepConnection fresh("127.0.0.1", agentPort_, nim::trigger::Authorization("u", "p"));
  EXPECT_EQ(fresh.fetchAllTriggers(), nullptr);
  fresh.close();
  EXPECT_EQ(prompt_->asked.size(), 1u) << Prompts();
}


// Sets the process's rights: every right allowed but those named, which
// are refused; all allowed again when it goes.
class RightsForTest {
 public:
  explicit RightsForTest(const std::set<std::string>& refused) { Set(refused); }
  ~RightsForTest() { Set({}); }
  static void Set(const std::set<std::string>& refused) {
    CSecurityRights& rights = CSecurityRights::Instance();
    DefineRights(rights);
    std::vector<std::string> names;
    rights.GetNames(&names);
    for (const std::string& name : names) rights.SetAllowed(RightInfo{name, -1, refused.count(name) == 0});
  }
};

bool SaidWhy(const testing::RecordingPrompt& prompt, const std::string& right) {
  for (const auto& asked : prompt.asked)
    if (asked.text.find(RefusedText(right)) != std::string::npos) return true;
  return false;
}

// The service's reference rows as "scope|major|minor=value".
std::set<std::string> RefRows(Nim::ConfigMgr_ptr config) {
  std::set<std::string> rows;
  Nim::RefDatSeq_var all = config->GetAllRefData();
  for (CORBA::ULong i = 0; i < all->length(); ++i)
    rows.insert(std::string(all[i].scope.in()) + "|" + all[i].major.in() + "|" + all[i].minor.in() + "=" +
                all[i].dataValue.in());
  return rows;
}

// "Reference Data Editor" as a scripted operator fills it.
class ScriptedRefEditor : public RefDataEditor {
 public:
  RefDataEntry answer;
  int runs = 0;
  bool Run(RefDataEntry& entry, bool) override {
    ++runs;
    entry = answer;
    return true;
  }
};

// A double-click on a reference row runs Modify as the button does: without
// REF.MOD it stores nothing, and a key edited into a new one needs REF.ADD
// and REF.DEL as well; with the rights the same route stores the row.
TEST_F(ConsoleRoad, ADoubleClickOnAReferenceRowStoresOnlyWithTheRights) {
  Nim::RefDatSeq seed;
  seed.length(1);
  seed[0].scope = "site";
  seed[0].major = "phone";
  seed[0].minor = "prefix";
  seed[0].dataValue = "+41";
  seed[0].bDirty = true;
  seed[0].bDeleted = false;
  ASSERT_TRUE(road_->config()->SetRefData(seed)) << ServiceLog();
  const std::set<std::string> before = RefRows(road_->config());
  ASSERT_EQ(before.count("site|phone|prefix=+41"), 1u);

  const struct {
    const char* what;
    std::set<std::string> refused;
    RefDataEntry answer;
    std::string refusedRight;  // empty: the row is stored
    std::string stored;
    std::string gone;
  } cases[] = {
      {"value, no REF.MOD", {"REF.ADD", "REF.MOD", "REF.DEL"}, {"site", "phone", "prefix", "+33"}, "REF.MOD", "", ""},
      {"key, no REF.DEL", {"REF.DEL"}, {"site", "phone", "prefix2", "+41"}, "REF.DEL", "", ""},
      {"key, no REF.ADD", {"REF.ADD"}, {"site", "phone", "prefix2", "+41"}, "REF.ADD", "", ""},
      {"value, REF.MOD", {"REF.ADD", "REF.DEL"}, {"site", "phone", "prefix", "+44"}, "", "site|phone|prefix=+44", ""},
      {"key, all three", {}, {"site", "phone", "area", "+44"}, "", "site|phone|area=+44", "site|phone|prefix=+44"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RightsForTest rights(c.refused);
    prompt_->asked.clear();
    const std::set<std::string> start = RefRows(road_->config());
    ScriptedRefEditor editor;
    editor.answer = c.answer;
    CRefDataDlg dialog(session_->GetConfigMgr(), *prompt_, frame_, &editor);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    ReportList* list = dialog.list();
    ASSERT_TRUE(list->isVisible());
    int row = -1;
    for (int r = 0; r < list->RowCount(); ++r)
      if (list->Text(r, 0) == "site" && list->Text(r, 1) == "phone" && list->Text(r, 2) != "area") row = r;
    ASSERT_GE(row, 0);
    EXPECT_EQ(dialog.findChild<QPushButton*>("modify")->isEnabled(), c.refused.count("REF.MOD") == 0);
    if (c.refusedRight == "REF.MOD") Capture(dialog, "console_road_reference_data_refused");
    DoubleClickRow(list, row);
    dialog.findChild<QPushButton*>("done")->click();
    const std::set<std::string> after = RefRows(road_->config());
    if (!c.refusedRight.empty()) {
      EXPECT_TRUE(SaidWhy(*prompt_, c.refusedRight)) << Prompts();
      EXPECT_EQ(after, start);
    } else {
      EXPECT_TRUE(prompt_->asked.empty()) << Prompts();
      EXPECT_EQ(after.count(c.stored), 1u) << ServiceLog();
      if (!c.gone.empty()) {
        EXPECT_EQ(after.count(c.gone), 0u);
      }
    }
    EXPECT_EQ(editor.runs, c.refusedRight == "REF.MOD" ? 0 : 1);
  }
  Nim::RefDat last;
  last.scope = "site";
  last.major = "phone";
  last.minor = "area";
  last.dataValue = "";
  last.bDirty = false;
  last.bDeleted = true;
  road_->config()->DeleteRefData(last);
}

// A macro's Sync and Detach items pass the rights their buttons check:
// refused, no call reaches the service (B stays running, L is not
// synchronised) and the operator is told why; allowed, the same items
// detach B and synchronise L.
TEST_F(ConsoleRoad, AMacrosSyncAndDetachItemsNeedTheirButtonsRights) {
  CViewMacroAdapter adapter(view_, handlers_);
  auto item = [](long number, long action, const std::string& dsm, std::vector<std::string> args) {
    ActionItem it;
    it.idNumber = number;
    it.actionCode = action;
    it.deviceClass = "DSM";
    it.deviceName = dsm;
    it.args = std::move(args);
    return it;
  };
  const ActionItem sync = item(1, 2, "WOLVIN_L", {"user"});
  const ActionItem detach = item(2, 5, "WOLVIN_B", {"false"});
  ActionProfile profile;
  profile.name = "Sync and Detach";
  profile.items = {sync, detach};
  const std::string synchronize = "Synchronize with block on.";
  auto syncsLogged = [&] {
    const std::string log = ServiceLog();
    size_t count = 0;
    for (size_t at = log.find(synchronize); at != std::string::npos; at = log.find(synchronize, at + 1)) ++count;
    return count;
  };
  view_->OnRefresh();
  ASSERT_EQ(Status("WOLVIN_B"), "Running");
  ASSERT_EQ(Status("WOLVIN_L"), "Running");
  {
    RightsForTest rights({"DSM.LIFE.SYNC", "DSM.LIFE.DETACH"});
    prompt_->asked.clear();
    const size_t syncsBefore = syncsLogged();
    CMacroRunner runner(&adapter, prompt_);
    runner.SetProfile(profile);
    EXPECT_FALSE(runner.RunItem(CMacroRunner::FormatItemText(sync)));
    EXPECT_FALSE(runner.RunItem(CMacroRunner::FormatItemText(detach)));
    EXPECT_TRUE(SaidWhy(*prompt_, "DSM.LIFE.SYNC")) << Prompts();
    EXPECT_TRUE(SaidWhy(*prompt_, "DSM.LIFE.DETACH")) << Prompts();
    QTest::qWait(1000);
    EXPECT_EQ(road_->PolledState("WOLVIN_B"), Nim::running);
    EXPECT_EQ(road_->PolledState("WOLVIN_L"), Nim::running);
    EXPECT_EQ(syncsLogged(), syncsBefore);
  }
  {
    RightsForTest rights({});
    prompt_->asked.clear();
    CMacroRunner runner(&adapter, prompt_);
    runner.SetProfile(profile);
    EXPECT_TRUE(runner.RunItem(CMacroRunner::FormatItemText(sync))) << Prompts() << ServiceLog();
    EXPECT_TRUE(runner.RunItem(CMacroRunner::FormatItemText(detach))) << Prompts() << ServiceLog();
    EXPECT_TRUE(prompt_->asked.empty()) << Prompts();
    EXPECT_TRUE(Eventually([] { return road_->PolledState("WOLVIN_B") == Nim::detached; }, 30s))
        << road_->PolledState("WOLVIN_B");
    EXPECT_TRUE(Eventually([] { return road_->PolledState("WOLVIN_L") == Nim::running; }, 60s));
  }
  // B attached and run again, as the suite found it.
  EXPECT_TRUE(road_->Reattach("WOLVIN_B"));
  view_->OnRefresh();
  EXPECT_TRUE(WaitInWindow([] {
    view_->OnRefresh();
    return Status("WOLVIN_B") == "Running";
  }, 30000)) << Status("WOLVIN_B");
}

// A macro run by a user without the DSM rights, from the runner dialog:
// every refused item is marked failed though B already shows "Running",
// the critical one stops the macro before the item after it, and nothing
// reaches the service (B and L run on).
TEST_F(ConsoleRoad, AMacroOfAUserWithoutTheRightsMarksEveryRefusedItemFailed) {
  view_->OnRefresh();
  ASSERT_EQ(Status("WOLVIN_B"), "Running");
  RightsForTest rights({"DSM.LIFE.RUN", "DSM.LIFE.SYNC", "DSM.LIFE.DETACH", "DSM.LIFE.SHUTDOWN"});
  prompt_->asked.clear();
  auto item = [](long number, long action, const std::string& dsm, bool critical) {
    ActionItem it;
    it.idNumber = number;
    it.actionCode = action;
    it.deviceClass = "DSM";
    it.deviceName = dsm;
    it.critical = critical;
    if (action == 2) it.args = {"user"};
    return it;
  };
  ActionProfile profile;
  profile.name = "Refused";
  profile.items = {item(1, 3, "WOLVIN_B", false), item(2, 2, "WOLVIN_L", false), item(3, 5, "WOLVIN_B", false),
                   item(4, 4, "WOLVIN_B", true), item(5, 3, "WOLVIN_A", false)};
  CViewMacroAdapter adapter(view_, handlers_);
  CMacroRunner runner(&adapter, prompt_);
  runner.SetProfile(profile);
  CMacroRunnerDlg dialog(prompt_);
  dialog.SetRunner(runner);
  dialog.OnInitDialog();
  dialog.tree()->setCurrentItem(dialog.tree()->topLevelItem(0));
  dialog.OnRun();
  EXPECT_EQ(dialog.status()->text().toStdString(), "Macro failed.");
  std::vector<int> images;
  QTreeWidgetItem* root = dialog.tree()->topLevelItem(0);
  for (int i = 0; i < root->childCount(); ++i) images.push_back(root->child(i)->data(0, Qt::UserRole + 1).toInt());
  EXPECT_EQ(images, (std::vector<int>{2, 2, 2, 2, 0}));
  for (const char* right : {"DSM.LIFE.RUN", "DSM.LIFE.SYNC", "DSM.LIFE.DETACH", "DSM.LIFE.SHUTDOWN"})
    EXPECT_TRUE(SaidWhy(*prompt_, right)) << right << "\n" << Prompts();
  ASSERT_FALSE(prompt_->asked.empty());
  EXPECT_EQ(prompt_->asked.back().text, CMacroRunner::kCriticalFailure);
  EXPECT_EQ(road_->PolledState("WOLVIN_B"), Nim::running);
  EXPECT_EQ(road_->PolledState("WOLVIN_L"), Nim::running);
}

// Holds the administration service stopped (SIGSTOP) for its life.
class StoppedService {
 public:
  explicit StoppedService(int pid) : pid_(pid) { stopped_ = pid_ > 0 && nim::test::StopProcess(pid_); }
  ~StoppedService() { Resume(); }
  bool stopped() const { return stopped_; }
  void Resume() {
    if (stopped_) kill(pid_, SIGCONT);
    stopped_ = false;
  }

 private:
  int pid_;
  bool stopped_ = false;
};

// The quit probe in `mode` (see quit_probe.cc) against the road: once it is
// ready the service is held stopped and the probe let go; from its line
// `started` on, the time it takes to end, its status and output.
struct ProbeEnd {
  int status = -1;
  std::chrono::steady_clock::duration took{};
  std::string output;
};
ProbeEnd RunQuitProbe(nim::test::TempDir& files, int namesPort, int servicePid, const std::string& mode,
                      const std::string& started, const std::string& platform = "offscreen") {
  ProbeEnd end;
  const std::string go = files.File("quit-go-" + mode);
  const std::string settings = files.Write(
      "quit-" + mode + ".ini",
      "[initial]\nHost=127.0.0.1\nNameServicePort=" + std::to_string(namesPort) + "\nCallTimeout=300\n");
  std::vector<std::string> command = {QUIT_PROBE_PROGRAM, settings, go};
  if (!mode.empty()) command.push_back(mode);
  nim::test::ChildProcess probe(command, {"QT_QPA_PLATFORM=" + platform});
  try {
    probe.WaitForOutput("ready", 60s);
    StoppedService held(servicePid);
    if (!held.stopped()) return end;
    std::ofstream(go) << "go\n";
    probe.WaitForOutput(started, 60s);
    const auto start = std::chrono::steady_clock::now();
    end.status = probe.Wait(30s);
    end.took = std::chrono::steady_clock::now() - start;
  } catch (const std::exception& e) {
    end.output = std::string(e.what()) + "\n";
  }
  end.output += probe.Output();
  return end;
}

// Stop Waiting on a macro's Sync while the service is stopped, then Quit:
// the console (a process of its own with the real frame, view and
// handlers) ends within a bound, although the abandoned call would run on
// for hours.
TEST_F(ConsoleRoad, QuitAfterStopWaitingOnASyncEndsWithinABound) {
  const ProbeEnd end = RunQuitProbe(*files_, road_->names().port(), road_->Server("VODUD").pid, "", "stopped waiting");
  EXPECT_EQ(end.status, 0) << end.output;
  EXPECT_LT(end.took, 15s) << end.output;
  EXPECT_NE(end.output.find("item failed, 1 abandoned"), std::string::npos) << end.output;
  EXPECT_TRUE(WaitInWindow([] {
    view_->OnRefresh();
    return Status("WOLVIN_L") == "Running";
  }, 60000)) << Status("WOLVIN_L");
}

// Clicks queued on a button, each awaited until the button handles it: a
// window that answers handles every one, also while a call waits or texts
// come in.
class ClickProbe {
 public:
  explicit ClickProbe(QAbstractButton* button) : button_(button) {
    QObject::connect(button_, &QAbstractButton::clicked, &context_, [this] {
      handled_ = true;
      ++answered_;
    });
  }
  // Whether the click was handled (awaited for a time only a frozen window
  // takes).
  bool Click() {
    handled_ = false;
    ++made_;
    QMetaObject::invokeMethod(button_, "click", Qt::QueuedConnection);
    const bool handled = QTest::qWaitFor([this] { return handled_; }, 20000);
    EXPECT_TRUE(handled);
    return handled;
  }
  // Every click made was handled, and there was one.
  ::testing::AssertionResult AllAnswered() const {
    if (made_ > 0 && answered_ == made_) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << answered_ << " of " << made_ << " clicks handled";
  }

 private:
  QAbstractButton* button_;
  QObject context_;
  bool handled_ = false;
  int made_ = 0;
  int answered_ = 0;
};

// 1,000 relayed texts, then texts of 1 MB, from a holder of the console's
// callback reference in a process of its own (through the ORB's server
// threads, as the service's texts come): the window handles clicks while
// the texts come, one box holds the texts in the order they came, each
// long one cut with its mark.
TEST_F(ConsoleRoad, RelayedTextsOfAnyNumberAndLengthLeaveTheWindowAnswering) {
  Nim::ServiceCB_var callback = Nim::ServiceCB::_duplicate(session_->callback());
  ASSERT_FALSE(CORBA::is_nil(callback));
  CORBA::String_var reference = session_->orb()->object_to_string(callback.in());
  view_->sheet()->setCurrentIndex(1);
  nim::test::ChildProcess sender({RELAY_SENDER_PROGRAM, reference.in(), "1000", "23", std::to_string(1 << 20)});
  auto sent = [&sender] { return !sender.Running(); };
  ClickProbe probe(view_->dsmPage()->Button(1102));
  int clicks = 0;
  // Clicks handled once the window shows texts, the sender still sending.
  int whileSending = 0;
  while (!sent() && clicks < 400) {
    if (probe.Click() && view_->relayBox() != nullptr && !sent()) ++whileSending;
    ++clicks;
  }
  EXPECT_EQ(sender.Wait(60s), 0) << sender.Output();
  EXPECT_NE(sender.Output().find("sent"), std::string::npos) << sender.Output();
  for (int i = 0; i < 3; ++i) probe.Click();
  EXPECT_TRUE(probe.AllAnswered());
  EXPECT_GT(whileSending, 0) << clicks << " clicks";
  CRelayMessagesDlg* box = view_->relayBox();
  ASSERT_NE(box, nullptr);
  // The long texts by their number. (The order they come in is the
  // console's ORB's, which this process shares with the test's own client:
  // the next check sees it in a console of its own.)
  const auto numbered = [](const std::vector<std::string>& texts) {
    std::set<std::string> large;
    for (const std::string& text : texts) {
      if (text.rfind("large ", 0) == 0) large.insert(text.substr(0, text.find(' ', 6)));
    }
    return large;
  };
  ASSERT_TRUE(WaitInWindow([&] { return numbered(box->Texts()).size() == 23; })) << numbered(box->Texts()).size();
  const std::vector<std::string> texts = box->Texts();
  // One box open (an earlier check's closed box may wait for its deletion).
  int open = 0;
  for (CRelayMessagesDlg* shown : view_->findChildren<CRelayMessagesDlg*>()) open += shown->isVisible();
  EXPECT_EQ(open, 1);
  EXPECT_LE(texts.size(), static_cast<size_t>(CRelayMessagesDlg::kMaxTexts));
  // Every text kept, each long one cut with its mark.
  size_t failures = 0;
  for (const std::string& text : texts) {
    if (text.rfind("WOLVIN_B: failure ", 0) == 0) ++failures;
    if (text.rfind("large ", 0) != 0) continue;
    EXPECT_LT(text.size(), kRelayTextLimit + 64);
    EXPECT_NE(text.find("more bytes cut]"), std::string::npos);
  }
  EXPECT_EQ(failures + numbered(texts).size(), texts.size());
  box->resize(640, 320);
  box->textBox()->verticalScrollBar()->setValue(box->textBox()->verticalScrollBar()->maximum());
  Capture(*box, "console_road_remote_failure");
  box->accept();
}

// The same texts from a process of its own reach a console of its own (its
// ORB set up as the program sets it up, the texts through the ORB's server
// threads) in the order they were sent.
TEST_F(ConsoleRoad, RelayedTextsFromAnotherProcessKeepTheirOrder) {
  const std::string go = files_->File("relay-go");
  const std::string settings = files_->Write(
      "relay.ini", "[initial]\nHost=127.0.0.1\nNameServicePort=" + std::to_string(road_->names().port()) + "\n");
  nim::test::ChildProcess console({QUIT_PROBE_PROGRAM, settings, go, "relay"}, {"QT_QPA_PLATFORM=offscreen"});
  ASSERT_NO_THROW(console.WaitForOutput("ready", 60s)) << console.Output();
  std::ofstream(go) << "go\n";
  ASSERT_NO_THROW(console.WaitForOutput("callback: IOR:", 30s)) << console.Output();
  std::string reference = console.Output().substr(console.Output().find("callback: ") + 10);
  reference = reference.substr(0, reference.find('\n'));
  nim::test::ChildProcess sender({RELAY_SENDER_PROGRAM, reference, "1000", "23", std::to_string(1 << 20)});
  EXPECT_EQ(sender.Wait(60s), 0) << sender.Output();
  EXPECT_EQ(console.Wait(120s), 0) << console.Output();
  EXPECT_NE(console.Output().find("order: in arrival order, last failure 999, last large 22"), std::string::npos)
      << console.Output();
}

// An agent of our own answering every fetch after 2 s: while the page lists
// its triggers, the window handles clicks, Esc stops the listing and the
// status says the page is not connected; an agent that dies during the
// listing leaves it not connected too.
TEST_F(ConsoleRoad, ASlowAgentsListingLeavesTheWindowAnsweringAndEscStopsIt) {
  const int port = nim::test::FreeLoopbackPort();
  const std::string script = files_->Write("slow-agent.script", "on 5 delay 2000\non 8 delay 2000\n");
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("slow" + std::to_string(100 + i));
  auto agent = StartScriptedAgent(port, script, names);
  MemoryPageProfile profile;
  RIRurizPorts ports = ScriptedAgentPorts(&profile, "slow-agent-root", port);
  CRIRurizDlg page(std::move(ports), nullptr);
  page.resize(700, 360);
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  prompt_->asked.clear();

  ClickProbe probe(view_->dsmPage()->Button(1102));
  bool listing = false;
  std::string statusDuring;
  QTimer::singleShot(3000, &page, [&] {
    listing = page.listing();
    statusDuring = page.status()->text().toStdString();
    for (int i = 0; i < 5; ++i) probe.Click();
    Capture(page, "console_road_riruriz_listing");
    QTest::keyClick(&page, Qt::Key_Escape);
  });
  QElapsedTimer connect;
  connect.start();
  page.button(4)->click();
  EXPECT_LT(connect.elapsed(), 20000);
  EXPECT_TRUE(listing);
  EXPECT_EQ(statusDuring.rfind("Listing the triggers of RIRuriz at 127.0.0.1:" + std::to_string(port), 0), 0u)
      << statusDuring;
  EXPECT_TRUE(probe.AllAnswered());
  EXPECT_FALSE(page.listing());
  EXPECT_FALSE(page.page().hasConnection());
  EXPECT_FALSE(page.page().view().connected);
  EXPECT_EQ(page.status()->text().toStdString().rfind("Not Connected", 0), 0u);
  EXPECT_EQ(page.button(4)->text(), "Connect");
  EXPECT_TRUE(page.button(4)->isEnabled());
  EXPECT_TRUE(prompt_->asked.empty()) << Prompts();

  // The agent dies while it lists: the page says why and is not connected.
  QTimer::singleShot(3000, &page, [&] { agent->Signal(SIGKILL); });
  page.button(4)->click();
  EXPECT_FALSE(page.page().hasConnection());
  EXPECT_EQ(page.status()->text().toStdString(), "Not Connected");
  EXPECT_EQ(prompt_->asked.size(), 1u) << Prompts();
  agent.reset();
}
// The administration service stopped (SIGSTOP) with its calls bounded at
// five minutes, the program's call waiter in place: each click that calls
// the service (Refresh, Activate, opening Reference Data, Security, Events
// and the Message Log, a macro's Detach) shows "Please Wait" while its call
// runs on a thread of its own; meanwhile the window handles clicks, and
// "Stop Waiting" gives it back at once.
TEST_F(ConsoleRoad, AStoppedServiceLeavesTheWindowAnsweringOnEveryClick) {
  const int pid = road_->Server("VODUD").pid;
  ASSERT_GT(pid, 0);
  view_->sheet()->setCurrentIndex(1);
  view_->OnRefresh();
  ASSERT_EQ(Status("WOLVIN_B"), "Running");
  ScopedCallWaiter installed;
  QPushButton other("other");
  ClickProbe probe(&other);
  std::vector<std::string> waits;
  installed.waiter().onShown = [&](CCallWaitDlg& box) {
    waits.push_back(box.findChild<QLabel*>()->text().toStdString());
    for (int i = 0; i < 3; ++i) probe.Click();
    box.stopButton()->click();
  };
  StoppedService held(pid);
  ASSERT_TRUE(held.stopped());
  auto waited = [&](const std::string& route, const std::function<void()>& click, const std::string& what) {
    waits.clear();
    prompt_->asked.clear();
    const auto start = std::chrono::steady_clock::now();
    click();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << route;
    ASSERT_EQ(waits.size(), 1u) << route << "\n" << Prompts();
    EXPECT_EQ(waits[0], "Waiting for " + what + " ...") << route;
  };
  waited("Refresh", [] { Press(1102, "WOLVIN_B"); }, "the DSMs' states");
  waited("Activate", [] { Press(CDSMCommandHandlers::kActivate, "WOLVIN_B"); }, "Activate WOLVIN_B");
  waited("Reference Data", [] { CRefDataDlg tool(session_->GetConfigMgr(), *prompt_, frame_); }, "the reference data");
  waited("Security", [] {
    UserProfilesPorts ports;
    ports.securityMgr = session_->GetSecurityMgr();
    ports.prompt = prompt_;
    CUserProfilesDlg tool(ports, frame_);
  }, "the user profiles");
  waited("Events", [] {
    EventSchedulingPorts ports;
    ports.configMgr = session_->GetConfigMgr();
    ports.scheduler = session_->GetSchedMgr();
    ports.prompt = prompt_;
    CEventSchedulingDlg tool(ports, frame_);
  }, "the defined DSMs");
  waited("Message Log", [] {
    bool listed = true;
    ListLogNames(session_->GetConfigMgr(), *prompt_, &listed);
    EXPECT_FALSE(listed);
  }, "the defined DSMs");
  CViewMacroAdapter adapter(view_, handlers_);
  CMacroRunner runner(&adapter, prompt_);
  const ActionItem item = DetachOfAnUnknownDsm(runner);
  waited("macro Detach", [&] { EXPECT_FALSE(runner.RunItem(CMacroRunner::FormatItemText(item))); },
         "Detach WOLVIN_NONE");
  EXPECT_TRUE(probe.AllAnswered());

  held.Resume();
  installed.waiter().onShown = nullptr;
  // The start of B the console stopped waiting for reaches the service now;
  // B is attached and run again if it left B detached.
  auto allRunning = [] {
    view_->OnRefresh();
    return Status("WOLVIN_A") == "Running" && Status("WOLVIN_B") == "Running" && Status("WOLVIN_L") == "Running";
  };
  if (!WaitInWindow(allRunning, 10000)) {
    EXPECT_TRUE(road_->Reattach("WOLVIN_B")) << ServiceLog();
  }
  EXPECT_TRUE(WaitInWindow(allRunning, 30000)) << Prompts();
}

// Quit clicked, or the main window's close box, while "Please Wait" is up
// for a Refresh of a stopped service ends the console (a process of its own with the real frame, view and
// waiter) within a few seconds, though the call's bound is five minutes.
TEST_F(ConsoleRoad, QuitWhileAClickWaitsEndsTheConsole) {
  for (const char* mode : {"quit-while-waiting", "close-while-waiting"}) {
    SCOPED_TRACE(mode);
    const ProbeEnd end =
        RunQuitProbe(*files_, road_->names().port(), road_->Server("VODUD").pid, mode, "waiting: Please Wait");
    EXPECT_EQ(end.status, 0) << end.output;
    EXPECT_LT(end.took, 10s) << end.output;
    EXPECT_NE(end.output.find("closed: 1 abandoned"), std::string::npos) << end.output;
  }
}

// Quit while "Please Wait" is up for a tool that calls a stopped service
// (Configurations, the DSM wizard, Mail Targets, Synchronize, Restart,
// Reference Data, Security, Events, the Message Log) ends
// the console (a process of its own, the tool opened as the program opens
// it) within a few seconds, though the call's bound is five minutes.
TEST_F(ConsoleRoad, QuitWhileAToolWaitsEndsTheConsole) {
  for (const char* tool : {"configurations", "wizard", "mail-targets", "synchronize", "restart", "reference-data",
                           "security", "events", "message-log"}) {
    SCOPED_TRACE(tool);
    const ProbeEnd end = RunQuitProbe(*files_, road_->names().port(), road_->Server("VODUD").pid,
                                      std::string("quit-in-") + tool, "waiting: Please Wait");
    EXPECT_EQ(end.status, 0) << end.output;
    EXPECT_LT(end.took, 10s) << end.output;
    EXPECT_NE(end.output.find("closed: "), std::string::npos) << end.output;
  }
  // The calls given up reach the service once it goes on.
  EXPECT_TRUE(WaitInWindow([] {
    view_->OnRefresh();
    return Status("WOLVIN_A") == "Running" && Status("WOLVIN_B") == "Running" && Status("WOLVIN_L") == "Running";
  }, 60000)) << Prompts();
}

// The Message Log open (modal, its own load given up), then Mail Targets
// waiting for the stopped service, or nothing waiting: the window manager's
// close of the main window, which the modal log keeps from the window in
// Qt, ends the console within a few seconds. On an X server the close is the
// window manager's message; without one, the window's own close.
TEST_F(ConsoleRoad, ClosingTheMainWindowOverTheMessageLogEndsTheConsole) {
  const bool x = std::getenv("DISPLAY") != nullptr;
  for (const char* mode : {"close-over-log", "close-over-idle-log"}) {
    SCOPED_TRACE(mode);
    const ProbeEnd end = RunQuitProbe(*files_, road_->names().port(), road_->Server("VODUD").pid, mode, "closed by",
                                      x ? "xcb" : "offscreen");
    EXPECT_EQ(end.status, 0) << end.output;
    EXPECT_LT(end.took, 10s) << end.output;
    EXPECT_NE(end.output.find(x ? "closed by wm" : "closed by window"), std::string::npos) << end.output;
    EXPECT_NE(end.output.find("closed: "), std::string::npos) << end.output;
  }
}

// The console's installation root may be a folder another program holds an
// exclusive lock on, as the run script held its run folder (where the README
// has the console user made): the Message Log's Done stores the filters and
// closes the log, and the main window answers (it closes when asked) within
// 10 s of the click.
TEST_F(ConsoleRoad, TheMessageLogsDoneClosesItUnderALockedInstallationRoot) {
  nim::test::TempDir root("locked-root");
  nim::test::FolderLockHolder held(root.path());
  ASSERT_TRUE(held.held());
  const bool x = std::getenv("DISPLAY") != nullptr;
  const std::string go = files_->File("quit-go-locked-root");
  const std::string settings = files_->Write(
      "quit-locked-root.ini", "[initial]\nHost=127.0.0.1\nNameServicePort=" + std::to_string(road_->names().port()) +
                                  "\nCallTimeout=300\n");
  nim::test::ChildProcess probe({QUIT_PROBE_PROGRAM, settings, go, "done-over-locked-root"},
                                {std::string("QT_QPA_PLATFORM=") + (x ? "xcb" : "offscreen"), "NIMBREL_HOME=" + root.path()});
  int status = -1;
  try {
    probe.WaitForOutput("ready", 60s);
    std::ofstream(go) << "go\n";
    probe.WaitForOutput("Done clicked", 60s);
    probe.WaitForOutput("main window answers", 10s);
    status = probe.Wait(60s);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  held.Release();
  const std::string output = probe.Output();
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("tool returned"), std::string::npos) << output;
  EXPECT_EQ(ReadSetting(root.File(kSettingsFileName), "logs", "type", "unset", 40), "Error");
}

// A trigger agent that never answers a fetch of one trigger: the click on
// its row waits in "Please Wait" with the window answering, and "Stop
// Waiting" leaves the page not connected; with a short reply bound and no
// Stop Waiting, the box says the agent did not answer in time, not that it
// cannot be reached.
TEST_F(ConsoleRoad, ASilentAgentHoldsNoTriggerRowClick) {
  const int port = nim::test::FreeLoopbackPort();
  const std::string script = files_->Write("silent-fetch.script", "on 6#2 silence\non 6#4 silence\n");
  const auto agent = StartScriptedAgent(port, script, {"quiet1", "quiet2"});
  MemoryPageProfile profile;
  RIRurizPorts ports = ScriptedAgentPorts(&profile, "silent-agent-root", port);
  ports.kwepBounds.reply_ms = 1500;
  CRIRurizDlg page(std::move(ports), nullptr);
  page.resize(700, 360);
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  ScopedCallWaiter installed;
  QPushButton other("other");
  ClickProbe probe(&other);
  std::vector<std::string> waits;
  bool stop = true;
  installed.waiter().onShown = [&](CCallWaitDlg& box) {
    waits.push_back(box.findChild<QLabel*>()->text().toStdString());
    for (int i = 0; i < 3; ++i) probe.Click();
    if (stop) box.stopButton()->click();
  };
  for (bool stopWaiting : {true, false}) {
    stop = stopWaiting;
    prompt_->asked.clear();
    waits.clear();
    page.button(4)->click();
    ASSERT_TRUE(page.page().view().connected) << Prompts();
    ASSERT_EQ(page.triggerList()->topLevelItemCount(), 2);
    EXPECT_TRUE(waits.empty());
    const auto start = std::chrono::steady_clock::now();
    page.triggerList()->setCurrentItem(page.triggerList()->topLevelItem(1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_EQ(waits.size(), 1u) << Prompts();
    EXPECT_EQ(waits[0], "Waiting for the trigger quiet2 ...");
    EXPECT_FALSE(page.page().hasConnection());
    EXPECT_FALSE(page.page().view().connected);
    if (stopWaiting) {
      EXPECT_TRUE(prompt_->asked.empty()) << Prompts();
    } else {
      ASSERT_EQ(prompt_->asked.size(), 1u) << Prompts();
      EXPECT_EQ(prompt_->asked[0].text, NoAnswerText("127.0.0.1", port));
    }
  }
  EXPECT_TRUE(probe.AllAnswered());
}


// The administration service stopped (SIGSTOP) with its calls bounded at
// five minutes, the program's call waiter in place: every tool that calls
// the service (Configurations, the DSM wizard, Maps, Mail Targets, the
// Synchronize dialog, Restart) leaves the window handling a click within a
// second or two, and its "Please Wait" gives the window back at "Stop
// Waiting". A Reference Data load given up so leaves a dialog that says so;
// once the service answers, an Add without REF.MOD of a key it stores is
// refused and the stored value kept.
TEST_F(ConsoleRoad, AStoppedServiceLeavesTheWindowAnsweringInEveryTool) {
  const int pid = road_->Server("VODUD").pid;
  ASSERT_GT(pid, 0);
  Nim::RefDatSeq seed;
  seed.length(1);
  seed[0].scope = "site";
  seed[0].major = "dial";
  seed[0].minor = "exit";
  seed[0].dataValue = "0";
  seed[0].bDirty = true;
  seed[0].bDeleted = false;
  ASSERT_TRUE(road_->config()->SetRefData(seed)) << ServiceLog();
  view_->sheet()->setCurrentIndex(1);
  view_->OnRefresh();
  ASSERT_EQ(Status("WOLVIN_L"), "Running");
  ScopedCallWaiter installed;
  QPushButton other("other");
  ClickProbe probe(&other);
  std::vector<std::string> waits;
  installed.waiter().onShown = [&](CCallWaitDlg& box) {
    waits.push_back(box.findChild<QLabel*>()->text().toStdString());
    for (int i = 0; i < 3; ++i) probe.Click();
    box.stopButton()->click();
  };
  StoppedService held(pid);
  ASSERT_TRUE(held.stopped());
  // `click` runs the tool; it must have shown the box at least `fewest`
  // times and at most `most`. One Stop Waiting gives up the whole click:
  // a tool whose opening makes several calls shows the box once.
  auto tool = [&](const std::string& route, const std::function<void()>& click, size_t fewest, size_t most) {
    SCOPED_TRACE(route);
    waits.clear();
    prompt_->asked.clear();
    const auto start = std::chrono::steady_clock::now();
    click();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_GE(waits.size(), fewest) << Prompts();
    EXPECT_LE(waits.size(), most) << Prompts();
    // A box a call given up leaves says so, never that the call failed, and
    // draws no conclusion from what was not read.
    for (const auto& asked : prompt_->asked) {
      EXPECT_EQ(asked.text.find(kNoAnswerInTimeText), std::string::npos) << Prompts();
      EXPECT_EQ(asked.text.find("_publish_"), std::string::npos) << Prompts();
    }
  };
  NoFiles files;
  tool("Configurations", [&] {
    CConfigEditorDlg editor(session_->GetConfigMgr(), *prompt_, files, frame_, settings_);
    editor.InitDialog();
    EXPECT_FALSE(editor.loadNote()->isHidden());
    EXPECT_NE(editor.loadNote()->text().toStdString().find(kStoppedWaitingText), std::string::npos);
  }, 1, 1);
  tool("DSM wizard", [&] {
    FunctionWizardView wizardView;
    CDSMWizard wizard(WizardPorts(&wizardView), frame_);
    wizard.InitDialog();
    EXPECT_FALSE(wizard.loadNote()->isHidden());
    EXPECT_NE(wizard.loadNote()->text().toStdString().find("the stored DSMs: " + std::string(kStoppedWaitingText)),
              std::string::npos);
    wizard.resize(900, 520);
    wizard.show();
    Capture(wizard, "console_road_wizard_not_loaded");
  }, 1, 1);
  tool("Maps", [&] {
    CMapPage page(*prompt_, files, nullptr, settings_, files_->File("maps"));
    page.bindMapMgr = [] { return session_->GetMapMgr(); };
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  }, 0, 1);
  tool("Mail Targets", [&] {
    if (!doc_) doc_ = new CVarnelClientDoc(settings_, *session_, *prompt_);
    MailTargetsPorts ports;
    ports.configMgr = [] { return session_->GetConfigMgr(); };
    ports.prompt = prompt_;
    CMailTargetsDlg targets(doc_, ports, frame_);
    EXPECT_TRUE(targets.model().loadFailed());
    EXPECT_FALSE(targets.loadNote()->isHidden());
    targets.show();
    Capture(targets, "console_road_mail_targets_not_loaded");
    targets.accept();
    ASSERT_FALSE(prompt_->asked.empty());
    EXPECT_EQ(prompt_->asked.back().text, CMailTargetsModel::kNotSavedAfterFailedLoad);
  }, 1, 1);
  tool("Synchronize", [&] {
    CSyncDSMDlg sync(frame_, session_->GetDeviceMgr(), "WOLVIN_L", *prompt_);
    sync.SetTypes({"user"});
    sync.show();
    sync.availableList()->setCurrentRow(0);
    sync.findChild<QPushButton*>("add")->click();
    sync.accept();
  }, 1, 1);
  // The command: its refresh given up, the configuration is not read and
  // no dialog opens.
  dialogs_.clear();
  tool("Synchronize command", [] { Press(CDSMCommandHandlers::kSynchronize, "WOLVIN_L"); }, 1, 1);
  EXPECT_TRUE(dialogs_.empty());
  tool("Restart", [] { view_->OnInitialUpdate(); }, 1, 100);
  EXPECT_TRUE(probe.AllAnswered());

  // Reference data: the load given up, the dialog says so; REF.ADD alone.
  RightsForTest rights({"REF.MOD"});
  ScriptedRefEditor editor;
  editor.answer = {"site", "dial", "exit", "9"};
  waits.clear();
  CRefDataDlg dialog(session_->GetConfigMgr(), *prompt_, frame_, &editor);
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(dialog.list()->RowCount(), 0);
  EXPECT_FALSE(dialog.loadNote()->isHidden());
  EXPECT_NE(dialog.loadNote()->text().toStdString().find(kStoppedWaitingText), std::string::npos);
  dialog.resize(560, 360);
  dialog.show();
  Capture(dialog, "console_road_reference_data_not_loaded");
  held.Resume();
  installed.waiter().onShown = nullptr;
  prompt_->asked.clear();
  dialog.OnAdd();
  EXPECT_TRUE(SaidWhy(*prompt_, "REF.MOD")) << Prompts();
  dialog.findChild<QPushButton*>("done")->click();
  const std::set<std::string> rows = RefRows(road_->config());
  EXPECT_EQ(rows.count("site|dial|exit=0"), 1u);
  EXPECT_EQ(rows.count("site|dial|exit=9"), 0u);
  seed[0].bDeleted = true;
  road_->config()->DeleteRefData(seed[0]);

  // Restart given up left no DSMs loaded: the next one loads them. The
  // Synchronize request given up may reach the service now: L settles back
  // to Running.
  view_->OnInitialUpdate();
  EXPECT_TRUE(WaitInWindow([] {
    view_->OnRefresh();
    return Status("WOLVIN_A") == "Running" && Status("WOLVIN_B") == "Running" && Status("WOLVIN_L") == "Running";
  }, 60000)) << Prompts();
}

// Names a new configuration as the operator typed it.
class TypedName : public NewConfigNamer {
 public:
  explicit TypedName(std::string name) : name_(std::move(name)) {}
  bool Ask(const std::vector<std::string>&, std::string* name) override {
    *name = name_;
    return true;
  }

 private:
  std::string name_;
};

// Configurations given up with the service stopped: the editor says what it
// could not load; once the service goes on, an Add under a stored name is
// refused at the Add and Save stores nothing over the stored text.
TEST_F(ConsoleRoad, AnAddAfterAGivenUpLoadKeepsTheStoredConfiguration) {
  const int pid = road_->Server("VODUD").pid;
  ASSERT_GT(pid, 0);
  Nim::SeqStr stored;
  stored.length(2);
  stored[0] = "[x]";
  stored[1] = "y=1";
  ASSERT_TRUE(road_->config()->SetConfiguration("BARSE", Nim::se, stored)) << ServiceLog();
  auto storedText = [] {
    Nim::SeqStr_var lines = road_->config()->GetConfiguration("BARSE", Nim::se);
    std::vector<std::string> text;
    for (CORBA::ULong i = 0; i < lines->length(); ++i) text.emplace_back(lines[i].in());
    return text;
  };
  ScopedCallWaiter installed;
  int waits = 0;
  installed.waiter().onShown = [&](CCallWaitDlg& box) {
    ++waits;
    box.stopButton()->click();
  };
  NoFiles files;
  CConfigEditorDlg editor(session_->GetConfigMgr(), *prompt_, files, frame_, settings_);
  editor.deviceClass = 0;
  {
    StoppedService held(pid);
    ASSERT_TRUE(held.stopped());
    editor.InitDialog();
  }
  EXPECT_EQ(waits, 1);
  EXPECT_FALSE(editor.loadNote()->isHidden());
  EXPECT_NE(editor.loadNote()->text().toStdString().find("Not loaded"), std::string::npos);
  editor.show();
  Capture(editor, "console_road_configurations_not_loaded");
  installed.waiter().onShown = nullptr;
  prompt_->asked.clear();
  TypedName typed("BARSE");
  editor.namer = &typed;
  static_cast<QPushButton*>(editor.control(1042))->click();
  ASSERT_FALSE(prompt_->asked.empty());
  EXPECT_EQ(prompt_->asked.back().text, "A configuration named \"BARSE\" is stored already: nothing is added.");
  auto* details = static_cast<QPlainTextEdit*>(editor.control(1054));
  details->setPlainText("[new]\nz=2\n");
  static_cast<QPushButton*>(editor.control(1055))->click();
  editor.reject();
  EXPECT_EQ(storedText(), (std::vector<std::string>{"[x]", "y=1"})) << Prompts();
  road_->config()->DeleteConfiguration("BARSE", Nim::se);
}

// A user without DSM.DEF.MODIFY: Define DSM under a defined DSM's name is
// refused and the stored definition kept; with the right, Modify DSM
// changes it.
TEST_F(ConsoleRoad, DefineDSMRefusesADefinedNameAndModifyDSMChangesIt) {
  auto definitionOf = [](const std::string& name) {
    Nim::DSInfo found;
    Nim::DSInfoSeq_var defined = road_->config()->ListDefinedDS();
    for (CORBA::ULong i = 0; i < defined->length(); ++i)
      if (name == defined[i].dsmName.in()) found = defined[i];
    return found;
  };
  const Nim::DSInfo before = definitionOf("WOLVIN_A");
  ASSERT_STREQ(before.dsmName.in(), "WOLVIN_A");
  std::string name;
  std::string comment;
  onDialog_ = [&](QDialog& dialog) {
    auto* definition = dynamic_cast<CDSMDefinitionDlg*>(&dialog);
    if (!definition) return 0;
    definition->show();
    if (!name.empty()) definition->nameEdit()->setText(QString::fromStdString(name));
    definition->Edit(1245)->setText("OtherType");
    definition->Edit(1038)->setText(QString::fromStdString(comment));
    definition->configurationList()->setCurrentText(before.configurationID.in());
    definition->accept();
    return definition->result();
  };
  {
    RightsForTest rights({"DSM.DEF.MODIFY"});
    view_->FillDSMList();
    name = "WOLVIN_A";
    comment = "redefined";
    prompt_->asked.clear();
    Press(CDSMDefinitionHandlers::kDefine, "WOLVIN_A");
    ASSERT_FALSE(prompt_->asked.empty());
    EXPECT_EQ(prompt_->asked.back().text,
              "A DSM named \"WOLVIN_A\" is defined already: nothing is defined. Modify DSM changes it.");
    const Nim::DSInfo kept = definitionOf("WOLVIN_A");
    EXPECT_STREQ(kept.dsmType.typeName.in(), before.dsmType.typeName.in());
    EXPECT_STREQ(kept.deviceName.in(), before.deviceName.in());
    // Modify DSM is refused without its right, whatever runs it.
    prompt_->asked.clear();
    view_->dsmList()->SelectRows({Row("WOLVIN_A")});
    definitions_->commands().OnModifyDSM();
    EXPECT_TRUE(SaidWhy(*prompt_, "DSM.DEF.MODIFY")) << Prompts();
    EXPECT_STREQ(definitionOf("WOLVIN_A").deviceName.in(), before.deviceName.in());
  }
  view_->FillDSMList();
  name.clear();
  comment = "modified";
  prompt_->asked.clear();
  Press(CDSMDefinitionHandlers::kModify, "WOLVIN_A");
  EXPECT_TRUE(prompt_->asked.empty()) << Prompts();
  EXPECT_STREQ(definitionOf("WOLVIN_A").deviceName.in(), "modified");
  EXPECT_STREQ(definitionOf("WOLVIN_A").dsmType.typeName.in(), "OtherType");
  onDialog_ = nullptr;
  ASSERT_TRUE(road_->config()->DefineDS(before)) << ServiceLog();
  view_->RefreshDSMs();
}

// Stop Waiting on Refresh, Shutdown and Activate with the service stopped:
// the console says it stopped waiting and that the outcome is not known,
// never that the call failed, and shows the DSM's state as Unknown; resumed,
// the service carries the commands out and the next Refresh shows what it did.
TEST_F(ConsoleRoad, StopWaitingSaysTheOutcomeIsUnknownAndTheNextRefreshReadsIt) {
  const int pid = road_->Server("VODUD").pid;
  ASSERT_GT(pid, 0);
  view_->sheet()->setCurrentIndex(1);
  view_->OnRefresh();
  ASSERT_EQ(Status("WOLVIN_A"), "Running");
  ScopedCallWaiter installed;
  installed.waiter().onShown = [](CCallWaitDlg& box) { box.stopButton()->click(); };
  StoppedService held(pid);
  ASSERT_TRUE(held.stopped());
  auto saidUnknown = [] {
    for (const auto& asked : prompt_->asked) {
      if (asked.text.find(kNoAnswerInTimeText) != std::string::npos ||
          asked.text.find("Could not stop") != std::string::npos ||
          asked.text.find("failed to launch") != std::string::npos)
        return false;
    }
    return !prompt_->asked.empty() && prompt_->asked.back().text == kStoppedWaitingText;
  };
  prompt_->asked.clear();
  Press(1102, "WOLVIN_A");
  EXPECT_TRUE(saidUnknown()) << Prompts();
  EXPECT_EQ(Status("WOLVIN_A"), "Running");

  prompt_->asked.clear();
  Press(CDSMCommandHandlers::kShutdown, "WOLVIN_A");
  EXPECT_TRUE(saidUnknown()) << Prompts();
  EXPECT_EQ(Status("WOLVIN_A"), "Unknown");

  prompt_->asked.clear();
  Press(CDSMCommandHandlers::kActivate, "WOLVIN_B");
  EXPECT_TRUE(saidUnknown()) << Prompts();
  EXPECT_EQ(Status("WOLVIN_B"), "Unknown");
  Capture(*frame_, "console_road_outcome_unknown");

  held.Resume();
  installed.waiter().onShown = nullptr;
  // The stop reached the service once it went on: A goes Offline.
  EXPECT_TRUE(WaitInWindow([] {
    view_->OnRefresh();
    return Status("WOLVIN_A") == "Offline" && Status("WOLVIN_B") != "Unknown";
  }, 30000)) << Status("WOLVIN_A") << " " << Status("WOLVIN_B");
  EXPECT_EQ(Status("WOLVIN_B"), DSMStateText(road_->PolledState("WOLVIN_B")));
  EXPECT_TRUE(road_->StartDsm("WOLVIN_A")) << ServiceLog();
  if (road_->PolledState("WOLVIN_B") != Nim::running) {
    EXPECT_TRUE(road_->Reattach("WOLVIN_B")) << ServiceLog();
  }
  EXPECT_TRUE(WaitInWindow([] {
    view_->OnRefresh();
    return Status("WOLVIN_A") == "Running" && Status("WOLVIN_B") == "Running" && Status("WOLVIN_L") == "Running";
  }, 60000)) << Prompts();
}


// An agent that answers a one-trigger fetch only after 25 s: the click on a
// row waits in "Please Wait", and "Stop Waiting" gives the window back; the
// next click connects again and asks the agent for its trigger. Past the
// reply bound, the box says the agent did not answer in time, and the click
// after it connects again too.
TEST_F(ConsoleRoad, ATriggerRowClickAfterAGivenUpFetchConnectsAgainAndFetches) {
  const int port = nim::test::FreeLoopbackPort();
  const std::string script = files_->Write("late-fetch.script", "on 6#2 delay 25000\non 6#4 delay 25000\n");
  const std::string record = files_->File("late-fetch.record");
  const auto agent = StartScriptedAgent(port, script, {"late1", "late2"}, {"--record", record});
  MemoryPageProfile profile;
  RIRurizPorts ports = ScriptedAgentPorts(&profile, "late-agent-root", port);
  ports.kwepBounds.reply_ms = 3000;
  CRIRurizDlg page(std::move(ports), nullptr);
  page.resize(700, 360);
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  ScopedCallWaiter installed;
  QPushButton other("other");
  ClickProbe probe(&other);
  std::vector<std::string> waits;
  bool stop = true;
  installed.waiter().onShown = [&](CCallWaitDlg& box) {
    waits.push_back(box.findChild<QLabel*>()->text().toStdString());
    for (int i = 0; i < 3; ++i) probe.Click();
    if (stop) box.stopButton()->click();
  };
  auto fetchesOf = [&record](const std::string& name) {
    std::istringstream lines(nim::test::ReadFile(record));
    std::set<std::string> connections;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\t6\t") != std::string::npos && line.find(name) != std::string::npos)
        connections.insert(line.substr(0, line.find('\t')));
    }
    return connections.size();
  };
  auto click = [&page](int row) {
    const auto start = std::chrono::steady_clock::now();
    page.triggerList()->setCurrentItem(page.triggerList()->topLevelItem(row));
    return std::chrono::steady_clock::now() - start;
  };
  prompt_->asked.clear();
  page.button(4)->click();
  ASSERT_TRUE(page.page().view().connected) << Prompts();
  ASSERT_EQ(page.triggerList()->topLevelItemCount(), 2);
  const std::string first = page.triggerList()->topLevelItem(0)->text(0).toStdString();
  const std::string second = page.triggerList()->topLevelItem(1)->text(0).toStdString();

  // Given up: no box, not connected.
  EXPECT_LT(click(1), 5s);
  ASSERT_EQ(waits.size(), 1u) << Prompts();
  EXPECT_EQ(waits[0], "Waiting for the trigger " + second + " ...");
  EXPECT_FALSE(page.page().view().connected);
  EXPECT_TRUE(prompt_->asked.empty()) << Prompts();

  // The next click connects again and the agent is asked for the trigger.
  EXPECT_LT(click(0), 5s);
  EXPECT_TRUE(prompt_->asked.empty()) << Prompts();
  EXPECT_TRUE(page.page().view().connected);
  EXPECT_TRUE(page.page().hasConnection());
  EXPECT_FALSE(page.page().view().details.empty());
  EXPECT_EQ(fetchesOf(first), 2u) << nim::test::ReadFile(record);

  // Past the reply bound: said as such, and the click after it connects again.
  stop = false;
  waits.clear();
  click(1);
  EXPECT_EQ(waits.size(), 1u);
  ASSERT_EQ(prompt_->asked.size(), 1u) << Prompts();
  EXPECT_EQ(prompt_->asked[0].text, NoAnswerText("127.0.0.1", port));
  EXPECT_FALSE(page.page().view().connected);
  prompt_->asked.clear();
  click(0);
  EXPECT_TRUE(prompt_->asked.empty()) << Prompts();
  EXPECT_TRUE(page.page().view().connected);
  EXPECT_EQ(fetchesOf(first), 3u) << nim::test::ReadFile(record);
  EXPECT_TRUE(probe.AllAnswered());
}
}  // namespace
}  // namespace nim::varnel

namespace nim::varnel {
namespace {

// The DSM Wizard button over a stopped administration service: one "Please
// Wait" for the click (the refresh before the wizard and the wizard's own
// loads are one click), whose Stop Waiting ends it, the wizard not opened.
// Once the service goes on, Refresh shows the DSMs' current states and
// Shutdown of a running DSM stops it: the page keeps its DSMs.
TEST_F(ConsoleRoad, AGivenUpWizardButtonLeavesTheDSMPageWorking) {
  const int pid = road_->Server("VODUD").pid;
  ASSERT_GT(pid, 0);
  view_->sheet()->setCurrentIndex(1);
  view_->OnRefresh();
  ASSERT_EQ(Status("WOLVIN_A"), "Running");
  int wizards = 0;
  // The wizard made and loaded as the program opens it, without its exec.
  ToolLaunchers::Instance().Register(1035, [&wizards](const ToolContext& context) {
    ++wizards;
    OpenWizard(context.view, false);
  });
  struct Unregister {
    ~Unregister() { ToolLaunchers::Instance().Unregister(1035); }
  } unregister;
  ScopedCallWaiter installed;
  std::vector<std::string> waits;
  installed.waiter().onShown = [&](CCallWaitDlg& box) {
    waits.push_back(box.findChild<QLabel*>()->text().toStdString());
    box.stopButton()->click();
  };
  StoppedService held(pid);
  ASSERT_TRUE(held.stopped());
  prompt_->asked.clear();
  frame_->Command(kCmdDsmWizard);
  ASSERT_TRUE(WaitInWindow([&] { return !waits.empty() && !CallWaitInProgress(); }, 30000));
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(waits, std::vector<std::string>{"Waiting for the defined DSMs ..."});
  EXPECT_EQ(wizards, 0);
  ASSERT_EQ(prompt_->asked.size(), 1u) << Prompts();
  EXPECT_EQ(prompt_->asked[0].text, kStoppedWaitingText);
  // The DSMs stay listed, their states not known until the service answers.
  EXPECT_EQ(Status("WOLVIN_A"), "Unknown");
  Capture(*frame_, "console_road_wizard_given_up");

  held.Resume();
  installed.waiter().onShown = nullptr;
  prompt_->asked.clear();
  Press(1102, "WOLVIN_A");
  for (const char* dsm : kDsms) EXPECT_EQ(Status(dsm), "Running") << dsm << "\n" << Prompts();
  EXPECT_TRUE(prompt_->asked.empty()) << Prompts();
  Press(CDSMCommandHandlers::kShutdown, "WOLVIN_A");
  EXPECT_EQ(Status("WOLVIN_A"), "Offline") << Prompts();
  EXPECT_NE(road_->PolledState("WOLVIN_A"), Nim::running);
  EXPECT_TRUE(road_->StartDsm("WOLVIN_A")) << ServiceLog();
  EXPECT_TRUE(WaitInWindow([] {
    view_->OnRefresh();
    return Status("WOLVIN_A") == "Running";
  }, 30000)) << Status("WOLVIN_A");
}

// One Stop Waiting on each tool that calls the stopped service, opened as
// the program opens it (Configurations, the DSM wizard, Mail Targets from the
// Message Log, File, Restart): the click ends there, and the main window
// answers its next click within a few seconds of the Stop Waiting, not at
// the call's bound: a click queued at the Stop Waiting is handled, and once
// the tool is closed a click on the sheet's other tab turns the page.
TEST_F(ConsoleRoad, AfterOneStopWaitingOnAToolTheMainWindowAnswersAtOnce) {
  const int pid = road_->Server("VODUD").pid;
  ASSERT_GT(pid, 0);
  if (!doc_) doc_ = new CVarnelClientDoc(settings_, *session_, *prompt_);
  ToolLaunchers& launchers = ToolLaunchers::Instance();
  launchers.Register(1032, [](const ToolContext& context) {
    NoFiles files;
    CConfigEditorDlg editor(session_->GetConfigMgr(), *prompt_, files, context.view, settings_);
    editor.exec();
  });
  launchers.Register(1035, [](const ToolContext& context) { OpenWizard(context.view, true); });
  struct Unregister {
    ~Unregister() {
      ToolLaunchers::Instance().Unregister(1032);
      ToolLaunchers::Instance().Unregister(1035);
    }
  } unregister;
  ScopedCallWaiter installed;
  QPushButton other("other", frame_);
  int waits = 0;
  QElapsedTimer sinceStop;
  qint64 queuedClickAt = -1;
  QObject::connect(&other, &QAbstractButton::clicked, [&] { queuedClickAt = sinceStop.elapsed(); });
  installed.waiter().onShown = [&](CCallWaitDlg& box) {
    if (++waits == 1) {
      sinceStop.start();
      QMetaObject::invokeMethod(&other, "click", Qt::QueuedConnection);
    }
    box.stopButton()->click();
  };
  // A dialog the tool opens after its load was given up is closed, as the
  // operator closes it; the Message Log first has Mail Targets opened.
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [] {
    if (CallWaitInProgress()) return;
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    if (auto* log = dynamic_cast<CMessageLogDlg*>(dialog); log && !log->property("asked").toBool()) {
      log->setProperty("asked", true);
      for (QPushButton* button : log->findChildren<QPushButton*>())
        if (button->text() == "Set Mail Targets") QMetaObject::invokeMethod(button, "click", Qt::QueuedConnection);
      return;
    }
    dialog->reject();
  });
  closer.start(100);
  StoppedService held(pid);
  ASSERT_TRUE(held.stopped());
  struct Route {
    const char* name;
    std::function<void()> click;
  } routes[] = {
      {"Configurations", [] { frame_->Command(kCmdConfigurations); }},
      {"DSM wizard", [] { frame_->Command(kCmdDsmWizard); }},
      {"Mail Targets", [] {
         CMessageLogDlg viewer(doc_, *prompt_);
         viewer.openMailTargets = [](QWidget* parent) {
           MailTargetsPorts ports;
           ports.configMgr = [] { return session_->GetConfigMgr(); };
           ports.prompt = prompt_;
           CMailTargetsDlg targets(doc_, ports, parent);
           targets.exec();
         };
         viewer.exec();
       }},
      {"Restart", [] { view_->OnInitialUpdate(); }},
  };
  QTabBar* tabs = view_->sheet()->tabBar();
  for (const Route& route : routes) {
    SCOPED_TRACE(route.name);
    view_->sheet()->setCurrentIndex(1);
    waits = 0;
    queuedClickAt = -1;
    QTimer::singleShot(0, frame_, route.click);
    ASSERT_TRUE(WaitInWindow([&] { return waits > 0; }, 10000));
    ASSERT_TRUE(WaitInWindow([&] { return queuedClickAt >= 0; }, 30000));
    EXPECT_LT(queuedClickAt, 5000);
    ASSERT_TRUE(WaitInWindow([&] { return !CallWaitInProgress() && !QApplication::activeModalWidget(); }, 30000));
    QTest::mouseClick(tabs, Qt::LeftButton, Qt::NoModifier, tabs->tabRect(0).center());
    const qint64 turned = sinceStop.elapsed();
    EXPECT_EQ(view_->sheet()->currentIndex(), 0);
    EXPECT_LT(turned, 5000);
    std::printf("%s: one Stop Waiting, %d wait(s); a queued click answered in %lld ms, the tab turned %lld ms after it\n",
                route.name, waits, static_cast<long long>(queuedClickAt), static_cast<long long>(turned));
  }
  closer.stop();
  // The Restart given up keeps the engines, "Unknown", under the engine
  // page's "Not loaded" line (before, the page was empty and said nothing);
  // the next Refresh, the service answering again, loads both lists.
  EXPECT_EQ(SEStatus("SE1"), "Unknown");
  EXPECT_FALSE(view_->sePage()->loadNote()->isHidden());
  EXPECT_FALSE(view_->dsmPage()->loadNote()->isHidden());
  Capture(*frame_, "console_road_restart_given_up");
  view_->sheet()->setCurrentIndex(1);
  held.Resume();
  installed.waiter().onShown = nullptr;
  Press(1102, "WOLVIN_A");
  EXPECT_EQ(SEStatus("SE1"), "Active") << Prompts();
  EXPECT_TRUE(view_->sePage()->loadNote()->isHidden());
  EXPECT_TRUE(view_->dsmPage()->loadNote()->isHidden());
  EXPECT_TRUE(WaitInWindow([] {
    view_->OnRefresh();
    return Status("WOLVIN_A") == "Running" && Status("WOLVIN_B") == "Running" && Status("WOLVIN_L") == "Running";
  }, 60000)) << Prompts();
}

// (Re) Attach of a running DSM, attached to the running engine already: it
// goes on running, its host not made to take the same router again, and
// the row shows the state the service reports.
TEST_F(ConsoleRoad, ReattachOfARunningDSMLeavesItRunning) {
  view_->sheet()->setCurrentIndex(1);
  view_->OnRefresh();
  ASSERT_EQ(Status("WOLVIN_L"), "Running");
  auto attaches = [] { return nim::test::CountOf(HostLog("WOLVIN_L"), "AttachRouter"); };
  const size_t before = attaches();
  prompt_->asked.clear();
  Press(CDSMCommandHandlers::kAttach, "WOLVIN_L");
  EXPECT_TRUE(dialogs_.empty()) << Prompts() << ServiceLog();
  EXPECT_TRUE(prompt_->asked.empty()) << Prompts();
  EXPECT_EQ(Status("WOLVIN_L"), "Running");
  EXPECT_EQ(road_->PolledState("WOLVIN_L"), Nim::running);
  EXPECT_EQ(attaches(), before) << HostLog("WOLVIN_L");
  Capture(*frame_, "console_road_reattach_running");
}

// Shutdown of the sync engine from the console, then Activate: the engine's
// server (registered to start only when asked) runs again, the running
// DSMs are attached to it again from the console, and a change travels.
TEST_F(ConsoleRoad, ShutdownThenActivateOfTheSyncEngineRunsItAgainAndChangesTravel) {
  view_->sheet()->setCurrentIndex(0);
  view_->seList()->SelectRows({0});
  ASSERT_EQ(SEStatus("SE1"), "Active");
  prompt_->asked.clear();
  prompt_->answers = {PromptAnswer::kYes};
  view_->sePage()->Button(CSECommandHandlers::kShutdown)->click();
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(SEStatus("SE1"), "Offline") << Prompts();
  EXPECT_TRUE(Eventually([] { return road_->Server("ZURA_POA").state != NimActivator::RUNNING; }, 30s));

  view_->seList()->SelectRows({0});
  view_->sePage()->Button(CSECommandHandlers::kActivate)->click();
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(SEStatus("SE1"), "Active") << Prompts() << ServiceLog();
  EXPECT_EQ(road_->Server("ZURA_POA").state, NimActivator::RUNNING);
  Capture(*frame_, "console_road_engine_activated");

  // B first, as A's changes go to it.
  view_->sheet()->setCurrentIndex(1);
  for (const char* dsm : {"WOLVIN_B", "WOLVIN_A", "WOLVIN_L"}) {
    Press(CDSMCommandHandlers::kAttach, dsm);
    EXPECT_TRUE(dialogs_.empty()) << dsm << "\n" << Prompts() << ServiceLog();
  }
  EXPECT_TRUE(WaitInWindow([] {
    view_->OnRefresh();
    return Status("WOLVIN_A") == "Running" && Status("WOLVIN_B") == "Running" && Status("WOLVIN_L") == "Running";
  }, 60000)) << Prompts();
  const std::string storeA = road_->data().File("storeA.txt");
  ASSERT_TRUE(nim::test::ReplaceFile(storeA, nim::test::ReadFile(storeA) + "contact.cn=eve|contact.tel=4151\n"));
  EXPECT_TRUE(Eventually([] {
    return nim::test::ReadFile(road_->data().File("storeB.txt")).find("phone.cn=eve|phone.ext=4151") !=
           std::string::npos;
  }, 60s)) << nim::test::ReadFile(road_->data().File("storeB.txt")) << ServiceLog();
}

// Last of the suite: a service started again after a kill knows no active
// engine until one is activated, which the checks above take for granted.
// A kill -9 of the administration service, started again by the activator
// at the console's next call: Activate of the running B shows the state the
// service reads back, Running (the console wrote "Detached" after Activate
// before), B goes on running, and a contact written into A reaches B.
TEST_F(ConsoleRoad, AfterAKillOfTheServiceActivateOfARunningDSMShowsItRunning) {
  view_->sheet()->setCurrentIndex(1);
  view_->OnRefresh();
  ASSERT_EQ(Status("WOLVIN_B"), "Running");
  road_->Kill("VODUD");
  EXPECT_TRUE(WaitInWindow([] {
    view_->OnRefresh();
    return view_->model().LastPollFailure().empty();
  }, 60000)) << view_->model().LastPollFailure();
  // The restarted service asks the hosts that run: within 60 s every row
  // reads Running, and none ever "Offline" on the way.
  std::set<std::string> seen;
  EXPECT_TRUE(WaitInWindow([&] {
    view_->OnRefresh();
    for (const char* dsm : kDsms) seen.insert(std::string(dsm) + "=" + Status(dsm));
    return Status("WOLVIN_A") == "Running" && Status("WOLVIN_B") == "Running" && Status("WOLVIN_L") == "Running";
  }, 60000)) << Prompts() << ServiceLog();
  for (const std::string& shown : seen) EXPECT_EQ(shown.find("=Offline"), std::string::npos) << shown;
  Capture(*frame_, "console_road_rows_after_service_kill");
  prompt_->asked.clear();
  Press(CDSMCommandHandlers::kActivate, "WOLVIN_B");
  EXPECT_TRUE(prompt_->asked.empty()) << Prompts();
  EXPECT_EQ(Status("WOLVIN_B"), "Running") << ServiceLog();
  EXPECT_EQ(road_->PolledState("WOLVIN_B"), Nim::running);
  Capture(*frame_, "console_road_activate_after_service_kill");
  const std::string storeA = road_->data().File("storeA.txt");
  ASSERT_TRUE(nim::test::ReplaceFile(storeA, nim::test::ReadFile(storeA) + "contact.cn=kim|contact.tel=4177\n"));
  EXPECT_TRUE(Eventually([] {
    return nim::test::ReadFile(road_->data().File("storeB.txt")).find("phone.cn=kim|phone.ext=4177") !=
           std::string::npos;
  }, 60s)) << nim::test::ReadFile(road_->data().File("storeB.txt")) << ServiceLog();
  // A and L activated too, as running as B was.
  for (const char* dsm : {"WOLVIN_A", "WOLVIN_L"}) {
    Press(CDSMCommandHandlers::kActivate, dsm);
    EXPECT_EQ(Status(dsm), "Running") << dsm << "\n" << Prompts() << ServiceLog();
  }
}

}  // namespace
}  // namespace nim::varnel

// The main view on Qt's offscreen platform against scripted managers served
// through the ORB: the lists, polling through the page, callbacks arriving
// on another thread, failures, the selection across rebuilds and the tool
// commands of the frame.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include "admin_pages.h"
#include "admin_sheet.h"
#include "client_view.h"
#include "gui_thread_prompt.h"
#include "main_frame.h"
#include "qt_app_ports.h"
#include "relay_messages_dlg.h"
#include "orb_session.h"
#include "remote_call.h"
#include "giving_up_waiter.h"
#include "recording_prompt.h"
#include "report_list.h"
#include "scripted_admin.h"
#include "service_cb.h"
#include "support/test_orb.h"
#include "thread/worker_thread.h"
#include "tool_launchers.h"

namespace nim::varnel {
namespace {

using testing::MakeDSM;
using testing::MakeSE;

class ManualTimer : public ViewTimer {
 public:
  void SetTimer(int ms) override {
    running = true;
    interval = ms;
    ++sets;
  }
  void KillTimer() override { running = false; }
  bool running = false;
  int interval = 0;
  int sets = 0;
};

// Column texts of every row, "name|...|status#image".
std::vector<std::string> Rows(const ReportList* list) {
  std::vector<std::string> out;
  for (int r = 0; r < list->RowCount(); ++r) {
    std::string line;
    for (int c = 0; c < list->items()->columnCount(); ++c) line += (c ? "|" : "") + list->Text(r, c);
    out.push_back(line + "#" + std::to_string(list->Image(r)));
  }
  return out;
}

std::vector<std::string> SelectedNames(const ReportList* list) {
  std::vector<std::string> out;
  for (int r : list->SelectedRows()) out.push_back(list->Text(r, 0));
  return out;
}

// Runs a call on a thread of its own, as the service's ORB threads call the
// console, and waits for it.
void OnOtherThread(std::function<void()> call) {
  nim::thread::WorkerThread worker;
  worker.Start([call] { call(); });
  worker.Join();
}

class ClientViewTest : public ::testing::Test {
 protected:
  ClientViewTest() {
    DefineRights(rights_);
    for (const char* right : {"REF.TOP", "SCHED.TOP", "SEC.TOP"}) rights_.SetAllowed({right, -1, true});
    admin_.config->definedSE = {MakeSE("SE2", "hostB", "cfgB"), MakeSE("SE1", "hostA", "cfgA")};
    admin_.device->activeSE = {"SE1"};
    admin_.config->definedDS = {MakeDSM("WOLVIN_L", 0, "LDAP", "ldapCfg", "directory"),
                                MakeDSM("WOLVIN_A", 0, "PBX", "pbxCfg", "switch"),
                                MakeDSM("WOLVIN_B", 0, "VM", "vmCfg", "voice mail")};
    admin_.device->activeDS = {{"WOLVIN_A", Nim::detached}, {"WOLVIN_B", Nim::running}};
    admin_.device->polled = admin_.device->activeDS;
  }
  ~ClientViewTest() override {
    frame_.reset();
    if (callbackId_.operator->()) nim::test::RootPoa()->deactivate_object(callbackId_.in());
  }

  // The frame with the view, shown (which runs the initial update).
  void Open(bool connected = true) {
    ViewPorts ports;
    ports.prompt = &prompt_;
    ports.connected = [connected] { return connected; };
    ports.services = admin_.Services();
    ports.timer = &timer_;
    ports.rights = &rights_;
    ports.launchers = &launchers_;
    ports.sePicture = &ConsoleBitmap(168);
    ports.registerCallback = [this](ServiceCB_i* servant) {
      callbackId_ = nim::test::RootPoa()->activate_object(servant);
      servant->_remove_ref();
      CORBA::Object_var obj = nim::test::RootPoa()->id_to_reference(callbackId_.in());
      Nim::ServiceCB_var cb = Nim::ServiceCB::_narrow(obj);
      admin_.deviceRef->SetServiceCB(cb);
    };
    FrameHooks hooks;
    frame_ = std::make_unique<CMainFrame>(prompt_, &ConsoleBitmap(128), hooks, rights_);
    view_ = new CGWClientView(std::move(ports));
    view_->onLoaded = [this] { ++loaded_; };
    frame_->SetView(view_, view_);
    frame_->FixSize();
    frame_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frame_.get()));
    // The wire carries only the ten states; a callback record may hold any value.
    if (connected) view_->OnDSMState({"WOLVIN_L", 42});
  }
  std::vector<std::string> DSMRows() { return Rows(view_->dsmList()); }
  std::vector<std::string> SERows() { return Rows(view_->seList()); }
  // Lets queued calls (page commands, callbacks) arrive.
  void Settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  std::vector<std::string> RelayedTexts() {
    std::vector<std::string> texts;
    CRelayMessagesDlg* box = view_->relayBox();
    if (!box) return texts;
    return box->Texts();
  }

  testing::ServedAdmin admin_;
  testing::RecordingPrompt prompt_;
  ManualTimer timer_;
  CSecurityRights rights_;
  ToolLaunchers launchers_;
  std::unique_ptr<CMainFrame> frame_;
  CGWClientView* view_ = nullptr;
  PortableServer::ObjectId_var callbackId_;
  int loaded_ = 0;
};

TEST_F(ClientViewTest, ListsShowTheServiceSortedWithStatesAndImages) {
  Open();
  EXPECT_TRUE(prompt_.asked.empty());
  EXPECT_EQ(frame_->windowTitle(), "Vellmar Nimbrel Administrator");
  EXPECT_EQ(loaded_, 1);
  EXPECT_TRUE(timer_.running);
  EXPECT_EQ(timer_.interval, 30000);
  EXPECT_EQ(SERows(), (std::vector<std::string>{"SE1|hostA|cfgA|Active#3", "SE2|hostB|cfgB|Offline#0"}));
  EXPECT_EQ(DSMRows(), (std::vector<std::string>{"WOLVIN_A|PBX|pbxCfg|switch|Detached#1",
                                                 "WOLVIN_B|VM|vmCfg|voice mail|Running#3",
                                                 "WOLVIN_L|LDAP|ldapCfg|directory|???#0"}));
  const QStandardItemModel* dsm = view_->dsmList()->items();
  ASSERT_EQ(dsm->columnCount(), 5);
  EXPECT_EQ(dsm->horizontalHeaderItem(0)->text(), "DSM Name");
  EXPECT_EQ(dsm->horizontalHeaderItem(4)->text(), "Status");
  EXPECT_EQ(view_->seList()->items()->horizontalHeaderItem(0)->text(), "Engine Name");
  EXPECT_EQ(view_->sheet()->parentWidget(), view_);

  // A DSM the poll no longer reports is offline after Refresh.
  admin_.device->polled = {{"WOLVIN_A", Nim::ready}, {"WOLVIN_L", Nim::running}};
  view_->dsmPage()->Button(1102)->click();
  Settle();
  EXPECT_EQ(DSMRows(), (std::vector<std::string>{"WOLVIN_A|PBX|pbxCfg|switch|Ready#1",
                                                 "WOLVIN_B|VM|vmCfg|voice mail|Offline#0",
                                                 "WOLVIN_L|LDAP|ldapCfg|directory|Running#3"}));

  // Restart loads again but makes the sheet and the callback only once.
  CAdminSheet* sheet = view_->sheet();
  view_->OnInitialUpdate();
  EXPECT_EQ(view_->sheet(), sheet);
  EXPECT_EQ(admin_.device->setServiceCBCalls(), 1);
  EXPECT_EQ(DSMRows().size(), 3u);
  EXPECT_EQ(loaded_, 2);

  // Closing the frame stops timer 1.
  frame_->close();
  EXPECT_FALSE(timer_.running);
}

TEST_F(ClientViewTest, NotConnectedShowsOneNoteAndLoadsNothing) {
  Open(false);
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_EQ(prompt_.asked[0].text, "Varnel service is not connected.");
  EXPECT_EQ(prompt_.asked[0].caption, "Note!");
  EXPECT_EQ(prompt_.asked[0].buttons, PromptButtons::kOk);
  EXPECT_EQ(view_->seList()->RowCount(), 0);
  EXPECT_EQ(view_->dsmList()->RowCount(), 0);
  EXPECT_EQ(timer_.sets, 0) << "no timer";
  EXPECT_EQ(view_->dsmList()->items()->columnCount(), 5) << "the columns are there";
}

TEST_F(ClientViewTest, PollingThroughTheCheckBox) {
  Open();
  QLineEdit* edit = view_->dsmPage()->intervalEdit();
  QCheckBox* check = view_->dsmPage()->pollCheck();
  edit->setText("abc");
  check->click();
  Settle();
  EXPECT_FALSE(edit->isEnabled());
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_EQ(prompt_.asked[0].text, "Polling interval cannot be less than 30 seconds!");
  EXPECT_EQ(prompt_.asked[0].caption, "Warning!");
  EXPECT_EQ(edit->text(), "30");
  EXPECT_EQ(timer_.interval, 30000);

  admin_.device->polled = {{"WOLVIN_A", Nim::running}};
  view_->OnTimer();
  EXPECT_EQ(admin_.device->pollCalls, 1);
  EXPECT_EQ(DSMRows()[0], "WOLVIN_A|PBX|pbxCfg|switch|Running#3");
  EXPECT_EQ(timer_.interval, 30000);

  // Unchecked: ticks go on and do nothing.
  check->click();
  Settle();
  EXPECT_TRUE(edit->isEnabled());
  EXPECT_TRUE(timer_.running);
  view_->OnTimer();
  EXPECT_EQ(admin_.device->pollCalls, 1);

  // Unreachable: a tick shows nothing and keeps the states.
  check->click();
  Settle();
  admin_.device->pollFault = nim::test::FakeFault::kCommFailure;
  const auto before = DSMRows();
  view_->OnTimer();
  EXPECT_EQ(DSMRows(), before);
  EXPECT_EQ(prompt_.asked.size(), 1u);
  EXPECT_TRUE(timer_.running);
}

TEST_F(ClientViewTest, CallbacksFromAnotherThreadReachTheLists) {
  Open();
  Nim::ServiceCB_var cb = admin_.device->callback();
  ASSERT_FALSE(CORBA::is_nil(cb));

  OnOtherThread([&] { cb->SetState("WOLVIN_L", Nim::paused); });
  Settle();
  EXPECT_EQ(DSMRows()[2], "WOLVIN_L|LDAP|ldapCfg|directory|Paused#1");

  // An unknown name changes nothing, though the list is rebuilt.
  view_->dsmList()->SetRowImage(2, 0);
  const auto before = DSMRows();
  OnOtherThread([&] { cb->SetState("wolvin_l", Nim::running); });
  Settle();
  EXPECT_NE(DSMRows(), before) << "rebuilt from the cache";
  EXPECT_EQ(DSMRows()[0], "WOLVIN_A|PBX|pbxCfg|switch|Detached#1");
  EXPECT_EQ(DSMRows()[2], "WOLVIN_L|LDAP|ldapCfg|directory|Paused#1");

  // The service stopped the engine: the row goes offline, the view still
  // takes SE1 as the active engine.
  admin_.device->activeSE.clear();
  OnOtherThread([&] { cb->SetSEState("SE1", false); });
  Settle();
  EXPECT_EQ(SERows()[0], "SE1|hostA|cfgA|Offline#0");
  EXPECT_EQ(view_->model().activeSEName(), "SE1");
  EXPECT_EQ(view_->model().activeSERow(), 0);

  OnOtherThread([&] {
    cb->RelayMessage("x");
    cb->RelayMessage("y");
  });
  ASSERT_TRUE(QTest::qWaitFor([this] { return RelayedTexts().size() == 2; }, 10000));
  CRelayMessagesDlg* box = view_->relayBox();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->windowTitle(), "Remote Failure!");
  EXPECT_TRUE(box->isVisible());
  EXPECT_EQ(RelayedTexts(), (std::vector<std::string>{"x", "y"}));
}

// A burst of relayed texts fills one box that is not modal, in order,
// and the window goes on answering; once closed, the next text opens a
// fresh box.
TEST_F(ClientViewTest, ABurstOfRelayedTextsFillsOneBoxAndTheWindowStaysUsable) {
  Open();
  Nim::ServiceCB_var cb = admin_.device->callback();
  ASSERT_FALSE(CORBA::is_nil(cb));
  OnOtherThread([&] {
    for (int i = 0; i < 50; ++i) cb->RelayMessage(("failure " + std::to_string(i)).c_str());
  });
  ASSERT_TRUE(QTest::qWaitFor([this] { return RelayedTexts().size() == 50; }, 10000));
  EXPECT_EQ(RelayedTexts().front(), "failure 0");
  EXPECT_EQ(RelayedTexts().back(), "failure 49");
  EXPECT_EQ(view_->findChildren<CRelayMessagesDlg*>().size(), 1u);
  EXPECT_FALSE(view_->relayBox()->isModal());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_TRUE(prompt_.asked.empty());
  // The window still takes a command while the box is open.
  auto polls = [this] {
    std::lock_guard<std::mutex> hold(admin_.device->lock);
    return admin_.device->pollCalls;
  };
  const int before = polls();
  view_->OnFrameCommand(1102);
  Settle();
  EXPECT_GT(polls(), before);

  view_->relayBox()->accept();
  Settle();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(view_->relayBox(), nullptr);
  OnOtherThread([&] { cb->RelayMessage("later"); });
  ASSERT_TRUE(QTest::qWaitFor([this] { return RelayedTexts().size() == 1; }, 10000));
  EXPECT_EQ(RelayedTexts().front(), "later");
}

// Texts of any length and number cost the window a bounded amount: a long
// text keeps its head with a mark, a burst past the box's keep leaves its
// oldest out (and says so), and the texts keep their arrival order.
TEST_F(ClientViewTest, LongAndManyRelayedTextsAreBoundedAndKeepTheirOrder) {
  Open();
  Nim::ServiceCB_var cb = admin_.device->callback();
  ASSERT_FALSE(CORBA::is_nil(cb));
  const std::string big(1 << 20, 'x');
  const int burst = CRelayMessagesDlg::kMaxTexts + 200;
  OnOtherThread([&] {
    cb->RelayMessage(("first " + big).c_str());
    cb->RelayMessage("line one\nline two");
    for (int i = 0; i < burst; ++i) cb->RelayMessage(("failure " + std::to_string(i)).c_str());
    cb->RelayMessage(("last " + big).c_str());
  });
  ASSERT_TRUE(QTest::qWaitFor(
      [this] { return !RelayedTexts().empty() && RelayedTexts().back().rfind("last ", 0) == 0; }, 20000));
  const std::vector<std::string> texts = RelayedTexts();
  ASSERT_EQ(texts.size(), static_cast<size_t>(CRelayMessagesDlg::kMaxTexts));
  const std::string& last = texts.back();
  EXPECT_LT(last.size(), kRelayTextLimit + 64);
  // Cut once, where it came in: the mark counts the bytes left out.
  const std::string mark = " [... " + std::to_string(5 + big.size() - kRelayTextLimit) + " more bytes cut]";
  EXPECT_EQ(last.substr(last.size() - mark.size()), mark);
  EXPECT_EQ(last.substr(0, 8), "last xxx");
  // The newest texts in arrival order, just before the last.
  for (size_t i = 0; i + 1 < texts.size(); ++i)
    EXPECT_EQ(texts[i], "failure " + std::to_string(burst - static_cast<int>(texts.size()) + 1 + static_cast<int>(i)))
        << i;
  EXPECT_EQ(view_->findChildren<CRelayMessagesDlg*>().size(), 1u);
}

// The cut: at the limit, never inside a character, counting what was left.
TEST(BoundRelayedTextTest, CutsWithAMarkAtACharacterStart) {
  const struct {
    std::string text;
    size_t limit;
    std::string expected;
  } cases[] = {{"", 4, ""},
               {"abcd", 4, "abcd"},
               {"abcde", 4, "abcd [... 1 more bytes cut]"},
               // "\xc3\xa9" is one character: the cut moves before it.
               {"abc\xc3\xa9z", 4, "abc [... 3 more bytes cut]"},
               {"\xc3\xa9\xc3\xa9", 3, "\xc3\xa9 [... 2 more bytes cut]"}};
  for (const auto& c : cases) EXPECT_EQ(BoundRelayedText(c.text.c_str(), c.limit), c.expected) << c.text;
  EXPECT_EQ(BoundRelayedText(nullptr), "");
}

TEST_F(ClientViewTest, FailedReloadsShowTheirBoxAndKeepTheRows) {
  Open();
  admin_.config->listDefinedSEFault = nim::test::FakeFault::kCommFailure;
  admin_.config->listDefinedDSFault = nim::test::FakeFault::kCommFailure;
  view_->RefreshAll();
  ASSERT_EQ(prompt_.asked.size(), 2u);
  EXPECT_EQ(prompt_.asked[0].text, "the service stopped");
  EXPECT_EQ(prompt_.asked[0].icon, PromptIcon::kWarning);
  EXPECT_EQ(SERows().size(), 2u);
  EXPECT_EQ(DSMRows().size(), 3u);
}

// The Refresh button says why its poll failed, a time-out like any other
// system exception; the timer's polls and other refreshes stay quiet.
TEST_F(ClientViewTest, RefreshSaysWhyItsPollFailed) {
  Open();
  const std::vector<std::string> before = DSMRows();
  {
    std::lock_guard<std::mutex> hold(admin_.device->lock);
    admin_.device->pollFault = nim::test::FakeFault::kTimeout;
  }
  view_->OnRefresh();
  EXPECT_TRUE(prompt_.asked.empty());
  view_->OnFrameCommand(1102);
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_EQ(prompt_.asked[0].text, "the service did not answer in time");
  EXPECT_EQ(DSMRows(), before);
  {
    std::lock_guard<std::mutex> hold(admin_.device->lock);
    admin_.device->pollFault = nim::test::FakeFault::kNone;
  }
  view_->OnFrameCommand(1102);
  EXPECT_EQ(prompt_.asked.size(), 1u);
}

TEST_F(ClientViewTest, SelectionFollowsTheDSMsAcrossRebuilds) {
  admin_.config->definedDS = {MakeDSM("A"), MakeDSM("B"), MakeDSM("C")};
  admin_.device->activeDS.clear();
  Open();
  ReportList* list = view_->dsmList();
  list->SelectRows({1});
  ASSERT_EQ(SelectedNames(list), std::vector<std::string>{"B"});
  admin_.config->definedDS.push_back(MakeDSM("AA"));
  view_->RefreshDSMs();
  EXPECT_EQ(SelectedNames(list), std::vector<std::string>{"B"});

  list->SelectRows({0, 3});
  ASSERT_EQ(SelectedNames(list), (std::vector<std::string>{"A", "C"}));
  admin_.device->polled = {{"C", Nim::running}};
  view_->OnRefresh();
  EXPECT_EQ(SelectedNames(list), (std::vector<std::string>{"A", "C"}));

  // A refresh from another thread polls there and rebuilds on the GUI thread.
  admin_.device->polled = {{"A", Nim::running}};
  OnOtherThread([&] { view_->OnRefresh(); });
  Settle();
  EXPECT_EQ(DSMRows()[0], "A|PBX|cfg||Running#3");
  EXPECT_EQ(SelectedNames(list), (std::vector<std::string>{"A", "C"}));
}

TEST_F(ClientViewTest, ToolCommandsOpenThroughTheLauncherTable) {
  std::vector<ToolContext> opened;
  launchers_.Register(1034, [&](const ToolContext& c) { opened.push_back(c); });
  launchers_.Register(1035, [&](const ToolContext& c) { opened.push_back(c); });
  Open();
  EXPECT_TRUE(frame_->Action(kCmdReferenceData)->isEnabled());
  for (int command : {kCmdMaps, kCmdConfigurations, kCmdLogs, kCmdEvents, kCmdSecurity})
    EXPECT_FALSE(frame_->Action(command)->isEnabled()) << command;

  frame_->Command(kCmdReferenceData);
  frame_->Command(kCmdReferenceData);
  Settle();
  ASSERT_EQ(opened.size(), 2u) << "one dialog per command";
  EXPECT_EQ(opened[0].view, view_);
  EXPECT_EQ(opened[0].dsmNames, (std::vector<std::string>{"WOLVIN_A", "WOLVIN_B", "WOLVIN_L"}));
  EXPECT_EQ(opened[0].seNames, (std::vector<std::string>{"SE1", "SE2"}));

  // An unregistered tool opens nothing; 101 is ignored.
  view_->OnFrameCommand(1029);
  view_->OnFrameCommand(1633);
  view_->OnFrameCommand(101);
  EXPECT_EQ(opened.size(), 2u);

  // The wizard starts from a fresh DSM list.
  admin_.config->definedDS.push_back(MakeDSM("NEW"));
  frame_->Command(kCmdDsmWizard);
  Settle();
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[2].dsmNames.front(), "NEW");

  // 1668 follows the Run All step text.
  QAction* wizard = frame_->Action(kCmdDsmWizard);
  EXPECT_TRUE(wizard->isEnabled());
  view_->SetRunAllProgress(10, "Attaching WOLVIN_A");
  EXPECT_FALSE(wizard->isEnabled());
  view_->SetRunAllProgress(0, "");
  EXPECT_TRUE(wizard->isEnabled());
}

using testing::GivingUpWaiter;

// Stop Waiting on the DSM wizard's refresh ends the click: one wait, one
// box, no wizard. The DSMs loaded before stay listed, their states not
// known, for the commands; Refresh loads them again.
TEST_F(ClientViewTest, AGivenUpWizardRefreshOpensNothingAndKeepsTheDSMsForRefresh) {
  int wizards = 0;
  launchers_.Register(1035, [&](const ToolContext&) { ++wizards; });
  Open();
  ASSERT_EQ(DSMRows().size(), 3u);
  prompt_.asked.clear();
  GivingUpWaiter waiter;
  SetCallWaiter(&waiter);
  {
    // The service holds its answer: the call still runs when it is given up.
    std::lock_guard<std::mutex> held(admin_.config->lock);
    frame_->Command(kCmdDsmWizard);
    Settle();
  }
  SetCallWaiter(nullptr);
  EXPECT_EQ(waiter.waited, std::vector<std::string>{"the defined DSMs"});
  EXPECT_EQ(wizards, 0);
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_EQ(prompt_.asked[0].text, kStoppedWaitingText);
  EXPECT_EQ(DSMRows(), (std::vector<std::string>{"WOLVIN_A|PBX|pbxCfg|switch|Unknown#0",
                                                 "WOLVIN_B|VM|vmCfg|voice mail|Unknown#0",
                                                 "WOLVIN_L|LDAP|ldapCfg|directory|Unknown#0"}));
  EXPECT_FALSE(view_->model().CacheCurrent());

  admin_.device->activeDS = {{"WOLVIN_A", Nim::running}, {"WOLVIN_B", Nim::running}};
  view_->OnFrameCommand(1102);
  EXPECT_TRUE(view_->model().CacheCurrent());
  EXPECT_EQ(DSMRows()[0], "WOLVIN_A|PBX|pbxCfg|switch|Running#3");
  EXPECT_EQ(prompt_.asked.size(), 1u);
  frame_->Command(kCmdDsmWizard);
  Settle();
  EXPECT_EQ(wizards, 1);
  for (int i = 0; i < 500 && AbandonedCalls::Count() > 0; ++i) QTest::qWait(10);
}

// One Stop Waiting on File, Restart: the engine page keeps the engines
// loaded before, reading "Unknown", and says over the list that it is not
// loaded (before, it was empty and said nothing, and its buttons asked for
// a row); the DSM page says the same. The next Refresh loads both lists
// again, with nothing said but what the service answers.
TEST_F(ClientViewTest, AGivenUpRestartSaysNotLoadedAndTheNextRefreshLoadsBothLists) {
  Open();
  prompt_.asked.clear();
  EXPECT_TRUE(view_->sePage()->loadNote()->isHidden());
  EXPECT_TRUE(view_->dsmPage()->loadNote()->isHidden());
  GivingUpWaiter waiter;
  SetCallWaiter(&waiter);
  {
    // The service holds its answer: the call still runs when it is given up.
    std::lock_guard<std::mutex> held(admin_.config->lock);
    view_->OnInitialUpdate();
    Settle();
  }
  SetCallWaiter(nullptr);
  EXPECT_EQ(waiter.waited, std::vector<std::string>{"the sync engines"});
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_EQ(prompt_.asked[0].text, kStoppedWaitingText);
  EXPECT_EQ(SERows(), (std::vector<std::string>{"SE1|hostA|cfgA|Unknown#0", "SE2|hostB|cfgB|Unknown#0"}));
  EXPECT_FALSE(view_->sePage()->loadNote()->isHidden());
  EXPECT_EQ(view_->sePage()->loadNote()->text().toStdString(), SELoadNote(false, true));
  EXPECT_EQ(DSMRows(), (std::vector<std::string>{"WOLVIN_A|PBX|pbxCfg|switch|Unknown#0",
                                                 "WOLVIN_B|VM|vmCfg|voice mail|Unknown#0",
                                                 "WOLVIN_L|LDAP|ldapCfg|directory|Unknown#0"}));
  EXPECT_FALSE(view_->dsmPage()->loadNote()->isHidden());
  EXPECT_EQ(view_->dsmPage()->loadNote()->text().toStdString(), DSMLoadNote(false, true));

  view_->OnFrameCommand(1102);
  EXPECT_EQ(prompt_.asked.size(), 1u);
  EXPECT_TRUE(view_->model().SEListCurrent());
  EXPECT_EQ(SERows(), (std::vector<std::string>{"SE1|hostA|cfgA|Active#3", "SE2|hostB|cfgB|Offline#0"}));
  EXPECT_TRUE(view_->sePage()->loadNote()->isHidden());
  EXPECT_EQ(DSMRows(), (std::vector<std::string>{"WOLVIN_A|PBX|pbxCfg|switch|Detached#1",
                                                 "WOLVIN_B|VM|vmCfg|voice mail|Running#3",
                                                 "WOLVIN_L|LDAP|ldapCfg|directory|Offline#0"}));
  EXPECT_TRUE(view_->dsmPage()->loadNote()->isHidden());
  for (int i = 0; i < 500 && AbandonedCalls::Count() > 0; ++i) QTest::qWait(10);
}

// A restarted service lists a DSM it could not ask in time as busy: the row
// reads "Busy", never "Offline"; a listing that fails leaves the rows of a
// list just loaded "Unknown".
TEST_F(ClientViewTest, RowsReadWhatTheServiceListsAndUnknownBeforeItAnswers) {
  admin_.device->activeDS = {{"WOLVIN_A", Nim::running}, {"WOLVIN_B", Nim::busy}};
  admin_.device->listActiveDSFault = nim::test::FakeFault::kCommFailure;
  Open();
  EXPECT_EQ(DSMRows(), (std::vector<std::string>{"WOLVIN_A|PBX|pbxCfg|switch|Unknown#0",
                                                 "WOLVIN_B|VM|vmCfg|voice mail|Unknown#0",
                                                 "WOLVIN_L|LDAP|ldapCfg|directory|???#0"}));
  admin_.device->listActiveDSFault = nim::test::FakeFault::kNone;
  admin_.device->polled = admin_.device->activeDS;
  view_->OnFrameCommand(1102);
  EXPECT_EQ(DSMRows(), (std::vector<std::string>{"WOLVIN_A|PBX|pbxCfg|switch|Running#3",
                                                 "WOLVIN_B|VM|vmCfg|voice mail|Busy#1",
                                                 "WOLVIN_L|LDAP|ldapCfg|directory|Offline#0"}));
}

TEST_F(ClientViewTest, QuietMessagesFollowTheSwitch) {
  Open();
  EXPECT_EQ(view_->ShowMessage("shown", nullptr, PromptButtons::kOk), 1);
  g_bShowViewMessages = false;
  EXPECT_EQ(view_->ShowMessage("hidden", "Note!", PromptButtons::kOk), 0);
  g_bShowViewMessages = true;
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_EQ(prompt_.asked[0].caption, "VarnelClient");
}

// A worker's question is not asked (the window's thread may be waiting for
// the worker): it is answered with the answer that changes nothing, and the
// operator's box says so; on the window's thread the question is asked.
TEST(GuiThreadPromptTest, AWorkersQuestionIsRefusedAndShownAsANote) {
  testing::RecordingPrompt inner;
  QObject context;
  GuiThreadPrompt prompt(inner, &context);
  std::vector<PromptAnswer> answers;
  OnOtherThread([&] {
    answers.push_back(prompt.Show("Stop all?", "Q", PromptButtons::kYesNo, PromptIcon::kQuestion));
    answers.push_back(prompt.Show("Go on?", "Q", PromptButtons::kOkCancel, PromptIcon::kQuestion));
    answers.push_back(prompt.Show("Save?", "Q", PromptButtons::kYesNoCancel, PromptIcon::kQuestion));
    answers.push_back(prompt.Show("Done.", "N", PromptButtons::kOk, PromptIcon::kNone));
  });
  EXPECT_EQ(answers, (std::vector<PromptAnswer>{PromptAnswer::kNo, PromptAnswer::kCancel, PromptAnswer::kCancel,
                                                PromptAnswer::kOk}));
  EXPECT_TRUE(inner.asked.empty()) << "the worker touched no box";
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  ASSERT_EQ(inner.asked.size(), 4u);
  EXPECT_EQ(inner.asked[0].text, std::string("Stop all?") + GuiThreadPrompt::kNotAskedNote + "No.)");
  EXPECT_EQ(inner.asked[1].text, std::string("Go on?") + GuiThreadPrompt::kNotAskedNote + "Cancel.)");
  EXPECT_EQ(inner.asked[3].text, "Done.");
  for (const auto& asked : inner.asked) EXPECT_EQ(asked.buttons, PromptButtons::kOk);

  inner.asked.clear();
  inner.answers = {PromptAnswer::kYes};
  EXPECT_EQ(prompt.Show("Stop all?", "Q", PromptButtons::kYesNo, PromptIcon::kQuestion), PromptAnswer::kYes);
  ASSERT_EQ(inner.asked.size(), 1u);
  EXPECT_EQ(inner.asked[0].buttons, PromptButtons::kYesNo);
}

// A prompt gathering a worker's texts never opens a box inside another:
// what comes before the box opens is one box, what comes while it is open
// is one more after it, in the order it came.
TEST(GuiThreadPromptTest, AGatheringPromptShowsAWorkersBurstInOneBoxAtATime) {
  class NestingPrompt : public UserPrompt {
   public:
    std::function<void()> whileOpen;
    int depth = 0;
    int deepest = 0;
    std::vector<std::string> texts;
    PromptAnswer Show(const std::string& text, const std::string&, PromptButtons, PromptIcon) override {
      ++depth;
      deepest = std::max(deepest, depth);
      texts.push_back(text);
      if (whileOpen) {
        auto once = std::move(whileOpen);
        whileOpen = nullptr;
        once();
        // What a modal box's own loop would hand on.
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
      }
      --depth;
      return PromptAnswer::kOk;
    }
  } inner;
  QObject context;
  GuiThreadPrompt prompt(inner, &context, true);
  inner.whileOpen = [&] {
    OnOtherThread([&] {
      prompt.Show("Could not run D", "Error!", PromptButtons::kOk, PromptIcon::kWarning);
      prompt.Show("Could not run E", "Error!", PromptButtons::kOk, PromptIcon::kWarning);
    });
  };
  OnOtherThread([&] {
    for (const char* dsm : {"A", "B", "C"})
      prompt.Show(std::string("Could not run ") + dsm, "Error!", PromptButtons::kOk, PromptIcon::kWarning);
  });
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(inner.deepest, 1);
  EXPECT_EQ(inner.texts, (std::vector<std::string>{"Could not run A\n\nCould not run B\n\nCould not run C",
                                                   "Could not run D\n\nCould not run E"}));

  // A long burst lists its first texts and counts the rest.
  inner.texts.clear();
  OnOtherThread([&] {
    for (size_t i = 0; i < GuiThreadPrompt::kMaxGathered + 7; ++i)
      prompt.Show("failure " + std::to_string(i), "Error!", PromptButtons::kOk, PromptIcon::kWarning);
  });
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  ASSERT_EQ(inner.texts.size(), 1u);
  EXPECT_EQ(inner.texts[0].rfind("failure 0\n\nfailure 1\n\n", 0), 0u);
  EXPECT_NE(inner.texts[0].find("(7 more not listed.)"), std::string::npos);
}

// The view's prompt and Run All's gather into one queue: a worker's box of
// one never opens inside a box of the other.
TEST(GuiThreadPromptTest, TwoGatheringPromptsNeverOpenOneBoxInsideAnother) {
  int depth = 0;
  int deepest = 0;
  std::vector<std::string> texts;
  class Counting : public UserPrompt {
   public:
    Counting(int& depth, int& deepest, std::vector<std::string>& texts)
        : depth_(depth), deepest_(deepest), texts_(texts) {}
    PromptAnswer Show(const std::string& text, const std::string&, PromptButtons, PromptIcon) override {
      deepest_ = std::max(deepest_, ++depth_);
      texts_.push_back(text);
      // What a modal box's own loop would hand on.
      for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
      --depth_;
      return PromptAnswer::kOk;
    }

   private:
    int& depth_;
    int& deepest_;
    std::vector<std::string>& texts_;
  };
  Counting viewBoxes(depth, deepest, texts);
  Counting runAllBoxes(depth, deepest, texts);
  QObject context;
  GuiThreadPrompt view(viewBoxes, &context, true);
  GuiThreadPrompt runAll(runAllBoxes, &context, true);
  OnOtherThread([&] {
    view.Show("the service did not answer in time", "Error!", PromptButtons::kOk, PromptIcon::kWarning);
    runAll.Show("Could not run A", "Error!", PromptButtons::kOk, PromptIcon::kWarning);
  });
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(deepest, 1);
  EXPECT_EQ(texts, (std::vector<std::string>{"the service did not answer in time", "Could not run A"}));
}

}  // namespace
}  // namespace nim::varnel

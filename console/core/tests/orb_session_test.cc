/*
 * Drives a session through a real ORB and naming service, with fake managers standing behind the
 * names. The fixture writes the service's port into an ini file, starts the session from it and
 * builds the fakes on the session's ORB, so the fakes must go before the session is reset. Getters
 * are judged by the reference they answer, the message boxes the prompt recorded and the pauses
 * the clock recorded. Callbacks travel the other way: a service calls the servant, which posts to
 * the application's event queue, and the receiver sees nothing until the test processes events.
 */
#include "orb_session.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <memory>
#include <thread>

#include "exception_id.h"
#include "recording_prompt.h"
#include "service_cb.h"
#include "support/admin_fakes.h"
#include "support/naming_service.h"
#include "support/temp_dir.h"
#include "net/tcp.h"
#include "orb/orb_args.h"
#include "thread/worker_thread.h"
#include "varnel_client_doc.h"

namespace nim::varnel {
namespace {

using namespace std::chrono_literals;
using nim::test::AdminFakes;
using nim::test::FakeFault;

// Keeps one list for each kind of message. The order within a kind can be checked, but the order
// between kinds is lost.
class RecordingReceiver : public ServiceCBReceiver {
 public:
  void OnDSMState(const DSMStateMsg& msg) override { dsm.push_back(msg); }
  void OnSEState(const SEStateMsg& msg) override { se.push_back(msg); }
  void OnRelayMessage(const std::string& text) override { texts.push_back(text); }
  size_t count() const { return dsm.size() + se.size() + texts.size(); }
  std::vector<DSMStateMsg> dsm;
  std::vector<SEStateMsg> se;
  std::vector<std::string> texts;
};

// Runs the GUI thread's queued calls until `done` or a generous bound.
template <typename Pred>
bool ProcessUntil(Pred done) {
  // The bound of 10 seconds turns a lost message into a failed check instead of a hang. The
  // condition is asked once more at the end, so success in the last round still counts.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < until) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

class OrbSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // QCoreApplication takes argc by reference and keeps using argv, so both must outlive it;
    // locals of SetUp would be gone too early.
    static int argc = 1;
    static char name[] = "varnel_core_tests";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QCoreApplication>(argc, argv);
    // The port is known only once the naming service runs, so the settings are written anew for
    // each test.
    path_ = dir_.Write("varnel.ini", "[initial]\nHost=127.0.0.1\nNameServicePort=" + std::to_string(naming_.port()) +
                                         "\nCallTimeout=20\n");
    session_ = std::make_unique<COrbSession>(&prompt_, &clock_);
    ASSERT_TRUE(session_->Init(path_));
    // The fakes use the session's ORB, which exists only after Init has succeeded.
    fakes_ = std::make_unique<AdminFakes>(session_->orb());
  }
  // Takes things down in the reverse order of SetUp: the fakes need the session's ORB, and the
  // application goes last.
  void TearDown() override {
    fakes_.reset();
    session_.reset();
    app_.reset();
  }
  // The recorded texts in the order they were shown; an empty list means the operator saw no box.
  std::vector<std::string> Boxes() const {
    std::vector<std::string> texts;
    for (const auto& a : prompt_.asked) texts.push_back(a.text);
    return texts;
  }

  std::unique_ptr<QCoreApplication> app_;
  nim::test::NamingService naming_;
  nim::test::TempDir dir_;
  std::string path_;
  testing::RecordingPrompt prompt_;
  testing::ScriptedClock clock_;
  std::unique_ptr<COrbSession> session_;
  std::unique_ptr<AdminFakes> fakes_;
};

TEST_F(OrbSessionTest, GetterResolvesOnceThenAnswersTheSameReference) {
  fakes_->BindAll();
  Nim::DeviceMgr_ptr first = session_->GetDeviceMgr();
  ASSERT_FALSE(CORBA::is_nil(first));
  // With the name gone, a second lookup would find nothing, so the equal pointer below proves that
  // the first reference was kept.
  fakes_->Unbind("DeviceMgr");
  EXPECT_EQ(session_->GetDeviceMgr(), first);
  EXPECT_FALSE(CORBA::is_nil(session_->GetConfigMgr()));
  EXPECT_FALSE(CORBA::is_nil(session_->GetMapMgr()));
  EXPECT_FALSE(CORBA::is_nil(session_->GetSchedMgr()));
  EXPECT_FALSE(CORBA::is_nil(session_->GetSecurityMgr()));
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(OrbSessionTest, UnboundManagerIsNilWithoutABox) {
  EXPECT_TRUE(CORBA::is_nil(session_->GetMapMgr()));
  EXPECT_TRUE(Boxes().empty());
  // A name that isn't bound is not retried, so no pause is recorded.
  EXPECT_TRUE(clock_.pauses.empty());
}

TEST_F(OrbSessionTest, TransientOnceSucceedsOnTheRetry) {
  fakes_->Bind("ConfigMgr", /*untyped=*/true);
  // An untyped reference makes the narrow ask the object through _is_a, and that call meets the
  // queued fault. The first call fails, one pause of 3000 ms follows, and the second call
  // succeeds, which gives the two calls counted below.
  fakes_->configMgr->QueueIsAFaults({FakeFault::kTransient});
  EXPECT_FALSE(CORBA::is_nil(session_->GetConfigMgr()));
  EXPECT_EQ(fakes_->configMgr->isACalls(), 2);
  ASSERT_EQ(clock_.pauses.size(), 1u);
  EXPECT_EQ(clock_.pauses[0], 3000ms);
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(OrbSessionTest, TransientTwiceGivesNilWithoutABox) {
  fakes_->Bind("SecurityMgr", true);
  fakes_->securityMgr->QueueIsAFaults({FakeFault::kTransient, FakeFault::kTransient});
  EXPECT_TRUE(CORBA::is_nil(session_->GetSecurityMgr()));
  // There is one pause between the two attempts and none after the second, so the getter gives up
  // after a single retry.
  EXPECT_EQ(clock_.pauses.size(), 1u);
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(OrbSessionTest, UnreachableManagerIsTransientTwiceWithoutABox) {
  // The name resolves but nothing answers behind it, and this takes the same path as two transient
  // faults: one pause, then a quiet nil.
  fakes_->BindDead("DeviceMgr");
  EXPECT_TRUE(CORBA::is_nil(session_->GetDeviceMgr()));
  EXPECT_EQ(clock_.pauses.size(), 1u);
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(OrbSessionTest, OtherSystemExceptionIsShownWithItsId) {
  fakes_->Bind("MapMgr", true);
  fakes_->mapMgr->QueueIsAFaults({FakeFault::kCommFailure});
  EXPECT_TRUE(CORBA::is_nil(session_->GetMapMgr()));
  EXPECT_EQ(Boxes(), std::vector<std::string>{"CORBA::SystemException: the service stopped"});
  // Only transient faults earn a retry. This one is shown at once, without a pause.
  EXPECT_TRUE(clock_.pauses.empty());
}

TEST_F(OrbSessionTest, WithoutAnOrbGettersAnswerNilAtOnce) {
  // Init is never called on this session, so there is no ORB to look anything up with.
  COrbSession idle(&prompt_, &clock_);
  EXPECT_FALSE(idle.HasOrb());
  EXPECT_TRUE(CORBA::is_nil(idle.GetDeviceMgr()));
  EXPECT_TRUE(CORBA::is_nil(idle.GetSchedMgr()));
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(OrbSessionTest, AfterResetAndInitEachGetterLooksUpAgain) {
  fakes_->BindAll();
  ASSERT_FALSE(CORBA::is_nil(session_->GetDeviceMgr()));
  ASSERT_FALSE(CORBA::is_nil(session_->GetSchedMgr()));
  // Released first because the fakes hang on the ORB that Reset takes away.
  fakes_.reset();
  session_->Reset();
  EXPECT_FALSE(session_->HasOrb());
  ASSERT_TRUE(session_->Init(path_));
  fakes_ = std::make_unique<AdminFakes>(session_->orb());
  fakes_->Unbind("DeviceMgr");
  fakes_->Bind("SchedMgr", true);
  // The stale binding was removed, so a held reference would be the only way
  // to answer non-nil here.
  EXPECT_TRUE(CORBA::is_nil(session_->GetDeviceMgr()));
  EXPECT_FALSE(CORBA::is_nil(session_->GetSchedMgr()));
  // Exactly one _is_a call on the new fake shows that the getter resolved and narrowed again after
  // the restart.
  EXPECT_EQ(fakes_->scheduler->isACalls(), 1);
}

TEST_F(OrbSessionTest, NamingServiceGoneGivesNilWithoutABox) {
  fakes_->BindAll();
  // Stopped after Init but before any getter ran, so the first lookup is what fails.
  naming_.process().Stop();
  EXPECT_TRUE(CORBA::is_nil(session_->GetConfigMgr()));
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(OrbSessionTest, OrbStartsWithTheImrFlagSet) {
  fakes_.reset();
  session_->Reset();
  // Host and CallTimeout are left out, so Init also has to manage without those two entries.
  const std::string withImr = dir_.Write("imr.ini", "[initial]\nORBUseIMR=YES\nNameServicePort=" +
                                                        std::to_string(naming_.port()) + "\n");
  // Follows the setting through its steps: the file is read, turned into ORB arguments, and those
  // are parsed back, where YES must arrive as 1.
  EXPECT_EQ(nim::orb::OrbArgs(OrbInitArguments(ReadOrbSettings(withImr))).use_imr(), 1);
  ASSERT_TRUE(session_->Init(withImr));
  EXPECT_TRUE(Boxes().empty());
  fakes_ = std::make_unique<AdminFakes>(session_->orb());
  fakes_->Bind("DeviceMgr");
  EXPECT_FALSE(CORBA::is_nil(session_->GetDeviceMgr()));
}

TEST_F(OrbSessionTest, NarrowingAConfigMgrToASchedulerGivesNil) {
  // One reference carries its type and the other doesn't. The narrow must refuse the wrong
  // interface in both cases, whether it can tell from the reference or has to ask the object.
  CORBA::Object_var typed = fakes_->Reference("ConfigMgr", false);
  CORBA::Object_var untyped = fakes_->Reference("ConfigMgr", true);
  Nim::GWScheduler_var a = Nim::GWScheduler::_narrow(typed);
  Nim::GWScheduler_var b = Nim::GWScheduler::_narrow(untyped);
  EXPECT_TRUE(CORBA::is_nil(a));
  EXPECT_TRUE(CORBA::is_nil(b));
}

TEST_F(OrbSessionTest, RegisterCallbackHandsTheServiceAServiceCB) {
  fakes_->BindAll();
  RecordingReceiver receiver;
  // The test never releases the servant it passes. The receiver is a local that the servant points
  // to, so it has to live as long as messages may arrive.
  EXPECT_EQ(session_->RegisterCallback(new ServiceCB_i(&receiver)), 0);
  EXPECT_TRUE(session_->running());
  Nim::ServiceCB_var cb = fakes_->deviceMgr->callback();
  ASSERT_FALSE(CORBA::is_nil(cb));
  // Going through a plain Object reference drops the static type, so the narrow really has to
  // check the interface.
  CORBA::Object_var asObject = CORBA::Object::_duplicate(cb);
  Nim::ServiceCB_var narrowed = Nim::ServiceCB::_narrow(asObject);
  EXPECT_FALSE(CORBA::is_nil(narrowed));
  // The repository id has no Nim scope, although the C++ class lives in Nim. The peer compares
  // this string, so it must stay exactly like this.
  EXPECT_TRUE(cb->_is_a("IDL:ServiceCB:1.0"));

  // A second registration is refused with -1 before the service is called, which is why the call
  // count below stays at 1.
  EXPECT_EQ(session_->RegisterCallback(new ServiceCB_i(&receiver)), -1);
  EXPECT_EQ(fakes_->deviceMgr->setServiceCBCalls(), 1);
  session_->Shutdown();
  EXPECT_FALSE(session_->running());
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(OrbSessionTest, RegisterCallbackWithoutADeviceMgrDoesNothing) {
  RecordingReceiver receiver;
  // The answer is 0 even though nothing was registered, so a caller must ask running() to learn
  // whether callbacks are active.
  EXPECT_EQ(session_->RegisterCallback(new ServiceCB_i(&receiver)), 0);
  EXPECT_FALSE(session_->running());
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(OrbSessionTest, RegisterCallbackReportsARaisingService) {
  fakes_->BindAll();
  fakes_->deviceMgr->setServiceCBFault = FakeFault::kNoPermission;
  RecordingReceiver receiver;
  // A raising service also gives 0. The failure shows only in the box and in running() staying
  // false.
  EXPECT_EQ(session_->RegisterCallback(new ServiceCB_i(&receiver)), 0);
  EXPECT_FALSE(session_->running());
  EXPECT_EQ(fakes_->deviceMgr->setServiceCBCalls(), 1);
  EXPECT_EQ(Boxes(), std::vector<std::string>{"CORBA::SystemException: IDL:omg.org/CORBA/NO_PERMISSION:1.0"});
}

TEST_F(OrbSessionTest, CallbacksFromOtherThreadsReachTheReceiverInOrder) {
  fakes_->BindAll();
  RecordingReceiver receiver;
  ASSERT_EQ(session_->RegisterCallback(new ServiceCB_i(&receiver)), 0);
  Nim::ServiceCB_var cb = fakes_->deviceMgr->callback();
  nim::thread::WorkerThread caller;
  caller.Start([&] {
    // The state is sent as the bare number 4 and must arrive as that number, with an empty name
    // passed through unchanged.
    cb->SetState("", static_cast<Nim::DSMState>(4));
    cb->SetSEState("ZURA", static_cast<CORBA::Boolean>(2));
    cb->RelayMessage("first");
    cb->RelayMessage("second");
  });
  // This thread waits here without processing events. The callbacks must therefore post and
  // return, since one that waited for this thread would never let the join finish.
  caller.StopAndJoin();
  ASSERT_TRUE(ProcessUntil([&] { return receiver.count() == 4; }));
  ASSERT_EQ(receiver.dsm.size(), 1u);
  EXPECT_EQ(receiver.dsm[0].dsmName, "");
  EXPECT_EQ(receiver.dsm[0].state, 4);
  ASSERT_EQ(receiver.se.size(), 1u);
  EXPECT_TRUE(receiver.se[0].running);
  EXPECT_EQ(receiver.texts, (std::vector<std::string>{"first", "second"}));
}

TEST_F(OrbSessionTest, NullArgumentsPostNothing) {
  RecordingReceiver receiver;
  // Called directly, without a session or a service, because a null string is to be tested on the
  // servant itself.
  ServiceCB_i* servant = new ServiceCB_i(&receiver);
  servant->SetState(nullptr, Nim::running);
  servant->SetSEState(nullptr, true);
  servant->RelayMessage(nullptr);
  // Serves as an end mark: it is posted last, so once it has arrived any message posted for the
  // nulls would have been counted too.
  servant->RelayMessage("after");
  ASSERT_TRUE(ProcessUntil([&] { return receiver.count() == 1; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(receiver.count(), 1u);
  // The servant was never handed to a session, so the test gives up the reference it got from new.
  servant->_remove_ref();
}

TEST_F(OrbSessionTest, AnotherClientStartingTheEngineReachesTheReceiver) {
  fakes_->BindAll();
  RecordingReceiver receiver;
  ASSERT_EQ(session_->RegisterCallback(new ServiceCB_i(&receiver)), 0);
  Nim::SEInfo engine;
  // The string member takes ownership of the char pointer assigned to it, so it needs a copy made
  // by string_dup.
  engine.rtrName = CORBA::string_dup("ZURA");
  EXPECT_TRUE(session_->GetDeviceMgr()->StartSyncEngine(engine));
  // The call goes out through the manager and comes back as a callback: the engine's rtrName
  // arrives as seName, with running set.
  ASSERT_TRUE(ProcessUntil([&] { return receiver.se.size() == 1; }));
  EXPECT_EQ(receiver.se[0].seName, "ZURA");
  EXPECT_TRUE(receiver.se[0].running);
}

class ScriptedConnectionDlg : public ConnectionPrompt {
 public:
  bool Run(std::string* host, const std::string& marker) override {
    shownHost = *host;
    shownMarker = marker;
    // Cancel leaves the caller's host untouched, as only an accepted dialog writes to it.
    if (!accept) return false;
    *host = newHost;
    return true;
  }
  bool accept = true;
  std::string newHost;
  std::string shownHost, shownMarker;
};

TEST_F(OrbSessionTest, ReconnectWithCancelChangesNothing) {
  CVarnelClientDoc doc(path_, *session_, prompt_);
  int reloads = 0;
  doc.SetViewReload([&] { ++reloads; });
  fakes_->BindAll();
  Nim::DeviceMgr_ptr held = session_->GetDeviceMgr();
  ScriptedConnectionDlg dlg;
  dlg.accept = false;
  doc.OnReconnect(dlg);
  EXPECT_EQ(Boxes(), std::vector<std::string>{"Not Implemented"});
  EXPECT_EQ(dlg.shownHost, "127.0.0.1");
  // The ini file has no marker entry, yet the dialog is given "none" and not an empty text.
  EXPECT_EQ(dlg.shownMarker, "none");
  // The same pointer shows that a cancelled dialog left the session and its held references alone.
  EXPECT_EQ(session_->GetDeviceMgr(), held);
  EXPECT_EQ(reloads, 0);
}

TEST_F(OrbSessionTest, ReconnectWithOkStoresTheHostAndStartsAgain) {
  CVarnelClientDoc doc(path_, *session_, prompt_);
  int reloads = 0;
  doc.SetViewReload([&] { ++reloads; });
  // An accepted reconnect restarts the session, so the fakes on its ORB must be gone beforehand.
  fakes_.reset();
  ScriptedConnectionDlg dlg;
  dlg.newHost = "127.0.0.1";
  doc.OnReconnect(dlg);
  EXPECT_EQ(reloads, 1);
  EXPECT_TRUE(doc.IsConnected());
  // The default passed here is empty, so "none" can only have been read from the file that the
  // reconnect wrote.
  EXPECT_EQ(ReadSetting(path_, "initial", "markerServer", "", 255), "none");
  EXPECT_EQ(Boxes(), std::vector<std::string>{"Not Implemented"});
}

TEST_F(OrbSessionTest, ReconnectStopsWhenTheSettingsCannotBeWritten) {
  // Only the document gets this path. The session already runs from the good file, so what fails
  // is the writing of the settings.
  const std::string unwritable = dir_.File("no-such-folder/varnel.ini");
  CVarnelClientDoc doc(unwritable, *session_, prompt_);
  int reloads = 0;
  doc.SetViewReload([&] { ++reloads; });
  fakes_->BindAll();
  Nim::DeviceMgr_ptr held = session_->GetDeviceMgr();
  ScriptedConnectionDlg dlg;
  dlg.newHost = "otherhost";
  doc.OnReconnect(dlg);
  ASSERT_EQ(prompt_.asked.size(), 2u);
  // The first box is the "Not Implemented" one; the second must name the file so that the operator
  // knows which one couldn't be written.
  EXPECT_NE(prompt_.asked[1].text.find(unwritable), std::string::npos) << prompt_.asked[1].text;
  EXPECT_EQ(reloads, 0);
  EXPECT_EQ(session_->GetDeviceMgr(), held);
}

}  // namespace
}  // namespace nim::varnel

namespace nim::varnel {
namespace {

// A service that takes connections and never answers, as a stopped one
// does: every thread's call ends at the session's bound with a time-out,
// the window's thread, a thread of its own and a worker that bounded
// itself alike.
TEST_F(OrbSessionTest, EveryThreadsCallEndsAtTheSessionsBound) {
  fakes_.reset();
  session_->Reset();
  // The same settings as in SetUp, but with a bound of 1 second instead of 20.
  const std::string quick = dir_.Write("quick.ini", "[initial]\nHost=127.0.0.1\nNameServicePort=" +
                                                        std::to_string(naming_.port()) + "\nCallTimeout=1\n");
  ASSERT_TRUE(session_->Init(quick));
  // Port 0 lets the system pick a free one. Nobody accepts, but the system completes connections
  // to a listening socket, so a request can be sent and then gets no answer.
  const nim::net::ListenResult silent = nim::net::ListenTcp(0, "127.0.0.1");
  ASSERT_GE(silent.fd, 0);
  const std::string ref = "corbaloc::127.0.0.1:" + std::to_string(silent.local_port) + "/DeviceMgr";
  CORBA::Object_var obj = session_->orb()->string_to_object(ref.c_str());
  // Unchecked, because a checked narrow could send an _is_a call to the silent port and use up the
  // time-out before the measurement.
  Nim::DeviceMgr_var device = Nim::DeviceMgr::_unchecked_narrow(obj);

  struct Outcome {
    std::string what;
    std::chrono::milliseconds took{0};
  };
  auto poll = [&device] {
    Outcome outcome;
    const auto start = std::chrono::steady_clock::now();
    try {
      Nim::DSInfoSeq_var answer = device->PollDevices();
      outcome.what = "answered";
    } catch (const CORBA::TIMEOUT&) {
      outcome.what = "TIMEOUT";
    } catch (const CORBA::SystemException& ex) {
      outcome.what = GetExceptionId(ex);
    }
    outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return outcome;
  };
  Outcome window = poll();
  Outcome plain;
  std::thread([&] { plain = poll(); }).join();
  Outcome worker;
  // Unlike the plain thread above, this one sets the bound for itself first; the outcome must be
  // the same.
  std::thread([&] {
    session_->BoundCallsOfThisThread();
    worker = poll();
  }).join();
  for (const Outcome* o : {&window, &plain, &worker}) {
    EXPECT_EQ(o->what, "TIMEOUT");
    // The range surrounds the bound of 1 second. Less than 500 ms would mean an immediate failure,
    // and 8 seconds is well short of the fixture's 20, so the new setting must have been used.
    EXPECT_GE(o->took, 500ms);
    EXPECT_LT(o->took, 8s);
  }
  nim::net::CloseDescriptor(silent.fd);
}

}  // namespace
}  // namespace nim::varnel

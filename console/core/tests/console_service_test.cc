// The console's session against the real administration service: the
// managers found by name, the callback registered with the device manager,
// and the service's state changes arriving on the GUI thread.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orb_session.h"
#include "recording_prompt.h"
#include "service_cb.h"
#include "support/child_process.h"
#include "support/naming_service.h"
#include "support/ostrel_sandbox.h"
#include "support/temp_dir.h"

namespace nim::varnel {
namespace {

namespace fs = std::filesystem;
using nim::test::ChildProcess;
using nim::test::ReadFile;
using namespace std::chrono_literals;

// Appends each delivery to plain vectors without a lock, so the test may only read them if
// deliveries run on its own thread, inside ProcessUntil.
class Receiver : public ServiceCBReceiver {
 public:
  void OnDSMState(const DSMStateMsg& msg) override { dsm.push_back(msg); }
  void OnSEState(const SEStateMsg& msg) override { se.push_back(msg); }
  void OnRelayMessage(const std::string& text) override { texts.push_back(text); }
  std::vector<DSMStateMsg> dsm;
  std::vector<SEStateMsg> se;
  std::vector<std::string> texts;
};

// Runs the GUI thread's queued calls until `done` or the bound.
template <typename Pred>
bool ProcessUntil(Pred done, std::chrono::milliseconds bound = 10s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  // The condition is tested before the first round, so a predicate that already holds returns at
  // once without processing an event.
  while (!done() && std::chrono::steady_clock::now() < until) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(2ms);
  }
  // Asks once more, so a condition met during the last round counts even though the bound has
  // passed by then.
  return done();
}

Nim::SEInfo Engine(const char* name) {
  Nim::SEInfo se;
  se.rtrName = name;
  se.configurationID = "cfg";
  return se;
}

class ConsoleServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // QCoreApplication keeps references to argc and argv, so they are static and outlive app_ in
    // every test.
    static int argc = 1;
    static char name[] = "varnel_service_tests";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QCoreApplication>(argc, argv);
    fs::create_directories(Work());
    std::string output;
    ASSERT_EQ(service_.Install(OSTREL_INSTALL, &output), 0) << output;
    ostrel_ = service_.Start(OSTREL_PROGRAM, naming_.InitRef(), Work());
    engine_ = std::make_unique<ChildProcess>(std::vector<std::string>{SYNC_ENGINE_STUB, "-ORBInitRef", naming_.InitRef()});
    engine_->WaitForOutput("READY", 20s);

    // The port is only known once naming_ is up, so the settings are written here for the session
    // to find the same naming service the two child processes were given.
    const std::string settings = dir_.Write(
        "varnel.ini", "[initial]\nHost=127.0.0.1\nNameServicePort=" + std::to_string(naming_.port()) + "\nCallTimeout=20\n");
    session_ = std::make_unique<COrbSession>(&prompt_, &clock_);
    ASSERT_TRUE(session_->Init(settings));
  }
  void TearDown() override {
    // The session goes while the application object still exists; the child processes and the
    // naming service follow later, when the fixture's members are destroyed in reverse order.
    session_.reset();
    app_.reset();
  }
  std::string Work() const { return dir_.File("work"); }

  std::unique_ptr<QCoreApplication> app_;
  nim::test::NamingService naming_;
  nim::test::OstrelSandbox service_{"varnel-service"};
  // Refers into service_, so it must stay declared after it.
  const nim::test::TempDir& dir_ = service_.dir();
  std::unique_ptr<ChildProcess> ostrel_;
  std::unique_ptr<ChildProcess> engine_;
  testing::RecordingPrompt prompt_;
  testing::ScriptedClock clock_;
  // Declared last because it holds pointers to prompt_ and clock_, which must outlive it.
  std::unique_ptr<COrbSession> session_;
};

TEST_F(ConsoleServiceTest, TheRegisteredConsoleHearsAnotherClientsSyncEngineStart) {
  ASSERT_FALSE(CORBA::is_nil(session_->GetSecurityMgr()));
  ASSERT_FALSE(CORBA::is_nil(session_->GetConfigMgr()));
  ASSERT_FALSE(CORBA::is_nil(session_->GetMapMgr()));
  ASSERT_FALSE(CORBA::is_nil(session_->GetSchedMgr()));
  Nim::DeviceMgr_ptr device = session_->GetDeviceMgr();
  ASSERT_FALSE(CORBA::is_nil(device));

  Receiver receiver;
  ASSERT_EQ(session_->RegisterCallback(new ServiceCB_i(&receiver)), 0);
  EXPECT_TRUE(session_->running());
  // rfind from position 0 tests for a prefix: a stringified object reference starts with "IOR:",
  // while an empty file would give npos and fail.
  EXPECT_EQ(ReadFile(Work() + "/cb_ior.txt").rfind("IOR:", 0), 0u);

  // Another client of the service, with a reference of its own.
  CORBA::Object_var obj = ResolveFromNamingService("DeviceMgr", session_->orb());
  Nim::DeviceMgr_var other = Nim::DeviceMgr::_narrow(obj);
  ASSERT_FALSE(CORBA::is_nil(other));
  ASSERT_TRUE(other->StartSyncEngine(Engine("SE_ONE")));
  // The message is not expected to be there when StartSyncEngine returns; it is recorded once the
  // queued events are processed.
  ASSERT_TRUE(ProcessUntil([&] { return !receiver.se.empty(); }));
  EXPECT_EQ(receiver.se[0].seName, "SE_ONE");
  EXPECT_TRUE(receiver.se[0].running);

  // Released: the file is emptied and the console hears nothing more.
  device->ReleaseServiceCB();
  // Read without a wait, so the file has to be empty by the time ReleaseServiceCB returns.
  EXPECT_EQ(ReadFile(Work() + "/cb_ior.txt"), "");
  ASSERT_TRUE(other->StopSyncEngine(Engine("SE_ONE")));
  // The predicate never holds, so this runs the full 300 ms and gives a stray stop message time to
  // arrive before the count is checked.
  ProcessUntil([] { return false; }, 300ms);
  EXPECT_EQ(receiver.se.size(), 1u);
  EXPECT_TRUE(receiver.dsm.empty());
  EXPECT_TRUE(prompt_.asked.empty());

  session_->Shutdown();
  EXPECT_EQ(ostrel_->Stop(), 0) << ostrel_->Output();
}

}  // namespace
}  // namespace nim::varnel

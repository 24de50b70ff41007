// The configuration manager in the running service: its monitor listener
// across monitor restarts, and its answers while the database is away.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin_idl.h"
#include "orb/naming.h"
#include "support/child_process.h"
#include "support/demo_client.h"
#include "support/naming_service.h"
#include "support/temp_dir.h"
#include "support/test_orb.h"

namespace nim::admin {
namespace {

namespace fs = std::filesystem;
using nim::test::ChildProcess;
using nim::test::NamingService;
using nim::test::ReadFile;
using nim::test::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Gives each test its own folder and naming service, and helpers that run the real programs as
// child processes. The tests choose the order: Install must come before StartOstrel, which runs on
// the folders that the install step has filled.
class ConfigMgrProcessTest : public ::testing::Test {
 protected:
  ConfigMgrProcessTest() : dir_("cfgmgr") {
    fs::create_directories(dir_.File("odbc"));
    fs::create_directories(Root());
  }
  std::string Root() const { return dir_.File("root"); }
  std::string LogPath() const { return dir_.File("ostrel.log"); }
  // The install step and the service get the same environment, so both find the same data source,
  // and the ODBC settings of the machine stay out of it. The renewal period of 1000 ms is what
  // lets the tests expect a registration within 3 s.
  std::vector<std::string> Env() const {
    return {"ODBCSYSINI=" + dir_.File("odbc"), "ODBCINI=" + dir_.File("user-odbc.ini"), "NIMBREL_HOME=" + Root(),
            "NIMBREL_LISTENER_RENEWAL_MS=1000"};
  }
  void Install() {
    ChildProcess install({OSTREL_INSTALL, Root()}, Env());
    // ASSERT_EQ returns from the function it stands in, which therefore has to be void.
    ASSERT_EQ(install.Wait(60s), 0) << install.Output();
  }
  std::unique_ptr<ChildProcess> StartOstrel() {
    auto ostrel = std::make_unique<ChildProcess>(
        std::vector<std::string>{OSTREL_PROGRAM, "-ORBInitRef", names_.InitRef(), "-L" + LogPath()}, Env());
    // Returning only after this line spares the callers a wait of their own before they look up
    // ConfigMgr.
    ostrel->WaitForOutput("Running server: VODUD", 30s);
    return ostrel;
  }
  std::unique_ptr<ChildProcess> StartMonitor() {
    auto monitor = std::make_unique<ChildProcess>(
        std::vector<std::string>{MONITOR_PROGRAM, "-ORBInitRef", names_.InitRef(), "-L" + dir_.File("monitor.log")});
    monitor->WaitForOutput("Running server: MONITOR_POA", 20s);
    return monitor;
  }
  // Resolves the name anew on each call; the caller owns the reference and keeps it in a _var.
  Nim::ConfigMgr_ptr Config() {
    CORBA::Object_var root = nim::test::Resolve(names_.Corbaloc());
    CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(root);
    CORBA::Object_var obj = orb::ResolveName(context.in(), "ConfigMgr");
    return Nim::ConfigMgr::_narrow(obj);
  }
  static bool HasMessage(Nim::ConfigMgr_ptr config, const std::string& text) {
    Nim::SeqStr_var messages = config->GetGWMessages();
    for (CORBA::ULong i = 0; i < messages->length(); ++i) {
      if (std::string(messages[i].in()).find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Logs a warning from a fresh demo server that forwards to the monitor;
  // the server runs on until the caller drops it, so that its forwarder
  // gets to send.
  std::unique_ptr<ChildProcess> WarnFrom(const std::string& server, const std::string& text) {
    auto demo = std::make_unique<ChildProcess>(
        std::vector<std::string>{DEMO_SERVER, "-ORBInitRef", names_.InitRef(), "-s" + server, "-M"});
    // Waits until the server can be reached, since LogLine is a remote call to it.
    nimtest::Demo_var proxy = nim::test::WaitForDemo(names_, server, *demo);
    proxy->LogLine(2, text.c_str());
    return demo;
  }

  // Declared first and so destroyed last, after the naming service.
  TempDir dir_;
  NamingService names_;
};

// The service runs through the whole test while the monitor is absent, started, killed and started
// again. A warning that arrives after each start shows that the listener was registered anew.
TEST_F(ConfigMgrProcessTest, TheListenerReachesAMonitorStartedOrRestartedLater) {
  Install();
  auto ostrel = StartOstrel();
  Nim::ConfigMgr_var config = Config();
  // No monitor yet: the service answers all the same.
  EXPECT_EQ(Nim::SESeq_var(config->ListDefinedSE())->length(), 0u);
  EXPECT_EQ(Nim::SeqStr_var(config->GetGWMessages())->length(), 0u);
  EXPECT_THAT(ostrel->Output(), HasSubstr("CORBA::UserException nsbinding to:Monitor"));

  auto monitor = StartMonitor();
  // The monitor passes on only what arrives after a registration: the
  // service registers within its renewal period of one second.
  monitor->WaitForOutput("OUT: RegisterListener", 3s);
  auto demo_a = WarnFrom("DemoA", "first warning");
  // The warning travels through two other processes, so the list is polled for up to 10 s instead
  // of being read once.
  ostrel->WaitUntil([&] { return HasMessage(config.in(), " first warning|"); }, 10s, "first warning");

  // SIGKILL leaves the monitor no chance to sign off or tidy up, as in a crash. Wait then makes
  // sure that the old process is gone before the new one starts.
  monitor->Signal(SIGKILL);
  monitor->Wait(10s);
  monitor = StartMonitor();
  // The new process has an output of its own, so the registration with the first monitor cannot
  // satisfy this wait.
  monitor->WaitForOutput("OUT: RegisterListener", 3s);
  // The text differs from the first one, which is still in the message list and would otherwise
  // match at once.
  auto demo_b = WarnFrom("DemoB", "after restart");
  ostrel->WaitUntil([&] { return HasMessage(config.in(), " after restart|"); }, 10s, "warning after restart");

  EXPECT_TRUE(config->ClearGWMsgLog());
  EXPECT_EQ(Nim::SeqStr_var(config->GetGWMessages())->length(), 0u);
  ASSERT_EQ(ostrel->Stop(), 0) << ostrel->Output();
}

// Takes the database file away from the running service and brings it back. Changes must answer
// false and listings must raise PERSIST_STORE, and afterwards the same process must work again
// without a restart.
TEST_F(ConfigMgrProcessTest, WithoutItsDatabaseItAnswersFailureAndRecovers) {
  Install();
  auto ostrel = StartOstrel();
  Nim::ConfigMgr_var config = Config();
  Nim::SEInfo engine;
  engine.rtrName = "ZURA";
  engine.marker = engine.server = engine.host = engine.hostIP = engine.configurationID = "";
  // The engine and the configuration are stored while the file is in place, so that the end of the
  // test has known content to find.
  ASSERT_TRUE(config->DefineSE(engine));
  Nim::SeqStr text;
  text.length(2);
  text[0] = "[s]";
  text[1] = "k=v";
  ASSERT_TRUE(config->SetConfiguration("cfg", Nim::ds, text));
  ASSERT_EQ(Nim::SeqStr_var(config->GetConfiguration("cfg", Nim::ds))->length(), 2u);

  const std::string db = Root() + "/Varnel.mdb";
  // A rename makes new opens by path fail, while a handle that is already open stays with the
  // file.
  fs::rename(db, db + ".away");
  EXPECT_FALSE(config->DefineSE(engine));
  EXPECT_FALSE(config->DeleteSE(engine));
  // An exception lets the client tell a failed read from an empty list. The _var frees the
  // sequence should the call return one after all.
  EXPECT_THROW(Nim::SESeq_var list = config->ListDefinedSE(), CORBA::PERSIST_STORE);
  EXPECT_THROW(Nim::RefDatSeq_var list = config->GetAllRefData(), CORBA::PERSIST_STORE);
  // The reading connection opened before still holds the moved file, so
  // configurations stay readable through it.
  EXPECT_THROW(Nim::SeqStr_var names = config->ListConfigurations(Nim::ds), CORBA::PERSIST_STORE);
  EXPECT_FALSE(config->SetConfiguration("cfg", Nim::ds, text));
  // The message list does not depend on the database: it answers, empty, where the listings above
  // throw.
  EXPECT_EQ(Nim::SeqStr_var(config->GetGWMessages())->length(), 0u);
  // Clears whatever may have been created under this name in the meantime; with no such file the
  // call does nothing.
  fs::remove(db);
  fs::rename(db + ".away", db);

  Nim::SESeq_var engines = config->ListDefinedSE();
  // Exactly one engine shows that the refused DeleteSE removed nothing and the refused DefineSE
  // added no second entry.
  ASSERT_EQ(engines->length(), 1u);
  EXPECT_STREQ(engines[0].rtrName.in(), "ZURA");
  Nim::SeqStr_var lines = config->GetConfigurationExp("cfg", Nim::ds);
  ASSERT_EQ(lines->length(), 2u);
  EXPECT_STREQ(lines[1].in(), "k=v");
  ASSERT_EQ(ostrel->Stop(), 0) << ostrel->Output();
  // Read after the service has ended, when it can add no more lines to its log.
  EXPECT_THAT(ReadFile(LogPath()), HasSubstr("Database accessing error: "));
}

}  // namespace
}  // namespace nim::admin

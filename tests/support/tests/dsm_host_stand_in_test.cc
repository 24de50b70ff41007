// The scripted DSM host answers as it is told: pinned reports, scripted
// failures and delays, and an Exit it obeys or ignores.
#include <gtest/gtest.h>
#include <omniORB4/Naming.hh>

#include <chrono>
#include <string>
#include <vector>

#include "orb/naming.h"
#include "support/child_process.h"
#include "support/naming_service.h"
#include "support/test_orb.h"

#include <dsm.hh>

namespace {

using namespace std::chrono_literals;
using nim::test::ChildProcess;

class DsmHostStandInTest : public ::testing::Test {
 protected:
  std::unique_ptr<ChildProcess> Start(const std::string& name, std::vector<std::string> script) {
    std::vector<std::string> argv{DSM_HOST_STAND_IN, "-ORBInitRef", names_.InitRef(), "--name", name};
    argv.insert(argv.end(), script.begin(), script.end());
    auto host = std::make_unique<ChildProcess>(argv);
    // Tests look the name up right after Start, so it first waits for the host to say it is ready.
    host->WaitForOutput("READY", 20s);
    return host;
  }
  // The caller owns the result, which is nil when the object found under the name is not a DSM.
  Nim::DSM_ptr Dsm(const std::string& name) {
    CORBA::Object_var obj = nim::test::Resolve(names_.Corbaloc());
    CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(obj);
    CORBA::Object_var dsm = nim::orb::ResolveName(context.in(), name);
    return Nim::DSM::_narrow(dsm);
  }
  // A member, so it outlives the host, which is a local of the test body.
  nim::test::NamingService names_;
};

// In the script, "Run=fail:<text>" makes Run raise DSMFailure with that text as its reason, and
// "Pause=false@300" makes Pause answer false after 300 ms.
TEST_F(DsmHostStandInTest, AnswersFromItsScriptAndIgnoresExitWhenTold) {
  auto host = Start("PINNED", {"--state", "busy", "--pin-state", "--answer", "Run=fail:only when ready",
                               "--answer", "Pause=false@300", "--ignore-exit"});
  Nim::DSM_var dsm = Dsm("PINNED");
  ASSERT_FALSE(CORBA::is_nil(dsm));
  Nim::StateReporter_var reporter = dsm->GetReporter();
  EXPECT_EQ(reporter->GetState(), Nim::busy);
  try {
    dsm->Run();
    ADD_FAILURE() << "Run raised nothing";
  } catch (const Nim::DSMFailure& failure) {
    EXPECT_STREQ(failure.reason.in(), "only when ready");
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(dsm->Pause());
  // Just the lower bound is checked, since a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // On an unpinned host this call moves the state to ready, as the next test shows, so a state
  // that is still busy proves the pin.
  EXPECT_TRUE(dsm->AttachRouter(Nim::Router::_nil()));
  EXPECT_EQ(reporter->GetState(), Nim::busy);  // pinned
  EXPECT_TRUE(dsm->Exit());
  // Exit answered true, yet the wait runs out with -1 instead of an exit code: the host is still
  // there.
  EXPECT_EQ(host->Wait(1500ms), -1);
  EXPECT_NE(host->Output().find("CALL Exit"), std::string::npos);
}

// Without a pin the state follows the calls, null to ready to running, and the reporter fetched
// before the moves shows each one. Exit then ends the process with code 0.
TEST_F(DsmHostStandInTest, MovesLikeADsmAndEndsAfterExit) {
  auto host = Start("MOVING", {"--state", "null"});
  Nim::DSM_var dsm = Dsm("MOVING");
  Nim::StateReporter_var reporter = dsm->GetReporter();
  EXPECT_EQ(reporter->GetState(), Nim::null);
  EXPECT_TRUE(dsm->AttachRouter(Nim::Router::_nil()));
  EXPECT_EQ(reporter->GetState(), Nim::ready);
  EXPECT_TRUE(dsm->Run());
  EXPECT_EQ(reporter->GetState(), Nim::running);
  EXPECT_TRUE(dsm->Exit());
  EXPECT_EQ(host->Wait(10s), 0) << host->Output();
}

}  // namespace

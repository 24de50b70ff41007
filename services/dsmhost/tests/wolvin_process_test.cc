// Wolvin and the test host as processes: command line, name binding and
// the end of the process after Exit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <omniORB4/Naming.hh>
#include <dsm.hh>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "orb/naming.h"
#include "protocol/win_config.h"
#include "support/child_process.h"
#include "support/dsm_fixture.h"
#include "support/fake_router.h"
#include "support/hosted_dsm.h"
#include "support/monitor_doubles.h"
#include "support/naming_service.h"
#include "support/temp_dir.h"
#include "support/test_orb.h"

using nim::protocol::CWinConfigEx;

namespace {

using nim::test::ChildProcess;
using nim::test::NamingService;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

using nim::test::ActiveRouter;
using nim::test::WaitForDsm;

// The arguments are added after the program path and the -ORBInitRef pair; bound is the name under
// which the DSM must then be found. The case without arguments expects WOLVIN, the name used when
// no -s is given.
struct NameCase {
  std::vector<std::string> args;
  const char* bound;
};

class WolvinNameTable : public ::testing::TestWithParam<NameCase> {};

// The state is read before any Initialize, so a DSM that is merely bound must report null. Passing
// the child to the wait ties the lookup to the process expected to do the binding.
TEST_P(WolvinNameTable, BindsTheDsmUnderTheServerName) {
  nim::test::TestOrb();
  NamingService names;
  std::vector<std::string> argv{WOLVIN_PROGRAM, "-ORBInitRef", names.InitRef()};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  ChildProcess wolvin(argv);
  Nim::DSM_var dsm = WaitForDsm(names, GetParam().bound, wolvin);
  Nim::StateReporter_var reporter = dsm->GetReporter();
  EXPECT_EQ(reporter->GetState(), Nim::null);
  EXPECT_EQ(wolvin.Stop(60s), 0) << wolvin.Output();  // the grace only guards a hang
}

// The bound name also becomes the suffix of the test's name. It must therefore differ from case to
// case and hold only characters googletest accepts there, such as letters and digits.
INSTANTIATE_TEST_SUITE_P(Names, WolvinNameTable,
                         ::testing::Values(NameCase{{"-sDSM1"}, "DSM1"}, NameCase{{}, "WOLVIN"},
                                           NameCase{{"-v0", "-sDSM2"}, "DSM2"}),
                         [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.bound); });

// Nothing stops this child: it must end by itself, with exit code 1, after printing the message,
// because abc is no mask value it accepts.
TEST(WolvinProcessTest, InvalidLogMaskEndsTheProgram) {
  NamingService names;
  ChildProcess wolvin({WOLVIN_PROGRAM, "-ORBInitRef", names.InitRef(), "-vabc"});
  EXPECT_EQ(wolvin.Wait(10s), 1);
  EXPECT_THAT(wolvin.Output(), HasSubstr("*** Invalid Command Line ***"));
}

// The string returned by string_dup passes to the struct member, which frees it. The tests name
// the DSM through -s and the DSMID line, so the DSID given here plays no part in what they check.
Nim::DataStoreInfo Configuration(const std::vector<std::string>& lines) {
  Nim::DataStoreInfo info;
  info.DSID = CORBA::string_dup("ignored");
  info.ConfigData = nim::dsmhost::test::SeqStrOf(lines);
  return info;
}

TEST(WolvinProcessTest, ADriverThatCannotBeLoadedFailsInitialize) {
  nim::test::TestOrb();
  NamingService names;
  ChildProcess wolvin({WOLVIN_PROGRAM, "-ORBInitRef", names.InitRef(), "-sDSM3"});
  Nim::DSM_var dsm = WaitForDsm(names, "DSM3", wolvin);
  const std::string program = WOLVIN_PROGRAM;
  // The diagnosis file is expected in the program's own folder, so everything from the last slash
  // on is cut off: /a/b/prog gives /a/b/DSM3_load_failed.ini. The path must contain a slash, or
  // the whole name would be kept as the folder.
  const std::string diagnosis = program.substr(0, program.rfind('/')) + "/DSM3_load_failed.ini";
  try {
    dsm->Initialize(Configuration({"[_Root_]", "DSMID=DSM3", "[_Protocol_]", "Driver=nosuch.so"}));
    ADD_FAILURE() << "Initialize succeeded without a driver";
  } catch (const Nim::DSMFailure& failure) {
    EXPECT_THAT(static_cast<const char*>(failure.reason),
                HasSubstr("Protocol Load Failed for DSM: DSM3; is the driver information correct?"));
    EXPECT_THAT(static_cast<const char*>(failure.reason), HasSubstr(diagnosis));
  }
  // The failed Initialize must leave the process alive and answering, with its state still null.
  Nim::StateReporter_var reporter = dsm->GetReporter();
  EXPECT_EQ(reporter->GetState(), Nim::null);
  // Removing the file both proves that it was written and clears it away, so that a later run
  // cannot pass on a leftover.
  EXPECT_EQ(std::remove(diagnosis.c_str()), 0) << "no diagnosis file " << diagnosis;
}

// The program loads its driver, attaches to the router and sends what the
// driver reports.
TEST(WolvinProcessTest, LoadsItsDriverAndSendsItsChangesToTheRouter) {
  nim::test::TestOrb();
  NamingService names;
  // Locals are destroyed in reverse order, so the router, the naming service and the data folder,
  // all declared before the child process, outlive it.
  ActiveRouter active;
  nim::test::FakeRouter* router_servant = active.servant.in();
  // A borrowed reference: active keeps ownership, so it must not be released here.
  Nim::Router_ptr router = active.reference.in();

  nim::test::TempDir data;
  ChildProcess wolvin({WOLVIN_PROGRAM, "-ORBInitRef", names.InitRef(), "-sDSM4"},
                      {"NIMBREL_DSM_DATA=" + data.path()});
  Nim::DSM_var dsm = WaitForDsm(names, "DSM4", wolvin);
  // The stub driver is given two changes, w1 and w2, made in the name of bob. They account for the
  // two Notify calls awaited below.
  ASSERT_TRUE(dsm->Initialize(Configuration(
      {"[_Root_]", "DSMID=DSM4", "[_Protocol_]", "Driver=stubdriver", "[_Subscriptions_]", "User=*",
       "[_Stub_]", "ChangeOriginator=bob", "ChangeInterval=50", "Change1=user.cn=w1",
       "Change2=user.cn=w2"})));
  ASSERT_TRUE(dsm->AttachRouter(router));
  ASSERT_TRUE(dsm->Run());
  // The notifications come from another process some time after Run returns, hence the wait. It
  // must be an ASSERT, since calls[0] and calls[1] are read next and exist only if both arrived.
  ASSERT_TRUE(router_servant->WaitForCalls(nim::test::FakeRouter::Operation::kNotify, 2, 10s))
      << wolvin.Output();
  const auto calls = router_servant->Notifies();
  EXPECT_STREQ(calls[0].cd.source_name, "DSM4");
  EXPECT_STREQ(calls[1].cd.username, "bob");
  EXPECT_EQ(router_servant->Attaches()[0].dsm_name, "DSM4");
  EXPECT_EQ(wolvin.Stop(60s), 0) << wolvin.Output();  // the grace only guards a hang
  // The DSM keeps its local sync store in the data folder it was given.
  EXPECT_TRUE(CWinConfigEx((data.path() + "/DSM4.dta").c_str(), 0).Exists());
}

TEST(WolvinProcessTest, ExitWhileAttachedEndsTheProcessWithinASecond) {
  nim::test::TestOrb();
  NamingService names;
  ActiveRouter active;
  nim::test::FakeRouter* router_servant = active.servant.in();
  Nim::Router_ptr router = active.reference.in();

  nim::test::TempDir data;
  ChildProcess host({DSM_TEST_HOST, "-ORBInitRef", names.InitRef(), "-sDSMX"}, {"NIMBREL_DSM_DATA=" + data.path()});
  Nim::DSM_var dsm = WaitForDsm(names, "DSMX", host);
  Nim::DataStoreInfo info;
  // A CORBA sequence does not grow on assignment, so its length has to be set before the elements
  // are filled.
  info.ConfigData.length(2);
  info.ConfigData[0] = CORBA::string_dup("[_Root_]");
  info.ConfigData[1] = CORBA::string_dup("DSMID=DSMX");
  ASSERT_TRUE(dsm->Initialize(info));
  ASSERT_TRUE(dsm->AttachRouter(router));
  // No wait is needed here: the DSM's call to the router must have been made by the time
  // AttachRouter returns.
  ASSERT_EQ(router_servant->Attaches().size(), 1u);
  EXPECT_EQ(router_servant->Attaches()[0].dsm_name, "DSMX");
  Nim::StateReporter_var reporter = dsm->GetReporter();
  ASSERT_EQ(reporter->GetState(), Nim::ready);

  // The host's one-second exit deadline is what ends it: its line shows the
  // exit was forced, not waited out (the wait below only guards a hang).
  EXPECT_TRUE(dsm->Exit());
  // Exit alone has to end the process, as Stop is not called before this wait. Even a forced exit
  // must give code 0.
  EXPECT_EQ(host.Wait(30s), 0) << host.Output();
  EXPECT_THAT(host.Output(), HasSubstr("Forcing Exit of Wolvin.exe"));
}

}  // namespace

namespace {

// A configuration line with a secret before any section: the warning the
// monitor receives names the key, never the value.
TEST(WolvinProcessTest, TheMonitorHearsConfigurationWarningsWithTheirSecretsMasked) {
  nim::test::TestOrb();
  NamingService names;
  // The servant is reference counted: the variable holds one reference, and the activation keeps
  // the servant in use until it is deactivated at the end.
  PortableServer::Servant_var<nim::test::RecordingMonitor> monitor = new nim::test::RecordingMonitor;
  CORBA::Object_var monitor_ref = nim::test::ActivateInTestOrb(monitor.in());
  CORBA::Object_var root = nim::test::Resolve(names.Corbaloc());
  CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(root.in());
  CosNaming::Name binding;
  binding.length(1);
  binding[0].id = "Monitor";
  binding[0].kind = "";
  // The name is bound before the child starts, so it can be resolved from the child's first
  // moment. Unlike bind, rebind replaces an existing entry instead of throwing.
  context->rebind(binding, monitor_ref.in());

  nim::test::TempDir data;
  ChildProcess wolvin({WOLVIN_PROGRAM, "-ORBInitRef", names.InitRef(), "-sDSM6", "-M"},
                      {"NIMBREL_DSM_DATA=" + data.path()});
  Nim::DSM_var dsm = WaitForDsm(names, "DSM6", wolvin);
  // The Password line stands ahead of the first section header and so belongs to no section. That
  // draws the warning, while Initialize must still succeed.
  ASSERT_TRUE(dsm->Initialize(Configuration({"Password=x1secret", "[_Root_]", "DSMID=DSM6", "[_Protocol_]",
                                             "Driver=stubdriver", "[_Subscriptions_]", "User=*"})));
  // The lines are fetched afresh on each call, because the monitor receives them while the test is
  // waiting.
  const auto warned = [&] {
    for (const std::string& line : monitor->Lines()) {
      if (line.find("missing section name") != std::string::npos) return true;
    }
    return false;
  };
  wolvin.WaitUntil(warned, 10s, "the configuration warning at the monitor");
  bool masked = false;
  // Two things are checked: no line at all may hold the secret, and at least one must show the
  // masked form. The loop does not stop at the first match, so that every line is looked at.
  for (const std::string& line : monitor->Lines()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("x1secret")));
    if (line.find("missing section name, ignored: Password=********") != std::string::npos) masked = true;
  }
  EXPECT_TRUE(masked) << ::testing::PrintToString(monitor->Lines());
  EXPECT_THAT(wolvin.Output(), ::testing::Not(HasSubstr("x1secret")));
  EXPECT_EQ(wolvin.Stop(60s), 0) << wolvin.Output();  // the grace only guards a hang
  // The monitor is withdrawn only after the child has ended, so no call from that process can
  // still be on its way to it.
  PortableServer::ObjectId_var id = nim::test::RootPoa()->servant_to_id(monitor.in());
  nim::test::RootPoa()->deactivate_object(id.in());
}

}  // namespace

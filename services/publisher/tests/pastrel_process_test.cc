// Pastrel as a process: its names in the naming service whatever -s says,
// and the end of the process after Exit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <omniORB4/Naming.hh>
#include <dsm.hh>
#include <xrz_adapter.hh>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "orb/naming.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/naming_service.h"
#include "support/recording_adapter_cb.h"
#include "support/test_orb.h"

namespace {

using nim::test::ChildProcess;
using nim::test::NamingService;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono;

template <typename Interface>
typename Interface::_ptr_type WaitForName(NamingService& names, const std::string& name, ChildProcess& server) {
  CORBA::Object_var root = nim::test::Resolve(names.Corbaloc());
  CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(root.in());
  typename Interface::_var_type found;
  server.WaitUntil(
      [&] {
        try {
          CORBA::Object_var obj = nim::orb::ResolveName(context.in(), name);
          found = Interface::_narrow(obj.in());
          return !CORBA::is_nil(found);
        } catch (const CosNaming::NamingContext::NotFound&) {
          return false;
        }
      },
      seconds(20), "binding of " + name);
  return found._retn();
}

std::vector<std::string> PastrelArgs(NamingService& names, std::vector<std::string> extra) {
  std::vector<std::string> argv{PASTREL_PROGRAM, "-ORBInitRef", names.InitRef(), "-ORBendPoint",
                                "giop:tcp:127.0.0.1:" + std::to_string(nim::test::FreeLoopbackPort())};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

void StartTestOrb() {
  nim::test::TestOrb({"-ORBendPoint", "giop:tcp:127.0.0.1:"});
}

TEST(PastrelProcessTest, BindsItsObjectsAsPastrelWhateverDashSSays) {
  StartTestOrb();
  NamingService names;
  ChildProcess pastrel(PastrelArgs(names, {"-sOther"}));
  Nim::DSM_var dsm = WaitForName<Nim::DSM>(names, "Pastrel", pastrel);
  xrz::XRZAdapter_var adapter = WaitForName<xrz::XRZAdapter>(names, "XRZAdapter", pastrel);

  ChildProcess list({NIMBREL_NAMECLT, "-ORBInitRef", names.InitRef(), "list"});
  ASSERT_EQ(list.Wait(seconds(20)), 0) << list.Output();
  EXPECT_THAT(list.Output(), HasSubstr("Pastrel"));
  EXPECT_THAT(list.Output(), HasSubstr("XRZAdapter"));
  EXPECT_THAT(list.Output(), Not(HasSubstr("Other")));

  Nim::StateReporter_var reporter = dsm->GetReporter();
  EXPECT_EQ(reporter->GetState(), Nim::null);

  pastrel.WaitForOutput("XRZAdapter servant and CORBA object initialized.", seconds(5));
  EXPECT_THAT(pastrel.Output(), HasSubstr("DSM servant and CORBA object initialized."));
  EXPECT_THAT(pastrel.Output(), HasSubstr(">> Pastrel reporting its state as: 0"));
  EXPECT_EQ(pastrel.Stop(), 0) << pastrel.Output();
}

TEST(PastrelProcessTest, ExitDisconnectsSubscribersAndEndsTheProcess) {
  StartTestOrb();
  NamingService names;
  ChildProcess pastrel(PastrelArgs(names, {}));
  Nim::DSM_var dsm = WaitForName<Nim::DSM>(names, "Pastrel", pastrel);
  xrz::XRZAdapter_var adapter = WaitForName<xrz::XRZAdapter>(names, "XRZAdapter", pastrel);

  nim::test::RecordingAdapterCB first;
  nim::test::RecordingAdapterCB second;
  xrz::AdapterCB_var first_ref = first.Activate();
  xrz::AdapterCB_var second_ref = second.Activate();
  adapter->RegisterCallback(first_ref.in(), XRZData(), "first");
  adapter->RegisterCallback(second_ref.in(), XRZData(), "second");

  const auto called = steady_clock::now();
  EXPECT_TRUE(dsm->Exit());
  // The subscribers were sent it before Exit answered, so before the ORB
  // stopped; the call is oneway, so it may be handled here a little later.
  EXPECT_TRUE(first.WaitForCalls(1, seconds(10)));
  EXPECT_TRUE(second.WaitForCalls(1, seconds(10)));
  EXPECT_EQ(first.DisconnectCount(), 1u);
  EXPECT_EQ(second.DisconnectCount(), 1u);

  pastrel.WaitForOutput("Server shutdown request received...exiting.", seconds(10));
  const auto stopped = steady_clock::now() - called;
  EXPECT_GE(stopped, milliseconds(1400));
  EXPECT_LE(stopped, milliseconds(3000));
  // The sanitizers' check at exit may take a while on a loaded machine.
  EXPECT_EQ(pastrel.Wait(seconds(30)), 0) << pastrel.Output();
  EXPECT_THAT(pastrel.Output(), HasSubstr("Pastrel exiting as requested."));

  for (auto* servant : {&first, &second}) {
    PortableServer::ObjectId_var id = nim::test::RootPoa()->servant_to_id(servant);
    nim::test::RootPoa()->deactivate_object(id.in());
  }
}

}  // namespace

// Pastrel as a process: its names in the naming service whatever -s says,
// and the end of the process after Exit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <omniORB4/Naming.hh>
#include <dsm.hh>
#include <xrz_adapter.hh>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "orb/naming.h"
#include "support/child_process.h"
#include "support/fake_router.h"
#include "support/free_port.h"
#include "support/naming_service.h"
#include "support/pastrel_process.h"
#include "support/pipe_reader.h"
#include "support/recording_adapter_cb.h"
#include "support/temp_dir.h"
#include "support/test_orb.h"

namespace {

using nim::test::ChildProcess;
using nim::test::NamingService;
using nim::test::UserChange;
using nim::test::WaitForName;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono;

// Every Pastrel of this test keeps its ids and what it accepted in a folder
// of the test's own, which its children inherit through the environment.
struct PastrelDataOfItsOwn {
  PastrelDataOfItsOwn() { ::setenv("NIMBREL_PASTREL_DATA", folder.path().c_str(), 1); }
  nim::test::TempDir folder{"pastrel"};
} g_pastrel_data;

std::vector<std::string> PastrelArgs(NamingService& names, std::vector<std::string> extra) {
  // The port the system gives as it binds: one picked free beforehand may be
  // taken by another test's outgoing connection before Pastrel binds it.
  std::vector<std::string> argv{PASTREL_PROGRAM, "-ORBInitRef", names.InitRef(), "-ORBendPoint",
                                "giop:tcp:127.0.0.1:"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

void StartTestOrb() {
  nim::test::TestOrb({"-ORBendPoint", "giop:tcp:127.0.0.1:"});
}

XRZData Data(const std::vector<std::string>& entries) {
  XRZData data;
  data.length(static_cast<CORBA::ULong>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) data[static_cast<CORBA::ULong>(i)] = entries[i].c_str();
  return data;
}

// A running Pastrel attached to a router stand-in of the test process.
class RunningPastrel {
 public:
  RunningPastrel()
      : pastrel_(PastrelArgs(names_, {})),
        dsm_(WaitForName<Nim::DSM>(names_, "Pastrel", pastrel_)),
        adapter_(WaitForName<xrz::XRZAdapter>(names_, "XRZAdapter", pastrel_)),
        router_(new nim::test::FakeRouter) {
    PortableServer::ObjectId_var id = nim::test::RootPoa()->activate_object(router_.in());
    CORBA::Object_var obj = nim::test::RootPoa()->id_to_reference(id.in());
    Nim::Router_var router = Nim::Router::_narrow(obj.in());
    Nim::DataStoreInfo info;
    info.DSID = "PUB";
    info.ConfigData.length(1);
    info.ConfigData[0] = "[_Root_]";
    EXPECT_TRUE(dsm_->Initialize(info));
    EXPECT_TRUE(dsm_->AttachRouter(router.in()));
    callback_ = Nim::DSMCallback::_duplicate(router_->Attaches().back().callback.in());
  }
  ~RunningPastrel() {
    PortableServer::ObjectId_var id = nim::test::RootPoa()->servant_to_id(router_.in());
    nim::test::RootPoa()->deactivate_object(id.in());
  }

  // One router Update through Pastrel; its time.
  steady_clock::duration Update(int n) {
    Nim::UpdateMsg_var msg;
    const auto start = steady_clock::now();
    EXPECT_EQ(callback_->Update(UserChange(n), msg.out()), Nim::success);
    return steady_clock::now() - start;
  }
  // The median time of `count` router Updates.
  steady_clock::duration MedianUpdate(int first, int count) {
    std::vector<steady_clock::duration> times;
    for (int i = 0; i < count; ++i) times.push_back(Update(first + i));
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  }

  NamingService names_;
  ChildProcess pastrel_;
  Nim::DSM_var dsm_;
  xrz::XRZAdapter_var adapter_;
  PortableServer::Servant_var<nim::test::FakeRouter> router_;
  Nim::DSMCallback_var callback_;
};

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

// Shortened waits that cannot be read stop the start rather than being
// passed over.
TEST(PastrelProcessTest, ATimingsTextItCannotReadStopsTheStart) {
  NamingService names;
  ChildProcess pastrel(PastrelArgs(names, {}), {"NIMBREL_PASTREL_TIMINGS=send_bound=soon"});
  EXPECT_NE(pastrel.Wait(seconds(20)), 0) << pastrel.Output();
  EXPECT_THAT(pastrel.Output(), HasSubstr("NIMBREL_PASTREL_TIMINGS refused, "));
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

TEST(PastrelProcessTest, LongRulesCostTheRouterNothingAndOversizedOnesAreRefused) {
  StartTestOrb();
  RunningPastrel running;
  nim::test::RecordingAdapterCB plain;
  xrz::AdapterCB_var plain_ref = plain.Activate();
  running.adapter_->RegisterCallback(plain_ref.in(), Data({"User"}), "plain");
  running.MedianUpdate(0, 5);  // connections are made
  const auto before = running.MedianUpdate(100, 15);

  // A 48 KB rule of nested calls that holds for the changes, and 30,000
  // short rules of which one refuses Ann103.
  std::string nested = "User.cn";
  while (nested.size() < 48 * 1024) nested = "STRCAT(" + nested + ",'')";
  nim::test::RecordingAdapterCB deep;
  xrz::AdapterCB_var deep_ref = deep.Activate();
  running.adapter_->RegisterCallback(deep_ref.in(), Data({"User=NOTEQ(" + nested + ",'nobody')"}), "deep");
  std::string many = "User=";
  for (int i = 0; i < 30000; ++i) many += "NOTEQ(User.cn,'Ann" + std::to_string(i == 0 ? 103 : 100000 + i) + "')|";
  nim::test::RecordingAdapterCB wide;
  xrz::AdapterCB_var wide_ref = wide.Activate();
  running.adapter_->RegisterCallback(wide_ref.in(), Data({many}), "wide");

  // Speed is measured in bench/; this only catches rules decided on the
  // router's call, which costs each Update the time of deciding them (some
  // 250 times the median Update here), with room of ten times the median
  // and 100 ms for a busy machine.
  constexpr int kChanges = 15;
  const auto after = running.MedianUpdate(200, kChanges);
  EXPECT_LT(after, 10 * before + milliseconds(100))
      << duration_cast<microseconds>(before).count() << " us before, " << duration_cast<microseconds>(after).count()
      << " us after";
  // The filters still decide: the deep rule passes everything, the wide
  // one all but Ann103.
  running.Update(103);
  ASSERT_TRUE(deep.WaitForCalls(kChanges + 1, seconds(120)));
  ASSERT_TRUE(wide.WaitForCalls(kChanges, seconds(120)));
  for (const auto& change : wide.Updates()) EXPECT_NE(change[0], "User.cn=Ann103");

  // More than a registration may bring: refused, and the reason is written.
  try {
    running.adapter_->RegisterCallback(plain_ref.in(), Data({"User=" + std::string(1536 * 1024, 'x')}), "huge");
    ADD_FAILURE() << "an oversized registration was accepted";
  } catch (const CORBA::BAD_PARAM&) {
  }
  running.pastrel_.WaitForOutput("Registration of subscriber huge refused: type entries of", seconds(10));

  // Exit answers before the exit waits for anything: the bound only
  // catches an Exit held by the subscribers' rules or deliveries, far
  // above the time of a clean answer.
  const auto exit_called = steady_clock::now();
  EXPECT_TRUE(running.dsm_->Exit());
  EXPECT_LT(steady_clock::now() - exit_called, seconds(20));
  EXPECT_EQ(running.pastrel_.Wait(seconds(30)), 0) << running.pastrel_.Output();
  for (auto* servant : {&plain, &deep, &wide}) {
    PortableServer::ObjectId_var id = nim::test::RootPoa()->servant_to_id(servant);
    nim::test::RootPoa()->deactivate_object(id.in());
  }
}

TEST(PastrelProcessTest, ASlowSubscriberHoldsNeitherTheRouterNorTheOthers) {
  StartTestOrb();
  RunningPastrel running;
  nim::test::RecordingAdapterCB fast;
  xrz::AdapterCB_var fast_ref = fast.Activate();
  running.adapter_->RegisterCallback(fast_ref.in(), Data({"User"}), "fast");
  // An application on the client library whose callback takes longer than
  // Pastrel's bound on one send.
  ChildProcess slow({PUBLISH_LISTENER, "--delay", "3500", "127.0.0.1", "slow", "User"},
                    {"NIMBREL_NAMING_PORT=" + std::to_string(running.names_.port())});
  slow.WaitForOutput("connected: true", seconds(30));

  constexpr int kChanges = 6;
  std::string expected;
  for (int i = 1; i <= kChanges; ++i) {
    running.Update(i);
    expected += "User.cn=Ann" + std::to_string(i) + "\n";
  }
  // Every Update has answered while the slow one has not yet written its
  // second change, which it does 7 s after the first was sent: a router
  // that waited for it would have seen it written.
  EXPECT_EQ(slow.Output().find("User.cn=Ann2"), std::string::npos);
  // The fast one has them all before the slow one has its second.
  ASSERT_TRUE(fast.WaitForCalls(kChanges, seconds(60)));
  for (int i = 0; i < kChanges; ++i) EXPECT_EQ(fast.Updates()[i][0], "User.cn=Ann" + std::to_string(i + 1));
  EXPECT_EQ(slow.Output().find("User.cn=Ann2"), std::string::npos);
  // The slow one gets every change, in order.
  slow.WaitUntil(
      [&] { return slow.Output().find("User.cn=Ann" + std::to_string(kChanges) + "\n") != std::string::npos; },
      seconds(60), "the last change at the slow subscriber");
  std::string received;
  std::string output = slow.Output();
  for (size_t at = output.find("User.cn=Ann"); at != std::string::npos; at = output.find("User.cn=Ann", at + 1)) {
    received += output.substr(at, output.find('\n', at) - at + 1);
  }
  EXPECT_EQ(received, expected);
  EXPECT_THAT(running.pastrel_.Output(), Not(HasSubstr("full")));

  EXPECT_TRUE(running.dsm_->Exit());
  EXPECT_EQ(running.pastrel_.Wait(seconds(30)), 0) << running.pastrel_.Output();
  EXPECT_EQ(slow.Wait(seconds(30)), 0) << slow.Output();
  PortableServer::ObjectId_var id = nim::test::RootPoa()->servant_to_id(&fast);
  nim::test::RootPoa()->deactivate_object(id.in());
}

// An application on the publishing client library that connects again
// after Pastrel was killed and started again on the same endpoint: its ORB
// still holds the connection to the old process, and the first connect
// succeeds all the same.
TEST(PastrelProcessTest, AnApplicationConnectsAgainAtItsFirstTryAfterARestart) {
  StartTestOrb();
  NamingService names;
  // Both runs listen on one port, below the ones the kernel hands to other
  // tests' outgoing connections, so that none takes it between the two.
  const std::vector<std::string> argv{PASTREL_PROGRAM, "-ORBInitRef", names.InitRef(), "-ORBendPoint",
                                      "giop:tcp:127.0.0.1:" + std::to_string(nim::test::FreeListenerPortPair(0))};
  auto first = std::make_unique<ChildProcess>(argv);
  WaitForName<xrz::XRZAdapter>(names, "XRZAdapter", *first);

  // The application reads its commands from a pipe the test writes.
  nim::test::TempDir dir("listener");
  const std::string fifo = dir.File("commands");
  ASSERT_TRUE(nim::test::MakeFifo(fifo));
  ChildProcess listener({"sh", "-c", "exec \"$0\" \"$@\" < " + fifo, PUBLISH_LISTENER, "127.0.0.1", "app", "User"},
                        {"NIMBREL_NAMING_PORT=" + std::to_string(names.port())});
  std::ofstream commands(fifo);
  listener.WaitForOutput("connected: true", seconds(30));

  first->Signal(SIGKILL);
  first->Wait(seconds(10));
  ChildProcess second(argv);
  second.WaitForOutput("XRZAdapter servant and CORBA object initialized.", seconds(30));
  commands << "connect" << std::endl;
  listener.WaitUntil(
      [&] {
        const std::string out = listener.Output();
        return out.find("connected: ", out.find("connected: true") + 1) != std::string::npos;
      },
      seconds(60), "the second connect");
  const std::string out = listener.Output();
  EXPECT_NE(out.find("connected: true", out.find("connected: true") + 1), std::string::npos) << out;
  commands << "quit" << std::endl;
  listener.Wait(seconds(30));
  EXPECT_EQ(second.Stop(), 0) << second.Output();
}

}  // namespace

// The PBX plug-in in a real DSM host process: Wolvin loads libkestra.so,
// logs in to the switch stand-in served by this test and sends a full
// synchronisation to a fake router served here. A listing the switch
// damages, refuses or cuts off ends the run aborted with the switch's text:
// the router gets no object of it and no end.
#include <gtest/gtest.h>

#include <omniORB4/Naming.hh>
#include <dsm.hh>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "orb/naming.h"
#include "pbx_host_fixture.h"
#include "support/child_process.h"
#include "support/hosted_dsm.h"
#include "support/naming_service.h"
#include "support/temp_dir.h"
#include "support/test_orb.h"

namespace nim::dsmhost::test {
namespace {

using namespace std::chrono_literals;
using nim::sim::PbxFault;
using nim::sim::PbxScript;
using nim::sim::PbxStandIn;
using nim::test::ChildProcess;
using nim::test::NamingService;
using Op = nim::test::FakeRouter::Operation;

const std::vector<std::string> kHuntGroupKeys = {"Keys=korvGroup", "ZEPLName=hunt-group",
                                                 "Entry1=,korvGroup,,8013ff00,K R,,", "Entry2=,korvGroupName,,8015ff00,,,"};

using nim::test::ActiveRouter;
using nim::test::WaitForDsm;

std::map<std::string, std::string> Keys(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> keys;
  for (const auto& line : lines) keys[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  return keys;
}

// The host synchronises with the driver's change listener running, which
// logs in as a login of its own.
PbxScript WithListener() {
  PbxScript script = Untyped();
  script.other_logins = {"watcher"};
  return script;
}

// The test's ORB, before anything it serves.
struct OrbFirst {
  OrbFirst() { nim::test::TestOrb(); }
};

// Five stations and two hunt groups on the switch.
class PbxWolvinTest : public ::testing::Test {
 protected:
  PbxWolvinTest() : stand_in_(WithListener()) {
    stand_in_.Store().AddType(nim::sim::PbxObjectType::FromSection(Keys(kStationKeys)));
    stand_in_.Store().AddType(nim::sim::PbxObjectType::FromSection(Keys(kHuntGroupKeys)));
    for (const char* key : {"1001", "1002", "1003", "1004", "1005"}) stand_in_.Store().Put("station", key, {{kName, "Desk"}});
    for (const char* key : {"1", "2"}) stand_in_.Store().Put("hunt-group", key, {{0x8015ff00, "Sales"}});
  }

  // Starts the host, loads the driver, attaches it to the router and asks
  // for a full synchronisation of the hunt groups, then the stations.
  void Synchronise() {
    host_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{WOLVIN_PROGRAM, "-ORBInitRef", names_.InitRef(), "-sPBXW"},
        std::vector<std::string>{"NIMBREL_DSM_DATA=" + data_.path()});
    dsm_ = WaitForDsm(names_, "PBXW", *host_);
    const std::string port = "Port=" + std::to_string(stand_in_.Port());
    std::vector<std::string> lines = {"[_Root_]", "DSMID=PBXW", "Name=PBXW", "ConnectorSection=_connection_",
                                      "ListenerSection=_listener_", "Type1=korvathStation", "Type2=korvathHuntGroup",
                                      "[_Protocol_]", "Driver=kestra", "[_Subscriptions_]", "korvathStation=*",
                                      "korvathHuntGroup=*", "[_connection_]", "Server=127.0.0.1", port, "Login=admin",
                                      "Password=secret", "ZEPL=3", "PromptTimeout=2000", "autorecovery=1", "[_listener_]",
                                      "Server=127.0.0.1", port, "Login=watcher", "Password=secret", "ZEPL=3",
                                      "PromptTimeout=2000", "[korvathStation]"};
    lines.insert(lines.end(), kStationKeys.begin(), kStationKeys.end());
    lines.push_back("[korvathHuntGroup]");
    lines.insert(lines.end(), kHuntGroupKeys.begin(), kHuntGroupKeys.end());
    Nim::DataStoreInfo info;
    info.DSID = CORBA::string_dup("ignored");
    info.ConfigData = SeqStrOf(lines);
    ASSERT_TRUE(dsm_->Initialize(info)) << host_->Output();
    ASSERT_TRUE(dsm_->AttachRouter(router_.reference.in())) << host_->Output();
    ASSERT_EQ(router_.servant->Attaches().size(), 1u);
    callback_ = Nim::DSMCallback::_duplicate(router_.servant->Attaches()[0].callback.in());
    closer_ = std::thread([this] { CloseTransactions(); });
    ASSERT_TRUE(dsm_->Sync(SeqStrOf({"korvathHuntGroup", "korvathStation"}), true)) << host_->Output();
  }

  void TearDown() override {
    stop_ = true;
    if (closer_.joinable()) closer_.join();
    if (host_) host_->Stop();
  }

  // Closes each transaction the host sends, as the router does once it has
  // propagated it: the host keeps only a few open.
  void CloseTransactions() {
    size_t closed = 0;
    while (!stop_) {
      const auto calls = router_.servant->Notifies();
      for (; closed < calls.size(); ++closed) {
        try {
          callback_->NotifyResult(calls[closed].cd, Nim::endTrans);
        } catch (const CORBA::Exception&) {
          // The host is going; the test sees what it sent.
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  // The lines and the "_OpType" of every descriptor the router received.
  std::vector<std::pair<std::string, std::string>> Received() {
    std::vector<std::pair<std::string, std::string>> all;
    for (const auto& call : router_.servant->Notifies()) {
      std::string lines;
      for (CORBA::ULong i = 0; i < call.cd.valStrings.length(); ++i) lines += std::string(call.cd.valStrings[i]) + "\n";
      const nim::protocol::CContext context(static_cast<const char*>(call.cd.trans_context),
                                            nim::protocol::kContextSeparator);
      all.emplace_back(lines, context.Get("_OpType"));
    }
    return all;
  }

  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  OrbFirst orb_;
  NamingService names_;
  nim::test::TempDir data_;
  ActiveRouter router_;
  PbxStandIn stand_in_;
  std::unique_ptr<ChildProcess> host_;
  Nim::DSM_var dsm_;
  Nim::DSMCallback_var callback_;
  std::atomic<bool> stop_{false};
  std::thread closer_;
};

TEST_F(PbxWolvinTest, ACleanListingIsSentWholeAndEnded) {
  ASSERT_NO_FATAL_FAILURE(Synchronise());
  ASSERT_TRUE(router_.servant->WaitForCalls(Op::kNotify, 8, 20s)) << host_->Output();
  const auto received = Received();
  std::string all;
  for (const auto& [lines, op] : received) all += lines;
  EXPECT_EQ(Count(all, "korvathStation.korvExtension="), 5u) << all;
  EXPECT_EQ(Count(all, "korvathHuntGroup.korvGroup="), 2u) << all;
  EXPECT_EQ(Count(all, "SYNC_END"), 1u) << all;
  EXPECT_EQ(received.back().second, "EndOfSync");
}

// Each listing fault as the switch could produce it: the run ends aborted
// with the switch's text, and nothing of it reaches the router; the hunt
// groups listed before it do not go either.
struct ListingFault {
  const char* name;
  PbxFault fault;
  const char* error_line;
  int records;
  const char* text;  // what the host's log names
  // Every listing: the host's one reconnection and retry meets it again.
  bool repeat;
};

class PbxWolvinListingFaults : public PbxWolvinTest, public ::testing::WithParamInterface<ListingFault> {};

TEST_P(PbxWolvinListingFaults, ABrokenListingAbortsTheSynchronisationWithTheSwitchsText) {
  const ListingFault& fault = GetParam();
  stand_in_.Store().FailNext(fault.fault, fault.error_line, fault.records, "clist station", fault.repeat);
  ASSERT_NO_FATAL_FAILURE(Synchronise());
  host_->WaitForOutput("DSM Synchronization aborted.", 60s);
  const std::string output = host_->Output();
  EXPECT_NE(output.find("Protocol Exception on Sync request: The listing of korvathStation failed: "),
            std::string::npos)
      << output;
  EXPECT_NE(output.find(fault.text), std::string::npos) << output;
  EXPECT_EQ(output.find("DSM Synchronization is complete."), std::string::npos) << output;
  // Whatever the host might still send has had time to come.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(Received().empty()) << Received().size() << " descriptors; " << Received().front().first;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PbxWolvinListingFaults,
    ::testing::Values(
        ListingFault{"DamagedThirdRecord", PbxFault::kDamagedRecord, "", 2, "invalid FID", false},
        ListingFault{"Refused", PbxFault::kErrorLine, "e0 0 c8f1 Command refused: station table locked", 0,
                     "Command refused: station table locked", false},
        ListingFault{"NotAssigned", PbxFault::kErrorLine, "e0 8003ff00 edd8 Identifier not assigned", 0,
                     "Identifier not assigned", false},
        ListingFault{"CutAfterTwoRecords", PbxFault::kCutList, "", 2, "Connection lost", true}),
    [](const ::testing::TestParamInfo<ListingFault>& info) { return std::string(info.param.name); });

// A listed object that cannot be read ends the run aborted after the
// objects before it: the last of them carries no end mark.
TEST_F(PbxWolvinTest, AnObjectThatCannotBeReadAbortsTheRunWithoutAnEnd) {
  stand_in_.Store().FailNext(PbxFault::kErrorLine, "e0 0 c8f2 Station busy", 0, "cdisplay station 1003");
  ASSERT_NO_FATAL_FAILURE(Synchronise());
  host_->WaitForOutput("DSM Synchronization aborted.", 60s);
  const std::string output = host_->Output();
  EXPECT_NE(output.find("Station busy"), std::string::npos) << output;
  EXPECT_EQ(output.find("DSM Synchronization is complete."), std::string::npos) << output;
  ASSERT_TRUE(router_.servant->WaitForCalls(Op::kNotify, 5, 10s)) << output;
  const auto received = Received();
  std::string all;
  for (const auto& [lines, op] : received) all += lines;
  EXPECT_EQ(Count(all, "SYNC_END"), 0u) << all;
  EXPECT_EQ(Count(all, "korvExtension=1003"), 0u) << all;
  EXPECT_EQ(received.back().second, "AbortSync");
}

}  // namespace
}  // namespace nim::dsmhost::test

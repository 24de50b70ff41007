// The connector against the voice-mail stand-in, through the messaging
// library the plug-in binds at run time.
#include "driver/vomax_connector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "driver/vomax_driver.h"
#include "driver/vomax_messages.h"
#include "net/tests/port_crowd.h"
#include "protocol/ds_protocol_types.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/temp_dir.h"
#include "support/voicemail_server.h"
#include "voicemail_test_support.h"

using nim::protocol::DSE_CONNECTION;
using nim::protocol::DSProtocolException;

namespace nim::voicemail {
namespace {

using test::ConfigFrom;

std::unique_ptr<VomaxConnector> MakeConnector(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> lines = {"conn\tServer\t127.0.0.1", "conn\tlogin\tsysadm", "conn\tpassword\tsecret"};
  lines.insert(lines.end(), extra.begin(), extra.end());
  auto config = ConfigFrom(lines);
  return std::make_unique<VomaxConnector>(nullptr, config.get(), "conn");
}

TEST(VomaxConnectorTest, AppTagOfFifteenCharactersLoadsOfSixteenFails) {
  EXPECT_EQ(MakeConnector()->AppTag(), kDefaultAppTag);
  EXPECT_EQ(std::string(kDefaultAppTag).size(), 15u);
  EXPECT_EQ(MakeConnector({"conn\tAppTag\t123456789012345"})->AppTag(), "123456789012345");
  try {
    MakeConnector({"conn\tAppTag\t1234567890123456"});
    ADD_FAILURE() << "a 16-character tag must be refused";
  } catch (const DSProtocolException& e) {
    EXPECT_EQ(e.Code(), DSE_CONNECTION);
    EXPECT_STREQ(e.Remarks(), "Configuration conn: Invalid or too long value '1234567890123456' of AppTag.\n");
  }
}

TEST(VomaxConnectorTest, OpenAndLoginTagTheSession) {
  nim::test::VoicemailServerFixture vm(vmsim::Profile::kG44);
  auto connector = MakeConnector({"conn\tAppTag\tmytag"});
  EXPECT_FALSE(connector->Login());  // not connected yet
  ASSERT_TRUE(test::Explained([&] { return connector->Connect(); }));
  EXPECT_TRUE(connector->IsOpen());
  EXPECT_TRUE(connector->IsLoggedIn());
  EXPECT_GE(connector->Session(), 0);
  EXPECT_TRUE(connector->IsNamed("mytag"));
  EXPECT_FALSE(connector->IsNamed("MYTAG"));
  bool tagged = false;
  for (const std::string& line : vm->Journal()) tagged |= line.find(" p95 ") != std::string::npos && line.find("mytag") != std::string::npos;
  EXPECT_TRUE(tagged);
  EXPECT_TRUE(connector->Disconnect());
  EXPECT_EQ(connector->Session(), -1);
  EXPECT_TRUE(connector->HasContext());  // kept for the next open
  ASSERT_TRUE(test::Explained([&] { return connector->Connect(); }));
  EXPECT_GE(connector->Session(), 0);
}

TEST(VomaxConnectorTest, RefusedLoginThrowsItsText) {
  nim::test::VoicemailServerFixture vm(vmsim::Profile::kG44);
  auto connector = MakeConnector();
  vm->Command("answer 4 3 -1 1");  // access denied
  ASSERT_TRUE(test::Explained([&] { return connector->Open(); }));
  try {
    connector->Login();
    ADD_FAILURE() << "a wrong password must be refused";
  } catch (const DSProtocolException& e) {
    EXPECT_EQ(e.Code(), DSE_CONNECTION);
    EXPECT_STREQ(e.Remarks(), "T_vomax_admin_login: Access denied");
  }
  EXPECT_EQ(connector->Session(), -1);
}

TEST(VomaxConnectorTest, UnreachableServerLeavesNoContext) {
  auto connector = MakeConnector();
  {
    nim::test::VoicemailServerFixture vm(vmsim::Profile::kG44);
    vm->Stop();
    try {
      connector->Open();
      ADD_FAILURE() << "a stopped server must fail the open";
    } catch (const DSProtocolException& e) {
      EXPECT_EQ(e.Code(), DSE_CONNECTION);
      const std::string remarks = e.Remarks();
      EXPECT_EQ(remarks.rfind("T_vomax_connect: ", 0), 0u) << remarks;
      EXPECT_GT(remarks.size(), std::string("T_vomax_connect: ").size());
    }
  }
  EXPECT_FALSE(connector->HasContext());
  EXPECT_FALSE(connector->IsConnected());
}

TEST(VomaxConnectorTest, ErrorTextsGiveOutcomesAndLoseTheSession) {
  nim::test::VoicemailServerFixture vm(vmsim::Profile::kG44);
  auto connector = MakeConnector();
  ASSERT_TRUE(test::Explained([&] { return connector->Connect(); }));
  const int session = connector->Session();
  struct Case {
    int error;
    const char* text;
    int outcome;
    bool loses;
  };
  const Case cases[] = {
      {57, "Undocumented Vomax error code 57", messages::kGeneralFailure, false},
      {8, "Number specified is invalid subscriber", messages::kNotFound, false},
      {13, "Specified extension is not unique", messages::kAlreadyExists, false},
      {26, "Not connected", messages::kConnectionLost, true},
      {30, "No login active (invalid access key)", messages::kConnectionLost, true},
  };
  for (const Case& c : cases) {
    // A failing call leaves the error on the context: the stand-in answers
    // the tagging request with it.
    vm->Command("answer 95 " + std::to_string(c.error) + " -1 1");
    connector->Logout();
    connector->Login();
    int outcome = 0, number = 0;
    EXPECT_EQ(connector->GetErrorText(&outcome, &number), c.text);
    EXPECT_EQ(number, c.error);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(connector->Session() == -1, c.loses) << c.error;
  }
  (void)session;
}

TEST(VomaxConnectorTest, ReleaseWithAnotherNumberKeepsTheLock) {
  nim::test::VoicemailServerFixture vm(vmsim::Profile::kG44);
  auto connector = MakeConnector();
  ASSERT_TRUE(test::Explained([&] { return connector->Connect(); }));
  const int session = connector->AcquireSession();
  EXPECT_EQ(session, connector->Session());
  EXPECT_FALSE(connector->SessionFree());
  std::thread other([&] { connector->ReleaseSession(session + 1); });  // not the holder
  other.join();
  EXPECT_FALSE(connector->SessionFree());
  connector->ReleaseSession(session);
  EXPECT_TRUE(connector->SessionFree());

  // With no session open any release frees it.
  connector->AcquireSession();
  connector->Logout();
  std::thread third([&] { connector->ReleaseSession(12345); });
  third.join();
  EXPECT_TRUE(connector->SessionFree());
}

TEST(VomaxConnectorTest, ReloginWhileHeldKeepsOthersOut) {
  nim::test::VoicemailServerFixture vm(vmsim::Profile::kG44);
  auto connector = MakeConnector();
  ASSERT_TRUE(test::Explained([&] { return connector->Connect(); }));
  const int held = connector->AcquireSession();  // this thread is A
  connector->Logout();
  ASSERT_TRUE(connector->Login());  // a new session while A holds the old one
  EXPECT_FALSE(connector->SessionFree());
  std::atomic<bool> b_has_it{false};
  std::thread b([&] {
    const int s = connector->AcquireSession();
    b_has_it = true;
    connector->ReleaseSession(s);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(b_has_it.load());  // never early, however slow the machine
  connector->ReleaseSession(held);  // A gives back, under its old number
  b.join();
  EXPECT_TRUE(b_has_it.load());
  EXPECT_TRUE(connector->SessionFree());
}

// A call that fails on the transport leaves the connection unusable; the
// next connect makes a new one and logs in there, rather than logging in
// again on the lost one. The session's holder renews in place, and a
// thread waiting for the session is let in afterwards.
TEST(VomaxConnectorTest, ALostConnectionIsMadeAnewBeforeTheNextLogin) {
  nim::test::VoicemailServerFixture vm(vmsim::Profile::kG44);
  vmsim::Subscriber ada;
  ada.extension = "4700";
  ada.name = "Ada";
  const int32_t sid = vm->AddSubscriber(ada);
  auto connector = MakeConnector();
  ASSERT_TRUE(test::Explained([&] { return connector->Connect(); }));
  const FennorApi& api = connector->Api();
  for (const bool holder : {false, true}) {
    SCOPED_TRACE(holder ? "renewed by the session's holder" : "renewed by another thread");
    const int accepted = static_cast<int>(vm->ConnectionPeerPorts().size());
    vm->Command("drop 33 1");  // the server closes the connection on the look-up
    const int session = connector->AcquireSession();
    EXPECT_EQ(api.T_vomax_get_subscriber_id_by_number(connector->Context(), session, "4700"), -1);
    int error = 0;
    connector->GetErrorText(nullptr, &error);
    EXPECT_EQ(error, 11);
    EXPECT_TRUE(connector->ConnectionLost());
    EXPECT_EQ(connector->Session(), -1);
    if (!holder) connector->ReleaseSession(session);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::Explained([&] { return connector->Connect(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(connector->ConnectionLost());
    EXPECT_TRUE(connector->IsOpen());
    EXPECT_EQ(static_cast<int>(vm->ConnectionPeerPorts().size()), accepted + 1);
    if (holder) connector->ReleaseSession(session);
    const int again = connector->AcquireSession();
    EXPECT_GE(again, 0);
    EXPECT_EQ(api.T_vomax_get_subscriber_id_by_number(connector->Context(), again, "4700"), sid);
    connector->ReleaseSession(again);
  }
}

// The messaging library's five-port range held by live listeners of
// another process: the open fails within 5 s and the driver's text says
// that no local port of the range is free; with the last port let go, it
// serves. The library reads its range when it is loaded, so each open runs
// in a process of its own.
TEST(VomaxConnectorTest, AFullPortRangeIsNamedInTheDriversText) {
  const int first = nim::test::FreeConsecutiveLoopbackPorts(5);
  ASSERT_NE(first, 0);
  nim::test::VoicemailServerFixture vm(vmsim::Profile::kG44);
  nim::test::TempDir home;
  std::ofstream(home.path() + "/fenlib51.ini") << "[ports]\nstart_port=" << first << "\nend_port=" << first + 4
                                               << "\n";
  const auto open = [&] {
    nim::test::ChildProcess probe({PRUNEL_CONNECT_PROBE}, {"NIMBREL_HOME=" + home.path()});
    EXPECT_EQ(probe.Wait(std::chrono::seconds(60)), 0) << probe.Output();
    return probe.Output();
  };
  nim::test::PortCrowd held;
  ASSERT_TRUE(held.Listen({first, first + 1, first + 2, first + 3})) << held.why();
  {
    nim::test::PortCrowd last;
    ASSERT_TRUE(last.Listen({first + 4})) << last.why();
    const std::string out = open();
    const std::string range = std::to_string(first) + "-" + std::to_string(first + 4);
    EXPECT_NE(out.find("T_vomax_connect: client system error: no free local port in " + range + "\n"),
              std::string::npos)
        << out;
    std::smatch took;
    ASSERT_TRUE(std::regex_search(out, took, std::regex("failed after ([0-9]+) ms"))) << out;
    EXPECT_LT(std::stol(took[1].str()), 5000) << out;
  }
  const std::string out = open();
  EXPECT_NE(out.find("opened\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace nim::voicemail

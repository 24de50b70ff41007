// The PBX plug-in in the DSM host: the host's servant and processor load
// libkestra.so by the configuration, log in to the switch stand-in and
// attach to a fake router, which sends changes to the switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pbx_host_fixture.h"

using nim::protocol::CContext;
using nim::protocol::kContextSeparator;

namespace nim::dsmhost::test {
namespace {

using namespace std::chrono_literals;
using Op = nim::test::FakeRouter::Operation;
using nim::sim::PbxObjectType;
using nim::sim::PbxScript;
using nim::sim::PbxStandIn;

class PbxHostTest : public PbxHostFixture {
 protected:
  PbxHostTest() : PbxHostFixture(Untyped()) {}

  // The extra lines land while [_connection_] is still the open section. They can add keys to it
  // or, after those, open a section of their own, as the silent-switch test does with
  // [_Connection_Root_].
  CORBA::Boolean InitializeDriver(const std::vector<std::string>& connection = {}) {
    std::vector<std::string> lines = {"[_Root_]", "DSMID=PBX1", "Name=PBX1", "ConnectorSection=_connection_",
                                      "Type1=korvathStation", "[_Protocol_]", "Driver=kestra", "[_Subscriptions_]",
                                      "user=*", "[_connection_]", "Server=127.0.0.1",
                                      "Port=" + std::to_string(stand_in_.Port()), "Login=admin", "Password=secret",
                                      "ZEPL=3", "PromptTimeout=2000"};
    lines.insert(lines.end(), connection.begin(), connection.end());
    lines.push_back("[korvathStation]");
    lines.insert(lines.end(), kStationKeys.begin(), kStationKeys.end());
    Nim::DataStoreInfo info;
    info.DSID = CORBA::string_dup("ignored");
    info.ConfigData = SeqStrOf(lines);
    return dsm_->Initialize(info);
  }
};

TEST_F(PbxHostTest, UpdatesFromTheRouterChangeTheSwitch) {
  ASSERT_TRUE(InitializeDriver());
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  std::string text;
  // The answer is modified rather than success because the object read back holds more than was
  // sent: the type 8410, which the request never named.
  EXPECT_EQ(Update({"korvathStation.opType=ADD", "korvathStation.korvExtension=1234", "korvathStation.korvName=Lobby"},
                   &text),
            Nim::modified)
      << text;
  std::vector<std::string> sent = stand_in_.Commands();
  // Guards the iterator arithmetic below, since end() - 3 is invalid on a shorter list.
  ASSERT_GE(sent.size(), 3u);
  // The driver looks for the station first, then adds it, then reads it back. In the add, \r
  // separates the parts: f8005ff00 names the field, which is kName, and dLobby gives its value.
  EXPECT_EQ(std::vector<std::string>(sent.end() - 3, sent.end()),
            (std::vector<std::string>{"cdisplay station 1234", "cadd station 1234\rf8005ff00\rdLobby",
                                      "cdisplay station 1234"}));
  EXPECT_EQ(stand_in_.Store().Get("station", "1234")[kName], "Lobby");
  EXPECT_NE(text.find("8410"), std::string::npos) << "the answer carries what the switch filled in: " << text;

  // With the earlier count known, the last command can be credited to the removal and not to the
  // addition.
  const size_t before = stand_in_.Commands().size();
  EXPECT_EQ(Update({"korvathStation.opType=DELETED", "korvathStation.korvExtension=1234"}, &text), Nim::success)
      << text;
  sent = stand_in_.Commands();
  ASSERT_GT(sent.size(), before);
  EXPECT_EQ(sent.back(), "cremove station 1234");
  EXPECT_FALSE(stand_in_.Store().Has("station", "1234"));
}

// The host recovers a lost device only while it runs, which needs the
// switch's change listener; here the failure and the device's closing are
// shown.
TEST_F(PbxHostTest, ASilentSwitchFailsTheUpdateAndClosesTheDevice) {
  ASSERT_TRUE(InitializeDriver({"autorecovery=1", "[_Connection_Root_]", "ResponseTimeoutList=300"}));
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  // Put goes straight to the store and leaves no command behind, so the exact list at the end
  // stays valid.
  stand_in_.Store().Put("station", "1234", {{kName, "Lobby"}});
  // Armed after the login and without naming a command, so the update's first command meets the
  // silence.
  stand_in_.Store().FailNext(nim::sim::PbxFault::kSilent);
  EXPECT_THROW(Update({"korvathStation.opType=MODIFY", "korvathStation.korvExtension=1234", "korvathStation.korvName=x"}),
               Nim::DSMFailure);
  // The silence struck the preliminary read, so no change command was sent and the old name
  // stands.
  EXPECT_EQ(stand_in_.Store().Get("station", "1234")[kName], "Lobby");
  EXPECT_TRUE(log_.WaitFor("Device Connection Failure detected.", 5s)) << Log();
  EXPECT_EQ(stand_in_.Commands(), std::vector<std::string>{"cdisplay station 1234"});
}

}  // namespace
}  // namespace nim::dsmhost::test

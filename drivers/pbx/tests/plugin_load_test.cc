// The plug-ins as the DSM host sees them: loaded by the configuration's
// Driver key and driven through DSMProtocol.
#include <gtest/gtest.h>

#include "pbx_stand_in.h"
#include "pbx_test_support.h"
#include "protocol/dsm_protocol.h"

using nim::protocol::CContext;
using nim::protocol::CWinConfigEx;
using nim::protocol::DSE_CONNECTION;
using nim::protocol::DSMProtocol;
using nim::protocol::DSProtocolException;
using nim::protocol::DS_FAILURE;
using nim::protocol::DS_IGNORED;
using nim::protocol::DS_SUCCESS;
using nim::protocol::MT_DEVICE_OPENED;
namespace msg = nim::protocol::msg;

namespace nim::test {
namespace {

class PluginLoadTest : public ::testing::Test {
 protected:
  // Runs after every test, including those that attached no listener or whose last load failed.
  // The listener is detached before the unload, so the driver goes away with no listener of this
  // fixture attached.
  void TearDown() override {
    host_.DetachListener(&listener_);
    host_.UnloadProtocol();
  }
  // Loads the driver over the store; a store the driver did not take is
  // freed here.
  bool Load(std::unique_ptr<CWinConfigEx> config) {
    // The flag says whether the store still belongs to the caller. It starts true, so a load that
    // does not write it leaves the store with the unique_ptr, which frees it on return. When it
    // comes back false the driver owns the store, and release() gives up the pointer without
    // deleting it; deleting here as well would free it twice.
    bool kept = true;
    const int loaded = host_.LoadProtocol(config.get(), &kept);
    if (!kept) config.release();
    return loaded != 0;
  }

  // Declared first, hence built before host_ and destroyed after it, so it covers everything the
  // host reports from construction to destruction.
  MessageRecord messages_;
  RecordingListener listener_;
  DSMProtocol host_;
};

// The given lines follow three fixed ones that name the plug-in, the DSM and the single type
// korvathStation. A test therefore adds just the definition of that type.
std::unique_ptr<CWinConfigEx> KestraConfig(const std::vector<std::string>& lines) {
  std::vector<std::string> all = {"_Protocol_\tDriver\tlibkestra.so", "_Root_\tDSMID\tPBX1",
                                  "_ROOT_\tType1\tkorvathStation"};
  all.insert(all.end(), lines.begin(), lines.end());
  return ConfigFrom(all);
}

TEST_F(PluginLoadTest, TheSampleConfigurationLoads) {
  auto config = std::make_unique<CWinConfigEx>((std::string(NIMBREL_PBX_SAMPLES) + "/pbx_dsm.cfg").c_str(), 2);
  ASSERT_TRUE(Load(std::move(config))) << messages_.All();
  CContext capabilities;
  host_.GetCapabilities(capabilities);
  EXPECT_EQ(capabilities.Get("DynamicIterator"), "1");
  // No session yet: a command fails as a connection error with its reason
  // instead of pretending.
  CContext context;
  std::vector<std::string> out;
  try {
    host_.ExecCommand("TEST", {"korvathStation.korvExtension=4711"}, out, &context);
    ADD_FAILURE() << "a command without a session must fail";
  } catch (const nim::protocol::DSProtocolException& e) {
    EXPECT_EQ(e.Code(), nim::protocol::DSE_CONNECTION);
    EXPECT_NE(std::string(e.Remarks()).find("Error writing the ZEPL command"), std::string::npos) << e.Remarks();
  }
  // The type is judged before a session is needed: with the same unconnected host, korvathStation
  // threw a connection error above while this type is merely ignored.
  EXPECT_EQ(host_.ExecCommand("TEST", {"korvathFax.korvExtension=4711"}, out, &context), DS_IGNORED);
}

TEST_F(PluginLoadTest, TheDriverLogsInToTheSwitch) {
  nim::sim::PbxScript script;
  script.login = "a";
  script.password = "p";
  nim::sim::PbxStandIn stand_in(script);
  auto config = std::make_unique<CWinConfigEx>((std::string(NIMBREL_PBX_SAMPLES) + "/pbx_dsm.cfg").c_str(), 2);
  config->PutString("_connection_", "Login", "a");
  config->PutString("_connection_", "Password", "p");
  config->PutString("_connection_", "ZEPL", "");
  config->PutInt("_connection_", "Port", stand_in.Port());
  ASSERT_TRUE(Load(std::move(config))) << messages_.All();
  // Attached before Connect, since the opening is reported during that call and is checked below
  // as the single notification.
  host_.AttachListener(&listener_);
  ASSERT_TRUE(host_.Connect()) << messages_.All();
  EXPECT_EQ(stand_in.TerminalType(), "zepl");
  EXPECT_EQ(listener_.Types(), std::vector<int>{MT_DEVICE_OPENED});
  EXPECT_TRUE(host_.GetStatus().ConnectionOk());
}

TEST_F(PluginLoadTest, BadDefinitionsFailTheLoadWithTheirMessage) {
  struct Case {
    std::vector<std::string> lines;
    const char* text;
  };
  // The third case has three acceptable entries before the bad one, among them a quoted name with
  // an index and a condition. The error must name Entry4, whose "K|R" stands where Entry1 has the
  // accepted "K R".
  const Case cases[] = {
      {{"korvathStation\tEntry1\t,korvName,,8003ff00,,,", "korvathStation\tEntry2\t,korvName,,8004ff00,,,"},
       "Error reading object korvathStation definition: duplicate name korvName used for Entry2"},
      {{"korvathStation\tEntry1\t,korvName,,8003ff00,,,", "korvathStation\tExtraEntry1\t,korvIP,,8009ff00,,,"},
       "Error reading object korvathStation definition: bad name korvIP used for ExtraEntry1"},
      {{"korvathStation\tEntry1\t,korvA,,8001ff00,K R,,", "korvathStation\tEntry2\t,\"korvB[xx]\",,0c01ffxx,,,",
        "korvathStation\tEntry3\t,korvC,,8003ff00,$EMPTY_IF(''),,", "korvathStation\tEntry4\t,korvD,,8004ff00,K|R,,"},
       "Error reading object korvathStation definition: bad format of Entry4 setting"},
  };
  for (const Case& c : cases) {
    // A record of its own for each case, so the counts start from zero while messages_ keeps
    // collecting across the loop.
    MessageRecord messages;
    EXPECT_FALSE(Load(KestraConfig(c.lines))) << c.text;
    EXPECT_EQ(messages.Count(c.text, msg::MSG_ERROR), 2) << messages.All();
    EXPECT_EQ(messages.Count("could not be created (code 6)", msg::MSG_ERROR), 1) << messages.All();
  }
}

TEST_F(PluginLoadTest, AFrameworkOnlyDriverLoadsAndReconnectsOnASessionError) {
  // Only gadget is given a status and a message, so widget shows that the session works before
  // gadget reports it lost.
  auto config = ConfigFrom({"_Protocol_\tDriver\tlibminimal_pbx_driver.so", "_Root_\tDSMID\tMIN1",
                            "_ROOT_\tType1\twidget", "_ROOT_\tType2\tgadget", "gadget\tStatus\t2",
                            "gadget\tMessage\tsession lost"});
  ASSERT_TRUE(Load(std::move(config))) << messages_.All();
  host_.AttachListener(&listener_);
  ASSERT_TRUE(host_.Connect());
  CContext context;
  std::vector<std::string> out;
  EXPECT_EQ(host_.ExecCommand("QUERY", {"widget.key=1"}, out, &context), DS_SUCCESS);
  EXPECT_FALSE(out.empty());
  try {
    host_.ExecCommand("QUERY", {"gadget.key=1"}, out, &context);
    ADD_FAILURE() << "the session error was not passed on";
  } catch (const DSProtocolException& e) {
    // The second try meets the same scripted status, so the error reaches the caller, with the
    // driver's text unchanged as its remarks.
    EXPECT_EQ(e.Code(), DSE_CONNECTION);
    EXPECT_STREQ(e.Remarks(), "session lost");
  }
  // One reconnection between the two tries.
  EXPECT_EQ(listener_.Types(), (std::vector<int>{MT_DEVICE_OPENED, MT_DEVICE_OPENED}));
}

}  // namespace
}  // namespace nim::test

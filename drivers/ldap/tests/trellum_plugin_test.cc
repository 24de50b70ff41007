// The plug-in as the DSM host sees it: loaded from libtrellum.so by the
// configuration's Driver key and driven through DSMProtocol.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "ldap_driver_test_support.h"
#include "protocol/dsm_iterator.h"
#include "protocol/dsm_protocol.h"
#include "support/free_port.h"

using nim::protocol::CContext;
using nim::protocol::CWinConfigEx;
using nim::protocol::DS_FAILURE;
using nim::protocol::DS_SUCCESS;
using nim::protocol::DSE_CONNECTION;
using nim::protocol::DSMIterator;
using nim::protocol::DSMProtocol;
using nim::protocol::DSProtocolException;
using nim::protocol::DSProtocolStatus;
using nim::protocol::MT_DEVICE_CLOSED;
using nim::protocol::MT_DEVICE_OPENED;

using namespace nim::ldap;

namespace nim::test {
namespace {

// One directory server serves the whole suite, while the host, listener and message record are
// made anew for each test. Entries that a test adds to slapd_ therefore stay for the tests after
// it, so a test that stops its server or needs another suffix starts one of its own.
class PluginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { slapd_ = new Slapd(DirectoryOptions()); }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }
  // Runs after failed assertions too. The listener is detached before the unload, so the host no
  // longer holds the pointer to listener_ while the plug-in goes away.
  void TearDown() override {
    host_.DetachListener(&listener_);
    host_.UnloadProtocol();
  }

  static Slapd* slapd_;
  MessageRecord messages_;
  RecordingListener listener_;
  DSMProtocol host_;
};
Slapd* PluginTest::slapd_ = nullptr;

TEST_F(PluginTest, LoadsByTheDriverKeyAndAnnouncesTheConnection) {
  // release() gives up the test's ownership of the configuration, so the test must not use or
  // delete it after this call.
  ASSERT_TRUE(host_.LoadProtocol(DriverConfig(*slapd_).release())) << messages_.All();
  const DSProtocolStatus before = host_.GetStatus();
  EXPECT_EQ(before.ConnectionStatus(), DSProtocolStatus::CONN_CLOSED);
  EXPECT_EQ(before.AgentStatus(), DSProtocolStatus::CONN_CLOSED);
  // The agent already counts as listening after the load, although both connection states are
  // still closed.
  EXPECT_EQ(before.AgentListening(), 1);
  // Attached between load and connect, so the exact comparison below proves that Connect announced
  // one event and no other.
  host_.AttachListener(&listener_);
  EXPECT_TRUE(host_.Connect()) << messages_.All();
  EXPECT_EQ(listener_.Types(), std::vector<int>{MT_DEVICE_OPENED});
  EXPECT_TRUE(host_.GetStatus().AgentOk());
}

TEST_F(PluginTest, AFailedConnectionIsAnnouncedAsClosed) {
  auto config = DriverConfig(*slapd_);
  // Nothing listens on this port, so the connection fails. Loading still succeeds, because the
  // directory is first contacted in Connect.
  config->PutInt("Connection", "Port", FreeLoopbackPort());
  ASSERT_TRUE(host_.LoadProtocol(config.release()));
  host_.AttachListener(&listener_);
  EXPECT_FALSE(host_.Connect());
  EXPECT_EQ(listener_.Types(), std::vector<int>{MT_DEVICE_CLOSED});
  EXPECT_EQ(host_.GetStatus().ConnectionStatus(), DSProtocolStatus::CONN_CLOSED);
}

// There is no Connect here: verdicts are accepted without a directory connection and with a
// context that names no client.
TEST_F(PluginTest, AgentVerdictsAreAcceptedAndOtherCommandsHandedBack) {
  ASSERT_TRUE(host_.LoadProtocol(DriverConfig(*slapd_).release()));
  host_.AttachListener(&listener_);
  CContext no_client;
  for (const char* verdict : {"COMMIT", "COMMIT_MODIFIED", "REJECT"}) {
    EXPECT_EQ(host_.ExecAgentCommand(verdict, &no_client), DS_SUCCESS) << verdict;
  }
  EXPECT_TRUE(listener_.Types().empty());
  // Verdicts are matched with case. The three above left the listener's list empty, whereas
  // "commit" fails and reaches the listener as a single message of type 5.
  EXPECT_EQ(host_.ExecAgentCommand("commit", &no_client), DS_FAILURE);
  EXPECT_EQ(listener_.Types(), std::vector<int>{5});
}

TEST_F(PluginTest, FullSynchronisationOfTheSampleConfiguration) {
  Slapd::Options options = DirectoryOptions();
  options.suffix = "o=nimbrel";
  options.root_dn = "cn=admin,o=nimbrel";
  Slapd sample(options);
  std::ifstream seed(std::string(NIMBREL_LDAP_SAMPLES) + "/seed.ldif");
  sample.Add(std::string(std::istreambuf_iterator<char>(seed), {}));
  auto config = std::make_unique<CWinConfigEx>((std::string(NIMBREL_LDAP_SAMPLES) + "/ldap_dsm.cfg").c_str(), 2);
  // The server's port is known only at run time, so it replaces the one in the sample file; the
  // other settings are used as the file has them.
  config->PutInt("Connection", "Port", sample.port());
  ASSERT_TRUE(host_.LoadProtocol(config.release())) << messages_.All();
  ASSERT_TRUE(host_.Connect()) << messages_.All();

  CContext request;
  request.Set("type1", "user");
  request.Set("type2", "station");
  DSMIterator iterator;
  ASSERT_TRUE(host_.InitIterator(iterator, &request));
  std::string all;
  int objects = 0;
  std::vector<std::string> lines;
  // The first read uses mode 1 and the later ones mode 2. An object is counted before Skip is
  // asked for the next, so if Skip returns false after the fourth object, the count is still 4.
  for (int mode = 1; iterator.ReadObject(lines, mode) == 1; mode = 2) {
    ++objects;
    for (const auto& line : lines) all += line + "\n";
    lines.clear();
    if (!iterator.Skip()) break;
  }
  iterator.Release();
  EXPECT_EQ(objects, 4) << all;
  EXPECT_NE(all.find("SN-4101"), std::string::npos) << all;
}

TEST_F(PluginTest, ChangeLinesFromTheHostReachTheDirectory) {
  // The parent of the entry added below; without it the directory would refuse the add.
  slapd_->Add("dn: ou=people,o=test\nobjectClass: organizationalUnit\nou: people\n");
  ASSERT_TRUE(host_.LoadProtocol(DriverConfig(*slapd_).release()));
  ASSERT_TRUE(host_.Connect());
  std::vector<std::string> out;
  CContext context;
  ASSERT_EQ(host_.ExecCommand("ADD", {"user.cn=Cy Host", "user.sn=Host", "user.mail=cy@example.com"}, out, &context),
            DS_SUCCESS)
      << messages_.All() << context.Get("_message");
  EXPECT_TRUE(HasEntry(*slapd_, "cn=Cy Host,ou=people,o=test"));

  out.clear();
  ASSERT_EQ(host_.ExecCommand("QUERY", {"user.cn=Cy Host"}, out, &context), DS_SUCCESS);
  std::string read;
  for (const auto& line : out) read += line + "\n";
  EXPECT_NE(read.find("user.mail=cy@example.com"), std::string::npos) << read;

  out.clear();
  // With an empty command the operation comes from the opType line, so DELETED removes the entry.
  EXPECT_EQ(host_.ExecCommand("", {"user.opType=DELETED", "user.cn=Cy Host"}, out, &context), DS_SUCCESS)
      << messages_.All();
  EXPECT_FALSE(HasEntry(*slapd_, "cn=Cy Host,ou=people,o=test"));
}

// The driver's exceptions cross the plug-in boundary as the host's own type.
TEST_F(PluginTest, ALostServerDuringListingReachesTheHostAsAConnectionError) {
  Slapd lonely(DirectoryOptions());
  lonely.Add("dn: ou=people,o=test\nobjectClass: organizationalUnit\nou: people\n");
  auto config = DriverConfig(lonely);
  ASSERT_TRUE(host_.LoadProtocol(config.release()));
  ASSERT_TRUE(host_.Connect());
  // Stopped only after Connect succeeded, so the failure arises in the listing itself.
  lonely.Stop();
  CContext request;
  request.Set("type1", "user");
  DSMIterator iterator;
  try {
    host_.InitIterator(iterator, &request);
    // Reached whenever InitIterator returns at all, whether true or false: only an exception
    // passes.
    ADD_FAILURE() << "a listing without a server looked like an empty one";
  } catch (const DSProtocolException& e) {
    EXPECT_EQ(e.Code(), DSE_CONNECTION) << e.Remarks();
  }
  EXPECT_FALSE(iterator.IsValid());
}

// A null pointer leaves its key out, which shows the defaults: listening on port 31500, no trace,
// no mandatory attributes. Of the values tried, only "No" turns listening off; "false" and "0" do
// not. Only "1" turns the trace on. The list is split at each comma without trimming, so "a,,b "
// gives "a", "" and "b ", yet an empty value gives no elements.
TEST(DriverSettings, ReadFromTheConfiguration) {
  MessageRecord messages;
  const struct {
    const char* active;
    const char* port;
    const char* kwep;
    const char* mandatory;
    bool listening;
    int listen_port;
    bool trace;
    std::vector<std::string> attributes;
  } cases[] = {
      {nullptr, nullptr, nullptr, nullptr, true, 31500, false, {}},
      {"No", "4000", "1", "a,b", false, 31500, true, {"a", "b"}},
      {"false", "4000", "2", "a,,b ", true, 4000, false, {"a", "", "b "}},
      {"0", nullptr, "0", "", true, 31500, false, {}},
  };
  for (const auto& c : cases) {
    auto config = std::make_unique<CWinConfigEx>(nullptr, 2);
    if (c.active) config->PutString("RIRuriz", "Active", c.active);
    if (c.port) config->PutString("RIRuriz", "Port", c.port);
    if (c.kwep) config->PutString("General", "KWEPOutput", c.kwep);
    if (c.mandatory) config->PutString("General", "MandatoryAttributes", c.mandatory);
    LDAPDriver driver("X", config.release());
    EXPECT_EQ(driver.TriggersActive(), c.listening) << (c.active ? c.active : "<none>");
    // The port is compared only for a listening driver, so the 31500 in the "No" row is never
    // checked.
    if (c.listening) {
      EXPECT_EQ(driver.TriggerPort(), c.listen_port);
    }
    EXPECT_EQ(driver.TraceTriggers(), c.trace);
    EXPECT_EQ(driver.MandatoryAttributes(), c.attributes);
  }
  // The record spans all four rows; the second message can only come from the "No" row, the one
  // that does not listen.
  EXPECT_TRUE(messages.Contains("The port for the RIRuriz connection is"));
  EXPECT_TRUE(messages.Contains("This DSM will not listen to RIRuriz"));
}

TEST(DriverSettings, MandatoryAttributesMatchWithoutCase) {
  auto config = std::make_unique<CWinConfigEx>(nullptr, 2);
  config->PutString("General", "MandatoryAttributes", "mail,korvid");
  config->PutString("RIRuriz", "Active", "no");
  LDAPDriver driver("X", config.release());
  EXPECT_TRUE(driver.IsMandatoryAttribute("KorvID"));
  EXPECT_FALSE(driver.IsMandatoryAttribute("cn"));
}

}  // namespace
}  // namespace nim::test

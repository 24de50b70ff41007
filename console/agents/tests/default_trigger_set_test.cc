/*
 * Tests how a default trigger set is prepared and created, from configuration lines to triggers
 * stored in an agent. The plain tests feed text lines, dsm lists and step numbers straight to the
 * functions that interpret them. The fixture puts a scripted configuration manager behind a real
 * CORBA reference, so reading the settings goes through the same interface as in use. The last
 * test joins these parts with a simulated agent and checks the recorded progress, pauses and
 * prompts, first with the agent running and then with it stopped.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_doubles.h"
#include "exception_id.h"
#include "default_trigger_set.h"
#include "protocol/text_scrambler.h"
#include "recording_prompt.h"
#include "support/admin_fakes.h"
#include "support/test_orb.h"
#include "support/temp_dir.h"
#include "trigger_agent.h"

namespace nim::varnel {
namespace {

using ::testing::HasSubstr;

// Compared as a whole string, so spelling and repeated words count: a change to the wording has to
// be made here too.
const char kDorezMessage[] =
    "Could not determine setttings for DOREZ dsm. Make sure you  sure you have the DOREZ defined in your dsm list.";

// Secured entries are given scrambled while the expected records hold plain text, so a case passes
// only if the value was unscrambled on the way.
std::string Secured(const std::string& plain) { return protocol::ScrambleText(plain); }

TEST(PrimaryLdapLinesTest, ValuesComeFromTheConnectionSectionAndTheFirstSecuredEntry) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    CAgentInfo expected;
  };
  // Five strings in a row: swapped arguments still compile, so keep the order root, port, host,
  // user, password.
  auto values = [](std::string root, std::string port, std::string host, std::string user, std::string pw) {
    CAgentInfo info;
    info.Root = root;
    info.LdapPort = port;
    info.LdapHost = host;
    info.SuperUser = user;
    info.Password = pw;
    return info;
  };
  // Values may contain equals signs themselves: "User=cn=admin,o=corp" must give
  // "cn=admin,o=corp", so a line is split at its first one.
  const std::vector<Case> cases = {
      {"all values",
       {"[Connection]", "Server=ldap.corp", "Port=389", "User=cn=admin,o=corp", "@Password=" + Secured("pw"),
        "Base=o=corp"},
       values("o=corp", "389", "ldap.corp", "cn=admin,o=corp", "pw")},
      {"other sections' keys that merely contain a name stay out",
       {"[Connection]", "Port=389", "Base=o=corp", "[RIRuriz]", "Port=31500", "SearchBase=o=wrong",
        "[Account]", "DefaultUser=nobody"},
       values("o=corp", "389", "", "", "")},
      {"keys in any case, blanks around values",
       {"[connection]", " server = ldap.corp ", "BASE=o=corp"},
       values("o=corp", "", "ldap.corp", "", "")},
      {"two secured entries in one section: the first",
       {"[Connection]", "@Password=" + Secured("first"), "@Other=" + Secured("second")},
       values("", "", "", "", "first")},
      {"a secured entry before any header is ignored",
       {"@Password=" + Secured("early"), "[Connection]", "Server=h"},
       values("", "", "h", "", "")},
      {"each section's first secured entry counts; the last section's wins",
       {"[A]", "@X=" + Secured("a"), "[B]", "@Y=" + Secured("b")},
       values("", "", "", "", "b")},
  };
  for (const Case& c : cases) {
    // A new record for every case, because a key that is not found leaves its field as it was, and
    // the cases expect an empty one.
    CAgentInfo info;
    ApplyPrimaryLdapLines(c.lines, &info);
    EXPECT_EQ(info.Root, c.expected.Root) << c.what;
    EXPECT_EQ(info.LdapPort, c.expected.LdapPort) << c.what;
    EXPECT_EQ(info.LdapHost, c.expected.LdapHost) << c.what;
    EXPECT_EQ(info.SuperUser, c.expected.SuperUser) << c.what;
    EXPECT_EQ(info.Password, c.expected.Password) << c.what;
  }
}

TEST(DorezHostTest, TheLastDorezHostOrTheIniHostInItsPlace) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> dsms;
    std::string host;
  };
  // The name is matched with its case, so "dorez" counts as no DOREZ at all and gives an empty
  // host. The ini host stands in only when a DOREZ entry exists but its host is empty or "n/a".
  const std::vector<Case> cases = {
      {{{"PrimaryLDAP", "a"}, {"DOREZ", "dorez.host"}}, "dorez.host"},
      {{{"DOREZ", "first"}, {"DOREZ", "second"}}, "second"},
      {{{"DOREZ", "n/a"}}, "ini.host"},
      {{{"DOREZ", ""}}, "ini.host"},
      {{{"dorez", "x"}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    Nim::DSInfoSeq seq;
    // A CORBA sequence must be given its length before its elements may be indexed.
    seq.length(static_cast<CORBA::ULong>(c.dsms.size()));
    for (size_t i = 0; i < c.dsms.size(); ++i) seq[static_cast<CORBA::ULong>(i)] = Dsm(c.dsms[i].first, c.dsms[i].second);
    EXPECT_EQ(DorezHost(seq, "ini.host"), c.host);
  }
}

TEST(TriggerStatusTest, StepsHighlightTheirLine) {
  TriggerStatusLines lines;
  for (int step = 1; step <= 7; ++step) {
    ASSERT_TRUE(TriggerStatusForStep(step, &lines));
    EXPECT_EQ(lines.current, step <= 4 ? step - 1 : step - 4) << step;
    EXPECT_EQ(lines.texts[0], step <= 4 ? "Retrieving DOREZ Settings" : "") << step;
    // The last line has a spelling of its own while it is highlighted, which happens at steps 4
    // and 7.
    EXPECT_EQ(lines.texts[3], lines.current == 3 ? "Commiting Trigger Settings" : "Committing Trigger Settings");
  }
  // The loop left 3 here; setting 2 shows that a refused step does not touch the lines.
  lines.current = 2;
  EXPECT_FALSE(TriggerStatusForStep(0, &lines));
  EXPECT_FALSE(TriggerStatusForStep(8, &lines));
  EXPECT_EQ(lines.current, 2);
}

class DefaultTriggerSetTest : public ::testing::Test {
 protected:
  // Activation gives the servant an object id, the id gives a reference, and narrowing that gives
  // the typed one the tests call through. The _var members release what they hold.
  DefaultTriggerSetTest() {
    PortableServer::POA_ptr poa = test::RootPoa();
    id_ = poa->activate_object(&config_);
    CORBA::Object_var object = poa->id_to_reference(id_.in());
    mgr_ = Nim::ConfigMgr::_narrow(object.in());
  }
  // Runs before the members are destroyed, so the POA does not keep an active entry for a servant
  // that is gone.
  ~DefaultTriggerSetTest() override { test::RootPoa()->deactivate_object(id_.in()); }

  ScriptedConfigMgr config_;
  PortableServer::ObjectId_var id_;
  Nim::ConfigMgr_var mgr_;
  testing::RecordingPrompt prompt_;
};

TEST_F(DefaultTriggerSetTest, ReadsTheSixValuesFromEitherHostSource) {
  for (AgentHostSource source : {AgentHostSource::kIniHost, AgentHostSource::kDorezDsm}) {
    CAgentInfo info = DefaultAgentRecord();
    ASSERT_TRUE(ReadPrimaryLdapSettings(mgr_.in(), prompt_, info, source, "ini.host"));
    // The source decides the agent host alone; the other values are the same in both passes.
    EXPECT_EQ(info.AgtHost, source == AgentHostSource::kIniHost ? "ini.host" : "127.0.0.1");
    EXPECT_EQ(info.LdapHost, "127.0.0.1");
    EXPECT_EQ(info.LdapPort, "3890");  // not the RIRuriz port
    EXPECT_EQ(info.SuperUser, "cn=admin,o=corp");
    EXPECT_EQ(info.Password, "secret");
    EXPECT_EQ(info.Root, "o=corp");
    EXPECT_EQ(info.Port, "31500");
    EXPECT_TRUE(info.IsNew);
  }
  EXPECT_EQ(config_.asked, (std::vector<std::string>{"PrimaryLDAP", "PrimaryLDAP"}));
  EXPECT_TRUE(prompt_.asked.empty());
}

TEST_F(DefaultTriggerSetTest, MissingSettingsFailWithTheDorezMessage) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::vector<Nim::DSInfo> dsms;
    AgentHostSource source;
  };
  // The first case has a DOREZ dsm but the settings name in the wrong case; the second has the
  // settings but no DOREZ. Each lacks one thing, so the shared message has one possible cause.
  const std::vector<Case> cases = {
      {"no PrimaryLDAP", {"primaryldap"}, {Dsm("DOREZ", "h")}, AgentHostSource::kIniHost},
      {"no DOREZ", {"PrimaryLDAP"}, {Dsm("PrimaryLDAP", "h")}, AgentHostSource::kDorezDsm},
  };
  for (const Case& c : cases) {
    config_.names = c.names;
    config_.dsms = c.dsms;
    prompt_.asked.clear();
    CAgentInfo info;
    EXPECT_FALSE(ReadPrimaryLdapSettings(mgr_.in(), prompt_, info, c.source, "ini.host")) << c.what;
    ASSERT_EQ(prompt_.asked.size(), 1u) << c.what;
    EXPECT_EQ(prompt_.asked[0].text, kDorezMessage);
    EXPECT_EQ(prompt_.asked[0].caption, "Error!");
  }
  // Comes last because the fault stays set. The names left by the last case include PrimaryLDAP,
  // so the failure is the CORBA error and not missing settings.
  config_.fault = true;
  CAgentInfo info;
  EXPECT_FALSE(ReadPrimaryLdapSettings(mgr_.in(), prompt_, info, AgentHostSource::kIniHost, "h"));
  EXPECT_EQ(prompt_.asked.back().text, std::string("CORBA error:  ") + kServiceNotReachedText);
}

TEST_F(DefaultTriggerSetTest, CreatesTheDefaultNodesTriggersStepByStep) {
  sim::AgentOptions options;
  options.user = "cn=admin,o=corp";
  options.password = "secret";
  sim::TriggerAgent agent(options);
  testing::ScriptedClock clock;
  RecordingProgress progress;
  DefaultTriggerSetPorts ports{prompt_, clock, progress, agent.port()};
  CAgentInfo info = DefaultAgentRecord();
  ASSERT_TRUE(RunDefaultTriggerSet(mgr_.in(), ports, info, AgentHostSource::kDorezDsm, "ini.host"));
  EXPECT_EQ(progress.events, (std::vector<std::string>{"open", "1", "2", "3", "4", "close"}));
  // One pause of two seconds for each of the four steps.
  EXPECT_EQ(clock.pauses, std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(2000)));
  EXPECT_EQ(info.Nodes, kDefaultTriggerNodes);
  const sim::TriggerMap triggers = agent.store().snapshot();
  EXPECT_EQ(triggers.size(), 16u);
  for (const char* node : {"ou=Gateway Users", "ou=KORVATH Servers", "ou=Messaging Servers", "ou=Tessaline Msg Servers"})
    EXPECT_EQ(triggers.count(std::string("127.0.0.1_") + node + ",o=corp:RDN"), 1u) << node;
  EXPECT_TRUE(prompt_.asked.empty());

  // Without an agent the sequence stops at the connection.
  agent.stop();
  // The recorder keeps adding, so the first run's events have to go before the second is compared.
  progress.events.clear();
  EXPECT_FALSE(RunDefaultTriggerSet(mgr_.in(), ports, info, AgentHostSource::kDorezDsm, "ini.host"));
  // "close" follows the failure at step 2 as well: the progress display is not left open.
  EXPECT_EQ(progress.events, (std::vector<std::string>{"open", "1", "2", "close"}));
  EXPECT_THAT(prompt_.asked.back().text, HasSubstr("Communication failure"));
}

}  // namespace
}  // namespace nim::varnel

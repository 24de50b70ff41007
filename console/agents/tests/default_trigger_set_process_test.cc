// The default trigger set end to end: the PrimaryLDAP configuration and
// the DOREZ definition stored in a running administration service, the
// triggers created in the trigger-agent stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "default_trigger_set.h"
#include "orb/naming.h"
#include "protocol/text_scrambler.h"
#include "recording_prompt.h"
#include "support/child_process.h"
#include "support/naming_service.h"
#include "support/temp_dir.h"
#include "support/ostrel_sandbox.h"
#include "support/test_orb.h"
#include "trigger_agent.h"

namespace nim::varnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nim::test::ChildProcess;

// Runs the real administration service with a naming service of its own, so the configuration
// passes through CORBA calls instead of a double.
class DefaultTriggerSetServiceTest : public ::testing::Test {
 protected:
  // Installs and starts the service, then finds its ConfigMgr by name. It must run before config_
  // is used. Its ASSERT only leaves this function, so the caller has to check for a fatal failure
  // itself.
  void StartService() {
    std::string output;
    ASSERT_EQ(service_.Install(OSTREL_INSTALL, &output), 0) << output;
    ostrel_ = service_.Start(OSTREL_PROGRAM, names_.InitRef());
    CORBA::Object_var root = nim::test::Resolve(names_.Corbaloc());
    CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(root);
    CORBA::Object_var obj = orb::ResolveName(context.in(), "ConfigMgr");
    config_ = Nim::ConfigMgr::_narrow(obj);
  }

  nim::test::OstrelSandbox service_{"trigger-set"};
  // A reference into service_, which therefore has to be declared first.
  const nim::test::TempDir& dir_ = service_.dir();
  nim::test::NamingService names_;
  // Declared after names_ and so destroyed before it: the naming service outlives the process that
  // was started with its address.
  std::unique_ptr<ChildProcess> ostrel_;
  Nim::ConfigMgr_var config_;
};

TEST_F(DefaultTriggerSetServiceTest, TheServicesPrimaryLdapGivesTheSixteenTriggersOfTheDefaultNodes) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  // A password with the characters a configuration line gives meaning to.
  const std::string password = "p=ss;[w]@ #1";
  // The [RIRuriz] entries are decoys: a port of 31999 or a base of o=wrong in the results would
  // mean that the wrong section was read.
  const std::vector<std::string> text = {"[Connection]",
                                         "Server=127.0.0.1",
                                         "Port=3890",
                                         "User=cn=Directory Manager,o=corp",
                                         "@Password=" + protocol::ScrambleText(password),
                                         "Base=o=corp",
                                         "[RIRuriz]",
                                         "Port=31999",
                                         "SearchBase=o=wrong"};
  Nim::SeqStr lines;
  // A CORBA sequence does not grow on assignment, so its length is set before the elements are
  // filled.
  lines.length(static_cast<CORBA::ULong>(text.size()));
  for (size_t i = 0; i < text.size(); ++i) lines[static_cast<CORBA::ULong>(i)] = text[i].c_str();
  ASSERT_TRUE(config_->SetConfiguration("PrimaryLDAP", Nim::ds, lines));
  Nim::DSInfo dorez{};
  dorez.dsmName = "DOREZ";
  dorez.host = "127.0.0.1";
  ASSERT_TRUE(config_->DefineDS(dorez));

  sim::AgentOptions options;
  options.user = "cn=Directory Manager,o=corp";
  // The agent expects the plain password, so its login works only if the scrambled line came back
  // from the service intact, including its =, ; and # characters.
  options.password = password;
  sim::TriggerAgent agent(options);
  testing::RecordingPrompt prompt;
  testing::ScriptedClock clock;
  struct : TriggerProgress {
    void Open() override {}
    void SetStep(int) override {}
    void Close() override {}
  } progress;
  DefaultTriggerSetPorts ports{prompt, clock, progress, agent.port()};

  CAgentInfo info = DefaultAgentRecord();
  // The host comes from the DOREZ definition, so ini.host must not appear: the names below start
  // with 127.0.0.1.
  ASSERT_TRUE(RunDefaultTriggerSet(config_.in(), ports, info, AgentHostSource::kDorezDsm, "ini.host"))
      << (prompt.asked.empty() ? std::string() : prompt.asked.back().text);
  EXPECT_TRUE(prompt.asked.empty());
  EXPECT_EQ(info.LdapHost, "127.0.0.1");
  EXPECT_EQ(info.LdapPort, "3890");
  EXPECT_EQ(info.Root, "o=corp");

  std::vector<std::string> expected;
  // Four nodes with four operations each give the sixteen names, each node completed with the base
  // o=corp.
  for (const char* node : {"ou=Gateway Users", "ou=KORVATH Servers", "ou=Messaging Servers", "ou=Tessaline Msg Servers"})
    for (const char* operation : {":Add", ":Mod", ":Del", ":RDN"})
      expected.push_back(std::string("127.0.0.1_") + node + ",o=corp" + operation);
  std::vector<std::string> created;
  for (const auto& [name, trigger] : agent.store().snapshot()) {
    created.push_back(name);
    const bool rdn = name.compare(name.size() - 4, 4, ":RDN") == 0;
    // Rename triggers report to 31500 + 10 = 31510, the other three kinds to 31500.
    EXPECT_EQ(trigger.action.port, rdn ? 31510 : 31500) << name;
    // rfind from position 0 tests for a prefix: the name must begin with the host and the
    // trigger's own dn.
    EXPECT_EQ(name.rfind("127.0.0.1_" + trigger.dn + ":", 0), 0u) << name;
  }
  // The snapshot is in name order, while the loops above list the operations as Add, Mod, Del,
  // RDN.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(created, expected);
  ASSERT_EQ(ostrel_->Stop(), 0) << ostrel_->Output();
}

}  // namespace
}  // namespace nim::varnel

// The RIRuriz page against the trigger-agent stand-in: in this process for
// the connection, details, Set Default and Populate; as the service "Zudovid
// URIR Idodi" through the service layer for Clear All and Startup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "agent_doubles.h"
#include "agent_startup.h"
#include "net/local_host.h"
#include "recording_prompt.h"
#include "riruriz_page.h"
#include "service/local_service_control.h"
#include "service/testing/recording_service_control.h"
#include "support/free_port.h"
#include "support/temp_dir.h"
#include "trigger/authorization.h"
#include "trigger/exceptions.h"
#include "trigger/kwep_connection.h"
#include "trigger/kwep_request.h"
#include "trigger/trigger.h"
#include "agent_session.h"
#include "fault_script.h"
#include "trigger_agent.h"

namespace nim::varnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using service::RecordingServiceControl;

constexpr const char* kLostConnection =
    "Lost connection to ZQM Agent. Check to make sure Zudovid URIR Idodi Service is running. If it is not running, "
    "restart it then \"Reconnect\"  to  ZQM Agent.";
constexpr const char* kReplaceQuestion =
    "You already have ZQM Triggers configured. Do you want to replace the existing Trigger database? ";

std::vector<std::string> Texts(const testing::RecordingPrompt& prompt) {
  std::vector<std::string> texts;
  for (const auto& asked : prompt.asked) texts.push_back(asked.text);
  return texts;
}

bool Eventually(const std::function<bool()>& holds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!holds()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

int CountCode(const sim::TriggerAgent& agent, int code) {
  int count = 0;
  for (const auto& request : agent.requests()) count += request.code == code;
  return count;
}

// The page with doubles around it: the prompt, a clock that records its
// pauses, a profile in memory, the service manager and an installation
// root of the test's own.
class RIRurizPageTest : public ::testing::Test {
 protected:
  RIRurizPageTest() {
    settings_ = root_.Write("varnel.ini", "[initial]\nhost=127.0.0.1\n");
    services_.Declare(kAgentServiceName, true);
  }

  // The stand-in; `login` false takes any login (Set Default logs in as
  // the PrimaryLDAP superuser).
  sim::TriggerAgent& Agent(std::vector<sim::FaultRule> faults = {}, bool login = true) {
    sim::AgentOptions options;
    if (login) {
      options.user = "u";
      options.password = "pw";
    }
    options.faults = std::move(faults);
    agent_ = std::make_unique<sim::TriggerAgent>(options);
    profile_.WriteProfileInt(kRIRurizSection, "Port", agent_->port());
    return *agent_;
  }

  RIRurizPorts Ports(service::ServiceControl& services) {
    RIRurizPorts ports;
    ports.prompt = &prompt_;
    ports.clock = &clock_;
    ports.profile = &profile_;
    ports.services = &services;
    ports.progress = &progress_;
    ports.installationRoot = root_.path();
    ports.settingsPath = settings_;
    ports.configMgr = [this] { return config_.reference.in(); };
    ports.connectDialog = [this](ConnectValues& values) {
      connectShown_.push_back(values);
      if (!connectAnswer_) return false;
      values = *connectAnswer_;
      return true;
    };
    ports.populateDialog = [this](PopulateValues& values) {
      populateShown_.push_back(values);
      if (!populateAnswer_) return false;
      values = *populateAnswer_;
      return true;
    };
    if (agent_) ports.defaultAgentPort = agent_->port();
    if (bounds_) ports.kwepBounds = *bounds_;
    if (listingCap_ > 0) ports.listingCap = listingCap_;
    return ports;
  }

  std::unique_ptr<RIRurizPage> Page() { return Page(services_); }
  std::unique_ptr<RIRurizPage> Page(service::ServiceControl& services) {
    auto page = std::make_unique<RIRurizPage>(Ports(services));
    page->Open();
    return page;
  }

  // Connects the page to the stand-in as "u".
  void Connect(RIRurizPage& page, bool save = false) {
    connectAnswer_ = ConnectValues{"127.0.0.1", "u", "pw", agent_->port(), save};
    page.OnConnect();
  }

  // Commits triggers named `names` with the agent host's actions.
  void Seed(int port, const std::vector<std::string>& names) {
    trigger::KwepConnection connection("127.0.0.1", port, trigger::Authorization("u", "pw"));
    connection.start();
    for (const std::string& name : names) {
      trigger::Trigger t(name.c_str(), trigger::OP_MODRDN, trigger::EVENT_BEFORE,
                         trigger::Action("10.0.0.7", 31510, "", "act"), trigger::SCOPE_ONE_LEVEL, "ou=A,o=corp");
      t.addTriggerDescription("rename watch");
      connection.createTrigger(t);
    }
    connection.commit();
  }

  test::TempDir root_;
  std::string settings_;
  testing::RecordingPrompt prompt_;
  testing::ScriptedClock clock_;
  MemoryPageProfile profile_;
  RecordingServiceControl services_;
  RecordingProgress progress_;
  ServedConfigMgr config_;
  std::unique_ptr<sim::TriggerAgent> agent_;
  std::optional<ConnectValues> connectAnswer_;
  std::vector<ConnectValues> connectShown_;
  std::optional<PopulateValues> populateAnswer_;
  std::vector<PopulateValues> populateShown_;
  std::optional<trigger::KwepBounds> bounds_;
  size_t listingCap_ = 0;  // 0: the page's own
};

TEST_F(RIRurizPageTest, ConnectSavesTheDefaultsButNeverThePasswordAndShowsWhereItIs) {
  Agent();
  Seed(agent_->port(), {"T1", "T2"});
  auto page = Page();
  EXPECT_EQ(page->view().status, "Not Connected");
  Connect(*page, true);
  ASSERT_TRUE(page->hasConnection()) << ::testing::PrintToString(Texts(prompt_));
  EXPECT_TRUE(page->view().connected);
  EXPECT_EQ(page->view().status, "Connected to RIRuriz at 127.0.0.1:" + std::to_string(agent_->port()) + " as u");
  EXPECT_EQ(page->view().triggers, (std::vector<std::string>{"T1", "T2"}));
  EXPECT_EQ(profile_.values.at("RIRuriz/Host"), "127.0.0.1");
  EXPECT_EQ(profile_.values.at("RIRuriz/User"), "u");
  EXPECT_EQ(profile_.values.at("RIRuriz/Port"), std::to_string(agent_->port()));
  for (const auto& [key, value] : profile_.values) EXPECT_EQ(value.find("pw"), std::string::npos) << key;
  EXPECT_TRUE(prompt_.asked.empty()) << ::testing::PrintToString(Texts(prompt_));

  // A reopened page starts from the saved values, without the password.
  auto reopened = Page();
  EXPECT_EQ(reopened->agentHost(), "127.0.0.1");
  EXPECT_EQ(reopened->user(), "u");
  EXPECT_EQ(reopened->agentPort(), agent_->port());

  // A refused login: the agent's text, and no connection.
  connectAnswer_ = ConnectValues{"127.0.0.1", "u", "wrong", agent_->port(), false};
  page->OnConnect();
  EXPECT_FALSE(page->hasConnection());
  EXPECT_FALSE(page->view().connected);
  EXPECT_EQ(page->view().status, "Not Connected");
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_THAT(prompt_.asked[0].text, StartsWith("Exception occured \n[File:   "));
  EXPECT_THAT(prompt_.asked[0].text, HasSubstr("Login failed]"));

  // No agent at all: the communication failure with host and port.
  const int port = agent_->port();
  agent_->stop();
  connectAnswer_ = ConnectValues{"127.0.0.1", "u", "pw", port, false};
  page->OnConnect();
  EXPECT_FALSE(page->view().connected);
  EXPECT_EQ(prompt_.asked.back().text, "Communication failure: Unable to connect to LDAP Agent on (host:port) "
                                       "127.0.0.1:" + std::to_string(port) +
                                           ". Make sure the Zudovid URIR Idodi Service is running.");
}

TEST_F(RIRurizPageTest, ReconnectAsksOnceChangesWerePopulatedEvenAfterTheirCommit) {
  Agent();
  auto page = Page();
  Connect(*page);
  ASSERT_TRUE(page->view().connected);
  page->OnCommit();  // nothing to commit: nothing sent
  EXPECT_EQ(CountCode(*agent_, trigger::KWEP_COMMIT), 0);
  Connect(*page);
  EXPECT_TRUE(prompt_.asked.empty());

  populateAnswer_ = PopulateValues{"127.0.0.1", 31500, false, {{"ou=A,o=corp", 1}}};
  page->OnPopulate();
  ASSERT_TRUE(page->changesPending()) << ::testing::PrintToString(Texts(prompt_));
  EXPECT_EQ(agent_->store().size(), 4u);  // committed
  prompt_.answers.push_back(PromptAnswer::kNo);
  const size_t shown = connectShown_.size();
  page->OnConnect();
  EXPECT_EQ(Texts(prompt_), (std::vector<std::string>{"Changes will be lost! Proceed with reconnect?"}));
  EXPECT_EQ(connectShown_.size(), shown);  // No keeps the connection
  EXPECT_TRUE(page->hasConnection());
}

TEST_F(RIRurizPageTest, DetailsShowTheEightRowsOrTheLostServiceEmptiesTheLists) {
  Agent();
  Seed(agent_->port(), {"T1"});
  auto page = Page();
  Connect(*page);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Description", "rename watch"}, {"Location", "ou=A,o=corp"}, {"Action", ""},
      {"    IP", "10.0.0.7"},         {"    Type", "act"},          {"    Port", "31510"},
      {"Scope", "ScopeOneLevel"},     {"Operation", "Modify Rdn"}};
  EXPECT_EQ(page->view().details, expected);
  // A fetch that answered asks nothing of the local service.
  EXPECT_TRUE(services_.Calls().empty());

  // Words outside the tables.
  trigger::Trigger odd("x", static_cast<trigger::OperationType>(9), trigger::EVENT_BEFORE, trigger::Action("h", 1),
                       static_cast<trigger::Scope>(7), "");
  const auto rows = TriggerDetailRows(odd);
  EXPECT_EQ(rows[6].second, "Unknown");
  EXPECT_EQ(rows[7].second, "Unknown");

  // The local service not running says nothing while its agent answers.
  services_.ScriptNext(RecordingServiceControl::Verb::kQuery, kAgentServiceName, service::ServiceStatus::kNotRunning,
                       "");
  page->ShowDetails(0);
  EXPECT_TRUE(prompt_.asked.empty());
  EXPECT_EQ(page->view().details, expected);

  // A fetch that fails while the local service is not running says why.
  agent_->stop();
  services_.ScriptNext(RecordingServiceControl::Verb::kQuery, kAgentServiceName, service::ServiceStatus::kNotRunning,
                       "");
  page->ShowDetails(0);
  EXPECT_EQ(Texts(prompt_), (std::vector<std::string>{kLostConnection}));
  EXPECT_TRUE(page->view().triggers.empty());
  EXPECT_TRUE(page->view().details.empty());
  EXPECT_FALSE(page->hasConnection());
}

TEST_F(RIRurizPageTest, SetDefaultAddsOnlyTheLocationsNotStoredAndReplacesTheDatabaseOnlyWhenAsked) {
  Agent({}, false);
  auto page = Page();
  // No: nothing at all.
  prompt_.answers.push_back(PromptAnswer::kNo);
  page->OnSetDefault();
  EXPECT_EQ(prompt_.asked.size(), 1u);
  EXPECT_TRUE(services_.Calls().empty());
  EXPECT_TRUE(progress_.events.empty());

  // An existing database: asked, and No ends it.
  fs::create_directories(root_.File("db"));
  root_.Write("db/db", "old");
  prompt_.asked.clear();
  prompt_.answers = {PromptAnswer::kYes, PromptAnswer::kNo};
  page->OnSetDefault();
  EXPECT_EQ(Texts(prompt_).back(), kReplaceQuestion);
  EXPECT_TRUE(fs::exists(root_.File("db/db")));
  EXPECT_TRUE(progress_.events.empty());

  // Yes: the service is stopped, the file deleted, the service started,
  // and the default set created.
  profile_.WriteProfileInt(kTriggersSection, "Number", 1);
  profile_.WriteProfileString(kTriggersSection, "Trigger0Node", "ou=Gateway Users,o=corp");
  profile_.WriteProfileInt(kTriggersSection, "Trigger0Type", 0);
  prompt_.asked.clear();
  prompt_.answers = {PromptAnswer::kYes, PromptAnswer::kYes};
  page->OnSetDefault();
  EXPECT_FALSE(fs::exists(root_.File("db/db")));
  EXPECT_EQ(services_.Calls(), (std::vector<std::string>{"stop Zudovid URIR Idodi", "start Zudovid URIR Idodi"}));
  EXPECT_EQ(agent_->store().size(), 16u);
  ASSERT_EQ(prompt_.asked.size(), 3u) << ::testing::PrintToString(Texts(prompt_));
  EXPECT_EQ(prompt_.asked[2].text, "Default Triggers succesfully created.");
  EXPECT_EQ(prompt_.asked[2].caption, "Operation Sucessfull");
  EXPECT_TRUE(page->view().connected);
  EXPECT_EQ(page->view().triggers.size(), 16u);
  EXPECT_EQ(page->view().status, "");
  EXPECT_EQ(profile_.values.at("RIRuriz/User"), "cn=admin,o=corp");
  EXPECT_EQ(profile_.values.at("RIRuriz/Host"), "127.0.0.1");
  const std::map<std::string, std::string> locations = {
      {"Triggers/Number", "4"},
      {"Triggers/Trigger0Node", "ou=Gateway Users,o=corp"},
      {"Triggers/Trigger0Type", "0"},
      {"Triggers/Trigger1Node", "ou=KORVATH Servers,o=corp"},
      {"Triggers/Trigger1Type", "1"},
      {"Triggers/Trigger2Node", "ou=Messaging Servers,o=corp"},
      {"Triggers/Trigger3Node", "ou=Tessaline Msg Servers,o=corp"},
  };
  for (const auto& [key, value] : locations) EXPECT_EQ(profile_.values[key], value) << key;
  // The waits: two after the service requests, four steps.
  EXPECT_EQ(clock_.pauses, std::vector<std::chrono::milliseconds>(6, 2000ms));
}

TEST_F(RIRurizPageTest, PopulateNamesTheSetsAfterHostLocationAndPortAndCommitsOnce) {
  Agent();
  auto page = Page();
  Connect(*page);
  populateAnswer_ = PopulateValues{"10.1.2.3", 31500, true, {{"ou=A,o=corp", 1}, {"ou=B,o=corp", 0}}};
  page->OnPopulate();
  EXPECT_TRUE(prompt_.asked.empty()) << ::testing::PrintToString(Texts(prompt_));
  const sim::TriggerMap stored = agent_->store().snapshot();
  std::vector<std::string> names;
  for (const auto& [name, t] : stored) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"10_1_2_3_0_31500Add", "10_1_2_3_0_31500Del", "10_1_2_3_0_31500Mod",
                                             "10_1_2_3_0_31500RDN", "10_1_2_3_1_31500Add", "10_1_2_3_1_31500Del",
                                             "10_1_2_3_1_31500Mod", "10_1_2_3_1_31500RDN"}));
  const trigger::Trigger& rdn = stored.at("10_1_2_3_1_31500RDN");
  EXPECT_EQ(rdn.action.port, 31510);
  EXPECT_STREQ(rdn.action.name, "10_1_2_3_1_31500");
  EXPECT_STREQ(rdn.action.host, "10.1.2.3");
  EXPECT_EQ(rdn.description, "10_1_2_3_1_31500Change RDN");
  EXPECT_EQ(rdn.event, trigger::EVENT_AFTER);
  EXPECT_EQ(rdn.scope, trigger::SCOPE_SUBTREE);
  EXPECT_EQ(rdn.option, 3);
  EXPECT_EQ(stored.at("10_1_2_3_0_31500Add").event, trigger::EVENT_BEFORE);
  EXPECT_EQ(stored.at("10_1_2_3_0_31500Mod").action.port, 31500);
  EXPECT_EQ(CountCode(*agent_, trigger::KWEP_COMMIT), 1);
  EXPECT_EQ(page->populateHost(), "10.1.2.3");
  EXPECT_EQ(profile_.values.at("Triggers/Number"), "2");
  EXPECT_EQ(profile_.values.at("Triggers/Trigger1Node"), "ou=B,o=corp");
  EXPECT_EQ(profile_.values.at("Triggers/Trigger1Type"), "0");

  // The dialog opens on the stored list and the last host.
  populateAnswer_ = PopulateValues{"10.1.2.3", 31500, false, {}};
  page->OnPopulate();
  ASSERT_EQ(populateShown_.size(), 2u);
  EXPECT_EQ(populateShown_[1].host, "10.1.2.3");
  EXPECT_EQ(populateShown_[1].port, 31500);
  EXPECT_EQ(populateShown_[1].locations.size(), 2u);
  // An empty list refreshes, marks pending and commits.
  EXPECT_TRUE(page->changesPending());
  EXPECT_EQ(CountCode(*agent_, trigger::KWEP_COMMIT), 2);
  EXPECT_EQ(page->view().triggers.size(), 8u);
}

TEST_F(RIRurizPageTest, PopulateAsksBeforeWipingAndStopsAtAFailure) {
  Agent({{trigger::KWEP_CREATE_TRIGGER, 3, sim::FaultKind::kStatus, 6, "Trigger exists"}});
  auto page = Page();
  Connect(*page);
  fs::create_directories(root_.File("db"));
  root_.Write("db/db", "old");
  populateAnswer_ = PopulateValues{"h", 31500, false, {{"ou=A", 1}}};
  prompt_.answers.push_back(PromptAnswer::kNo);
  page->OnPopulate();
  EXPECT_EQ(Texts(prompt_), (std::vector<std::string>{kReplaceQuestion}));
  EXPECT_TRUE(fs::exists(root_.File("db/db")));
  EXPECT_TRUE(services_.Calls().size() <= 1u);  // at most the details' query

  // A reset that fails (the service cannot be stopped) ends it.
  prompt_.asked.clear();
  services_.ScriptNext(RecordingServiceControl::Verb::kStop, kAgentServiceName, service::ServiceStatus::kFailed,
                       "refused");
  page->OnPopulate();
  ASSERT_EQ(prompt_.asked.size(), 2u);
  EXPECT_THAT(prompt_.asked[1].text, StartsWith("The Zudovid URIR Idodi service could not be stopped."));
  EXPECT_EQ(CountCode(*agent_, trigger::KWEP_CREATE_TRIGGER), 0);

  // A database that cannot be checked (a folder that loops) is not taken
  // for one that is not there: nothing is asked, wiped or populated.
  fs::remove(root_.File("db/db"));
  fs::remove(root_.File("db"));
  fs::create_directory_symlink("db", root_.File("db"));
  prompt_.asked.clear();
  page->OnPopulate();
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_THAT(prompt_.asked[0].text, StartsWith("Whether the trigger database is there cannot be told ("));
  EXPECT_EQ(CountCode(*agent_, trigger::KWEP_CREATE_TRIGGER), 0);
  fs::remove(root_.File("db"));
  fs::create_directories(root_.File("db"));
  root_.Write("db/db", "old");

  // Without a database: the third creation is refused; the page shows the
  // agent's text, commits nothing and is no longer connected.
  fs::remove(root_.File("db/db"));
  prompt_.asked.clear();
  page->OnPopulate();
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_THAT(prompt_.asked[0].text, StartsWith("Exception occured \n[File:   "));
  EXPECT_EQ(CountCode(*agent_, trigger::KWEP_COMMIT), 0);
  EXPECT_EQ(agent_->store().size(), 0u);
  EXPECT_FALSE(page->view().connected);
  EXPECT_FALSE(page->hasConnection());
}

TEST(StoredLocationsTest, ReadingStopsAtTheFirstEmptyNodeAndTheDialogArraysFollowTheRows) {
  MemoryPageProfile profile;
  profile.values = {{"Triggers/Number", "5"},         {"Triggers/Trigger0Node", "ou=A"},
                    {"Triggers/Trigger1Node", "ou=B"}, {"Triggers/Trigger1Type", "0"},
                    {"Triggers/Trigger2Node", ""},     {"Triggers/Trigger3Node", "ou=D"}};
  const auto stored = ReadStoredLocations(profile);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].type, 1);
  EXPECT_EQ(stored[1].type, 0);

  PopulateLocations locations(stored);
  locations.AddLocation("", 1);  // an empty node is accepted
  EXPECT_EQ(locations.Count(), 3);
  EXPECT_EQ(locations.RemoveLocation(1), 0);
  EXPECT_EQ(locations.RemoveLocation(0), 0);
  std::string node = "x";
  int type = 0;
  ASSERT_TRUE(locations.GetLocation(0, &node, &type));
  EXPECT_EQ(node, "");
  EXPECT_EQ(type, 1);
  EXPECT_FALSE(locations.GetLocation(1, &node, &type));
  EXPECT_EQ(locations.RemoveLocation(0), -1);
  EXPECT_EQ(locations.RemoveLocation(0), -1);
}

TEST(LocalHostTest, LoopbackAndOwnNamesAreThisComputerOthersAreNot) {
  for (const char* host : {"", "127.0.0.1", "127.1.2.3", "localhost", "::1"}) EXPECT_TRUE(net::IsThisComputer(host)) << host;
  for (const char* host : {"192.0.2.1", "host.invalid"}) EXPECT_FALSE(net::IsThisComputer(host)) << host;
}

// The stand-in as the agent service of an installation: declared in
// services.ini with its database and kwep.config in the root.
class AgentServiceTest : public RIRurizPageTest {
 protected:
  AgentServiceTest() {
    port_ = test::FreeLoopbackPort();
    root_.Write("kwep.config", "SuperUser\tu\t\"" + ScrambleKwepPassword("pw") + "\"\nLdap\t\"127.0.0.1\"\t389\n"
                               "Root\to=corp\n");
    fs::create_directories(root_.File("db"));
    root_.Write("services.ini", std::string("[") + kAgentServiceName + "]\nprogram=" +
                                    fs::path(TRIGGER_AGENT_PROGRAM).filename().string() +
                                    "\nargument1=--port\nargument2=" + std::to_string(port_) +
                                    "\nargument3=--kwep-config\nargument4=" + root_.File("kwep.config") +
                                    "\nargument5=--db\nargument6=" + root_.File("db/db") + "\n");
    service::ServiceSettings settings;
    settings.root = root_.path();
    settings.programs_folder = fs::path(TRIGGER_AGENT_PROGRAM).parent_path().string();
    control_ = std::make_unique<service::LocalServiceControl>(settings);
    profile_.WriteProfileInt(kRIRurizSection, "Port", port_);
  }
  ~AgentServiceTest() override { control_->Stop(kAgentServiceName); }

  void StartService() {
    ASSERT_EQ(control_->Start(kAgentServiceName).status, service::ServiceStatus::kAccepted);
    ASSERT_TRUE(Eventually([this] { return test::PortAcceptsConnections(port_); }));
  }
  bool LogsIn(const std::string& password) {
    try {
      trigger::KwepConnection("127.0.0.1", port_, trigger::Authorization("u", password.c_str())).close();
      return true;
    } catch (const trigger::TriggerDBException&) {
      return false;
    }
  }

  int port_ = 0;
  std::unique_ptr<service::LocalServiceControl> control_;
};

TEST_F(AgentServiceTest, ClearAllRestartsTheServiceWithoutItsDatabase) {
  StartService();
  Seed(port_, {"T1", "T2"});
  ASSERT_TRUE(fs::exists(root_.File("db/db")));
  auto page = Page(*control_);
  connectAnswer_ = ConnectValues{"127.0.0.1", "u", "pw", port_, false};
  page->OnConnect();
  ASSERT_EQ(page->view().triggers.size(), 2u) << ::testing::PrintToString(Texts(prompt_));

  page->OnClearAll();
  ASSERT_EQ(Texts(prompt_), (std::vector<std::string>{"Are you sure you want to remove ALL triggers?"}));
  EXPECT_TRUE(page->view().triggers.empty());
  EXPECT_TRUE(page->view().details.empty());
  EXPECT_TRUE(page->view().connected);
  EXPECT_EQ(page->view().status, "");
  EXPECT_EQ(control_->Query(kAgentServiceName).status, service::ServiceStatus::kAccepted);
  ASSERT_TRUE(Eventually([this] { return test::PortAcceptsConnections(port_); }));
  trigger::KwepConnection fresh("127.0.0.1", port_, trigger::Authorization("u", "pw"));
  EXPECT_EQ(fresh.fetchAllTriggers(), nullptr);
  EXPECT_FALSE(fs::exists(root_.File("db/db")));
  fresh.close();

  // Without the file: the message with its path, and the service stays
  // stopped.
  prompt_.asked.clear();
  page->OnClearAll();
  ASSERT_EQ(prompt_.asked.size(), 2u);
  EXPECT_EQ(prompt_.asked[1].text,
            "Trigger database file  could not be deleted. Please delete it manually, restart Gateway Agent LDAP "
            "service, then click \"\"Set Default\"\" again. ** File path is : " +
                root_.File("db/db"));
  EXPECT_EQ(control_->Query(kAgentServiceName).status, service::ServiceStatus::kNotRunning);
}

TEST_F(AgentServiceTest, ARemoteAgentHostIsNeverStoppedOrWiped) {
  StartService();
  Seed(port_, {"T1"});
  profile_.WriteProfileString(kRIRurizSection, "Host", "192.0.2.1");
  RIRurizPorts ports = Ports(*control_);
  ports.startupDialog = [](const std::string&) { return true; };
  RIRurizPage page(ports);
  page.Open();
  page.OnClearAll();
  page.OnStartup();
  EXPECT_FALSE(page.ResetTriggerDatabase());
  EXPECT_EQ(Texts(prompt_), (std::vector<std::string>{"Are you sure you want to remove ALL triggers?",
                                                      kNotThisComputer, kNotThisComputer, kNotThisComputer}));
  EXPECT_TRUE(fs::exists(root_.File("db/db")));
  EXPECT_EQ(control_->Query(kAgentServiceName).status, service::ServiceStatus::kAccepted);
}

TEST_F(AgentServiceTest, TheRestartedServiceTakesTheNewPasswordOfTheStartupDialog) {
  StartService();
  ASSERT_TRUE(LogsIn("pw"));
  RIRurizPorts ports = Ports(*control_);
  std::string location;
  ports.startupDialog = [&](const std::string& folder) {
    location = folder;
    AgentStartupModel model(prompt_);
    AgentStartupFields fields;
    fields.location = folder;
    model.Load(fields);
    fields.password = fields.passwordConfirm = "n3w-secret";
    return model.Ok(fields);
  };
  RIRurizPage page(ports);
  page.Open();
  page.OnStartup();
  EXPECT_EQ(location, root_.path());
  EXPECT_TRUE(prompt_.asked.empty()) << ::testing::PrintToString(Texts(prompt_));
  EXPECT_EQ(page.view().status, "");
  ASSERT_TRUE(Eventually([this] { return test::PortAcceptsConnections(port_); }));
  EXPECT_TRUE(LogsIn("n3w-secret"));
  EXPECT_FALSE(LogsIn("pw"));
}

// A frame's bytes as the stand-in's "raw" action takes them.
std::string Escaped(const std::string& bytes) {
  std::string out;
  char hex[5];
  for (unsigned char c : bytes) {
    std::snprintf(hex, sizeof hex, "\\x%02X", c);
    out += hex;
  }
  return out;
}

// Connect against an agent that is silent at the login or after it gives
// the page back within the reply bound with the communication failure; one
// that lists without end is cut at a name it lists again, or at the cap,
// and the page says so and shows what it took.
TEST_F(RIRurizPageTest, ASilentOrEndlessAgentGivesThePageBackWithinItsBounds) {
  bounds_ = trigger::KwepBounds{2000, 300};
  for (const char* script : {"on 12 silence", "on *#2 silence"}) {
    SCOPED_TRACE(script);
    prompt_.asked.clear();
    Agent(sim::parseFaultScript(script));
    auto page = Page();
    const auto start = std::chrono::steady_clock::now();
    Connect(*page);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(page->view().connected);
    EXPECT_FALSE(page->hasConnection());
    ASSERT_FALSE(prompt_.asked.empty());
    // Connected but silent: the reply bound ran out, which is not an agent
    // that cannot be reached.
    EXPECT_EQ(prompt_.asked.back().text, NoAnswerText("127.0.0.1", agent_->port()));
    agent_->stop();
  }

  // Every "next" answers T1 again: the listing ends there.
  trigger::Trigger repeated("T1", trigger::OP_ADD, trigger::EVENT_AFTER, trigger::Action("h", 1, "", "a"),
                            trigger::SCOPE_BASE, "o=corp");
  Agent(sim::parseFaultScript("on 8 raw " + Escaped(sim::triggerReply(repeated))));
  Seed(agent_->port(), {"T0", "T2"});
  prompt_.asked.clear();
  auto looping = Page();
  Connect(*looping);
  EXPECT_EQ(looping->view().triggers, (std::vector<std::string>{"T0", "T1"}));
  EXPECT_EQ(Texts(prompt_), (std::vector<std::string>{
                                "The agent listed the trigger \"T1\" a second time; the list ends before it."}));
  agent_->stop();

  // More names than the cap: the first ones, and a note.
  listingCap_ = 3;
  Agent();
  Seed(agent_->port(), {"A1", "A2", "A3", "A4", "A5"});
  prompt_.asked.clear();
  auto capped = Page();
  Connect(*capped);
  EXPECT_EQ(capped->view().triggers.size(), 3u);
  EXPECT_EQ(Texts(prompt_),
            (std::vector<std::string>{"The agent lists more than 3 triggers; the list shows the first 3."}));
  EXPECT_LE(CountCode(*agent_, trigger::KWEP_FETCH_NEXT), 3);
}

// The listing runs off the calling thread while the page's wait answers:
// the wait sees the status it shows; stopped, the page is not connected
// and the listing's thread ends after the fetch in progress, asking the
// agent nothing more; let run, the wait ends with the whole list.
TEST_F(RIRurizPageTest, TheListingRunsWhileThePageWaitsAndAStopLeavesItNotConnected) {
  Agent(sim::parseFaultScript("on 8 delay 300"));
  Seed(agent_->port(), {"A1", "A2", "A3", "A4", "A5", "A6", "A7", "A8"});
  RIRurizPorts ports = Ports(services_);
  std::vector<std::string> statuses;
  bool stop = true;
  ports.waitListing = [&](const std::string& status, const std::function<bool()>& finished) {
    statuses.push_back(status);
    if (stop) {
      std::this_thread::sleep_for(700ms);
      return finished();
    }
    while (!finished()) std::this_thread::sleep_for(10ms);
    return true;
  };
  RIRurizPage stopped(ports);
  stopped.Open();
  Connect(stopped);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0], "Listing the triggers of RIRuriz at 127.0.0.1:" + std::to_string(agent_->port()) +
                             "... (Esc stops)");
  EXPECT_FALSE(stopped.hasConnection());
  EXPECT_FALSE(stopped.view().connected);
  EXPECT_TRUE(stopped.view().triggers.empty());
  EXPECT_EQ(stopped.view().status, "Not Connected");
  EXPECT_TRUE(prompt_.asked.empty()) << Texts(prompt_).front();
  // The thread asks for at most the fetch in progress after the stop.
  std::this_thread::sleep_for(700ms);
  const int fetched = CountCode(*agent_, trigger::KWEP_FETCH_NEXT);
  EXPECT_LT(fetched, 7);
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(CountCode(*agent_, trigger::KWEP_FETCH_NEXT), fetched);

  stop = false;
  RIRurizPage whole(ports);
  whole.Open();
  Connect(whole);
  EXPECT_TRUE(whole.view().connected);
  EXPECT_EQ(whole.view().triggers.size(), 8u);
  EXPECT_EQ(whole.view().status, "Connected to RIRuriz at 127.0.0.1:" + std::to_string(agent_->port()) + " as u");

  // The agent gone during a later listing: said, and not connected.
  agent_->stop();
  whole.OnConnect();
  EXPECT_FALSE(whole.view().connected);
  EXPECT_EQ(whole.view().status, "Not Connected");
}

}  // namespace
}  // namespace nim::varnel

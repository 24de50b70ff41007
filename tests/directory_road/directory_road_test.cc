// An operator's directory change, made through the trigger agent's
// stand-in, crosses real processes: the directory's DSM host asks nothing
// of the directory until the sync engine has carried the change to store B
// and its verdict has come back; only then does the agent apply it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/free_port.h"
#include "support/road_processes.h"
#include "support/people_directory.h"
#include "support/slapd.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using nim::test::ChildProcess;

const std::string kRoad = ROAD_DIR;

using nim::test::Eventually;
std::string ReadAll(const std::string& path) { return nim::test::ReadFile(path); }

class DirectoryRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    slapd_ = nim::test::PeopleDirectory(NIMBREL_LDAP_SCHEMA);
    trigger_port_ = nim::test::FreeLoopbackPort();

    road_.extra_environment = {"LDAP_PORT=" + std::to_string(slapd_->port()), "LDAP_BASE=o=test",
                               "TRIGGER_PORT=" + std::to_string(trigger_port_)};
    monitor_ = road_.StartMonitor();
    lumbra_ = road_.StartSyncEngine();
    ASSERT_EQ(Control({"init", kRoad + "/lumbra.ini"}), 0) << output_;
    directory_ = road_.StartHost("WOLVIN_L");
    phones_ = road_.StartHost("WOLVIN_B");
    ASSERT_EQ(Control({"start", "WOLVIN_B", kRoad + "/B.ini"}), 0) << output_;
    ASSERT_EQ(Control({"start", "WOLVIN_L", kRoad + "/L.ini"}), 0) << output_ << directory_->Output();
  }

  int Control(std::vector<std::string> args) { return road_.Control(std::move(args)); }

  // Runs the agent over one LDIF file as the user; its output in agent_output_.
  int Agent(const std::string& ldif, const std::string& user, const std::string& password) {
    const std::string file = data_.File("change.ldif");
    std::ofstream(file) << ldif;
    ChildProcess agent({DIRECTORY_AGENT, "--driver", "127.0.0.1:" + std::to_string(trigger_port_), "--ldap",
                        slapd_->Url(), "--user", user, "--password", password, "--timeout", "30000", file},
                       {});
    const int status = agent.Wait(60s);
    agent_output_ = agent.Output();
    return status;
  }

  bool HasEntry(const std::string& dn) { return nim::test::DirectoryHasEntry(*slapd_, dn); }

  nim::test::RoadProcesses road_{{MONITOR_PROGRAM, LUMBRA_PROGRAM, WOLVIN_PROGRAM, ROAD_CONTROLLER}, kRoad};
  nim::test::TempDir& data_ = road_.data();
  const std::string& output_ = road_.output();
  std::string agent_output_;
  std::unique_ptr<nim::test::Slapd> slapd_;
  int trigger_port_ = 0;
  std::unique_ptr<ChildProcess> monitor_;
  std::unique_ptr<ChildProcess> lumbra_;
  std::unique_ptr<ChildProcess> directory_;
  std::unique_ptr<ChildProcess> phones_;
};

TEST_F(DirectoryRoadTest, ADirectoryChangeReachesTheSecondStoreAndTheAgentSeesTheAccept) {
  const std::string ldif =
      "dn: cn=u9,ou=people,o=test\nobjectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\n"
      "objectClass: inetOrgPerson\ncn: u9\nsn: Nine\ntelephoneNumber: 4009\n";
  EXPECT_EQ(Agent(ldif, "cn=writer,o=test", "wpw"), 0) << agent_output_ << directory_->Output();
  EXPECT_NE(agent_output_.find("VERDICT accept"), std::string::npos) << agent_output_;
  EXPECT_NE(agent_output_.find(" applied"), std::string::npos) << agent_output_;
  EXPECT_TRUE(HasEntry("cn=u9,ou=people,o=test"));
  EXPECT_TRUE(Eventually([&] {
    return ReadAll(data_.File("storeB.txt")).find("phone.cn=u9|phone.ext=4009") != std::string::npos;
  })) << ReadAll(data_.File("storeB.txt")) << directory_->Output();
}

TEST_F(DirectoryRoadTest, AChangeTheUserMayNotMakeGoesNowhere) {
  const std::string ldif =
      "dn: cn=u8,ou=people,o=test\nobjectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\n"
      "objectClass: inetOrgPerson\ncn: u8\nsn: Eight\ntelephoneNumber: 4008\n";
  EXPECT_EQ(Agent(ldif, "cn=reader,o=test", "rpw"), 1) << agent_output_;
  EXPECT_NE(agent_output_.find("VERDICT reject"), std::string::npos) << agent_output_;
  EXPECT_FALSE(HasEntry("cn=u8,ou=people,o=test"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ReadAll(data_.File("storeB.txt")).find("u8"), std::string::npos);
}

}  // namespace

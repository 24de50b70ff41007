// An operator's directory change, made through the trigger agent's
// stand-in, crosses real processes: the directory's DSM host asks nothing
// of the directory until the sync engine has carried the change to store B
// and its verdict has come back; only then does the agent apply it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/free_port.h"
#include "support/naming_service.h"
#include "support/people_directory.h"
#include "support/slapd.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using nim::test::ChildProcess;

const std::string kRoad = ROAD_DIR;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Eventually(const std::function<bool()>& holds, std::chrono::milliseconds timeout = 20s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class DirectoryRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    slapd_ = nim::test::PeopleDirectory(NIMBREL_LDAP_SCHEMA);
    trigger_port_ = nim::test::FreeLoopbackPort();

    monitor_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        MONITOR_PROGRAM, "-ORBInitRef", names_.InitRef(), "-L" + data_.File("monitor.log")});
    monitor_->WaitForOutput("Running server: MONITOR_POA", 20s);
    lumbra_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        LUMBRA_PROGRAM, "-ORBInitRef", names_.InitRef(), "-M", "-L" + data_.File("Lumbra.log")});
    lumbra_->WaitForOutput("Running server: ZURA_POA", 20s);
    ASSERT_EQ(Control({"init", kRoad + "/lumbra.ini"}), 0) << output_;
    directory_ = StartHost("WOLVIN_L");
    phones_ = StartHost("WOLVIN_B");
    ASSERT_EQ(Control({"start", "WOLVIN_B", kRoad + "/B.ini"}), 0) << output_;
    ASSERT_EQ(Control({"start", "WOLVIN_L", kRoad + "/L.ini"}), 0) << output_ << directory_->Output();
  }

  std::vector<std::string> Environment() const {
    return {"NIMBREL_DSM_DATA=" + data_.path(), "ROAD_HOME=" + kRoad, "ROAD_DATA=" + data_.path(),
            "LDAP_PORT=" + std::to_string(slapd_->port()), "LDAP_BASE=o=test", "TRIGGER_PORT=" + std::to_string(trigger_port_)};
  }

  std::unique_ptr<ChildProcess> StartHost(const std::string& name) {
    auto host = std::make_unique<ChildProcess>(
        std::vector<std::string>{WOLVIN_PROGRAM, "-ORBInitRef", names_.InitRef(), "-M", "-s" + name}, Environment());
    host->WaitForOutput("Running server: " + name, 20s);
    return host;
  }

  int Control(std::vector<std::string> args) {
    args.insert(args.begin(), {ROAD_CONTROLLER, "-ORBInitRef", names_.InitRef()});
    ChildProcess controller(args, Environment());
    const int status = controller.Wait(60s);
    output_ = controller.Output();
    return status;
  }

  // Runs the agent over one LDIF file as the user; its output in output_.
  int Agent(const std::string& ldif, const std::string& user, const std::string& password) {
    const std::string file = data_.File("change.ldif");
    std::ofstream(file) << ldif;
    ChildProcess agent({DIRECTORY_AGENT, "--driver", "127.0.0.1:" + std::to_string(trigger_port_), "--ldap",
                        slapd_->Url(), "--user", user, "--password", password, "--timeout", "30000", file},
                       {});
    const int status = agent.Wait(60s);
    output_ = agent.Output();
    return status;
  }

  bool HasEntry(const std::string& dn) { return nim::test::DirectoryHasEntry(*slapd_, dn); }

  nim::test::NamingService names_;
  nim::test::TempDir data_;
  std::unique_ptr<nim::test::Slapd> slapd_;
  int trigger_port_ = 0;
  std::unique_ptr<ChildProcess> monitor_;
  std::unique_ptr<ChildProcess> lumbra_;
  std::unique_ptr<ChildProcess> directory_;
  std::unique_ptr<ChildProcess> phones_;
  std::string output_;
};

TEST_F(DirectoryRoadTest, ADirectoryChangeReachesTheSecondStoreAndTheAgentSeesTheAccept) {
  const std::string ldif =
      "dn: cn=u9,ou=people,o=test\nobjectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\n"
      "objectClass: inetOrgPerson\ncn: u9\nsn: Nine\ntelephoneNumber: 4009\n";
  EXPECT_EQ(Agent(ldif, "cn=writer,o=test", "wpw"), 0) << output_ << directory_->Output();
  EXPECT_NE(output_.find("VERDICT accept"), std::string::npos) << output_;
  EXPECT_NE(output_.find(" applied"), std::string::npos) << output_;
  EXPECT_TRUE(HasEntry("cn=u9,ou=people,o=test"));
  EXPECT_TRUE(Eventually([&] {
    return ReadAll(data_.File("storeB.txt")).find("phone.cn=u9|phone.ext=4009") != std::string::npos;
  })) << ReadAll(data_.File("storeB.txt")) << directory_->Output();
}

TEST_F(DirectoryRoadTest, AChangeTheUserMayNotMakeGoesNowhere) {
  const std::string ldif =
      "dn: cn=u8,ou=people,o=test\nobjectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\n"
      "objectClass: inetOrgPerson\ncn: u8\nsn: Eight\ntelephoneNumber: 4008\n";
  EXPECT_EQ(Agent(ldif, "cn=reader,o=test", "rpw"), 1) << output_;
  EXPECT_NE(output_.find("VERDICT reject"), std::string::npos) << output_;
  EXPECT_FALSE(HasEntry("cn=u8,ou=people,o=test"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ReadAll(data_.File("storeB.txt")).find("u8"), std::string::npos);
}

}  // namespace

// The administration service as a process: its install step, its start-up
// against a naming service, and its managers over CORBA.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "admin/admin_idl.h"
#include "orb/naming.h"
#include "support/child_process.h"
#include "support/naming_service.h"
#include "support/temp_dir.h"
#include "support/test_orb.h"

namespace nim::admin {
namespace {

namespace fs = std::filesystem;
using nim::test::ChildProcess;
using nim::test::NamingService;
using nim::test::ReadFile;
using nim::test::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Runs the real service program as a child process against a private naming service, data source
// folder and root folder. A test calls Install() first if the service is to find its database,
// then Start(), and waits for the "Running server" output before it resolves a name.
class OstrelProcessTest : public ::testing::Test {
 protected:
  OstrelProcessTest() : dir_("ostrel") {
    fs::create_directories(dir_.File("odbc"));
    fs::create_directories(Root());
  }
  std::string Root() const { return dir_.File("root"); }
  std::string LogPath() const { return dir_.File("ostrel.log"); }
  std::vector<std::string> Env() const {
    // These variables point ODBC and the service at the test's own folders, so the machine's data
    // sources play no part.
    return {"ODBCSYSINI=" + dir_.File("odbc"), "ODBCINI=" + dir_.File("user-odbc.ini"), "NIMBREL_HOME=" + Root()};
  }
  // Installs the database with a first profile whose password comes on standard input.
  void Install() {
    // The carriage return, the empty field between the bars and the blank line are deliberate. A
    // successful login later returns exactly "Admin=1", "a", "b", "c", so line ends and bars both
    // separate rights and empty ones are dropped.
    std::ofstream(dir_.File("rights.txt")) << "Admin=1\r\na|b||c\n\n";
    // The shell is needed for the pipe that supplies the password on standard input. The paths
    // stand in single quotes, so they must not contain one themselves.
    const std::string command = "printf 'first pw\\n' | '" + std::string(OSTREL_INSTALL) + "' '" + Root() +
                                "' --first-user admin --rights '" + dir_.File("rights.txt") + "'";
    ChildProcess install({"/bin/sh", "-c", command}, Env());
    ASSERT_EQ(install.Wait(60s), 0) << install.Output();
  }
  std::unique_ptr<ChildProcess> Start(std::vector<std::string> extra = {}) {
    // The log path follows -L without a space, as one argument; extra options such as "-sADM" go
    // at the end.
    std::vector<std::string> argv = {OSTREL_PROGRAM, "-ORBInitRef", names_.InitRef(), "-L" + LogPath()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<ChildProcess>(argv, Env());
  }
  CORBA::Object_ptr Resolve(const std::string& name) {
    CORBA::Object_var obj = nim::test::Resolve(names_.Corbaloc());
    CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(obj);
    // The caller owns the returned reference, which is why the tests put it in an Object_var at
    // once. A name that is not bound raises NotFound.
    return orb::ResolveName(context.in(), name);
  }

  TempDir dir_;
  NamingService names_;
};

Nim::UserProfile Profile(const char* user, const char* pwd) {
  Nim::UserProfile p;
  p.user = user;
  p.pwd = pwd;
  p.rights.length(1);
  // The marker shows what login does with the rights: success replaces it by the stored rights,
  // and a refusal leaves it in place.
  p.rights[0] = "sent";
  p.bDirty = false;
  p.bDeleted = false;
  return p;
}

std::vector<std::string> Rights(const Nim::UserProfile& p) {
  std::vector<std::string> out;
  for (CORBA::ULong i = 0; i < p.rights.length(); ++i) out.emplace_back(p.rights[i].in());
  return out;
}

TEST_F(OstrelProcessTest, ServesItsFiveManagersUnderTheNamedPoa) {
  Install();
  auto ostrel = Start({"-sADM"});
  // The names are resolved only after this output, since the process needs time to start and bind
  // its managers.
  ostrel->WaitForOutput("Running server: ADM", 30s);

  Nim::SecurityMgr_var security = Nim::SecurityMgr::_narrow(CORBA::Object_var(Resolve("SecurityMgr")));
  Nim::ConfigMgr_var config = Nim::ConfigMgr::_narrow(CORBA::Object_var(Resolve("ConfigMgr")));
  Nim::DeviceMgr_var device = Nim::DeviceMgr::_narrow(CORBA::Object_var(Resolve("DeviceMgr")));
  Nim::MapMgr_var map = Nim::MapMgr::_narrow(CORBA::Object_var(Resolve("MapMgr")));
  // The scheduler is bound as "SchedMgr", which differs from the name of its interface.
  Nim::GWScheduler_var scheduler = Nim::GWScheduler::_narrow(CORBA::Object_var(Resolve("SchedMgr")));
  for (CORBA::Object_ptr obj : {static_cast<CORBA::Object_ptr>(security.in()), static_cast<CORBA::Object_ptr>(config.in()),
                                static_cast<CORBA::Object_ptr>(device.in()), static_cast<CORBA::Object_ptr>(map.in()),
                                static_cast<CORBA::Object_ptr>(scheduler.in())}) {
    // Narrowing gives nil when an object does not have the expected interface, so this also
    // catches a manager bound under another one's name.
    ASSERT_FALSE(CORBA::is_nil(obj));
  }
  // A fresh database defines no engines; the scheduler holds no events.
  EXPECT_EQ(Nim::SESeq_var(config->ListDefinedSE())->length(), 0u);
  EXPECT_TRUE(device->isResetFlag());
  EXPECT_EQ(Nim::GWEventSeq_var(scheduler->listEvents())->length(), 0u);

  // The first profile from the install step logs in over CORBA.
  struct Case {
    const char* user;
    const char* pwd;
    bool ok;
  } cases[] = {{"admin", "first pw", true}, {"Admin", "first pw", false}, {"admin", "first", false}, {"", "", false}};
  for (const Case& c : cases) {
    Nim::UserProfile p = Profile(c.user, c.pwd);
    EXPECT_EQ(security->login(p), c.ok) << c.user << "/" << c.pwd;
    EXPECT_STREQ(p.user.in(), c.user);
    const std::vector<std::string> want = c.ok ? std::vector<std::string>{"Admin=1", "a", "b", "c"} : std::vector<std::string>{"sent"};
    EXPECT_EQ(Rights(p), want);
  }
  Nim::UserProfileSeq_var listed = security->listProfiles();
  ASSERT_EQ(listed->length(), 1u);
  // The listing gives the profile with an empty password field.
  EXPECT_STREQ(listed[0].pwd.in(), "");

  // The database goes away: listing fails loudly, the service goes on.
  Nim::GWTypeDef def;
  def.typeName = "person";
  def.version = "1";
  def.nativeType = def.nativeVersion = def.owner = "";
  def.bDirty = def.bDeleted = false;
  ASSERT_TRUE(map->SetGWType(def));
  const std::string db = Root() + "/Varnel.mdb";
  fs::rename(db, db + ".away");
  EXPECT_THROW(Nim::GWTypeDefSeq_var list = map->ListGWTypes(), CORBA::PERSIST_STORE);
  // Trying to open the absent database may leave a new, empty file under its name, which is
  // cleared before the real one returns. When there is no such file, remove does nothing and does
  // not fail.
  fs::remove(db);
  fs::rename(db + ".away", db);
  // The same process answers again without a restart, and the type stored before the rename is
  // still there.
  EXPECT_EQ(Nim::GWTypeDefSeq_var(map->ListGWTypes())->length(), 1u);
  Nim::UserProfile again = Profile("admin", "first pw");
  EXPECT_TRUE(security->login(again));

  // The log is read only after the process has ended, when it has no more lines to write.
  ASSERT_EQ(ostrel->Stop(), 0) << ostrel->Output();
  std::istringstream lines(ReadFile(LogPath()));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    // The log file's own banner is no record.
    if (line.empty() || line.rfind("*****", 0) == 0) continue;
    ++count;
    // The records name VODUD as their source even though the server was started as ADM, so the -s
    // option does not change it.
    EXPECT_THAT(line, ::testing::ContainsRegex(R"(\|VODUD\|VODUD\|TID:[0-9]+$)"));
  }
  EXPECT_THAT(ReadFile(LogPath()), HasSubstr(" Running server: ADM|VODUD|VODUD|"));
  // Without this check the loop above would also pass on an empty log.
  EXPECT_GT(count, 3);
}

TEST_F(OstrelProcessTest, WithoutItsDatabaseItBindsNothingAndExits) {
  // Install() is left out, so the root folder holds no database when the service starts.
  auto ostrel = Start();
  ASSERT_EQ(ostrel->Wait(30s), 1) << ostrel->Output();
  const std::string log = ReadFile(LogPath());
  EXPECT_THAT(log, HasSubstr("Varnel.mdb file is missing."));
  EXPECT_THAT(log, HasSubstr("ODBC configuration error...exiting!"));
  // The cause has to be logged before the decision to exit.
  EXPECT_LT(log.find("Varnel.mdb file is missing."), log.find("ODBC configuration error...exiting!"));
  EXPECT_THAT(log, HasSubstr("|VODUD|VODUD|"));
  for (const char* name : {"SecurityMgr", "ConfigMgr", "DeviceMgr", "MapMgr", "SchedMgr"}) {
    // The naming service is still running, so NotFound means that the name was not bound, not that
    // nobody answered.
    EXPECT_THROW(CORBA::Object_var obj = Resolve(name), CosNaming::NamingContext::NotFound) << name;
  }
}

TEST_F(OstrelProcessTest, WithoutSOptionThePoaIsVodudAndAFirstProfileIsAddedOnce) {
  Install();
  // A second first profile is refused: the database has one.
  const std::string command = "printf 'x\\n' | '" + std::string(OSTREL_INSTALL) + "' '" + Root() +
                              "' --first-user other --rights '" + dir_.File("rights.txt") + "'";
  ChildProcess again({"/bin/sh", "-c", command}, Env());
  EXPECT_EQ(again.Wait(60s), 1);
  EXPECT_THAT(again.Output(), HasSubstr("already has user profiles"));

  auto ostrel = Start();
  ostrel->WaitForOutput("Running server: VODUD", 30s);
  Nim::SecurityMgr_var security = Nim::SecurityMgr::_narrow(CORBA::Object_var(Resolve("SecurityMgr")));
  Nim::UserProfileSeq_var listed = security->listProfiles();
  ASSERT_EQ(listed->length(), 1u);
  // The refused second install left the first profile in place and did not add "other".
  EXPECT_STREQ(listed[0].user.in(), "admin");
}

}  // namespace
}  // namespace nim::admin

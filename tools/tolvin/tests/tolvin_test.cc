// Tolvin: the real program over a registry file of its own, and the write
// failures over the registry in memory.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "registry/registry.h"
#include "support/program_run.h"
#include "support/temp_dir.h"
#include "tolvin.h"

namespace nim::tolvin {
namespace {

using nim::registry::FileRegistry;
using nim::registry::QueryStatus;
using nim::registry::Value;
using nim::registry::ValueType;

const char kServices[] = "SYSTEM\\CurrentControlSet\\Services";
// RunTolvin prints this line before it looks at its arguments, so each expected output starts with
// it, refusals and failures included.
const char kHead[] = "SRVANY Service Registration Utility\n";

// Runs the built program as a child process and checks its work through store_. Both use the
// registry file in dir_: the child is pointed there by NIMBREL_HOME, while store_ opens it by
// path, so every test has a registry of its own.
class TolvinProcessTest : public ::testing::Test {
 protected:
  // Mailer starts without a Parameters key and Engine with one that already holds a value, so the
  // tests cover both making the key and adding to it.
  void SetUp() override {
    ASSERT_TRUE(store_.CreateKey(std::string(kServices) + "\\Mailer", ""));
    // A key below a service, which a service name must not reach.
    ASSERT_TRUE(store_.CreateKey(std::string(kServices) + "\\Mailer\\Sub", ""));
    ASSERT_TRUE(store_.CreateKey(std::string(kServices) + "\\Engine\\Parameters", ""));
    ASSERT_TRUE(store_.SetString(std::string(kServices) + "\\Engine\\Parameters", "AppDirectory", "/opt/nimbrel"));
  }
  // Takes the arguments by value because the program's path has to go in front of them.
  nim::test::ProgramRun Run(std::vector<std::string> args) {
    args.insert(args.begin(), TOLVIN_PROGRAM);
    return nim::test::RunProgram(args, {"NIMBREL_HOME=" + dir_.path()});
  }
  // The value as stored, or the query's status as text.
  std::string Stored(const std::string& service, const std::string& name) {
    // A failed query comes back as text that no case expects, so the caller's comparison fails and
    // shows the status. ASSERT macros can't be used here, since they need a function returning
    // void.
    Value value;
    const QueryStatus status =
        store_.QueryValue(std::string(kServices) + "\\" + service + "\\Parameters", name, 4096, &value);
    if (status != QueryStatus::kOk) return "<status " + std::to_string(static_cast<int>(status)) + ">";
    EXPECT_EQ(value.type, ValueType::kString);
    return value.data;
  }

  // dir_ must stay declared before store_: members are initialized in this order, and store_ takes
  // its path from dir_.
  nim::test::TempDir dir_{"tolvin"};
  FileRegistry store_{dir_.File("registry.ini")};
};

TEST_F(TolvinProcessTest, WritesTheValueUnderTheServicesParameters) {
  // Order matters for Mailer: the first case makes its Parameters key and the second finds it
  // there. The values cover spaces and equals signs, an empty string, and leading, doubled and
  // trailing blanks, which must be stored untrimmed.
  const struct {
    const char* service;
    const char* name;
    const char* value;
  } cases[] = {
      {"Mailer", "Application", "/opt/nimbrel/bin/Ostrel -ORBInitRef NameService=corbaloc::h:10013/NameService"},
      {"Mailer", "AppParameters", ""},
      {"Engine", "AppParameters", "  two  blanks  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const nim::test::ProgramRun run = Run({c.service, c.name, c.value});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    // No double quote closes the value.
    EXPECT_EQ(run.out, std::string(kHead) + "Service parameter \"" + c.name + "\" set to \"" + c.value +
                           " for service \"" + c.service + "\".\n");
    EXPECT_EQ(Stored(c.service, c.name), c.value);
  }
  // An empty value is a string of one NUL.
  Value empty;
  // A size of 1 is enough for this query, where Stored passes 4096.
  ASSERT_EQ(store_.QueryValue(std::string(kServices) + "\\Mailer\\Parameters", "AppParameters", 1, &empty),
            QueryStatus::kOk);
  EXPECT_EQ(registry::StoredSize(empty), 1u);
  // Parameters existed for Engine: its other value stays.
  EXPECT_EQ(Stored("Engine", "AppDirectory"), "/opt/nimbrel");
  // Read again after the loop: writing AppParameters into the same key must not have disturbed the
  // value written first.
  EXPECT_EQ(Stored("Mailer", "Application"), cases[0].value);
}

TEST_F(TolvinProcessTest, RefusalsLeaveTheRegistryAsItWas) {
  // Comparing the whole file also catches side effects no single query would look for, such as an
  // empty Parameters key left behind by a refused call.
  const std::string before = nim::test::ReadFile(store_.path());
  // Too few arguments exit with 1 before any key is looked at; a bad service exits with 2.
  // Mailer\Sub does exist as a key, so an existence check alone would accept it, and it is the
  // backslash that gets it refused. Likewise the empty name would otherwise lead to Services
  // itself.
  const struct {
    const char* what;
    std::vector<std::string> args;
    int exitCode;
    std::string out;
  } cases[] = {
      {"two arguments", {"Mailer", "Application"}, 1,
       "Usage: \n    Tolvin <svc> <param-name> <value>\nBe sure to enclose the value in quotes if it contains "
       "spaces!\n"},
      {"no argument", {}, 1,
       "Usage: \n    Tolvin <svc> <param-name> <value>\nBe sure to enclose the value in quotes if it contains "
       "spaces!\n"},
      {"a service without key", {"svc", "Application", "x"}, 2,
       "Failed to open registry key (read/write) for service: svc\n"},
      {"an empty service name", {"", "Application", "x"}, 2,
       "Failed to open registry key (read/write) for service: \n"},
      {"a path for a service", {"Mailer\\Sub", "Application", "x"}, 2,
       "Failed to open registry key (read/write) for service: Mailer\\Sub\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const nim::test::ProgramRun run = Run(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.out, kHead + c.out);
    EXPECT_EQ(nim::test::ReadFile(store_.path()), before);
  }
}

// The key checks run from the top down and stop at the first one missing, here Services. The empty
// list of subkeys at the end shows that the missing level wasn't made along the way.
TEST(TolvinTest, WithoutTheServicesKeyNothingIsOpened) {
  registry::MemoryRegistry store;
  ASSERT_TRUE(store.CreateKey("SYSTEM\\CurrentControlSet", ""));
  std::ostringstream out;
  EXPECT_EQ(RunTolvin({"svc", "a", "b"}, store, out), kExitNotWritten);
  EXPECT_EQ(out.str(), std::string(kHead) + "Failed to open registry key (read/write) for service: svc\n");
  EXPECT_TRUE(store.SubKeys("SYSTEM\\CurrentControlSet").empty());
}

// RunTolvin makes the Parameters key and then sets the value, and either step can fail. Both end
// in the same message and exit code, so one loop covers them.
TEST(TolvinTest, AWriteThatFailsIsReported) {
  for (const bool keyFails : {true, false}) {
    SCOPED_TRACE(keyFails ? "Parameters cannot be made" : "the value cannot be written");
    registry::MemoryRegistry store;
    ASSERT_TRUE(store.CreateKey(std::string(kServices) + "\\svc", ""));
    if (keyFails) {
      // Switched on only after the service's key has been made above, since the setup uses
      // CreateKey too.
      store.FailKeyCreation(true);
    } else {
      store.FailValueWrites("Application");
    }
    std::ostringstream out;
    EXPECT_EQ(RunTolvin({"svc", "Application", "/bin/x y"}, store, out), kExitNotWritten);
    // Unlike the success line, this one does close the quote after the value, and it names the
    // value rather than the parameter.
    EXPECT_EQ(out.str(), std::string(kHead) +
                             "Failed to write SRVANY parameter \"/bin/x y\" to registry for service \"svc\".\n");
    Value value;
    // Only success is ruled out, as the two cases may fail differently: in one the Parameters key
    // was never made, in the other the key is there without the value.
    EXPECT_NE(store.QueryValue(std::string(kServices) + "\\svc\\Parameters", "Application", 4096, &value),
              QueryStatus::kOk);
  }
}

}  // namespace
}  // namespace nim::tolvin

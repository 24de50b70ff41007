// Reading the DSM's configuration text, its subscriptions, and the masked
// copy written when the driver fails to load.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/dsm_fixture.h"
#include "dsmhost/dsm_configuration.h"
#include "support/temp_dir.h"

using nim::protocol::CWinConfigEx;

namespace nim::dsmhost::test {
namespace {

// Feeds small configuration texts to ReadConfigurationData and checks what ends up in the store
// and in the log. Each test that reads a text fills a fresh CWinConfigEx, which is then queried
// directly or handed on to ReadSubscriptions or MaskedConfiguration. LogRecorder is created before
// the read, so that the warnings raised during it are captured. The remaining tests call name and
// line helpers that need no store.
Nim::SeqStr Lines(std::initializer_list<const char*> lines) {
  return SeqStrOf(std::vector<std::string>(lines.begin(), lines.end()));
}

TEST(DsmConfigurationTest, ConfigurationTextIsReadLineByLine) {
  LogRecorder log;
  CWinConfigEx store(nullptr, 2);
  // Orphan=1 comes before any section header and is dropped. Under [_Root_], "=x" has no key and
  // "NoEquals" no separator, so both are reported as malformed, and the lines after them are still
  // read.
  ReadConfigurationData(Lines({"Orphan=1", "", "[_Root_]", "=x", "NoEquals", "Empty=",
                               "Spaced=  a b  ", "DSMID=D1", "[_Subscriptions_]", "User=*",
                               "Group=master"}),
                        store);
  EXPECT_TRUE(log.Contains("Receiving Configuration Data in SE format"));
  EXPECT_TRUE(log.Contains("DSM Configuration Data missing section name, ignored: Orphan=1"));
  EXPECT_EQ(log.LevelOf("missing section name"), 2);
  EXPECT_TRUE(log.Contains("DSM Configuration item format invalid: =x"));
  EXPECT_TRUE(log.Contains("DSM Configuration item format invalid: NoEquals"));
  // A key with nothing after "=" is stored as an empty value, so the caller's default is not used;
  // a dropped key such as Orphan does yield the default.
  EXPECT_EQ(store.GetString("_Root_", "Empty", "default"), "");
  EXPECT_EQ(store.GetString("_Root_", "Spaced", ""), "  a b  ");
  // Section and key are both found whatever their case.
  EXPECT_EQ(store.GetString("_root_", "dsmid", ""), "D1");
  EXPECT_EQ(store.GetString("_Root_", "Orphan", "none"), "none");

  // Group comes back first although the text lists User first, so callers cannot rely on the order
  // of the text. The constraint "*" becomes an empty string.
  const Nim::SubscriptionSeq subscriptions = ReadSubscriptions(store);
  ASSERT_EQ(subscriptions.length(), 2u);
  EXPECT_STREQ(subscriptions[0].gwTypeName, "Group");
  EXPECT_STREQ(subscriptions[0].Constraints, "master");
  EXPECT_STREQ(subscriptions[1].gwTypeName, "User");
  EXPECT_STREQ(subscriptions[1].Constraints, "");
}

TEST(DsmConfigurationTest, ASingleLineIsTheStoresExportFormat) {
  LogRecorder log;
  CWinConfigEx store(nullptr, 2);
  // One element holding the whole text selects the other format: tabs part section, key and value,
  // and a newline ends each entry. The eleven separate lines of the test above were read as SE
  // format.
  ReadConfigurationData(Lines({"_Root_\tDSMID\tD9\n_Protocol_\tDriver\tstubdriver\n"}), store);
  EXPECT_TRUE(log.Contains("Receiving Configuration Data in CWinConfigEx format"));
  EXPECT_EQ(store.GetString("_Root_", "DSMID", ""), "D9");
  EXPECT_EQ(store.GetString("_Protocol_", "Driver", ""), "stubdriver");
}

struct DriverCase {
  const char* driver;
  bool directory;
};

class DirectoryDriverTable : public ::testing::TestWithParam<DriverCase> {};

TEST_P(DirectoryDriverTable, OnlyTheDirectoryDriverWritesBackByDefault) {
  EXPECT_EQ(IsDirectoryDriver(GetParam().driver), GetParam().directory) << GetParam().driver;
}

// The match ignores case, folder (with either slash), a "lib" prefix and the extension, but the
// remaining name must be equal: "trellumx.dll" is refused.
INSTANTIATE_TEST_SUITE_P(
    Names, DirectoryDriverTable,
    ::testing::Values(DriverCase{"trellum.dll", true}, DriverCase{"TRELLUM.DLL", true},
                      DriverCase{"C:\\Nimbrel\\Trellum.dll", true}, DriverCase{"libtrellum.so", true},
                      DriverCase{"/opt/nimbrel/libTrellum.so", true}, DriverCase{"trellum", true},
                      DriverCase{"kestra.dll", false}, DriverCase{"trellumx.dll", false},
                      DriverCase{"", false}));

TEST(DsmConfigurationTest, TheDiagnosisCopyMasksEverySecret) {
  CWinConfigEx store(nullptr, 2);
  ReadConfigurationData(
      Lines({"[_Root_]", "DSMID=D1", "[Connection]", "Host=ldap.example.com", "Password=hunter2",
             "AdminPwd=hunter3", "@Bind=5e3a9f", "PrivateKey=k3y", "Cipher=3des:abc",
             "ConnectString=DSN=x;UID=admin;PWD=hunter4;Port=1", "[_variables_]",
             "secretToken=t0k"}),
      store);
  const std::string text = MaskedConfiguration(store);
  // The values are searched for in the whole text, so a secret that leaked under another key or
  // section would be found too.
  for (const char* secret : {"hunter2", "hunter3", "5e3a9f", "k3y", "abc", "hunter4", "t0k"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  }
  EXPECT_NE(text.find("[Connection]"), std::string::npos);
  EXPECT_NE(text.find("Host=ldap.example.com"), std::string::npos);
  // Inside a connection string only the PWD part is replaced. The mask is eight asterisks for the
  // seven characters of hunter4, so it does not show the secret's length.
  EXPECT_NE(text.find("ConnectString=DSN=x;UID=admin;PWD=********;Port=1"), std::string::npos);
  EXPECT_NE(text.find("DSMID=D1"), std::string::npos);
}

// A line the text cannot place is quoted in a warning that also goes to the
// monitor: the key is named, a secret value never is.
TEST(DsmConfigurationTest, WarningsQuoteLinesWithTheirSecretsMasked) {
  LogRecorder log;
  CWinConfigEx store(nullptr, 2);
  // The first three lines precede any section, and that is reported before their format is looked
  // at: "Password y2" gets the missing section warning although it also lacks "=". A space or a
  // colon after a secret's key is enough for the rest to be masked.
  ReadConfigurationData(Lines({"Password=x1", "Password y2", "Connect=DSN=x;PWD=v5", "[Connection]", "AdminPwd z3",
                               "Secret: w4", "Host h"}),
                        store);
  for (const char* secret : {"x1", "y2", "z3", "w4", "v5"}) {
    EXPECT_FALSE(log.Contains(secret)) << secret;
  }
  EXPECT_TRUE(log.Contains("DSM Configuration Data missing section name, ignored: Password=********"));
  EXPECT_TRUE(log.Contains("DSM Configuration Data missing section name, ignored: Password ********"));
  EXPECT_TRUE(log.Contains("DSM Configuration item format invalid: AdminPwd ********"));
  EXPECT_TRUE(log.Contains("DSM Configuration item format invalid: Secret: ********"));
  EXPECT_TRUE(log.Contains("DSM Configuration Data missing section name, ignored: Connect=DSN=x;PWD=********"));
  EXPECT_TRUE(log.Contains("DSM Configuration item format invalid: Host h"));
  EXPECT_EQ(MaskedConfigurationLine("NoSeparator"), "NoSeparator");
  EXPECT_EQ(MaskedConfigurationLine("=x"), "=x");
  EXPECT_EQ(MaskedConfigurationLine("@Bind=5e3a"), "@Bind=********");
}

TEST(DsmConfigurationTest, TheDiagnosisFileNameCannotLeaveItsFolder) {
  EXPECT_EQ(DiagnosisFilePath("/tmp/x", "DSM-1_a"), "/tmp/x/DSM-1_a_load_failed.ini");
  // Each character of "../../" becomes one underscore, six in all, and the slash before passwd a
  // seventh, so no separator from the id is left in the path.
  EXPECT_EQ(DiagnosisFilePath("/tmp/x", "../../etc/passwd"), "/tmp/x/______etc_passwd_load_failed.ini");
  EXPECT_EQ(DiagnosisFilePath("/tmp/x", ""), "/tmp/x/unknown_load_failed.ini");
}

}  // namespace
}  // namespace nim::dsmhost::test

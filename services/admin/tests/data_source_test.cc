#include "admin/db/data_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace nim::admin {
namespace {

namespace fs = std::filesystem;
using nim::test::ChildProcess;
using nim::test::ReadFile;
using nim::test::TempDir;

// One private ODBC configuration and installation root per test; every
// check runs in a child process, since the driver manager reads its
// configuration once per process.
class DataSourceCheckTest : public ::testing::Test {
 protected:
  DataSourceCheckTest() : dir_("admin-dsn") {
    fs::create_directories(OdbcFolder());
    fs::create_directories(Root());
  }
  std::string OdbcFolder() const { return dir_.File("odbc"); }
  std::string Root() const { return dir_.File("root"); }
  std::string OdbcIni() const { return OdbcFolder() + "/odbc.ini"; }
  std::vector<std::string> Env() const {
    // ODBCINI points at a file of its own so the user's data sources stay out.
    return {"ODBCSYSINI=" + OdbcFolder(), "ODBCINI=" + dir_.File("user-odbc.ini"), "NIMBREL_HOME=" + Root()};
  }

  // Runs a program to its end; returns its output, with its exit status in `status`.
  std::string Run(std::vector<std::string> argv, int* status = nullptr) {
    ChildProcess child(std::move(argv), Env());
    const int rc = child.Wait(std::chrono::seconds(60));
    if (status) *status = rc;
    return child.Output();
  }
  std::string Check(const std::string& folder) { return Run({DATASOURCE_PROBE, folder}); }

  TempDir dir_;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(DataSourceCheckTest, AMissingDatabaseFailsBeforeAnyOdbcCall) {
  const std::string out = Check(Root());
  EXPECT_TRUE(Has(out, "CHECK=0")) << out;
  EXPECT_TRUE(Has(out, "*** Checking database on: " + Root() + "/Varnel.mdb")) << out;
  EXPECT_TRUE(Has(out, "Varnel.mdb file is missing.")) << out;
  // With no data source at all an ODBC pass would have written one.
  EXPECT_FALSE(fs::exists(OdbcIni()));
  EXPECT_FALSE(Has(out, "ODBC ERROR")) << out;
}

TEST_F(DataSourceCheckTest, InstallCreatesDatabaseTablesAndDataSourceOnce) {
  int status = -1;
  const std::string installed = Run({OSTREL_INSTALL}, &status);
  ASSERT_EQ(status, 0) << installed;
  const std::string database = Root() + "/Varnel.mdb";
  ASSERT_TRUE(fs::exists(database)) << installed;
  EXPECT_EQ(fs::status(database).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string ini = ReadFile(OdbcIni());
  EXPECT_TRUE(Has(ini, "[VARNEL]")) << ini;
  EXPECT_TRUE(Has(ini, "Driver=SQLite3") || Has(ini, "Driver = SQLite3")) << ini;
  EXPECT_TRUE(Has(ini, database)) << ini;
  EXPECT_TRUE(Has(ini, "JournalMode")) << ini;
  EXPECT_TRUE(Has(ini, "Timeout")) << ini;
  EXPECT_TRUE(Has(ReadFile(OdbcFolder() + "/odbcinst.ini"), "[SQLite3]"));
  EXPECT_EQ(fs::status(OdbcIni()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A second check finds the data source and writes nothing.
  const std::string out = Check(Root());
  EXPECT_TRUE(Has(out, "CHECK=1")) << out;
  EXPECT_EQ(ReadFile(OdbcIni()), ini);
  // Installing again leaves database and data source alone.
  ASSERT_EQ((Run({OSTREL_INSTALL}, &status), status), 0);
  EXPECT_EQ(ReadFile(OdbcIni()), ini);

  // The data source reaches every table.
  const std::string read = Run({DATASOURCE_PROBE, "--read", "Configurations", "Configurations_DSM", "DSInfo", "DSTypes",
                                "DeviceProtocol", "SE", "reftab", "GWTypeDefs", "GWAttributes", "MailTargets",
                                "GWMessages", "SEC", "GWEvents", "GWEventGroups", "GWEventItems"});
  EXPECT_TRUE(Has(read, "READ=1")) << read;

  // The console's macro database beside it, private too, with its own data source.
  const std::string macros = Root() + "/Macros.mdb";
  ASSERT_TRUE(fs::exists(macros)) << installed;
  EXPECT_EQ(fs::status(macros).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(Has(ini, "[ZEVAZAVURI]")) << ini;
  EXPECT_TRUE(Has(ini, macros)) << ini;
  const std::string macroRead =
      Run({DATASOURCE_PROBE, "--read-dsn", "ZEVAZAVURI", "Profiles", "ProfileItem", "Arguments"});
  EXPECT_TRUE(Has(macroRead, "READ=1")) << macroRead;
}

// Without a root (no argument, no NIMBREL_HOME) the install prints its
// usage and writes neither a database nor a data source.
TEST_F(DataSourceCheckTest, InstallWithoutARootChangesNothing) {
  ASSERT_EQ(std::getenv("NIMBREL_HOME"), nullptr) << "the test runs without an installation root of its own";
  const std::string programs = fs::path(OSTREL_INSTALL).parent_path().string();
  const bool had_database = fs::exists(programs + "/Varnel.mdb");
  ChildProcess child({OSTREL_INSTALL}, {"ODBCSYSINI=" + OdbcFolder(), "ODBCINI=" + dir_.File("user-odbc.ini")});
  EXPECT_EQ(child.Wait(std::chrono::seconds(60)), 2);
  EXPECT_TRUE(Has(child.Output(), "usage: ostrel_install [ROOT]")) << child.Output();
  EXPECT_FALSE(fs::exists(OdbcIni()));
  EXPECT_FALSE(fs::exists(dir_.File("user-odbc.ini")));
  if (!had_database) {
    EXPECT_FALSE(fs::exists(programs + "/Varnel.mdb"));
  }
  EXPECT_FALSE(fs::exists(Root() + "/Varnel.mdb"));
}

TEST_F(DataSourceCheckTest, InstallRecoversFromAKilledInstallAndRefusesUnsafePaths) {
  // What an install killed while it built the tables leaves behind.
  dir_.Write("root/Varnel.mdb.installing", "half a database");
  int status = -1;
  std::string out = Run({OSTREL_INSTALL, Root()}, &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_FALSE(fs::exists(Root() + "/Varnel.mdb.installing"));
  EXPECT_FALSE(fs::exists(Root() + "/Varnel.mdb.installing-journal"));
  const std::string read = Run({DATASOURCE_PROBE, "--read", "GWEventItems"});
  EXPECT_TRUE(Has(read, "READ=1")) << read;

  // A folder name that would add attributes to the driver's connect string.
  const std::string hostile = dir_.File("x;Database=elsewhere");
  fs::create_directories(hostile);
  out = Run({OSTREL_INSTALL, hostile}, &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_TRUE(fs::is_empty(hostile));
  EXPECT_FALSE(fs::exists(dir_.File("elsewhere")));
}

TEST_F(DataSourceCheckTest, TheFirstDataSourceMustMatchInCaseALaterOneInAnyCase) {
  std::ofstream(Root() + "/Varnel.mdb").close();
  const std::string entries = "[varnel]\nDriver=SQLite3\nDatabase=" + Root() + "/Varnel.mdb\n\n";
  // First in the list, lower case: not taken, so the data source is written.
  dir_.Write("odbc/odbc.ini", entries);
  std::string out = Check(Root());
  EXPECT_TRUE(Has(out, "CHECK=1")) << out;
  EXPECT_NE(ReadFile(OdbcIni()), entries);
  // Second in the list: taken as it is.
  const std::string later = "[Other]\nDriver=SQLite3\nDatabase=/nowhere.db\n\n" + entries;
  dir_.Write("odbc/odbc.ini", later);
  out = Check(Root());
  EXPECT_TRUE(Has(out, "CHECK=1")) << out;
  EXPECT_EQ(ReadFile(OdbcIni()), later);
}

TEST_F(DataSourceCheckTest, AnUnwritableDataSourceFileFailsTheCheck) {
  std::ofstream(Root() + "/Varnel.mdb").close();
  // A folder where the file should be: no user, root included, can write it.
  fs::create_directories(OdbcIni());
  const std::string out = Check(Root());
  EXPECT_TRUE(Has(out, "CHECK=0")) << out;
  EXPECT_TRUE(Has(out, "ODBC ERROR: unable to create DSN")) << out;
}

}  // namespace
}  // namespace nim::admin

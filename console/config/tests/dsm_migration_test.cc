// Migrate Out and In on a real administration database (made by the install
// step in a sandbox), with the registration recorded; and the console's
// registration of a host with a real activator and naming service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <activator.hh>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "admin/db/record_sets.h"
#include "dsm_migration.h"
#include "odbc/odbc.h"
#include "orb/naming.h"
#include "recording_prompt.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/naming_service.h"
#include "support/ostrel_sandbox.h"
#include "support/temp_dir.h"
#include "support/test_orb.h"

namespace nim::admin {
// EXPECT_EQ on vectors of rows needs this operator. It is found by argument-dependent lookup, so
// it has to stand in the namespace of ConfigRow and not in the test's own.
bool operator==(const ConfigRow& a, const ConfigRow& b) {
  return a.ConfigurationID == b.ConfigurationID && a.Section == b.Section && a.Key == b.Key && a.Value == b.Value;
}
// GoogleTest finds this by the same lookup and uses it in failure messages; a row then reads like
// C[Connection]Host=pbx instead of a dump of bytes.
void PrintTo(const ConfigRow& row, std::ostream* out) {
  *out << row.ConfigurationID << "[" << row.Section << "]" << row.Key << "=" << row.Value;
}
}  // namespace nim::admin

namespace nim::varnel {
namespace {

namespace fs = std::filesystem;
using nim::admin::ConfigData;
using nim::admin::ConfigRow;
using nim::admin::ConfigStore;
using nim::admin::DSInfoDefs;
using nim::admin::DSInfoRow;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Binary mode keeps "\r\n" as it is, so the tests compare exact bytes. A file that cannot be
// opened reads as an empty string and shows up as a failed comparison.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs DsmMigration on a real database through MigrationPorts. A test fills the tables with Define
// and Configure or writes the files itself, runs the migration, and reads the result back with
// Rows and Defs; prompts and registrations are recorded rather than shown or carried out.
class DsmMigrationTest : public ::testing::Test {
 protected:
  // One database for the suite: the driver manager reads the ODBC
  // settings of the process once.
  static void SetUpTestSuite() {
    sandbox_ = new nim::test::OstrelSandbox("migration");
    std::string output;
    ASSERT_EQ(sandbox_->Install(OSTREL_INSTALL, &output), 0) << output;
    // The record sets find "VARNEL" through the sandbox's ODBC settings.
    for (const std::string& entry : sandbox_->Env()) {
      // Splits at the first "=", so a value that holds "=" itself stays whole. This has to be done
      // before SetUp opens the first connection.
      const size_t equals = entry.find('=');
      setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
  }
  static void TearDownTestSuite() {
    delete sandbox_;
    sandbox_ = nullptr;
  }

  // The database outlives each test, so everything an earlier test may have left is removed here:
  // both tables' rows, the trigger of the refused-row test and the extract folder. Without this
  // the exact row and file checks would depend on the order of the tests.
  void SetUp() override {
    db_ = std::make_unique<odbc::Connection>(nim::admin::AdminConnectString());
    db_->Execute("DELETE FROM DSInfo");
    db_->Execute("DELETE FROM Configurations_DSM");
    db_->Execute("DROP TRIGGER IF EXISTS refuse");
    fs::remove_all(sandbox_->Root() + "/extract");
    ports_.root = sandbox_->Root();
    ports_.prompt = &prompt_;
    // Hands out a bare pointer; db_ keeps ownership, and the tests use the same connection to look
    // at the result.
    ports_.database = [this] { return db_.get(); };
    ports_.registerDsm = [this](const std::string& dsm, std::string* why) {
      // Recorded before the refusal is decided, so registered_ lists every attempt, a refused one
      // included.
      registered_.push_back(dsm);
      if (dsm == refused_) {
        *why = "the activator refused";
        return false;
      }
      return true;
    };
  }

  // Marker and Server are left unset on purpose of the later checks: an import fills them with "*"
  // and the DSM's name, so they tell an imported row from an untouched one. The `comment` argument
  // is stored as DeviceName.
  void Define(const std::string& dsm, const std::string& id, const std::string& type = "PBX",
              const std::string& comment = "") {
    DSInfoRow row;
    row.DSMName = dsm;
    row.DSType = type;
    row.Host = "host-" + dsm;
    row.DeviceName = comment;
    row.ConfigurationID = id;
    DSInfoDefs(*db_).Add(row);
  }
  // Takes pairs of section and "key=value"; each second part needs a "=". {"Connection",
  // "Port=5023"} becomes the key "Port" with the value "5023" in section "Connection".
  void Configure(const std::string& id, const std::vector<std::pair<std::string, std::string>>& sectionKeys) {
    ConfigData data(ConfigStore::kDsm, *db_);
    for (const auto& [section, keyValue] : sectionKeys) {
      const size_t equals = keyValue.find('=');
      data.Add({id, section, keyValue.substr(0, equals), keyValue.substr(equals + 1)});
    }
  }
  // Sorted by section and key, so an expected list does not depend on the order in which the rows
  // were inserted.
  std::vector<ConfigRow> Rows(const std::string& id) {
    return ConfigData(ConfigStore::kDsm, *db_).Select({{"ConfigurationID", id}}, {"Section", "Key"});
  }
  std::vector<DSInfoRow> Defs() { return DSInfoDefs(*db_).Select({}, {"DSMName"}); }
  std::string Extract(const std::string& file) const { return sandbox_->Root() + "/extract/" + file; }
  void WriteList(const std::string& bytes) {
    fs::create_directories(sandbox_->Root() + "/extract");
    // The temporary stream is closed at the end of the statement, so the bytes are on disk before
    // MigrateIn opens the list.
    std::ofstream(Extract("dsmList.txt"), std::ios::binary) << bytes;
  }
  Lines Texts() const {
    Lines texts;
    for (const auto& asked : prompt_.asked) texts.push_back(asked.text);
    return texts;
  }

  static nim::test::OstrelSandbox* sandbox_;
  std::unique_ptr<odbc::Connection> db_;
  testing::RecordingPrompt prompt_;
  // Holds a pointer to prompt_ and lambdas that capture the fixture, so a migration built from it
  // must not outlive the test.
  MigrationPorts ports_;
  Lines registered_;
  std::string refused_;
};

nim::test::OstrelSandbox* DsmMigrationTest::sandbox_ = nullptr;

TEST_F(DsmMigrationTest, MigrateOutWritesAFileADsmAndTheList) {
  Define("D1", "C");
  Define("D2", "C");
  Define("D3", "Empty");
  // Port is added before Host, but the golden text has Host first: the export sorts the keys
  // within a section. "[Connection]" precedes "[_Root_]" because "C" sorts before "_".
  Configure("C", {{"Connection", "Port=5023"}, {"Connection", "Host=pbx"}, {"_Root_", "Type1=station"}});
  // No DSM uses this configuration, so it must not appear in the list.
  Configure("Other", {{"X", "y=z"}});

  DsmMigration migration(ports_);
  // D3 has nothing to migrate: it is named, and left out of the list.
  EXPECT_FALSE(migration.MigrateOut());
  EXPECT_TRUE(prompt_.asked.empty()) << ::testing::PrintToString(Texts());
  EXPECT_EQ(migration.Skipped(), Lines{"D3: its configuration \"Empty\" has no rows; nothing to migrate"});
  EXPECT_EQ(ReadBytes(Extract("dsmList.txt")), "D1.C\r\nD2.C\r\n");
  const std::string golden = "[Connection]\r\nHost=pbx\r\nPort=5023\r\n[_Root_]\r\nType1=station\r\n";
  EXPECT_EQ(ReadBytes(Extract("D1.cfg")), golden);
  EXPECT_EQ(ReadBytes(Extract("D2.cfg")), golden);
  EXPECT_FALSE(fs::exists(Extract("D3.cfg"))) << "a configuration without rows gives no file";
}

// The list file splits its lines at the first point: a DSM whose name holds
// one is refused by name, and every other DSM, a configuration id with
// points included, comes back on its own configuration.
TEST_F(DsmMigrationTest, PointsInNamesNeverRepointAnotherDsm) {
  Define("A", "Y.1", "PBX", "plain name");
  Define("A.B", "X", "VoiceMail", "pointed name");
  Configure("Y.1", {{"Connection", "Host=a"}});
  Configure("X", {{"Connection", "Host=ab"}});
  // These rows catch a wrong split. Had "A.B.X" been written to the list, its first point would
  // give DSM "A" on configuration "B.X", and A would be moved onto these rows.
  Configure("B.X", {{"Stray", "k=v"}});
  DsmMigration migration(ports_);
  EXPECT_FALSE(migration.MigrateOut());
  ASSERT_EQ(migration.Skipped().size(), 1u);
  EXPECT_THAT(migration.Skipped()[0], HasSubstr("A.B: its name holds a point"));
  EXPECT_EQ(ReadBytes(Extract("dsmList.txt")), "A.Y.1\r\n");
  EXPECT_FALSE(fs::exists(Extract("A.B.cfg")));

  // Makes the import visible: the exported file still says "a", so Host must go from "changed"
  // back to "a". The line "A.Y.1" splits into "A" and "Y.1".
  ConfigData(ConfigStore::kDsm, *db_).Replace({{"ConfigurationID", "Y.1"}}, {{"Y.1", "Connection", "Host", "changed"}});
  ASSERT_TRUE(migration.MigrateIn()) << ::testing::PrintToString(migration.Skipped());
  EXPECT_EQ(registered_, Lines{"A"});
  EXPECT_EQ(Rows("Y.1"), (std::vector<ConfigRow>{{"Y.1", "Connection", "Host", "a"}}));
  EXPECT_EQ(Rows("X"), (std::vector<ConfigRow>{{"X", "Connection", "Host", "ab"}}));
  EXPECT_EQ(Rows("B.X"), (std::vector<ConfigRow>{{"B.X", "Stray", "k", "v"}}));
  const std::vector<DSInfoRow> defs = Defs();
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].DSMName + " -> " + defs[0].ConfigurationID, "A -> Y.1");
  EXPECT_EQ(defs[1].DSMName + " -> " + defs[1].ConfigurationID, "A.B -> X");
  EXPECT_EQ(defs[1].DeviceName, "pointed name");
}

// A list written before such names were refused: "A.B.X" could be A on
// "B.X" or A.B on "X". It is refused, and A keeps its configuration.
TEST_F(DsmMigrationTest, AnOlderListLineThatNamesTwoDsmsIsRefused) {
  Define("A", "Y");
  Define("A.B", "X");
  Configure("Y", {{"S", "k=a"}});
  // The first line is plain and must still be carried out: k goes from "a" to "a2" and A is
  // registered once. The second splits into "A" and "B.X", but "A.B" is also a known DSM, so only
  // that line is refused and it is reported under "A".
  WriteList("A.Y\r\nA.B.X\r\n");
  std::ofstream(Extract("A.cfg"), std::ios::binary) << "[S]\r\nk=a2\r\n";
  std::ofstream(Extract("A.B.cfg"), std::ios::binary) << "[S]\r\nk=ab\r\n";
  DsmMigration migration(ports_);
  EXPECT_FALSE(migration.MigrateIn());
  EXPECT_EQ(migration.Skipped(),
            Lines{"A: the line could name DSM \"A\" or DSM \"A.B\"; nothing was changed"});
  EXPECT_EQ(registered_, Lines{"A"});
  EXPECT_EQ(Rows("Y"), (std::vector<ConfigRow>{{"Y", "S", "k", "a2"}}));
  EXPECT_TRUE(Rows("B.X").empty());
  const std::vector<DSInfoRow> defs = Defs();
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].ConfigurationID, "Y");
  EXPECT_EQ(defs[1].ConfigurationID, "X");
}

TEST_F(DsmMigrationTest, MigrateOutWithoutDsmsSaysSo) {
  DsmMigration migration(ports_);
  EXPECT_FALSE(migration.MigrateOut());
  EXPECT_EQ(Texts(), Lines{"Unable to find any DSMs in the database!"});
}

TEST_F(DsmMigrationTest, OutThenInGivesTheSameRowsAndRegistersEveryDsm) {
  Define("D1", "C", "PBX", "main switch");
  Define("D2", "V", "VoiceMail", "");
  Configure("C", {{"Connection", "Port=5023"}, {"Connection", "Host=pbx"}, {"_Root_", "Type1=station"}});
  Configure("V", {{"Connection", "Server=vm"}});
  // Taken before the export, to be compared with the rows after the import; Port is changed to "1"
  // in between, so an import that did nothing would fail.
  const std::vector<ConfigRow> before = Rows("C");
  DsmMigration migration(ports_);
  ASSERT_TRUE(migration.MigrateOut());

  // Changes made after the export are replaced by the exported rows.
  ConfigData(ConfigStore::kDsm, *db_).Replace({{"ConfigurationID", "C"}}, {{"C", "Connection", "Port", "1"}});
  ASSERT_TRUE(migration.MigrateIn()) << ::testing::PrintToString(migration.Skipped());
  EXPECT_EQ(Rows("C"), before);
  EXPECT_EQ(registered_, (Lines{"D1", "D2"}));
  const std::vector<DSInfoRow> defs = Defs();
  ASSERT_EQ(defs.size(), 2u);
  // Type, host and device name are in neither the list nor the .cfg file, so they survive only if
  // the import updates the existing row instead of replacing it with a new one. Marker and Server
  // are what the import sets.
  EXPECT_EQ(defs[0].DSType, "PBX");
  EXPECT_EQ(defs[0].Host, "host-D1");
  EXPECT_EQ(defs[0].DeviceName, "main switch");
  EXPECT_EQ(defs[0].Marker, "*");
  EXPECT_EQ(defs[0].Server, "D1");
  EXPECT_EQ(defs[0].ConfigurationID, "C");
}

TEST_F(DsmMigrationTest, AnUnknownDsmGetsARowOfItsOwn) {
  WriteList("NEW.N\r\n");
  // Has a comment line before the first section and a section without keys, neither of which may
  // become a row.
  std::ofstream(Extract("NEW.cfg"), std::ios::binary) << "; exported\r\n[A]\r\nk=v\r\n[Empty]\r\n[B]\r\nx=1\r\n";
  DsmMigration migration(ports_);
  ASSERT_TRUE(migration.MigrateIn());
  const std::vector<DSInfoRow> defs = Defs();
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].DSMName, "NEW");
  EXPECT_EQ(defs[0].ConfigurationID, "N");
  EXPECT_EQ(defs[0].Marker, "*");
  EXPECT_EQ(defs[0].Server, "NEW");
  // The files carry no type, so a row made by the import has an empty one.
  EXPECT_EQ(defs[0].DSType, "");
  // The empty section in the middle is skipped, the later one written.
  EXPECT_EQ(Rows("N"), (std::vector<ConfigRow>{{"N", "A", "k", "v"}, {"N", "B", "x", "1"}}));
}

// Names from the list file are data: none reaches a shell, a statement or
// a path outside the extract folder, and each bad line is reported.
TEST_F(DsmMigrationTest, AHostileListFileChangesNoOtherDsmAndReportsEachEntry) {
  Define("D1", "C", "PBX", "keep");
  Configure("C", {{"Connection", "Port=5023"}});
  Define("D9", "Z");
  // A second configuration that no line names. If the quote in "a' OR '1'='1" reached a statement
  // as text, a condition that is true for all rows could change this one too.
  Configure("Z", {{"Z", "z=1"}});
  const std::string longName(300, 'n');
  // Five bad lines come first and the good one last, so the test also shows that a refused line
  // does not stop the ones after it.
  WriteList("a;touch x.C\r\na' OR '1'='1.C\r\n../x.C\r\n" + longName + ".C\r\nnopoint\r\nD1.C\r\n");
  std::ofstream(Extract("D1.cfg"), std::ios::binary) << "[Connection]\r\nPort=6000\r\n";
  const fs::path cwd = fs::current_path();
  // A relative path is resolved from here, so a file "x" made by a shell command would land in the
  // sandbox root, where the checks look. "../x" seen from the extract folder leads to the same
  // place.
  fs::current_path(sandbox_->Root());

  DsmMigration migration(ports_);
  EXPECT_FALSE(migration.MigrateIn());
  // Restored before the ASSERT below, which could leave the test early and keep later tests in the
  // wrong folder. The EXPECT above does not return.
  fs::current_path(cwd);
  EXPECT_FALSE(fs::exists(sandbox_->Root() + "/x"));
  EXPECT_FALSE(fs::exists(sandbox_->Root() + "/x.cfg"));
  // Entries keep the order of the list, so index 0 is the first line and index 4 is "nopoint".
  ASSERT_EQ(migration.Skipped().size(), 5u) << ::testing::PrintToString(migration.Skipped());
  EXPECT_THAT(migration.Skipped()[0], HasSubstr("a;touch x: "));
  EXPECT_THAT(migration.Skipped()[4], HasSubstr("nopoint: the line has no point"));
  EXPECT_EQ(registered_, Lines{"D1"});
  EXPECT_EQ(Rows("C"), (std::vector<ConfigRow>{{"C", "Connection", "Port", "6000"}}));
  EXPECT_EQ(Rows("Z"), (std::vector<ConfigRow>{{"Z", "Z", "z", "1"}}));
  ASSERT_EQ(Defs().size(), 2u);
}

TEST_F(DsmMigrationTest, ARowThatCannotBeWrittenKeepsThatDsmsOldRows) {
  Define("D1", "C", "PBX");
  Configure("C", {{"Connection", "Port=5023"}});
  Define("D2", "V");
  // Refuses just the key "boom" and lets other inserts through, so the failure comes in the middle
  // of D1's rows: "Port=1" stands before "boom=1" in the file.
  db_->Execute(
      "CREATE TRIGGER refuse BEFORE INSERT ON Configurations_DSM WHEN NEW.Key = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  WriteList("D1.C\r\nD2.V\r\n");
  std::ofstream(Extract("D1.cfg"), std::ios::binary) << "[Connection]\r\nPort=1\r\nboom=1\r\n";
  std::ofstream(Extract("D2.cfg"), std::ios::binary) << "[S]\r\nk=v\r\n";

  DsmMigration migration(ports_);
  EXPECT_FALSE(migration.MigrateIn());
  ASSERT_EQ(migration.Skipped().size(), 1u);
  EXPECT_THAT(migration.Skipped()[0], HasSubstr("D1: the database refused it"));
  // The old value 5023 is back, so removing the old rows and adding the new ones succeed or fail
  // together for a DSM. D2 is imported after the failure and is the only one registered.
  EXPECT_EQ(Rows("C"), (std::vector<ConfigRow>{{"C", "Connection", "Port", "5023"}}));
  EXPECT_EQ(Defs()[0].Marker, "") << "D1's row is untouched too";
  EXPECT_EQ(Rows("V"), (std::vector<ConfigRow>{{"V", "S", "k", "v"}}));
  EXPECT_EQ(registered_, Lines{"D2"});
}

// Goes through the failures in the order an import meets them: no list file, a list without
// entries, then one DSM refused by the registration and one without its file. MigrateIn returns
// false each time; the first two are told by prompt, the last two through Skipped.
TEST_F(DsmMigrationTest, FailuresOfTheListAndTheRegistrationAreReported) {
  DsmMigration migration(ports_);
  EXPECT_FALSE(migration.MigrateIn());
  EXPECT_EQ(Texts(), (Lines{"Failure reading config file!", "Could not read in the DSM information list!"}));

  prompt_.asked.clear();
  WriteList("");
  EXPECT_FALSE(migration.MigrateIn());
  EXPECT_EQ(Texts(), Lines{"No DSM information found in file!"});

  // D1.cfg is written but D2.cfg is not. D1's rows are imported before its registration is
  // refused, which is why its message says "imported".
  WriteList("D1.C\r\nD2.C\r\n");
  std::ofstream(Extract("D1.cfg"), std::ios::binary) << "[S]\r\nk=v\r\n";
  refused_ = "D1";
  EXPECT_FALSE(migration.MigrateIn());
  EXPECT_EQ(migration.Skipped(),
            (Lines{"D1: imported, but not registered with the activator: the activator refused",
                   "D2: its file " + Extract("D2.cfg") + " cannot be read"}));
}

TEST(DsmFileTest, LinesAndRowsRoundTrip) {
  // Sections and keys are out of order, one value begins with "=" and one is empty. The lines come
  // out grouped and sorted; "x==1" splits at its first "=" into "x" and "=1", and "a=" keeps its
  // empty value.
  const std::vector<ConfigRow> rows = {{"C", "b", "k", "2"}, {"C", "a", "x", "=1"}, {"C", "b", "a", ""}};
  const Lines lines = DsmFileLines(rows);
  EXPECT_EQ(lines, (Lines{"[a]", "x==1", "[b]", "a=", "k=2"}));
  EXPECT_EQ(DsmFileRows(lines, "C"),
            (std::vector<ConfigRow>{{"C", "a", "x", "=1"}, {"C", "b", "a", ""}, {"C", "b", "k", "2"}}));
  DsmListEntry entry;
  // The first point splits, so the configuration id keeps its own: "D1.conf.v2" gives "D1" and
  // "conf.v2". Without a point the split fails.
  ASSERT_TRUE(SplitDsmEntry("D1.conf.v2", &entry));
  EXPECT_EQ(entry.name, "D1");
  EXPECT_EQ(entry.configurationId, "conf.v2");
  EXPECT_FALSE(SplitDsmEntry("D1", &entry));
}

// The console registers with the activator and naming service of
// varnel.ini: a real activator, the real host for the seed run.
class ConsoleRegistrarTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so names_ can already give its reference. The
  // port is picked here because both the activator's end point and varnel.ini need it. Waiting for
  // the ready line keeps a test from calling an activator that does not listen yet.
  ConsoleRegistrarTest() : root_("console-registrar") {
    fs::create_directories(root_.File("bin"));
    imr_port_ = nim::test::FreeLoopbackPort();
    activator_ = std::make_unique<nim::test::ChildProcess>(
        std::vector<std::string>{ACTIVATOR_PROGRAM, "-ORBInitRef", names_.InitRef(), "-ORBendPoint",
                                 "giop:tcp:127.0.0.1:" + std::to_string(imr_port_), "-a20000", "-g1000"},
        std::vector<std::string>{"NIMBREL_HOME=" + root_.path()});
    activator_->WaitForOutput("Activator ready", 20s);
  }

  // Writes varnel.ini anew on each call, with the given host and the ports of the two running
  // services, and returns the function that registers one DSM. The three pauses are cut to 10 ms
  // to keep the test short.
  std::function<bool(const std::string&, std::string*)> Registrar(const std::string& host) {
    root_.Write("varnel.ini", "[home]\nhost=" + host + "\n[initial]\nNameServicePort=" +
                                  std::to_string(names_.port()) +
                                  "\nImplRepoServicePort=" + std::to_string(imr_port_) + "\n");
    nim::admin::RegistrationTimings t;
    t.after_add = t.after_update = t.after_seed = 10ms;
    return ConsoleRegistrar(nim::test::TestOrb(), root_.File("varnel.ini"),
                            {root_.path(), BIN_DIR, root_.File("bin")}, t);
  }

  nim::test::TempDir root_;
  nim::test::NamingService names_;
  int imr_port_ = 0;
  // Declared last and so destroyed first, while the naming service and the home folder it was
  // started with still exist.
  std::unique_ptr<nim::test::ChildProcess> activator_;
};

TEST_F(ConsoleRegistrarTest, TheHostIsRegisteredAtTheSettingsHostAndSeeded) {
  std::string why;
  ASSERT_TRUE(Registrar("localhost")("D1", &why)) << why;
  // Asks the activator directly, past the registrar, so the check rests on what the activator
  // stored.
  CORBA::Object_var obj =
      nim::test::Resolve("corbaloc::127.0.0.1:" + std::to_string(imr_port_) + "/ImplRepoService");
  NimActivator::Administration_var admin = NimActivator::Administration::_narrow(obj);
  NimActivator::ServerInfoList_var list = admin->list();
  ASSERT_EQ(list->length(), 1u);
  Lines args;
  // Copied into std::string so that the comparison is by content and not by pointer.
  for (CORBA::ULong i = 0; i < list[0].args.length(); ++i) args.emplace_back(list[0].args[i].in());
  const std::string np = std::to_string(names_.port()), ip = std::to_string(imr_port_);
  // The references carry "localhost" as written in varnel.ini, although the activator listens on
  // 127.0.0.1. The DSM's name appears in "-sD1" and in the log file's name.
  EXPECT_EQ(args, (Lines{"Wolvin", "-ORBUseIMR", "1", "-sD1", "-ORBInitRef",
                         "NameService=iioploc://localhost:" + np + "/NameService", "-ORBInitRef",
                         "ImplRepoService=iioploc://localhost:" + ip + "/ImplRepoService", "-t0",
                         "-L../D1.log:3000.30"}));
  EXPECT_EQ(std::string(list[0].working_folder.in()), root_.File("bin"));
  CORBA::Object_var naming = nim::test::Resolve(names_.Corbaloc());
  CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(naming);
  // The activator's entry alone would not put "D1" in the naming service; a binding there shows
  // that the seed run of the host took place.
  CORBA::Object_var bound = orb::ResolveName(context.in(), "D1");
  EXPECT_FALSE(CORBA::is_nil(bound));

  // With the activator stopped, the next registration has to return false and give a reason
  // instead of reporting success.
  ASSERT_EQ(activator_->Stop(), 0) << activator_->Output();
  EXPECT_FALSE(Registrar("127.0.0.1")("D2", &why));
  EXPECT_THAT(why, HasSubstr("could not be reached"));
}

}  // namespace
}  // namespace nim::varnel

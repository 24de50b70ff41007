// The real Pennick program against a recording configuration manager bound
// in a private naming service.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "orb/naming.h"
#include "pennick.h"
#include "support/free_port.h"
#include "support/naming_service.h"
#include "support/program_run.h"
#include "support/recording_config_mgr.h"
#include "support/temp_dir.h"
#include "support/test_orb.h"

namespace nim::pennick {
namespace {

using namespace std::chrono_literals;
using nim::test::ProgramRun;
using nim::test::RecordingConfigMgr;
using Lines = std::vector<std::string>;

// Opens the output of each run compared here, even of one that finds no service, so the expected
// texts below begin with it.
const std::string kStart =
    "Nimbrel Configuration Utility v2.0\n"
    "Imports configurations, sync engines and DSMs into the administration service.\n\n";
// Compared character for character with what the program prints, so a change to the usage text has
// to be made here as well. Mind the blank before the line end after "ImplRepoService".
const std::string kUsage =
    "Usage: Pennick <input-instruction-file> <Corba parameters>\n"
    "\tor: Pennick -Convert <Corba parameters>\n"
    "\tor: Pennick -dsm <files to add to DSM db> <Corba parameters>\n"
    "\tif <Corba parameters> is \"-local\", then the Corba parameters are:\n"
    "\t-ORBInitRef NameService=iioploc://127.0.0.1:10013/NameService -ORBInitRef "
    "ImplRepoService=iioploc://127.0.0.1:10014/ImplRepoService -ORBDottedDecimalAddresses 1 \n"
    "Exit status: 0 everything listed was imported;\n"
    "\t2 items failed or lines were malformed, each reported (a part or nothing was imported);\n"
    "\t1 nothing could be done (usage, no ORB or Ostrel, an instruction file that is refused or\n"
    "\t  of the wrong version) or the instruction file lists nothing, or -convert broke off.\n";

// Runs the built program as a process of its own, while the naming service and the manager it
// talks to belong to the test. A test can thus compare the exit code and both output streams, and
// then ask the manager what really arrived.
class PennickProcessTest : public ::testing::Test {
 protected:
  // Served afresh for each test, so that the records start empty and refusals set by one test do
  // not reach the next.
  void SetUp() override { manager_ = RecordingConfigMgr::Serve(names_.Corbaloc()); }

  // Pennick with `args`, then the private naming service, in the folder.
  ProgramRun Run(Lines args) {
    Lines argv{PENNICK_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    // Put behind the test's own arguments, so that the mode or file under test stays the first
    // word of the command line.
    argv.insert(argv.end(), {"-ORBInitRef", names_.InitRef()});
    // The program runs inside the temporary folder, which is why tests can name their files
    // without a path.
    return nim::test::RunProgram(argv, {}, dir_.path());
  }
  // Pennick with `args` as given (no naming service added).
  ProgramRun RunBare(Lines args) {
    // For runs that must show what happens without a naming service, or that bring ORB arguments
    // of their own.
    Lines argv{PENNICK_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return nim::test::RunProgram(argv, {}, dir_.path());
  }
  void WriteFile(const std::string& name, const std::string& text) {
    const std::filesystem::path path = dir_.File(name);
    // Makes the folders of a name such as "cfg/store.txt" first, since writing a file does not
    // create them.
    std::filesystem::create_directories(path.parent_path());
    dir_.Write(name, text);
  }

  nim::test::NamingService names_;
  nim::test::TempDir dir_{"pennick"};
  RecordingConfigMgr* manager_ = nullptr;
};

// The instruction file of the first import: both configuration classes,
// a sync engine without host, a DSM without server and one without host.
const char kInstructions[] =
    "[general]\r\nversion=1.0\r\n"
    "[Configurations]\r\nConfigCount=2\r\n"
    "Config1Name=Engine\r\nConfig1Path=engine.txt\r\nConfig1Class=Sync\r\n"
    "Config2Name=Store\r\nConfig2Path=cfg/store.txt\r\nConfig2Class=\r\n"
    "[SyncEngines]\r\nSECount=1\r\nSE1Name=Main\r\nSE1Config=Engine\r\n"
    "[DSMS]\r\nDSMCount=2\r\n"
    "DSM1Name=StoreA\r\nDSM1Config=Store\r\nDSM1Host=pbx.corp\r\n"
    "DSM2Name=StoreB\r\nDSM2Config=Store\r\nDSM2Server=WOLVIN_B\r\n";

// Follows one instruction file through the whole program: what is printed, then what the manager
// received, field by field. The file leaves out a host here and a server there, so the defaults
// are tested along with the given values.
TEST_F(PennickProcessTest, ImportsTheConfigurationsEnginesAndDsmsOfAnInstructionFile) {
  WriteFile("import.ini", kInstructions);
  // Ended by LF, while the instruction file uses CR LF: the two kinds may be mixed within one
  // import.
  WriteFile("engine.txt", "[ROUTERHOME]\nhome=/opt/nimbrel\n");
  // CR LF, lone CR and LF line ends, empty lines and a last line without
  // an end.
  WriteFile("cfg/store.txt", "[Connection]\r\nHost=a\r\n\r\n\rPort=1\n\nlast");

  // Named without a folder: read from the current folder.
  const ProgramRun run = Run({"import.ini"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  // The order is that of the program, configurations before engines before DSMs. A path taken from
  // the instruction file is printed as written there, without the "./" that a -dsm argument
  // without a folder gets. Success prints no line of its own.
  EXPECT_EQ(run.out, kStart +
                         "Processing input configuration file: import.ini\n"
                         "Importing configuration \"Engine\" from: engine.txt\n"
                         "Importing configuration \"Store\" from: cfg/store.txt\n"
                         "Adding Sync Engine \"Main\" on host: \"localhost\" with configuration: Engine\n"
                         "Adding DSM \"StoreA\" on host/server: \"pbx.corp/StoreA\" with configuration: Store\n"
                         "Adding DSM \"StoreB\" on host/server: \"localhost/WOLVIN_B\" with configuration: Store\n");

  const auto configurations = manager_->configurations();
  ASSERT_EQ(configurations.size(), 2u);
  EXPECT_EQ(configurations[0].name, "Engine");
  // "Sync" is the class in the file; its first letter S makes this a sync-engine configuration.
  EXPECT_EQ(configurations[0].configClass, Nim::se);
  EXPECT_EQ(configurations[0].lines, (Lines{"[ROUTERHOME]", "home=/opt/nimbrel"}));
  EXPECT_EQ(configurations[1].name, "Store");
  // The class key is there but empty, which counts as a DSM configuration.
  EXPECT_EQ(configurations[1].configClass, Nim::ds);
  // Seven lines, with the empty ones kept. After "Host=a" and its CR LF come a bare CR LF and a
  // bare CR, which give two empty lines; "Port=1" ends with LF, the next LF gives the third empty
  // line, and "last" counts although nothing ends it.
  EXPECT_EQ(configurations[1].lines, (Lines{"[Connection]", "Host=a", "", "", "Port=1", "", "last"}));

  const auto engines = manager_->engines();
  ASSERT_EQ(engines.size(), 1u);
  EXPECT_STREQ(engines[0].rtrName, "Main");
  EXPECT_STREQ(engines[0].server, "ZURA");
  // The instruction file has no SE1Host, so this is the default.
  EXPECT_STREQ(engines[0].host, "localhost");
  EXPECT_STREQ(engines[0].configurationID, "Engine");
  EXPECT_STREQ(engines[0].marker, "");
  EXPECT_STREQ(engines[0].hostIP, "");

  const auto dsms = manager_->definedDS();
  ASSERT_EQ(dsms.size(), 2u);
  // StoreA has no server key and takes its own name; StoreB has no host key and takes "localhost".
  // Name, host and server are what differ between the two; the checks in the loop hold for both.
  const struct {
    const char* name;
    const char* host;
    const char* server;
  } expected[] = {{"StoreA", "pbx.corp", "StoreA"}, {"StoreB", "localhost", "WOLVIN_B"}};
  for (size_t i = 0; i < 2; ++i) {
    const Nim::DSInfo& dsm = dsms[i];
    SCOPED_TRACE(expected[i].name);
    EXPECT_STREQ(dsm.dsmName, expected[i].name);
    EXPECT_STREQ(dsm.host, expected[i].host);
    EXPECT_STREQ(dsm.server, expected[i].server);
    EXPECT_STREQ(dsm.configurationID, "Store");
    // State and the two booleans are checked because an IDL struct does not set them itself: a
    // line lost in AddDSM would send whatever was in memory.
    EXPECT_EQ(dsm.state, Nim::null);
    EXPECT_FALSE(dsm.attached);
    EXPECT_FALSE(dsm.autorun);
    EXPECT_STREQ(dsm.dsmType.typeName, "");
    EXPECT_EQ(dsm.dsmType.protocol.length(), 0u);
    // The texts for which the instruction file has no key, to arrive empty.
    for (const char* empty : {dsm.hostIP.in(), dsm.marker.in(), dsm.hostLocation.in(), dsm.deviceName.in(),
                              dsm.deviceLocation.in()}) {
      EXPECT_STREQ(empty, "");
    }
  }
  // An import defines DSMs and leaves their registration to the conversion.
  EXPECT_TRUE(manager_->registered().empty());
}

// One instruction file and all that its run has to show: exit code, output lines and the items
// that reached the manager.
struct InstructionCase {
  const char* what;
  std::string file;  // empty: no instruction file at all
  int exitCode;
  // Need not be the whole output. Lines between them are allowed, and an empty list leaves the
  // output unchecked apart from its size.
  std::vector<std::string> lines;  // lines the output holds, in this order
  // What reached the manager: configuration names with their class
  // ("name/se"), sync engines and DSMs by name.
  std::vector<std::string> configurations;
  // Compared whole and in order, like the other two lists, so an item sent by mistake fails the
  // case just as a missing one does.
  std::vector<std::string> engines;
  std::vector<std::string> dsms;
};

// Printed for a wrong version and for a file that does not exist alike: without a file the version
// reads as empty text, which is not "1.0".
const char kVersionLine[] = "Input file version is incorrect, or file is not a valid configuration file.";
// Two entries that import without fault. Behind a wrong version they show that nothing further is
// read; behind a configuration section that is empty or missing they show that the other sections
// are still handled. DSM1Host and the server are left out, so the output reads "localhost/StoreA".
const char kEnginesAndDsms[] =
    "[SyncEngines]\nSECount=1\nSE1Name=Main\nSE1Config=Engine\nSE1Host=router.corp\n"
    "[DSMS]\nDSMCount=1\nDSM1Name=StoreA\nDSM1Config=Store\n";

// Runs the program once for each way an instruction file can be written or damaged. A refused file
// gives 1 and imports nothing; a faulty entry gives 2 and leaves the entries around it to be
// imported.
TEST_F(PennickProcessTest, InstructionFileEntriesAreReadAsTheirKeysSay) {
  WriteFile("a.txt", "[x]\nk=v\n");
  WriteFile("nul.txt", std::string("[x]\nk=v") + '\0' + "tail\n");
  // Begins with the UTF-8 byte-order mark, which must not reach the manager as part of the first
  // line.
  WriteFile("bom.txt", "\xEF\xBB\xBF[x]\nk=v\n");
  // Lone CRs as line ends; read as LF text this would be a single line instead of two.
  WriteFile("cr.txt", "[x]\rk=v\r");
  // The version is compared as text, so 1.00 and 1 are refused. In the case of the stray highest
  // entry, DSMs 3 and 2147483647 are named: the gap before 3 reads "1 to 2", the next one "4 to
  // 2147483646". Nothing is missing after the last, whose successor 2147483648 no longer fits an
  // int. Entry 2147483647 has a server but no configuration, so it is reported on its own. With
  // ConfigCount=3 and entries 2 and 4, the gaps are 1 and 3, and entry 4 lies past the count and
  // is left out unreported.
  const std::vector<InstructionCase> cases = {
      {"version 1.00", "[general]\nversion=1.00\n" + std::string(kEnginesAndDsms), 1, {kVersionLine}, {}, {}, {}},
      {"version 1", "[general]\nversion=1\n" + std::string(kEnginesAndDsms), 1, {kVersionLine}, {}, {}, {}},
      {"no instruction file", "", 1, {kVersionLine}, {}, {}, {}},
      {"ConfigCount 0",
       "[general]\nversion=1.0\n[Configurations]\nConfigCount=0\nConfig1Name=a\nConfig1Path=a.txt\n" +
           std::string(kEnginesAndDsms),
       0,
       {"Adding Sync Engine \"Main\" on host: \"router.corp\" with configuration: Engine",
        "Adding DSM \"StoreA\" on host/server: \"localhost/StoreA\" with configuration: Store"},
       {},
       {"Main"},
       {"StoreA"}},
      {"no Configurations section", "[general]\nversion=1.0\n" + std::string(kEnginesAndDsms), 0, {}, {}, {"Main"},
       {"StoreA"}},
      {"a count that is no number", "[general]\nversion=1.0\n[Configurations]\nConfigCount=two\n", 2,
       {"Error: ConfigCount \"two\" is not a number."}, {}, {}, {}},
      // Damaged files: each refused with its reason and a non-zero exit.
      {"a NUL byte in a configuration file",
       "[general]\nversion=1.0\n[Configurations]\nConfigCount=2\nConfig1Name=cut\nConfig1Path=nul.txt\n"
       "Config2Name=a\nConfig2Path=a.txt\n",
       2,
       {"Error reading data for \"nul.txt\": the file holds a NUL byte in line 2",
        "Configuration \"cut\" not imported."},
       {"a/ds"},
       {},
       {}},
      {"a NUL byte in the instruction file",
       std::string("[general]\nversion=1.0\n[Configurations]\nConfigCount=1\nConfig1Name=a") + '\0' +
           "x\nConfig1Path=a.txt\n",
       1,
       {"refused: the file holds a NUL byte in line 5."},
       {},
       {},
       {}},
      {"a count far beyond the entries",
       "[general]\nversion=1.0\n[Configurations]\nConfigCount=2147483647\nConfig1Name=a\nConfig1Path=a.txt\n",
       2,
       {"Error: ConfigCount=2147483647 but the file holds no configuration entries 2 to 2147483647.",
        "Importing configuration \"a\" from: a.txt"},
       {"a/ds"},
       {},
       {}},
      // A stray key with the highest entry number: the entries between are
      // reported in one line, the stray entry as the file names it.
      {"a stray highest entry",
       "[general]\nversion=1.0\n[Configurations]\nConfigCount=2147483647\nConfig1Name=a\nConfig1Path=a.txt\n"
       "Config2147483647Name=z\n[DSMS]\nDSMCount=2147483647\nDSM2147483647Server=s\nDSM3Name=c\nDSM3Config=C\n",
       2,
       {"Error: ConfigCount=2147483647 but the file holds no configuration entries 2 to 2147483646.",
        "Importing configuration \"a\" from: a.txt", "Error: Configuration missing for entry 2147483647",
        "Error: DSMCount=2147483647 but the file holds no DSM entries 1 to 2, 4 to 2147483646.",
        "Adding DSM \"c\" on host/server: \"localhost/c\" with configuration: C",
        "Error: Configuration data missing for DSM entry 2147483647"},
       {"a/ds"},
       {},
       {"c"}},
      {"counts beyond the entries of engines and DSMs",
       "[general]\nversion=1.0\n[SyncEngines]\nSECount=2147483647\n[DSMS]\nDSMCount=5\nDSM1Name=x\n", 2,
       {"Error: SECount=2147483647 but the file holds no SE entries 1 to 2147483647.",
        "Error: DSMCount=5 but the file holds no DSM entries 2 to 5.",
        "Error: Configuration data missing for DSM entry 1", "Nothing was imported."},
       {},
       {},
       {}},
      {"gaps and entries past the count",
       "[general]\nversion=1.0\n[Configurations]\nConfigCount=3\nConfig2Name=b\nConfig2Path=a.txt\n"
       "Config4Name=d\nConfig4Path=a.txt\n",
       2,
       {"Error: ConfigCount=3 but the file holds no configuration entries 1, 3.",
        "Importing configuration \"b\" from: a.txt"},
       {"b/ds"},
       {},
       {}},
      // A byte-order mark opens the instruction file and a configuration file.
      {"byte-order marks",
       "\xEF\xBB\xBF[general]\r\nversion=1.0\r\n[Configurations]\r\nConfigCount=1\r\nConfig1Name=m\r\n"
       "Config1Path=bom.txt\r\n",
       0,
       {"Importing configuration \"m\" from: bom.txt"},
       {"m/ds"},
       {},
       {}},
      // Lines ended by a lone CR, as older editors write them, in the
      // instruction file and the configuration file alike.
      {"CR line ends",
       "[general]\rversion=1.0\r[Configurations]\rConfigCount=1\rConfig1Name=m\rConfig1Path=cr.txt\r"
       "[DSMS]\rDSMCount=1\rDSM1Name=StoreA\rDSM1Config=Store",
       0,
       {"Importing configuration \"m\" from: cr.txt",
        "Adding DSM \"StoreA\" on host/server: \"localhost/StoreA\" with configuration: Store"},
       {"m/ds"},
       {},
       {"StoreA"}},
      // Looked up as the INI reader does: names in any case, the first
      // entry of a key and the first section of a name count.
      {"keys given twice",
       "[general]\nversion=1.0\n[dsms]\ndsmcount=1\ndsm1name=first\nDSM1Config=\"Store\"\nDSM1Name=second\n"
       "[DSMS]\nDSM1Host=elsewhere\n",
       0,
       {"Adding DSM \"first\" on host/server: \"localhost/first\" with configuration: Store"},
       {},
       {},
       {"first"}},
      {"a malformed section header",
       "[general]\nversion=1.0\n[Configurations\nConfigCount=1\nConfig1Name=a\nConfig1Path=a.txt\nstray text\n", 2,
       {"Error: malformed line 3: [Configurations", "Error: malformed line 7: stray text"}, {}, {}, {}},
      {"nothing listed", "[general]\nversion=1.0\n", 1, {"Nothing was imported."}, {}, {}, {}},
      {"a configuration without path",
       "[general]\nversion=1.0\n[Configurations]\nConfigCount=2\nConfig1Name=a\n"
       "Config2Name=b\nConfig2Path=a.txt\n",
       2,
       {"Error: Configuration missing for entry 1", "Importing configuration \"b\" from: a.txt"},
       {"b/ds"},
       {},
       {}},
      {"classes",
       "[general]\nversion=1.0\n[Configurations]\nConfigCount=6\n"
       "Config1Name=c1\nConfig1Path=a.txt\nConfig1Class=S\n"
       "Config2Name=c2\nConfig2Path=a.txt\nConfig2Class=s\n"
       "Config3Name=c3\nConfig3Path=a.txt\nConfig3Class=Sync\n"
       "Config4Name=c4\nConfig4Path=a.txt\nConfig4Class=DSM\n"
       "Config5Name=c5\nConfig5Path=a.txt\nConfig5Class=x\n"
       "Config6Name=c6\nConfig6Path=a.txt\n",
       0,
       {},
       {"c1/se", "c2/se", "c3/se", "c4/ds", "c5/ds", "c6/ds"},
       {},
       {}},
      {"a sync engine without configuration",
       "[general]\nversion=1.0\n[SyncEngines]\nSECount=2\nSE1Name=Lost\nSE2Name=Main\nSE2Config=Engine\n", 2,
       {"Error: Configuration data missing for SE entry 1", "Adding Sync Engine \"Main\" on host: \"localhost\" "
                                                            "with configuration: Engine"},
       {},
       {"Main"},
       {}},
      {"a DSM without configuration", "[general]\nversion=1.0\n[DSMS]\nDSMCount=1\nDSM1Name=Lost\n", 2,
       {"Error: Configuration data missing for DSM entry 1"}, {}, {}, {}},
  };
  int run = 0;
  for (const InstructionCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case in a fresh manager: its records are the case's alone.
    manager_ = RecordingConfigMgr::Serve(names_.Corbaloc());
    // A new number for each case, so that the case without an instruction file finds no file left
    // by an earlier one.
    const std::string name = "case" + std::to_string(++run) + ".ini";
    // Empty text means that nothing is written, not that an empty file is.
    if (!c.file.empty()) WriteFile(name, c.file);
    const ProgramRun result = Run({name});
    EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
    // One line for each missing entry would pass this size by far where the count is 2147483647.
    // The bound holds for the other cases too.
    EXPECT_LT(result.out.size(), 4096u) << "a damaged count is reported once, not per entry";
    size_t at = 0;
    for (const std::string& line : c.lines) {
      const size_t found = result.out.find(line + "\n", at);
      EXPECT_NE(found, std::string::npos) << line << "\nin:\n" << result.out;
      // After a miss the position stays where it was, so that the remaining lines are still looked
      // for and reported.
      if (found != std::string::npos) at = found + line.size();
    }
    std::vector<std::string> configurations, engines, dsms;
    for (const auto& stored : manager_->configurations()) {
      // The class is written behind the name, as in "c1/se", so that one list checks both.
      configurations.push_back(stored.name + (stored.configClass == Nim::se ? "/se" : "/ds"));
      // "m" is the configuration of the byte-order mark and CR cases. Both files must arrive as
      // the same two lines, without the mark and split at each CR.
      if (stored.name == "m") {
        EXPECT_EQ(stored.lines, (std::vector<std::string>{"[x]", "k=v"}));
      }
    }
    for (const auto& engine : manager_->engines()) engines.emplace_back(engine.rtrName.in());
    for (const auto& dsm : manager_->definedDS()) dsms.emplace_back(dsm.dsmName.in());
    EXPECT_EQ(configurations, c.configurations);
    EXPECT_EQ(engines, c.engines);
    EXPECT_EQ(dsms, c.dsms);
  }
}

// Covers command lines that leave nothing to import once the options are taken out. Both -local
// and -dsm are given in two spellings, as their case does not matter.
TEST_F(PennickProcessTest, CommandLinesWithoutWorkPrintTheUsage) {
  const struct {
    const char* what;
    Lines args;
    // Chooses between Run and RunBare. With no arguments of its own, Run still passes -ORBInitRef,
    // which makes the case "only ORB options". The cases with -local run bare, since that word
    // already stands for a naming service.
    bool withNaming;
  } cases[] = {
      {"no argument", {}, false},
      {"-local alone", {"-local"}, false},
      {"-LOCAL alone", {"-LOCAL"}, false},
      {"-dsm without a file", {"-dsm"}, true},
      {"-dsm without a file, -local", {"-DSM", "-local"}, false},
      {"only ORB options", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ProgramRun run = c.withNaming ? Run(c.args) : RunBare(c.args);
    EXPECT_EQ(run.exitCode, 1);
    // The whole output is compared, so no connection message may slip in between.
    EXPECT_EQ(run.out, kStart + kUsage);
  }
  EXPECT_TRUE(manager_->configurations().empty());
}

// The name is cut from the argument: "dir/x.ini" loses the folder and then ".ini" and becomes "x".
// "X.INI" keeps its ending because only the lower-case form is removed.
TEST_F(PennickProcessTest, DsmFilesAreImportedUnderTheirBareNames) {
  WriteFile("dir/x.ini", "[a]\nk=1\n");
  // On this system a backslash is part of a file's name.
  WriteFile("dir\\y.ini", "[b]\nk=2\n");
  WriteFile("X.INI", "[c]\nk=3\n");
  const ProgramRun run = Run({"-dsm", "dir/x.ini", "dir\\y.ini", "X.INI"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  // The argument without a folder is printed as "./X.INI", while the other two already name one:
  // "dir/x.ini" by its slash, "dir\y.ini" by its backslash, although here that is part of the
  // file's name.
  EXPECT_EQ(run.out, kStart +
                         "Adding DSM configuration: x\n"
                         "Importing configuration \"x\" from: dir/x.ini\n"
                         "Adding DSM configuration: y\n"
                         "Importing configuration \"y\" from: dir\\y.ini\n"
                         "Adding DSM configuration: X.INI\n"
                         "Importing configuration \"X.INI\" from: ./X.INI\n");
  const auto configurations = manager_->configurations();
  ASSERT_EQ(configurations.size(), 3u);
  const Lines names{"x", "y", "X.INI"};
  const std::vector<Lines> lines{{"[a]", "k=1"}, {"[b]", "k=2"}, {"[c]", "k=3"}};
  // Stored in the order of the command line. The class is the DSM one for each, as this mode has
  // no key that could say otherwise.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(configurations[i].name, names[i]);
    EXPECT_EQ(configurations[i].configClass, Nim::ds);
    EXPECT_EQ(configurations[i].lines, lines[i]);
  }
}

// A free port is one nobody listens on, so the name cannot be resolved. The instruction file is
// not written either: the run must end before it is looked at, which the output without a
// "Processing" line confirms.
TEST_F(PennickProcessTest, WithoutNamingServiceItFailsToConnect) {
  const ProgramRun run = RunBare(
      {"import.ini", "-ORBInitRef",
       "NameService=corbaloc::127.0.0.1:" + std::to_string(nim::test::FreeLoopbackPort()) + "/NameService"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, kStart);
  // On the error stream, unlike the message for a service that is bound but silent, which goes to
  // the output.
  EXPECT_EQ(run.err, "Failed to connect to Ostrel!\nExiting...!\n");
}

// Here the naming service works and knows the name, but the reference behind it leads to a port
// without a listener. Resolving succeeds, narrowing raises, and after the retry wait it raises
// again, which makes the service unavailable rather than not found.
TEST_F(PennickProcessTest, AConfigMgrThatDoesNotAnswerMakesTheServiceUnavailable) {
  WriteFile("import.ini", kInstructions);
  CORBA::Object_var dead = nim::test::Resolve("corbaloc::127.0.0.1:" +
                                              std::to_string(nim::test::FreeLoopbackPort()) + "/ConfigMgr");
  CORBA::Object_var root = nim::test::Resolve(names_.Corbaloc());
  CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(root);
  // Puts the dead reference under the name the program looks up.
  orb::BindName(context.in(), "ConfigMgr", dead.in());

  const ProgramRun run = Run({"import.ini"});
  EXPECT_EQ(run.exitCode, 1);
  // Compared up to the exception's name, as the details behind it are not fixed here. The closing
  // bracket searched for below ends those details, and the next line must follow at once.
  EXPECT_EQ(run.out.rfind(kStart + "The Ostrel is unavailable: TRANSIENT", 0), 0u) << run.out;
  EXPECT_NE(run.out.find(")\nUnable to initialize admin service.  Configuration(s) cannot be processed.\n"),
            std::string::npos)
      << run.out;
  // The manager of SetUp is still running, so this shows that the program went by the bound name
  // and did not reach it.
  EXPECT_TRUE(manager_->configurations().empty());
}

// The manager is served without a type in its reference, so narrowing has to ask it. It begins to
// answer after one second, within the program's wait of two: the first attempt fails and the
// second succeeds.
TEST_F(PennickProcessTest, AConfigMgrThatAnswersAfterASecondIsConnected) {
  manager_ = RecordingConfigMgr::Serve(names_.Corbaloc(), /*untyped=*/true);
  manager_->AnswerTypeQuestionsAfter(1s);
  WriteFile("import.ini", "[general]\nversion=1.0\n[SyncEngines]\nSECount=1\nSE1Name=Main\nSE1Config=Engine\n");
  // Taken before the program starts, so the time measured includes its wait of 2000 ms. Less than
  // two seconds would mean that the first attempt had already been answered.
  const auto start = std::chrono::steady_clock::now();
  const ProgramRun run = Run({"import.ini"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  // Refused at first, asked again after the wait, then answered.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(manager_->isACalls(), 1);
  EXPECT_EQ(manager_->engines().size(), 1u);
  EXPECT_EQ(run.out.find("unavailable"), std::string::npos) << run.out;
}

// One entry fails on reading, one on opening, and the third is sound and must still go in. The
// exit code is 2 because some items failed, not 1.
TEST_F(PennickProcessTest, AConfigurationThatCannotBeReadWholeIsNotSent) {
  // Makes "folder" a directory. It can be opened like a file, but reading from it fails, which
  // gives a read error without a damaged disk.
  WriteFile("folder/placeholder", "");
  WriteFile("good.txt", "[a]\nk=v\n");
  WriteFile("import.ini",
            "[general]\nversion=1.0\n[Configurations]\nConfigCount=3\n"
            "Config1Name=Broken\nConfig1Path=folder\n"
            "Config2Name=Missing\nConfig2Path=missing.txt\n"
            "Config3Name=Good\nConfig3Path=good.txt\n");
  const ProgramRun run = Run({"import.ini"});
  EXPECT_EQ(run.exitCode, 2);
  // The two failures end differently: a failed read is followed by "not imported", a failed
  // opening is the single "Failure accessing" line.
  EXPECT_EQ(run.out, kStart +
                         "Processing input configuration file: import.ini\n"
                         "Importing configuration \"Broken\" from: folder\n"
                         "Error reading data for \"folder\": Is a directory\n"
                         "Configuration \"Broken\" not imported.\n"
                         "Importing configuration \"Missing\" from: missing.txt\n"
                         "Failure accessing configuration data for missing.txt: No such file or directory\n"
                         "Importing configuration \"Good\" from: good.txt\n");
  const auto configurations = manager_->configurations();
  ASSERT_EQ(configurations.size(), 1u);
  EXPECT_EQ(configurations[0].name, "Good");
}

// The manager answers false instead of raising, so each refused item gets its closing line without
// a reason before it. The engine and the DSMs are sent although the configurations they name were
// refused: an item does not depend on the ones before it.
TEST_F(PennickProcessTest, RefusedItemsAreReportedAndTheRunEndsWithTwo) {
  WriteFile("import.ini", kInstructions);
  WriteFile("engine.txt", "[a]\n");
  WriteFile("cfg/store.txt", "[b]\n");
  manager_->SetAnswers(/*setConfiguration=*/false, /*defineSE=*/false, /*defineDS=*/true, true);
  // DSMs are accepted in general and this one is not, so a success and a refusal of the same kind
  // stand side by side.
  manager_->RefuseDefineDS("StoreB");
  const ProgramRun run = Run({"import.ini"});
  EXPECT_EQ(run.exitCode, 2);
  // StoreA has no line after "Adding DSM", which is how a success looks. That one success does not
  // change the exit code of 2.
  EXPECT_EQ(run.out, kStart +
                         "Processing input configuration file: import.ini\n"
                         "Importing configuration \"Engine\" from: engine.txt\n"
                         "Configuration \"Engine\" not imported.\n"
                         "Importing configuration \"Store\" from: cfg/store.txt\n"
                         "Configuration \"Store\" not imported.\n"
                         "Adding Sync Engine \"Main\" on host: \"localhost\" with configuration: Engine\n"
                         "Sync Engine \"Main\" not added.\n"
                         "Adding DSM \"StoreA\" on host/server: \"pbx.corp/StoreA\" with configuration: Store\n"
                         "Adding DSM \"StoreB\" on host/server: \"localhost/WOLVIN_B\" with configuration: Store\n"
                         "DSM \"StoreB\" not added.\n");
}

// The counterpart of the refusals above: the service raises, and the reason is printed ahead of
// the "not imported" line. The configuration is called "a.txt" because only ".ini" is cut from a
// name.
TEST_F(PennickProcessTest, ASystemExceptionFromTheServiceIsPrinted) {
  WriteFile("a.txt", "[a]\n");
  manager_->FailSetConfiguration(nim::test::FakeFault::kNoPermission);
  const ProgramRun run = Run({"-dsm", "a.txt"});
  EXPECT_EQ(run.exitCode, 2);
  // Searched for rather than compared whole, since the text behind the exception's name is left
  // open.
  EXPECT_NE(run.out.find("Error importing configuration: NO_PERMISSION"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Configuration \"a.txt\" not imported.\n"), std::string::npos) << run.out;
}

TEST_F(PennickProcessTest, ConvertLooksTheAddressUpWithTheResolver) {
  std::string localName;
  ASSERT_EQ(LookupHostName("127.0.0.1", &localName), 0);
  Nim::DSInfo dsm;
  dsm.dsmName = "StoreA";
  dsm.host = "127.0.0.1";
  dsm.state = Nim::null;
  dsm.attached = false;
  dsm.autorun = false;
  manager_->SetDefinedDS({dsm});
  const ProgramRun run = Run({"-Convert"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.out, kStart +
                         "DSM conversion mode.\nConverting existing DSMs...\nConverting 1 DSM items...\n"
                         "\tConverting: StoreA (127.0.0.1)\n"
                         "\t***IP address 127.0.0.1 converted to host-name: " +
                         localName +
                         "\n"
                         "StoreA successfully converted \n"
                         "\nAll known DSM's converted.\nExiting normally.\n");
  ASSERT_EQ(manager_->registered().size(), 1u);
  // The registration must carry the new name, not the address the DSM was listed with.
  EXPECT_EQ(std::string(manager_->registered()[0].host.in()), localName);
}

}  // namespace
}  // namespace nim::pennick

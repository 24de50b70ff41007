// The goals file "TERVAK.dat" and the settings file "tervak.ini".

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "agent_options.h"
#include "goals_file.h"

namespace nim::tervak::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using Goals = std::map<std::string, Nim::DSMGoalState>;

// Checks how goals survive a restart through "TERVAK.dat", and how "tervak.ini" decides whether
// the agent starts. Tests play a restart by building a second agent on the same folder. The order
// of calls matters: ReadGoals makes the path known even when it fails, and after a file that was
// missing or damaged, TakeFoundDSMs must complete the goals before PersistGoals writes again.
// Results are judged by the goals held, the exact bytes on disk and the log lines.
class GoalsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The goals file stores an engine's name but not its configuration, so an "se" line applies
    // only if the engine is defined here: "SE1" comes back with "cfg1".
    world_.config->DefineEngine("SE1", "cfg1");
    world_.config->DefineEngine("SE2", "cfg2");
  }

  std::unique_ptr<TERVAK> NewAgent() {
    return std::make_unique<TERVAK>(AgentWorld::Orb(), world_.deviceRef(), world_.configRef(),
                                    TestOptions(dir_, &world_.calls, &console_));
  }

  // Returns the whole log file, flushed first. It may hold more than the last step wrote, so a
  // test after new lines only must cut off the earlier part.
  std::string Log(TERVAK& agent) {
    agent.log().Flush();
    return nim::test::ReadFile(dir_.File("tervak.log"));
  }

  AgentWorld world_;
  nim::test::TempDir dir_;
  Console console_;
};

TEST_F(GoalsFileTest, GoalsRoundTrip) {
  auto writer = NewAgent();
  EXPECT_FALSE(writer->ReadGoals());  // no file yet; the path is known from here on
  writer->TakeFoundDSMs(Nim::DSInfoSeq());  // nothing found up
  // A new agent is in recovery and would ignore SetSEGoal; the setter for values from the file is
  // accepted.
  writer->SetSEGoalFromFile("SE1", "cfg1", true);
  writer->SetDSMGoal("C", Nim::DSM_DETACHED);
  writer->SetDSMGoal("A", Nim::DSM_RUNNING);
  writer->SetDSMGoal("B", Nim::DSM_ATTACHED);
  ASSERT_TRUE(writer->PersistGoals());
  // The engine comes first, then the DSMs sorted by name, though they were set as C, A, B. Lines
  // end in CR LF, including the last.
  EXPECT_EQ(nim::test::ReadFile(dir_.File("TERVAK.dat")),
            "se|SE1|1\r\ndsm|A|DSM_RUNNING\r\ndsm|B|DSM_ATTACHED\r\ndsm|C|DSM_DETACHED\r\n");

  auto reader = NewAgent();
  ASSERT_TRUE(reader->ReadGoals());
  EXPECT_EQ(reader->seGoal(), (SERecord{"SE1", "cfg1", true}));
  EXPECT_EQ(reader->Goals(), writer->Goals());
  EXPECT_EQ(reader->goalsPath(), dir_.File("TERVAK.dat"));
}

TEST_F(GoalsFileTest, RecordsAreReadAsTheWriterMeantThem) {
  struct Case {
    const char* text;
    SERecord se;
    Goals goals;
  };
  // A first field other than "se" is read as a DSM line, which is why "other|A|DSM_RUNNING" gives
  // A a goal. The value runs to the end of the line, so "DSM_RUNNING|x" is no goal text. A line
  // without a value is skipped, a last line needs no line break, and the last applicable "se" line
  // wins, with "yes" counting as false.
  const std::vector<Case> cases = {
      {"se|SE1|1\r\nother|A|DSM_RUNNING\r\n", {"SE1", "cfg1", true}, {{"A", Nim::DSM_RUNNING}}},
      {"se|SE1|1\ndsm|A|DSM_RUNNING|x\n", {"SE1", "cfg1", true}, {}},
      {"se|SE1|1\ndsm|A\n\ndsm|B|DSM_ATTACHED", {"SE1", "cfg1", true}, {{"B", Nim::DSM_ATTACHED}}},
      {"se|SE1|0\nse|SE2|1\n", {"SE2", "cfg2", true}, {}},
      {"se|SE2|1\nse|SE1|yes\n", {"SE1", "cfg1", false}, {}},
      // Without an applicable "se" line the DSM goals still return.
      {"dsm|A|DSM_RUNNING\n", {}, {{"A", Nim::DSM_RUNNING}}},
      {"se|Undefined|1\ndsm|A|DSM_DETACHED\n", {}, {{"A", Nim::DSM_DETACHED}}},
      // A value that is no goal text is damage: it lowers no goal.
      {"dsm|A|DSM_RUNNING\ndsm|A|dsm_running\n", {}, {{"A", Nim::DSM_RUNNING}}},
      {"SE|S|1\n", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    dir_.Write("TERVAK.dat", c.text);
    auto agent = NewAgent();
    // True says that the file was read, not that it was whole: it also holds for the rows with
    // damaged lines.
    EXPECT_TRUE(agent->ReadGoals());
    EXPECT_EQ(agent->seGoal(), c.se);
    EXPECT_EQ(agent->Goals(), c.goals);
  }
}

// What PollDevices finds: A running, B null, C ready.
Nim::DSInfoSeq FoundARunningBNullCReady() {
  Nim::DSInfoSeq found;
  found.length(3);
  const char* names[] = {"A", "B", "C"};
  const Nim::DSMState states[] = {Nim::running, Nim::null, Nim::ready};
  for (CORBA::ULong i = 0; i < 3; ++i) {
    found[i].dsmName = names[i];
    found[i].state = states[i];
  }
  return found;
}

// A goals file that cannot be read whole is named, kept aside as it was,
// and its readable goals used; the first scan then takes the DSMs found in
// a state as meant to be in it, never overriding a goal held.
TEST_F(GoalsFileTest, AFileThatCannotBeReadWholeIsNamedKeptAsideAndCompletedFromWhatRuns) {
  world_.config->DefineDSM("A");
  world_.config->DefineDSM("B");
  struct Case {
    const char* what;
    const char* text;
    // The goals read from the file alone, before the found DSMs are added.
    Goals goals;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"foreign text", "<html><body>\nnot goals\n</body></html>\n", {}},
      {"a flipped byte in a goal", "se|SE1|1\r\ndsm|A|DSM_RUNNIMG\r\ndsm|B|DSM_ATTACHED\r\n", {{"B", Nim::DSM_ATTACHED}}},
      {"a flipped byte in a name", "se|SE1|1\r\ndsm|Q|DSM_RUNNING\r\n", {{"Q", Nim::DSM_RUNNING}}},
      {"a line cut short", "se|SE1|1\r\ndsm|A|DSM_RUNNING\r\ndsm|B", {{"A", Nim::DSM_RUNNING}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir_.Write("TERVAK.dat", c.text);
    auto agent = NewAgent();
    // The result is not checked, since it differs between rows: an empty file gives false. Damage
    // is asked for separately below.
    agent->ReadGoals();
    EXPECT_TRUE(agent->GoalsFileDamaged());
    EXPECT_EQ(agent->Goals(), c.goals);
    const std::string log = Log(*agent);
    EXPECT_THAT(log, HasSubstr("TERVAK: the goals file " + dir_.File("TERVAK.dat") + " could not be read whole"));
    const size_t kept = log.find("kept as ");
    ASSERT_NE(kept, std::string::npos) << log;
    // The path starts 8 characters after the match, the length of "kept as ", and ends at the
    // first dot followed by a space, so dots inside the path do not cut it short.
    const std::string aside = log.substr(kept + 8, log.find(". ", kept) - kept - 8);
    EXPECT_EQ(nim::test::ReadFile(aside), c.text);

    // What the service finds.
    Nim::DSInfoSeq found = FoundARunningBNullCReady();
    agent->TakeFoundDSMs(found);
    // emplace leaves an existing entry alone, as the agent must. With B attached from the file,
    // the found A and C are added as running and attached, and B keeps its goal though it was
    // found null. Where B is not in the file, null adds no goal for it.
    Goals expected = c.goals;
    expected.emplace("A", Nim::DSM_RUNNING);
    expected.emplace("C", Nim::DSM_ATTACHED);
    EXPECT_EQ(agent->Goals(), expected);
    // Taking the found DSMs also ends the damaged condition, which lets the goals file be written
    // again.
    EXPECT_FALSE(agent->GoalsFileDamaged());
    // Once only.
    found[0].state = Nim::detached;
    agent->TakeFoundDSMs(found);
    EXPECT_EQ(agent->Goals(), expected);
  }
  // A whole file is not damage, and nothing is taken from what runs.
  dir_.Write("TERVAK.dat", "se|SE1|1\r\ndsm|A|DSM_DETACHED\r\n");
  auto whole = NewAgent();
  // The size is taken before reading, so that only the lines ReadGoals adds are searched for the
  // damage message.
  const size_t before = Log(*whole).size();
  EXPECT_TRUE(whole->ReadGoals());
  EXPECT_FALSE(whole->GoalsFileDamaged());
  EXPECT_THAT(Log(*whole).substr(before), ::testing::Not(HasSubstr("could not be read whole")));
}

// No goals file, or a folder in its place, lost the goals as a damaged file
// does: it is named, the goals known (sent meanwhile) are kept, the DSMs
// found up are taken as meant to be up, and no goals file is written until
// they are, so a restart meanwhile still finds the goals lost, never an
// empty file that stands for them.
TEST_F(GoalsFileTest, NoFileOrAFolderInItsPlaceIsNamedAndCompletedFromWhatRuns) {
  world_.config->DefineDSM("A");
  world_.config->DefineDSM("C");
  const std::string path = dir_.File("TERVAK.dat");
  struct Case {
    const char* what;
    bool folder;
    const char* said;
  };
  const std::vector<Case> cases = {
      {"no file", false, "could not be read whole: there is no such file; 0 DSM goal(s) read from it are used. The DSMs"},
      {"a folder", true, " is not a regular file); 0 DSM goal(s) read from it are used; it is not a file and is left as it is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first row ends with a saved goals file; it has to go before a folder can take its place.
    std::filesystem::remove_all(path);
    // Writing a file below the path turns "TERVAK.dat" itself into a folder, with content that
    // must survive.
    if (c.folder) dir_.Write("TERVAK.dat/kept.txt", "the operator's");
    auto agent = NewAgent();
    EXPECT_FALSE(agent->ReadGoals());
    EXPECT_TRUE(agent->GoalsFileDamaged());
    const std::string log = Log(*agent);
    EXPECT_THAT(log, HasSubstr("TERVAK: the goals file " + path));
    EXPECT_THAT(log, HasSubstr(c.said));
    EXPECT_THAT(log, HasSubstr("taken as meant to be up."));
    // A goal sent before the first scan is known and kept.
    agent->SetDSMGoal("C", Nim::DSM_DETACHED);
    EXPECT_FALSE(agent->PersistGoals());
    EXPECT_THAT(Log(*agent), HasSubstr("TERVAK: goals not saved: the goals file was not read whole"));
    // The refused save must leave no trace: no file appears where there was none, and the folder
    // stays.
    EXPECT_EQ(std::filesystem::exists(path), c.folder);

    // The first scan.
    agent->TakeFoundDSMs(FoundARunningBNullCReady());
    EXPECT_FALSE(agent->GoalsFileDamaged());
    // C was found ready, which would stand for attached, but the detached goal sent before the
    // scan wins. A had no goal and takes the one it was found in.
    EXPECT_EQ(agent->Goals(), (Goals{{"A", Nim::DSM_RUNNING}, {"C", Nim::DSM_DETACHED}}));
    if (c.folder) {
      // The goals are complete now, yet the save still fails, because the folder is not replaced
      // by a file.
      EXPECT_FALSE(agent->PersistGoals());
      EXPECT_EQ(nim::test::ReadFile(dir_.File("TERVAK.dat/kept.txt")), "the operator's");
    } else {
      ASSERT_TRUE(agent->PersistGoals());
      // No "se" line is written, as no engine goal was set.
      EXPECT_EQ(nim::test::ReadFile(path), "dsm|A|DSM_RUNNING\r\ndsm|C|DSM_DETACHED\r\n");
    }
  }
  std::filesystem::remove_all(path);
}

TEST_F(GoalsFileTest, UndefinedEngineIsLoggedAndFailedListingLeavesTheGoalEmpty) {
  dir_.Write("TERVAK.dat", "se|Undefined|1\n");
  auto agent = NewAgent();
  agent->ReadGoals();
  EXPECT_THAT(Log(*agent), HasSubstr("TERVAK: sync engine of the goals file not defined: Undefined"));

  // The engine is defined, but the definitions cannot be listed, so its configuration cannot be
  // looked up. Only the engine goal is lost; the DSM goals do not depend on that listing.
  world_.config->failListings = true;
  dir_.Write("TERVAK.dat", "se|SE1|1\ndsm|A|DSM_RUNNING\n");
  auto other = NewAgent();
  EXPECT_TRUE(other->ReadGoals());
  EXPECT_EQ(other->seGoal(), SERecord{});
  EXPECT_THAT(other->Goals(), ElementsAre(Pair("A", Nim::DSM_RUNNING)));
}

TEST_F(GoalsFileTest, EmptyOrMissingFileIsNotRead) {
  auto agent = NewAgent();
  EXPECT_FALSE(agent->ReadGoals());
  dir_.Write("TERVAK.dat", "");
  EXPECT_FALSE(agent->ReadGoals());
  // Neither attempt reached the administration or configuration service, nor paused: without an
  // "se" line there is no engine to look up.
  EXPECT_THAT(world_.calls.Calls(), IsEmpty());
}

TEST_F(GoalsFileTest, WritingWithoutAPathFailsAndNoGoalsGiveAnEmptyFile) {
  auto agent = NewAgent();
  // ReadGoals has not run, so the agent does not know where to write. The call further down
  // succeeds after a read that found no file, because the path is known by then.
  EXPECT_FALSE(agent->PersistGoals());
  EXPECT_THAT(Log(*agent), HasSubstr("TERVAK: unable to persist goals: path problem."));
  agent->ReadGoals();
  agent->TakeFoundDSMs(Nim::DSInfoSeq());
  EXPECT_TRUE(agent->PersistGoals());
  EXPECT_EQ(nim::test::ReadFile(dir_.File("TERVAK.dat")), "");
}

TEST_F(GoalsFileTest, NamesThatWouldBreakTheFileAreLeftOut) {
  auto agent = NewAgent();
  agent->ReadGoals();
  agent->TakeFoundDSMs(Nim::DSInfoSeq());
  // The bar separates the fields and a line break ends a record, so either name would be read back
  // as something else. Such names are skipped and logged, and the save still succeeds with the
  // rest.
  agent->SetDSMGoal("A|B", Nim::DSM_RUNNING);
  agent->SetDSMGoal("Line\nBreak", Nim::DSM_RUNNING);
  agent->SetDSMGoal("C", Nim::DSM_ATTACHED);
  ASSERT_TRUE(agent->PersistGoals());
  EXPECT_EQ(nim::test::ReadFile(dir_.File("TERVAK.dat")), "dsm|C|DSM_ATTACHED\r\n");
  EXPECT_THAT(Log(*agent), HasSubstr("TERVAK: DSM name not storable in the goals file: A|B"));
}

TEST_F(GoalsFileTest, FolderThatCannotBeWrittenKeepsNothingHalfDone) {
  nim::test::TempDir other;
  Console console;
  TervakOptions options = TestOptions(other, &world_.calls, &console);
  // Only the root points to a missing folder. The log folder stays a real one, so that the failure
  // can be read from the log.
  options.root = other.File("missing-folder");
  TERVAK agent(AgentWorld::Orb(), world_.deviceRef(), world_.configRef(), options);
  agent.ReadGoals();
  agent.TakeFoundDSMs(Nim::DSInfoSeq());
  agent.SetDSMGoal("A", Nim::DSM_RUNNING);
  EXPECT_FALSE(agent.PersistGoals());
  agent.log().Flush();
  EXPECT_THAT(nim::test::ReadFile(other.File("tervak.log")), HasSubstr("TERVAK: unable to open goals file."));
}

// The writer dies after writing the new file aside and before putting it in
// place: the previous goals survive whole.
TEST_F(GoalsFileTest, WriterKilledBeforeTheRenameLeavesThePreviousFile) {
  const std::string previous = "dsm|A|DSM_RUNNING\r\n";
  dir_.Write("TERVAK.dat", previous);
  std::string root = dir_.path();
  // The block runs in a child process, so its exit does not end the test run. The hook leaves
  // through _Exit, which skips destructors and exit handlers much as a kill would. Exit code 9
  // also proves that the save got as far as the rename: had it stopped earlier, the block would
  // end without that code and the check would fail.
  EXPECT_EXIT(
      {
        TervakOptions options;
        options.root = root;
        options.log_folder = root;
        options.print = [](const std::string&) {};
        options.before_goals_rename = [] { std::_Exit(9); };
        TERVAK agent(CORBA::ORB::_nil(), Nim::DeviceMgr::_nil(), Nim::ConfigMgr::_nil(), options);
        agent.ReadGoals();
        agent.SetDSMGoal("B", Nim::DSM_ATTACHED);
        agent.PersistGoals();
      },
      ::testing::ExitedWithCode(9), "");
  EXPECT_EQ(nim::test::ReadFile(dir_.File("TERVAK.dat")), previous);
  auto agent = NewAgent();
  EXPECT_TRUE(agent->ReadGoals());
  // B was set only in the process that died, so it is gone, while A from the earlier file is read
  // as usual.
  EXPECT_THAT(agent->Goals(), ElementsAre(Pair("A", Nim::DSM_RUNNING)));
}

TEST_F(GoalsFileTest, SettingsDecideWhetherTheAgentRunsAndHowLongItSleeps) {
  struct Case {
    const char* ini;  // null: no settings file
    bool runs;
    long interval;
  };
  // Without a file or a [TERVAK] section the agent runs with 5 minutes. Section and key names
  // ignore case. An "enabled" that is present must be exactly 1 once blanks are trimmed, so "01",
  // "true" and an empty value stop the agent. An interval that starts with no digits counts as 0,
  // while a negative one falls back to 5.
  const std::vector<Case> cases = {
      {nullptr, true, 5},
      {"[TERVAK]\nenabled=1\ninterval=10 minutes\n", true, 10},
      {"[tervak]\nENABLED = 1 \r\nInterval=0\r\n", true, 0},
      {"[TERVAK]\ninterval=soon\n", true, 0},
      {"[TERVAK]\ninterval=-3\n", true, 5},
      {"[TERVAK]\nenabled=yes\n", false, -1},
      {"[TERVAK]\nenabled=true\n", false, -1},
      {"[TERVAK]\nenabled=01\n", false, -1},
      {"[TERVAK]\nenabled=\n", false, -1},
      {"[OTHER]\nenabled=0\n", true, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini == nullptr ? "(none)" : c.ini);
    // A folder and call log for each row keep one row's settings, log lines and pauses out of the
    // next.
    nim::test::TempDir dir;
    if (c.ini != nullptr) dir.Write("tervak.ini", c.ini);
    CallLog calls;
    Console console;
    TERVAK agent(AgentWorld::Orb(), world_.deviceRef(), world_.configRef(), TestOptions(dir, &calls, &console));
    // -1 is a value the reader does not produce, so finding it again shows that a disabled agent
    // leaves the interval untouched.
    long interval = -1;
    EXPECT_EQ(ReadTervakIni(agent, &interval), c.runs);
    EXPECT_EQ(interval, c.interval);
    EXPECT_EQ(agent.enabled(), c.runs);
    agent.log().Flush();
    std::string log = nim::test::ReadFile(dir.File("tervak.log"));
    if (c.runs) {
      // An enabled agent pauses once for 3000 ms while starting; a disabled one returns without a
      // pause.
      EXPECT_THAT(calls.Calls(), ElementsAre("sleep 3000"));
      EXPECT_THAT(log, HasSubstr("TERVAK thread initialized."));
      EXPECT_THAT(log, HasSubstr("TERVAK recovery file [TERVAK.dat] not read."));
    } else {
      EXPECT_THAT(calls.Calls(), IsEmpty());
      EXPECT_THAT(log, HasSubstr("TERVAK thread not enabled."));
    }
  }
}

TEST_F(GoalsFileTest, NegativeIntervalIsReportedAndReadingTheGoalsFollows) {
  dir_.Write("tervak.ini", "[TERVAK]\ninterval=-3\n");
  dir_.Write("TERVAK.dat", "se|SE2|1\ndsm|A|DSM_ATTACHED\n");
  auto agent = NewAgent();
  long interval = 0;
  // Reading the settings goes on to read the goals file with the same agent, so no separate
  // ReadGoals call is needed before the goals are checked.
  ASSERT_TRUE(ReadTervakIni(*agent, &interval));
  EXPECT_EQ(interval, 5);
  EXPECT_THAT(Log(*agent), HasSubstr("TERVAK: negative scanning interval -3, 5 minutes used."));
  EXPECT_EQ(agent->seGoal(), (SERecord{"SE2", "cfg2", true}));
  EXPECT_THAT(agent->Goals(), ElementsAre(Pair("A", Nim::DSM_ATTACHED)));
}

TEST(LeadingIntegerTest, ReadsTheDigitsAtTheStart) {
  // Text after the digits is ignored, and a text without leading digits gives 0.
  const std::vector<std::pair<std::string, long>> cases = {
      {"5", 5}, {"10 minutes", 10}, {"", 0}, {"x5", 0}, {" 7", 7}, {"-2", -2}, {"+3", 3}, {"99999999999999", 2147483647},
  };
  // The last pair shows the upper limit: a number too large is held at 2147483647, the largest
  // 32-bit signed value, even where long is wider.
  for (const auto& c : cases) EXPECT_EQ(LeadingInteger(c.first), c.second) << c.first;
}

}  // namespace
}  // namespace nim::tervak::test

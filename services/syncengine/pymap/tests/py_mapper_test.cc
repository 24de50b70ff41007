/*
 * Runs small Python scripts through the mapper and checks the result, the output lines and the
 * text on the error stream. Tests write a script into the shared script folder and mostly call
 * RunMap, which makes a new PythonMapRun, captures the error stream and checks that no Python
 * error is left set. Interpreter, script folder and router are shared by the tests, so several of
 * them also check that one run leaves the next undisturbed. The last two tests also fill a
 * reference table in the ODBC sandbox.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "odbc/odbc.h"
#include "protocol/embedded_python.h"
#include "pymap/py_mapper.h"
#include "pymap/python_map_run.h"
#include "reference/ref_table.h"
#include "support/fake_router.h"
#include "support/odbc_sandbox.h"
#include "support/python_script_scope.h"
#include "script_folder.h"
#include "support/temp_dir.h"

namespace nim::lumbra {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Mirvel keeps the router it was handed between runs, so the router lives
// as long as the process.
test::FakeRouter& Router() {
  static auto* router = new test::FakeRouter;
  return *router;
}

class PyMapperTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::ScriptFolder::Prepare(); }
  static test::TempDir& Scripts() { return testing::ScriptFolder::Get(); }
  static void WriteScript(const std::string& module, const std::string& text) {
    testing::ScriptFolder::Write(module, text);
  }

  // Holds copies, so a result can still be examined after its PythonMapRun and reference table are
  // gone.
  struct Run {
    bool ok;
    bool mapped;
    std::vector<std::string> output;
    std::string errors;  // what the run wrote to the error stream
  };

  // The router is a parameter so that a test can pass null; the others take the shared one.
  static Run RunMap(const std::string& mapName, const std::vector<std::string>& input,
                    POA_Nim::Router* router = &Router()) {
    PythonMapRun run(router);
    run.setInput(input);
    ::testing::internal::CaptureStderr();
    const bool ok = run.runMap(mapName);
    // Braced initialisers are evaluated from left to right, so the capture ends last, after the
    // run's state has been read.
    Run result{ok, run.mapped(), run.getOutput(), ::testing::internal::GetCapturedStderr()};
    // PyErr_Occurred needs the interpreter lock, and runMap has given its own hold back by now.
    python::GilHold gil;
    EXPECT_EQ(PyErr_Occurred(), nullptr) << mapName << ": the run left a Python error behind";
    return result;
  }
};

TEST(PyMapperModuleName, CutsAtMapThenAtPy) {
  // Both cuts are made at the first match anywhere in the name, not at the ending: "a.mapping.map"
  // gives "a", and "my.python" gives "my". "pkg.mod" contains neither mark and stays whole.
  const std::array<std::array<const char*, 2>, 7> cases = {{
      {"rules.map", "rules"},
      {"rules.py", "rules"},
      {"rules", "rules"},
      {"a.mapping.map", "a"},
      {"my.python", "my"},
      {"x.py.map", "x"},
      {"pkg.mod", "pkg.mod"},
  }};
  for (const auto& c : cases) EXPECT_EQ(PyMapper::ModuleName(c[0]), c[1]) << c[0];
}

TEST_F(PyMapperTest, OutputReplacesTheLinesAndEveryNameRunsTheSameModule) {
  // The number 5 is no string and must be left out of the output: two input lines and two
  // additions give a list of four, of which three come back.
  WriteScript("rules", std::string(testing::kCdClass) +
                           "def doMap(cd):\n"
                           "    return CD([l.replace('User.', 'Box.') for l in cd.getCDData()] + [5, 'Box.n=1'])\n");
  for (const char* name : {"rules.py", "rules.map", "rules"}) {
    const Run run = RunMap(name, {"User.cn=Ann", "User.opType=ADD"});
    EXPECT_TRUE(run.ok) << name << run.errors;
    EXPECT_TRUE(run.mapped) << name;
    EXPECT_THAT(run.output, ElementsAre("Box.cn=Ann", "Box.opType=ADD", "Box.n=1")) << name;
  }

  // An edit takes effect on the next run, without a restart.
  WriteScript("rules", std::string(testing::kCdClass) +
                           "def doMap(cd):\n"
                           "    return CD(['edited=' + str(len(cd.getCDData()))])\n");
  // The answer holds the count of input lines, so "edited=2" shows both that the new text ran and
  // that it received both lines.
  EXPECT_THAT(RunMap("rules.py", {"User.cn=Ann", "User.opType=ADD"}).output, ElementsAre("edited=2"));
}

TEST_F(PyMapperTest, LinesThatAreNotUtf8SurviveTheScript) {
  WriteScript("passthrough", std::string(testing::kCdClass) + "def doMap(cd):\n    return cd\n");
  // The first two lines are not valid UTF-8 and the third is. All three must come back byte for
  // byte, so the conversions to and from str have to undo each other.
  const std::vector<std::string> lines = {"User.cn=M\xfcller", "User.sn=\xff\xfe", "User.gn=J\xc3\xb6rg"};
  const Run run = RunMap("passthrough", lines);
  EXPECT_TRUE(run.ok) << run.errors;
  EXPECT_EQ(run.output, lines);
}

// Keeps ok and mapped apart: the run succeeds, writes no error and still has no change to deliver.
TEST_F(PyMapperTest, NoneFromDoMapIsASuccessWithoutAMappedChange) {
  WriteScript("nothing", std::string(testing::kCdClass) + "def doMap(cd):\n    return None\n");
  const Run run = RunMap("nothing.py", {"User.cn=Ann"});
  EXPECT_TRUE(run.ok);
  EXPECT_FALSE(run.mapped);
  EXPECT_THAT(run.output, IsEmpty());
  EXPECT_THAT(run.errors, IsEmpty());
}

// Walks through the steps of a run in order, from loading the script to reading its output, with
// at least one script breaking each. The expected text shows which step gave up.
TEST_F(PyMapperTest, EachFailureIsNamedAndLeavesNothingBehind) {
  const std::string fine = std::string(testing::kCdClass) + "def doMap(cd):\n    return cd\n";
  const struct {
    const char* module;
    std::string script;  // empty: no script of that name
    const char* error;
  } cases[] = {
      {"absent_map", "", "Unable to load map in PyMapper::runmap()"},
      {"broken_syntax", "def doMap(cd:\n", "Unable to load map in PyMapper::runmap()"},
      {"no_input", "def doMap(cd):\n    return cd\n", "CD population failed in PyMapper::runMap()"},
      {"input_raises", "def getInputCD():\n    raise ValueError('no')\ndef doMap(cd):\n    return cd\n",
       "CD population failed in PyMapper::runMap()"},
      {"set_raises",
       "class CD:\n    def setCDData(self, lines):\n        raise KeyError(1)\n"
       "def getInputCD():\n    return CD()\ndef doMap(cd):\n    return cd\n",
       "CD population failed in PyMapper::runMap()"},
      {"no_domap", std::string(testing::kCdClass), "PyMapper: failed to access specified rule module"},
      {"domap_not_callable", std::string(testing::kCdClass) + "doMap = 5\n",
       "PyMapper: failed to access specified rule module"},
      {"domap_raises", std::string(testing::kCdClass) + "def doMap(cd):\n    raise RuntimeError('bad')\n",
       "PyMapper: failed calling rule function"},
      {"no_getcddata", std::string(testing::kCdClass) + "def doMap(cd):\n    return 5\n",
       "PyMapper: failed calling getCDData() on Python CD object."},
      {"tuple_out", std::string(testing::kCdClass) + "def doMap(cd):\n    return CD(('a=1',))\n",
       "PyMapper: failed converting PyList to out vector"},
      {"exits", std::string(testing::kCdClass) + "import sys\ndef doMap(cd):\n    sys.exit(3)\n",
       "PyMapper: failed calling rule function"},
  };
  // The scripts have different module names, so no case runs a module loaded by an earlier one.
  // "tuple_out" answers a tuple where a list is required. "exits" raises SystemExit, which must
  // count as a failed call and not end the test process.
  for (const auto& c : cases) {
    // For "absent_map" nothing is written, so the import itself has to fail.
    if (!c.script.empty()) WriteScript(c.module, c.script);
    const Run run = RunMap(std::string(c.module) + ".py", {"User.cn=Ann"});
    EXPECT_FALSE(run.ok) << c.module;
    EXPECT_THAT(run.errors, HasSubstr(c.error)) << c.module;
    // rfind with position 0 tests for a prefix. Texts starting with "PyMapper:" come from execute,
    // which writes a second text naming the module; the earlier steps write one text.
    if (std::string(c.error).rfind("PyMapper:", 0) == 0) {
      EXPECT_THAT(run.errors, HasSubstr(std::string("execute map failed in PyMapper::runMap(), ") + c.module));
    }
    EXPECT_THAT(run.output, IsEmpty()) << c.module;
    // One failing run does not disturb the next.
    WriteScript("after_failure", fine);
    EXPECT_TRUE(RunMap("after_failure", {"x=1"}).ok) << "after " << c.module;
  }
}

// One sequence, flag and reason string go through three calls in a row: a mapped change, None and
// a failure. The values left by one call are what the next must replace or leave alone.
TEST_F(PyMapperTest, ThePropagatorsRunReplacesLinesOnlyOnSuccess) {
  WriteScript("upper", std::string(testing::kCdClass) +
                           "def doMap(cd):\n"
                           "    if cd.getCDData()[0] == 'none':\n"
                           "        return None\n"
                           "    return CD([l.upper() for l in cd.getCDData()])\n");
  WriteScript("failing", "def doMap(cd):\n    return cd\n");
  auto seq = [](std::vector<std::string> texts) {
    Nim::SeqStr lines;
    lines.length(static_cast<CORBA::ULong>(texts.size()));
    for (CORBA::ULong i = 0; i < lines.length(); ++i) lines[i] = texts[i].c_str();
    return lines;
  };
  auto texts = [](const Nim::SeqStr& lines) {
    std::vector<std::string> out;
    for (CORBA::ULong i = 0; i < lines.length(); ++i) out.emplace_back(lines[i].in());
    return out;
  };

  // The byte \xff is not valid UTF-8 and must pass through upper() unchanged, while the letters
  // around it change.
  Nim::SeqStr lines = seq({"a=1", "b=\xff"});
  bool mapped = false;
  std::string reason;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(RunPythonMap("upper.py", &Router(), lines, &mapped, &reason));
  EXPECT_TRUE(mapped);
  EXPECT_THAT(texts(lines), ElementsAre("A=1", "B=\xff"));

  // The script answers None to this first line. The flag is still true from the call before, so
  // false shows that it was written again.
  lines = seq({"none"});
  EXPECT_TRUE(RunPythonMap("upper.py", &Router(), lines, &mapped, &reason));
  EXPECT_FALSE(mapped);

  // This script has no getInputCD, so the run fails while the input is being handed over. The
  // reason is the first failure text, and the sequence must still hold "a=1".
  lines = seq({"a=1"});
  EXPECT_FALSE(RunPythonMap("failing.py", &Router(), lines, &mapped, &reason));
  EXPECT_EQ(reason, "CD population failed in PyMapper::runMap()");
  EXPECT_THAT(texts(lines), ElementsAre("a=1"));
  ::testing::internal::GetCapturedStderr();
}

TEST_F(PyMapperTest, RefusesToRunWithoutItsPrerequisites) {
  WriteScript("prerequisite", std::string(testing::kCdClass) + "def doMap(cd):\n    return cd\n");
  // An empty name fails silently, so the result and the empty error stream are both checked.
  EXPECT_FALSE(RunMap("", {"x=1"}).ok);
  EXPECT_THAT(RunMap("", {"x=1"}).errors, IsEmpty());

  const Run noRouter = RunMap("prerequisite", {"x=1"}, nullptr);
  EXPECT_FALSE(noRouter.ok);
  EXPECT_THAT(noRouter.errors, HasSubstr("Router pointer invalid in PyMapper::runmap()"));

  // PythonMapRun passes the address of its own table, so a null table can be tried only on
  // PyMapper directly.
  reference::CRefTable* noTable = nullptr;
  PyMapper mapper(&Router(), noTable);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(mapper.runMap("prerequisite"));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("RefTab pointer invalid in PyMapper::runmap()"));

  // Without PyLookUp every Python map fails, even one that does not use it.
  test::PythonScriptScope scope;
  // A None entry in sys.modules makes the import raise an error. The mapper imports PyLookUp again
  // on each run, so the entry takes effect at once. The real module is saved so that it can be put
  // back.
  scope.Exec("import sys\nsaved = sys.modules.pop('PyLookUp', None)\nsys.modules['PyLookUp'] = None\n");
  const Run noLookup = RunMap("prerequisite", {"x=1"});
  scope.Exec("del sys.modules['PyLookUp']\nif saved is not None: sys.modules['PyLookUp'] = saved\n");
  EXPECT_FALSE(noLookup.ok);
  EXPECT_THAT(noLookup.errors, HasSubstr("Unable to load Python Lookup module in PyMapper::runmap()"));
  // With the module back in place the same script must run again, so the failed run has left no
  // lasting effect.
  EXPECT_TRUE(RunMap("prerequisite", {"x=1"}).ok);
}

// Follows one script through both extension modules: it publishes a change to the router, looks up
// two codes and keeps the lookup function for use after the run.
TEST_F(PyMapperTest, ScriptsPublishThroughMirvelAndLookUpReferenceData) {
  test::OdbcSandbox::Get();
  odbc::Connection db(odbc::DsnConnectString(test::OdbcSandbox::DataSource()));
  db.Execute("DROP TABLE IF EXISTS reftab");
  db.Execute("CREATE TABLE reftab (scope TEXT, major_code TEXT, minor_code TEXT, value TEXT)");
  db.Execute("INSERT INTO reftab (scope, major_code, minor_code, value) VALUES ('dept', '10', 'a', 'Sales')");
  reference::SetReferenceDataSource(test::OdbcSandbox::DataSource());

  // The published list holds a 7 next to the text; it is no string, so one value line is expected
  // at the router.
  WriteScript("publisher", std::string(testing::kCdClass) +
                               "import Mirvel, PyLookUp\n"
                               "kept = []\n"
                               "def doMap(cd):\n"
                               "    Mirvel.publish(['Audit.cn=' + cd.getCDData()[0], 7])\n"
                               "    kept.append(PyLookUp.lookup)\n"
                               "    return CD([PyLookUp.lookup('dept', '10', 'a'), PyLookUp.lookup('dept', '10', 'b')])\n");
  // The router is shared with the other tests, so the count is compared with the one before the
  // run, not with zero.
  const size_t before = Router().Notifies().size();
  const Run run = RunMap("publisher", {"Ann"});
  EXPECT_TRUE(run.ok) << run.errors;
  // The table has a row for minor code 'a' but none for 'b'; the lookup without a match answers a
  // single space.
  EXPECT_THAT(run.output, ElementsAre("Sales", " "));
  const auto notifies = Router().Notifies();
  // An ASSERT, because the lines below read the last element and need it to exist.
  ASSERT_EQ(notifies.size(), before + 1);
  EXPECT_STREQ(notifies.back().cd.source_name.in(), "Mirvel");
  ASSERT_EQ(notifies.back().cd.valStrings.length(), 1u);
  EXPECT_STREQ(notifies.back().cd.valStrings[0].in(), "Audit.cn=Ann");

  // The run's table is gone with the run: a lookup the script kept finds none.
  test::PythonScriptScope scope;
  // The module is already loaded, so this import gives the same object, with its kept list still
  // filled by the run.
  scope.Exec("import publisher");
  EXPECT_EQ(scope.Eval("error_of(lambda: publisher.kept[0]('dept', '10', 'a'))"),
            "PyLookUp.error: Reference table not initialized");
  reference::SetReferenceDataSource("");
}

TEST_F(PyMapperTest, TheSampleMapTurnsAPersonIntoAMailbox) {
  test::OdbcSandbox::Get();
  odbc::Connection db(odbc::DsnConnectString(test::OdbcSandbox::DataSource()));
  db.Execute("DROP TABLE IF EXISTS reftab");
  db.Execute("CREATE TABLE reftab (scope TEXT, major_code TEXT, minor_code TEXT, value TEXT)");
  // This row supplies the class: department Sales leads to "gold", expected below as
  // "Mailbox.class=gold".
  db.Execute("INSERT INTO reftab (scope, major_code, minor_code, value) VALUES ('mailbox', 'department', 'Sales', 'gold')");
  reference::SetReferenceDataSource(test::OdbcSandbox::DataSource());
  // Overwriting keeps the copy from failing when the folder already holds a script of that name.
  std::filesystem::copy_file(NIMBREL_SAMPLE_MAP, Scripts().File("person_to_mailbox.py"),
                             std::filesystem::copy_options::overwrite_existing);

  // The manager's value contains equals signs of its own and must arrive whole, so a line may be
  // split only at its first one. The order of the output lines is left open.
  const Run run = RunMap("person_to_mailbox.py", {"Person.opType=ADD", "Person.cn=Ann", "Person.department=Sales", "Person.manager=cn=Bo,ou=B"});
  EXPECT_TRUE(run.ok) << run.errors;
  EXPECT_THAT(run.output, ::testing::UnorderedElementsAre("Mailbox.opType=ADD", "Mailbox.cn=Ann",
                                                          "Mailbox.department=Sales", "Mailbox.manager=cn=Bo,ou=B",
                                                          "Mailbox.class=gold"));
  // A change of another type must end as a success without a mapped change, not as an error.
  const Run other = RunMap("person_to_mailbox.py", {"Room.opType=ADD"});
  EXPECT_TRUE(other.ok);
  EXPECT_FALSE(other.mapped);
  reference::SetReferenceDataSource("");
}

}  // namespace
}  // namespace nim::lumbra

/*
 * Runs DSMRuleRunner against a live embedded Python interpreter. A test writes a small script into
 * a temporary folder, gives the runner an origin, a before image, an after image and a module
 * name, and then checks what processRule left in the after image. The fixture starts the
 * interpreter and puts the folder on the module path first, so scripts can be written later in the
 * test body. A run uses up its inputs, so they have to be set again before the next one. Failures
 * are followed through the runner's error text, the message log and Python's pending error.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "protocol/dsm_rule_runner.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver_test_util.h"
#include "protocol/change_node.h"
#include "protocol/embedded_python.h"
#include "protocol/messenger.h"
#include "support/temp_dir.h"
#include "support/this_process.h"

using nim::protocol::CNode;
using nim::protocol::CNodeList;
using nim::protocol::DSMRuleRunner;
namespace msg = nim::protocol::msg;

namespace {

using nim::python::GilHold;
using nim::test::Message;
using nim::test::MessageLog;
using nim::python::PyRef;

// Head rules live in a fresh folder on the module path; each test names its
// modules afresh, because the interpreter keeps every module it loaded.
class DSMRuleRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runner must not depend on the caller's environment to see edited
    // scripts: start the interpreter as a plain server process would.
    unsetenv("PYTHONDONTWRITEBYTECODE");
    // Python reads its environment variables as it starts, so the variable has to be gone before
    // this call.
    ASSERT_TRUE(nim::python::StartInterpreter());
    {
      // The inner scope gives the lock back before the test body, which starts its runs without
      // holding it.
      GilHold gil;
      ASSERT_TRUE(nim::python::AddModuleFolder(rules_.path()));
    }
    before_.SetValue("cn", "ann");
    after_.SetValue("cn", "ann");
  }

  // Writes a head rule and answers its module name.
  std::string WriteRule(const std::string& body) {
    const std::string name = "headrule_" + std::to_string(nim::test::ProcessId()) + "_" + std::to_string(++counter_);
    Rewrite(name, body);
    return name;
  }
  void Rewrite(const std::string& name, const std::string& body) { rules_.Write(name + ".py", body); }

  // Sets the inputs anew, because a run clears them. The after image is after_ for each run, so
  // values set by an earlier run of the same test are still in it; a null before stands for a new
  // object.
  void Prepare(DSMRuleRunner& runner, const std::string& module, CNode* before) {
    runner.SetOrigin("ldap1");
    runner.SetBeforeImage(before);
    runner.SetAfterImage(&after_);
    runner.SetModule(module);
  }

  // The errors logged since the last call.
  std::vector<Message> Errors() {
    std::vector<Message> errors;
    // Take empties the log, so entries of other types are dropped here as well.
    for (const Message& entry : log_.Take()) {
      if (entry.type == msg::MSG_ERROR) errors.push_back(entry);
    }
    return errors;
  }

  // What Glimmet answers for the after image once a run is over.
  static std::string GlimmetAfterImage() {
    // Declared first and so destroyed last: the Python references below must be released while the
    // lock is still held.
    GilHold gil;
    PyRef glimmet(PyImport_ImportModule("Glimmet"));
    PyRef answer(glimmet ? PyObject_CallMethod(glimmet.get(), "getAfterAttribute", "s", "User.cn") : nullptr);
    const char* text = answer ? PyUnicode_AsUTF8(answer.get()) : nullptr;
    // A failed import or call leaves an error pending, which would otherwise show up in a later
    // check on this thread.
    PyErr_Clear();
    return text != nullptr ? text : "<failed>";
  }

  static bool PythonErrorPending() {
    GilHold gil;
    return PyErr_Occurred() != nullptr;
  }

  nim::test::TempDir rules_{"headrules"};
  CNodeList before_{nullptr, "User", nullptr, 0};
  CNodeList after_{nullptr, "User", nullptr, 0};
  int counter_ = 0;
  MessageLog log_;
};

TEST_F(DSMRuleRunnerTest, RuleReadsTheImagesAndSetsValues) {
  const std::string module = WriteRule(
      "import Glimmet\n"
      "def processRule():\n"
      "    who = Glimmet.getBeforeAttribute('User.cn') + '@' + Glimmet.getOrigin()\n"
      "    Glimmet.setAfterAttribute('User.mail', who)\n"
      "    Glimmet.setAfterAttribute('User.extant', str(Glimmet.isExtant()))\n");
  DSMRuleRunner runner;
  Prepare(runner, module, &before_);
  ASSERT_TRUE(runner.IsReady());
  ASSERT_TRUE(runner.Run()) << runner.GetError();
  EXPECT_TRUE(runner.IsValueAdded());
  EXPECT_EQ(after_.GetValue("mail"), "ann@ldap1");
  EXPECT_EQ(after_.GetValue("extant"), "1");
  // The inputs belong to one run, and Glimmet lets go of them too.
  EXPECT_FALSE(runner.IsReady());
  EXPECT_EQ(GlimmetAfterImage(), "_NOCURRENTDATA_");

  // A new object has no before image: the script sees none.
  const std::string second = WriteRule(
      "import Glimmet\n"
      "def processRule():\n"
      "    Glimmet.setAfterAttribute('User.prior', Glimmet.getBeforeAttribute('User.cn'))\n"
      "    Glimmet.setAfterAttribute('User.extant', str(Glimmet.isExtant()))\n");
  Prepare(runner, second, nullptr);
  ASSERT_TRUE(runner.Run()) << runner.GetError();
  EXPECT_EQ(after_.GetValue("prior"), "_NOPRIORDATA_");
  EXPECT_EQ(after_.GetValue("extant"), "0");
  EXPECT_TRUE(Errors().empty());
}

TEST_F(DSMRuleRunnerTest, RuleThatOnlyReadsAddsNoValues) {
  // The string that processRule returns is not an added value: the run succeeds, but nothing was
  // set.
  const std::string module = WriteRule(
      "import Glimmet\n"
      "def processRule():\n"
      "    return Glimmet.getAfterAttribute('User.cn')\n");
  DSMRuleRunner runner;
  Prepare(runner, module, &before_);
  ASSERT_TRUE(runner.Run()) << runner.GetError();
  EXPECT_FALSE(runner.IsValueAdded());
}

TEST_F(DSMRuleRunnerTest, EditedScriptTakesEffectAtTheNextRun) {
  // Both versions have the same length and are written within the same
  // second, which defeats a check of time stamps and sizes.
  const char* version = "import Glimmet\ndef processRule():\n    Glimmet.setAfterAttribute('User.v', '%s')\n";
  // With a three-letter value the script comes to 81 characters plus the terminator, which fits.
  char text[128];
  std::snprintf(text, sizeof text, version, "one");
  const std::string module = WriteRule(text);
  DSMRuleRunner runner;
  Prepare(runner, module, &before_);
  ASSERT_TRUE(runner.Run()) << runner.GetError();
  EXPECT_EQ(after_.GetValue("v"), "one");

  std::snprintf(text, sizeof text, version, "two");
  Rewrite(module, text);
  // The run before cleared the inputs. The module name stays the same, so the runner has to pick
  // up the new text although that module is already loaded.
  Prepare(runner, module, &before_);
  ASSERT_TRUE(runner.Run()) << runner.GetError();
  EXPECT_EQ(after_.GetValue("v"), "two");
}

TEST_F(DSMRuleRunnerTest, FailedRunsReportTheirStepAndLeaveNothingBehind) {
  const struct {
    const char* script;  // null: no script of that name exists
    const char* error;
    const char* logged;  // part of the logged Python error; null: none logged
  } cases[] = {
      {"import Glimmet\ndef processRule():\n    Glimmet.setAfterAttribute('User.x', '1')\n"
       "    raise ValueError('bad data')\n",
       "head-rule failure.", "ValueError: bad data"},
      {"x = 1\n", "Unable to access processRule function in head-rule", nullptr},
      {"processRule = 5\n", "Unable to access processRule function in head-rule", nullptr},
      {"def processRule(:\n", "Unable to load DSM head-rule module.", "SyntaxError"},
      {"raise RuntimeError('at import')\n", "Unable to load DSM head-rule module.", "RuntimeError: at import"},
      {nullptr, "Unable to load DSM head-rule module.", "ModuleNotFoundError"},
  };
  const std::string good = WriteRule("def processRule():\n    pass\n");
  for (const auto& c : cases) {
    const std::string module =
        c.script != nullptr ? WriteRule(c.script) : "missing_" + std::to_string(nim::test::ProcessId()) + "_rule";
    DSMRuleRunner runner;
    Prepare(runner, module, &before_);
    // Called for its effect: earlier entries are dropped, so the count below is that of this run.
    Errors();
    EXPECT_FALSE(runner.Run()) << module;
    EXPECT_EQ(runner.GetError(), c.error);
    // In the first case the script sets User.x before it raises, yet the failed run reports no
    // added value.
    EXPECT_FALSE(runner.IsValueAdded());
    EXPECT_FALSE(PythonErrorPending());
    EXPECT_EQ(GlimmetAfterImage(), "_NOCURRENTDATA_");
    const std::vector<Message> errors = Errors();
    // A module that loads but has no callable processRule is told by GetError alone; nothing is
    // logged.
    if (c.logged == nullptr) {
      EXPECT_TRUE(errors.empty()) << c.error;
    } else {
      ASSERT_EQ(errors.size(), 1u) << c.error;
      EXPECT_NE(errors.back().text.find(c.logged), std::string::npos) << errors.back().text;
      EXPECT_NE(errors.back().text.find(module), std::string::npos) << errors.back().text;
    }
    // The next run starts clean.
    Prepare(runner, good, &before_);
    EXPECT_TRUE(runner.Run()) << runner.GetError();
    EXPECT_EQ(runner.GetError(), c.error);  // the last failure's text stays
  }
}

TEST_F(DSMRuleRunnerTest, RefusesToRunWithoutItsInputs) {
  // Each row leaves out one input: the first the after image, the second the module name. The
  // before image and the origin are unset in both, and neither error is about them.
  const struct {
    bool after;
    const char* module;
    const char* error;
  } cases[] = {
      {false, "somerule", "No data set for Glimmet module."},
      {true, "", "No head rule defined."},
  };
  for (const auto& c : cases) {
    DSMRuleRunner runner;
    runner.SetAfterImage(c.after ? &after_ : nullptr);
    runner.SetModule(c.module);
    EXPECT_FALSE(runner.IsReady());
    EXPECT_FALSE(runner.Run());
    EXPECT_EQ(runner.GetError(), c.error);
  }
}

TEST_F(DSMRuleRunnerTest, RunsFromTwoThreadsAtOnceKeepTheirOwnImages) {
  // The sleep gives up the interpreter lock in the middle of each run.
  const std::string module = WriteRule(
      "import time, Glimmet\n"
      "def processRule():\n"
      "    value = Glimmet.getBeforeAttribute('T.id')\n"
      "    time.sleep(0.0005)\n"
      "    Glimmet.setAfterAttribute('T.copy', value + Glimmet.getOrigin())\n");
  // Each worker owns its runner, its images and its counter, while the interpreter and the module
  // are shared. With the id first, the rule reads first, appends the origin /first, and copy must
  // be first/first; a value from the other thread counts as a mismatch.
  auto worker = [&module](const std::string& id, int* mismatches) {
    DSMRuleRunner runner;
    for (int i = 0; i < 60; ++i) {
      // New images in each round, so a copy left by the round before cannot pass for this one's
      // result.
      CNodeList before(nullptr, "T", nullptr, 0);
      CNodeList after(nullptr, "T", nullptr, 0);
      before.SetValue("id", id);
      runner.SetOrigin("/" + id);
      runner.SetBeforeImage(&before);
      runner.SetAfterImage(&after);
      runner.SetModule(module);
      if (!runner.Run() || after.GetValue("copy") != id + "/" + id) ++*mismatches;
    }
  };
  int first_mismatches = 0;
  int second_mismatches = 0;
  std::thread first(worker, "first", &first_mismatches);
  std::thread second(worker, "second", &second_mismatches);
  // This thread holds no interpreter lock while it waits; with it held, the workers could not get
  // on and the joins would not return.
  first.join();
  second.join();
  EXPECT_EQ(first_mismatches, 0);
  EXPECT_EQ(second_mismatches, 0);
}

}  // namespace

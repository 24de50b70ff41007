/*
 * Drives the Glimmet module through scripts run in the embedded interpreter, and checks both what
 * a script sees and what happens to the C++ objects behind its handles. SetUp builds a new globals
 * dictionary and binds two nodes and an origin string into it as capsules; a test hands these to
 * the module's init calls, runs statements with Exec and compares the text that Eval returns. The
 * module stays loaded from one test to the next, so Glimmet.reset() runs on both sides of each
 * test.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "protocol/change_node.h"
#include "protocol/embedded_python.h"
#include "protocol/rule_handles.h"

using nim::protocol::CNodeList;

namespace {

using nim::python::GilHold;
using nim::python::PyRef;

// Runs script text against Glimmet in a namespace of its own, with the
// module imported as the rule runner imports it and a helper that answers
// the text of the Glimmet.error a call raises.
class GlimmetTest : public ::testing::Test {
 protected:
  // Runs once, before the first SetUp, because the fixture's Python calls need a running
  // interpreter.
  static void SetUpTestSuite() { ASSERT_TRUE(nim::python::StartInterpreter()); }

  void SetUp() override {
    before_.SetValue("cn", "old");
    before_.SetValue("name.first", "Ann");
    after_.SetValue("cn", "new");
    // Exec and Bind take a hold of their own while this one is still in place, so the fixture
    // relies on holds that nest.
    GilHold gil;
    globals_.reset(PyDict_New());
    // A new dictionary has no builtins, and the scripts resolve import, str and range through this
    // entry. The builtins come as a borrowed reference and the dictionary takes its own, so
    // nothing is released here.
    PyDict_SetItemString(globals_.get(), "__builtins__", PyEval_GetBuiltins());
    Exec(
        "import Glimmet\n"
        "Glimmet.reset()\n"
        "def error_of(call):\n"
        "    try:\n"
        "        call()\n"
        "    except Glimmet.error as e:\n"
        "        return str(e)\n"
        "    return 'no error'\n");
    Bind("before", &before_, nim::rules::kNodeHandleName);
    Bind("after", &after_, nim::rules::kNodeHandleName);
    Bind("origin", &origin_, nim::rules::kOriginHandleName);
  }

  // The dictionary is dropped while the lock is held; the destructor of globals_ runs later with
  // no hold in scope and must find nothing left to release.
  void TearDown() override {
    GilHold gil;
    Exec("Glimmet.reset()");
    globals_.reset();
  }

  void Bind(const char* name, void* object, const char* handleName) {
    GilHold gil;
    // The capsule has no destructor, so it never owns the object, which must outlive its use by
    // the module. The dictionary adds a reference of its own, so the capsule survives the release
    // of handle.
    PyRef handle(PyCapsule_New(object, handleName, nullptr));
    ASSERT_TRUE(handle);
    ASSERT_EQ(PyDict_SetItemString(globals_.get(), name, handle.get()), 0);
  }

  // Runs statements, with one dictionary as both globals and locals, so that a function defined in
  // one call can be used by later Exec and Eval calls. A failure is recorded and leaves only this
  // helper: the calling test goes on.
  void Exec(const std::string& code) {
    GilHold gil;
    PyRef result(PyRun_String(code.c_str(), Py_file_input, globals_.get(), globals_.get()));
    if (!result) {
      PyErr_Print();
      FAIL() << "script failed: " << code;
    }
  }

  // str() of an expression's value.
  std::string Eval(const std::string& expression) {
    // The order of the locals matters: gil is declared first and so released last, after both
    // references. The UTF-8 buffer belongs to text, and the returned string is copied from it
    // before text goes away. ADD_FAILURE is used because FAIL cannot return from a function that
    // has a result.
    GilHold gil;
    PyRef result(PyRun_String(expression.c_str(), Py_eval_input, globals_.get(), globals_.get()));
    PyRef text(result ? PyObject_Str(result.get()) : nullptr);
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (utf8 == nullptr) {
      PyErr_Print();
      ADD_FAILURE() << "expression failed: " << expression;
      return "";
    }
    return utf8;
  }

  // GoogleTest constructs a new fixture for each test, so a value that one test writes through a
  // handle is not seen by the next.
  CNodeList before_{nullptr, "User", nullptr, 0};
  CNodeList after_{nullptr, "User", nullptr, 0};
  std::string origin_ = "alice";
  PyRef globals_;
};

// No init call is made here, so the answers are those of the state after reset(). Reading an
// attribute or the origin gives a placeholder, while getTypeName and setAfterAttribute raise an
// error.
TEST_F(GlimmetTest, AnswersDefaultsWhenNothingWasGiven) {
  const struct {
    const char* expression;
    const char* answer;
  } cases[] = {
      {"Glimmet.getBeforeAttribute('User.cn')", "_NOPRIORDATA_"},
      {"Glimmet.getBeforeAttribute(5)", "_NOPRIORDATA_"},  // argument not examined
      {"Glimmet.getAfterAttribute('User.cn')", "_NOCURRENTDATA_"},
      {"Glimmet.getOrigin()", "unknown"},
      {"Glimmet.isExtant()", "0"},
      {"Glimmet.isValueAdded()", "0"},
      {"Glimmet.isExtant(1, 2, 3)", "0"},  // extra arguments are ignored
      {"error_of(lambda: Glimmet.getTypeName())", "CNode not initialized in getname call"},
      {"error_of(lambda: Glimmet.setAfterAttribute('User.cn', 'x'))", "No current data."},
      {"Glimmet.error.__module__ + '.' + Glimmet.error.__name__", "Glimmet.error"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.expression), c.answer) << c.expression;
  // The node was bound into the script but not handed to the module, so the refused set must have
  // left it alone.
  EXPECT_EQ(after_.GetValue("cn"), "new");
}

// The steps build on one another: the set must come after the reads that expect "new" and a 0 from
// isValueAdded, and the reset comes last because it drops all that was handed over.
TEST_F(GlimmetTest, ReadsAndChangesTheImagesItWasHanded) {
  Exec("Glimmet.initOrigin(origin)\nGlimmet.initBeforeImage(before)\nGlimmet.initAfterImage(after)\n");
  const struct {
    const char* expression;
    const char* answer;
  } reads[] = {
      {"Glimmet.getTypeName()", "User"},
      {"Glimmet.isExtant()", "1"},
      {"Glimmet.getBeforeAttribute('User.cn')", "old"},
      {"Glimmet.getBeforeAttribute('User.name.first')", "Ann"},  // the rest after the first point is the path
      {"Glimmet.getAfterAttribute('User.cn')", "new"},
      {"Glimmet.getAfterAttribute('cn')", "new"},  // no point: the whole argument
      {"Glimmet.getAfterAttribute('User.missing')", ""},
      {"Glimmet.getOrigin()", "alice"},
      {"Glimmet.isValueAdded()", "0"},
  };
  for (const auto& c : reads) EXPECT_EQ(Eval(c.expression), c.answer) << c.expression;

  // The origin is read from the holder at each call.
  origin_ = "bob";
  EXPECT_EQ(Eval("Glimmet.getOrigin()"), "bob");

  Exec("Glimmet.setAfterAttribute('User.mail.work', 'ann@example.com')");
  // Asking the C++ node directly shows that the module wrote to the object it was given.
  // 'User.mail.work' loses 'User.', leaving the path 'mail.work'.
  EXPECT_EQ(after_.GetValue("mail.work"), "ann@example.com");
  EXPECT_EQ(Eval("Glimmet.isValueAdded()"), "1");

  // 0 gives nothing: the earlier before image stays.
  Exec("Glimmet.initBeforeImage(0)");
  EXPECT_EQ(Eval("Glimmet.isExtant()"), "1");
  EXPECT_EQ(Eval("Glimmet.getBeforeAttribute('User.cn')"), "old");

  Exec("Glimmet.reset()");
  EXPECT_EQ(Eval("error_of(lambda: Glimmet.getTypeName())"), "CNode not initialized in getname call");
  EXPECT_EQ(Eval("Glimmet.getBeforeAttribute('User.cn')"), "_NOPRIORDATA_");
  EXPECT_EQ(Eval("Glimmet.getOrigin()"), "unknown");
  EXPECT_EQ(Eval("Glimmet.isValueAdded()"), "0");
}

TEST_F(GlimmetTest, ValuesThatAreNotUtf8SurviveACopy) {
  // The byte 0xFC cannot occur in valid UTF-8, yet the value has to pass through a Python string
  // and come back unchanged. The escape ends before "ller" because l is not a hexadecimal digit.
  before_.SetValue("sn", "M\xfcller");  // Latin-1 from an older store
  Exec("Glimmet.initBeforeImage(before)\nGlimmet.initAfterImage(after)\n"
       "Glimmet.setAfterAttribute('User.sn', Glimmet.getBeforeAttribute('User.sn'))\n");
  EXPECT_EQ(after_.GetValue("sn"), "M\xfcller");
}

// Each case starts with the origin and both images in place, so the follow-up expression shows
// what a refusal leaves behind. A refused initOrigin keeps "alice", but a refused image call drops
// the earlier image: isExtant falls to 0 and getAfterAttribute answers _NOCURRENTDATA_. The
// argument 5 to getBeforeAttribute is an error here because a before image is held.
TEST_F(GlimmetTest, RefusesBadArgumentsWithItsOwnError) {
  const struct {
    const char* call;
    const char* error;
    const char* afterwards;  // an expression checked after the call
    const char* answer;
  } cases[] = {
      {"Glimmet.initOrigin('alice')", "Could not initialize origin", "Glimmet.getOrigin()", "alice"},
      {"Glimmet.initOrigin(12345)", "Could not initialize origin", "Glimmet.getOrigin()", "alice"},
      {"Glimmet.initBeforeImage(12345)", "Could not initialize before image", "Glimmet.isExtant()", "0"},
      {"Glimmet.initBeforeImage(after, 1)", "Could not initialize before image", "Glimmet.isExtant()", "0"},
      {"Glimmet.initAfterImage(12345)", "Could not initialize after image", "Glimmet.getAfterAttribute('User.cn')",
       "_NOCURRENTDATA_"},
      {"Glimmet.initAfterImage(origin)", "Could not initialize after image", "Glimmet.getAfterAttribute('User.cn')",
       "_NOCURRENTDATA_"},
      {"Glimmet.initAfterImage(-1)", "Could not initialize after image", "Glimmet.getAfterAttribute('User.cn')",
       "_NOCURRENTDATA_"},
      {"Glimmet.getBeforeAttribute(5)", "Could not parse getBefore argument", "Glimmet.isExtant()", "1"},
      {"Glimmet.getAfterAttribute(None)", "Could not parse getAfter argument", "Glimmet.isValueAdded()", "0"},
      {"Glimmet.setAfterAttribute('User.cn')", "Could not parse setAttr arguments", "after_cn()", "new"},
      {"Glimmet.setAfterAttribute('User.cn', 5)", "Could not parse setAttr arguments", "after_cn()", "new"},
      {"Glimmet.setAfterAttribute('User.c\\0n', 'x')", "Could not parse setAttr arguments", "after_cn()", "new"},
  };
  Exec("def after_cn():\n    return Glimmet.getAfterAttribute('User.cn')\n");
  for (const auto& c : cases) {
    // Set up again for each case, since a refused image call would otherwise leave the next case
    // without its image.
    Exec("Glimmet.reset()\nGlimmet.initOrigin(origin)\nGlimmet.initBeforeImage(before)\n"
         "Glimmet.initAfterImage(after)\n");
    // The lambda delays the call until error_of is inside its try block. This line must run before
    // the follow-up, which examines the state the call left.
    EXPECT_EQ(Eval(std::string("error_of(lambda: ") + c.call + ")"), c.error) << c.call;
    EXPECT_EQ(Eval(c.afterwards), c.answer) << c.call;
  }
}

TEST_F(GlimmetTest, KeepsNoneReferencesBalancedOverManyCalls) {
  GilHold gil;
  // Where None is reference counted, one reference lost or gained per round would move the count
  // by 10000 over the loop, far too much to miss.
  const Py_ssize_t before = Py_REFCNT(Py_None);
  Exec("for _ in range(10000):\n"
       "    Glimmet.initOrigin(origin)\n"
       "    Glimmet.initBeforeImage(before)\n"
       "    Glimmet.initAfterImage(after)\n"
       "    Glimmet.setAfterAttribute('User.cn', 'x')\n"
       "    Glimmet.reset()\n");
  EXPECT_EQ(Py_REFCNT(Py_None), before);
}

}  // namespace

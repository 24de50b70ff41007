#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "protocol/dsm_rule_runner.h"

#include <mutex>
#include <string>

#include "protocol/embedded_python.h"
#include "protocol/rule_handles.h"

namespace nim::protocol {

using nim::python::GetFunction;
using nim::python::GilHold;
using nim::python::LogAndClearError;
using nim::python::PyRef;

namespace {

// Glimmet's images are process-wide, so one run at a time in the process.
// Taken before the interpreter lock, which a script may give up midway.
std::mutex& RunMutex() {
  static std::mutex mutex;
  return mutex;
}

// The argument tuple of an init call: one handle to the object.
PyRef HandleArguments(const void* object, const char* handleName) {
  PyObject* handle = PyCapsule_New(const_cast<void*>(object), handleName, nullptr);
  if (handle == nullptr) return PyRef();
  return PyRef(Py_BuildValue("(N)", handle));
}

// The error texts of the three failures of one hand-over.
struct HandOverErrors {
  const char* missing;
  const char* conversion;
  const char* call;
};

// Hands one object to Glimmet through its init function; answers the error
// text of the failed step, or empty.
std::string HandOver(PyObject* glimmet, const char* function_name, const void* object, const char* handleName,
                     const HandOverErrors& errors) {
  PyRef function = GetFunction(glimmet, function_name);
  if (!function) return errors.missing;
  PyRef arguments = HandleArguments(object, handleName);
  if (!arguments) {
    LogAndClearError(std::string("Glimmet ") + function_name);
    return errors.conversion;
  }
  PyRef answer(PyObject_Call(function.get(), arguments.get(), nullptr));
  if (!answer) {
    LogAndClearError(std::string("Glimmet ") + function_name);
    return errors.call;
  }
  return "";
}

}  // namespace

DSMRuleRunner::DSMRuleRunner() { nim::python::StartInterpreter(); }

DSMRuleRunner::~DSMRuleRunner() = default;

bool DSMRuleRunner::Run() {
  if (!nim::python::InterpreterRunning()) {
    error_ = "Python Error: Python is not initialized.";
    return false;
  }
  value_added_ = false;
  if (after_ == nullptr) {
    error_ = "No data set for Glimmet module.";
    return false;
  }
  if (module_.empty()) {
    error_ = "No head rule defined.";
    return false;
  }

  std::lock_guard<std::mutex> run_lock(RunMutex());
  GilHold gil;
  PyRef glimmet(PyImport_ImportModule("Glimmet"));
  if (!glimmet) {
    LogAndClearError("Glimmet");
    error_ = "Unable to load Glimmet module.";
    return false;
  }
  const std::string error = RunSteps(glimmet.get());
  // Always reset, whichever step failed: Glimmet must not keep pointers into
  // trees that the caller frees once the run is over.
  PyRef reset = GetFunction(glimmet.get(), "reset");
  if (reset) {
    PyRef done(PyObject_CallNoArgs(reset.get()));
    if (!done) LogAndClearError("Glimmet reset");
  }
  ClearInputs();
  if (!error.empty()) {
    error_ = error;
    return false;
  }
  return true;
}

std::string DSMRuleRunner::RunSteps(PyObject* glimmet) {
  const std::string what = "Head rule " + module_;

  std::string error = HandOver(glimmet, "initOrigin", &origin_, nim::rules::kOriginHandleName,
                               {"Unable to access initOrigin function in Glimmet",
                                "Could not convert orinator string address to Python type.",
                                "Glimmet origin initialization failure."});
  if (error.empty() && before_ != nullptr) {
    error = HandOver(glimmet, "initBeforeImage", before_, nim::rules::kNodeHandleName,
                     {"Unable to access initBeforeImage function in Glimmet",
                      "Could not convert pre-data to Python type.", "Glimmet initialization failure."});
  }
  if (error.empty()) {
    error = HandOver(glimmet, "initAfterImage", after_, nim::rules::kNodeHandleName,
                     {"Unable to access initAfterImage function in Glimmet", "Could not convert CD-data to Python type.",
                      "Glimmet initialization failure."});
  }
  if (!error.empty()) return error;

  PyRef rule = nim::python::ImportOrReload(module_.c_str());
  if (!rule) {
    LogAndClearError(what);
    return "Unable to load DSM head-rule module.";
  }
  PyRef process_rule = GetFunction(rule.get(), "processRule");
  if (!process_rule) return "Unable to access processRule function in head-rule";
  PyRef answer(PyObject_CallNoArgs(process_rule.get()));
  if (!answer) {
    LogAndClearError(what);
    return "head-rule failure.";
  }

  PyRef is_value_added = GetFunction(glimmet, "isValueAdded");
  PyRef added(is_value_added ? PyObject_CallNoArgs(is_value_added.get()) : nullptr);
  long flag = added ? PyLong_AsLong(added.get()) : 0;
  if (PyErr_Occurred() != nullptr) {
    LogAndClearError(what);
    flag = 0;
  }
  value_added_ = flag != 0;
  return "";
}

void DSMRuleRunner::ClearInputs() {
  before_ = nullptr;
  after_ = nullptr;
  module_.clear();
  origin_.clear();
}

}  // namespace nim::protocol

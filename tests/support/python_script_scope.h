#pragma once
// Runs script text in a namespace of its own inside the process's embedded
// interpreter, for tests of the modules that scripts import. Header only, so
// that the test-support library does not link Python for everyone; users
// link Zandor and Python.
//
// error_of(call) in the namespace answers the text of the exception a call
// raises, prefixed with the exception's type name ("Mirvel.error: ...").

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <gtest/gtest.h>

#include <string>

#include "protocol/embedded_python.h"

namespace nim::test {

class PythonScriptScope {
 public:
  PythonScriptScope() {
    nim::python::GilHold gil;
    globals_.reset(PyDict_New());
    PyDict_SetItemString(globals_.get(), "__builtins__", PyEval_GetBuiltins());
    Exec(
        "def error_of(call):\n"
        "    try:\n"
        "        call()\n"
        "    except Exception as e:\n"
        "        kind = type(e)\n"
        "        return (kind.__module__ + '.' if kind.__module__ != 'builtins' else '') + kind.__name__ + ': ' + str(e)\n"
        "    return 'no error'\n");
  }
  ~PythonScriptScope() {
    nim::python::GilHold gil;
    globals_.reset();
  }
  PythonScriptScope(const PythonScriptScope&) = delete;
  PythonScriptScope& operator=(const PythonScriptScope&) = delete;

  // Binds a native object to a name of the namespace (takes the reference).
  void Bind(const char* name, PyObject* object) {
    nim::python::GilHold gil;
    nim::python::PyRef owned(object);
    ASSERT_TRUE(owned);
    ASSERT_EQ(PyDict_SetItemString(globals_.get(), name, owned.get()), 0);
  }

  // The object bound to a name (borrowed; null when there is none).
  PyObject* Lookup(const char* name) { return PyDict_GetItemString(globals_.get(), name); }

  void Exec(const std::string& code) {
    nim::python::GilHold gil;
    nim::python::PyRef result(PyRun_String(code.c_str(), Py_file_input, globals_.get(), globals_.get()));
    if (!result) {
      PyErr_Print();
      ADD_FAILURE() << "script failed: " << code;
    }
  }

  // str() of an expression's value, as its bytes (surrogates stand for the
  // bytes they escape).
  std::string Eval(const std::string& expression) {
    nim::python::GilHold gil;
    nim::python::PyRef result(PyRun_String(expression.c_str(), Py_eval_input, globals_.get(), globals_.get()));
    nim::python::PyRef text(result ? PyObject_Str(result.get()) : nullptr);
    std::string bytes;
    if (!text || !nim::python::TextFromPython(text.get(), &bytes)) {
      PyErr_Print();
      ADD_FAILURE() << "expression failed: " << expression;
      return "";
    }
    return bytes;
  }

 private:
  nim::python::PyRef globals_;
};

}  // namespace nim::test

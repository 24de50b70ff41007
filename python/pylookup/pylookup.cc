// PyLookUp: the reference-data lookup of Python map scripts. Before each map
// the map runner hands it the run's reference table (initDB); a script calls
// lookup(scope, major code, minor code) and gets the value of the first
// matching row of the table "reftab", or " " when no row matches or the
// value is empty, as the rule language's REFTAB function answers.
//
// The table is reached through the data source that the run's table names,
// or else the one the sync engine was configured with (key "_lookup_"), so
// scripts and rules read the same reference data.
//
// The module state is process-wide and guarded by the global interpreter
// lock, which every call of the module holds.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <iostream>
#include <string>

#include "protocol/embedded_python.h"
#include "pylookup/pylookup_handle.h"
#include "reference/ref_table.h"

namespace {

using nim::python::PyRef;

PyRef table_handle;                   // the handle of the current run; empty when none
PyObject* pylookup_error = nullptr;  // PyLookUp.error, kept for the life of the process

PyObject* Fail(const std::string& text) { return nim::python::RaiseModuleError(pylookup_error, text); }

// The table of the current run; null when none was given or its run is over.
nim::reference::CRefTable* CurrentTable() {
  PyObject* handle = table_handle.get();
  if (handle == nullptr || !PyCapsule_IsValid(handle, nim::pylookup::kRefTableHandleName)) return nullptr;
  if (PyCapsule_GetContext(handle) != nullptr) return nullptr;
  return static_cast<nim::reference::CRefTable*>(PyCapsule_GetPointer(handle, nim::pylookup::kRefTableHandleName));
}

// Takes a table handle; None or 0 forgets the table held so far. Any other
// argument is refused: an address from a script could point anywhere.
PyObject* initDB(PyObject*, PyObject* args) {
  PyObject* argument = nullptr;
  if (!PyArg_ParseTuple(args, "O", &argument)) return nullptr;
  if (PyCapsule_IsValid(argument, nim::pylookup::kRefTableHandleName)) {
    if (PyCapsule_GetContext(argument) != nullptr) return Fail("Reference table handle is spent");
    Py_INCREF(argument);
    table_handle.reset(argument);
    Py_RETURN_NONE;
  }
  if (argument != Py_None && !nim::python::IsZero(argument)) {
    PyErr_SetString(PyExc_TypeError, "initDB() takes a reference table handle");
    return nullptr;
  }
  table_handle.reset();
  Py_RETURN_NONE;
}

PyObject* lookup(PyObject*, PyObject* args) {
  PyObject* arguments[3] = {nullptr, nullptr, nullptr};
  std::string codes[3];
  if (!PyArg_ParseTuple(args, "OOO", &arguments[0], &arguments[1], &arguments[2])) {
    PyErr_Clear();
    return Fail("lookup() takes three strings: scope, major code, minor code");
  }
  for (int i = 0; i < 3; ++i) {
    if (!nim::python::TextFromPython(arguments[i], &codes[i])) {
      return Fail("lookup() takes three strings: scope, major code, minor code");
    }
  }
  nim::reference::CRefTable* table = CurrentTable();
  if (table == nullptr) return Fail("Reference table not initialized");
  if (table->DSN().empty()) table->SetDSN(nim::reference::ReferenceDataSource());

  // The filter line shows what is looked up; the query itself binds the codes.
  std::cerr << "PyLookUp query string: scope='" << codes[0] << "' AND major_code='" << codes[1]
            << "' AND minor_code='" << codes[2] << "'" << std::endl;
  std::string value;
  std::string failure;
  // The query may wait for the database; nothing of Python is touched meanwhile.
  Py_BEGIN_ALLOW_THREADS
  try {
    table->Open(codes[0], codes[1], codes[2]);
    if (!table->IsEOF()) value = table->m_value;
    table->Close();
  } catch (const std::exception& e) {
    failure = e.what();
    if (failure.empty()) failure = "unknown database error";
  }
  Py_END_ALLOW_THREADS
  if (!failure.empty()) return Fail("Reference lookup failed: " + failure);
  return nim::python::TextToPython(value.empty() ? " " : value).release();
}

PyMethodDef pylookup_methods[] = {
    {"initDB", initDB, METH_VARARGS, nullptr},
    {"lookup", lookup, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef pylookup_module = {
    PyModuleDef_HEAD_INIT, "PyLookUp", nullptr, -1, pylookup_methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_PyLookUp() {
  return nim::python::CreateModuleWithError(&pylookup_module, "PyLookUp.error", &pylookup_error);
}

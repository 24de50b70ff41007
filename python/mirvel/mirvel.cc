// Mirvel: the module through which a Python map script publishes further
// changes while it runs. The map runner hands it the router servant of the
// sync engine's own process; publish builds a change descriptor from a list
// of change lines and gives it to the servant's Notify directly, with no ORB
// request, so the new change is queued behind the transaction being mapped.
//
// The router holder is process-wide and guarded by the global interpreter
// lock, which every call of the module holds; the runner refreshes it before
// each map.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <change_flow.hh>

#include <string>
#include <vector>

#include "mirvel/mirvel_handle.h"
#include "protocol/embedded_python.h"

namespace {

// The router that publish talks to; absent until the first initCallBack
// with a handle.
struct RouterCallbackHolder {
  POA_Nim::Router* router = nullptr;
};

RouterCallbackHolder holder;
PyObject* mirvel_error = nullptr;  // Mirvel.error, kept for the life of the process

PyObject* Fail(const char* text) { return nim::python::RaiseModuleError(mirvel_error, text); }

// The change descriptor a script publishes: the router gives it its own
// transaction number and routes it as a change from "Mirvel".
Nim::ChangeDescriptor BuildPublishedCD(const std::vector<std::string>& lines) {
  Nim::ChangeDescriptor cd;
  cd.transID = 0;
  cd.trans_context = CORBA::string_dup(" ");
  cd.source_name = CORBA::string_dup("Mirvel");
  cd.source_id = -1;
  cd.sub_source = CORBA::string_dup(" ");
  cd.username = CORBA::string_dup(" ");
  cd.userpwd = CORBA::string_dup(" ");
  cd.valStrings.length(static_cast<CORBA::ULong>(lines.size()));
  for (CORBA::ULong i = 0; i < cd.valStrings.length(); ++i) cd.valStrings[i] = CORBA::string_dup(lines[i].c_str());
  cd.OID = CORBA::string_dup(" ");
  return cd;
}

// Takes a router handle; the integer 0 keeps the router held so far. Any
// other argument is refused: an address from a script could point anywhere.
PyObject* initCallBack(PyObject*, PyObject* args) {
  PyObject* argument = nullptr;
  if (!PyArg_ParseTuple(args, "O", &argument)) return nullptr;
  if (PyCapsule_IsValid(argument, nim::mirvel::kRouterHandleName)) {
    holder.router = static_cast<POA_Nim::Router*>(PyCapsule_GetPointer(argument, nim::mirvel::kRouterHandleName));
    Py_RETURN_NONE;
  }
  if (nim::python::IsZero(argument)) Py_RETURN_NONE;
  PyErr_SetString(PyExc_TypeError, "initCallBack() takes a router handle");
  return nullptr;
}

PyObject* publish_cd(PyObject*, PyObject* args) {
  if (holder.router == nullptr) return Fail("Callback not initialized");
  PyObject* list = nullptr;
  if (!PyArg_ParseTuple(args, "O", &list)) {
    PyErr_Clear();
    return Fail("Unable to parse arguments in publish_cd()");
  }
  std::vector<std::string> lines;
  if (!nim::python::TextsFromList(list, &lines)) return Fail("Unable to convert Python list to vector");
  const Nim::ChangeDescriptor cd = BuildPublishedCD(lines);
  POA_Nim::Router* router = holder.router;
  bool notified = false;
  // Notify may wait for the router's locks; nothing of Python is touched
  // meanwhile, so other threads may use the interpreter.
  Py_BEGIN_ALLOW_THREADS
  try {
    router->Notify(-1, cd);
    notified = true;
  } catch (...) {
  }
  Py_END_ALLOW_THREADS
  if (!notified) return Fail("Error talking to Router");
  Py_RETURN_NONE;
}

PyMethodDef mirvel_methods[] = {
    {"initCallBack", initCallBack, METH_VARARGS, nullptr},
    {"publish", publish_cd, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef mirvel_module = {
    PyModuleDef_HEAD_INIT, "Mirvel", nullptr, -1, mirvel_methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_Mirvel() { return nim::python::CreateModuleWithError(&mirvel_module, "Mirvel.error", &mirvel_error); }

/*
 * Takes one map name and a list of value lines through a Python script and collects the lines it
 * answers. runMap holds the interpreter lock and goes through fixed steps: give the router and the
 * reference table to the extension modules, load the script, fill its CD object, call doMap. The
 * extension modules come first because loading the script already runs its module-level code. A
 * step that fails reports through Fail and ends the run, and output_ and mapped_ change only at
 * the very end of execute.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "pymap/py_mapper.h"

#include <iostream>

#include "mirvel/mirvel_handle.h"
#include "protocol/embedded_python.h"
#include "pylookup/pylookup_handle.h"
#include "reference/ref_table.h"

namespace nim::lumbra {

namespace {

using python::PyRef;


// The list of the lines as str objects; null (error set) when it cannot be
// made.
PyRef AppendToPyList(const std::vector<std::string>& lines) {
  PyRef list(PyList_New(0));
  if (!list) return list;
  for (const auto& line : lines) {
    PyRef text(python::TextToPython(line));
    if (!text) {
      PyErr_Clear();  // a line that cannot become a str is left out
      continue;
    }
    // PyList_Append takes a reference of its own, so text may drop its reference after each turn.
    // On failure the Python error stays set for the caller's Fail to log.
    if (PyList_Append(list.get(), text.get()) != 0) return PyRef();
  }
  return list;
}

// Marks the run's table handle as spent when the run is over, however it
// ends: the table goes with the run, and neither the module nor a script
// that kept the handle may reach it afterwards.
class SpendHandle {
 public:
  // Takes the address of the handle because the guard is set up before the capsule exists.
  explicit SpendHandle(PyObject** handle) : handle_(handle) {}
  ~SpendHandle() {
    // Still null when the run ended before the table's capsule was made.
    if (*handle_ == nullptr) return;
    // A non-null context is the mark. The capsule object itself may live on if a script holds a
    // reference to it.
    if (PyCapsule_SetContext(*handle_, const_cast<char*>(pylookup::kRefTableHandleName)) != 0) PyErr_Clear();
    Py_DECREF(*handle_);
  }
  // A copy would release the same reference twice.
  SpendHandle(const SpendHandle&) = delete;
  SpendHandle& operator=(const SpendHandle&) = delete;

 private:
  PyObject** handle_;
};

}  // namespace

PyMapper::PyMapper(POA_Nim::Router* router, reference::CRefTable* refTable) : router_(router), refTable_(refTable) {}

bool PyMapper::Fail(const std::string& text) {
  // The first text wins. When doMap raises, execute calls Fail twice: failure_ keeps "PyMapper:
  // failed calling rule function", and the "execute map failed" text is only written out.
  if (failure_.empty()) failure_ = text;
  std::cerr << text << std::endl;
  python::LogAndClearError(text);
  PyErr_Clear();
  return false;
}

bool PyMapper::CallModule(const char* moduleName, const char* functionName, PyObject* argument,
                          const char* noModule, const char* noFunction, const char* callFailed) {
  PyRef module(PyImport_ImportModule(moduleName));
  if (!module) return Fail(noModule);
  PyRef function(python::GetFunction(module.get(), functionName));
  if (!function) return Fail(noFunction);
  // The closing nullptr ends the argument list. The answer's value is not looked at; only a null
  // result, meaning a raised error, counts.
  PyRef result(PyObject_CallFunctionObjArgs(function.get(), argument, nullptr));
  if (!result) return Fail(callFailed);
  return true;
}

std::string PyMapper::ModuleName(const std::string& mapName) {
  // Without a match find gives npos and substr keeps the whole name. "x.py.map" becomes "x.py"
  // here and "x" on the next line.
  std::string name = mapName.substr(0, mapName.find(".map"));
  return name.substr(0, name.find(".py"));
}

bool PyMapper::runMap(const std::string& mapName) {
  // Returns without Fail, so failure_ stays empty and RunPythonMap can tell this case apart.
  if (mapName.empty()) return false;
  moduleName_ = ModuleName(mapName);
  if (!python::StartInterpreter()) {
    // Set by hand because Fail touches the Python error state, which needs a running interpreter.
    failure_ = "Failed to initialize PyMapper::runmap()";
    std::cerr << failure_ << std::endl;
    return false;
  }
  // Declared ahead of the guard and the references below, so they are released in reverse order
  // while the lock is still held.
  python::GilHold gil;
  PyObject* refTableHandle = nullptr;
  SpendHandle spend(&refTableHandle);
  if (!initExtensionModules(&refTableHandle)) return false;

  PyRef module(python::ImportOrReload(moduleName_.c_str()));
  if (!module) return Fail("Unable to load map in PyMapper::runmap()");
  PyObject* cd = nullptr;
  if (!populate(module.get(), &cd)) return false;
  // Takes over the reference that populate released; execute merely borrows cd.
  PyRef ownedCd(cd);
  return execute(module.get(), cd);
}

bool PyMapper::initExtensionModules(PyObject** refTableHandle) {
  if (router_ == nullptr) return Fail("Router pointer invalid in PyMapper::runmap()");
  // Made without a destructor, so dropping the capsule leaves the router alone.
  PyRef routerHandle(PyCapsule_New(router_, mirvel::kRouterHandleName, nullptr));
  if (!routerHandle) return Fail("Unable to call init callback in PyMapper::runmap()");
  if (!CallModule("Mirvel", "initCallBack", routerHandle.get(), "Unable to load Mirvel module in PyMapper::runmap()",
                  "Unable to load init callback in PyMapper::runmap()",
                  "Unable to call init callback in PyMapper::runmap()")) {
    return false;
  }

  if (refTable_ == nullptr) return Fail("RefTab pointer invalid in PyMapper::runmap()");
  *refTableHandle = PyCapsule_New(refTable_, pylookup::kRefTableHandleName, nullptr);
  // The capsule goes straight into the caller's variable, so the guard in runMap marks it as spent
  // even if initDB fails.
  if (*refTableHandle == nullptr) return Fail("Unable to call initDB in PyMapper::runmap()");
  return CallModule("PyLookUp", "initDB", *refTableHandle, "Unable to load Python Lookup module in PyMapper::runmap()",
                    "Unable to load initDB function in PyMapper::runmap()", "Unable to call initDB in PyMapper::runmap()");
}

bool PyMapper::populate(PyObject* module, PyObject** cd) {
  static const char kFailed[] = "CD population failed in PyMapper::runMap()";
  PyRef getInputCD(python::GetFunction(module, "getInputCD"));
  if (!getInputCD) return Fail(kFailed);
  PyRef object(PyObject_CallNoArgs(getInputCD.get()));
  if (!object) return Fail(kFailed);
  PyRef lines(AppendToPyList(input_));
  if (!lines) return Fail(kFailed);
  // The "O" format passes the list as one argument, not as one argument per line.
  PyRef result(PyObject_CallMethod(object.get(), "setCDData", "O", lines.get()));
  if (!result) return Fail(kFailed);
  *cd = object.release();
  return true;
}

bool PyMapper::execute(PyObject* module, PyObject* cd) {
  const std::string failed = "execute map failed in PyMapper::runMap(), " + moduleName_;
  PyRef doMap(python::GetFunction(module, "doMap"));
  if (!doMap) {
    Fail("PyMapper: failed to access specified rule module");
    return Fail(failed);
  }
  PyRef mapped(PyObject_CallOneArg(doMap.get(), cd));
  if (!mapped) {
    Fail("PyMapper: failed calling rule function");
    return Fail(failed);
  }
  // Success with mapped_ still false, which is how a caller tells None from an empty list of
  // lines.
  if (mapped.get() == Py_None) return true;
  PyRef lines(PyObject_CallMethod(mapped.get(), "getCDData", nullptr));
  if (!lines) {
    Fail("PyMapper: failed calling getCDData() on Python CD object.");
    return Fail(failed);
  }
  // Converted into a local list first, so a failed conversion adds nothing to output_.
  std::vector<std::string> output;
  if (!python::TextsFromList(lines.get(), &output)) {
    Fail("PyMapper: failed converting PyList to out vector");
    return Fail(failed);
  }
  output_.insert(output_.end(), output.begin(), output.end());
  mapped_ = true;
  return true;
}

}  // namespace nim::lumbra

/*
 * Wraps the CPython C API for code that runs rule scripts in this process. StartInterpreter comes
 * first and ends by releasing the interpreter lock, so later work takes the lock through GilHold
 * and keeps its new references in PyRef. Scripts are then loaded by ImportOrReload and entered
 * through GetFunction, while the text helpers carry strings across in both directions. A Python
 * error that a caller does not pass on ends in LogAndClearError, which builds one log line from
 * ExceptionLine and Location.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "protocol/embedded_python.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "protocol/driver_folder.h"
#include "protocol/messenger.h"

using nim::protocol::ConvertMessage;
namespace msg = nim::protocol::msg;

namespace nim::python {
namespace {

std::mutex start_mutex;  // serialises StartInterpreter

// str(object) as UTF-8; empty (error cleared) when it cannot be had.
std::string Text(PyObject* object) {
  if (object == nullptr) return "";
  PyRef text(PyObject_Str(object));
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  // Also reached when the str holds a lone surrogate, which strict UTF-8 cannot encode.
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "";
  }
  // The buffer belongs to the str held by text; the returned std::string copies it before that
  // reference is dropped.
  return utf8;
}

// "Type: message" of an exception value.
std::string ExceptionLine(PyObject* type, PyObject* value) {
  std::string line;
  if (type != nullptr && PyType_Check(type)) line = reinterpret_cast<PyTypeObject*>(type)->tp_name;
  const std::string message = Text(value);
  // A ValueError raised with "bad" gives "ValueError: bad"; without a message only "ValueError" is
  // left, with no dangling colon.
  if (!message.empty()) line += (line.empty() ? "" : ": ") + message;
  return line.empty() ? "unknown Python error" : line;
}

// " (file, line n)" of the innermost frame of a traceback; empty when there is none.
std::string Location(PyObject* traceback) {
  if (traceback == nullptr || traceback == Py_None) return "";
  PyRef module(PyImport_ImportModule("traceback"));
  PyRef frames(module ? PyObject_CallMethod(module.get(), "extract_tb", "O", traceback) : nullptr);
  // extract_tb answers a subclass of list, which PyList_Check accepts and an exact check would
  // refuse.
  if (!frames || !PyList_Check(frames.get()) || PyList_Size(frames.get()) == 0) {
    PyErr_Clear();
    return "";
  }
  // Entries run from the outermost call to the innermost, so the last one is where the error was
  // raised.
  PyObject* last = PyList_GetItem(frames.get(), PyList_Size(frames.get()) - 1);  // borrowed
  PyRef file(PyObject_GetAttrString(last, "filename"));
  PyRef line(PyObject_GetAttrString(last, "lineno"));
  if (!file || !line) {
    PyErr_Clear();
    return "";
  }
  return " (" + Text(file.get()) + ", line " + Text(line.get()) + ")";
}

}  // namespace

bool StartInterpreter() {
  std::lock_guard<std::mutex> lock(start_mutex);
  // Tested under the mutex: a second thread waits until the first has also set the module path and
  // released the interpreter lock.
  if (Py_IsInitialized()) return true;

  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  // The host process owns its signals, and scripts are compiled from source
  // at every load so that a script edited within the same second as its last
  // compilation is never run from stale byte code.
  config.install_signal_handlers = 0;
  config.write_bytecode = 0;
  config.parse_argv = 0;
  PyStatus status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) {
    ConvertMessage(msg::MSG_ERROR, "Python interpreter could not be started: %s",
                   status.err_msg != nullptr ? status.err_msg : "unknown reason");
    return false;
  }
  // Initialisation left the interpreter lock with this thread, so Python calls are still allowed
  // here. A failure to extend the path is only logged, and the interpreter still counts as
  // started.
  const std::string folder = nim::protocol::ExecutableFolder();
  if (!folder.empty()) {
    PyObject* path = PySys_GetObject("path");  // borrowed
    PyRef entry(PyUnicode_DecodeFSDefault(folder.c_str()));
    if (path == nullptr || !entry || PyList_Append(path, entry.get()) != 0) {
      LogAndClearError("Python module path could not be extended with " + folder);
    }
  }
  // The starting thread gives up the lock for good; every later call takes
  // it through GilHold.
  PyEval_SaveThread();
  return true;
}

bool InterpreterRunning() { return Py_IsInitialized() != 0; }

GilHold::GilHold() : state_(static_cast<int>(PyGILState_Ensure())) {}

// Must run in the thread that made the holder, nested holders in reverse order. Declare a GilHold
// before the PyRefs it covers, so that they drop their references while the lock is still held.
GilHold::~GilHold() { PyGILState_Release(static_cast<PyGILState_STATE>(state_)); }

PyRef::~PyRef() { Py_XDECREF(object_); }

PyRef& PyRef::operator=(PyRef&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void PyRef::reset(PyObject* object) {
  // The new object is stored before the old one is released, because the release can run Python
  // finalisers, which must not find a dangling pointer here.
  PyObject* old = object_;
  object_ = object;
  Py_XDECREF(old);
}

bool AddModuleFolder(const std::string& folder) {
  PyObject* path = PySys_GetObject("path");  // borrowed
  PyRef entry(PyUnicode_DecodeFSDefault(folder.c_str()));
  if (path == nullptr || !PyList_Check(path) || !entry) {
    LogAndClearError("Python module path not available for " + folder);
    return false;
  }
  // Answers 1, 0 or -1 for an error. Entries are compared as strings, so "/rules" and "/rules/"
  // count as two folders.
  const int present = PySequence_Contains(path, entry.get());
  if (present == 1) return true;
  if (present < 0 || PyList_Append(path, entry.get()) != 0) {
    LogAndClearError("Python module path could not be extended with " + folder);
    return false;
  }
  return true;
}

PyRef ImportOrReload(const char* name) {
  PyRef importlib(PyImport_ImportModule("importlib"));
  if (!importlib) return PyRef();
  // Folder listings are cached by the import system; a script added since the
  // last import must be seen.
  PyRef cleared(PyObject_CallMethod(importlib.get(), "invalidate_caches", nullptr));
  if (!cleared) return PyRef();
  PyObject* loaded = PyDict_GetItemString(PyImport_GetModuleDict(), name);  // borrowed
  // Reload runs the source again in the same module dictionary: a function deleted from the script
  // stays callable under its old name until the process ends.
  if (loaded != nullptr) return PyRef(PyObject_CallMethod(importlib.get(), "reload", "O", loaded));
  return PyRef(PyImport_ImportModule(name));
}

PyRef GetFunction(PyObject* module, const char* name) {
  if (module == nullptr || !PyModule_Check(module)) return PyRef();
  // This look-up suppresses its own errors, which is why a missing name leaves no error state. The
  // reference is borrowed, so it needs the increment below before PyRef may own it.
  PyObject* function = PyDict_GetItemString(PyModule_GetDict(module), name);  // borrowed
  if (function == nullptr || !PyCallable_Check(function)) return PyRef();
  Py_INCREF(function);
  return PyRef(function);
}

PyRef TextToPython(const std::string& text) {
  // A lone byte 0xE9 becomes U+DCE9, which TextFromPython turns back into 0xE9. Passing the size
  // keeps embedded NULs.
  return PyRef(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape"));
}

bool TextFromPython(PyObject* object, std::string* text) {
  if (object == nullptr || !PyUnicode_Check(object)) return false;
  PyRef bytes(PyUnicode_AsEncodedString(object, "utf-8", "surrogateescape"));
  if (!bytes) {
    PyErr_Clear();
    return false;
  }
  // Copied by size so that a NUL survives to be found by the next line. In that case *text has
  // already been overwritten although the answer is false.
  text->assign(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
  return text->find('\0') == std::string::npos;
}

bool TextsFromList(PyObject* list, std::vector<std::string>* texts) {
  if (list == nullptr || !PyList_CheckExact(list)) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);  // borrowed
    std::string text;
    // For ["a", 3, "b"] this appends "a" and "b". Instances of str subclasses are skipped too, and
    // entries already in texts stay.
    if (PyUnicode_CheckExact(item) && TextFromPython(item, &text)) texts->push_back(std::move(text));
  }
  return true;
}

PyObject* CreateModuleWithError(PyModuleDef* definition, const char* errorName, PyObject** error) {
  PyObject* module = PyModule_Create(definition);
  if (module == nullptr) return nullptr;
  // The reference made here stays with *error; the module takes one of its own. Creating the
  // module again reuses the class, so handlers that already name it still match.
  if (*error == nullptr) *error = PyErr_NewException(errorName, nullptr, nullptr);
  if (*error == nullptr || PyModule_AddObjectRef(module, "error", *error) != 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

PyObject* RaiseModuleError(PyObject* error, const std::string& text) {
  std::fputs(text.c_str(), stderr);
  PyErr_SetString(error, text.c_str());
  return nullptr;
}

bool IsZero(PyObject* object) {
  if (object == nullptr || !PyLong_Check(object)) return false;
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
  // -1 is both a legal value and the error mark, so only a pending error tells them apart.
  if (value == -1 && PyErr_Occurred() != nullptr) PyErr_Clear();
  // False is an int in Python and therefore counts as zero; an integer too large for long long
  // does not.
  return value == 0 && overflow == 0;
}

void LogAndClearError(const std::string& what) {
  if (PyErr_Occurred() == nullptr) return;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalising can replace all three pointers, so the PyRefs take ownership only afterwards.
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type(type);
  PyRef owned_value(value);
  PyRef owned_traceback(traceback);
  const std::string text = ExceptionLine(type, value) + Location(traceback);
  // Describing the error runs Python code, which must leave nothing behind.
  PyErr_Clear();
  if (what.empty()) {
    ConvertMessage(msg::MSG_ERROR, "%s", text.c_str());
  } else {
    ConvertMessage(msg::MSG_ERROR, "%s: %s", what.c_str(), text.c_str());
  }
}

}  // namespace nim::python

#pragma once
// The process's embedded Python interpreter, shared by everything in the
// process that runs Python rule scripts. It is started once and never
// finalised: extension modules and other threads may still hold Python
// objects when the process ends. Between calls nobody holds the global
// interpreter lock, so any thread may run Python by taking it with GilHold.
//
// Every function below that takes or returns PyObject* must be called with
// the lock held.

#include <string>
#include <vector>

typedef struct _object PyObject;
struct PyModuleDef;

namespace nim::python {

// Starts the interpreter unless it runs already; safe from any thread. The
// folder of the running program is put on the module path, because the
// extension modules of the system (Glimmet) are installed beside it. Byte
// code is never written, so an edited script is always compiled afresh.
// Answers whether the interpreter runs.
bool StartInterpreter();
bool InterpreterRunning();

// Holds the global interpreter lock for its lifetime; works in any thread,
// nested or not. The interpreter must run.
class GilHold {
 public:
  GilHold();
  ~GilHold();
  GilHold(const GilHold&) = delete;
  GilHold& operator=(const GilHold&) = delete;

 private:
  int state_;
};

// One owned (new) reference, released when the holder goes.
class PyRef {
 public:
  explicit PyRef(PyObject* object = nullptr) : object_(object) {}
  ~PyRef();
  PyRef(PyRef&& other) noexcept : object_(other.release()) {}
  PyRef& operator=(PyRef&& other) noexcept;
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;

  PyObject* get() const { return object_; }
  PyObject* release() {
    PyObject* object = object_;
    object_ = nullptr;
    return object;
  }
  void reset(PyObject* object = nullptr);
  explicit operator bool() const { return object_ != nullptr; }

 private:
  PyObject* object_;
};

// Appends a folder to the module path unless it is there already. False when
// that fails; the error is logged and cleared.
bool AddModuleFolder(const std::string& folder);

// Imports a module by name; when the table of loaded modules already holds
// one of exactly that name it is reloaded, so that a script edited since the
// last call takes effect. Null on failure, with the error state set.
PyRef ImportOrReload(const char* name);

// The callable stored under name in the module's dictionary (a new
// reference); null, with no error state set, when it is missing or not
// callable.
PyRef GetFunction(PyObject* module, const char* name);

// Text between the system and scripts. The system's texts are bytes that are
// usually UTF-8; bytes that are not reach a script as lone surrogates
// (surrogateescape) and come back from it unchanged.
// A new str of the text; null, with the error state set, on failure.
PyRef TextToPython(const std::string& text);
// The bytes of a str; false (error state cleared) when the object is no str
// or holds a character that cannot travel as a C string (NUL, or a
// surrogate that stands for no byte).
bool TextFromPython(PyObject* object, std::string* text);
// Appends the str elements of a list (exactly a list, not a subclass or
// another sequence), in order, skipping every other element and every str
// that TextFromPython refuses. False when the object is no list.
bool TextsFromList(PyObject* list, std::vector<std::string>* texts);

// For the system's extension modules, which raise one exception class of
// their own ("<Module>.error") for every failure.
// Creates the module from its definition with the attribute "error"; the
// class is made once per process and kept in *error. Null on failure.
PyObject* CreateModuleWithError(PyModuleDef* definition, const char* errorName, PyObject** error);
// Raises the module's error with the text, which also goes to the error
// stream (without a line end); answers null for the caller to return.
PyObject* RaiseModuleError(PyObject* error, const std::string& text);
// True for the integer 0, which stands for "no object" where a module
// otherwise takes a handle; never leaves an error set.
bool IsZero(PyObject* object);

// When an error is pending: sends it to the log as an error (prefixed with
// what, when not empty) through ConvertMessage, with the script location it
// was raised at, and clears it. Nothing is sent when no error is pending.
void LogAndClearError(const std::string& what);

}  // namespace nim::python

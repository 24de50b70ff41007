#pragma once
// One run of a Python map script. The script's module gets the change's
// value lines through its CD object and answers the mapped lines; before the
// run the Mirvel module is handed the router (so that the script can publish
// further changes) and the PyLookUp module the run's reference table.
//
// The script contract: a module-level getInputCD() answers a CD object whose
// setCDData(list of lines) takes the input; doMap(cd) answers None (no
// mapped change) or an object whose getCDData() answers the list of output
// lines (elements that are not strings are skipped).
//
// Runs happen on one thread at a time; the interpreter's global lock is held
// for the whole run.

#include <change_flow.hh>

#include <string>
#include <vector>

typedef struct _object PyObject;

namespace nim::reference {
class CRefTable;
}  // namespace nim::reference

namespace nim::lumbra {

class PyMapper {
 public:
  // The router and the table must outlive the mapper.
  PyMapper(POA_Nim::Router* router, reference::CRefTable* refTable);
  PyMapper(const PyMapper&) = delete;
  PyMapper& operator=(const PyMapper&) = delete;

  // Runs the module named by the map name (cut before ".map", then before
  // ".py"). False on any failure, which is written to the error stream;
  // the Python error state is cleared before it returns.
  bool runMap(const std::string& mapName);

  void setInput(std::vector<std::string> lines) { input_ = std::move(lines); }
  const std::vector<std::string>& output() const { return output_; }
  // True when the run's doMap answered a change rather than None.
  bool mapped() const { return mapped_; }
  // The first failure of the run, as written to the error stream; empty
  // when it did not fail (or failed on an empty map name).
  const std::string& failure() const { return failure_; }

  static std::string ModuleName(const std::string& mapName);

 private:
  // Writes the failure to the error stream and the log (with the Python
  // error that caused it, when there is one), keeps it as the run's failure
  // and clears the error state so that nothing of this run disturbs the
  // next; answers false.
  bool Fail(const std::string& text);
  // Calls module.function(argument) for one of the extension modules; the
  // texts name what failed.
  bool CallModule(const char* moduleName, const char* functionName, PyObject* argument, const char* noModule,
                  const char* noFunction, const char* callFailed);
  bool initExtensionModules(PyObject** refTableHandle);
  bool populate(PyObject* module, PyObject** cd);
  bool execute(PyObject* module, PyObject* cd);

  std::string moduleName_;
  std::vector<std::string> input_;
  std::vector<std::string> output_;
  bool mapped_ = false;
  std::string failure_;
  POA_Nim::Router* router_;
  reference::CRefTable* refTable_;
};

}  // namespace nim::lumbra

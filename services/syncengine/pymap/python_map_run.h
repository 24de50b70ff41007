#pragma once
// What the propagator makes around one run of a Python map: the run's
// reference table and the mapper that hands it to the script.

#include <change_flow.hh>

#include <memory>
#include <string>
#include <vector>

#include "rules/ref_table.h"

namespace nim::lumbra {

class PyMapper;

class PythonMapRun {
 public:
  // The router must outlive the run.
  explicit PythonMapRun(POA_Nim::Router* router);
  ~PythonMapRun();
  PythonMapRun(const PythonMapRun&) = delete;
  PythonMapRun& operator=(const PythonMapRun&) = delete;

  void setInput(const std::vector<std::string>& lines);
  bool runMap(const std::string& mapName);
  std::vector<std::string> getOutput() const;
  // True when the script answered a mapped change; a successful run that
  // answered None gives no mapped change.
  bool mapped() const;

 private:
  CRefTable table_;  // declared first: the mapper points at it
  std::unique_ptr<PyMapper> mapper_;
};

}  // namespace nim::lumbra

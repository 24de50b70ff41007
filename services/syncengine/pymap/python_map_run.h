#pragma once
// What the propagator makes around one run of a Python map: the run's
// reference table and the mapper that hands it to the script.

#include <change_flow.hh>

#include <memory>
#include <string>
#include <vector>

#include "reference/ref_table.h"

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
  // Why the run failed (the first failure it wrote); empty otherwise.
  std::string failure() const;

 private:
  reference::CRefTable table_;  // declared first: the mapper points at it
  std::unique_ptr<PyMapper> mapper_;
};

// The propagator's run of one Python map on a change's value lines: on
// success the lines become the map's output and *mapped says whether the
// script answered a mapped change at all (None gives no mapped change, not
// an empty one); on failure the lines stay as they were and *reason says why.
bool RunPythonMap(const std::string& mapFile, POA_Nim::Router* router, Nim::SeqStr& lines, bool* mapped,
                  std::string* reason);

}  // namespace nim::lumbra

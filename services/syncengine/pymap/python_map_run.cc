/*
 * Ties a reference table and a PyMapper together for one run, and wraps that in RunPythonMap for
 * callers holding a CORBA sequence. RunPythonMap copies the lines in, runs the map and writes the
 * sequence back only after success.
 */
#include "pymap/python_map_run.h"

#include "pymap/py_mapper.h"

namespace nim::lumbra {

PythonMapRun::PythonMapRun(POA_Nim::Router* router) : mapper_(std::make_unique<PyMapper>(router, &table_)) {}

// Defined here, where PyMapper is a complete type, as unique_ptr needs to delete it.
PythonMapRun::~PythonMapRun() = default;

void PythonMapRun::setInput(const std::vector<std::string>& lines) {
  if (mapper_) mapper_->setInput(lines);
}

bool PythonMapRun::runMap(const std::string& mapName) { return mapper_ && mapper_->runMap(mapName); }

std::vector<std::string> PythonMapRun::getOutput() const {
  return mapper_ ? mapper_->output() : std::vector<std::string>();
}

bool PythonMapRun::mapped() const { return mapper_ && mapper_->mapped(); }

std::string PythonMapRun::failure() const { return mapper_ ? mapper_->failure() : std::string(); }

bool RunPythonMap(const std::string& mapFile, POA_Nim::Router* router, Nim::SeqStr& lines, bool* mapped,
                  std::string* reason) {
  std::vector<std::string> input;
  input.reserve(lines.length());
  for (CORBA::ULong i = 0; i < lines.length(); ++i) input.emplace_back(lines[i].in());
  PythonMapRun run(router);
  run.setInput(input);
  if (!run.runMap(mapFile)) {
    // A failed run without a text comes from an empty map name.
    if (reason != nullptr) *reason = run.failure().empty() ? "no map name" : run.failure();
    return false;
  }
  if (mapped != nullptr) *mapped = run.mapped();
  const std::vector<std::string> output = run.getOutput();
  lines.length(static_cast<CORBA::ULong>(output.size()));
  // The element takes ownership of the duplicated string and frees it later.
  for (CORBA::ULong i = 0; i < lines.length(); ++i) lines[i] = CORBA::string_dup(output[i].c_str());
  return true;
}

}  // namespace nim::lumbra

#include "pymap/python_map_run.h"

#include "pymap/py_mapper.h"

namespace nim::lumbra {

PythonMapRun::PythonMapRun(POA_Nim::Router* router) : mapper_(std::make_unique<PyMapper>(router, &table_)) {}

PythonMapRun::~PythonMapRun() = default;

void PythonMapRun::setInput(const std::vector<std::string>& lines) {
  if (mapper_) mapper_->setInput(lines);
}

bool PythonMapRun::runMap(const std::string& mapName) { return mapper_ && mapper_->runMap(mapName); }

std::vector<std::string> PythonMapRun::getOutput() const {
  return mapper_ ? mapper_->output() : std::vector<std::string>();
}

bool PythonMapRun::mapped() const { return mapper_ && mapper_->mapped(); }

}  // namespace nim::lumbra

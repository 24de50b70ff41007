#include "support/road_processes.h"

namespace nim::test {

using namespace std::chrono_literals;

RoadProcesses::RoadProcesses(RoadPrograms programs, std::string road_dir)
    : programs_(std::move(programs)), road_dir_(std::move(road_dir)) {}

std::vector<std::string> RoadProcesses::Environment() const {
  std::vector<std::string> env{"NIMBREL_DSM_DATA=" + data_.path(), "ROAD_HOME=" + road_dir_,
                               "ROAD_DATA=" + data_.path()};
  env.insert(env.end(), extra_environment.begin(), extra_environment.end());
  return env;
}

std::unique_ptr<ChildProcess> RoadProcesses::StartMonitor() {
  auto monitor = std::make_unique<ChildProcess>(std::vector<std::string>{
      programs_.monitor, "-ORBInitRef", names_.InitRef(), "-L" + data_.File("monitor.log")});
  monitor->WaitForOutput("Running server: MONITOR_POA", 20s);
  return monitor;
}

std::unique_ptr<ChildProcess> RoadProcesses::StartSyncEngine() {
  // The engine keeps its journal in the road's data folder, not in the
  // shared home folder of the sample configuration.
  auto lumbra = std::make_unique<ChildProcess>(
      std::vector<std::string>{programs_.lumbra, "-ORBInitRef", names_.InitRef(), "-M", "-L" + data_.File("Lumbra.log")},
      std::vector<std::string>{"NIMBREL_ENGINE_DATA=" + data_.path()});
  lumbra->WaitForOutput("Running server: ZURA_POA", 20s);
  return lumbra;
}

std::unique_ptr<ChildProcess> RoadProcesses::StartHost(const std::string& name) {
  auto host = std::make_unique<ChildProcess>(
      std::vector<std::string>{programs_.wolvin, "-ORBInitRef", names_.InitRef(), "-M", "-s" + name},
      Environment());
  host->WaitForOutput("Running server: " + name, 20s);
  return host;
}

int RoadProcesses::Control(std::vector<std::string> args) {
  args.insert(args.begin(), {programs_.controller, "-ORBInitRef", names_.InitRef()});
  ChildProcess controller(args, Environment());
  const int status = controller.Wait(60s);
  output_ = controller.Output();
  return status;
}

}  // namespace nim::test

#pragma once
// The system's programs started as real processes for the road tests: a
// naming service and a data folder of their own, the monitor, the sync
// engine, DSM hosts, and the road controller that does what the
// administration service will do.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/naming_service.h"
#include "support/temp_dir.h"

namespace nim::test {

struct RoadPrograms {
  std::string monitor;
  std::string lumbra;
  std::string wolvin;
  std::string controller;
};

class RoadProcesses {
 public:
  // road_dir holds the sample configuration (lumbra.ini, the DSM files, maps).
  RoadProcesses(RoadPrograms programs, std::string road_dir);

  // "NAME=value" entries that DSM hosts and the controller get besides
  // NIMBREL_DSM_DATA, ROAD_HOME and ROAD_DATA.
  std::vector<std::string> extra_environment;
  std::vector<std::string> Environment() const;

  // Each waits until the program serves; a program that does not start
  // throws with its output.
  std::unique_ptr<ChildProcess> StartMonitor();
  std::unique_ptr<ChildProcess> StartSyncEngine();
  std::unique_ptr<ChildProcess> StartHost(const std::string& name);

  // Runs the road controller to its end and answers its exit status; its
  // output is kept in output().
  int Control(std::vector<std::string> args);

  NamingService& names() { return names_; }
  TempDir& data() { return data_; }
  const std::string& output() const { return output_; }
  const std::string& road_dir() const { return road_dir_; }

 private:
  RoadPrograms programs_;
  std::string road_dir_;
  NamingService names_;
  TempDir data_;
  std::string output_;
};

// Polls until holds() or the time is up; answers whether it held.
template <typename Pred>
bool Eventually(Pred holds, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace nim::test

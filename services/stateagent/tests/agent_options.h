#pragma once
// Options for an agent under test: files in a temporary folder, pauses
// recorded in the call log instead of slept, console lines kept.

#include <mutex>
#include <string>
#include <vector>

#include "agent_fakes.h"
#include "support/temp_dir.h"
#include "tervak.h"

namespace nim::tervak::test {

class Console {
 public:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> hold(lock_);
    lines_.push_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }

 private:
  mutable std::mutex lock_;  // guards lines_
  std::vector<std::string> lines_;
};

inline TervakOptions TestOptions(const nim::test::TempDir& dir, CallLog* calls, Console* console) {
  TervakOptions options;
  options.root = dir.path();
  options.log_folder = dir.path();
  options.sleep = [calls](std::chrono::milliseconds pause) {
    calls->Add("sleep " + std::to_string(pause.count()));
  };
  options.print = [console](const std::string& line) { console->Add(line); };
  options.timings.state_call_bound = std::chrono::milliseconds(2000);
  return options;
}

}  // namespace nim::tervak::test

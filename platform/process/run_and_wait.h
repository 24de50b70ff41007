#pragma once
// Runs a program from an argument vector, never through a shell, and waits
// for it to end within a bound: what a mail job needs of an outside program.

#include <chrono>
#include <string>
#include <vector>

namespace nim::process {

struct RunResult {
  bool started = false;
  bool timedOut = false;  // killed when the bound ran out
  int exitCode = -1;      // when it ended by itself: its exit code, or 128 + the signal
  std::string error;      // why it could not be started
};

// Starts `args[0]` (a path) with `args`, its standard streams this
// process's, and waits up to `bound`; a program still running then is
// killed and reaped.
RunResult RunAndWait(const std::vector<std::string>& args, std::chrono::milliseconds bound);

}  // namespace nim::process

#pragma once
// Starts a program as a service: detached from the caller, so that it
// outlives a command-line tool and never becomes a zombie of a long-running
// caller such as the console.

#include <chrono>
#include <string>
#include <vector>

#include "process/started_program.h"

namespace nim::service {

struct DetachedStart {
  int pid = -1;
  process::ProcessIdentity identity;  // as /proc showed it once the program ran
  std::string error;                  // why it did not start
};

// Starts `args[0]` (an absolute path) with `args` by fork and exec, never
// through a shell, in `folder`, in a session of its own, its standard input
// /dev/null and its output and error appended to `output_path`, with every
// signal at its default and unblocked and no descriptor of the caller's
// left open. The program is the grandchild of the caller: the child between
// them ends at once, so the program is reparented and reaped by the system.
// The start time is read while the program is still held before its exec,
// so the identity can only be its own. Fails (pid -1) when the program
// could not be executed, or ended before its identity could be read; waits
// at most `bound` for the exec.
DetachedStart StartDetached(const std::vector<std::string>& args, const std::string& folder,
                            const std::string& output_path, std::chrono::milliseconds bound);

}  // namespace nim::service

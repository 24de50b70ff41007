#pragma once
// Programs this process starts and watches as separate servers: started by
// fork and exec of an argument vector (never through a shell), reaped
// without blocking, and signalled only while they are still the program
// that was started.

#include <string>
#include <vector>

#include "process/thread_id.h"

namespace nim::process {

// What tells one process from a later one that reuses its id.
struct ProcessIdentity {
  std::string executable;        // the target of /proc/<pid>/exe
  unsigned long long start = 0;  // start time in clock ticks after boot
  bool Known() const { return start != 0; }
};

// The identity of a running process; !Known() when it is gone.
ProcessIdentity IdentifyProcess(int pid);

// True while `pid` is a running (not zombie) process with that identity.
bool IsSameProcess(int pid, const ProcessIdentity& identity);

// Starts `args[0]` (an absolute path) with `args` in `folder`, its output
// and error appended to `output_path`, in a session of its own, with the
// termination signals unblocked and at their defaults. Answers the process
// id, or -1 and the reason when the program could not be started (the exec
// itself failing included).
int StartProgram(const std::vector<std::string>& args, const std::string& folder,
                 const std::string& output_path, std::string* error);

// Reaps the child if it has ended, without waiting; true when it had (or
// is not a child of this process any more).
bool ReapIfEnded(int pid);

// SIGTERM (or SIGKILL when `force`) to the process, only while it still
// has the identity; false when it was not sent.
bool SignalIfSame(int pid, const ProcessIdentity& identity, bool force);

}  // namespace nim::process

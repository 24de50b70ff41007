#pragma once
// Programs this process starts and watches as separate servers: started by
// fork and exec of an argument vector (never through a shell), reaped
// without blocking, and signalled only while they are still the program
// that was started.

#include <string>
#include <vector>

#include "process/thread_id.h"

namespace nim::process {

// What tells one process from a later one that reuses its id. The program
// file a process runs is known by its device and inode, taken from the
// running process: they stay when the file at the path is replaced (a build
// or an upgrade while the server runs), where the path then reads
// "... (deleted)".
struct ProcessIdentity {
  // The target of /proc/<pid>/exe without the " (deleted)" that a
  // replaced file adds; empty when it could not be read.
  std::string executable;
  unsigned long long start = 0;  // start time in clock ticks after boot
  // The program file's device and inode; both 0 when not known (an
  // identity written before they were kept, or not readable).
  unsigned long long device = 0;
  unsigned long long inode = 0;
  bool Known() const { return start != 0; }
  bool HasFile() const { return inode != 0; }
};

// The identity of a running process; !Known() when it is gone or its
// start cannot be read. The executable and its file may be missing (a
// process of another user) while the start is known.
ProcessIdentity IdentifyProcess(int pid);

// What /proc says of `pid` against an identity noted earlier.
enum class Match {
  kSame,     // the process of the identity runs
  kGone,     // no process with that id runs, or it is another one
  kUnknown,  // a process runs under the id, but it cannot be told which
};
Match CompareProcess(int pid, const ProcessIdentity& identity);

// True only while `pid` is a running (not zombie) process with that
// identity; an identity that cannot be checked is never taken as the same.
bool IsSameProcess(int pid, const ProcessIdentity& identity);
// True only when the process of the identity has certainly ended (or the
// id runs another process); an identity that cannot be checked is never
// taken as gone.
bool IsGone(int pid, const ProcessIdentity& identity);

// Whether the process with `identity` runs the program `path`: the file now
// at the path, or the file that was there when the process started (the
// same path, replaced since). False when that cannot be read.
bool RunsProgram(const ProcessIdentity& identity, const std::string& path);

// Whether the process runs the program `path` or one of the same file name
// in another folder: the same program after an upgrade into a new folder,
// a move of the folder, or a wrapper script that execs the program of its
// name elsewhere.
bool RunsProgramOfName(const ProcessIdentity& identity, const std::string& path);

// For a child not reaped yet, whose id no other process can have taken:
// the identity of what it runs now when it is still the process started
// at `identity`'s start time. A wrapper script that execs the real program
// changes the program, never the process. False (and `identity` as it was)
// when the process has ended or cannot be read.
bool FollowExec(int pid, ProcessIdentity* identity);

// The value of `variable` in the environment the process was given by its
// last exec; false when it has none or it cannot be read (another user's).
bool StartEnvironmentValue(int pid, const std::string& variable, std::string* value);

// Starts `args[0]` (an absolute path) with `args` in `folder`, its output
// and error appended to `output_path`, in a session of its own, with the
// termination signals unblocked and at their defaults, with this process's
// environment and the "NAME=value" entries of `environment` in place of
// any of the same name. Answers the process id, or -1 and the reason when
// the program could not be started (the exec itself failing included).
int StartProgram(const std::vector<std::string>& args, const std::string& folder,
                 const std::string& output_path, std::string* error,
                 const std::vector<std::string>& environment = {});

// Reaps the child if it has ended, without waiting; true when it had (or
// is not a child of this process any more).
bool ReapIfEnded(int pid);

// SIGTERM (or SIGKILL when `force`) to the process, only while it still
// has the identity; false when it was not sent.
bool SignalIfSame(int pid, const ProcessIdentity& identity, bool force);

}  // namespace nim::process

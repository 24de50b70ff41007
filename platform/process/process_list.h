#pragma once
// The running processes of one program, and waiting for a child that runs
// to its end: what the administration service needs to know about the DSM
// hosts it has started or found.

#include <chrono>
#include <string>
#include <vector>

namespace nim::process {

// The ids of the running (not zombie) processes whose executable is exactly
// `executable` (an absolute path), in ascending order.
std::vector<int> ProcessesOf(const std::string& executable);

// The ids of every process /proc lists, in ascending order.
std::vector<int> AllProcesses();

// Waits up to `bound` for the child `pid` to end. True with its exit code
// (128 + the signal's number when a signal ended it); false when it still
// runs.
bool WaitForExit(int pid, std::chrono::milliseconds bound, int* exit_code);

// Ends the child at once and reaps it.
void KillAndReap(int pid);

// Whether this process is allowed to signal `pid` (true also when the
// process is gone, since there is nothing to refuse then).
bool MaySignal(int pid);

}  // namespace nim::process

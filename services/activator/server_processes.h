#pragma once
// The file of the server processes the activator knows to run, beside the
// registrations: a restarted activator (after a crash or a kill -9) adopts
// the servers that still run instead of starting each a second time on the
// same files. Servers run in sessions of their own and outlive the
// activator, so only this file tells a restarted one about them.

#include <string>
#include <vector>

#include "process/started_program.h"

namespace nim::activator {

struct ServerProcess {
  std::string name;
  int pid = 0;
  process::ProcessIdentity identity;
  // Started by an activator (so ended when the activator stops its servers).
  bool started_by_activator = false;
  // The stringified reference of the server's control object; empty for a
  // server started but not yet announced.
  std::string control;
};

// One line per process: "NAME PID START OURS CONTROL DEVICE INODE
// EXECUTABLE", CONTROL "-" when empty; DEVICE and INODE name the program
// file the process runs (it stays the same when the file at the path is
// replaced); the executable path comes last and may hold blanks. Lines
// without DEVICE and INODE (written by earlier activators) are read too:
// their process is known by its path.
std::string FormatServerProcesses(const std::vector<ServerProcess>& processes);
// Reads what FormatServerProcesses wrote; lines that do not parse are
// skipped and named in `problems`.
std::vector<ServerProcess> ParseServerProcesses(const std::string& text, std::vector<std::string>* problems);

// A missing file holds no processes; false and a reason when it exists but
// cannot be read.
bool LoadServerProcesses(const std::string& path, std::vector<ServerProcess>* out,
                         std::vector<std::string>* problems, std::string* error);
// Written aside, made durable and renamed over the old file.
bool SaveServerProcesses(const std::string& path, const std::vector<ServerProcess>& processes,
                         std::string* error);

}  // namespace nim::activator

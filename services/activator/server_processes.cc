/*
 * Keeps the list of running servers as text, one line per process, and reads it back. Saving goes
 * through ReplaceFileDurably, as for the registrations. Reading trusts no field: a line becomes a
 * ServerProcess only when its name, numbers, flag and path all pass, and a refused line is
 * reported while the others are kept. Whether a process still runs is not asked here; the result
 * is only what the file claims.
 */
#include "server_processes.h"

#include <cerrno>
#include <sstream>

#include "client/registration_rules.h"
#include "files/regular_file.h"
#include "registration.h"

namespace nim::activator {
namespace {

bool ParseNumber(const std::string& text, unsigned long long* out) {
  if (text.empty() || text.size() > 20) return false;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long long>(c - '0');
  }
  *out = value;
  return true;
}

// Blanks and bytes from 0x80 up pass, so paths with spaces or UTF-8 names can be written.
bool Printable(const std::string& text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::string FormatServerProcesses(const std::vector<ServerProcess>& processes) {
  std::string out;
  for (const auto& p : processes) {
    // A line that could not be read back is not written.
    if (p.identity.executable.empty() || !Printable(p.identity.executable) || p.control.find(' ') != std::string::npos || !Printable(p.control)) {
      continue;
    }
    // With a known program file a line reads "DEMO 4711 98765 1 - 2049 131 /opt/demo_server";
    // without one, "2049 131 " is left out. The path must stay last, as it is the only field that
    // may hold blanks.
    out += p.name + " " + std::to_string(p.pid) + " " + std::to_string(p.identity.start) + " " +
           (p.started_by_activator ? "1" : "0") + " " + (p.control.empty() ? "-" : p.control) + " " +
           (p.identity.HasFile()
                ? std::to_string(p.identity.device) + " " + std::to_string(p.identity.inode) + " "
                : std::string()) +
           p.identity.executable + "\n";
  }
  return out;
}

std::vector<ServerProcess> ParseServerProcesses(const std::string& text, std::vector<std::string>* problems) {
  std::vector<ServerProcess> out;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Blank lines count too, so the number in a problem matches the line in the file.
    ++number;
    if (line.empty()) continue;
    std::istringstream fields(line);
    ServerProcess p;
    std::string pid, start, ours, control;
    // A short line leaves the later strings empty, and the tests below refuse it.
    fields >> p.name >> pid >> start >> ours >> control;
    std::string executable;
    std::getline(fields, executable);
    // Extraction stops before the separating blank. Only that one is removed, since further blanks
    // could belong to the path.
    if (!executable.empty() && executable[0] == ' ') executable.erase(0, 1);
    // The executable is an absolute path: anything else before it is the
    // program file's device and inode.
    bool file_ok = true;
    // For "2049 131 /opt/my server", device and inode are taken off and "/opt/my server" remains;
    // a rest that begins with '/' has neither, and the identity keeps its default values for them.
    if (!executable.empty() && executable[0] != '/') {
      std::istringstream file(executable);
      std::string device, inode;
      file >> device >> inode;
      std::getline(file, executable);
      if (!executable.empty() && executable[0] == ' ') executable.erase(0, 1);
      file_ok = ParseNumber(device, &p.identity.device) && ParseNumber(inode, &p.identity.inode) &&
                p.identity.inode != 0;
    }
    unsigned long long pid_value = 0, start_value = 0;
    std::string reason;
    // The upper bound on the pid keeps the cast to int below exact, and zero is refused for both
    // pid and start.
    if (!CheckServerName(p.name, &reason) || !ParseNumber(pid, &pid_value) || pid_value == 0 ||
        pid_value > 4194304 || !ParseNumber(start, &start_value) || start_value == 0 ||
        (ours != "0" && ours != "1") || control.empty() || !file_ok || executable.empty() || executable[0] != '/') {
      problems->push_back("line " + std::to_string(number) + " skipped: not a server process");
      continue;
    }
    p.pid = static_cast<int>(pid_value);
    p.identity.start = start_value;
    p.identity.executable = executable;
    p.started_by_activator = ours == "1";
    // "-" stands for an empty reference, because an empty field would vanish between blanks and
    // shift those after it.
    p.control = control == "-" ? std::string() : control;
    out.push_back(std::move(p));
  }
  return out;
}

bool LoadServerProcesses(const std::string& path, std::vector<ServerProcess>* out,
                         std::vector<std::string>* problems, std::string* error) {
  out->clear();
  std::string text;
  // A missing file is told from an unreadable one by errno alone, so an old value must not remain.
  // When the file is missing, `out` stays empty and the load succeeds.
  errno = 0;
  if (!files::ReadRegularFile(path, &text, error)) return errno == ENOENT;
  *out = ParseServerProcesses(text, problems);
  return true;
}

bool SaveServerProcesses(const std::string& path, const std::vector<ServerProcess>& processes,
                         std::string* error) {
  return ReplaceFileDurably(path, FormatServerProcesses(processes), error);
}

}  // namespace nim::activator

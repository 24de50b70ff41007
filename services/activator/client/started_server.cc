#include "client/started_server.h"

#include <sys/stat.h>

namespace nim::activator {

std::string StartedServerEntry(const std::string& name, const std::string& root) {
  return std::string(kStartedServerVariable) + "=" + name + " " + root;
}

bool StartedAsServer(int pid, const process::ProcessIdentity& identity, const std::string& name,
                     const std::string& root) {
  std::string mark;
  if (!identity.Known() || !process::StartEnvironmentValue(pid, kStartedServerVariable, &mark)) return false;
  // Read again after the environment: the mark was that process's.
  if (!process::IsSameProcess(pid, identity)) return false;
  const auto blank = mark.find(' ');
  if (blank == std::string::npos || mark.compare(0, blank, name) != 0 || blank != name.size()) return false;
  if (root.empty()) return true;
  struct stat marked {}, ours {};
  return ::stat(mark.substr(blank + 1).c_str(), &marked) == 0 && ::stat(root.c_str(), &ours) == 0 &&
         marked.st_dev == ours.st_dev && marked.st_ino == ours.st_ino;
}

}  // namespace nim::activator

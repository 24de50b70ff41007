#include "client/started_server.h"

#include <filesystem>


namespace nim::activator {

std::string StartedServerEntry(const std::string& name, const std::string& root) {
  return std::string(kStartedServerVariable) + "=" + name + " " + root;
}

std::string StartedServerSecretEntry(const std::string& secret) {
  return std::string(kStartedServerSecretVariable) + "=" + secret;
}

bool StartedAsServer(int pid, const process::ProcessIdentity& identity, const std::string& name,
                     const std::string& root, const std::string& secret) {
  std::string mark;
  if (!identity.Known() || !process::StartEnvironmentValue(pid, kStartedServerVariable, &mark)) return false;
  if (!secret.empty()) {
    std::string carried;
    if (!process::StartEnvironmentValue(pid, kStartedServerSecretVariable, &carried) || carried != secret) return false;
  }
  // Read again after the environment: the mark was that process's.
  if (!process::IsSameProcess(pid, identity)) return false;
  const auto blank = mark.find(' ');
  if (blank == std::string::npos || mark.compare(0, blank, name) != 0 || blank != name.size()) return false;
  if (root.empty()) return true;
  // The same folder by device and inode, also through a link or a bind mount.
  std::error_code ec;
  return std::filesystem::equivalent(mark.substr(blank + 1), root, ec) && !ec;
}

}  // namespace nim::activator

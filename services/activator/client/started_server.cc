#include "client/started_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>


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

bool LoadOrMakeSecret(const std::string& path, std::string* secret, std::string* error) {
  {
    std::ifstream in(path);
    std::string line;
    if (in && std::getline(in, line) && line.size() == 32 &&
        line.find_first_not_of("0123456789abcdef") == std::string::npos) {
      *secret = line;
      return true;
    }
  }
  unsigned char bytes[16];
  std::ifstream random("/dev/urandom", std::ios::binary);
  if (!random.read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
    *error = "cannot read /dev/urandom";
    return false;
  }
  std::string made;
  for (unsigned char b : bytes) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b);
    made += hex;
  }
  // Written aside with its mode set before a byte is in it, then renamed.
  const std::string temp = path + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot write " + temp + ": " + std::strerror(errno);
    return false;
  }
  const std::string text = made + "\n";
  const bool written = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    *error = "cannot write " + path + ": " + std::strerror(written ? errno : saved);
    ::unlink(temp.c_str());
    return false;
  }
  *secret = made;
  return true;
}

}  // namespace nim::activator

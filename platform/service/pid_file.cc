/*
 * Turns a PidRecord into the three lines of a pid file and back, and moves that text to and from
 * disk. Reading collects the whole text first and then holds it to the exact layout
 * FormatPidRecord writes, so that function and ParseRecord must change together. Writing fills and
 * syncs a temporary file before it takes the place of the real one. Failures come back as a state
 * or false with a reason in `error`; an absent file is an ordinary state and sets no reason.
 */
#include "service/pid_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <sstream>

#include "files/file_descriptor.h"

namespace nim::service {
namespace {

// A record is three short lines; anything much longer is not one.
constexpr std::size_t kMaxRecordSize = 4096;

// A decimal number of 1 to 19 digits without sign, blanks or leading zeros.
bool ParseCount(const std::string& text, unsigned long long* value) {
  // Nineteen digits cannot overflow `n`: 9999999999999999999 is still below 2^64. Refusing a
  // leading zero refuses "0" as well, so neither a pid nor a start of 0 gets through.
  if (text.empty() || text.size() > 19 || text[0] == '0') return false;
  unsigned long long n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned long long>(c - '0');
  }
  *value = n;
  return true;
}

bool ParseRecord(const std::string& text, PidRecord* record) {
  // Without this, a record cut off inside the executable path would pass as one with a shorter
  // path.
  if (text.empty() || text.back() != '\n') return false;
  std::istringstream in(text);
  std::string pid_line, start_line, exe_line, rest;
  if (!std::getline(in, pid_line) || !std::getline(in, start_line) || !std::getline(in, exe_line)) return false;
  if (std::getline(in, rest)) return false;
  unsigned long long pid = 0, start = 0;
  if (!ParseCount(pid_line, &pid) || pid > static_cast<unsigned long long>(INT_MAX)) return false;
  static const std::string kStart = "start=", kExecutable = "executable=";
  if (start_line.compare(0, kStart.size(), kStart) != 0 || !ParseCount(start_line.substr(kStart.size()), &start)) {
    return false;
  }
  if (exe_line.compare(0, kExecutable.size(), kExecutable) != 0) return false;
  const std::string exe = exe_line.substr(kExecutable.size());
  if (exe.size() < 2 || exe[0] != '/' || exe.find('\0') != std::string::npos) return false;
  // Filled only after the last check, so a refused text leaves the caller's record as it was.
  record->pid = static_cast<int>(pid);
  record->identity.start = start;
  record->identity.executable = exe;
  return true;
}

// "/run/a.pid" gives "/run", "/a.pid" gives "/", and "a.pid" gives ".".
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string FormatPidRecord(const PidRecord& record) {
  return std::to_string(record.pid) + "\nstart=" + std::to_string(record.identity.start) +
         "\nexecutable=" + record.identity.executable + "\n";
}

PidFileState ReadPidFile(const std::string& path, PidRecord* record, std::string* error) {
  // Opened without blocking, so that a FIFO put in its place cannot hold
  // the reader; it is then refused by its type.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return PidFileState::kAbsent;
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return PidFileState::kUnreadable;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *error = path + " is not a regular file";
    return PidFileState::kUnreadable;
  }
  std::string text;
  char buffer[1024];
  bool failed = false;
  // Stops once the text is over the limit, at 5120 bytes at the latest (4096 plus one buffer), so
  // a huge file is recognised without being read to its end.
  while (text.size() <= kMaxRecordSize) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      failed = true;
      *error = "cannot read " + path + ": " + std::strerror(errno);
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (failed) return PidFileState::kUnreadable;
  if (text.size() > kMaxRecordSize || !ParseRecord(text, record)) {
    *error = path + " is not a pid file of this system";
    return PidFileState::kGarbage;
  }
  return PidFileState::kRecord;
}

bool WritePidFile(const std::string& path, const PidRecord& record, std::string* error) {
  // Readable by all, like any pid file: other accounts may ask whether a
  // service runs.
  const std::string temporary = path + ".new." + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    *error = "cannot create " + temporary + ": " + std::strerror(errno);
    return false;
  }
  // The sync comes before the rename: otherwise a crash could leave the final name on a file whose
  // content never reached the disk.
  if (!files::WriteAll(fd, FormatPidRecord(record)) || !files::SyncFile(fd)) {
    *error = "cannot write " + temporary + ": " + std::strerror(errno);
    files::CloseFile(fd);
    files::RemoveFile(temporary);
    return false;
  }
  if (!files::CloseFileChecked(fd) || !files::RenameFile(temporary, path)) {
    *error = "cannot store " + path + ": " + std::strerror(errno);
    files::RemoveFile(temporary);
    return false;
  }
  // Makes the rename itself durable. The record is already in place by now, so the outcome does
  // not change the answer.
  files::SyncFolder(FolderOf(path));
  return true;
}

}  // namespace nim::service

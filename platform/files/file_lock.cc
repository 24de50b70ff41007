/*
 * Marks a running process by an flock on a file that also holds its id as text. Take opens the
 * file, tries the lock and writes the id only once the lock is held. The returned object owns the
 * descriptor, and the lock lasts as long as that stays open.
 */
#include "files/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files/file_descriptor.h"

namespace nim::files {

std::unique_ptr<ExclusiveFileLock> ExclusiveFileLock::Take(const std::string& path, std::string* holder,
                                                           std::string* error) {
  holder->clear();
  // The file is not emptied on opening, since at this point it may still hold the id of a running
  // holder.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int failure = errno;
    if (failure == EWOULDBLOCK) {
      char text[32] = {};
      const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
      std::string pid = got > 0 ? std::string(text, static_cast<size_t>(got)) : std::string();
      while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
      *holder = pid.empty() ? std::string("(unknown)") : pid;
    }
    *error = "cannot lock " + path + ": " + std::strerror(failure);
    ::close(fd);
    return nullptr;
  }
  // Cutting the file first keeps digits of a longer old id from staying behind a shorter new one.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (!TruncateFile(fd, 0) || !WriteAllAt(fd, 0, pid.data(), pid.size())) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<ExclusiveFileLock>(new ExclusiveFileLock(fd));
}

ExclusiveFileLock::~ExclusiveFileLock() { ::close(fd_); }

}  // namespace nim::files

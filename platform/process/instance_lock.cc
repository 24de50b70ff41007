/*
 * Takes an exclusive flock without waiting and keeps the descriptor in fd_ while the object lives;
 * closing it gives the lock up. A process that finds the file locked reads the pid text the holder
 * wrote there.
 */
#include "process/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nim::process {

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

InstanceLock::Result InstanceLock::Take(const std::string& path, std::string* held_by, std::string* error) {
  held_by->clear();
  // A second call on the same object keeps the first lock and does not look at the path.
  if (fd_ >= 0) return Result::kTaken;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = "cannot open the lock file " + path + ": " + std::strerror(errno);
    return Result::kFailed;
  }
  int r;
  while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (r != 0) {
    const int why = errno;
    if (why == EWOULDBLOCK) {
      char text[32] = {};
      const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
      if (n > 0) held_by->assign(text, static_cast<size_t>(n));
      while (!held_by->empty() && (held_by->back() == '\n' || held_by->back() == ' ')) held_by->pop_back();
      ::close(fd);
      return Result::kHeldElsewhere;
    }
    *error = "cannot lock " + path + ": " + std::strerror(why);
    ::close(fd);
    return Result::kFailed;
  }
  fd_ = fd;
  // The holder's pid, for the message of the next one that tries; the lock
  // holds without it.
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied first so that a shorter pid leaves no digits of a longer one: 99 and a newline written
  // over 12345 would leave 45 on a second line.
  if (::ftruncate(fd, 0) == 0) {
    const ssize_t ignored = ::pwrite(fd, pid.data(), pid.size(), 0);
    (void)ignored;
  }
  return Result::kTaken;
}

}  // namespace nim::process

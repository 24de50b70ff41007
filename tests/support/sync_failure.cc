/*
 * Replaces fdatasync for the whole process: a file of the chosen name fails, and the rest go to
 * the kernel. The name is one shared pointer, so a second SyncFailure replaces the first one's
 * name, and the end of either clears it.
 */
#include "support/sync_failure.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace {
std::atomic<const char*> g_fails_for{nullptr};
}  // namespace

extern "C" int fdatasync(int fd) {
  if (const char* name = g_fails_for.load()) {
    char target[4096];
    const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    const std::string path(target, length > 0 ? static_cast<size_t>(length) : 0);
    // The slash stops partial names from matching: for "log", /tmp/log fails but /tmp/catalog does
    // not.
    const std::string tail = std::string("/") + name;
    if (path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0) {
      errno = EIO;
      return -1;
    }
  }
  // A raw system call, since calling fdatasync here would enter this function again.
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace nim::test {

// Just the pointer is kept, so the text must outlive this object.
SyncFailure::SyncFailure(const char* name) { g_fails_for.store(name); }

SyncFailure::~SyncFailure() { g_fails_for.store(nullptr); }

}  // namespace nim::test

/*
 * A forked child takes the lock and reports through a pipe, so the constructor returns only once
 * the lock is held or has failed.
 */
#include "support/folder_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nim::test {

FolderLockHolder::FolderLockHolder(const std::string& folder) {
  int ready[2];
  if (pipe(ready) != 0) return;
  const char* path = folder.c_str();
  pid_ = fork();
  if (pid_ == 0) {
    // Only calls that are safe after a fork of a threaded process.
    close(ready[0]);
    const int fd = open(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], "h", 1) != 1) _exit(1);
    for (;;) pause();
  }
  // With this end left open, the read below would never see end of file if the child exits without
  // the lock.
  close(ready[1]);
  if (pid_ > 0) {
    char byte = 0;
    held_ = read(ready[0], &byte, 1) == 1;
  }
  close(ready[0]);
}

FolderLockHolder::~FolderLockHolder() { Release(); }

void FolderLockHolder::Release() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace nim::test

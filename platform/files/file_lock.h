#pragma once
// A lock on a file that tells a second process of the same program that the
// first one is running: held as long as the process (or the object) lives,
// released by the system when the process ends, however it ends.

#include <memory>
#include <string>

namespace nim::files {

class ExclusiveFileLock {
 public:
  // Takes the lock on `path` (created when missing) and writes this
  // process's id into it. Null when another process holds it, with its id
  // (as it wrote it) in *holder; null with *holder empty and the reason in
  // *error when the file cannot be opened.
  static std::unique_ptr<ExclusiveFileLock> Take(const std::string& path, std::string* holder, std::string* error);
  ~ExclusiveFileLock();
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

 private:
  explicit ExclusiveFileLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace nim::files

#pragma once

#include <string>

namespace nim::test {

// Holds an exclusive lock (flock) on a folder from a process of its own, as
// the run script holds its run folder; the lock ends with the object or at
// Release, whichever comes first.
class FolderLockHolder {
 public:
  explicit FolderLockHolder(const std::string& folder);
  ~FolderLockHolder();
  FolderLockHolder(const FolderLockHolder&) = delete;
  FolderLockHolder& operator=(const FolderLockHolder&) = delete;

  // Whether the holding process has the lock.
  bool held() const { return held_; }
  // Ends the holding process, and with it the lock.
  void Release();

 private:
  int pid_ = -1;
  bool held_ = false;
};

}  // namespace nim::test

#pragma once
// A lock file that one process holds for its life, so that a second
// instance of a program on the same files refuses to start: an exclusive
// lock on the file (released by the system when the holder ends, however it
// ends), with the holder's pid written into it for the message of the next
// one that tries. The descriptor is close-on-exec: programs the holder
// starts do not hold the lock after it.

#include <string>

namespace nim::process {

class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  enum class Result {
    kTaken,
    kHeldElsewhere,  // `*held_by`: the holder's pid as it wrote it ("" when not known)
    kFailed,         // `*error`: why (the file cannot be made or locked)
  };
  // Takes the lock on `path` (created when missing).
  Result Take(const std::string& path, std::string* held_by, std::string* error);
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace nim::process

#pragma once
// While an instance lives, the data of the files of one name cannot be made
// durable, as on a disk that reports an error: fdatasync of a file whose path
// ends in "/<name>" fails with EIO. The test process's fdatasync is this
// file's (every other file syncs as before); a test binary that names the
// class gets it.

namespace nim::test {

class SyncFailure {
 public:
  explicit SyncFailure(const char* name);
  ~SyncFailure();
  SyncFailure(const SyncFailure&) = delete;
  SyncFailure& operator=(const SyncFailure&) = delete;
};

}  // namespace nim::test

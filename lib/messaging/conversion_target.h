#pragma once
// The target of a file conversion: written under a fresh name beside the
// file it becomes and renamed over it only once complete, so that a failed
// or interrupted conversion never leaves a half-written target nor empties
// an existing one (the source included, when it is the same file).
#include <cstdio>
#include <string>

namespace nim::fennor {

// True when both paths name one existing file (same device and inode,
// through links of either kind).
bool SameFile(const char* first, const char* second);

class ConversionTarget {
 public:
  explicit ConversionTarget(std::string target) : target_(std::move(target)) {}
  ~ConversionTarget() { Abandon(); }
  ConversionTarget(const ConversionTarget&) = delete;
  ConversionTarget& operator=(const ConversionTarget&) = delete;

  // Creates the file beside the target (with the permissions of the
  // target when it exists, else 0666 under the file-creation mask, as the
  // target itself would be made) open for reading and writing; null when
  // it cannot be made.
  std::FILE* Open();
  std::FILE* file() const { return file_; }
  // Closes the file and renames it over the target; false (the file
  // removed, the target untouched) when a write, the close or the rename
  // failed.
  bool Commit();
  // Closes and removes the file; the target is left as it was.
  void Abandon();

 private:
  std::string target_;
  std::string temporary_;
  std::FILE* file_ = nullptr;
};

}  // namespace nim::fennor

#pragma once
// Sets the process's file-creation mask for a scope and restores the one
// before it.

namespace nim::test {

class ScopedFileCreationMask {
 public:
  explicit ScopedFileCreationMask(unsigned mask);
  ~ScopedFileCreationMask();
  ScopedFileCreationMask(const ScopedFileCreationMask&) = delete;
  ScopedFileCreationMask& operator=(const ScopedFileCreationMask&) = delete;

 private:
  unsigned previous_;
};

}  // namespace nim::test

#pragma once

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace nim::test {

// Another writer of an INI file that hangs while it holds the file's lock,
// from a thread of its own, with the writers' bound made short while it
// lives: a write made meanwhile gives up within that bound. It lets go at
// LetGo or with the object, which puts the bound back.
class HungIniWriter {
 public:
  HungIniWriter(const std::string& path, std::chrono::milliseconds bound);
  ~HungIniWriter();
  HungIniWriter(const HungIniWriter&) = delete;
  HungIniWriter& operator=(const HungIniWriter&) = delete;

  // The writer ends; the file is free again.
  void LetGo();

 private:
  std::chrono::milliseconds bound_before_;
  std::promise<void> inside_;  // the writer holds the lock
  std::promise<void> let_go_;
  std::thread writer_;
};

}  // namespace nim::test

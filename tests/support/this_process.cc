/*
 * Reads facts about the running process from /proc/self, and runs a function on a thread with a
 * chosen stack size.
 */
#include "support/this_process.h"

#include <pthread.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace nim::test {

int ProcessId() { return static_cast<int>(::getpid()); }

long PeakResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmHWM:  5120 kB", stol skips the blanks after the six-character label and stops at the
    // unit, giving 5120.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

long ThreadCount() {
  namespace fs = std::filesystem;
  return static_cast<long>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

bool RunOnStackOf(std::size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  // A size below the system's minimum is refused here; then no thread starts and fn does not run.
  bool ok = pthread_attr_setstacksize(&attr, stack_bytes) == 0;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  pthread_t thread;
  // Passing fn's address is sound because the join comes before the return.
  ok = ok && pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn)) == 0;
  if (ok) pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return ok;
}

}  // namespace nim::test

#pragma once
// A mailslot reader that records every message it receives, on a thread of
// its own, for tests of programs that log to a mailslot.
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "mailslot/mailslot.h"
#include "thread/worker_thread.h"

namespace nim::test {

class MailslotRecorder {
 public:
  // Makes the mailslot at the path; Made() tells whether it could.
  explicit MailslotRecorder(const std::string& path);
  ~MailslotRecorder();

  bool Made() const { return made_; }
  std::vector<std::string> Messages();
  // Waits until at least `count` messages came; false when the time ran out.
  bool WaitForCount(size_t count, std::chrono::milliseconds timeout);

 private:
  mailslot::MailslotReader reader_;
  bool made_ = false;
  std::mutex lock_;  // guards messages_
  std::vector<std::string> messages_;
  thread::WorkerThread thread_;
};

}  // namespace nim::test

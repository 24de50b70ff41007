/*
 * A worker thread appends each received message under lock_, while the test takes copies or polls
 * for a count.
 */
#include "support/mailslot_recorder.h"

#include <thread>

namespace nim::test {

MailslotRecorder::MailslotRecorder(const std::string& path) {
  made_ = reader_.Create(path, false);
  if (!made_) return;
  thread_.Start([this] {
    while (!thread_.StopRequested()) {
      std::string message;
      // lock_ is taken only after a receive, so readers of messages_ are not held up during one.
      if (reader_.Receive(&message, 20)) {
        std::lock_guard<std::mutex> hold(lock_);
        messages_.push_back(message);
      }
    }
  });
}

MailslotRecorder::~MailslotRecorder() {
  // The thread uses reader_, so it has to end before the reader is closed.
  thread_.StopAndJoin();
  reader_.Close();
}

std::vector<std::string> MailslotRecorder::Messages() {
  std::lock_guard<std::mutex> hold(lock_);
  return messages_;
}

bool MailslotRecorder::WaitForCount(size_t count, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (messages_.size() >= count) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look, so that a message that came during the final sleep still counts, also with a
  // timeout of zero.
  std::lock_guard<std::mutex> hold(lock_);
  return messages_.size() >= count;
}

}  // namespace nim::test

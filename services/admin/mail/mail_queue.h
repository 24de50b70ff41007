#pragma once
// The mail jobs of the message listener: a bounded queue served by one
// worker, so that a burst of errors starts neither a thread nor a process
// per line. Jobs beyond the bound are dropped and counted.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "admin/mail/mailer.h"
#include "thread/worker_thread.h"

namespace nim::admin {

// lock_ guards jobs_, busy_, dropped_ and peak_; the worker sleeps on wake_.
class MailQueue {
 public:
  using Sender = std::function<void(const MailJob&)>;
  static constexpr size_t kDefaultCapacity = 64;

  MailQueue(size_t capacity, Sender sender);
  // Drops the jobs not started and joins the worker after its current job.
  ~MailQueue();
  MailQueue(const MailQueue&) = delete;
  MailQueue& operator=(const MailQueue&) = delete;

  // False, and the job counted as dropped, when the queue is full.
  bool Submit(MailJob job);

  uint64_t dropped();
  // The most jobs ever waiting at once.
  size_t peak();
  // Waits until no job waits or runs; false when that took longer.
  bool WaitIdle(std::chrono::milliseconds bound);

 private:
  void Serve();

  const size_t capacity_;
  const Sender sender_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<MailJob> jobs_;
  bool busy_ = false;
  uint64_t dropped_ = 0;
  size_t peak_ = 0;
  nim::thread::WorkerThread worker_{lock_, wake_};
};

}  // namespace nim::admin

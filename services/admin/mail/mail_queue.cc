/*
 * Submit puts jobs into a bounded deque, and one worker thread running Serve takes them out in
 * order of arrival and hands each to sender_. Both sides share the deque and its counters under
 * lock_, which is released while a job is being sent. wake_ tells the worker of a new job; idle_
 * tells WaitIdle that the last one is done.
 */
#include "admin/mail/mail_queue.h"

#include <exception>
#include <utility>

#include "admin/mail/mailer_reports.h"

namespace nim::admin {

MailQueue::MailQueue(size_t capacity, Sender sender) : capacity_(capacity), sender_(std::move(sender)) {
  worker_.Start([this] { Serve(); });
}

MailQueue::~MailQueue() { worker_.StopAndJoin(); }

bool MailQueue::Submit(MailJob job) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (jobs_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    jobs_.push_back(std::move(job));
    if (jobs_.size() > peak_) peak_ = jobs_.size();
  }
  wake_.notify_one();
  return true;
}

uint64_t MailQueue::dropped() {
  std::lock_guard<std::mutex> lock(lock_);
  return dropped_;
}

size_t MailQueue::peak() {
  std::lock_guard<std::mutex> lock(lock_);
  return peak_;
}

bool MailQueue::WaitIdle(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(lock_);
  return idle_.wait_for(lock, bound, [this] { return jobs_.empty() && !busy_; });
}

void MailQueue::Serve() {
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    wake_.wait(lock, [this] { return worker_.StopRequested() || !jobs_.empty(); });
    if (worker_.StopRequested()) return;
    MailJob job = std::move(jobs_.front());
    jobs_.pop_front();
    // Set under the same lock as the pop, so WaitIdle never finds an empty queue while a job is
    // still running.
    busy_ = true;
    lock.unlock();
    try {
      sender_(job);
    } catch (const std::exception& ex) {
      ReportMailProblem(protocol::msg::MSG_ERROR, "Mail job for %s failed: %s", job.address.c_str(), ex.what());
    } catch (...) {
      ReportMailProblem(protocol::msg::MSG_ERROR, "Mail job for %s failed.", job.address.c_str());
    }
    lock.lock();
    busy_ = false;
    if (jobs_.empty()) idle_.notify_all();
  }
}

}  // namespace nim::admin

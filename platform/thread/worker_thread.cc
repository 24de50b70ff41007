/*
 * Runs bodies on owned threads and joins them on request. Each body is wrapped so that a shared
 * flag is raised once it returns, which lets a group pick out the threads that have ended. Handles
 * are taken out under the owner's internal lock and joined after it is released, so a slow body
 * does not block other calls.
 */
#include "thread/worker_thread.h"

#include <utility>

#include "check/invariant.h"

namespace nim::thread {

StopSignal::StopSignal() : lock_(own_lock_), wake_(own_wake_) {}

StopSignal::StopSignal(std::mutex& lock, std::condition_variable& wake) : lock_(lock), wake_(wake) {}

void StopSignal::RequestStop() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stop_.store(true);
  }
  wake_.notify_all();
}

bool StopSignal::SleepUnlessStopping(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> hold(lock_);
  return SleepUnlessStopping(hold, duration);
}

bool StopSignal::SleepUnlessStopping(std::unique_lock<std::mutex>& held, std::chrono::milliseconds duration) {
  NIM_ASSERT(held.mutex() == &lock_ && held.owns_lock());
  // The wait returns the predicate's value, so the result is turned round: a time-out without a
  // stop gives true, and a stop already requested gives false without sleeping.
  return !wake_.wait_for(held, duration, [this] { return stop_.load(); });
}

namespace detail {

OwnedThread::OwnedThread(std::function<void()> body) : finished_(std::make_shared<std::atomic<bool>>(false)) {
  NIM_ASSERT(body != nullptr);
  // The thread holds its own share of the flag, so moving the OwnedThread does not disturb it.
  thread_ = std::thread([body = std::move(body), finished = finished_] {
    body();
    finished->store(true);
  });
}

OwnedThread::~OwnedThread() {
  // A thread still running here would be freed under its own feet.
  NIM_ASSERT(!thread_.joinable());
}

void OwnedThread::Join() {
  NIM_ASSERT(!IsCallingThread());
  if (thread_.joinable()) thread_.join();
}

}  // namespace detail

bool WorkerThread::Start(std::function<void()> body) {
  std::lock_guard<std::mutex> hold(handle_lock_);
  if (started_ || stop_.StopRequested()) return false;
  // Never cleared, not even by Join, so a second Start is refused after the first body has ended.
  started_ = true;
  thread_ = std::make_unique<detail::OwnedThread>(std::move(body));
  return true;
}

void WorkerThread::Join() {
  std::unique_ptr<detail::OwnedThread> thread;
  {
    std::lock_guard<std::mutex> hold(handle_lock_);
    thread.swap(thread_);
  }
  if (thread) thread->Join();
}

bool WorkerGroup::Start(std::function<void()> body) {
  // Must come before list_lock_ is taken, because it locks that same non-recursive mutex.
  JoinFinished();
  std::lock_guard<std::mutex> hold(list_lock_);
  // Checked under list_lock_: a stop that StopAndJoin requested before it
  // took the list either refuses this thread or finds it in the list.
  if (stop_.StopRequested()) return false;
  workers_.emplace_back(std::move(body));
  return true;
}

void WorkerGroup::JoinFinished() {
  std::list<detail::OwnedThread> finished;
  {
    std::lock_guard<std::mutex> hold(list_lock_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->Finished()) {
        // The iterator steps on before its node moves to the other list; otherwise the loop would
        // go on in finished.
        finished.splice(finished.end(), workers_, it++);
      } else {
        ++it;
      }
    }
  }
  for (auto& worker : finished) worker.Join();
}

void WorkerGroup::StopAndJoin() {
  stop_.RequestStop();
  std::list<detail::OwnedThread> all;
  {
    std::lock_guard<std::mutex> hold(list_lock_);
    all.swap(workers_);
    for (auto it = all.begin(); it != all.end(); ++it) {
      if (it->IsCallingThread()) {
        // A thread cannot join itself, so its entry goes back to workers_. The loop must end here,
        // as the iterator now belongs to that list.
        workers_.splice(workers_.end(), all, it);
        break;
      }
    }
  }
  for (auto& worker : all) worker.Join();
}

size_t WorkerGroup::Size() {
  std::lock_guard<std::mutex> hold(list_lock_);
  return workers_.size();
}

}  // namespace nim::thread

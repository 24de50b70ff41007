#pragma once
// Threads owned by the object that starts them, with a stop request.
//
// Every thread started here is joined before its owner goes, never
// detached, so nothing it uses is freed while it runs. A stop request is a
// flag set under the lock the threads sleep under, followed by a wake-up on
// the condition they sleep on: a thread that has just found the flag unset
// cannot miss the wake-up. A runner whose threads wait on a lock and a
// condition of its own (a queue, a hold) hands them in, and its own waits
// test StopRequested() beside their other conditions.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace nim::thread {

// The stop flag and its wake-up. The flag is only ever set; it is atomic,
// so it may be read with or without the lock.
class StopSignal {
 public:
  // With a lock and condition of its own.
  StopSignal();
  // With the owner's lock and condition, which outlive the signal.
  StopSignal(std::mutex& lock, std::condition_variable& wake);
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Sets the flag under the lock and wakes every thread waiting on the
  // condition. Never called with the lock held.
  void RequestStop();
  bool StopRequested() const { return stop_.load(); }
  // Sleeps for the duration; false, at once or as soon as it comes, when a
  // stop is requested.
  bool SleepUnlessStopping(std::chrono::milliseconds duration);
  // The same for a caller that holds the lock.
  bool SleepUnlessStopping(std::unique_lock<std::mutex>& held, std::chrono::milliseconds duration);

 private:
  std::mutex own_lock_;
  std::condition_variable own_wake_;
  std::mutex& lock_;
  std::condition_variable& wake_;
  std::atomic<bool> stop_{false};
};

namespace detail {

// One started thread and whether its body has returned.
class OwnedThread {
 public:
  explicit OwnedThread(std::function<void()> body);
  OwnedThread(OwnedThread&&) = default;
  ~OwnedThread();

  // Joining a finished thread does not wait on anything it holds.
  bool Finished() const { return finished_->load(); }
  bool IsCallingThread() const { return thread_.get_id() == std::this_thread::get_id(); }
  void Join();

 private:
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> finished_;
};

}  // namespace detail

// One owned thread with a stop request. handle_lock_ guards thread_, so
// that a start and a join from different threads do not race.
class WorkerThread {
 public:
  WorkerThread() = default;
  WorkerThread(std::mutex& lock, std::condition_variable& wake) : stop_(lock, wake) {}
  // Requests the stop and joins.
  ~WorkerThread() { StopAndJoin(); }
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Runs the body on the thread; false (and nothing runs) when the thread
  // was started before or a stop was requested. May be called with the
  // owner's lock held.
  bool Start(std::function<void()> body);
  void RequestStop() { stop_.RequestStop(); }
  bool StopRequested() const { return stop_.StopRequested(); }
  bool SleepUnlessStopping(std::chrono::milliseconds duration) { return stop_.SleepUnlessStopping(duration); }
  bool SleepUnlessStopping(std::unique_lock<std::mutex>& held, std::chrono::milliseconds duration) {
    return stop_.SleepUnlessStopping(held, duration);
  }
  // Waits until the body has returned; nothing when it never started.
  // Never called from the thread itself, nor with the owner's lock held.
  void Join();
  void StopAndJoin() {
    RequestStop();
    Join();
  }

 private:
  StopSignal stop_;
  std::mutex handle_lock_;
  std::unique_ptr<detail::OwnedThread> thread_;
  bool started_ = false;
};

// Threads that share one stop request: each is joined either when a later
// one starts after it ended (JoinFinished) or when the owner stops them
// all. list_lock_ guards workers_; it is never held while a thread is
// joined, and may be taken with the owner's lock held.
class WorkerGroup {
 public:
  WorkerGroup() = default;
  WorkerGroup(std::mutex& lock, std::condition_variable& wake) : stop_(lock, wake) {}
  ~WorkerGroup() { StopAndJoin(); }
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  // Joins the threads that have finished, then runs the body on a new
  // thread; false (and nothing runs) once a stop was requested. A finished
  // thread waits on no lock, so this may be called with the owner's lock
  // held.
  bool Start(std::function<void()> body);
  // Joins the threads whose bodies have returned.
  void JoinFinished();
  void RequestStop() { stop_.RequestStop(); }
  bool StopRequested() const { return stop_.StopRequested(); }
  bool SleepUnlessStopping(std::chrono::milliseconds duration) { return stop_.SleepUnlessStopping(duration); }
  bool SleepUnlessStopping(std::unique_lock<std::mutex>& held, std::chrono::milliseconds duration) {
    return stop_.SleepUnlessStopping(held, duration);
  }
  // Requests the stop, wakes every sleeping thread and joins them all. A
  // thread of the group that stops it ends by itself; it stays in the
  // group, to be joined by the next stop from another thread.
  void StopAndJoin();
  // The threads started and not yet joined.
  size_t Size();

 private:
  StopSignal stop_;
  std::mutex list_lock_;
  std::list<detail::OwnedThread> workers_;
};

}  // namespace nim::thread

#pragma once
// Turns SIGTERM and SIGINT into an orderly shutdown of the server, so that
// a stopped server still writes out its log.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

namespace nim::process {

class ShutdownSignals {
 public:
  // Blocks the signals in the calling thread; threads created afterwards
  // inherit the mask.
  ShutdownSignals();
  // Stops the watcher and restores the previous mask.
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // Starts the watcher thread, which calls on_signal for each signal.
  void Start(std::function<void()> on_signal);
  void Stop();

 private:
  sigset_t signals_;
  sigset_t previous_mask_;
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

}  // namespace nim::process

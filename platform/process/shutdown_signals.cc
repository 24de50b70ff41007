/*
 * Blocks SIGTERM and SIGINT so that they stay pending until a watcher thread collects them with
 * sigwait and calls the callback. Construct it before other threads start: one without the
 * inherited mask could still take the signal's default action.
 */
#include "process/shutdown_signals.h"

#include <utility>

namespace nim::process {

ShutdownSignals::ShutdownSignals() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGTERM);
  sigaddset(&signals_, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals_, &previous_mask_);
}

ShutdownSignals::~ShutdownSignals() {
  Stop();
  pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

void ShutdownSignals::Start(std::function<void()> on_signal) {
  watcher_ = std::thread([this, on_signal = std::move(on_signal)] {
    while (true) {
      int sig = 0;
      if (sigwait(&signals_, &sig) != 0) continue;
      if (stopping_) return;
      on_signal();
    }
  });
}

void ShutdownSignals::Stop() {
  if (!watcher_.joinable()) return;
  // Set before the wake-up signal, so that the watcher returns instead of calling on_signal.
  stopping_ = true;
  // A signal directed at the watcher wakes its sigwait.
  pthread_kill(watcher_.native_handle(), SIGTERM);
  watcher_.join();
}

}  // namespace nim::process

/*
 * Keeps SIGPIPE from ending the program, for the whole process or for one thread at a time, and
 * passes termination signals from a handler through a pipe to a waiting thread.
 */
#include "process/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace nim::process {
namespace {

// A signal only writes its number here; the watcher thread does the rest
// outside the handler.
int g_signal_pipe[2] = {-1, -1};

void OnSignal(int sig) {
  const unsigned char byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
}

}  // namespace

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

BrokenPipeHold::BrokenPipeHold() {
  sigemptyset(&pipe_);
  sigaddset(&pipe_, SIGPIPE);
  // Noted before the signal is blocked, so that the destructor leaves alone one that was already
  // waiting.
  was_pending_ = BrokenPipePending();
  pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
}

BrokenPipeHold::~BrokenPipeHold() {
  // Taken while the signal is still blocked; restoring the mask first could deliver it. The zero
  // timeout keeps the call from waiting.
  if (!was_pending_ && BrokenPipePending()) {
    const timespec no_wait{0, 0};
    sigtimedwait(&pipe_, nullptr, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

bool BrokenPipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

void OnTerminationSignal(std::function<void(int)> action) {
  if (::pipe(g_signal_pipe) != 0) return;
  // The thread reads one byte and ends, so the action runs for the first signal only.
  std::thread([action = std::move(action)] {
    unsigned char sig = 0;
    if (::read(g_signal_pipe[0], &sig, 1) != 1) return;
    action(sig);
  }).detach();
  struct sigaction handler {};
  handler.sa_handler = OnSignal;
  sigemptyset(&handler.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &handler, nullptr);
}

}  // namespace nim::process

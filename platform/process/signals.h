#pragma once
// Signals that end a process, for programs that must clean up first.

#include <signal.h>

#include <functional>

namespace nim::process {

// A peer that went away makes writes fail instead of ending the process.
void IgnoreBrokenPipe();

// Holds SIGPIPE back in the calling thread for its lifetime and takes the
// one raised meanwhile, so that a write to a connection the peer closed
// fails with its status instead of ending the program, whatever the
// process's own disposition of the signal.
class BrokenPipeHold {
 public:
  BrokenPipeHold();
  ~BrokenPipeHold();
  BrokenPipeHold(const BrokenPipeHold&) = delete;
  BrokenPipeHold& operator=(const BrokenPipeHold&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool was_pending_ = false;
};

// Whether a SIGPIPE waits, held back, for the calling thread or the process.
bool BrokenPipePending();

// On SIGINT, SIGTERM or SIGHUP, runs `action` with the signal's number on a
// thread of its own (never inside the handler). For one caller per process.
void OnTerminationSignal(std::function<void(int)> action);

}  // namespace nim::process

#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace nim::test {

// A child process whose standard output and error go to a file. It is always
// ended: Stop() or the destructor sends SIGTERM to its process group, then
// SIGKILL when it does not end in time. Its output file is removed with it.
class ChildProcess {
 public:
  // argv[0] is the program; env entries "NAME=value" are added to ours.
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {},
               std::string working_dir = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until ready() holds, polling; throws with the child's output when
  // the child exits first or the time runs out.
  void WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout,
                 const std::string& what);
  // Waits until the output holds the text.
  void WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  // Waits until the child itself listens on 127.0.0.1:port.
  void WaitForPort(int port, std::chrono::milliseconds timeout);

  // Sends a signal to the child alone. SIGSTOP returns once every thread
  // of the child has stopped (StopProcess below), and throws when it does
  // not within its bound.
  void Signal(int sig);
  // Waits for the child to exit; returns its exit status (128+signal when
  // killed), or -1 when it is still running after the timeout.
  int Wait(std::chrono::milliseconds timeout);
  // Ends the child (SIGTERM, then SIGKILL after grace); returns its status.
  // The grace is generous because a sanitizer build's leak check at exit
  // takes seconds on a loaded machine; a child that exits promptly costs
  // nothing extra.
  int Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(10000));

  bool Running();
  int pid() const { return pid_; }
  std::string Output() const;

 private:
  int pid_ = -1;
  int status_ = -1;
  bool exited_ = false;
  bool reaped_ = false;
  // The output file's folder goes with the object, also when the
  // constructor throws.
  TempDir out_dir_;
  std::string out_path_;
  std::string description_;
};

// For processes a test did not start itself (servers the activator started):
// sends the signal, false when it could not be sent; and whether a process
// of that id still exists.
bool SignalProcess(int pid, int sig);
bool ProcessExists(int pid);
// Whether every thread of the process has stopped. A stop signal reaches
// one thread first, which then stops the others; until it has, another
// thread may still take a request and answer it. A thread that has ended
// meanwhile does not count.
bool ProcessStopped(int pid);
// Stops the process (SIGSTOP) and waits, up to 30 s, until the kernel shows
// every thread of it stopped: the stop takes effect only when its threads
// next run, which on a busy machine can be after the test's next request
// was answered. False when it could not be sent or did not take.
bool StopProcess(int pid);

}  // namespace nim::test

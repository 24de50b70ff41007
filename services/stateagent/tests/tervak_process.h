#pragma once
// The state-agent program as tests run it: a Tervak child process in an
// installation root of its own, with its waits shortened, and what it
// printed.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace nim::tervak::test {

// Short waits for the program, so that retries and pauses take
// milliseconds; a test adds its own entries after these.
constexpr const char* kShortTimings =
    "vodudRetry=50,bindPause=50,bindLastPause=100,registerRetry=200,rebindRetry=100,rebindSettle=20,"
    "minute=1000,settingsPause=0,activatePause=0,dsmRebindPause=50,stateCallBound=5000";

// "[TERVAK]" with the two settings.
std::string TervakIni(const std::string& enabled, const std::string& interval);

class TervakProcess {
 public:
  // Starts the program with the ORB arguments; `env` is added to
  // NIMBREL_HOME=root and the timings.
  TervakProcess(const std::string& root, const std::vector<std::string>& orbArgs,
                const std::string& timings = kShortTimings, std::vector<std::string> env = {});

  nim::test::ChildProcess& process() { return *process_; }
  std::string Output() const { return process_->Output(); }
  // How often the line appears in the output.
  int Count(const std::string& line) const;
  // Waits until the line has appeared `times` times.
  void WaitForCount(const std::string& line, int times,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Waits for the program to end; its exit status.
  int Exit(std::chrono::milliseconds timeout = std::chrono::seconds(60)) { return process_->Wait(timeout); }

 private:
  std::unique_ptr<nim::test::ChildProcess> process_;
};

// The activator on a free loopback port, its registrations and the output
// of the servers it starts in `home`; `env` is added to NIMBREL_HOME=home.
// A port taken by another process between its choice and the bind is
// chosen again.
class ActivatorProcess {
 public:
  ActivatorProcess(const std::string& home, const std::string& namingInitRef, std::vector<std::string> env = {});
  int port() const { return port_; }
  std::string Corbaloc() const;
  // "ImplRepoService=corbaloc::..."
  std::string InitRef() const { return "ImplRepoService=" + Corbaloc(); }

 private:
  int port_ = 0;
  std::unique_ptr<nim::test::ChildProcess> process_;
};

// Counts the whole lines equal to `line` in `text`.
int CountLines(const std::string& text, const std::string& line);

}  // namespace nim::tervak::test

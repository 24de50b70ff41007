#pragma once
// Takes a listener's fixed port and keeps trying while it cannot: another
// program may hold the port when the host starts (a killed host's
// successor, a stray tool), and a host that gave its port up after one try
// would never hear its agent again. The first attempt runs in Start; the
// later ones run on a thread of its own, the pause between two doubling up
// to a ceiling, until one succeeds or Stop. An attempt is a bind, which ends
// at once, and Stop ends a pause at once.
//
// While the port cannot be taken, an error line names the listener, the
// port, the system's reason and the programs that hold it (when they can be
// told), at the first failure and again every repeat_error; an information
// line says when the port was taken.
//
// Threads: the claiming thread, owned and joined by Stop (and the
// destructor); the attempt and the taken function run on it once Start has
// returned false. held_ is atomic; everything else is fixed once started.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "thread/worker_thread.h"

namespace nim::ldap {

class PortClaim {
 public:
  struct Timing {
    std::chrono::milliseconds first_retry{std::chrono::milliseconds(200)};
    // The ceiling of the pause between two attempts.
    std::chrono::milliseconds longest_retry{std::chrono::seconds(5)};
    // While the port stays out of reach, the error line comes again this often.
    std::chrono::milliseconds repeat_error{std::chrono::minutes(1)};
  };
  // Why an attempt failed: the port it could not take and the system's
  // error number; `lasting` when trying again cannot help (an address that
  // is not one of this computer's).
  struct Failure {
    int port = 0;
    int error = 0;
    bool lasting = false;
    std::string reason;  // when it is not a system error
  };
  // Opens every socket of the listener; false, with the failure, when one
  // cannot be opened (then none stays open).
  using Attempt = std::function<bool(Failure* failure)>;

  // `owner` names the listening part in the first error line
  // ("TriggerConnector", "PokeListener"), so that each host's log names its
  // own; `listener` names what the host then does not hear ("RIRuriz",
  // "TslMsg").
  PortClaim(std::string owner, std::string listener, Timing timing);
  ~PortClaim();
  PortClaim(const PortClaim&) = delete;
  PortClaim& operator=(const PortClaim&) = delete;

  // Runs the attempt; when it succeeds, runs taken and answers true. When
  // it fails, logs the error and answers false; unless the failure is
  // lasting, attempts go on on the claiming thread, and the first that
  // succeeds runs taken there. Called once.
  bool Start(Attempt attempt, std::function<void()> taken);
  // Ends the attempts; returns once no attempt and no taken runs any more.
  void Stop();
  bool Held() const { return held_.load(); }

 private:
  void KeepTrying();
  void LogFailure(const Failure& failure) const;

  const std::string owner_;
  const std::string listener_;
  const Timing timing_;
  Attempt attempt_;
  std::function<void()> taken_;
  std::atomic<bool> held_{false};
  nim::thread::WorkerThread thread_;
};

}  // namespace nim::ldap

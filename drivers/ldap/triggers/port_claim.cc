/*
 * Runs a caller's attempt to open sockets, first on the calling thread and then, if the failure
 * may pass, on a worker thread with growing pauses. Success on either path sets the held flag and
 * then runs the taken callback; a lasting failure is logged and ends the attempts. The callbacks
 * are stored before the worker starts, and stopping joins it.
 */
#include "triggers/port_claim.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "net/port_holder.h"
#include "protocol/messenger.h"

using nim::protocol::ConvertMessage;
namespace msg = nim::protocol::msg;

namespace nim::ldap {

PortClaim::PortClaim(std::string owner, std::string listener, Timing timing)
    : owner_(std::move(owner)), listener_(std::move(listener)), timing_(timing) {}

// The worker's lambda uses this object, so it must be joined before the members go.
PortClaim::~PortClaim() { Stop(); }

bool PortClaim::Start(Attempt attempt, std::function<void()> taken) {
  attempt_ = std::move(attempt);
  taken_ = std::move(taken);
  Failure failure;
  if (attempt_(&failure)) {
    // Set before taken_ runs, so a callback that asks Held() already gets true.
    held_.store(true);
    if (taken_) taken_();
    return true;
  }
  ConvertMessage(msg::MSG_ERROR, "****** %s: Error creating the sockets  ******", owner_.c_str());
  ConvertMessage(msg::MSG_ERROR, "****** DSM will not listen to %s!  ******", listener_.c_str());
  LogFailure(failure);
  if (failure.lasting) return false;
  thread_.Start([this] { KeepTrying(); });
  return false;
}

void PortClaim::Stop() { thread_.StopAndJoin(); }

void PortClaim::KeepTrying() {
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds pause = timing_.first_retry;
  Clock::time_point logged = Clock::now();
  // Start made attempt 1, so counting begins at 2.
  for (int attempts = 2;; ++attempts) {
    if (!thread_.SleepUnlessStopping(pause)) return;
    // With the default timing the pauses run 200, 400, 800, 1600, 3200 and then 5000 ms, since
    // 6400 is cut to longest_retry.
    pause = std::min(pause * 2, timing_.longest_retry);
    Failure failure;
    if (attempt_(&failure)) {
      held_.store(true);
      ConvertMessage(msg::MSG_INFO, "The listener for %s took its port at attempt %d: DSM listens to %s now",
                     listener_.c_str(), attempts, listener_.c_str());
      if (taken_) taken_();
      return;
    }
    if (failure.lasting) {
      LogFailure(failure);
      return;
    }
    if (Clock::now() - logged >= timing_.repeat_error) {
      LogFailure(failure);
      logged = Clock::now();
    }
  }
}

void PortClaim::LogFailure(const Failure& failure) const {
  std::string reason = failure.reason;
  if (reason.empty()) reason = std::system_category().message(failure.error);
  // Holders are looked up only when a retry can help; the message for a lasting failure has no
  // place for them.
  const std::string holder = failure.lasting ? std::string() : nim::net::DescribePortHolder(failure.port);
  const std::string held_by = holder.empty() ? std::string() : "; held by " + holder;
  if (failure.lasting) {
    ConvertMessage(msg::MSG_ERROR, "The listener for %s cannot take port %d (%s): DSM does not listen to %s",
                   listener_.c_str(), failure.port, reason.c_str(), listener_.c_str());
    return;
  }
  ConvertMessage(msg::MSG_ERROR,
                 "The listener for %s cannot take port %d (%s%s): DSM does not listen to %s until it can; trying "
                 "again every %.1f s at most",
                 listener_.c_str(), failure.port, reason.c_str(), held_by.c_str(), listener_.c_str(),
                 std::chrono::duration<double>(timing_.longest_retry).count());
}

}  // namespace nim::ldap

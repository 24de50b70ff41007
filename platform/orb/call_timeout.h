#pragma once
// Round-trip time-outs for the calls of one thread.
//
// The caller brackets a remote call with SetCallTimeout and
// RestoreCallTimeout; a call that does not complete in time raises a CORBA
// system exception for which IsCallTimeout answers true. Other threads are
// not affected. The ORB must have been started with the arguments of
// PrepareOrbArgs (per-thread time-outs enabled).

#include <omniORB4/CORBA.h>

#include <chrono>

namespace nim::orb {

// A bound in milliseconds as the ORB takes it (32 bits): a longer one is
// the longest the ORB can hold, never a wrapped short one.
CORBA::ULong SaturatedMillis(unsigned long long millis);
// The same for a bound in seconds.
CORBA::ULong SaturatedSecondsToMillis(unsigned long long seconds);

// The time-out that was in force for the calling thread before.
struct CallTimeoutOverride {
  unsigned long previous_ms = 0;  // 0: no time-out
};

CallTimeoutOverride SetCallTimeout(CORBA::ORB_ptr orb, unsigned long seconds);
void SetCallTimeoutMs(unsigned long millis);
void RestoreCallTimeout(const CallTimeoutOverride& previous, CORBA::ORB_ptr orb);

// True when the exception reports a call that ran out of time.
bool IsCallTimeout(const CORBA::SystemException& ex);

// Bounds the calls of the calling thread while it is in scope and restores
// the thread's previous time-out when it leaves scope, also when the call
// raised, so that an inner bound does not lift an outer one. A call that
// has to open its connection again (after an earlier call to the same peer
// timed out) is bounded by the ORB's connect time-out instead.
class ScopedCallTimeout {
 public:
  ScopedCallTimeout(CORBA::ORB_ptr orb, unsigned long seconds)
      : orb_(orb), previous_(SetCallTimeout(orb, seconds)) {}
  explicit ScopedCallTimeout(std::chrono::milliseconds bound)
      : orb_(nullptr), previous_(SetCallTimeout(nullptr, 0)) {
    // A bound already past is the shortest the ORB holds, never none.
    SetCallTimeoutMs(bound.count() < 0 ? 1UL : static_cast<unsigned long>(bound.count()));
  }
  ~ScopedCallTimeout() { RestoreCallTimeout(previous_, orb_); }
  ScopedCallTimeout(const ScopedCallTimeout&) = delete;
  ScopedCallTimeout& operator=(const ScopedCallTimeout&) = delete;

 private:
  CORBA::ORB_ptr orb_;
  CallTimeoutOverride previous_;
};

}  // namespace nim::orb

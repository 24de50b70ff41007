#include "orb/call_timeout.h"

#include <omniORB4/minorCode.h>
#include <omniORB4/omniORB.h>
#include <omnithread.h>

namespace nim::orb {
namespace {

// The ORB keeps per-thread time-outs only for its own threads; a thread of
// ours is given a stand-in thread object for as long as it lives.
class OmniThreadAdopter {
 public:
  OmniThreadAdopter() {
    if (omni_thread::self() == nullptr) {
      omni_thread::create_dummy();
      adopted_ = true;
    }
  }
  ~OmniThreadAdopter() {
    if (adopted_) omni_thread::release_dummy();
  }

 private:
  bool adopted_ = false;
};

thread_local unsigned long t_current_ms = 0;

void ApplyThreadTimeout(unsigned long millis) {
  thread_local OmniThreadAdopter adopter;
  const CORBA::ULong bound = SaturatedMillis(millis);
  omniORB::setClientThreadCallTimeout(bound);
  t_current_ms = bound;
}

}  // namespace

CORBA::ULong SaturatedMillis(unsigned long long millis) {
  constexpr unsigned long long kMost = 0xFFFFFFFFULL;
  return static_cast<CORBA::ULong>(millis > kMost ? kMost : millis);
}

CORBA::ULong SaturatedSecondsToMillis(unsigned long long seconds) {
  constexpr unsigned long long kMostSeconds = 0xFFFFFFFFULL / 1000ULL;
  return seconds > kMostSeconds ? SaturatedMillis(0xFFFFFFFFULL) : SaturatedMillis(seconds * 1000ULL);
}

CallTimeoutOverride SetCallTimeout(CORBA::ORB_ptr /*orb*/, unsigned long seconds) {
  CallTimeoutOverride previous{t_current_ms};
  ApplyThreadTimeout(SaturatedSecondsToMillis(seconds));
  return previous;
}

void SetCallTimeoutMs(unsigned long millis) { ApplyThreadTimeout(millis); }

void RestoreCallTimeout(const CallTimeoutOverride& previous, CORBA::ORB_ptr /*orb*/) {
  ApplyThreadTimeout(previous.previous_ms);
}

bool IsCallTimeout(const CORBA::SystemException& ex) {
  if (dynamic_cast<const CORBA::TIMEOUT*>(&ex) != nullptr) return true;
  // With throwTransientOnTimeOut the ORB reports the same as TRANSIENT.
  if (dynamic_cast<const CORBA::TRANSIENT*>(&ex) != nullptr) {
    return ex.minor() == omni::TRANSIENT_CallTimedout;
  }
  return false;
}

}  // namespace nim::orb

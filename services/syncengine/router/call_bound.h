#pragma once
// Bounds the remote calls the calling thread makes while it is in scope.
// A call that has to open its connection again (after an earlier call to
// the same DSM timed out) is bounded by the ORB's connect time-out instead.

#include <chrono>

#include "orb/call_timeout.h"

namespace nim::lumbra {

class CallBound {
 public:
  explicit CallBound(std::chrono::milliseconds bound) {
    nim::orb::SetCallTimeoutMs(static_cast<unsigned long>(bound.count()));
  }
  ~CallBound() { nim::orb::SetCallTimeoutMs(0); }
  CallBound(const CallBound&) = delete;
  CallBound& operator=(const CallBound&) = delete;
};

}  // namespace nim::lumbra

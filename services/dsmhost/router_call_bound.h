#pragma once
// Bounds the router calls of the calling thread while it exists, and puts
// back the thread's previous bound when it goes.

#include <chrono>

#include "orb/call_timeout.h"

namespace nim::dsmhost {

class RouterCallBound {
 public:
  explicit RouterCallBound(std::chrono::milliseconds bound)
      : previous_(nim::orb::SetCallTimeout(nullptr, 0)) {
    nim::orb::SetCallTimeoutMs(static_cast<unsigned long>(bound.count()));
  }
  ~RouterCallBound() { nim::orb::RestoreCallTimeout(previous_, nullptr); }
  RouterCallBound(const RouterCallBound&) = delete;
  RouterCallBound& operator=(const RouterCallBound&) = delete;

 private:
  nim::orb::CallTimeoutOverride previous_;
};

}  // namespace nim::dsmhost

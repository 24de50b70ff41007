#pragma once
// The publishing DSM's fixed delays and its bound on one send, in one place
// so that tests can run them shortened.

#include <chrono>

namespace nim::pastrel {

struct PublishTimings {
  // A registration's redelivery waits this long before its first change.
  std::chrono::milliseconds before_pass{2000};
  // And this long after each redelivered change.
  std::chrono::milliseconds after_change{250};
  // The longest one send to a subscriber may take: a subscriber that stopped
  // reading costs this once, then waits in the queue. The first send on a
  // new connection is bounded by the ORB's connect time-out instead, which
  // the publishing DSM's process sets to the same value.
  std::chrono::milliseconds send_bound{3000};
};

}  // namespace nim::pastrel

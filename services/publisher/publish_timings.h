#pragma once
// The publishing DSM's delays and its bound on one send, in one place so
// that tests can run them shortened.

#include <chrono>

namespace nim::pastrel {

struct PublishTimings {
  // A registration under a name with changes waiting has them redelivered
  // after this long.
  std::chrono::milliseconds before_pass{2000};
  // And this long apart.
  std::chrono::milliseconds after_change{250};
  // The longest one send to a subscriber may take: a subscriber that stopped
  // reading costs this once, then its changes wait in the queue. The first
  // send on a new connection is bounded by the ORB's connect time-out
  // instead, which the publishing DSM's process sets to the same value.
  std::chrono::milliseconds send_bound{3000};
  // After a failed send the subscriber is asked again after this long, then
  // twice as long each time up to retry_most; once it answers, its waiting
  // changes are sent and it is served directly again.
  std::chrono::milliseconds retry_first{5000};
  std::chrono::milliseconds retry_most{60000};
};

}  // namespace nim::pastrel

#pragma once
// The publishing DSM's delays and bounds, in one place so that tests can run
// them shortened. The process reads shortened values from the environment
// (ReadProcessTimings()), for tests of the program as a process only.

#include <chrono>
#include <string>

namespace nim::pastrel {

struct PublishTimings {
  // A registration under a name with changes waiting has them redelivered
  // after this long.
  std::chrono::milliseconds before_pass{2000};
  // And this long apart.
  std::chrono::milliseconds after_change{250};
  // The bound of one connect, one probe of a subscriber's endpoint and one
  // disconnect at the exit. The first call on a new connection is bounded by
  // the ORB's connect time-out, which the process sets to the same value.
  std::chrono::milliseconds send_bound{3000};
  // After a failed delivery the subscriber is asked again after this long,
  // then twice as long each time up to retry_most; once it answers, its
  // waiting changes are sent and it is served directly again.
  std::chrono::milliseconds retry_first{5000};
  std::chrono::milliseconds retry_most{60000};
  // How often a subscriber's process is asked after while its callback
  // runs a change: it is waited for as long as the process answers. One
  // that gives no answer is taken as stopped and its changes go to its
  // pending list. A subscriber whose process died is seen at once,
  // whatever this bound.
  std::chrono::milliseconds answer_bound{10000};
  // From the start of the exit, a change whose callback still runs is
  // waited for this long: answered by then, it counts as delivered;
  // otherwise its connection is cut and it goes again after the restart.
  // The process ends soon after, whatever its subscribers do.
  std::chrono::milliseconds exit_bound{12000};
  // A delivery thread with nothing to do for this long ends (one stays).
  std::chrono::milliseconds thread_idle{10000};
};

// The timings of the process: the defaults above, with the entries of
// NIMBREL_PASTREL_TIMINGS when that variable is set ("name=milliseconds"
// separated by commas; the names are the members above: before_pass,
// after_change, send_bound, retry_first, retry_most, answer_bound,
// exit_bound, thread_idle). False,
// with the reason, for an entry that is not one of them.
bool ReadProcessTimings(PublishTimings* timings, std::string* error);

}  // namespace nim::pastrel

/*
 * Overlays the caller's timings with entries from one environment variable. A table pairs each
 * entry name with a member pointer, so the parser needs no code of its own per timing.
 */
#include "publisher/publish_timings.h"

#include <cstdlib>

#include "configtext/timing_overrides.h"

namespace nim::pastrel {

bool ReadProcessTimings(PublishTimings* timings, std::string* error) {
  const char* text = std::getenv("NIMBREL_PASTREL_TIMINGS");
  // Without the variable, *timings keeps what the caller put there.
  if (text == nullptr) return true;
  // A member added to PublishTimings can be set from the environment once it is listed here too.
  static const TimingMembers<PublishTimings> kNames = {
      {"before_pass", &PublishTimings::before_pass}, {"after_change", &PublishTimings::after_change},
      {"send_bound", &PublishTimings::send_bound},   {"retry_first", &PublishTimings::retry_first},
      {"retry_most", &PublishTimings::retry_most},   {"answer_bound", &PublishTimings::answer_bound},
      {"exit_bound", &PublishTimings::exit_bound},   {"thread_idle", &PublishTimings::thread_idle}};
  return ApplyTimingOverrides(text, kNames, timings, error);
}

}  // namespace nim::pastrel

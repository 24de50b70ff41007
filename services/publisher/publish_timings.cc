#include "publisher/publish_timings.h"

#include <cstdlib>
#include <string>

namespace nim::pastrel {

namespace {

void Override(const char* variable, std::chrono::milliseconds* value) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') return;
  char* end = nullptr;
  const long long ms = std::strtoll(text, &end, 10);
  if (end != nullptr && *end == '\0' && ms > 0) *value = std::chrono::milliseconds(ms);
}

}  // namespace

PublishTimings ProcessTimings() {
  PublishTimings timings;
  Override("NIMBREL_PASTREL_BEFORE_PASS_MS", &timings.before_pass);
  Override("NIMBREL_PASTREL_AFTER_CHANGE_MS", &timings.after_change);
  Override("NIMBREL_PASTREL_SEND_BOUND_MS", &timings.send_bound);
  Override("NIMBREL_PASTREL_RETRY_FIRST_MS", &timings.retry_first);
  Override("NIMBREL_PASTREL_RETRY_MOST_MS", &timings.retry_most);
  Override("NIMBREL_PASTREL_ANSWER_BOUND_MS", &timings.answer_bound);
  return timings;
}

}  // namespace nim::pastrel

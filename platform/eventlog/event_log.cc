/*
 * Sends a report to syslog; both texts are passed as arguments, so a percent sign in them is
 * printed as it is.
 */
#include "eventlog/event_log.h"

#include <syslog.h>

namespace nim::eventlog {

void Report(Severity severity, const std::string& source, const std::string& text) {
  const int priority = severity == Severity::kError ? LOG_ERR : (severity == Severity::kWarning ? LOG_WARNING : LOG_INFO);
  syslog(LOG_USER | priority, "%s: %s", source.c_str(), text.c_str());
}

}  // namespace nim::eventlog

/*
 * Gives a ServiceStatus its fixed wording; a value outside the enum also reads "failed".
 */
#include "service/service_control.h"

namespace nim::service {

const char* StatusText(ServiceStatus status) {
  switch (status) {
    case ServiceStatus::kAccepted:
      return "accepted";
    case ServiceStatus::kNotRunning:
      return "not running";
    case ServiceStatus::kFailed:
      break;
  }
  return "failed";
}

}  // namespace nim::service

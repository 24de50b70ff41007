#include "exception_id.h"

#include "remote_call.h"

namespace nim::varnel {

std::string GetExceptionId(const CORBA::Exception& ex) {
  if (IsStoppedWaiting(ex)) return kStoppedWaitingText;
  const char* id = ex._rep_id();
  return id ? std::string(id) : std::string();
}

}  // namespace nim::varnel

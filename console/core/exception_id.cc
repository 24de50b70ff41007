#include "exception_id.h"

#include "remote_call.h"

namespace nim::varnel {

std::string GetExceptionId(const CORBA::Exception& ex) {
  if (IsStoppedWaiting(ex)) return kStoppedWaitingText;
  // Those an operator meets most, said as what happened to the service.
  if (CORBA::TIMEOUT::_downcast(&ex)) return kNoAnswerInTimeText;
  if (CORBA::COMM_FAILURE::_downcast(&ex)) return kServiceStoppedText;
  if (CORBA::TRANSIENT::_downcast(&ex)) return kServiceNotReachedText;
  const char* id = ex._rep_id();
  return id ? std::string(id) : std::string();
}

}  // namespace nim::varnel

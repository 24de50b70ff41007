#pragma once
#include <omniORB4/CORBA.h>

#include <string>

namespace nim::varnel {

// What the console says of a failed call: the exception's repository id,
// empty when it has none, but for the three below. The time-out the console raises itself when the
// operator stopped waiting (IsStoppedWaiting, remote_call.h) is no failure of
// the call, whose outcome is not known: for it, kStoppedWaitingText.
// A call past its bound (TIMEOUT) and a connection lost during the call
// (COMM_FAILURE) are said as what happened to the service, and so is a
// service that could not be reached (TRANSIENT: stopped, or starting again).
constexpr const char* kNoAnswerInTimeText = "the service did not answer in time";
constexpr const char* kServiceStoppedText = "the service stopped";
constexpr const char* kServiceNotReachedText =
    "the service could not be reached: it may be starting again, try once more in a moment";
std::string GetExceptionId(const CORBA::Exception& ex);

}  // namespace nim::varnel

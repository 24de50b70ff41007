#pragma once
#include <omniORB4/CORBA.h>

#include <string>

namespace nim::varnel {

// What the console says of a failed call: the exception's repository id,
// empty when it has none. The time-out the console raises itself when the
// operator stopped waiting (IsStoppedWaiting, remote_call.h) is no failure of
// the call, whose outcome is not known: for it, kStoppedWaitingText.
std::string GetExceptionId(const CORBA::Exception& ex);

}  // namespace nim::varnel

#pragma once
#include <omniORB4/CORBA.h>

#include <string>

namespace nim::varnel {

// The exception's repository id, empty when it has none.
std::string GetExceptionId(const CORBA::Exception& ex);

}  // namespace nim::varnel

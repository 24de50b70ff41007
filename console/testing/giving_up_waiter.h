#pragma once
// A call waiter that gives up every call it is asked to wait for, as an
// operator's Stop Waiting does, noting what each call was.

#include <string>
#include <vector>

#include "remote_call.h"

namespace nim::varnel::testing {

class GivingUpWaiter : public CallWaiter {
 public:
  bool Wait(const std::string& what, OffThreadCall&) override {
    waited.push_back(what);
    return false;
  }
  std::vector<std::string> waited;
};

}  // namespace nim::varnel::testing

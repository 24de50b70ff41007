#pragma once
// Reaches the framework's demo server from a test.

#include <demo.hh>
#include <omniORB4/Naming.hh>

#include <chrono>
#include <string>

#include "support/child_process.h"
#include "support/naming_service.h"

namespace nim::test {

// Waits until `name` is bound in the naming service (the server started),
// failing the wait when the child exits first.
nimtest::Demo_ptr WaitForDemo(NamingService& names, const std::string& name, ChildProcess& server,
                              std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace nim::test

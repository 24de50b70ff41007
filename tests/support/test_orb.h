#pragma once
#include <omniORB4/CORBA.h>

#include <string>
#include <vector>

namespace nim::test {

// The test process's ORB, initialised once with the system's argument
// preparation and with its root POA manager active. Extra arguments apply
// only to the first call.
CORBA::ORB_ptr TestOrb(const std::vector<std::string>& extra_args = {});
PortableServer::POA_ptr RootPoa();

// Resolves a corbaloc/IOR text into a reference.
CORBA::Object_ptr Resolve(const std::string& ref);

}  // namespace nim::test

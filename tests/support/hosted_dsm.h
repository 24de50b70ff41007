#pragma once
// A DSM host as a process of its own, as the tests meet it: its DSM object
// once the host has bound its name, and a fake router served by the test
// process for it to attach to.

#include <omniORB4/CORBA.h>
#include <dsm.hh>

#include <string>

#include "support/child_process.h"
#include "support/fake_router.h"
#include "support/naming_service.h"

namespace nim::test {

// The DSM bound under `name`, waited for up to 20 s while `host` runs.
Nim::DSM_ptr WaitForDsm(NamingService& names, const std::string& name, ChildProcess& host);

// A fake router served by the test process while the object exists.
struct ActiveRouter {
  ActiveRouter();
  ~ActiveRouter();
  ActiveRouter(const ActiveRouter&) = delete;
  ActiveRouter& operator=(const ActiveRouter&) = delete;

  PortableServer::Servant_var<FakeRouter> servant;
  PortableServer::ObjectId_var id;
  Nim::Router_var reference;
};

}  // namespace nim::test

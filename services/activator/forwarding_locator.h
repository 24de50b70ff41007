#pragma once
// Serves the indirect references: every call on one is answered with a
// location forward to the live object, after starting its server when the
// registration allows.

#include <omniORB4/CORBA.h>

#include "activator.h"

namespace nim::activator {

class ForwardingLocator : public PortableServer::ServantLocator {
 public:
  using Logger = Activator::Logger;
  ForwardingLocator(Activator& activator, Logger log);

  PortableServer::Servant preinvoke(const PortableServer::ObjectId& oid, PortableServer::POA_ptr adapter,
                                    const char* operation, Cookie& the_cookie) override;
  void postinvoke(const PortableServer::ObjectId& oid, PortableServer::POA_ptr adapter, const char* operation,
                  Cookie the_cookie, PortableServer::Servant the_servant) override {}

 private:
  Activator& activator_;
  Logger log_;
};

}  // namespace nim::activator

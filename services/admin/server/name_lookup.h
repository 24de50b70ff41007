#pragma once
// Name look-ups of the administration service's managers.

#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>

#include <string>

namespace nim::admin {

// The object bound as `name`, or nil when the look-up fails; a failure is
// written to the standard output as operators know it ("CORBA::UserException
// nsbinding to:NAME" and the exception's description). `naming` caches the
// root context, as orb::ResolveNameOrNil does.
CORBA::Object_ptr ResolveNameOrReport(CORBA::ORB_ptr orb, CosNaming::NamingContext_var& naming,
                                      const std::string& name);

}  // namespace nim::admin

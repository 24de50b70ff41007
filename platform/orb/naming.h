#pragma once
// The naming service, as every program and test uses it: one-component names
// with an empty kind, looked up and bound in a root context.

#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>

#include <string>

namespace nim::orb {

// The name `id` with an empty kind.
CosNaming::Name NameOf(const std::string& id);

// The ORB's "NameService" narrowed to a naming context; nil when the ORB
// answers a reference that is not one. CORBA exceptions pass through.
CosNaming::NamingContext_ptr RootNamingContext(CORBA::ORB_ptr orb);

// The object bound as `id`. Throws CosNaming::NamingContext::NotFound when
// nothing is bound, CORBA::INV_OBJREF for a nil context, and whatever the
// call raises.
CORBA::Object_ptr ResolveName(CosNaming::NamingContext_ptr context, const std::string& id);
CORBA::Object_ptr ResolveName(CORBA::ORB_ptr orb, const std::string& id);

// Binds `obj` as `id`, replacing an earlier binding of the name.
void BindName(CosNaming::NamingContext_ptr context, const std::string& id, CORBA::Object_ptr obj);

}  // namespace nim::orb

#pragma once
// The naming service, as every program and test uses it: one-component names
// with an empty kind, looked up and bound in a root context.

#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>

#include <functional>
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

// Hears why a look-up found nothing: the exception raised, or nullptr for
// one that is not a CORBA exception.
using ResolveFailure = std::function<void(const CORBA::Exception* raised)>;

// The object bound as `id`, or nil when the look-up fails in any way (a nil
// ORB or context, nothing bound, a call that raises); `failed`, when given,
// hears the failure first. `naming` caches the ORB's root context: a nil one
// is resolved here, inside the same guard.
CORBA::Object_ptr ResolveNameOrNil(CORBA::ORB_ptr orb, CosNaming::NamingContext_var& naming, const std::string& id,
                                   const ResolveFailure& failed = nullptr);

// Binds `obj` as `id`, replacing an earlier binding of the name.
void BindName(CosNaming::NamingContext_ptr context, const std::string& id, CORBA::Object_ptr obj);

}  // namespace nim::orb

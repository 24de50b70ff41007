/*
 * Looks up and binds objects in the CORBA naming service. Lookups that start from an ORB fetch its
 * root context, then go through the overload that takes a context, which holds the nil check and
 * builds the name. Returned references belong to the caller.
 */
#include "orb/naming.h"

namespace nim::orb {

CosNaming::Name NameOf(const std::string& id) {
  CosNaming::Name name;
  name.length(1);
  name[0].id = id.c_str();
  name[0].kind = "";
  return name;
}

CosNaming::NamingContext_ptr RootNamingContext(CORBA::ORB_ptr orb) {
  CORBA::Object_var obj = orb->resolve_initial_references("NameService");
  return CosNaming::NamingContext::_narrow(obj.in());
}

CORBA::Object_ptr ResolveName(CosNaming::NamingContext_ptr context, const std::string& id) {
  if (CORBA::is_nil(context)) throw CORBA::INV_OBJREF();
  return context->resolve(NameOf(id));
}

CORBA::Object_ptr ResolveName(CORBA::ORB_ptr orb, const std::string& id) {
  CosNaming::NamingContext_var context = RootNamingContext(orb);
  return ResolveName(context.in(), id);
}

CORBA::Object_ptr ResolveNameOrNil(CORBA::ORB_ptr orb, CosNaming::NamingContext_var& naming, const std::string& id,
                                   const ResolveFailure& failed) {
  try {
    // A context already set is reused, even after a lookup through it failed; a caller who wants
    // it fetched again must set it to nil.
    if (CORBA::is_nil(naming)) {
      if (CORBA::is_nil(orb)) throw CORBA::INV_OBJREF();
      naming = RootNamingContext(orb);
    }
    return ResolveName(naming.in(), id);
  } catch (const CORBA::Exception& ex) {
    if (failed) failed(&ex);
  } catch (...) {
    if (failed) failed(nullptr);
  }
  return CORBA::Object::_nil();
}

void BindName(CosNaming::NamingContext_ptr context, const std::string& id, CORBA::Object_ptr obj) {
  if (CORBA::is_nil(context)) throw CORBA::INV_OBJREF();
  // Unlike bind, rebind does not raise AlreadyBound when the name is taken.
  context->rebind(NameOf(id), obj);
}

}  // namespace nim::orb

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

void BindName(CosNaming::NamingContext_ptr context, const std::string& id, CORBA::Object_ptr obj) {
  if (CORBA::is_nil(context)) throw CORBA::INV_OBJREF();
  context->rebind(NameOf(id), obj);
}

}  // namespace nim::orb

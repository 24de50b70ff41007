/*
 * Looks a name up through orb::ResolveNameOrNil and prints each failure it reports.
 */
#include "admin/server/name_lookup.h"

#include <cstdio>

#include "orb/naming.h"
#include "server/corba_server.h"

namespace nim::admin {

CORBA::Object_ptr ResolveNameOrReport(CORBA::ORB_ptr orb, CosNaming::NamingContext_var& naming,
                                      const std::string& name) {
  CORBA::Object_var found = orb::ResolveNameOrNil(orb, naming, name, [&](const CORBA::Exception* raised) {
    // A null pointer stands for a failure that is no CORBA exception, so there is nothing to
    // describe.
    if (raised == nullptr) {
      std::printf("Other exception nsbinding to: %s\n", name.c_str());
    } else {
      const char* kind =
          CORBA::SystemException::_downcast(raised) != nullptr ? "CORBA::SystemException" : "CORBA::UserException";
      std::printf("%s nsbinding to:%s\n%s\n", kind, name.c_str(),
                  nim::server::CorbaServer::DescribeException(*raised).c_str());
    }
    // Standard output into a pipe or file is buffered in blocks; the flush makes the line visible
    // at once.
    std::fflush(stdout);
  });
  // _retn passes the reference to the caller; otherwise the _var would release it on return.
  return found._retn();
}

}  // namespace nim::admin

/*
 * Turns a call on an indirect reference into a redirect. The object id is split into a server name
 * and an object id, the activator is asked for the live reference, and that reference goes back to
 * the caller's ORB as a ForwardRequest. No servant is ever returned from here, so each call ends
 * in an exception.
 */
#include "forwarding_locator.h"

#include "administration_servant.h"

namespace nim::activator {

ForwardingLocator::ForwardingLocator(Activator& activator, Logger log)
    : activator_(activator), log_(std::move(log)) {}

PortableServer::Servant ForwardingLocator::preinvoke(const PortableServer::ObjectId& oid,
                                                     PortableServer::POA_ptr, const char* operation,
                                                     Cookie&) {
  std::string name;
  std::string object_id;
  // An id that does not split is refused before the activator is asked, so it starts no server.
  if (!SplitIndirectObjectId(oid, &name, &object_id)) throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
  CORBA::Object_var live;
  try {
    live = activator_.LiveReference(name, object_id);
  } catch (const NotFoundError&) {
    throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
  } catch (const NotStartedError& e) {
    log_(2, std::string("Call ") + operation + " for " + name + " refused: " + e.what());
    // TRANSIENT tells the client that a later try may succeed, OBJECT_NOT_EXIST that the reference
    // is no good; COMPLETED_NO says the operation did not run.
    throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
  } catch (const StartError& e) {
    log_(3, std::string("Call ") + operation + " for " + name + " failed: " + e.what());
    throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
  } catch (const NimActivator::NotFound&) {
    throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
  } catch (const CORBA::SystemException&) {
    // The server's control object failed: the caller may try again.
    throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
  }
  throw PortableServer::ForwardRequest(live.in());
}

}  // namespace nim::activator

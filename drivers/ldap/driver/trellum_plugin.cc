// The plug-in's one entry point: the host loads libtrellum.so and asks it
// for a driver.

#include <exception>

#include "driver/ldap_driver.h"
#include "protocol/messenger.h"

using nim::protocol::ConvertMessage;
using nim::protocol::CWinConfigEx;
using nim::protocol::DSProtocol;
namespace msg = nim::protocol::msg;

extern "C" __attribute__((visibility("default"))) DSProtocol* GetDSProtocol(const char* dsmId,
                                                                             CWinConfigEx* config) {
  // No exception may leave the plug-in, and a driver that failed to be made
  // must not have taken the store (the caller still owns it then).
  try {
    return new nim::ldap::LDAPDriver(dsmId, config);
  } catch (const std::exception& e) {
    ConvertMessage(msg::MSG_ERROR, "The LDAP driver could not be created: %s", e.what());
  } catch (...) {
    ConvertMessage(msg::MSG_ERROR, "The LDAP driver could not be created.");
  }
  return nullptr;
}

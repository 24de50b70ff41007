// LDAPDriver's side of a trigger on a call-vector entry: the access test
// runs on the agent-user store, the notification goes to the listener.

#include "client/ccldap_connection.h"
#include "driver/ldap_driver.h"
#include "protocol/messenger.h"
#include "protocol/win_config.h"
#include "text/ascii_case.h"

namespace nim::ldap {

std::string LDAPDriver::InterceptVector(const nim::ldap::VectorTriggerMessage& message, CContext& context,
                                        const std::string& parent_dn) {
  const std::string user = context.Get("_originator");
  // Checked again here: nothing of a vector is unpacked for a user the
  // directory has not accepted, exempt or not.
  if (!AgentAuthenticated(user, context.Get("_password"))) {
    context.Set("DSMErrType", "LDAP");
    context.Set("_message", "The changing user could not be authenticated with the directory");
    ConvertMessage(msg::MSG_ERROR, "Trigger from %s refused: the user could not be authenticated", user.c_str());
    return std::string();
  }
  const bool exempt = IsExemptAccount(user);
  // Only a store bound as this user may answer for this user.
  LDAP* handle = agent_store_->GetConnection()->GetHandle();
  return nim::ldap::InterceptVector(message, context, parent_dn, handle, exempt,
                                           [this](const std::vector<std::string>& lines, CContext& ctx) {
                                             return NotifyLines(MT_CHANGE, lines, &ctx);
                                           });
}

}  // namespace nim::ldap

// LDAPDriver's side of a trigger on a call-vector entry: the access test
// runs on the agent-user store, the notification goes to the listener.

#include "ldap_driver.h"
#include "protocol/win_config.h"
#include "text/ascii_case.h"

std::string LDAPDriver::InterceptVector(const nim::ldap_vector::VectorTriggerMessage& message, CContext& context,
                                        const std::string& parent_dn) {
  const std::string user = context.Get("_originator");
  const std::string exempt_account = GetConfig().GetString("_Root_", "testexemptaccount", "");
  const bool exempt = !user.empty() && !exempt_account.empty() && nim::text::IEquals(user, exempt_account);
  CCLDAP::Connection* connection = agent_store_ ? agent_store_->GetConnection() : nullptr;
  // Only a store bound as this user may answer for this user.
  LDAP* handle = connection && connection->BindDn() == user ? connection->GetHandle() : nullptr;
  return nim::ldap_vector::InterceptVector(
      message, context, parent_dn, handle, exempt,
      [this](const std::vector<std::string>& lines, CContext& ctx) { NotifyLines(MT_CHANGE, lines, &ctx); });
}

#pragma once
// How the driver turns a trigger message from the agent into a change for
// the host: the message becomes a node tree, the change is tried in the
// directory with the changing user's own credentials (the agent-user
// store), and only a change that passes is notified.
//
// Threads: the trigger listener's threads call OnObjectIntercepted, which
// takes the driver lock for the whole interception; the agent-user store
// and its credentials are guarded by the driver lock as well.

#include <memory>
#include <string>

#include "client/ldap_store.h"
#include "driver/object_definition.h"
#include "protocol/context.h"
#include "triggers/call_vector_trigger.h"

namespace nim::ldap {

class LDAPDriver;
class LDAPObjectNode;
class TriggerMessage;

class ObjectInterceptor {
 public:
  // The driver owns this object and outlives it; exempt_account is
  // _Root_ testexemptaccount.
  ObjectInterceptor(LDAPDriver& driver, std::string exempt_account)
      : driver_(driver), exempt_account_(std::move(exempt_account)) {}

  // A trigger message from the agent: the transaction number of the change
  // notified to the host, or an empty text when it was refused (the reason
  // then in the context's _message). Takes the driver lock.
  std::string OnObjectIntercepted(TriggerMessage& message, nim::protocol::CContext& context);
  // The trigger path's call-vector branch, under the driver lock: the
  // context holds _originator and _password, the agent-user store is bound
  // as that user (unless exempt), parent_dn is the DN after the vector
  // entry's RDN. Notifies the change lines; "1", or empty when refused.
  std::string InterceptVector(const VectorTriggerMessage& message, nim::protocol::CContext& context, const std::string& parent_dn);

  // The account of _Root_ testexemptaccount, whose changes skip the access test.
  bool IsExemptAccount(const std::string& user) const;
  // Whether the agent-user store is bound as this user with this password
  // (neither empty). The caller holds the driver lock.
  bool AgentAuthenticated(const std::string& user, const std::string& password) const;
  // The store bound as the changing user; null before the first trigger.
  LDAPStore* AgentStore() const { return agent_store_.get(); }
  void SetAgentStore(std::unique_ptr<LDAPStore> store) { agent_store_ = std::move(store); }

 private:
  // What the collection of the message's values found.
  struct CollectedValues {
    LDAPValueMap new_values;
    LDAPValueMap old_values;
    const LDAPObjectDef* def = nullptr;
    std::string type;
    bool naming_present = false;
  };

  std::string InterceptObject(TriggerMessage& message, nim::protocol::CContext& context);
  // The naming attribute and its value as the directory reads the DN;
  // false (reported) when the DN is not one.
  bool ReadNamingAttribute(const std::string& dn, nim::protocol::CContext& context, std::string* attribute, std::string* value);
  // Whether every name in the message may become a step of the change's
  // paths; false (reported) when one may not.
  bool AcceptAttributeNames(TriggerMessage& message, const std::string& naming_attribute, const std::string& dn,
                            nim::protocol::CContext& context);
  // Binds the agent-user store as the message's user, unless it already is.
  void BindAgentStore(const std::string& user, const std::string& password);
  // False (reported) when the agent-user store is not bound as this user.
  bool AuthenticateAgent(const std::string& user, const std::string& password, nim::protocol::CContext& context);
  // Hands a trigger on a call-vector entry to the vector path.
  std::string ForwardVectorTrigger(TriggerMessage& message, nim::protocol::CContext& context, const std::string& dn,
                                   const std::string& user, const std::string& password);
  // The new and old values of the message's attributes and the definition
  // its object classes match.
  CollectedValues CollectValues(TriggerMessage& message, const std::string& naming_attribute,
                                const std::string& naming_value, const std::string& dn);
  // The tree the change is notified in: a new top-level object, or the
  // object read from the directory with *object_path the changed entry in
  // it; null (reported when it could not be read) without one.
  std::unique_ptr<LDAPObjectNode> BuildChangeTree(TriggerMessage& message, const CollectedValues& collected,
                                                  const std::string& dn, nim::protocol::CContext& context,
                                                  std::string* object_path);
  // Writes the message's attributes into the tree as changed leaves.
  void SetChangedLeaves(TriggerMessage& message, const LDAPObjectDef& def, const std::string& object_path,
                        LDAPObjectNode& root);
  // Whether the user may make the change to a top-level object; false
  // (reported) when the directory refuses it.
  bool UserMayChange(const CollectedValues& collected, LDAPObjectNode& root, const std::string& dn,
                     const std::string& user, nim::protocol::CContext& context);
  // Notifies the change; its transaction number, or empty (reported).
  std::string NotifyChange(std::unique_ptr<LDAPObjectNode> root, const std::string& user,
                           const std::string& client_number, nim::protocol::CContext& context);

  LDAPDriver& driver_;
  std::unique_ptr<LDAPStore> agent_store_;
  // The credentials the agent-user store was bound with.
  std::string agent_user_;
  std::string agent_password_;
  const std::string exempt_account_;
};

}  // namespace nim::ldap

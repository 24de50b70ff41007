/*
 * Takes a trigger message from its attribute list to a notified change, under the driver lock that
 * OnObjectIntercepted holds throughout. InterceptObject checks the DN and the attribute names,
 * binds agent_store_ as the message's user and then splits: vector entries go on to the
 * call-vector code, other entries are collected, placed in a node tree, tested and passed to
 * NotifyChange. The order is binding, since later steps use agent_store_ without a null test and
 * rely on the names having been checked. An empty answer means that no transaction was obtained.
 */
#include "triggers/intercept.h"

#include <array>
#include <memory>
#include <mutex>

#include "client/ccldap_connection.h"
#include "client/ldap_dn.h"
#include "client/ldap_entry.h"
#include "driver/ldap_driver.h"
#include "driver/ldap_messages.h"
#include "driver/ldap_object_node.h"
#include "driver/vdn_native_name.h"
#include "protocol/messenger.h"
#include "triggers/attribute_name.h"
#include "triggers/trigger_connector.h"
#include "triggers/trigger_message.h"

using nim::trigger::OP_ADD;
using nim::trigger::OP_DELETE;
using nim::trigger::OP_MODIFY;

using nim::protocol::CContext;
using nim::protocol::ConvertMessage;
namespace msg = nim::protocol::msg;
using nim::protocol::MT_CHANGE;
using nim::protocol::NODE_OP_ADD;
using nim::protocol::NODE_OP_DELETED;
using nim::protocol::NODE_OP_MODIFY;

namespace nim::ldap {

using nim::text::IEquals;
using namespace nim::ldap::messages;

namespace {

constexpr char kVdnName1[] = "korvVDNNativeName1";

std::string FirstValue(const TriggerValueList& values) {
  return values.empty() || !values.front().data ? std::string() : std::string(values.front().view());
}

// An empty but non-null value counts as present here, while FirstValue gives the same empty text
// for it as for a missing one. The choice between ADD and MODIFY therefore uses this test.
bool HasValue(const TriggerValueList& values) { return !values.empty() && values.front().data; }

std::string TraceValue(const TriggerValueList& values) {
  return HasValue(values) ? std::string(values.front().view()) : std::string("<null>");
}

// An empty object_path stands for the root itself: "" and "cn" give "cn", while "a.b" and "cn"
// give "a.b.cn".
std::string LeafPath(const std::string& object_path, const std::string& name) {
  return object_path.empty() ? name : object_path + "." + name;
}

}  // namespace

// Both sides must be non-empty, so without a configured account nobody is exempt, not even a
// message with an empty user.
bool ObjectInterceptor::IsExemptAccount(const std::string& user) const {
  return !exempt_account_.empty() && !user.empty() && IEquals(exempt_account_, user);
}

std::string ObjectInterceptor::OnObjectIntercepted(TriggerMessage& message, CContext& context) {
  // Waits no longer than the trigger timeout. Once taken, the lock is held until this method
  // returns, so it also covers the bind, the access test and the notification.
  std::unique_lock<std::timed_mutex> lock(driver_.DriverLock(), driver_.TriggerLockTimeout());
  if (!lock) {
    ConvertMessage(msg::MSG_ERROR, IDS_LOCK_TIMEOUT);
    context.Set("DSMErrType", "DSM");
    context.Set("_message", FormatText(IDS_LOCK_TIMEOUT));
    return std::string();
  }
  try {
    // Whatever type of exception a step throws, it ends below as an empty answer and does not
    // reach the calling thread.
    return InterceptObject(message, context);
  } catch (...) {
    ConvertMessage(msg::MSG_INFO, "****** Exception in OnObjectIntercepted occured - update failed ******");
    return std::string();
  }
}

bool ObjectInterceptor::AgentAuthenticated(const std::string& user, const std::string& password) const {
  // An LDAP simple bind with a DN and an empty password is an unauthenticated bind that a server
  // may accept, so it proves nothing and is ruled out first. The password is not compared here:
  // BindAgentStore must have run with the same pair before.
  if (user.empty() || password.empty() || !agent_store_) return false;
  const CCLDAP::Connection* connection = agent_store_->GetConnection();
  // The connection keeps a bind DN only after a bind with it succeeded.
  return connection && connection->GetHandle() && connection->BindDn() == user;
}

std::string ObjectInterceptor::InterceptObject(TriggerMessage& message, CContext& context) {
  const std::string client_number = context.Get("clientNumber");
  const std::string dn = message.dn();
  std::string naming_attribute, naming_value;
  if (!ReadNamingAttribute(dn, context, &naming_attribute, &naming_value)) return std::string();
  if (!AcceptAttributeNames(message, naming_attribute, dn, context)) return std::string();

  const std::string user = message.user();
  const std::string password = message.password();
  BindAgentStore(user, password);
  // Before anything of the message is unpacked or tried: the exempt account
  // skips the access test, never the proof of its password.
  if (!AuthenticateAgent(user, password, context)) return std::string();

  if (naming_attribute == "korvVectorNumber") return ForwardVectorTrigger(message, context, dn, user, password);

  const CollectedValues collected = CollectValues(message, naming_attribute, naming_value, dn);
  // def starts as null and is set only from an objectclass attribute, so a message without one
  // ends here.
  if (!collected.def) {
    driver_.Report(context, IDS_NO_CLASS_FOR_INTERCEPT);
    return std::string();
  }
  std::string object_path;
  // Must run before the leaves are written: it also fills object_path, the prefix of every leaf
  // path.
  std::unique_ptr<LDAPObjectNode> root = BuildChangeTree(message, collected, dn, context, &object_path);
  if (!root) return std::string();
  if (message.operation() == OP_DELETE) root->SetOpType(NODE_OP_DELETED);
  SetChangedLeaves(message, *collected.def, object_path, *root);
  // When the message does not list the naming attribute, its leaf is taken from the DN:
  // "cn=4711,ou=x" without a cn attribute still gets a cn leaf with 4711.
  if (!collected.naming_present) root->SetValue(LeafPath(object_path, naming_attribute), naming_value);

  // Comes after the tree is complete because the directory test is given the root's operation
  // type.
  if (!UserMayChange(collected, *root, dn, user, context)) return std::string();
  return NotifyChange(std::move(root), user, client_number, context);
}

bool ObjectInterceptor::ReadNamingAttribute(const std::string& dn, CContext& context, std::string* attribute,
                                            std::string* value) {
  // As the directory reads the DN, so that an escaped comma in a value
  // ("cn=Doe\, John") is part of it.
  std::vector<std::string> rdns;
  // The split list serves only to prove that the DN has at least one readable RDN; attribute and
  // value are filled by LeadingAttribute.
  if (dn.empty() || dn.find('=') == std::string::npos || !CCLDAP::SplitDn(dn, &rdns) || rdns.empty() ||
      !CCLDAP::LeadingAttribute(dn, attribute, value)) {
    driver_.Report(context, IDS_BAD_TRIGGER_REQUEST);
    return false;
  }
  return true;
}

bool ObjectInterceptor::AcceptAttributeNames(TriggerMessage& message, const std::string& naming_attribute,
                                             const std::string& dn, CContext& context) {
  // Names become steps of the change's paths: only plain attribute names may.
  std::string refusal = CCLDAP::RefuseAttributeName(naming_attribute);
  for (const TriggerAttribute& attribute : message.attributes()) {
    // Stops at the first refusal, which is the one reported, or at a null name, which ends the
    // list. The other loops over the attributes end at the same null name, so a name behind it is
    // neither checked nor used.
    if (!refusal.empty() || !attribute.name) break;
    refusal = CCLDAP::RefuseAttributeName(attribute.name);
  }
  if (refusal.empty()) return true;
  context.Set("DSMErrType", "DSM");
  context.Set("_message", refusal);
  ConvertMessage(msg::MSG_ERROR, "Trigger for %s refused: %s", dn.c_str(), refusal.c_str());
  return false;
}

void ObjectInterceptor::BindAgentStore(const std::string& user, const std::string& password) {
  // Consecutive triggers of one user share the bound store; a changed password alone is enough to
  // force a new bind.
  if (agent_store_ && user == agent_user_ && password == agent_password_) return;
  // Dropped before the new store is built: if building throws, no store bound as the previous user
  // is left, and the null pointer makes the next call bind again despite the old credentials still
  // being recorded.
  agent_store_.reset();
  // Binds as the user: the bind is the user's proof of identity.
  auto store = std::make_unique<LDAPStore>(driver_.Store(), user.c_str(), password.c_str());
  store->ReloadModType(driver_.Config());
  // Store and credentials are replaced together, only once the new store is complete, because the
  // test at the top compares them as one unit.
  agent_store_ = std::move(store);
  agent_user_ = user;
  agent_password_ = password;
}

bool ObjectInterceptor::AuthenticateAgent(const std::string& user, const std::string& password,
                                          CContext& context) {
  if (AgentAuthenticated(user, password)) return true;
  context.Set("DSMErrType", "LDAP");
  context.Set("_message", "The changing user could not be authenticated with the directory");
  ConvertMessage(msg::MSG_ERROR, "Trigger from %s refused: the user could not be authenticated", user.c_str());
  return false;
}

std::string ObjectInterceptor::ForwardVectorTrigger(TriggerMessage& message, CContext& context,
                                                    const std::string& dn, const std::string& user,
                                                    const std::string& password) {
  // The member InterceptVector takes no credentials as arguments; it reads both from the context.
  context.Set("_originator", user);
  context.Set("_password", password);
  // A vector entry always sits in a container; the vector path answers
  // for it with the agent-user store bound above.
  std::string parent;
  if (!CCLDAP::ParentDn(dn, &parent)) return std::string();
  VectorTriggerMessage vector;
  vector.operation = static_cast<int>(message.operation());
  for (const TriggerAttribute& attribute : message.attributes()) {
    if (attribute.name == nullptr) break;
    VectorTriggerMessage::Attribute copy;
    copy.name = attribute.name;
    for (const TriggerValue& value : attribute.oldValues) {
      // Null values are dropped. An attribute left with no value still goes on, and
      // VectorFromMessage then stores an empty text for it, or no steps if it is korvVectorSteps.
      if (value.data != nullptr) copy.old_values.emplace_back(value.view());
    }
    for (const TriggerValue& value : attribute.newValues) {
      if (value.data != nullptr) copy.new_values.emplace_back(value.view());
    }
    vector.attributes.push_back(std::move(copy));
  }
  return InterceptVector(vector, context, parent);
}

ObjectInterceptor::CollectedValues ObjectInterceptor::CollectValues(TriggerMessage& message,
                                                                    const std::string& naming_attribute,
                                                                    const std::string& naming_value,
                                                                    const std::string& dn) {
  // Both maps must describe the object whatever the operation, so the side a message lacks is
  // filled from the other. An add of 4711 puts 4711 into old_values too, a delete puts the old
  // value into new_values, and a modify from A to B gives old A and new B.
  const bool delete_message = message.operation() == OP_DELETE;
  const bool add_message = message.operation() == OP_ADD;
  const bool trace_triggers = driver_.TraceTriggers();
  const ClassMapping& class_mapping = driver_.GetClassMapping();
  std::string trace;
  if (trace_triggers) trace = "GW request for " + dn + " (old/new)\n";

  CollectedValues collected;
  for (const TriggerAttribute& attribute : message.attributes()) {
    if (!attribute.name) break;
    const std::string name = attribute.name;
    if (trace_triggers) {
      trace += "\t" + name + " = " + TraceValue(attribute.oldValues) + ":" + TraceValue(attribute.newValues) + "\n";
    }
    // Skipped before naming_present can be set, so an ignored naming attribute counts as absent
    // and its value comes from the DN. The trace line above is already written and shows ignored
    // attributes as well.
    if (class_mapping.IsIgnored(name)) continue;
    if (IEquals(name, "objectclass")) {
      std::vector<std::string> classes;
      // A delete carries the object classes on its old side. They select the definition and the
      // type name and are not entered in the value maps.
      for (const TriggerValue& value : delete_message ? attribute.oldValues : attribute.newValues) {
        if (value.data) classes.emplace_back(value.view());
      }
      collected.def = class_mapping.MatchClasses(classes, &collected.type);
    } else {
      collected.new_values.emplace(name, FirstValue(delete_message ? attribute.oldValues : attribute.newValues));
      const std::string old_value = FirstValue(add_message ? attribute.newValues : attribute.oldValues);
      // An empty old value of the naming attribute is left out so that the emplace after the loop
      // can still supply one.
      if (!IEquals(name, naming_attribute) || !old_value.empty()) collected.old_values.emplace(name, old_value);
    }
    if (IEquals(name, naming_attribute)) collected.naming_present = true;
  }
  if (trace_triggers) ConvertMessage(msg::MSG_INFO, "%s", trace.c_str());

  if (!collected.naming_present) collected.new_values.emplace(naming_attribute, naming_value);
  // Takes effect only if the loop stored no old naming value. With the attribute missing from the
  // message, the DN's value is used, for instance 4711; with it present but its old value empty,
  // "dummyObject" is used. The old values thus have a non-empty name when the container and entry
  // are built from them.
  collected.old_values.emplace(naming_attribute,
                               !collected.naming_present && !naming_value.empty() ? naming_value : "dummyObject");
  return collected;
}

std::unique_ptr<LDAPObjectNode> ObjectInterceptor::BuildChangeTree(TriggerMessage& message,
                                                                   const CollectedValues& collected,
                                                                   const std::string& dn, CContext& context,
                                                                   std::string* object_path) {
  std::unique_ptr<LDAPObjectNode> root;
  // A top-level object gets a fresh tree and leaves object_path empty, so its attributes become
  // leaves directly under the root. An operation other than these three keeps the type the node
  // started with.
  if (collected.def->IsTopLevel()) {
    root = std::make_unique<LDAPObjectNode>(collected.type);
    if (message.operation() == OP_ADD) root->SetOpType(NODE_OP_ADD);
    else if (message.operation() == OP_DELETE) root->SetOpType(NODE_OP_DELETED);
    else if (message.operation() == OP_MODIFY) root->SetOpType(NODE_OP_MODIFY);
  } else if (message.operation() == OP_ADD) {
    // For a new entry below a top-level object the parent is read instead, and the path is
    // extended by the new node's name. That name is formatted from new_values, which is why
    // CollectValues adds the naming value there when the message lacks it.
    std::string parent_dn, parent_path;
    if (!CCLDAP::ParentDn(dn, &parent_dn)) return nullptr;
    root.reset(driver_.ReadObjectByDN(parent_dn, &parent_path));
    *object_path = LeafPath(parent_path, collected.def->FormatNodeName(collected.new_values));
  } else {
    root.reset(driver_.ReadObjectByDN(dn, object_path));
  }
  if (!root) driver_.Report(context, IDS_NO_ACCESS_OBJECT);
  return root;
}

void ObjectInterceptor::SetChangedLeaves(TriggerMessage& message, const LDAPObjectDef& def,
                                         const std::string& object_path, LDAPObjectNode& root) {
  // Writes value, old value and operation of one leaf. The operation is stored as a further step
  // ".opType" below the leaf, the reason why an attribute may not bear that name; a null op_type
  // writes no such step.
  auto set_leaf = [&](const std::string& path, const std::string& value, const std::string& old_value,
                      const char* op_type) {
    root.SetValue(path, value);
    root.SetOldValue(path, old_value);
    if (op_type) root.SetValue(path + ".opType", op_type);
  };

  for (const TriggerAttribute& attribute : message.attributes()) {
    if (!attribute.name) break;
    const std::string name = attribute.name;
    if (driver_.GetClassMapping().IsIgnored(name)) continue;
    std::string path = LeafPath(object_path, name);
    const std::string first_new = FirstValue(attribute.newValues);
    const std::string first_old = FirstValue(attribute.oldValues);
    const bool has_old = HasValue(attribute.oldValues);
    const int mod = attribute.modType;
    // The codes are those of an LDAP modification: 0 add, 1 delete, 2 replace.
    const bool add_or_replace = mod == 0 || mod == 2;

    // The whole path is compared, so this branch is taken only with an empty object_path, that is
    // for an attribute directly under the root.
    if (IEquals(path, kVdnName1)) {
      if (first_new.empty()) continue;
      std::array<std::string, VDNNativeName::kParts> parts;
      // One directory value is spread over kParts numbered leaves, korvVDNNativeName1 onwards;
      // index i of the array belongs to the leaf numbered i + 1.
      VDNNativeName::SplitToParts(first_new, parts);
      if (mod == 1) {
        for (int i = 0; i < VDNNativeName::kParts; ++i) {
          root.SetValue("korvVDNNativeName" + std::to_string(i + 1), parts[i]);
        }
        root.SetValue(std::string(kVdnName1) + ".opType", "DELETED");
      } else if (add_or_replace || driver_.IsMandatoryAttribute(kVdnName1)) {
        const char* op = add_or_replace ? (has_old ? "MODIFY" : "ADD") : nullptr;
        // The first leaf carries the complete old text and the operation. The further leaves get
        // "N/A" as their old value and no operation.
        set_leaf(kVdnName1, parts[0], first_old, op);
        for (int i = 1; i < VDNNativeName::kParts; ++i) {
          set_leaf("korvVDNNativeName" + std::to_string(i + 1), parts[i], "N/A", nullptr);
        }
      }
      continue;
    }

    if (def.ShortFormat()) {
      // The search covers the whole path, not just the attribute name, and is case-sensitive. A
      // short-format definition drops every path that contains neither text.
      const bool entry_id = path.find("korvEntryID") != std::string::npos;
      const bool korvid = path.find("korvid") != std::string::npos;
      if (!entry_id && !korvid) continue;
      // Moves the leaf to the root: "a.b.korvEntryID" becomes "korvEntryID". Without a dot rfind
      // returns npos, npos + 1 wraps to 0 and the path stays whole. A path containing korvid keeps
      // its full length.
      if (entry_id && !korvid) path = path.substr(path.rfind('.') + 1);
    }
    if (add_or_replace) {
      // ChildClassAlwaysDoMod turns even a value without a predecessor into a MODIFY, but not for
      // short-format definitions, where the old value alone decides.
      const bool modify = has_old || (!def.ShortFormat() && def.ChildClassAlwaysDoMod());
      set_leaf(path, first_new, first_old, modify ? "MODIFY" : "ADD");
    } else if (mod == 1) {
      // The removed value arrives on the old side, so that is what the leaf shows; no separate old
      // value is set.
      root.SetValue(path, first_old);
      root.SetValue(path + ".opType", "DELETED");
    } else if (def.ShortFormat() || driver_.IsMandatoryAttribute(path)) {
      // Reached with a code other than 0, 1 and 2. The leaf is then written without an operation,
      // and an attribute that is neither mandatory nor of a short-format definition is left out.
      set_leaf(path, first_new, first_old, nullptr);
    }
  }
}

bool ObjectInterceptor::UserMayChange(const CollectedValues& collected, LDAPObjectNode& root,
                                      const std::string& dn, const std::string& user, CContext& context) {
  if (!collected.def->IsTopLevel()) return true;
  const bool exempt = IsExemptAccount(user);
  // Uses the old values, since the entry is to be found where it stood before the change; for an
  // add CollectValues has filled them from the new ones.
  const std::string container = collected.def->BuildRootDN(collected.old_values);
  if (container.empty()) {
    if (exempt) return true;
    ConvertMessage(msg::MSG_ERROR, IDS_NO_ROOT_PATH, dn.c_str());
    context.Set("DSMErrType", "DSM");
    context.Set("_message", FormatText(IDS_NO_ROOT_PATH, dn.c_str()));
    return false;
  }
  std::unique_ptr<LDAPEntry> entry = collected.def->CreateEntry(collected.old_values, container);
  if (!entry) {
    if (exempt) return true;
    driver_.Report(context, IDS_NO_ACCESS_OBJECT);
    return false;
  }
  // The other stores would receive the object as the entry this DSM keeps
  // under its root; a change made elsewhere in the directory is not that
  // entry, and passing it on would make the stores diverge.
  if (!CCLDAP::SameDn(entry->GetDN(), dn)) {
    const std::string reason = "The entry " + dn + " lies outside " + container + ", where this DSM keeps its " +
                               collected.type + " objects; the change is not passed on";
    ConvertMessage(msg::MSG_WARNING, "%s", reason.c_str());
    context.Set("DSMErrType", "DSM");
    context.Set("_message", reason);
    return false;
  }
  // Exemption is considered after the comparison of the DNs, so an exempt user's change to an
  // entry outside the container is refused as well; what is skipped is the directory test below.
  if (exempt) return true;
  if (!agent_store_->TestAccess(entry.get(), root.GetOpType(), context, &driver_.Store())) {
    // A reason already present in the context is kept; the general text is set only when there is
    // none.
    if (context.Get("_message").empty()) {
      context.Set("DSMErrType", "LDAP");
      context.Set("_message", "The user " + user + " may not make this change");
    }
    return false;
  }
  return true;
}

std::string ObjectInterceptor::NotifyChange(std::unique_ptr<LDAPObjectNode> root, const std::string& user,
                                            const std::string& client_number, CContext& context) {
  // The notification gets a context of its own because ownership passes to Notify. Just three
  // entries are copied, so the user's password does not travel with the change.
  auto notification = std::make_unique<CContext>();
  notification->Set("_originator", user);
  notification->Set("clientNumber", client_number);
  notification->Set(kClientConnectorKey, context.Get(kClientConnectorKey));
  // Raised before the call so that it is already set while Notify runs, and taken back if the host
  // refuses. After a success it stays set here.
  driver_.SetNotificationPending(true);
  // Both pointers are released into the call; root and notification are null afterwards and are
  // not freed here, whatever the result.
  const long tid = driver_.Notify(MT_CHANGE, root.release(), notification.release());
  // Only negative numbers mean refusal; 0 is passed on as transaction "0".
  if (tid < 0) {
    driver_.SetNotificationPending(false);
    context.Set("DSMErrType", "DSM");
    context.Set("_message", "The change could not be handed to the gateway");
    return std::string();
  }
  const std::string transaction = std::to_string(tid);
  driver_.SetLastTransactionId(transaction);
  // The listener reads the host's number here; vectors answer "1" instead.
  context.Set("_tid", transaction);
  return transaction;
}

std::string ObjectInterceptor::InterceptVector(const VectorTriggerMessage& message, CContext& context,
                                               const std::string& parent_dn) {
  // Takes no lock itself: the caller must hold the driver lock, which keeps agent_store_ from
  // being replaced while its raw handle is in use.
  const std::string user = context.Get("_originator");
  // Checked again here: nothing of a vector is unpacked for a user the
  // directory has not accepted, exempt or not.
  if (!AuthenticateAgent(user, context.Get("_password"), context)) return std::string();
  const bool exempt = IsExemptAccount(user);
  // Only a store bound as this user may answer for this user.
  LDAP* handle = agent_store_->GetConnection()->GetHandle();
  // The qualified name is needed, as the plain one would find this member and not the free
  // function.
  return nim::ldap::InterceptVector(message, context, parent_dn, handle, exempt,
                                    [this](const std::vector<std::string>& lines, CContext& notify_context) {
                                      // Capturing this is sound because the callback is called, if
                                      // at all, before InterceptVector returns and is not stored.
                                      return driver_.NotifyChangeLines(lines, notify_context);
                                    });
}

}  // namespace nim::ldap

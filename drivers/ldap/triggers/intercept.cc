// How the driver turns a trigger message from the agent into a change for
// the host: the message becomes a node tree, the change is tried in the
// directory with the changing user's own credentials, and only a change
// that passes is notified.

#include <array>
#include <memory>
#include <mutex>

#include "triggers/attribute_name.h"
#include "client/ccldap_connection.h"
#include "client/ldap_dn.h"
#include "driver/ldap_driver.h"
#include "client/ldap_entry.h"
#include "driver/ldap_messages.h"
#include "protocol/messenger.h"
#include "triggers/trigger_message.h"
#include "triggers/trigger_connector.h"
#include "driver/vdn_native_name.h"

namespace nim::ldap {

using nim::text::IEquals;
using namespace nim::ldap::messages;

namespace {

constexpr char kVdnName1[] = "korvVDNNativeName1";

std::string FirstValue(const TriggerValueList& values) {
  return values.empty() || !values.front().data ? std::string() : std::string(values.front().view());
}

bool HasValue(const TriggerValueList& values) { return !values.empty() && values.front().data; }

std::string TraceValue(const TriggerValueList& values) {
  return HasValue(values) ? std::string(values.front().view()) : std::string("<null>");
}

std::string LeafPath(const std::string& object_path, const std::string& name) {
  return object_path.empty() ? name : object_path + "." + name;
}

}  // namespace

bool LDAPDriver::IsExemptAccount(const std::string& user) const {
  return !exempt_account_.empty() && !user.empty() && IEquals(exempt_account_, user);
}

std::string LDAPDriver::OnObjectIntercepted(TriggerMessage& message, CContext& context) {
  std::unique_lock<std::timed_mutex> lock(driver_lock_, lock_timeouts_.trigger);
  if (!lock) {
    ConvertMessage(msg::MSG_ERROR, IDS_LOCK_TIMEOUT);
    context.Set("DSMErrType", "DSM");
    context.Set("_message", FormatText(IDS_LOCK_TIMEOUT));
    return std::string();
  }
  try {
    return InterceptObject(message, context);
  } catch (...) {
    ConvertMessage(msg::MSG_INFO, "****** Exception in OnObjectIntercepted occured - update failed ******");
    return std::string();
  }
}

bool LDAPDriver::AgentAuthenticated(const std::string& user, const std::string& password) const {
  if (user.empty() || password.empty() || !agent_store_) return false;
  const CCLDAP::Connection* connection = agent_store_->GetConnection();
  // The connection keeps a bind DN only after a bind with it succeeded.
  return connection && connection->GetHandle() && connection->BindDn() == user;
}

std::string LDAPDriver::InterceptObject(TriggerMessage& message, CContext& context) {
  const std::string client_number = context.Get("clientNumber");
  const std::string dn = message.dn();
  // The naming attribute and its value as the directory reads the DN, so
  // that an escaped comma in a value ("cn=Doe\, John") is part of it.
  std::vector<std::string> rdns;
  std::string naming_attribute, naming_value;
  if (dn.empty() || dn.find('=') == std::string::npos || !CCLDAP::SplitDn(dn, &rdns) || rdns.empty() ||
      !CCLDAP::LeadingAttribute(dn, &naming_attribute, &naming_value)) {
    Report(context, IDS_BAD_TRIGGER_REQUEST);
    return std::string();
  }
  // Names become steps of the change's paths: only plain attribute names may.
  std::string refusal = CCLDAP::RefuseAttributeName(naming_attribute);
  for (const TriggerAttribute& attribute : message.attributes()) {
    if (!refusal.empty() || !attribute.name) break;
    refusal = CCLDAP::RefuseAttributeName(attribute.name);
  }
  if (!refusal.empty()) {
    context.Set("DSMErrType", "DSM");
    context.Set("_message", refusal);
    ConvertMessage(msg::MSG_ERROR, "Trigger for %s refused: %s", dn.c_str(), refusal.c_str());
    return std::string();
  }

  const std::string user = message.user();
  const std::string password = message.password();
  if (!agent_store_ || user != agent_user_ || password != agent_password_) {
    agent_store_.reset();
    // Binds as the user: the bind is the user's proof of identity.
    auto store = std::make_unique<LDAPStore>(*store_, user.c_str(), password.c_str());
    store->ReloadModType(GetConfig());
    agent_store_ = std::move(store);
    agent_user_ = user;
    agent_password_ = password;
  }
  // Before anything of the message is unpacked or tried: the exempt account
  // skips the access test, never the proof of its password.
  if (!AgentAuthenticated(user, password)) {
    context.Set("DSMErrType", "LDAP");
    context.Set("_message", "The changing user could not be authenticated with the directory");
    ConvertMessage(msg::MSG_ERROR, "Trigger from %s refused: the user could not be authenticated", user.c_str());
    return std::string();
  }

  if (naming_attribute == "korvVectorNumber") {
    context.Set("_originator", user);
    context.Set("_password", password);
    // A vector entry always sits in a container; the vector path answers
    // for it with the agent-user store bound above.
    std::string parent;
    if (!CCLDAP::ParentDn(dn, &parent)) return std::string();
    nim::ldap::VectorTriggerMessage vector;
    vector.operation = static_cast<int>(message.operation());
    for (const TriggerAttribute& attribute : message.attributes()) {
      if (attribute.name == nullptr) break;
      nim::ldap::VectorTriggerMessage::Attribute copy;
      copy.name = attribute.name;
      for (const TriggerValue& value : attribute.oldValues) {
        if (value.data != nullptr) copy.old_values.emplace_back(value.view());
      }
      for (const TriggerValue& value : attribute.newValues) {
        if (value.data != nullptr) copy.new_values.emplace_back(value.view());
      }
      vector.attributes.push_back(std::move(copy));
    }
    return InterceptVector(vector, context, parent);
  }

  const bool delete_message = message.operation() == OP_DELETE;
  const bool add_message = message.operation() == OP_ADD;
  std::string trace;
  if (trace_triggers_) trace = "GW request for " + dn + " (old/new)\n";

  LDAPValueMap new_values, old_values;
  const LDAPObjectDef* def = nullptr;
  std::string type;
  bool naming_present = false;
  for (const TriggerAttribute& attribute : message.attributes()) {
    if (!attribute.name) break;
    const std::string name = attribute.name;
    if (trace_triggers_) {
      trace += "\t" + name + " = " + TraceValue(attribute.oldValues) + ":" + TraceValue(attribute.newValues) + "\n";
    }
    if (class_mapping_.IsIgnored(name)) continue;
    if (IEquals(name, "objectclass")) {
      std::vector<std::string> classes;
      for (const TriggerValue& value : delete_message ? attribute.oldValues : attribute.newValues) {
        if (value.data) classes.emplace_back(value.view());
      }
      def = class_mapping_.MatchClasses(classes, &type);
    } else {
      new_values.emplace(name, FirstValue(delete_message ? attribute.oldValues : attribute.newValues));
      const std::string old_value = FirstValue(add_message ? attribute.newValues : attribute.oldValues);
      if (!IEquals(name, naming_attribute) || !old_value.empty()) old_values.emplace(name, old_value);
    }
    if (IEquals(name, naming_attribute)) naming_present = true;
  }
  if (trace_triggers_) ConvertMessage(msg::MSG_INFO, "%s", trace.c_str());

  if (!naming_present) new_values.emplace(naming_attribute, naming_value);
  old_values.emplace(naming_attribute, !naming_present && !naming_value.empty() ? naming_value : "dummyObject");

  if (!def) {
    Report(context, IDS_NO_CLASS_FOR_INTERCEPT);
    return std::string();
  }

  std::unique_ptr<LDAPObjectNode> root;
  std::string object_path;
  if (def->IsTopLevel()) {
    root = std::make_unique<LDAPObjectNode>(type);
    if (add_message) root->SetOpType(NODE_OP_ADD);
    else if (delete_message) root->SetOpType(NODE_OP_DELETED);
    else if (message.operation() == OP_MODIFY) root->SetOpType(NODE_OP_MODIFY);
  } else if (add_message) {
    std::string parent_dn, parent_path;
    if (!CCLDAP::ParentDn(dn, &parent_dn)) return std::string();
    root.reset(ReadObjectByDN(parent_dn, &parent_path));
    object_path = LeafPath(parent_path, def->FormatNodeName(new_values));
  } else {
    root.reset(ReadObjectByDN(dn, &object_path));
  }
  if (!root) {
    Report(context, IDS_NO_ACCESS_OBJECT);
    return std::string();
  }
  if (delete_message) root->SetOpType(NODE_OP_DELETED);

  auto set_leaf = [&](const std::string& path, const std::string& value, const std::string& old_value,
                      const char* op_type) {
    root->SetValue(path, value);
    root->SetOldValue(path, old_value);
    if (op_type) root->SetValue(path + ".opType", op_type);
  };

  for (const TriggerAttribute& attribute : message.attributes()) {
    if (!attribute.name) break;
    const std::string name = attribute.name;
    if (class_mapping_.IsIgnored(name)) continue;
    std::string path = LeafPath(object_path, name);
    const std::string first_new = FirstValue(attribute.newValues);
    const std::string first_old = FirstValue(attribute.oldValues);
    const bool has_old = HasValue(attribute.oldValues);
    const int mod = attribute.modType;
    const bool add_or_replace = mod == 0 || mod == 2;

    if (IEquals(path, kVdnName1)) {
      if (first_new.empty()) continue;
      std::array<std::string, VDNNativeName::kParts> parts;
      VDNNativeName::SplitToParts(first_new, parts);
      if (mod == 1) {
        for (int i = 0; i < VDNNativeName::kParts; ++i) {
          root->SetValue("korvVDNNativeName" + std::to_string(i + 1), parts[i]);
        }
        root->SetValue(std::string(kVdnName1) + ".opType", "DELETED");
      } else if (add_or_replace || IsMandatoryAttribute(kVdnName1)) {
        const char* op = add_or_replace ? (has_old ? "MODIFY" : "ADD") : nullptr;
        set_leaf(kVdnName1, parts[0], first_old, op);
        for (int i = 1; i < VDNNativeName::kParts; ++i) {
          set_leaf("korvVDNNativeName" + std::to_string(i + 1), parts[i], "N/A", nullptr);
        }
      }
      continue;
    }

    if (def->ShortFormat()) {
      const bool entry_id = path.find("korvEntryID") != std::string::npos;
      const bool korvid = path.find("korvid") != std::string::npos;
      if (!entry_id && !korvid) continue;
      if (entry_id && !korvid) path = path.substr(path.rfind('.') + 1);
    }
    if (add_or_replace) {
      const bool modify = has_old || (!def->ShortFormat() && def->ChildClassAlwaysDoMod());
      set_leaf(path, first_new, first_old, modify ? "MODIFY" : "ADD");
    } else if (mod == 1) {
      root->SetValue(path, first_old);
      root->SetValue(path + ".opType", "DELETED");
    } else if (def->ShortFormat() || IsMandatoryAttribute(path)) {
      set_leaf(path, first_new, first_old, nullptr);
    }
  }
  if (!naming_present) root->SetValue(LeafPath(object_path, naming_attribute), naming_value);

  const bool exempt = IsExemptAccount(user);
  if (def->IsTopLevel() && !exempt) {
    const std::string container = def->BuildRootDN(old_values);
    if (container.empty()) {
      ConvertMessage(msg::MSG_ERROR, IDS_NO_ROOT_PATH, dn.c_str());
      context.Set("DSMErrType", "DSM");
      context.Set("_message", FormatText(IDS_NO_ROOT_PATH, dn.c_str()));
      return std::string();
    }
    std::unique_ptr<LDAPEntry> entry = def->CreateEntry(old_values, container);
    if (!entry) {
      Report(context, IDS_NO_ACCESS_OBJECT);
      return std::string();
    }
    if (!agent_store_->TestAccess(entry.get(), root->GetOpType(), context)) {
      if (context.Get("_message").empty()) {
        context.Set("DSMErrType", "LDAP");
        context.Set("_message", "The user " + user + " may not make this change");
      }
      return std::string();
    }
  }

  auto notification = std::make_unique<CContext>();
  notification->Set("_originator", user);
  notification->Set("clientNumber", client_number);
  notification->Set(kClientConnectorKey, context.Get(kClientConnectorKey));
  notification_pending_ = true;
  const long tid = Notify(MT_CHANGE, root.release(), notification.release());
  if (tid < 0) {
    notification_pending_ = false;
    context.Set("DSMErrType", "DSM");
    context.Set("_message", "The change could not be handed to the gateway");
    return std::string();
  }
  last_tid_ = std::to_string(tid);
  // The listener reads the host's number here; vectors answer "1" instead.
  context.Set("_tid", last_tid_);
  return last_tid_;
}

}  // namespace nim::ldap

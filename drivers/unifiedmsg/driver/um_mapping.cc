// The unified-messaging driver's mapping between change nodes and
// messaging-directory entries: writes (UpdateObject, ApplyNode), reads for
// a query or an add's read-back (QueryObject, SearchToNode), for a full
// synchronisation (ListDNs, NodeFromDN) and for the poller
// (ReadChangedObject).

#include <ldap.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "client/ccldap_message.h"
#include "client/ccldap_search.h"
#include "client/ldap_dn.h"
#include "client/ldap_entry.h"
#include "client/ldap_result_code.h"
#include "driver/ldap_messages.h"
#include "driver/tsl_msg_driver.h"
#include "driver/um_messages.h"
#include "driver/vdn_native_name.h"
#include "protocol/messenger.h"
#include "protocol/node_children.h"
#include "protocol/second_entry.h"
#include "protocol/string_table.h"
#include "text/ascii_case.h"

using nim::protocol::CContext;
using nim::protocol::CNode;
using nim::protocol::CNodeList;
using nim::protocol::ConvertMessage;
using nim::protocol::DSE_CONNECTION;
using nim::protocol::DSProtocolException;
using nim::protocol::DSProtocolResult;
using nim::protocol::DSProtocolStatus;
using nim::protocol::ForEachChild;
using nim::protocol::DS_ALREADY_EXISTS;
using nim::protocol::DS_FAILURE;
using nim::protocol::DS_IGNORED;
using nim::protocol::DS_NOT_FOUND;
using nim::protocol::DS_SUCCESS;
using nim::protocol::MT_CHANGE;
using nim::protocol::NODE_ARRAY;
using nim::protocol::NODE_LEAF;
using nim::protocol::NODE_OP_ADD;
using nim::protocol::NODE_OP_DELETED;
using nim::protocol::NODE_OP_MODIFY;
using nim::protocol::NODE_OP_NONE;
using nim::protocol::NODE_OP_SYNCH;
using nim::protocol::_LS;
namespace msg = nim::protocol::msg;

namespace nim::um {

using nim::ldap::LDAPEntry;
using nim::ldap::LDAPObjectDef;
using nim::ldap::LDAPValueMap;
using nim::text::IEquals;
namespace CCLDAP = nim::ldap::CCLDAP;
using namespace nim::ldap::messages;

namespace {

constexpr char kVdnFamily[] = "korvVDNNativeName";
constexpr int kListingPageSize = 500;
// The record kind of a refused move in the moves file.
constexpr char kMoveRecord = 'M';

// A value as a filter assertion value (RFC 4515): "*", parentheses,
// backslash and NUL escaped, so a value never widens the filter.
std::string EscapeFilterValue(const std::string& value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : value) {
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == 0) {
      out += '\\';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool IsTombstone(const TslMsgStore::ReadResult& read) {
  for (size_t i = 0; i < read.names.size(); ++i) {
    if (IEquals(read.names[i], "umTombstone") && read.values[i] == "1") return true;
  }
  return false;
}

// The first value of an attribute as read ("" when the entry lacks it).
std::string ValueOf(const TslMsgStore::ReadResult& read, const std::string& name) {
  for (size_t i = 0; i < read.names.size(); ++i) {
    if (IEquals(read.names[i], name)) return read.values[i];
  }
  return std::string();
}

LDAPValueMap ValuesOf(const TslMsgStore::ReadResult& read) {
  LDAPValueMap values;
  for (size_t i = 0; i < read.names.size(); ++i) values.emplace(read.names[i], read.values[i]);
  return values;
}

// Where a ring of moves sets a subscriber aside while the others move: a
// number no mailbox takes, as mailbox numbers are digits.
std::string SetAsideNumber(const std::string& from) { return "moving " + from; }

// The number a change of a top-level object names: its own, or, when it
// takes the number away, the one it carries as replaced (*removed then
// set); empty when it names none.
std::string NamedNumber(CNode* node, const LDAPValueMap& values, const LDAPObjectDef& def, bool* removed) {
  *removed = false;
  const auto key = values.find(def.DNAttr());
  if (key != values.end() && !key->second.empty()) return key->second;
  int status = 0;
  const std::string old_key = node->GetOldValue(def.DNAttr(), &status);
  if (status != nim::protocol::kNodeStatusOk || old_key.empty()) return std::string();
  *removed = true;
  return old_key;
}

}  // namespace

bool TslMsgDriver::IsObjectNode(const CNode* node) const {
  return node->GetType() != NODE_LEAF && class_mapping_.FindClass(node->GetName()) != nullptr;
}

DSProtocolResult TslMsgDriver::UpdateObject(CNode* node, int operation, CContext& context) {
  try {
    return ApplyNode(node, operation, context, std::string());
  } catch (...) {
    ConvertMessage(msg::MSG_INFO, "****** Exception in UpdateObject occured - update failed ******");
    return DS_FAILURE;
  }
}

// What one change asks of one entry, worked out step by step by ApplyNode
// and the function of its case.
struct TslMsgDriver::EntryWrite {
  const LDAPObjectDef* def = nullptr;
  LDAPValueMap values;
  bool replicate = false;
  // The person the change names, and the name it replaces ("" for none).
  std::string name;
  std::string former_name;
  std::string container;
  std::unique_ptr<LDAPEntry> entry;
  std::string dn;
  int op = NODE_OP_NONE;
  // Where a moved entry stood: removed once the write under the new number succeeded.
  std::string renamed_from;
  // The number a move or a removal leaves free.
  std::string freed;
  // A Replicate write deletes the entry first: what stood there comes back when it fails.
  bool replaced = false;
  std::vector<TslMsgStore::StoredEntry> snapshot;
  // Whether the change marks any value as changed (it carries the value it
  // replaces, or adds or removes it), and the plain values it leaves as its
  // store held them: those never overwrite a newer one here.
  bool marks_any = false;
  std::vector<std::string> unmarked;
  // The values the change carries where the entry's newer one stays: what
  // the other stores still hold, remembered as the entry's known values so
  // that the newer one is reported to them as a change of those.
  LDAPValueMap others_hold;
};

DSProtocolResult TslMsgDriver::ApplyNode(CNode* node, int operation, CContext& context, const std::string& root) {
  const std::string& type = node->GetName();
  if (node->GetType() == NODE_ARRAY) return ApplyEach(node, operation, context, root);
  EntryWrite w;
  w.def = class_mapping_.FindClass(type);
  if (!w.def) return Report(context, IDS_NO_CLASS_DEFINITION, type.c_str());
  const LDAPObjectDef& def = *w.def;
  const int node_op = node->GetOpType();
  CollectValues(node, def, &w);

  // A change that takes the person's number away (it carries the number
  // it replaces, and none) removes his subscriber there.
  bool number_removed = false;
  if (def.IsTopLevel() && root.empty()) {
    const bool removal = node_op == NODE_OP_DELETED || (node_op == NODE_OP_NONE && operation == NODE_OP_DELETED);
    const std::string number = NamedNumber(node, w.values, def, &number_removed);
    if (number.empty() || (removal && number_removed)) return WithoutNumber(w.values, def, type, context);
    if (number_removed) {
      ConvertMessage(msg::MSG_INFO, "\"%s\" has no %s any more: his subscriber at %s is removed", w.name.c_str(),
                     def.DNAttr().c_str(), number.c_str());
      w.values[def.DNAttr()] = number;
    }
  }

  // A root naming an attribute the object lacks gives no root, never one level too high.
  w.container = root.empty() ? def.BuildRootDN(w.values) : root;
  if (w.container.empty()) return Report(context, IDS_NO_ROOT, type.c_str());
  w.entry = def.CreateEntry(w.values, w.container);
  if (!w.entry) return Report(context, IDS_NO_DN_ATTRIBUTE, type.c_str());
  w.dn = w.entry->GetDN();

  w.op = node_op;
  if (w.op == NODE_OP_NONE) w.op = (operation == 0 || operation == NODE_OP_SYNCH) ? 0 : operation;
  if (number_removed) w.op = NODE_OP_DELETED;

  std::optional<DSProtocolResult> settled;
  if (def.IsTopLevel() && (w.op == NODE_OP_MODIFY || w.op == NODE_OP_ADD) && !w.replicate) {
    settled = PrepareMove(node, w, context);
  }
  if (!settled && w.renamed_from.empty() && (w.op == NODE_OP_ADD || w.op == NODE_OP_MODIFY)) {
    settled = PrepareWrite(w, context);
  }
  if (settled) return *settled;
  if (w.op < NODE_OP_ADD || w.op > NODE_OP_DELETED) return Report(context, IDS_UNKNOWN_OPTYPE, w.op);
  if (w.op == NODE_OP_DELETED && def.IsTopLevel() && !w.name.empty()) {
    if (const std::optional<DSProtocolResult> refused = PrepareRemoval(w, context)) return *refused;
  }
  return WriteEntry(node, w, context);
}

bool TslMsgDriver::NumbersOf(const LDAPObjectDef& def, const std::string& container, const std::string& name,
                             std::vector<std::string>* numbers, std::string* said) {
  numbers->clear();
  std::vector<TslMsgStore::ReadResult> own;
  int code = 0;
  if (!store_->SearchAll(container, "(cn=" + EscapeFilterValue(name) + ")", &own, &code) &&
      code != CCLDAP::kNoSuchObject) {
    if (CCLDAP::IsConnectionLost(code)) connection_state_ = DSProtocolStatus::CONN_CLOSED;
    *said = "whether the messaging system holds a subscriber of his name could not be read (" +
            CCLDAP::ResultCodeText(code) + ")";
    return false;
  }
  for (const TslMsgStore::ReadResult& r : own) {
    if (!IsTombstone(r) && !ValueOf(r, def.DNAttr()).empty()) numbers->push_back(ValueOf(r, def.DNAttr()));
  }
  std::string listed;
  for (const std::string& n : *numbers) listed += (listed.empty() ? "" : ", ") + n;
  *said = numbers->empty() ? "the messaging system holds no subscriber of his name"
                           : "the messaging system holds a subscriber of his name at " + listed;
  return true;
}

DSProtocolResult TslMsgDriver::WithoutNumber(const LDAPValueMap& values, const LDAPObjectDef& def,
                                             const std::string& type, CContext& context) {
  // A subscriber is its number: a change that names none can never be
  // written and is no fault of the messaging system, so it is answered as
  // ignored, neither kept nor offered again, naming the person and where
  // the messaging system holds subscribers of his name.
  const auto cn = values.find("cn");
  const bool named = cn != values.end() && !cn->second.empty();
  const std::string who = named ? "\"" + cn->second + "\"" : "A " + type;
  const std::string container = def.BuildRootDN(values);
  std::string found = "nothing is written";
  std::vector<std::string> numbers;
  std::string said;
  if (named && !container.empty()) {
    const bool read = NumbersOf(def, container, cn->second, &numbers, &said);
    found = read && numbers.empty() ? said : "nothing is written; " + said + (read ? ", left as it is" : "");
  }
  const std::string text = who + " has no " + def.DNAttr() + " in this change: " + found;
  context.Set("_message", text.c_str());
  ConvertMessage(msg::MSG_WARNING, "%s", text.c_str());
  return DS_IGNORED;
}

DSProtocolResult TslMsgDriver::ApplyEach(CNode* node, int operation, CContext& context, const std::string& root) {
  // Every element is written: one that fails does not keep its siblings out.
  DSProtocolResult result = DS_SUCCESS;
  bool failed = false;
  ForEachChild(node, [&](CNode* child) {
    result = ApplyNode(child, operation, context, root);
    failed = failed || result == DS_FAILURE;
    return true;
  });
  return failed ? DS_FAILURE : result;
}

void TslMsgDriver::CollectValues(CNode* node, const LDAPObjectDef& def, EntryWrite* w) {
  const int node_op = node->GetOpType();
  nim::ldap::VDNNativeName vdn;
  ForEachChild(node, [&](CNode* child) {
    if (IsObjectNode(child)) return true;
    const std::string& child_name = child->GetName();
    const std::string value = child->GetValue("");
    if (IEquals(child_name, "Replicate")) {
      w->replicate = IEquals(value, "true");
      return true;
    }
    if (IEquals(child_name, "nodeID") && node_op == NODE_OP_MODIFY) return true;
    int old_status = 0;
    const std::string old_value = child->GetOldValue("", &old_status);
    if (child->GetOpType() == NODE_OP_ADD || child->GetOpType() == NODE_OP_DELETED ||
        (old_status == nim::protocol::kNodeStatusOk && !old_value.empty() && old_value != value)) {
      w->marks_any = true;
    } else if (!IEquals(child_name, def.DNAttr()) && !IEquals(child_name, "cn") &&
               !IEquals(child_name, kPasswordAttribute)) {
      w->unmarked.push_back(child_name);
    }
    if (child->GetOpType() == NODE_OP_DELETED && !IEquals(child_name, def.DNAttr())) {
      w->values[child_name] = std::string();
      return true;
    }
    const size_t family = child_name.find(kVdnFamily);
    if (family != std::string::npos && !IEquals(child_name, "korvVDNNativeNameScripts")) {
      const std::string suffix = child_name.substr(family + sizeof(kVdnFamily) - 1);
      if (suffix.size() == 1 && suffix[0] >= '1' && suffix[0] <= '5') {
        vdn.AppendPart(suffix[0] - '0', value);
        if (suffix[0] == '5') {
          vdn.ConvertHexToUtf8();
          if (!vdn.Converted().empty()) {
            w->values["korvVDNNativeName1"] = vdn.Converted();
            ConvertMessage(msg::MSG_INFO,
                           "**korvathStation.korvVDNNativeName[1-5] Converted from Hex to UTF-8. Check LDAP for "
                           "UTF-8 value. New value stored in korvathStation.korvVDNNativeName1**\n");
          }
        }
      }
      return true;
    }
    w->values[child_name] = value;
    return true;
  });
  const auto cn = w->values.find("cn");
  if (cn != w->values.end()) w->name = cn->second;
  int status = 0;
  const std::string former = node->GetOldValue("cn", &status);
  if (status == nim::protocol::kNodeStatusOk && former != w->name) w->former_name = former;
}

bool TslMsgDriver::IsHis(const TslMsgStore::ReadResult& read, const EntryWrite& w) {
  // A change that names nobody, or an entry that bears no name, cannot
  // tell.
  if (w.name.empty() || ValueOf(read, "cn").empty()) return true;
  return IsCalled(read, w.name) || (!w.former_name.empty() && IsCalled(read, w.former_name));
}

std::optional<DSProtocolResult> TslMsgDriver::PrepareWrite(EntryWrite& w, CContext& context) {
  const LDAPObjectDef& def = *w.def;
  int code = 0;
  const bool exists = store_->EntryExists(w.dn, &code, LDAP_SCOPE_BASE);
  TslMsgStore::ReadResult holder;
  int holder_code = 0;
  if (exists && def.IsTopLevel() && !store_->ReadEntry(w.dn, &holder, &holder_code)) {
    // Whose the entry is cannot be told: nothing is written over it.
    if (CCLDAP::IsConnectionLost(holder_code)) connection_state_ = DSProtocolStatus::CONN_CLOSED;
    return DS_FAILURE;
  }
  if (exists && def.IsTopLevel() && !IsTombstone(holder) && !IsHis(holder, w)) {
    // The number is another person's: writing this one's values there
    // would take over that person's subscriber (and what hangs on it).
    std::vector<std::string> numbers;
    std::string said;
    NumbersOf(def, w.container, w.name, &numbers, &said);
    const std::string text = "\"" + w.name + "\" cannot be written at " + w.dn + ": \"" + ValueOf(holder, "cn") +
                             "\" holds that number; the messaging directory keeps \"" + ValueOf(holder, "cn") +
                             "\", and for \"" + w.name + "\" " + said;
    context.Set("DSMErrType", "DSM");
    context.Set("_message", text.c_str());
    ConvertMessage(msg::MSG_WARNING, "%s", text.c_str());
    return DS_ALREADY_EXISTS;
  }
  if (!exists && code == CCLDAP::kNoSuchObject && def.IsTopLevel() && !w.name.empty()) {
    // Nothing stands at the number, but he may at another: a change that
    // names a new number without the one it replaces (a value deleted in
    // the directory, a synchronisation) would make him a second subscriber.
    std::vector<std::string> numbers;
    std::string said;
    if (!NumbersOf(def, w.container, w.name, &numbers, &said)) return DS_FAILURE;
    if (nim::protocol::WhenHeldElsewhere(false, numbers.size(), false) == nim::protocol::HeldElsewhere::kRefuse) {
      const std::string text = "\"" + w.name + "\" cannot be written at " + w.dn + ": " + said + ", and " +
                               nim::protocol::NoSecondEntryText(false, "subscriber");
      context.Set("DSMErrType", "DSM");
      context.Set("_message", text.c_str());
      ConvertMessage(msg::MSG_WARNING, "%s", text.c_str());
      return DS_ALREADY_EXISTS;
    }
  }
  if (exists && def.IsTopLevel() && !w.replicate && !IsTombstone(holder) && KeepNewerValues(holder, w, &w.values)) {
    w.entry = def.CreateEntry(w.values, w.container);
    if (!w.entry) return Report(context, IDS_NO_DN_ATTRIBUTE, def.TypeName().c_str());
  }
  if (def.IsTopLevel() && w.replicate && w.op == NODE_OP_MODIFY) {
    if (store_->ReplaceIfExists(w.dn, context, &w.snapshot) != 0) {
      connection_state_ = DSProtocolStatus::CONN_CLOSED;
      return DS_FAILURE;
    }
    w.replaced = true;
    w.op = NODE_OP_ADD;
    return std::nullopt;
  }
  if (code == CCLDAP::kNoSuchObject && w.op == NODE_OP_MODIFY) w.op = NODE_OP_ADD;
  if (exists && w.op == NODE_OP_ADD) w.op = NODE_OP_MODIFY;
  return std::nullopt;
}

std::optional<DSProtocolResult> TslMsgDriver::PrepareMove(CNode* node, EntryWrite& w, CContext& context) {
  // A change of the naming attribute (a subscriber given a new number)
  // carries the value it replaces; the host may have made it an ADD, as
  // nothing stands under the new value. The entry under the old value is
  // written anew under the new one, with what the change leaves out taken
  // from it, and removed once that succeeded: one entry remains, never none.
  // A new value another entry holds is refused: the change would overwrite
  // that entry with this one's values.
  const LDAPObjectDef& def = *w.def;
  int status = 0;
  const std::string old_key = node->GetOldValue(def.DNAttr(), &status);
  const auto key = w.values.find(def.DNAttr());
  if (status != nim::protocol::kNodeStatusOk || old_key.empty() || key == w.values.end() ||
      IEquals(old_key, key->second)) {
    return std::nullopt;
  }
  LDAPValueMap old_values = w.values;
  old_values[def.DNAttr()] = old_key;
  const std::unique_ptr<LDAPEntry> old_entry = def.CreateEntry(old_values, w.container);
  TslMsgStore::ReadResult before;
  TslMsgStore::ReadResult holder;
  int code = 0;
  int holder_code = 0;
  const bool read_old = old_entry && store_->ReadEntry(old_entry->GetDN(), &before, &code);
  const bool removed_at_old = read_old && IsTombstone(before);
  // The entry at the old number moves only when it is his: after a ring of
  // moves, another subscriber may hold that number, and a change delivered
  // again must not move or remove that one.
  bool has_old = read_old && !removed_at_old && IsHis(before, w);
  // A ring of moves cut short (the process ended midway) may have left
  // him set aside: his move goes on from there.
  bool was_set_aside = false;
  if (!has_old && !w.name.empty()) {
    LDAPValueMap aside_values = w.values;
    aside_values[def.DNAttr()] = SetAsideNumber(old_key);
    const std::unique_ptr<LDAPEntry> aside_entry = def.CreateEntry(aside_values, w.container);
    TslMsgStore::ReadResult aside;
    int aside_code = 0;
    if (aside_entry && store_->ReadEntry(aside_entry->GetDN(), &aside, &aside_code) && !IsTombstone(aside) &&
        IsHis(aside, w)) {
      ConvertMessage(msg::MSG_WARNING, "\"%s\" was found set aside at %s: his move from %s to %s goes on from there",
                     w.name.c_str(), aside.dn.c_str(), old_key.c_str(), key->second.c_str());
      before = aside;
      has_old = true;
      was_set_aside = true;
    } else if (CCLDAP::IsConnectionLost(aside_code)) {
      code = aside_code;
    }
  }
  bool taken = store_->ReadEntry(w.dn, &holder, &holder_code);
  if (CCLDAP::IsConnectionLost(code) || CCLDAP::IsConnectionLost(holder_code)) {
    connection_state_ = DSProtocolStatus::CONN_CLOSED;
    return DS_FAILURE;
  }
  bool removal_reported = false;
  if (removed_at_old && !taken && !before.id.empty()) {
    std::lock_guard<std::mutex> hold(known_lock_);
    removal_reported = known_.find(before.id) == known_.end();
  }
  if (removal_reported) {
    // The messaging system removed the subscriber at the old number, and
    // that removal has gone to the directory, which drops the person
    // with it: a new subscriber at the new number would outlive him.
    const std::string who = !w.name.empty() ? w.name : ValueOf(before, "cn");
    const std::string text = "\"" + who + "\" cannot move from " + old_key + " to " + key->second +
                             ": he was removed at " + old_key +
                             " on the messaging system, and that removal has gone to the directory; a store "
                             "that made the move already may keep him at " + key->second;
    context.Set("DSMErrType", "DSM");
    context.Set("_message", text.c_str());
    ConvertMessage(msg::MSG_WARNING, "%s", text.c_str());
    return DS_NOT_FOUND;
  }
  // Where his move starts: the number the change replaces, or where his
  // entry stands when the messaging system moved him meanwhile.
  std::string from = old_key;
  if (!has_old && !w.name.empty()) {
    // His entry is not at the number the change replaces. A second
    // subscriber would double him; yet two people may share a name, so the
    // one live subscriber of his name is his only when a move of his from
    // there was refused here and recorded: then he goes to the number the
    // change gives. A subscriber tied to him by its name alone (the
    // messaging system's own namesake, or him moved there meanwhile) stays
    // as it is, with a warning.
    std::vector<TslMsgStore::ReadResult> own;
    int own_code = 0;
    if (!store_->SearchAll(w.container, "(cn=" + EscapeFilterValue(w.name) + ")", &own, &own_code) &&
        own_code != CCLDAP::kNoSuchObject) {
      if (CCLDAP::IsConnectionLost(own_code)) connection_state_ = DSProtocolStatus::CONN_CLOSED;
      return DS_FAILURE;
    }
    own.erase(std::remove_if(own.begin(), own.end(),
                             [&](const TslMsgStore::ReadResult& r) {
                               return IsTombstone(r) || ValueOf(r, def.DNAttr()).empty();
                             }),
              own.end());
    bool refused_here = false;
    bool moved_there = false;
    if (own.size() == 1) {
      std::lock_guard<std::mutex> hold(moves_lock_);
      const auto refused = refused_moves_.find(w.name);
      refused_here = refused != refused_moves_.end() && IEquals(refused->second.from, ValueOf(own.front(), def.DNAttr()));
    }
    // Or the messaging system moved that very entry (known by its lasting
    // id) away from the number the change replaces.
    if (own.size() == 1 && !refused_here) moved_there = MovedFrom(own.front(), old_key);
    const nim::protocol::HeldElsewhere verdict =
        nim::protocol::WhenHeldElsewhere(true, own.size(), refused_here || moved_there);
    if (taken) {
      // Another holds the number the change gives: his move waits there
      // from where he stands, as any refused move does, so that the move
      // that closes a ring of them (his and the holder's crossing a move
      // the messaging system made) moves him too.
      if (verdict == nim::protocol::HeldElsewhere::kMove && !IEquals(ValueOf(own.front(), def.DNAttr()), key->second)) {
        before = own.front();
        has_old = true;
        from = ValueOf(own.front(), def.DNAttr());
      }
    } else if (verdict == nim::protocol::HeldElsewhere::kRefuse) {
      const std::string held =
          own.size() == 1 ? "a subscriber of his name at " + ValueOf(own.front(), def.DNAttr())
                          : std::string("more than one subscriber of his name");
      const std::string text = "\"" + w.name + "\" cannot move from " + old_key + " to " + key->second +
                               ": the messaging directory holds " + held + ", none at " + old_key + "; " +
                               nim::protocol::NoSecondEntryText(true, "subscriber", own.size() != 1);
      context.Set("DSMErrType", "DSM");
      context.Set("_message", text.c_str());
      ConvertMessage(msg::MSG_WARNING, "%s", text.c_str());
      return DS_ALREADY_EXISTS;
    } else if (verdict == nim::protocol::HeldElsewhere::kMove) {
      const std::string at = ValueOf(own.front(), def.DNAttr());
      std::string moved;
      if (!MoveEntry(def, w.container, own.front(), key->second, &moved)) {
        ConvertMessage(msg::MSG_ERROR, "\"%s\" could not move from %s to %s", w.name.c_str(), at.c_str(),
                       key->second.c_str());
        return DS_FAILURE;
      }
      {
        std::lock_guard<std::mutex> hold(moves_lock_);
        if (refused_moves_.erase(w.name) != 0) KeepMovesLocked();
      }
      if (refused_here) {
        ConvertMessage(msg::MSG_WARNING, "\"%s\" stayed at %s when his move to %s was refused: his subscriber moves "
                       "from there to %s, the number the change gives", w.name.c_str(), at.c_str(), old_key.c_str(),
                       key->second.c_str());
      } else {
        ConvertMessage(msg::MSG_WARNING, "\"%s\" was moved from %s to %s on the messaging system: his subscriber moves "
                       "from there to %s, the number the directory gives him", w.name.c_str(), old_key.c_str(),
                       at.c_str(), key->second.c_str());
      }
      // The rest of the change is written on him where he stands now.
      return std::nullopt;
    }
  }
  if (taken) {
    // The entry under the new value is this one's own when it is his (or
    // the old entry's): a change delivered again, or a move whose removal
    // of the old entry failed, which is finished now.
    const std::string name = !w.name.empty() ? w.name : has_old ? ValueOf(before, "cn") : std::string();
    const std::string holder_name = ValueOf(holder, "cn");
    EntryWrite mover;
    mover.name = name;
    mover.former_name = w.former_name;
    const bool holds_his = !name.empty() && IsHis(holder, mover);
    std::string set_aside;
    if (!name.empty() && !holds_his && has_old) {
      set_aside = SetAsideForRing(def, w.container, name, before, from, key->second);
    }
    if (!set_aside.empty()) {
      // The ring has moved on and freed the number: the mover's own move
      // goes on from where it was set aside.
      if (!store_->ReadEntry(set_aside, &before)) {
        ConvertMessage(msg::MSG_ERROR, "\"%s\" was set aside at %s to move to %s, but cannot be read there",
                       name.c_str(), set_aside.c_str(), key->second.c_str());
        return DS_FAILURE;
      }
      taken = false;
    } else if (!holds_his) {
      std::string who = holder_name.empty() ? holder.dn.empty() ? w.dn : holder.dn : "\"" + holder_name + "\"";
      // A subscriber removed on the messaging system keeps his entry there
      // (its removal is reported from it): the number stays his.
      if (IsTombstone(holder)) who = "the entry of " + who + ", removed on the messaging system,";
      const std::string what = name.empty() ? def.DNAttr() : "\"" + name + "\"";
      Report(context, IDS_NUMBER_TAKEN, what.c_str(), from.c_str(), key->second.c_str(), who.c_str());
      if (was_set_aside && (!read_old || removed_at_old)) {
        // He waits at his old number, as before the ring began.
        std::string back;
        if (!MoveEntry(def, w.container, before, old_key, &back)) {
          ConvertMessage(msg::MSG_ERROR, "\"%s\" stays set aside at %s: he could not go back to %s", name.c_str(),
                         before.dn.c_str(), old_key.c_str());
          return DS_ALREADY_EXISTS;
        }
      } else if (was_set_aside) {
        ConvertMessage(msg::MSG_ERROR, "\"%s\" stays set aside at %s: %s is taken meanwhile", name.c_str(),
                       before.dn.c_str(), old_key.c_str());
        return DS_ALREADY_EXISTS;
      }
      if (!name.empty() && has_old) {
        std::lock_guard<std::mutex> hold(moves_lock_);
        refused_moves_[name] = RefusedMove{name, from, key->second};
        KeepMovesLocked();
      }
      // Another person holds the number: the move is refused for what
      // the store holds, not for the device's health, so it is not kept
      // to be offered again, and the person's later changes go on.
      return DS_ALREADY_EXISTS;
    }
    if (taken && has_old && !store_->DeleteSubtree(before.dn.empty() ? old_entry->GetDN() : before.dn)) {
      ConvertMessage(msg::MSG_ERROR, "%s holds the change, but %s, whose value it replaces, could not be removed",
                     w.dn.c_str(), old_entry->GetDN().c_str());
      return DS_FAILURE;
    }
  }
  if (!taken && has_old) {
    LDAPValueMap merged = w.values;
    KeepNewerValues(before, w, &merged);
    AddKeptValues(def, before, &merged);
    std::unique_ptr<LDAPEntry> moved = def.CreateEntry(merged, w.container);
    if (moved && moved->GetDN() == w.dn) {
      w.entry = std::move(moved);
      w.renamed_from = before.dn.empty() ? old_entry->GetDN() : before.dn;
      if (w.renamed_from == old_entry->GetDN()) w.freed = old_key;
      w.op = NODE_OP_ADD;
    }
  }
  return std::nullopt;
}

std::optional<DSProtocolResult> TslMsgDriver::PrepareRemoval(EntryWrite& w, CContext& context) {
  // A removal that names the subscriber deletes only that subscriber's
  // entry: the number may have passed to another (a renumbering refused
  // here, a removal delivered late). The person's own subscriber may stand
  // at another number (his move onto this one was refused): the one live
  // subscriber of his name is his when that refused move is recorded here.
  // Two people may share a name, so one tied to him by its name alone is
  // never removed with him (*named_only set, for the warning). Null when
  // there is not exactly one so tied; *lost when the search lost the
  // connection.
  const LDAPObjectDef& def = *w.def;
  std::string named_only;
  auto own_subscriber = [&](bool* lost) -> std::unique_ptr<LDAPEntry> {
    std::vector<TslMsgStore::ReadResult> own;
    int own_code = 0;
    if (!store_->SearchAll(w.container, "(cn=" + EscapeFilterValue(w.name) + ")", &own, &own_code) &&
        CCLDAP::IsConnectionLost(own_code)) {
      *lost = true;
      return nullptr;
    }
    own.erase(std::remove_if(own.begin(), own.end(), [](const TslMsgStore::ReadResult& r) { return IsTombstone(r); }),
              own.end());
    if (own.size() != 1 || ValueOf(own.front(), def.DNAttr()).empty()) return nullptr;
    bool refused_here = false;
    {
      std::lock_guard<std::mutex> hold(moves_lock_);
      const auto refused = refused_moves_.find(w.name);
      refused_here = refused != refused_moves_.end() && IEquals(refused->second.from, ValueOf(own.front(), def.DNAttr()));
    }
    const auto named_number = w.values.find(def.DNAttr());
    if (!refused_here &&
        !MovedFrom(own.front(), named_number == w.values.end() ? std::string() : named_number->second)) {
      named_only = own.front().dn;
      return nullptr;
    }
    LDAPValueMap own_values = w.values;
    own_values[def.DNAttr()] = ValueOf(own.front(), def.DNAttr());
    return def.CreateEntry(own_values, w.container);
  };
  TslMsgStore::ReadResult holder;
  int code = 0;
  bool lost = false;
  if (store_->ReadEntry(w.dn, &holder, &code)) {
    if (IsHis(holder, w)) return std::nullopt;
    const std::string holder_name = ValueOf(holder, "cn");
    std::unique_ptr<LDAPEntry> own_entry = own_subscriber(&lost);
    if (lost) {
      connection_state_ = DSProtocolStatus::CONN_CLOSED;
      return DS_FAILURE;
    }
    if (!own_entry && !named_only.empty()) {
      ConvertMessage(msg::MSG_WARNING, "%s holds \"%s\", not \"%s\"; a subscriber named \"%s\" stands at %s, but %s",
                     w.dn.c_str(), holder_name.c_str(), w.name.c_str(), w.name.c_str(), named_only.c_str(),
                     nim::protocol::NameAloneText("subscriber").c_str());
    }
    if (!own_entry) return Report(context, IDS_NOT_ITS_ENTRY, w.dn.c_str(), holder_name.c_str(), w.name.c_str());
    ConvertMessage(msg::MSG_WARNING, "%s holds \"%s\", not \"%s\": the removal deletes \"%s\" at %s instead",
                   w.dn.c_str(), holder_name.c_str(), w.name.c_str(), w.name.c_str(), own_entry->GetDN().c_str());
    w.entry = std::move(own_entry);
  } else if (CCLDAP::IsConnectionLost(code)) {
    connection_state_ = DSProtocolStatus::CONN_CLOSED;
    return DS_FAILURE;
  } else if (std::unique_ptr<LDAPEntry> own_entry = own_subscriber(&lost)) {
    // Nobody holds the number: the person's own subscriber goes where
    // it stands.
    ConvertMessage(msg::MSG_WARNING, "Nobody holds %s: the removal deletes \"%s\" at %s", w.dn.c_str(),
                   w.name.c_str(), own_entry->GetDN().c_str());
    w.entry = std::move(own_entry);
  } else if (lost) {
    connection_state_ = DSProtocolStatus::CONN_CLOSED;
    return DS_FAILURE;
  } else if (!named_only.empty()) {
    const std::string text = "Nobody holds " + w.dn + "; a subscriber named \"" + w.name + "\" stands at " +
                             named_only + ", but " + nim::protocol::NameAloneText("subscriber");
    context.Set("DSMErrType", "DSM");
    context.Set("_message", text.c_str());
    ConvertMessage(msg::MSG_WARNING, "%s", text.c_str());
    return DS_NOT_FOUND;
  }
  return std::nullopt;
}

DSProtocolResult TslMsgDriver::WriteEntry(CNode* node, EntryWrite& w, CContext& context) {
  const LDAPObjectDef& def = *w.def;
  // A modify never moves a subscriber to another messaging node.
  if (w.op == NODE_OP_MODIFY) w.entry->GetModifications(false).erase("nodeID");

  DSProtocolResult result = store_->Apply(w.entry.get(), w.op, context);
  if (result == DS_SUCCESS || result == DS_IGNORED) {
    result = DS_SUCCESS;
    ForEachChild(node, [&](CNode* child) {
      if (IsObjectNode(child) && ApplyNode(child, w.op, context, w.dn) == DS_FAILURE) result = DS_FAILURE;
      return true;
    });
  }
  const bool written = result == DS_SUCCESS || result == nim::protocol::DS_SUCCESS_MODIFIED;
  if (written && def.IsTopLevel() && w.op != NODE_OP_DELETED) {
    // The driver's own writes are known too: a later change of the entry
    // on the messaging system is then reported with what it replaces.
    TslMsgStore::ReadResult after;
    if (store_->ReadEntry(w.dn, &after)) Remember(after, def, ValueOf(after, "cn"), &w.others_hold);
  }
  if (!w.renamed_from.empty() && written && !store_->DeleteSubtree(w.renamed_from)) {
    // The new entry is taken back so that the subscriber stays where it
    // was; should that fail too, a retry finds the new entry its own.
    if (store_->DeleteSubtree(w.dn)) {
      ConvertMessage(msg::MSG_ERROR, "%s could not be removed; its move to %s was taken back", w.renamed_from.c_str(),
                     w.dn.c_str());
    } else {
      ConvertMessage(msg::MSG_ERROR, "%s was written, but %s, whose value it replaces, could not be removed",
                     w.dn.c_str(), w.renamed_from.c_str());
    }
    result = DS_FAILURE;
  }
  if (def.IsTopLevel() && (!w.renamed_from.empty() || w.op == NODE_OP_DELETED) && written && result != DS_FAILURE) {
    if (!w.name.empty()) {
      std::lock_guard<std::mutex> hold(moves_lock_);
      if (refused_moves_.erase(w.name) != 0) KeepMovesLocked();
    }
    if (w.op == NODE_OP_DELETED) {
      const std::string removed = w.entry->GetDN();
      const size_t equals = removed.find('=');
      const size_t comma = removed.find(',');
      if (equals != std::string::npos && comma != std::string::npos && comma > equals) {
        w.freed = removed.substr(equals + 1, comma - equals - 1);
      }
    }
    if (!w.freed.empty()) TakeUpFreed(def, w.container, w.freed);
  }
  if (w.replaced && result == DS_FAILURE) {
    // The entry was deleted for this write: what stood there before comes back.
    if (!store_->RestoreSubtree(w.dn, w.snapshot)) {
      ConvertMessage(msg::MSG_ERROR, "Could not put back %s after its replacement failed", w.dn.c_str());
    }
    connection_state_ = DSProtocolStatus::CONN_CLOSED;
  }
  return result;
}

DSProtocolResult TslMsgDriver::QueryObject(CNode* node, CNode*& result, CContext& context, bool mailbox_flag) {
  const std::string& name = node->GetName();
  if (node->GetType() == NODE_ARRAY) return Report(context, IDS_ARRAY_SEARCH, name.c_str());
  const LDAPObjectDef* def = class_mapping_.FindClass(name);
  if (!def) return Report(context, IDS_NO_SCHEMA_DEFINITION, name.c_str());
  LDAPValueMap values;
  std::string mailbox;
  ForEachChild(node, [&](CNode* child) {
    if (IsObjectNode(child)) return true;
    values[child->GetName()] = child->GetValue("");
    if (IEquals(child->GetName(), "MailboxNumber")) mailbox = child->GetValue("");
    return true;
  });
  const std::string root = def->GetRootPath();
  if (root.empty()) return Report(context, IDS_NO_ROOT_PATH, name.c_str());
  if (def->IsTopLevel()) {
    // A change that takes the number away is looked up where it stood.
    bool removed = false;
    const std::string number = NamedNumber(node, values, *def, &removed);
    if (number.empty()) return WithoutNumber(values, *def, name, context);
    values[def->DNAttr()] = number;
  }
  const std::unique_ptr<LDAPEntry> entry = def->CreateEntry(values, root);
  if (!entry) return Report(context, IDS_CANNOT_CREATE_OBJECT, name.c_str());
  if (def->IsTopLevel() && !mailbox_flag) {
    // The look-up of a person finds his subscriber only: another person's
    // at the number is none of his (a change for him is then written as an
    // add, which that entry refuses).
    EntryWrite who;
    const auto cn = values.find("cn");
    if (cn != values.end()) who.name = cn->second;
    int status = 0;
    const std::string former = node->GetOldValue("cn", &status);
    if (status == nim::protocol::kNodeStatusOk) who.former_name = former;
    TslMsgStore::ReadResult holder;
    int holder_code = 0;
    const bool held = !who.name.empty() && store_->ReadEntry(entry->GetDN(), &holder, &holder_code);
    if (held && !IsTombstone(holder) && !IsHis(holder, who)) return DS_NOT_FOUND;
    if (held && IsTombstone(holder) && node->GetOpType() == NODE_OP_ADD) {
      // A subscriber removed on the messaging system keeps his entry
      // there: the add of a person at that number is refused as existing,
      // and he gets no subscriber. Said here, where the number is looked
      // up, as the add itself never runs.
      const std::string holder_name = ValueOf(holder, "cn");
      const std::string whose = holder_name.empty() ? std::string("a subscriber") : "\"" + holder_name + "\"";
      ConvertMessage(msg::MSG_WARNING, "\"%s\" gets no subscriber at %s: the messaging directory keeps the entry of "
                     "%s there, removed on the messaging system, and refuses the add as existing; remove that entry "
                     "there, or give him another number, for him to get one",
                     who.name.c_str(), ValueOf(holder, def->DNAttr()).c_str(), whose.c_str());
    }
  }

  CNode* read = nullptr;
  int code = -1;
  try {
    code = mailbox_flag
               ? SearchToNode(root, read, "(MailboxNumber=" + EscapeFilterValue(mailbox) + ")", LDAP_SCOPE_ONELEVEL)
               : SearchToNode(entry->GetDN(), read, "(objectclass=*)", LDAP_SCOPE_BASE);
  } catch (const CCLDAP::Error&) {
    code = -1;
  }
  if (read && code == CCLDAP::kSuccess) {
    result = read;
    return DS_SUCCESS;
  }
  delete read;
  if (code == CCLDAP::kNoSuchObject) return DS_NOT_FOUND;
  if (CCLDAP::IsConnectionLost(code)) connection_state_ = DSProtocolStatus::CONN_CLOSED;
  return DS_FAILURE;
}

void TslMsgDriver::SetEntryAttributes(CNode* node, const std::string& path_prefix, const std::string& dn,
                                      const TslMsgStore::ReadResult& read, bool apply_ignored) {
  for (size_t i = 0; i < read.names.size(); ++i) {
    if (apply_ignored && class_mapping_.IsIgnored(read.names[i])) continue;
    node->SetValue(path_prefix + read.names[i], read.values[i]);
  }
  if (read.password_bytes && !(apply_ignored && class_mapping_.IsIgnored(kPasswordAttribute))) {
    if (const std::optional<std::string> plain = store_->PlainPassword(dn, *read.password_bytes)) {
      node->SetValue(path_prefix + kPasswordAttribute, *plain);
    }
  }
}

int TslMsgDriver::SearchToNode(const std::string& base, CNode*& result, const std::string& filter, int scope) {
  if (!store_->GetConnection() || !store_->GetConnection()->GetHandle()) return -1;
  TslMsgStore::ReadResult read;
  int code = 0;
  const bool found = scope == LDAP_SCOPE_BASE ? store_->ReadEntry(base, &read, &code)
                                              : store_->SearchFirst(base, filter, &read, &code);
  if (!found) return code;
  std::string type;
  const LDAPObjectDef* def = class_mapping_.MatchClasses(read.classes, &type);
  if (!def) return code;
  if (!result) result = new CNodeList(nullptr, def->TypeName(), nullptr, 0);
  const std::string prefix = def->IsTopLevel() ? "" : def->FormatNodeName(ValuesOf(read)) + ".";
  SetEntryAttributes(result, prefix, read.dn, read, true);
  return code;
}

std::vector<std::string> TslMsgDriver::ListDNs(const std::string& type_name) {
  std::vector<std::string> dns;
  const LDAPObjectDef* def = class_mapping_.FindClass(type_name);
  if (!def || def->GetLastListEntry().empty()) return dns;
  const std::string base = def->GetRootPath();
  CCLDAP::Connection* connection = store_->GetConnection();
  std::string failure;
  if (!connection) {
    failure = _LS(IDS_DISCONNECTED_OPERATION);
  } else {
    try {
      CCLDAP::Search search(*connection);
      search.SetRestriction(store_->SearchRestriction());
      search.SetFilter("(objectclass=*)");
      search.SetBase(base);
      search.SetScope(CCLDAP::Search::kOneLevel);
      search.SetAttributeMode(CCLDAP::Search::kNone);
      search.SetPageSize(kListingPageSize);
      search.Execute();
      CCLDAP::Message message;
      while (search.NextEntry(message)) {
        const std::string dn = message.GetDN(false);
        if (!dn.empty()) dns.push_back(dn);
      }
      const CCLDAP::Error end = message.GetError();
      if (end.Code() != CCLDAP::kSuccess) failure = CCLDAP::ResultCodeText(end.Code());
    } catch (const CCLDAP::Error& error) {
      failure = error.Message().empty() ? CCLDAP::ResultCodeText(error.Code()) : error.Message();
    }
  }
  if (!failure.empty()) {
    ConvertMessage(msg::MSG_INFO, "Cannot find %s : \n", base.c_str());
    // A listing cut short must not pass for a complete synchronisation.
    DSProtocolException::Throw(this, DSE_CONNECTION,
                               ("Cannot list " + type_name + " under " + base + ": " + failure).c_str());
  }
  return dns;
}

CNode* TslMsgDriver::ReadNode(const std::string& dn, int* result_code) {
  std::string path;
  return NodeFromDN(dn, std::string(), &path, result_code);
}

CNode* TslMsgDriver::NodeFromDN(const std::string& dn, const std::string& prefix, std::string* path,
                                int* result_code) {
  TslMsgStore::ReadResult read;
  int code = 0;
  const bool found = store_->ReadEntry(dn, &read, &code);
  if (result_code) *result_code = code;
  if (!found) return nullptr;
  std::string type;
  const LDAPObjectDef* def = class_mapping_.MatchClasses(read.classes, &type);
  if (!def) return nullptr;
  if (def->IsTopLevel()) {
    auto* node = new CNodeList(nullptr, def->TypeName(), nullptr, 0);
    SetEntryAttributes(node, prefix, dn, read, true);
    node->SetValue("quilloID", GetDSMID());
    if (IsTombstone(read)) node->SetOpType(NODE_OP_DELETED);
    if (path) path->clear();
    return node;
  }
  // An entry of a type without root belongs to its parent's object.
  std::string parent;
  if (!CCLDAP::ParentDn(dn, &parent)) return nullptr;
  std::string parent_path;
  CNode* node = NodeFromDN(parent, prefix, &parent_path, nullptr);
  if (!node) return nullptr;
  const std::string own_path =
      (parent_path.empty() ? std::string() : parent_path + ".") + def->FormatNodeName(ValuesOf(read));
  SetEntryAttributes(node, own_path + ".", dn, read, true);
  if (path) *path = own_path;
  return node;
}

std::string TslMsgDriver::ReadChangedObject(const std::string& filter, const std::string& base,
                                            const std::string& type) {
  int code = 0;
  if (!store_->EntryExists(base, &code, LDAP_SCOPE_BASE)) return "LDAP_Failure";
  // Numbers come round again after a reset or a wrap: every entry that
  // carries the number is reported, so that a stale entry cannot hide the
  // change that gave the number anew.
  std::vector<TslMsgStore::ReadResult> entries;
  if (!store_->SearchAll(base, filter, &entries, &code)) {
    // No entry carries the number: nothing to report. A failed search is tried again.
    return code == CCLDAP::kNoSuchObject ? "" : "LDAP_Failure";
  }
  if (entries.empty()) return "";
  const LDAPObjectDef* def = class_mapping_.FindClass(type);
  if (def) LearnPresentEntries(filter, base, *def);
  for (const TslMsgStore::ReadResult& read : entries) {
    auto node = std::make_unique<CNodeList>(nullptr, type, nullptr, 0);
    const bool removed = IsTombstone(read);
    node->SetOpType(removed ? NODE_OP_DELETED : NODE_OP_MODIFY);
    SetEntryAttributes(node.get(), "", read.dn, read, false);
    node->SetValue("quilloID", GetDSMID());
    std::string name = ValueOf(read, "cn");
    KnownEntry before;
    bool known = false;
    if (def && !read.id.empty()) {
      std::lock_guard<std::mutex> hold(known_lock_);
      const auto found = known_.find(read.id);
      if (found != known_.end()) {
        before = found->second;
        known = true;
      } else if (std::optional<KnownEntry> kept = KeptKnown(read.id)) {
        // Known to an earlier process of the host: changed since it ended.
        // The name it was reported under is kept with the renamed ones.
        before = std::move(*kept);
        before.name = names_.Find(read.id).value_or(std::string());
        known = true;
      } else if (const std::optional<std::string> reported = names_.Find(read.id)) {
        // Renamed here before this process started: still reported so.
        before.name = *reported;
        known = true;
      }
    }
    if (!known && !removed && def) {
      // An entry the driver never knew is new here, whether or not it was
      // changed since it was made (a namesake's add corrected before the
      // poll, an entry changed while the driver was not running): reported
      // as an add, so that a store holding an entry of its name (another
      // person, perhaps) refuses it rather than take it for a change of
      // that entry.
      node->SetOpType(NODE_OP_ADD);
    }
    if (known) {
      const std::string key = ValueOf(read, def->DNAttr());
      if (!before.key.empty() && !key.empty() && !IEquals(before.key, key)) node->SetOldValue(def->DNAttr(), before.key);
      // Each other value the change replaces goes with it, so that a store
      // that may hold a newer one can tell it from the values left as they were.
      for (size_t i = 0; i < read.names.size(); ++i) {
        const std::string& attribute = read.names[i];
        if (IEquals(attribute, def->DNAttr()) || IEquals(attribute, "cn") || class_mapping_.IsIgnored(attribute)) continue;
        const auto was = before.values.find(attribute);
        if (was != before.values.end() && !was->second.empty() && was->second != read.values[i]) {
          node->SetOldValue(attribute, was->second);
        }
      }
      if (!before.name.empty() && !name.empty() && before.name != name) {
        ConvertMessage(msg::MSG_WARNING,
                       "%s was renamed from \"%s\" to \"%s\" on the messaging system; the other stores name it "
                       "\"%s\" still (a rename is made in the directory)",
                       read.dn.c_str(), before.name.c_str(), name.c_str(), before.name.c_str());
        node->SetValue("cn", before.name);
        name = before.name;
      }
    }
    std::string container;
    if (removed && def && def->IsTopLevel() && !name.empty() && CCLDAP::ParentDn(read.dn, &container)) {
      // The directory names people uniquely: while another entry of the
      // name lives at another number, the removal ends a number the person
      // has left (his move crossed it), not the person.
      std::vector<TslMsgStore::ReadResult> namesakes;
      int namesake_code = 0;
      if (!store_->SearchAll(container, "(cn=" + EscapeFilterValue(name) + ")", &namesakes, &namesake_code) &&
          namesake_code != CCLDAP::kNoSuchObject) {
        return "LDAP_Failure";
      }
      const auto live = std::find_if(namesakes.begin(), namesakes.end(), [&](const TslMsgStore::ReadResult& other) {
        return !IsTombstone(other) && !IEquals(other.dn, read.dn) && !ValueOf(other, def->DNAttr()).empty();
      });
      if (live != namesakes.end()) {
        ConvertMessage(msg::MSG_WARNING,
                       "%s was removed on the messaging system, but \"%s\" holds %s there: the removal of a number "
                       "he has left does not remove him",
                       read.dn.c_str(), name.c_str(), ValueOf(*live, def->DNAttr()).c_str());
        if (!read.id.empty()) {
          std::lock_guard<std::mutex> hold(known_lock_);
          known_.erase(read.id);
          names_.Put(read.id, std::string());
          KeepKnown(read.id, nullptr);
        }
        continue;
      }
    }
    // The change names the number it was read for: the router's taking it
    // (CHANGE_TAKEN) lets the poller save the number. A refused
    // notification leaves the number to be polled again.
    auto context = std::make_unique<CContext>();
    context->Set(kPolledChangeKey, filter);
    const std::shared_ptr<QuilloPoller> poller = Poller();
    if (poller) poller->Sending(filter);
    if (Notify(MT_CHANGE, node.release(), context.release()) == -1) {
      if (poller) poller->Taken(filter);
      return "LDAP_Failure";
    }
    if (def && !read.id.empty()) {
      if (removed) {
        std::lock_guard<std::mutex> hold(known_lock_);
        known_.erase(read.id);
        names_.Put(read.id, std::string());
        KeepKnown(read.id, nullptr);
      } else {
        Remember(read, *def, name);
      }
    }
  }
  return "SUCCESS";
}

void TslMsgDriver::Remember(const TslMsgStore::ReadResult& read, const LDAPObjectDef& def, const std::string& name,
                            const LDAPValueMap* others_hold) {
  if (read.id.empty()) return;
  std::lock_guard<std::mutex> hold(known_lock_);
  const std::string key = ValueOf(read, def.DNAttr());
  std::string former;
  const auto before = known_.find(read.id);
  if (before != known_.end()) former = IEquals(before->second.key, key) ? before->second.former_key : before->second.key;
  LDAPValueMap values = ValuesOf(read);
  if (others_hold) {
    for (const auto& [attribute, value] : *others_hold) {
      values.erase(attribute);
      values.emplace(attribute, value);
    }
  }
  const KnownEntry& known = known_[read.id] = KnownEntry{key, name, std::move(values), former};
  KeepKnown(read.id, &known);
  // Only a name other than the entry's own needs keeping past the process.
  names_.Put(read.id, name == ValueOf(read, "cn") ? std::string() : name);
}

void TslMsgDriver::KeepKnown(const std::string& id, const KnownEntry* entry) {
  // One record: "=", then the number, the number before a move, and each
  // attribute and its value, separated by tabs (the reported name is kept
  // in names_). An entry with a tab in a value is forgotten (its next
  // process takes it for new).
  std::string text;
  if (entry) {
    std::vector<std::string> fields = {entry->key, entry->former_key};
    for (const auto& [attribute, value] : entry->values) {
      fields.push_back(attribute);
      fields.push_back(value);
    }
    text = "=";
    for (size_t i = 0; i < fields.size() && !text.empty(); ++i) {
      if (fields[i].find('\t') != std::string::npos) text.clear();
      else text += (i == 0 ? "" : "\t") + fields[i];
    }
  }
  known_file_.Put(id, text);
}

std::optional<TslMsgDriver::KnownEntry> TslMsgDriver::KeptKnown(const std::string& id) {
  const std::optional<std::string> text = known_file_.Find(id);
  if (!text || text->empty() || (*text)[0] != '=') return std::nullopt;
  std::vector<std::string> fields;
  for (size_t start = 1;;) {
    const size_t tab = text->find('\t', start);
    fields.push_back(text->substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  if (fields.size() < 2 || fields.size() % 2 != 0) return std::nullopt;
  KnownEntry entry{fields[0], std::string(), {}, fields[1]};
  for (size_t i = 2; i + 1 < fields.size(); i += 2) entry.values.emplace(fields[i], fields[i + 1]);
  return entry;
}

bool TslMsgDriver::MovedFrom(const TslMsgStore::ReadResult& read, const std::string& number) {
  if (read.id.empty() || number.empty()) return false;
  {
    std::lock_guard<std::mutex> hold(known_lock_);
    const auto found = known_.find(read.id);
    if (found != known_.end()) return IEquals(found->second.former_key, number);
  }
  // A move an earlier process of the host reported is evidence as well.
  const std::optional<KnownEntry> kept = KeptKnown(read.id);
  return kept && IEquals(kept->former_key, number);
}

bool TslMsgDriver::IsCalled(const TslMsgStore::ReadResult& read, const std::string& name) {
  if (IEquals(ValueOf(read, "cn"), name)) return true;
  if (read.id.empty()) return false;
  std::lock_guard<std::mutex> hold(known_lock_);
  const auto found = known_.find(read.id);
  return found != known_.end() && IEquals(found->second.name, name);
}

void TslMsgDriver::LearnPresentEntries(const std::string& filter, const std::string& base, const LDAPObjectDef& def) {
  {
    std::lock_guard<std::mutex> hold(known_lock_);
    if (learnt_bases_.count(base) != 0) return;
  }
  // The poller's filter names the sequence attribute and the number handed.
  const size_t equals = filter.find("SeqNo=");
  if (equals == std::string::npos) return;
  const size_t open = filter.rfind('(', equals);
  if (open == std::string::npos) return;
  const std::string attribute = filter.substr(open + 1, equals + 5 - (open + 1));
  const unsigned long long first = std::strtoull(filter.c_str() + equals + 6, nullptr, 10);
  std::vector<TslMsgStore::ReadResult> present;
  int code = 0;
  if (!store_->SearchAll(base, "(objectclass=*)", &present, &code)) return;  // tried again at the next poll
  for (const TslMsgStore::ReadResult& read : present) {
    if (IsTombstone(read)) continue;
    const std::string sequence = ValueOf(read, attribute);
    if (!sequence.empty() && std::strtoull(sequence.c_str(), nullptr, 10) >= first) continue;
    Remember(read, def, names_.Find(read.id).value_or(ValueOf(read, "cn")));
  }
  std::lock_guard<std::mutex> hold(known_lock_);
  learnt_bases_.insert(base);
}

bool TslMsgDriver::KeepNewerValues(const TslMsgStore::ReadResult& held, EntryWrite& w, LDAPValueMap* values) {
  // A change that marks nothing tells nothing of what it changed (a
  // synchronisation, a plain change): it is written whole.
  if (!w.marks_any) return false;
  bool kept = false;
  for (const std::string& name : w.unmarked) {
    const auto wanted = values->find(name);
    if (wanted == values->end() || class_mapping_.IsIgnored(name)) continue;
    const std::string now = ValueOf(held, name);
    // Where the entry holds none, the change's value is nothing older.
    if (now.empty() || now == wanted->second) continue;
    ConvertMessage(msg::MSG_WARNING, "%s: %s \"%s\", which the change of \"%s\" carries as its store held it, is not "
                   "written over the messaging directory's \"%s\", a change made here having come first",
                   held.dn.c_str(), name.c_str(), wanted->second.c_str(), w.name.c_str(), now.c_str());
    w.others_hold[name] = wanted->second;
    wanted->second = now;
    kept = true;
  }
  return kept;
}

void TslMsgDriver::AddKeptValues(const LDAPObjectDef& def, const TslMsgStore::ReadResult& before,
                                 LDAPValueMap* merged) {
  // The Ignored attributes go with it: they mark the entry's own changes
  // (its sequence number), and a change made there that the poller has not
  // read yet is found by its number only on the entry that carries it.
  for (size_t i = 0; i < before.names.size(); ++i) {
    if (IEquals(before.names[i], def.DNAttr())) continue;
    merged->emplace(before.names[i], before.values[i]);
  }
  if (before.password_bytes && merged->find(kPasswordAttribute) == merged->end()) {
    if (const std::optional<std::string> plain = store_->PlainPassword(before.dn, *before.password_bytes)) {
      merged->emplace(kPasswordAttribute, *plain);
    }
  }
}

bool TslMsgDriver::MoveEntry(const LDAPObjectDef& def, const std::string& container,
                             const TslMsgStore::ReadResult& read, const std::string& number, std::string* dn) {
  LDAPValueMap values;
  values[def.DNAttr()] = number;
  AddKeptValues(def, read, &values);
  std::unique_ptr<LDAPEntry> moved = def.CreateEntry(values, container);
  if (!moved) return false;
  *dn = moved->GetDN();
  CContext scratch;
  const DSProtocolResult added = store_->Apply(moved.get(), NODE_OP_ADD, scratch);
  if (added != DS_SUCCESS && added != nim::protocol::DS_SUCCESS_MODIFIED) return false;
  if (!store_->DeleteSubtree(read.dn)) {
    if (!store_->DeleteSubtree(*dn)) {
      ConvertMessage(msg::MSG_ERROR, "%s was written, but %s, whose value it replaces, could not be removed",
                     dn->c_str(), read.dn.c_str());
    }
    return false;
  }
  TslMsgStore::ReadResult after;
  if (store_->ReadEntry(*dn, &after)) Remember(after, def, ValueOf(after, "cn"));
  return true;
}

std::string TslMsgDriver::SetAsideForRing(const LDAPObjectDef& def, const std::string& container,
                                          const std::string& name, const TslMsgStore::ReadResult& mover,
                                          const std::string& from, const std::string& to) {
  // Each holder in turn, from the one of `to`, must wait for the number
  // the next one holds, the last for the mover's own.
  std::vector<std::pair<TslMsgStore::ReadResult, RefusedMove>> ring;
  {
    std::lock_guard<std::mutex> hold(moves_lock_);
    std::string number = to;
    while (ring.size() < refused_moves_.size()) {
      LDAPValueMap key;
      key[def.DNAttr()] = number;
      const std::unique_ptr<LDAPEntry> at = def.CreateEntry(key, container);
      TslMsgStore::ReadResult holder;
      if (!at || !store_->ReadEntry(at->GetDN(), &holder) || IsTombstone(holder)) break;
      const auto found = refused_moves_.find(ValueOf(holder, "cn"));
      if (found == refused_moves_.end() || IEquals(found->second.name, name) || found->second.from != number) break;
      ring.emplace_back(holder, found->second);
      if (found->second.to == from) break;
      number = found->second.to;
    }
  }
  if (ring.empty() || ring.back().second.to != from) return std::string();

  const std::string aside_number = SetAsideNumber(from);
  std::string aside;
  if (!MoveEntry(def, container, mover, aside_number, &aside)) {
    ConvertMessage(msg::MSG_WARNING, "\"%s\" could not be set aside at %s while the subscribers waiting for each "
                   "other's numbers move", name.c_str(), aside_number.c_str());
    return std::string();
  }
  // The last holder takes the mover's number, which frees its own for the
  // one before it, and so on.
  std::vector<std::string> moved_to(ring.size());
  size_t waiting = ring.size();
  while (waiting > 0 && MoveEntry(def, container, ring[waiting - 1].first, ring[waiting - 1].second.to,
                                  &moved_to[waiting - 1])) {
    --waiting;
  }
  if (waiting == 0) {
    std::string moves = "\"" + name + "\" " + from + " to " + to;
    std::lock_guard<std::mutex> hold(moves_lock_);
    for (const auto& [read, move] : ring) {
      moves += ", \"" + move.name + "\" " + move.from + " to " + move.to;
      refused_moves_.erase(move.name);
    }
    KeepMovesLocked();
    ConvertMessage(msg::MSG_WARNING, "The subscribers waiting for each other's numbers move, one set aside "
                   "meanwhile: %s", moves.c_str());
    return aside;
  }
  // A step failed: the entries that moved go back, in the order that frees
  // each one's number first, and the mover last.
  std::string stranded;
  for (size_t i = waiting; i < ring.size(); ++i) {
    TslMsgStore::ReadResult read;
    std::string back;
    if (!store_->ReadEntry(moved_to[i], &read) || !MoveEntry(def, container, read, ring[i].second.from, &back)) {
      stranded += (stranded.empty() ? "\"" : ", \"") + ring[i].second.name + "\" at " + ring[i].second.to;
    }
  }
  TslMsgStore::ReadResult read;
  std::string back;
  if (!store_->ReadEntry(aside, &read) || !MoveEntry(def, container, read, from, &back)) {
    stranded += (stranded.empty() ? "\"" : ", \"") + name + "\" at " + aside;
  }
  if (stranded.empty()) {
    ConvertMessage(msg::MSG_WARNING, "The subscribers waiting for each other's numbers stay where they were, as "
                   "\"%s\" could not move to %s", ring[waiting - 1].second.name.c_str(),
                   ring[waiting - 1].second.to.c_str());
  } else {
    ConvertMessage(msg::MSG_ERROR, "The subscribers waiting for each other's numbers could not all move nor go back: "
                   "%s left so", stranded.c_str());
  }
  return std::string();
}

void TslMsgDriver::SettleSetAside() {
  const std::string prefix = SetAsideNumber("");
  for (const std::string& type : class_mapping_.TypeNames()) {
    const LDAPObjectDef* def = class_mapping_.FindClass(type);
    if (!def || !def->IsTopLevel()) continue;
    const std::string container = def->GetRootPath();
    if (container.empty()) continue;
    std::vector<TslMsgStore::ReadResult> aside;
    int code = 0;
    if (!store_->SearchAll(container, "(" + def->DNAttr() + "=" + EscapeFilterValue(prefix) + "*)", &aside, &code)) {
      if (code != CCLDAP::kNoSuchObject) {
        ConvertMessage(msg::MSG_WARNING, "Could not look under %s for subscribers a ring of moves cut short left set "
                       "aside: %s", container.c_str(), CCLDAP::ResultCodeText(code).c_str());
      }
      continue;
    }
    for (const TslMsgStore::ReadResult& read : aside) {
      const std::string at = ValueOf(read, def->DNAttr());
      if (IsTombstone(read) || at.rfind(prefix, 0) != 0) continue;
      const std::string from = at.substr(prefix.size());
      const std::string name = ValueOf(read, "cn");
      LDAPValueMap key;
      key[def->DNAttr()] = from;
      const std::unique_ptr<LDAPEntry> home = def->CreateEntry(key, container);
      TslMsgStore::ReadResult holder;
      int holder_code = 0;
      const bool held = home && store_->ReadEntry(home->GetDN(), &holder, &holder_code);
      std::string back;
      if (home && !held && holder_code == CCLDAP::kNoSuchObject && MoveEntry(*def, container, read, from, &back)) {
        ConvertMessage(msg::MSG_WARNING, "\"%s\" was left set aside at %s by a ring of moves cut short: he is back at "
                       "%s, his number before it; his move goes on when his change comes again", name.c_str(),
                       read.dn.c_str(), from.c_str());
        continue;
      }
      const std::string why = held ? from + ", his number before it, is held by \"" + ValueOf(holder, "cn") + "\""
                                   : "he could not go back to " + from + ", his number before it";
      ConvertMessage(msg::MSG_WARNING, "\"%s\" stays set aside at %s, where a ring of moves cut short left him: %s; "
                     "his move goes on when his change comes again", name.c_str(), read.dn.c_str(), why.c_str());
    }
  }
}

void TslMsgDriver::OpenMoves(const std::string& path) {
  std::lock_guard<std::mutex> hold(moves_lock_);
  // One row a move: the number it was refused from, the number it waits
  // for and the person's name.
  moves_file_ = std::make_unique<nim::files::RecordTable>(
      kMoveRecord, 3, "refused moves",
      [this](const std::string& text) { ConvertMessage(msg::MSG_WARNING, "%s", text.c_str()); });
  moves_file_->Open(path, [&](nim::files::RecordTable::Row&& row) {
    refused_moves_[row[2]] = RefusedMove{row[2], row[0], row[1]};
  });
}

void TslMsgDriver::KeepMovesLocked() {
  if (!moves_file_) return;
  std::vector<nim::files::RecordTable::Row> rows;
  for (const auto& [name, move] : refused_moves_) rows.push_back({move.from, move.to, move.name});
  moves_file_->Write(rows);
}

void TslMsgDriver::TakeUpFreed(const LDAPObjectDef& def, const std::string& container, std::string freed) {
  // Each step takes one remembered move out, so the line ends.
  for (;;) {
    RefusedMove move;
    {
      std::lock_guard<std::mutex> hold(moves_lock_);
      const auto found = std::find_if(refused_moves_.begin(), refused_moves_.end(),
                                      [&](const auto& entry) { return entry.second.to == freed; });
      if (found == refused_moves_.end()) return;
      move = found->second;
    }
    LDAPValueMap from_key;
    from_key[def.DNAttr()] = move.from;
    LDAPValueMap to_key;
    to_key[def.DNAttr()] = move.to;
    const std::unique_ptr<LDAPEntry> from_entry = def.CreateEntry(from_key, container);
    const std::unique_ptr<LDAPEntry> to_entry = def.CreateEntry(to_key, container);
    TslMsgStore::ReadResult holder;
    // The number may be taken again already (a ring's last move onto it):
    // the move keeps waiting.
    if (!from_entry || !to_entry || store_->ReadEntry(to_entry->GetDN(), &holder)) return;
    {
      std::lock_guard<std::mutex> hold(moves_lock_);
      refused_moves_.erase(move.name);
      KeepMovesLocked();
    }
    // Only a subscriber of that name still at the number it was refused
    // from moves.
    TslMsgStore::ReadResult read;
    if (!store_->ReadEntry(from_entry->GetDN(), &read) || IsTombstone(read) || !IEquals(ValueOf(read, "cn"), move.name)) {
      return;
    }
    std::string dn;
    if (!MoveEntry(def, container, read, move.to, &dn)) {
      ConvertMessage(msg::MSG_WARNING, "%s is free, but \"%s\", refused it before, could not move there from %s",
                     to_entry->GetDN().c_str(), move.name.c_str(), move.from.c_str());
      return;
    }
    ConvertMessage(msg::MSG_WARNING, "%s is free: \"%s\" moves there from %s, as refused before", dn.c_str(),
                   move.name.c_str(), move.from.c_str());
    freed = move.from;
  }
}

}  // namespace nim::um

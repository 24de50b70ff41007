// LDAPDriver's commands: writing changes, existence tests and queries, and
// reading entries back into change-node trees.

#include <ldap.h>

#include <algorithm>
#include <array>
#include <exception>

#include "client/ccldap_search.h"
#include "client/ldap_dn.h"
#include "client/ldap_result_code.h"
#include "driver/ldap_driver.h"
#include "driver/ldap_messages.h"
#include "driver/vdn_native_name.h"
#include "protocol/messenger.h"
#include "protocol/node_children.h"
#include "triggers/intercept.h"
#include "vectors/reverse_sync_handover.h"
#include "vectors/vector_command.h"

using nim::protocol::CContext;
using nim::protocol::CNode;
using nim::protocol::ConvertMessage;
using nim::protocol::DS_FAILURE;
using nim::protocol::DS_IGNORED;
using nim::protocol::DS_NOT_FOUND;
using nim::protocol::DS_SUCCESS;
using nim::protocol::DS_SUCCESS_MODIFIED;
using nim::protocol::DSE_COMMAND;
using nim::protocol::DSE_CONNECTION;
using nim::protocol::DSProtocolException;
using nim::protocol::DSProtocolResult;
using nim::protocol::DSProtocolStatus;
using nim::protocol::ForEachChild;
using nim::protocol::kNodeStatusOk;
namespace msg = nim::protocol::msg;
using nim::protocol::NODE_ARRAY;
using nim::protocol::NODE_LEAF;
using nim::protocol::NODE_OP_ADD;
using nim::protocol::NODE_OP_DELETED;

namespace nim::ldap {

using namespace nim::ldap::messages;
using nim::text::IEquals;

namespace {

constexpr const char* kVectorCallType = "korvathVectorCall";
constexpr const char* kVdnFamily = "korvVDNNativeName";
// Entries a full-synchronisation listing asks for at a time.
constexpr int kListingPageSize = 200;

// Phase of a synchronisation marker; -1 for any other value.
int SyncPhase(const std::string& value) {
  if (value == "SYNC_BEGIN" || value == "MOD_BEGIN") return 0;
  if (value == "SYNC_IN_PROGRESS" || value == "IN_PROGRESS") return 1;
  if (value == "SYNC_END" || value == "MOD_END") return 2;
  return -1;
}

bool IsWriteOperation(int operation) {
  return operation == LDAPStore::kAdd || operation == LDAPStore::kModify || operation == LDAPStore::kDelete;
}

}  // namespace

bool LDAPDriver::IsObjectNode(const CNode* node) const {
  return node->GetType() != NODE_LEAF && class_mapping_.FindClass(node->GetName()) != nullptr;
}

DSProtocolResult LDAPDriver::ExecCommand(const char* opType, CNode* node, CNode*& result, CContext* context) {
  CContext scratch;
  CContext& ctx = context ? *context : scratch;
  if (!node) return DS_FAILURE;
  if (IEquals(node->GetName(), kVectorCallType)) return vector_commands_->Run(opType ? opType : "", node, result, ctx);
  std::unique_lock<std::timed_mutex> lock(driver_lock_, lock_timeouts_.command);
  if (!lock) {
    ConvertMessage(msg::MSG_ERROR, IDS_LOCK_TIMEOUT);
    return DS_FAILURE;
  }
  const std::string op = opType ? opType : "";
  if (op == "ADD") return UpdateObject(node, LDAPStore::kAdd, ctx);
  if (op == "MODIFY") return UpdateObject(node, LDAPStore::kModify, ctx, &result);
  if (op == "DELETED") return UpdateObject(node, LDAPStore::kDelete, ctx);
  if (op == "TEST") return TestObject(node, ctx);
  if (op == "QUERY") return QueryObject(node, result, ctx);
  return DS_FAILURE;
}

DSProtocolResult LDAPDriver::UpdateObject(CNode* node, int operation, CContext& context, CNode** answer) {
  try {
    LDAPValueMap kept;
    DSProtocolResult result = UpdateNode(node, operation, context, std::string(), nullptr, &kept);
    HandOverToReverseSync(node, operation, result);
    if (result == DS_SUCCESS && !kept.empty() && answer) {
      // The directory's values of what it kept go on with the change, so
      // that the stores it reaches next hold them too.
      auto held = std::make_unique<LDAPObjectNode>(node->GetName());
      for (const auto& [attribute, value] : kept) held->SetValue(attribute, value);
      *answer = held.release();
      result = DS_SUCCESS_MODIFIED;
    }
    return result;
  } catch (const std::exception& e) {
    ConvertMessage(msg::MSG_INFO, "****** Exception in UpdateObject occured - update failed ****** (%s)", e.what());
  } catch (...) {
    ConvertMessage(msg::MSG_INFO, "****** Exception in UpdateObject occured - update failed ******");
  }
  return DS_FAILURE;
}

void LDAPDriver::RestoreDeleted(const std::vector<DeletedSubtree>& deleted, const std::string& dn,
                                CContext& context) {
  if (deleted.empty()) return;
  bool restored = true;
  // The latest deletion first: an earlier one may hold it.
  for (auto it = deleted.rbegin(); it != deleted.rend(); ++it) {
    restored = it->store->RestoreSubtree(it->root, it->snapshot) && restored;
  }
  const std::string text = restored
                               ? "The write of " + dn + " failed after its entries were deleted; they were restored."
                               : "The write of " + dn +
                                     " failed after its entries were deleted, and they could not all be restored.";
  ConvertMessage(msg::MSG_ERROR, "%s", text.c_str());
  const std::string before = context.Get("_message");
  context.Set("DSMErrType", "DSM");
  context.Set("_message", before.empty() ? text : before + " " + text);
}

LDAPStore* LDAPDriver::StoreForWrite(CContext& context) {
  // The write-back of a trigger's own change goes through the changing
  // user's store.
  const std::string tid = context.Get("_tid");
  LDAPStore* agent_store = interceptor_->AgentStore();
  return agent_store && !tid.empty() && IEquals(tid, last_tid_) ? agent_store : store_.get();
}

DSProtocolResult LDAPDriver::UpdateNode(CNode* node, int operation, CContext& context,
                                        const std::string& container_dn, LDAPStore* store, LDAPValueMap* kept) {
  if (!store) store = StoreForWrite(context);

  if (node->GetType() == NODE_ARRAY) {
    DSProtocolResult result = DS_SUCCESS;
    ForEachChild(node, [&](CNode* child) {
      result = UpdateNode(child, operation, context, container_dn, store, nullptr);
      return result != DS_FAILURE;
    });
    return result;
  }

  const std::string& name = node->GetName();
  const LDAPObjectDef* def = class_mapping_.FindClass(name);
  if (!def) return Report(context, IDS_NO_CLASS_DEFINITION, name.c_str());

  NodeWrite write;
  write.container = container_dn;
  ReadLeaves(node, *def, store, context, &write);

  // Every way out below that fails puts back what was deleted for this node.
  auto fail = [&](DSProtocolResult result, const std::string& dn) {
    RestoreDeleted(write.deleted, dn, context);
    return result;
  };

  if (write.container.empty()) write.container = def->BuildRootDN(write.values);
  if (write.container.empty()) return fail(Report(context, IDS_NO_ROOT, name.c_str()), name);
  std::unique_ptr<LDAPEntry> entry = def->CreateEntry(write.modifications, write.container);
  if (!entry) return fail(Report(context, IDS_NO_DN_ATTRIBUTE, name.c_str()), name);
  const std::string dn = entry->GetDN();
  // Before anything is written: a clean-up still running from a finished
  // synchronisation must leave this entry alone.
  reverse_sync_.NoteWrite(dn);

  int op = node->GetOpType();
  if (!IsWriteOperation(op)) op = IsWriteOperation(operation) ? operation : op;

  const bool recreated =
      def->IsTopLevel() && op == LDAPStore::kModify &&
      (IEquals(node->GetValue("Replicate"), "true") || (IEquals(name, "korvathHuntgroup") && write.skilled));
  // A change from another store writes what it changed, checked against what
  // it replaces. The values it leaves as they were are kept out of a plain
  // modify, where the directory's may be newer; a synchronisation, a
  // re-creation and a subscriber's delete and add write the object whole.
  bool written_whole = true;
  if (def->IsTopLevel() && (op == LDAPStore::kModify || op == LDAPStore::kAdd) && store == store_.get()) {
    const bool keep_unchanged = op == LDAPStore::kModify && !recreated && !write.synchronising &&
                                !IEquals(name, "vomaxsub") && kept != nullptr;
    if (const auto refused = SettleChange(node, *def, entry.get(), store, context, keep_unchanged ? kept : nullptr)) {
      return fail(*refused, dn);
    }
    written_whole = !keep_unchanged;
  }

  if (recreated && !DeleteForRecreation(dn, &op, &write.deleted)) return fail(DS_FAILURE, dn);

  if (!IsWriteOperation(op)) return fail(Report(context, IDS_UNKNOWN_OPTYPE, op), dn);
  DSProtocolResult result = DS_SUCCESS;
  // A change none of whose values is to be written leaves the entry as it is.
  const bool nothing_left = !written_whole && std::all_of(entry->GetModifications(false).begin(),
                                                          entry->GetModifications(false).end(), [&](const auto& m) {
                                                            return IEquals(m.first, def->DNAttr());
                                                          });
  if (!nothing_left) result = WriteEntry(*entry, name, store, context, &op, &write.deleted);
  if (result == DS_FAILURE) return fail(result, dn);

  if (result == DS_SUCCESS || result == DS_IGNORED) {
    result = UpdateNestedObjects(node, op, context, dn, store);
    // A nested object that failed fails the whole write: what was deleted
    // for it is put back as it was.
    if (result == DS_FAILURE) return fail(result, dn);
  }
  return result;
}

namespace {

// What the store a refused or outdated value came from goes on holding: the
// directory's change reaches it in turn, unless that store refused it
// already (a number another held there), which is not sent again.
std::string StoreThatSentKeeps(const std::string& value, const std::string& attribute) {
  return "the store the change came from keeps " + (value.empty() ? std::string("none") : value) +
         " until the directory's change of " + attribute + " reaches it, or, where that store refused it, until " +
         attribute + " is changed in the directory again";
}

// Whether the values the directory holds include wanted ("" wants none);
// several values travel joined by ",", and each of them must be held.
bool HoldsValue(const std::vector<std::string>& held, const std::string& wanted) {
  if (wanted.empty()) return held.empty();
  if (std::any_of(held.begin(), held.end(), [&](const std::string& v) { return IEquals(v, wanted); })) return true;
  for (size_t start = 0; start <= wanted.size();) {
    const size_t end = std::min(wanted.find(',', start), wanted.size());
    if (!std::any_of(held.begin(), held.end(),
                     [&](const std::string& v) { return IEquals(v, wanted.substr(start, end - start)); })) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

std::optional<DSProtocolResult> LDAPDriver::SettleChange(CNode* node, const LDAPObjectDef& def, LDAPEntry* entry,
                                                         LDAPStore* store, CContext& context, LDAPValueMap* kept) {
  const std::string& dn = entry->GetDN();
  const std::string who = node->GetValue(def.DNAttr()).empty() ? dn : "\"" + node->GetValue(def.DNAttr()) + "\"";
  auto refuse = [&](const std::string& text) {
    context.Set("DSMErrType", "DSM");
    context.Set("_message", text.c_str());
    ConvertMessage(msg::MSG_WARNING, "%s", text.c_str());
    return DS_NOT_FOUND;
  };
  // Whether the change gives a value it replaces: a change made to an entry
  // its store held, never an add (a renamed one is written anew).
  const auto replaces = [&](CNode* leaf, std::string* replaced) {
    int status = 0;
    *replaced = leaf->GetOldValue("", &status);
    return status == kNodeStatusOk && !replaced->empty() && !IEquals(*replaced, leaf->GetValue(""));
  };
  const auto checked = [&](CNode* leaf) {
    return leaf->GetType() == NODE_LEAF && !IEquals(leaf->GetName(), def.DNAttr()) && def.HasAttribute(leaf->GetName());
  };
  const auto marked = [](CNode* leaf) {
    return leaf->GetOpType() == NODE_OP_ADD || leaf->GetOpType() == NODE_OP_DELETED;
  };
  bool replaces_any = false;
  bool marks_any = false;
  std::string first_change;
  ForEachChild(node, [&](CNode* leaf) {
    if (!checked(leaf)) return true;
    std::string replaced;
    marks_any = marks_any || marked(leaf);
    if (!replaces_any && replaces(leaf, &replaced)) {
      replaces_any = true;
      first_change = leaf->GetName() + " from " + replaced + " to " + leaf->GetValue("");
    }
    return true;
  });
  // A change that marks none of its values as changed tells nothing of
  // what it changed. A plain one from another store (kept given) cannot
  // show it is about this entry rather than another person's of its name
  // (a namesake's entry there, which its store never had from here): where
  // the directory holds other values it is refused, as an add of that name
  // is, and writes nothing over them. One whose values the directory holds
  // changes nothing here and goes on; a synchronisation, and a change from
  // a source that names itself (whose synchronisation keeps its own entries
  // here), are written whole.
  bool from_owner = false;
  ForEachChild(node, [&](CNode* leaf) {
    from_owner = leaf->GetType() == NODE_LEAF && IsSourceIdAttribute(leaf->GetName()) && !leaf->GetValue("").empty();
    return !from_owner;
  });
  if (!replaces_any && !marks_any && kept && !from_owner) return RefuseUntied(node, def, dn, store, context);
  if (!replaces_any && !marks_any) kept = nullptr;

  std::optional<DSProtocolResult> refused;
  ForEachChild(node, [&](CNode* leaf) {
    const std::string& name = leaf->GetName();
    // A value the change adds where its store held none, or removes, is a
    // change of its own.
    if (!checked(leaf) || marked(leaf)) return true;
    std::string replaced;
    const bool changed = replaces(leaf, &replaced);
    const std::string value = leaf->GetValue("");
    if (!kept && !changed) return true;
    std::vector<std::string> held;
    bool exists = false;
    if (!ReadHeld(store, dn, name, &held, &exists)) {
      // What the directory holds cannot be told: nothing is written.
      refused = DS_FAILURE;
      return false;
    }
    if (!exists) {
      // Nothing is newer than an entry the directory never had: it is added
      // whole. A change of one its store held finds it removed here.
      if (replaces_any) {
        refused = refuse(who + ": the change of " + first_change + " is refused: the directory holds no " + who +
                         " now, its removal having come first; the removal reaches the other stores, the store the "
                         "change came from too");
      }
      return false;
    }
    const auto holds = [&](const std::string& wanted) { return HoldsValue(held, wanted); };
    std::string now;
    for (const std::string& v : held) now += (now.empty() ? "" : ",") + v;
    const std::string shown = now.empty() ? "none" : now;
    if (changed) {
      // Holding the new value already, the directory has this change (its
      // earlier delivery was applied before its answer was lost) or the
      // same one of its own: writing it again changes nothing.
      if (holds(replaced) || holds(value)) return true;
      // Values the change gives as its store held them, which the directory
      // holds otherwise too, may be another person's: a namesake's entry
      // in that store, never this person's.
      std::string elsewhere;
      ForEachChild(node, [&](CNode* other) {
        std::string other_replaced;
        if (!checked(other) || marked(other) || IEquals(other->GetName(), name) ||
            class_mapping_.IsIgnored(other->GetName()) || replaces(other, &other_replaced)) {
          return true;
        }
        std::vector<std::string> other_held;
        bool other_exists = false;
        int other_code = 0;
        if (!store->ReadValues(dn, other->GetName(), &other_held, &other_exists, &other_code) || !other_exists ||
            HoldsValue(other_held, other->GetValue(""))) {
          return true;
        }
        std::string other_now;
        for (const std::string& v : other_held) other_now += (other_now.empty() ? "" : ",") + v;
        elsewhere += (elsewhere.empty() ? "" : ", ") + other->GetName() + " " + other->GetValue("") +
                     " (the directory's: " + (other_now.empty() ? "none" : other_now) + ")";
        return true;
      });
      if (!elsewhere.empty()) {
        refused = refuse(who + ": the change of " + name + " from " + replaced + " to " + value +
                         " is refused: the directory holds " + shown + ", and the change gives " + elsewhere +
                         ": it is taken for the change of another person of that name (a namesake's entry in the "
                         "store it came from) and writes nothing over his values; that store keeps the namesake's " +
                         value + ". Rename one of the two (in the directory, or in that "
                         "store) for each to be one entry everywhere, or make the change in the directory");
        return false;
      }
      refused = refuse(who + ": the change of " + name + " from " + replaced + " to " + value +
                       " is refused: the directory holds " + shown + " now, its own change having come first; " +
                       StoreThatSentKeeps(value, name));
      return false;
    }
    // A value the change leaves as its store held it says nothing newer
    // than what the directory holds: it is not written, and the stores the
    // change goes on to get the directory's.
    if (holds(value)) return true;
    entry->GetModifications(false).erase(name);
    (*kept)[name] = now;
    const std::string text = who + ": " + name + " " + (value.empty() ? "none" : value) +
                             ", which the change from another store carries as that store held it, is not written "
                             "over the directory's " + shown + ", its own change having come first: the change goes "
                             "on with " + shown + "; " + StoreThatSentKeeps(value, name);
    ConvertMessage(msg::MSG_WARNING, "%s", text.c_str());
    return true;
  });
  return refused;
}

bool LDAPDriver::ReadHeld(LDAPStore* store, const std::string& dn, const std::string& attribute,
                          std::vector<std::string>* held, bool* exists) {
  int code = 0;
  if (store->ReadValues(dn, attribute, held, exists, &code)) return true;
  if (CCLDAP::IsConnectionLost(code)) SetConnectionState(DSProtocolStatus::CONN_CLOSED);
  ConvertMessage(msg::MSG_ERROR, "%s cannot be read before its %s is changed: %s", dn.c_str(), attribute.c_str(),
                 CCLDAP::ResultCodeText(code).c_str());
  return false;
}

std::optional<DSProtocolResult> LDAPDriver::RefuseUntied(CNode* node, const LDAPObjectDef& def, const std::string& dn,
                                                         LDAPStore* store, CContext& context) {
  const std::string name = node->GetValue(def.DNAttr());
  std::string differs;
  std::optional<DSProtocolResult> failed;
  bool exists = true;
  ForEachChild(node, [&](CNode* leaf) {
    const std::string& attribute = leaf->GetName();
    if (leaf->GetType() != NODE_LEAF || IEquals(attribute, def.DNAttr()) || !def.HasAttribute(attribute) ||
        class_mapping_.IsIgnored(attribute)) {
      return true;
    }
    std::vector<std::string> held;
    if (!ReadHeld(store, dn, attribute, &held, &exists)) {
      // Whose values the change would overwrite cannot be told: nothing is written.
      failed = DS_FAILURE;
      return false;
    }
    // An entry the directory does not hold is added whole.
    if (!exists) return false;
    const std::string wanted = leaf->GetValue("");
    if (HoldsValue(held, wanted)) return true;
    std::string now;
    for (const std::string& v : held) now += (now.empty() ? "" : ",") + v;
    differs += (differs.empty() ? "" : ", ") + attribute + " \"" + now + "\", not \"" + wanted + "\"";
    return true;
  });
  if (failed || !exists || differs.empty()) return failed;
  const std::string text =
      "\"" + name + "\" from another store is not written: the change gives no value it replaces, and the directory's "
      "\"" + name + "\" holds other values (" + differs + "); nothing but the name ties the change to him, so it is "
      "taken for another person's of that name (a namesake's entry in that store, with the values it gives) and "
      "writes nothing over his; the store it came from keeps the namesake's entry. Rename one of the two (in the "
      "directory, or in that store) for each to be one entry everywhere, or make the change in the directory";
  context.Set("DSMErrType", "DSM");
  context.Set("_message", text.c_str());
  ConvertMessage(msg::MSG_WARNING, "%s", text.c_str());
  return nim::protocol::DS_ALREADY_EXISTS;
}

void LDAPDriver::ReadLeaves(CNode* node, const LDAPObjectDef& def, LDAPStore* store, CContext& context,
                            NodeWrite* write) {
  const std::string& name = node->GetName();
  // Write-back of a trigger's change reports a renamed object to the agent.
  const bool commit_modified = store == interceptor_->AgentStore() && IEquals(context.Get("_commit"), "modified");
  VDNNativeName vdn;
  ForEachChild(node, [&](CNode* leaf) {
    if (leaf->GetType() != NODE_LEAF) return true;
    const std::string& leaf_name = leaf->GetName();
    const std::string value = leaf->GetValue("");
    write->values[leaf_name] = value;
    if (IEquals(leaf_name, "korvskill") && IEquals(value, "y")) write->skilled = true;
    if ((leaf_name == "opTypeX" || leaf_name == "MOD_STATE") && SyncPhase(value) >= 0) write->synchronising = true;
    if ((leaf_name == "opTypeX" || leaf_name == "MOD_STATE") && SyncPhase(value) == 0 && def.PrependRoot()) {
      const std::string built = def.BuildRootDN(write->values);
      if (!built.empty()) write->container = built;
      std::string parent;
      if (!built.empty() && CCLDAP::ParentDn(built, &parent)) ClearBeforePrepend(store, parent, built, name, write);
    }
    if (leaf->GetOpType() == NODE_OP_DELETED && !IEquals(leaf_name, def.DNAttr())) {
      write->modifications[leaf_name] = std::string();
      return true;
    }
    if (leaf_name.find(kVdnFamily) != std::string::npos && !IEquals(leaf_name, "korvVDNNativeNameScripts")) {
      const std::string suffix = leaf_name.substr(leaf_name.find(kVdnFamily) + std::string(kVdnFamily).size());
      if (suffix.size() == 1 && suffix[0] >= '1' && suffix[0] <= '5') {
        vdn.AppendPart(suffix[0] - '0', value);
        if (suffix[0] == '5') {
          vdn.ConvertHexToUtf8();
          if (!vdn.Converted().empty()) {
            write->modifications["korvVDNNativeName1"] = vdn.Converted();
            ConvertMessage(msg::MSG_INFO,
                           "**korvathStation.korvVDNNativeName[1-5] Converted from Hex to UTF-8. Check LDAP for "
                           "UTF-8 value. New value stored in korvathStation.korvVDNNativeName1**\n");
          }
        }
      }
      return true;
    }
    write->modifications[leaf_name] = value;
    if (commit_modified && IEquals(leaf_name, def.DNAttr())) {
      int status = 0;
      const std::string old_value = leaf->GetOldValue("", &status);
      if (status == kNodeStatusOk && !old_value.empty() && !IEquals(old_value, value)) {
        context.Set("_newdn", value);
      }
    }
    return true;
  });
}

void LDAPDriver::ClearBeforePrepend(LDAPStore* store, const std::string& parent, const std::string& built,
                                    const std::string& name, NodeWrite* write) {
  // What cannot be read first is not deleted: it could not be put back.
  DeletedSubtree removed{store, parent, {}};
  if (!store->ReadSubtree(parent, &removed.snapshot)) {
    ConvertMessage(msg::MSG_ERROR, IDS_PREPEND_DELETE_FAILED, built.c_str(), name.c_str());
  } else if (store->DeleteTree(parent)) {
    write->deleted.push_back(std::move(removed));
  } else {
    // Stopped part-way: what it did delete comes back at once.
    ConvertMessage(msg::MSG_ERROR, IDS_PREPEND_DELETE_FAILED, built.c_str(), name.c_str());
    if (!store->RestoreSubtree(parent, removed.snapshot)) {
      ConvertMessage(msg::MSG_ERROR, "%s could not be restored whole after its deletion failed part-way.",
                     parent.c_str());
    }
  }
}

bool LDAPDriver::DeleteForRecreation(const std::string& dn, int* op, std::vector<DeletedSubtree>* deleted) {
  DeletedSubtree removed{store_.get(), dn, {}};
  if (!store_->ReadSubtree(dn, &removed.snapshot)) {
    // Re-creating what cannot be put back could lose it: write in place.
    ConvertMessage(msg::MSG_WARNING, "%s cannot be read before its re-creation; it is modified in place.",
                   dn.c_str());
    return true;
  }
  // Kept before the deletion: one that fails part-way is put back too.
  deleted->push_back(std::move(removed));
  if (store_->DeleteByDN(dn) != 0) {
    SetConnectionState(DSProtocolStatus::CONN_CLOSED);
    return false;
  }
  *op = LDAPStore::kAdd;
  return true;
}

DSProtocolResult LDAPDriver::WriteEntry(LDAPEntry& entry, const std::string& name, LDAPStore* store,
                                        CContext& context, int* op, std::vector<DeletedSubtree>* deleted) {
  const std::string dn = entry.GetDN();
  int code = 0;
  if (!store->EntryExists(dn, &code, LDAP_SCOPE_BASE) && CCLDAP::IsConnectionLost(code)) {
    SetConnectionState(DSProtocolStatus::CONN_CLOSED);
    return DS_FAILURE;
  }
  if (code == CCLDAP::kSuccess && *op == LDAPStore::kAdd) *op = LDAPStore::kModify;
  if (code == CCLDAP::kNoSuchObject && *op == LDAPStore::kModify) *op = LDAPStore::kAdd;

  if (*op != LDAPStore::kModify || !IEquals(name, "vomaxsub")) return store->Execute(&entry, *op, context);
  if (notification_pending_) {
    notification_pending_ = false;
    return store->Execute(&entry, LDAPStore::kModify, context);
  }
  DeletedSubtree removed{store, dn, {}};
  if (store->ReadSubtree(dn, &removed.snapshot)) {
    const bool gone = store->Execute(&entry, LDAPStore::kDelete, context) == DS_SUCCESS;
    if (gone) {
      deleted->push_back(std::move(removed));
      *op = LDAPStore::kAdd;
    } else if (!store->RestoreSubtree(dn, removed.snapshot)) {
      // A delete that stopped part-way is undone before the modify.
      ConvertMessage(msg::MSG_ERROR, "%s could not be restored whole after its deletion failed part-way.",
                     dn.c_str());
    }
  }
  return store->Execute(&entry, *op, context);
}

DSProtocolResult LDAPDriver::UpdateNestedObjects(CNode* node, int op, CContext& context, const std::string& dn,
                                                 LDAPStore* store) {
  DSProtocolResult result = DS_SUCCESS;
  ForEachChild(node, [&](CNode* child) {
    if (!IsObjectNode(child)) return true;
    if (UpdateNode(child, op, context, dn, store) == DS_FAILURE) result = DS_FAILURE;
    return result != DS_FAILURE;
  });
  return result;
}

DSProtocolResult LDAPDriver::LookupEntry(CNode* node, CContext& context, std::unique_ptr<LDAPEntry>* entry) {
  const std::string& name = node->GetName();
  if (node->GetType() == NODE_ARRAY) return Report(context, IDS_ARRAY_SEARCH, name.c_str());
  const LDAPObjectDef* def = class_mapping_.FindClass(name);
  if (!def) return Report(context, IDS_NO_SCHEMA_DEFINITION, name.c_str());
  LDAPValueMap values;
  ForEachChild(node, [&](CNode* child) {
    if (!class_mapping_.FindClass(child->GetName())) values[child->GetName()] = child->GetValue("");
    return true;
  });
  const std::string container = def->BuildRootDN(values);
  if (container.empty()) return Report(context, IDS_NO_ROOT_PATH, name.c_str());
  *entry = def->CreateEntry(values, container);
  if (!*entry) return Report(context, IDS_CANNOT_CREATE_OBJECT, name.c_str());
  return DS_SUCCESS;
}

DSProtocolResult LDAPDriver::TestObject(CNode* node, CContext& context) {
  std::unique_ptr<LDAPEntry> entry;
  if (LookupEntry(node, context, &entry) != DS_SUCCESS) return DS_FAILURE;

  CCLDAP::Connection* connection = store_->GetConnection();
  if (!connection) return Report(context, IDS_DISCONNECTED_OPERATION);
  CCLDAP::Search search(*connection);
  CCLDAP::Message message;
  int code = 0;
  if (store_->Exists(message, search, entry->GetDN(), context, &code, CCLDAP::Search::kBase, CCLDAP::Search::kNone)) {
    return DS_SUCCESS;
  }
  if (code == CCLDAP::kNoSuchObject) return DS_NOT_FOUND;
  if (code == CCLDAP::kServerDown) SetConnectionState(DSProtocolStatus::CONN_CLOSED);
  return DS_FAILURE;
}

DSProtocolResult LDAPDriver::QueryObject(CNode* node, CNode*& result, CContext& context) {
  std::unique_ptr<LDAPEntry> entry;
  if (LookupEntry(node, context, &entry) != DS_SUCCESS) return DS_FAILURE;

  CNode* read = nullptr;
  const int code = ReadEntryNode(entry->GetDN(), std::string(), read);
  if (read && code == CCLDAP::kSuccess) {
    if (node->GetOpType() == NODE_OP_ADD) NameAddOverAnother(node, read);
    result = read;
    return DS_SUCCESS;
  }
  delete read;
  if (code == CCLDAP::kNoSuchObject) return DS_NOT_FOUND;
  if (code == CCLDAP::kServerDown) SetConnectionState(DSProtocolStatus::CONN_CLOSED);
  return DS_FAILURE;
}

void LDAPDriver::NameAddOverAnother(CNode* add, CNode* held) {
  const LDAPObjectDef* def = class_mapping_.FindClass(add->GetName());
  if (!def || !def->IsTopLevel()) return;
  // An add from another store that finds an entry of its name holding other
  // values cannot show it is about that entry (another person of the name,
  // perhaps): it is refused as existing and writes nothing over it. Said
  // here, where the entry is looked up, as the add itself never runs.
  std::string differs;
  ForEachChild(add, [&](CNode* leaf) {
    const std::string& name = leaf->GetName();
    if (leaf->GetType() != NODE_LEAF || IEquals(name, def->DNAttr()) || !def->HasAttribute(name) ||
        class_mapping_.IsIgnored(name)) {
      return true;
    }
    int status = 0;
    const std::string now = held->GetValue(name, &status);
    const std::string wanted = leaf->GetValue("");
    if (!IEquals(now, wanted)) {
      differs += (differs.empty() ? "" : ", ") + name + " \"" + now + "\", not \"" + wanted + "\"";
    }
    return true;
  });
  if (differs.empty()) return;
  ConvertMessage(msg::MSG_WARNING, "\"%s\" from another store is not added: the directory holds an entry of that name "
                 "with other values (%s), perhaps another person of that name; the add is refused as existing and "
                 "writes nothing over it, and the store it came from keeps its entry of that name beside the one "
                 "the directory's entry has there, if any: rename one of the two (in the directory, or in that "
                 "store) for each to be one entry everywhere",
                 add->GetValue(def->DNAttr()).c_str(), differs.c_str());
}

int LDAPDriver::ReadEntryNode(const std::string& dn, const std::string& prefix, CNode*& result) {
  if (!store_->GetConnection()) return -1;
  std::vector<std::string> classes, names, values;
  int code = 0;
  if (!store_->ReadEntry(dn, classes, names, values, &code)) return code;
  std::string type;
  const LDAPObjectDef* def = class_mapping_.MatchClasses(classes, &type);
  if (!def) return code;
  if (!result) result = new LDAPObjectNode(type);
  LDAPValueMap map;
  for (size_t i = 0; i < names.size(); ++i) map.emplace(names[i], values[i]);
  const std::string node_path = def->IsTopLevel() ? std::string() : prefix + def->FormatNodeName(map) + ".";
  for (size_t i = 0; i < names.size(); ++i) {
    if (!class_mapping_.IsIgnored(names[i])) result->SetValue(node_path + names[i], values[i]);
  }
  return code;
}

LDAPObjectNode* LDAPDriver::ReadObjectByDN(const std::string& dn, std::string* path, int* result_code) {
  std::vector<std::string> classes, names, values;
  const bool read = store_->ReadEntry(dn, classes, names, values, result_code);
  if (!read || classes.empty()) return nullptr;
  std::string type;
  const LDAPObjectDef* def = class_mapping_.MatchClasses(classes, &type);
  if (!def) return nullptr;
  LDAPValueMap map;
  for (size_t i = 0; i < names.size(); ++i) {
    if (class_mapping_.IsIgnored(names[i])) continue;
    if (IEquals(names[i], "korvVDNNativeName1")) {
      std::array<std::string, VDNNativeName::kParts> parts;
      VDNNativeName::SplitToParts(values[i], parts);
      map.emplace(names[i], parts[0]);
    } else {
      map.emplace(names[i], values[i]);
    }
  }
  std::unique_ptr<LDAPObjectNode> node;
  std::string object_path;
  if (def->IsTopLevel()) {
    node = std::make_unique<LDAPObjectNode>(type);
  } else {
    std::string parent_dn, parent_path;
    if (!CCLDAP::ParentDn(dn, &parent_dn)) return nullptr;
    node.reset(ReadObjectByDN(parent_dn, &parent_path));
    const std::string node_name = def->FormatNodeName(map);
    if (!node || node_name.empty()) return nullptr;
    object_path = parent_path.empty() ? node_name : parent_path + "." + node_name;
  }
  for (const auto& [attribute, value] : map) {
    node->SetValue(object_path.empty() ? attribute : object_path + "." + attribute, value);
  }
  if (path) *path = object_path;
  return node.release();
}

std::vector<std::string> LDAPDriver::ListDNs(const std::string& type_name) {
  std::vector<std::string> dns;
  const LDAPObjectDef* def = class_mapping_.FindClass(type_name);
  if (!def) return dns;
  const std::string base = def->GetLastListEntry();
  if (base.empty()) return dns;
  CCLDAP::Connection* connection = store_->GetConnection();
  CContext context;
  int code = 0;
  bool found = false;
  std::string diagnostic;
  if (connection) {
    CCLDAP::Search search(*connection);
    search.SetFilter("(objectclass=*)");
    // Pages keep a listing within the server's limits on one answer.
    search.SetPageSize(kListingPageSize);
    CCLDAP::Message message;
    // The DNs are all that is needed here; each entry is read in full later.
    found = store_->Exists(message, search, base, context, &code, CCLDAP::Search::kOneLevel, CCLDAP::Search::kNone);
    if (!found) diagnostic = context.Get("_message");
    while (found) {
      const std::string dn = message.GetDN(false);
      if (!dn.empty()) dns.push_back(dn);
      try {
        if (!search.NextEntry(message)) {
          // How the search ended: a server limit can end it after any entry.
          const CCLDAP::Error end = message.GetError();
          code = end.Code();
          diagnostic = end.Context();
          break;
        }
      } catch (const CCLDAP::Error& error) {
        code = error.Code() == 0 ? static_cast<int>(CCLDAP::kOperationsError) : error.Code();
        diagnostic = error.Message();
        break;
      }
    }
  }
  if (CCLDAP::IsConnectionLost(code) || (!found && !connection)) {
    DSProtocolException::Throw(this, DSE_CONNECTION, ("Cannot list " + base + ": the server is down").c_str());
  }
  if (code == CCLDAP::kSuccess && !found) {
    // A search that fails before its first entry may still be a lost
    // server; a synchronisation that silently read nothing would look complete.
    int base_code = 0;
    store_->EntryExists(base, &base_code, LDAP_SCOPE_BASE);
    if (CCLDAP::IsConnectionLost(base_code)) {
      DSProtocolException::Throw(this, DSE_CONNECTION, ("Cannot list " + base + ": the server is down").c_str());
    }
  }
  // A base that does not exist, or that is no DN at all, names no container:
  // the type has nothing to list. Any other end means entries may be missing.
  const bool no_container = dns.empty() && (code == CCLDAP::kNoSuchObject || code == CCLDAP::kInvalidDnSyntax);
  if (code != CCLDAP::kSuccess && !no_container) {
    // Whatever was listed is only part of the type: sending it as a whole
    // synchronisation would let a reverse-syncing peer delete the rest.
    const std::string text = "Listing of type " + type_name + " below " + base + " ended with LDAP result " +
                             std::to_string(code) + " (" + CCLDAP::ResultCodeText(code) + ")" +
                             (diagnostic.empty() ? std::string() : ": " + diagnostic) + " after " +
                             std::to_string(dns.size()) + " entries; the synchronisation is not complete.";
    ConvertMessage(msg::MSG_ERROR, "%s", text.c_str());
    DSProtocolException::Throw(this, DSE_COMMAND, text.c_str());
  }
  if (dns.empty()) ConvertMessage(msg::MSG_INFO, "Cannot find %s : \n", base.c_str());
  return dns;
}

}  // namespace nim::ldap

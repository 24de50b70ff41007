/*
 * Translates each object the driver has processed into calls on ReverseSync. HandOver reads the
 * object's leaves once for its marker, source id and naming value, then sets these on
 * reverse_sync_ and calls OnSyncEnd, which acts on the values set last. previous_sync_ remembers
 * the last marked object, so that a change of type within one source's synchronisation is noticed.
 * An unmarked object is recorded as in progress and leaves that memory as it is.
 */
#include "vectors/reverse_sync_handover.h"

#include "client/ldap_store.h"
#include "driver/class_mapping.h"
#include "protocol/change_node.h"
#include "protocol/win_config.h"
#include "text/ascii_case.h"

using nim::protocol::CNode;
using nim::protocol::CWinConfigEx;
using nim::protocol::DS_FAILURE;
using nim::protocol::DSProtocolResult;
using nim::protocol::NODE_ARRAY;
using nim::protocol::NODE_LEAF;
using nim::protocol::NodePosition;

namespace nim::ldap {

using nim::text::AsciiLowerCopy;
using nim::text::IEquals;

namespace {

// The comparison is exact in case. An unknown text gives -1, for which OnSyncEnd does nothing.
int MarkerPhase(const std::string& value) {
  if (value == "SYNC_BEGIN" || value == "MOD_BEGIN") return ReverseSync::kBegin;
  if (value == "SYNC_IN_PROGRESS" || value == "IN_PROGRESS") return ReverseSync::kInProgress;
  if (value == "SYNC_END" || value == "MOD_END") return ReverseSync::kEnd;
  return -1;
}

}  // namespace

bool IsSourceIdAttribute(const std::string& name) {
  return IEquals(name, "korvid") || IEquals(name, "solvyid") || IEquals(name, "QUILLOid");
}

void ReverseSyncHandover::HandOver(CNode* node, int operation, DSProtocolResult result, CWinConfigEx& config,
                                   bool vector_form) {
  if (!node) return;
  if (node->GetType() == NODE_ARRAY) {
    NodePosition position = 0;
    for (CNode* child = node->Get1stChildPtr(&position); child; child = node->GetNextChildPtr(&position)) {
      // Each element is handed over as an object of its own, in order, so a change of type inside
      // one array is noticed too.
      HandOver(child, operation, result, config, vector_form);
    }
    return;
  }
  const std::string& type = node->GetName();
  const LDAPObjectDef* def = class_mapping_.FindClass(type);
  const std::string dn_attr =
      vector_form ? config.GetString(type.c_str(), "DNAttr", "") : (def ? def->DNAttr() : std::string());

  int phase = -1;
  bool marked = false;
  bool no_objects = false;
  std::string source_id;
  std::string naming;
  LDAPValueMap values;
  NodePosition position = 0;
  for (CNode* leaf = node->Get1stChildPtr(&position); leaf; leaf = node->GetNextChildPtr(&position)) {
    if (leaf->GetType() != NODE_LEAF) continue;
    const std::string& name = leaf->GetName();
    const std::string value = leaf->GetValue("");
    values[name] = value;
    if (IEquals(name, "opTypeX") || (!vector_form && IEquals(name, "MOD_STATE"))) {
      phase = MarkerPhase(value);
      // Kept apart from phase, since an unknown marker text also leaves phase at -1 but must not
      // be treated as an unmarked object.
      marked = true;
    } else if (!vector_form && IEquals(name, "opTypeY")) {
      no_objects = true;
    }
    // The first non-empty id wins; later id attributes are ignored.
    if (source_id.empty() && IsSourceIdAttribute(name)) {
      source_id = value;
    }
    if (!dn_attr.empty() && IEquals(name, dn_attr)) naming = AsciiLowerCopy(dn_attr + "=" + value);
  }
  // Decided after the loop, so that it overrides a marker whichever of the two leaves comes first.
  if (no_objects) {
    marked = true;
    phase = ReverseSync::kNoObjects;
  }

  if (!marked) {
    // An unmarked object counts only as an add that did not fail. No container is set, because the
    // in-progress phase does not use it. Marked objects go on whatever the result, so that a begin
    // or an end is not missed.
    if (result == DS_FAILURE || operation != LDAPStore::kAdd) return;
    reverse_sync_.SetTypeName(type);
    reverse_sync_.SetSourceId(source_id);
    reverse_sync_.SetNamingValue(naming);
    reverse_sync_.SetPhase(ReverseSync::kInProgress);
    reverse_sync_.OnSyncEnd(config);
    return;
  }

  // Stays empty for a type without a class definition; OnSyncEnd then refuses to clean up at the
  // end phase.
  const std::string container = def ? def->BuildRootDN(values) : std::string();
  // If the source's last marked object was of type A and now B arrives in progress, A ended
  // without its last object. Its stored values are set again so that OnSyncEnd finds and drops A's
  // record before B is handled.
  if (phase == ReverseSync::kInProgress && IEquals(source_id, previous_sync_.source_id) &&
      !IEquals(type, previous_sync_.type_name) && !previous_sync_.type_name.empty()) {
    reverse_sync_.SetTypeName(previous_sync_.type_name);
    reverse_sync_.SetSourceId(previous_sync_.source_id);
    reverse_sync_.SetContainerDN(previous_sync_.container_dn);
    reverse_sync_.SetNamingValue(previous_sync_.naming_value);
    reverse_sync_.SetPhase(ReverseSync::kMovedOn);
    reverse_sync_.OnSyncEnd(config);
    // The source's synchronisation was running in this driver's life and
    // has moved on to this type: every object of this type comes from here
    // on, so this one begins the type's record.
    if (previous_sync_.phase == ReverseSync::kBegin || previous_sync_.phase == ReverseSync::kInProgress) {
      // After an A that had ended properly the phase stays in progress instead, and B's record
      // does not count as begun.
      phase = ReverseSync::kBegin;
    }
  }
  reverse_sync_.SetTypeName(type);
  reverse_sync_.SetSourceId(source_id);
  reverse_sync_.SetContainerDN(container);
  reverse_sync_.SetNamingValue(naming);
  reverse_sync_.SetPhase(phase);
  reverse_sync_.OnSyncEnd(config);
  // Stores the phase as changed above, so the next object of this type finds its own type here and
  // does not begin the record again.
  previous_sync_ = SyncItem{phase, type, source_id, container, naming};
}

}  // namespace nim::ldap

#pragma once
// Hands the objects the driver has written over to the reverse
// synchronisation: each object's phase comes from its synchronisation
// marker, and a source whose synchronisation moves on to another type ends
// the previous type's record.
//
// Threads: the driver calls it under its driver lock, which also guards
// previous_sync_.

#include <string>

#include "protocol/ds_protocol.h"
#include "vectors/reverse_sync.h"

namespace nim::ldap {

class ClassMapping;

// Whether a leaf of that name names the source a change comes from (korvid,
// solvyid, QUILLOid): a store whose synchronisation keeps its own entries
// in the directory.
bool IsSourceIdAttribute(const std::string& name);

class ReverseSyncHandover {
 public:
  // Both stay the driver's and outlive this object.
  ReverseSyncHandover(const ClassMapping& class_mapping, ReverseSync& reverse_sync)
      : class_mapping_(class_mapping), reverse_sync_(reverse_sync) {}

  // With vector_form only opTypeX marks a phase (call vectors carry no
  // MOD_STATE and no opTypeY).
  void HandOver(nim::protocol::CNode* node, int operation, nim::protocol::DSProtocolResult result, nim::protocol::CWinConfigEx& config, bool vector_form);

 private:
  // The object of a running synchronisation last handed over, to notice a
  // source that moves on to another type.
  struct SyncItem {
    int phase = -1;
    std::string type_name;
    std::string source_id;
    std::string container_dn;
    std::string naming_value;
  };

  const ClassMapping& class_mapping_;
  ReverseSync& reverse_sync_;
  SyncItem previous_sync_;
};

}  // namespace nim::ldap

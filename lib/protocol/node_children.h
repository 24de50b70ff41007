#pragma once
// Walking the children of a change node.

#include "protocol/change_node.h"

namespace nim::protocol {

// Calls visit(child) for each child of node in order until it answers
// false; an iteration left early is aborted, so the position is released.
template <typename Visit>
void ForEachChild(CNode* node, Visit&& visit) {
  NodePosition position = 0;
  for (CNode* child = node->Get1stChildPtr(&position); child; child = node->GetNextChildPtr(&position)) {
    if (!visit(child)) {
      node->AbortIterator(&position);
      return;
    }
  }
}

}  // namespace nim::protocol

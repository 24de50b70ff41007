#include "protocol/change_node.h"

#include <algorithm>
#include <vector>

namespace nim::protocol {

namespace {

bool IsChangeOp(int op) { return op == NODE_OP_ADD || op == NODE_OP_MODIFY || op == NODE_OP_DELETED; }

const CNodeLeaf* AsLeaf(const CNode* node) { return dynamic_cast<const CNodeLeaf*>(node); }

}  // namespace

// Detaches the listed children of parent and destroys those it held; a
// child listed twice is destroyed once.
void CNode::DestroyChildren(CNode* parent, std::vector<CNode*>& children) {
  std::sort(children.begin(), children.end());
  children.erase(std::unique(children.begin(), children.end()), children.end());
  parent->DetachChildren(children);
  for (CNode* child : children) {
    if (child->m_pParent == nullptr) delete child;
  }
}

int CNode::ExtractDelta(CNode* before, CNode* request, NodeOpType defaultOp) {
  if (!IsChangeOp(m_opType)) m_opType = defaultOp;
  if (request != nullptr) {
    if (request->m_opType == NODE_OP_DELETED) {
      if (m_opType == NODE_OP_DELETED) return 1;
      // Removal was requested but the object is still there: it always
      // stays in the result.
      if (cExtractDelta(before, nullptr) == 1) m_opType = NODE_OP_QUERY;
      return 0;
    }
    if (before == nullptr && !IsChangeOp(m_opType)) m_opType = NODE_OP_ADD;
    if (request->GetType() != GetType()) {
      m_opType = NODE_OP_QUERY;
      return 0;
    }
    return cExtractDelta(before, request);
  }
  if (before != nullptr) {
    if (before->m_opType == NODE_OP_DELETED && m_opType == NODE_OP_DELETED) return 1;
    if (before->GetType() != GetType()) return 0;
    if (before->m_opType != m_opType && IsChangeOp(before->m_opType)) return 0;
    return cExtractDelta(before, nullptr);
  }
  if (!IsChangeOp(m_opType)) m_opType = NODE_OP_ADD;
  return 0;
}

int CNodeLeaf::cExtractDelta(CNode* before, CNode* request) {
  const CNodeLeaf* compare = AsLeaf(request != nullptr ? request : before);
  const bool equal = compare != nullptr && compare->m_strValue == m_strValue;
  switch (m_opType) {
    case NODE_OP_ADD:
      return equal ? 1 : 0;
    case NODE_OP_MODIFY:
      if (!equal) return 0;
      return (!m_bOldValueSet || m_strOldValue == compare->m_strOldValue) ? 1 : 0;
    case NODE_OP_DELETED:
      return 0;
    default:
      break;
  }
  if (equal) return 1;
  if (before != nullptr) {
    const CNodeLeaf* beforeLeaf = AsLeaf(before);
    m_strOldValue = beforeLeaf != nullptr ? beforeLeaf->m_strValue : std::string();
    m_opType = NODE_OP_MODIFY;
  } else {
    m_strOldValue.clear();
    m_bOldValueSet = false;
    m_opType = NODE_OP_ADD;
  }
  return 0;
}

int CNodeList::cExtractDelta(CNode* before, CNode* request) { return ExtractChildrenDelta(before, request); }

int CNodeArray::cExtractDelta(CNode* before, CNode* request) { return ExtractChildrenDelta(before, request); }

int CNode::ExtractChildrenDelta(CNode* before, CNode* request) {
  int kept = 0;
  // The children as they are at the start: visiting removes some of them.
  std::vector<CNode*> children;
  NodePosition position = 0;
  for (CNode* c = Get1stChildPtr(&position); c != nullptr; c = GetNextChildPtr(&position)) children.push_back(c);
  AbortIterator(&position);

  // Removals are done in one pass after the walk: each child of this node
  // and of the before image is matched at most once, so nothing below
  // depends on them being gone earlier.
  std::vector<CNode*> dropped;
  std::vector<CNode*> consumed;
  for (CNode* child : children) {
    const std::string relative = child->GetRelativeName();
    CNode* beforeChild = before != nullptr ? before->FindChildByRelativeName(relative) : nullptr;
    CNode* requestChild = request != nullptr ? request->FindChildByRelativeName(relative) : nullptr;
    if (child->ExtractDelta(beforeChild, requestChild, m_opType) == 1) {
      dropped.push_back(child);
    } else {
      ++kept;
    }
    // Matched parts of the before image are consumed, so what is left there
    // afterwards is what this image no longer has.
    if (beforeChild != nullptr && beforeChild->m_pParent == before) consumed.push_back(beforeChild);
  }
  DestroyChildren(this, dropped);
  if (before != nullptr) DestroyChildren(before, consumed);

  if (!IsChangeOp(m_opType) && before != nullptr) {
    for (CNode* gone; (gone = before->Get1stChildPtr(&position)) != nullptr;) {
      before->AbortIterator(&position);
      if (before->DetachChild(gone) != gone) break;
      const CNode* requested = request != nullptr ? request->FindChildByRelativeName(gone->GetRelativeName()) : nullptr;
      if (requested != nullptr && requested->m_opType == NODE_OP_DELETED) {
        delete gone;  // the removal was requested: no value-added change
        continue;
      }
      gone->m_opType = NODE_OP_DELETED;
      if (AddNewChild(gone, nullptr)) {
        ++kept;
      } else {
        delete gone;
      }
    }
  }
  if (!IsChangeOp(m_opType) && kept > 0) m_opType = NODE_OP_MODIFY;
  return kept == 0 ? 1 : 0;
}

}  // namespace nim::protocol

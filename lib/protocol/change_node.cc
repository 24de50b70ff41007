/*
 * Holds the behaviour that leaves, lists and arrays share: names built by climbing the parent
 * links, tokens for operations, and the choice of class for a new node. The value getters and
 * setters are thin shells that prepare a local status word, hand it to the virtual cGetValue or
 * cSetValue, and copy it out only if the caller gave a pointer. That word runs both ways:
 * kOldValueSelector on entry asks for the old value, and on return it carries the status.
 * Detaching or finding a child answers null here, which suits a node without children; classes
 * that hold some override it.
 */
#include "protocol/change_node.h"

#include <cstdio>
#include <new>

#include "protocol/path_syntax.h"

namespace nim::protocol {

CNode::CNode(CNode* parent, const char* name, const void* owner, int index)
    : m_pOwner(owner), m_pParent(parent), m_nIndex(index), m_opType(NODE_OP_NONE), m_strName(name ? name : "") {}

CNode::CNode(CNode* parent, const std::string& name, const void* owner, int index)
    : m_pOwner(owner), m_pParent(parent), m_nIndex(index), m_opType(NODE_OP_NONE), m_strName(name) {}

CNode::~CNode() = default;

std::string CNode::GetRelativeName() const {
  if (m_nIndex != 0) return std::to_string(m_nIndex);
  return m_strName;
}

CNode* CNode::DetachChild(CNode*) { return nullptr; }

void CNode::AbortIterator(NodePosition*) {}

CNode* CNode::FindChildByRelativeName(const std::string&) const { return nullptr; }

// Detaches one by one and drops the returned pointers, so the caller's vector must remain the
// record of what it now owns.
void CNode::DetachChildren(const std::vector<CNode*>& children) {
  for (CNode* child : children) DetachChild(child);
}

std::string CNode::GetFullName(const CNode* stopNode, int* status) const {
  if (status) *status = kNodeStatusOk;
  std::string result;
  const CNode* node = this;
  for (; node != nullptr && node != stopNode; node = node->m_pParent) {
    // Tested before the relative name, which for an indexed node is the bare number without
    // brackets.
    if (node->m_nIndex != 0) {
      const std::string step = "[" + std::to_string(node->m_nIndex) + "]";
      result = result.empty() ? step : step + "." + result;
      continue;
    }
    const std::string relative = node->GetRelativeName();
    if (result.empty()) {
      // A step opening with a bracket joins without a dot: leaf c in element 2 of b under a grows
      // as "c", "[2].c", "b[2].c", "a.b[2].c".
      result = relative;
    } else if (result[0] == '[' || result[0] == '<') {
      result = relative + result;
    } else {
      result = relative + "." + result;
    }
  }
  // The climb passed the root without meeting stopNode; the path from the root is still returned
  // beside the bad status.
  if (node == nullptr && stopNode != nullptr && status) *status = kNodeStatusBadPath;
  return result;
}

CNode* CNode::GetParent(int skipArrays) const {
  CNode* parent = m_pParent;
  if (skipArrays) {
    while (parent != nullptr && parent->GetType() == NODE_ARRAY) parent = parent->m_pParent;
  }
  return parent;
}

std::string CNode::GetValue(const char* path, int* status) {
  int word = kNodeStatusOk;
  std::string value = cGetValue(path, &word);
  if (status) *status = word;
  return value;
}

std::string CNode::GetOldValue(const char* path, int* status) {
  int word = kOldValueSelector;
  std::string value = cGetValue(path, &word);
  if (status) *status = word;
  return value;
}

// The node may replace itself (a list turning into a leaf), so nothing
// below touches a member after the worker returns.
void CNode::SetValue(const char* path, const char* value, int* status) {
  int word = kNodeStatusOk;
  cSetValue(nullptr, path, value, &word, false);
  if (status) *status = word;
}

void CNode::SetValue(const char* path, const char* value, const void* owner, int* status) {
  int word = kNodeStatusOk;
  cSetValue(owner, path, value, &word, true);
  if (status) *status = word;
}

void CNode::SetOldValue(const char* path, const char* value, int* status) {
  int word = kOldValueSelector;
  cSetValue(nullptr, path, value, &word, false);
  // A selector still in place means the worker reported nothing, so it becomes OK and 0x8000 does
  // not reach the caller as a status.
  if (word == kOldValueSelector) word = kNodeStatusOk;
  if (status) *status = word;
}

void CNode::SetOldValue(const char* path, const char* value, const void* owner, int* status) {
  int word = kOldValueSelector;
  cSetValue(owner, path, value, &word, true);
  if (word == kOldValueSelector) word = kNodeStatusOk;
  if (status) *status = word;
}

const char* CNode::GetStateStringToken(int op) {
  switch (op) {
    case NODE_OP_ADD:
      return "ADD";
    case NODE_OP_MODIFY:
      return "MODIFY";
    case NODE_OP_DELETED:
      return "DELETED";
    case NODE_OP_QUERY:
      return "QUERY";
    case NODE_OP_TEST:
      return "TEST";
    // NONE and SYNCH share this token, and reading it back gives NODE_OP_NONE, so 5 returns as 0.
    default:
      return "SYNCH";
  }
}

NodeOpType CNode::GetStateFromStringToken(const char* token) {
  if (token == nullptr) return NODE_OP_NONE;
  using nim::text::IEquals;
  if (IEquals(token, "DELETED")) return NODE_OP_DELETED;
  if (IEquals(token, "ADD")) return NODE_OP_ADD;
  if (IEquals(token, "MODIFY")) return NODE_OP_MODIFY;
  if (IEquals(token, "QUERY")) return NODE_OP_QUERY;
  if (IEquals(token, "TEST")) return NODE_OP_TEST;
  return NODE_OP_NONE;
}

CNode* CNode::CreateChild(CNode* parent, const std::string& name, const char* rest, const void* owner, int index) {
  const char* r = rest ? rest : "";
  // The match is exact and covers the whole rest: "oldValue" makes a leaf, "oldValue.x" a list,
  // "[3].x" an array.
  if (*r == '\0' || std::string(r) == "oldValue") return new (std::nothrow) CNodeLeaf(parent, name, owner, index);
  if (*r == '[') return new (std::nothrow) CNodeArray(parent, name, owner, index);
  // A keyed name's pairs are set as paths below the new list; one the depth
  // limit refused would leave an instance that its name does not describe.
  const unsigned long refusals = nim::protocol::PathStepGuard::Refusals();
  auto* list = new (std::nothrow) CNodeList(parent, name, owner, index);
  // A constructor cannot return a failure, so a changed refusal count is the sign that a pair was
  // refused.
  if (list != nullptr && nim::protocol::PathStepGuard::Refusals() != refusals) {
    delete list;
    return nullptr;
  }
  return list;
}

}  // namespace nim::protocol

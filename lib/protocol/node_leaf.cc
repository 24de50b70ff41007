/*
 * Holds one attribute of the change tree as a current value and an old value, each with a flag
 * telling whether it was set. A leaf is the end of a path, so it answers only an empty one, apart
 * from the two step names its setter knows. On reads and writes the status word is also an input:
 * kOldValueSelector on entry picks the old value.
 */
#include <cstring>
#include <new>

#include "protocol/change_node.h"

namespace nim::protocol {

CNodeLeaf::CNodeLeaf(CNode* parent, const char* name, const void* owner, int index)
    : CNode(parent, name, owner, index), m_bValueSet(false), m_bOldValueSet(false) {}

CNodeLeaf::CNodeLeaf(CNode* parent, const std::string& name, const void* owner, int index)
    : CNode(parent, name, owner, index), m_bValueSet(false), m_bOldValueSet(false) {}

CNode* CNodeLeaf::GetChildPtr(const char* path, int* status) {
  if (path == nullptr || *path != '\0') {
    if (status) *status = kNodeStatusBadPath;
    return nullptr;
  }
  return this;
}

// The copy is not added to newParent here; CNodeList::Clone does that afterwards with AddNewChild.
CNode* CNodeLeaf::Clone(CNode* newParent) const {
  auto* copy = new (std::nothrow) CNodeLeaf(newParent, m_strName, m_pOwner, m_nIndex);
  if (copy == nullptr) return nullptr;
  copy->m_opType = m_opType;
  if (m_bValueSet) {
    copy->m_strValue = m_strValue;
    copy->m_bValueSet = true;
  }
  if (m_bOldValueSet) {
    copy->m_strOldValue = m_strOldValue;
    copy->m_bOldValueSet = true;
  }
  return copy;
}

// A leaf takes no children; the answer 0 leaves the refused child in the caller's hands.
int CNodeLeaf::AddNewChild(CNode*, int* status) {
  if (status) *status = kNodeStatusBadPath;
  return 0;
}

std::string CNodeLeaf::cGetValue(const char* path, int* status) {
  if (path == nullptr || *path != '\0') {
    *status = kNodeStatusBadPath;
    return std::string();
  }
  if (*status == kOldValueSelector) {
    *status = kNodeStatusOk;
    return m_strOldValue;
  }
  return m_strValue;
}

void CNodeLeaf::cSetValue(const void* owner, const char* path, const char* value, int* status, bool takeOwner) {
  // A null value is stored as empty text, and the matching flag is still set.
  const char* v = value ? value : "";
  if (path != nullptr && *path != '\0') {
    *status = kNodeStatusOk;
    if (std::strcmp(path, "oldValue") == 0) {
      m_strOldValue = v;
      m_bOldValueSet = true;
    } else if (std::strcmp(path, "opType") == 0) {
      m_opType = GetStateFromStringToken(v);
    } else {
      *status = kNodeStatusBadPath;
      return;
    }
    if (takeOwner) m_pOwner = owner;
    return;
  }
  if (path == nullptr) {
    *status = kNodeStatusBadPath;
    return;
  }
  if (*status == kOldValueSelector) {
    m_strOldValue = v;
    m_bOldValueSet = true;
  } else {
    m_strValue = v;
    m_bValueSet = true;
  }
  if (takeOwner) m_pOwner = owner;
  *status = kNodeStatusOk;
}

}  // namespace nim::protocol

/*
 * Keeps numbered child nodes of a change tree in a sparse map from element number, starting at 1,
 * to an owned node. Paths such as "[3].name" are taken apart by ParseAddressingIndex and the
 * remainder goes to the element, so lookups, reads and writes descend recursively. A write creates
 * a missing element; a lookup or read does not. m_nSlots is the highest slot number reached; it
 * bounds lookups and iteration and stays put when an element is detached, so it can exceed the
 * number of elements.
 */
#include <algorithm>
#include <cstring>
#include <new>

#include "protocol/change_node.h"
#include "protocol/path_syntax.h"

namespace nim::protocol {

using nim::protocol::IsDigit;
using nim::protocol::ParseDecimal;
using nim::protocol::PathStepGuard;
using nim::protocol::SkipPathSpace;

CNodeArray::CNodeArray(CNode* parent, const char* name, const void* owner, int index)
    : CNode(parent, name, owner, index) {}

CNodeArray::CNodeArray(CNode* parent, const std::string& name, const void* owner, int index)
    : CNode(parent, name, owner, index) {}

CNodeArray::~CNodeArray() {
  for (auto& slot : m_elements) delete slot.second;
  m_elements.clear();
}

CNode* CNodeArray::ElementAt(int number) const {
  const auto it = m_elements.find(number);
  return it == m_elements.end() ? nullptr : it->second;
}

// Element relative names are the numbers as "%d" writes them, nothing else.
CNode* CNodeArray::FindChildByRelativeName(const std::string& relativeName) const {
  int number = 0;
  // The round trip through to_string refuses other spellings of a number: "07" parses to 7, but
  // "7" differs from "07".
  const char* end = relativeName.empty() || !IsDigit(relativeName[0]) ? nullptr
                                                                       : ParseDecimal(relativeName.c_str(), &number);
  if (end == nullptr || *end != '\0' || std::to_string(number) != relativeName) return nullptr;
  return ElementAt(number);
}

// "[" number "]" and at most one "." behind it.
const char* CNodeArray::ParseAddressingIndex(const char* path, int* number, int* status) {
  // status must not be null here, and number is written only on success. "[ 3 ].name" gives 3 and
  // returns "name"; "[3]" returns the empty end of the path; "[0]" is refused because numbering
  // starts at 1.
  if (path == nullptr || *path != '[') {
    *status = kNodeStatusBadPath;
    return nullptr;
  }
  int n = 0;
  const char* p = ParseDecimal(SkipPathSpace(path + 1), &n);
  if (p == nullptr || n == 0) {
    *status = kNodeStatusBadPath;
    return nullptr;
  }
  p = SkipPathSpace(p);
  if (*p != ']') {
    *status = kNodeStatusBadPath;
    return nullptr;
  }
  ++p;
  if (*p == '.') ++p;
  *number = n;
  return p;
}

// Hands ownership to the caller, who must delete the child or attach it elsewhere. m_nSlots is not
// lowered, and the child keeps its m_nIndex.
CNode* CNodeArray::DetachChild(CNode* child) {
  if (child == nullptr || child->m_pParent != this) return nullptr;
  const auto it = m_elements.find(child->m_nIndex);
  if (it == m_elements.end() || it->second != child) return nullptr;
  m_elements.erase(it);
  child->m_pParent = nullptr;
  return child;
}

CNode* CNodeArray::GetChildPtr(const char* path, int* status) {
  int word = kNodeStatusOk;
  int* st = status ? status : &word;
  const PathStepGuard step;
  if (path == nullptr || step.Refuses(path)) {
    *st = kNodeStatusBadPath;
    return nullptr;
  }
  const char* p = SkipPathSpace(path);
  if (IsDigit(*p)) {
    // The bare element number, as an element's relative name reads.
    int number = 0;
    const char* end = ParseDecimal(p, &number);
    if (end == nullptr) {
      *st = kNodeStatusMissing;  // more digits than any slot number
      return nullptr;
    }
    // A bare number must end the path: "3" finds element 3, but "3.name" is refused, as only the
    // bracketed form descends.
    if (*SkipPathSpace(end) != '\0') {
      *st = kNodeStatusBadPath;
      return nullptr;
    }
    CNode* element = number > 0 && number <= m_nSlots ? ElementAt(number) : nullptr;
    if (element == nullptr) *st = kNodeStatusMissing;
    return element;
  }
  int number = 0;
  const char* rest = ParseAddressingIndex(path, &number, st);
  if (rest == nullptr) return nullptr;
  if (number < 1 || number > m_nSlots) {
    *st = kNodeStatusMissing;
    return nullptr;
  }
  CNode* element = ElementAt(number);
  if (*rest == '\0') return element;
  if (element == nullptr) {
    *st = kNodeStatusMissing;
    return nullptr;
  }
  return element->GetChildPtr(rest, st);
}

CNode* CNodeArray::Get1stChildPtr(NodePosition* position) {
  if (position == nullptr || m_elements.empty()) return nullptr;
  const auto first = m_elements.begin();
  *position = static_cast<NodePosition>(first->first);
  return first->second;
}

CNode* CNodeArray::GetNextChildPtr(NodePosition* position) {
  if (position == nullptr) return nullptr;
  // position holds the last element number rather than a map iterator, so the walk can go on after
  // that element is detached. With elements 1 and 4, position 1 leads to 4.
  if (*position >= static_cast<NodePosition>(m_nSlots)) return nullptr;
  const auto next = m_elements.upper_bound(static_cast<int>(*position));
  if (next == m_elements.end()) return nullptr;
  *position = static_cast<NodePosition>(next->first);
  return next->second;
}

CNode* CNodeArray::Clone(CNode* newParent) const {
  auto* copy = new (std::nothrow) CNodeArray(newParent, m_strName, m_pOwner, m_nIndex);
  if (copy == nullptr) return nullptr;
  copy->m_opType = m_opType;
  for (const auto& slot : m_elements) {
    CNode* element = slot.second->Clone(copy);
    if (element != nullptr && !copy->AddNewChild(element, nullptr)) delete element;
  }
  // Set last, because AddNewChild only raises the count to the highest copied element: with
  // elements 1 and 3 of 5 slots it stops at 3, and this restores 5.
  copy->m_nSlots = m_nSlots;
  return copy;
}

// Takes ownership only when it answers 1. An occupied slot answers 0 without setting status, so
// callers must test the result, and the child stays theirs, which is why Clone deletes it.
int CNodeArray::AddNewChild(CNode* child, int* status) {
  if (child == nullptr || child->m_nIndex < 1) {
    if (status) *status = kNodeStatusBadPath;
    return 0;
  }
  m_nSlots = std::max(m_nSlots, child->m_nIndex);
  if (ElementAt(child->m_nIndex) != nullptr) return 0;
  m_elements[child->m_nIndex] = child;
  child->m_pParent = this;
  return 1;
}

std::string CNodeArray::cGetValue(const char* path, int* status) {
  const PathStepGuard step;
  if (step.Refuses(path)) {
    *status = kNodeStatusBadPath;
    return std::string();
  }
  int number = 0;
  const char* rest = ParseAddressingIndex(path, &number, status);
  if (rest == nullptr) return std::string();
  CNode* element = number >= 1 && number <= m_nSlots ? ElementAt(number) : nullptr;
  if (element == nullptr) {
    *status = kNodeStatusMissing;
    return std::string();
  }
  return element->cGetValue(rest, status);
}

void CNodeArray::cSetValue(const void* owner, const char* path, const char* value, int* status, bool takeOwner) {
  const PathStepGuard step;
  if (step.Refuses(path)) {
    *status = kNodeStatusBadPath;
    return;
  }
  // An array's own operation line ("objectClass.opType=ADD") is what the
  // printer writes for an array whose operation differs from its parent's.
  if (path != nullptr && std::strcmp(SkipPathSpace(path), "opType") == 0) {
    // Handled ahead of the index, since ParseAddressingIndex would refuse a path without "[".
    m_opType = GetStateFromStringToken(value);
    return;
  }
  int number = 0;
  const char* rest = ParseAddressingIndex(path, &number, status);
  if (rest == nullptr) return;
  if (number < 1) {
    *status = kNodeStatusBadPath;
    return;
  }
  CNode* element = ElementAt(number);
  const int slotsBefore = m_nSlots;
  const bool created = element == nullptr;
  if (created) {
    element = CreateChild(this, m_strName, rest, nullptr, number);
    if (element == nullptr) {
      *status = kNodeStatusNoMemory;
      return;
    }
    m_elements[number] = element;
    m_nSlots = std::max(m_nSlots, number);
  }
  element->cSetValue(owner, rest, value, status, takeOwner);
  // A failed write must not leave behind an element it created. After a refused line for [5] in a
  // two-slot array, m_nSlots goes from 5 back to 2. status is not cleared in this method, so a
  // negative value left from an earlier call could also remove the new element; GWToProtocol
  // resets it before each line.
  if (created && *status < 0) {
    const auto it = m_elements.find(number);
    if (it != m_elements.end() && it->second == element) {
      m_elements.erase(it);
      delete element;
      m_nSlots = slotsBefore;
    }
  }
}

}  // namespace nim::protocol

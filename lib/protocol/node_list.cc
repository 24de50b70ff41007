/*
 * Keeps the children of a node in a table keyed by relative name and walks addressing strings
 * through them. Each path method cuts off the first step, finds that child and hands it the rest,
 * with a PathStepGuard held at each level to bound the depth. A write creates the steps it needs
 * and takes a new one back on failure; an empty list that is given a value of its own gives way to
 * a leaf. The list owns the children it holds, while a detached or refused child belongs to the
 * caller.
 */
#include <algorithm>
#include <cstring>
#include <new>

#include "protocol/change_node.h"
#include "protocol/path_syntax.h"

namespace nim::protocol {

using nim::protocol::ChildTable;
using nim::protocol::IsBlankPath;
using nim::protocol::IsPathSpace;
using nim::protocol::PathStepGuard;
using nim::protocol::SkipPathSpace;

CNodeList::CNodeList(CNode* parent, const char* name, const void* owner, int index)
    : CNode(parent, name, owner, index), m_bKeyedChildren(0), m_bNamedChildren(0) {
  ProcessNameGiven(m_strName);
}

CNodeList::CNodeList(CNode* parent, const std::string& name, const void* owner, int index)
    : CNode(parent, name, owner, index), m_bKeyedChildren(0), m_bNamedChildren(0) {
  ProcessNameGiven(m_strName);
}

CNodeList::~CNodeList() { emptyAttributes(); }

void CNodeList::emptyAttributes() {
  m_children.ForEach([](const std::string&, CNode* child) { delete child; });
  m_children.Clear();
}

// Reads the key-value pairs of a keyed name such as <name:"A17"> into leaf
// children. The name is copied because it is replaced at the end.
void CNodeList::ProcessNameGiven(const std::string& given) {
  if (given.empty() || given[0] != '<') return;
  const std::string name = given;
  const char* p = name.c_str() + 1;
  for (;;) {
    p = SkipPathSpace(p);
    if (*p == '\0' || *p == '>') break;
    const char* keyStart = p;
    while (*p && !IsPathSpace(*p) && *p != ':') ++p;
    const std::string key(keyStart, p);
    p = SkipPathSpace(p);
    // A key without a colon stops the reading, but pairs already written stay and the names are
    // still set below.
    if (*p != ':') break;
    p = SkipPathSpace(p + 1);
    std::string value;
    if (*p == '"') {
      ++p;
      bool closed = false;
      for (const char* q; (q = std::strchr(p, '"')) != nullptr;) {
        value.append(p, q);
        // A doubled quote stands for one quote: "A""B" appends A, then a quote, skips both marks,
        // appends B and closes, which gives A"B.
        if (q[1] == '"') {
          value += '"';
          p = q + 2;
          continue;
        }
        p = q + 1;
        closed = true;
        break;
      }
      if (!closed) break;
      // A comma right after a quoted value separates it from the next key.
      const char* after = SkipPathSpace(p);
      if (*after == ',') p = after + 1;
    } else if (const char* comma = std::strchr(p, ',')) {
      value.assign(p, comma);
      p = comma + 1;
    } else if (const char* close = std::strchr(p, '>')) {
      value.assign(p, close);
      p = close;
    } else {
      break;
    }
    // A key holding "=" could never be addressed again from change text,
    // where the first "=" of a line ends the path.
    if (key.find('=') == std::string::npos) SetValue(key.c_str(), value.c_str(), nullptr);
  }
  // From here on the keyed text is the relative name, while the plain name becomes that of the
  // parent, if there is one.
  m_strRelativeName = name;
  if (m_pParent != nullptr) m_strName = m_pParent->GetName();
}

std::string CNodeList::GetRelativeName() const {
  // A node with an index is told apart by it, so the keyed text counts only at index 0.
  if (m_nIndex == 0 && !m_strRelativeName.empty()) return m_strRelativeName;
  return CNode::GetRelativeName();
}

CNode* CNodeList::FindChildByRelativeName(const std::string& relativeName) const {
  const size_t entry = FindEntry(relativeName);
  return entry == ChildTable::kNone ? nullptr : m_children.At(entry);
}

// Answers the child itself on success, and the caller then owns it. The entry is found by the
// child's present relative name, so that must still equal the key it was filed under; another node
// under that key is left alone.
CNode* CNodeList::DetachChild(CNode* child) {
  if (child == nullptr || child->m_pParent != this) return nullptr;
  const size_t entry = FindEntry(child->GetRelativeName());
  if (entry == ChildTable::kNone || m_children.At(entry) != child) return nullptr;
  m_children.Remove(entry);
  child->m_pParent = nullptr;
  return child;
}

// Difference extraction removes many children at once: one pass over the
// table instead of a look-up per child.
void CNodeList::DetachChildren(const std::vector<CNode*>& children) {
  std::vector<CNode*> gone(children);
  std::sort(gone.begin(), gone.end());
  m_children.RemoveIf([&gone](CNode* child) {
    if (!std::binary_search(gone.begin(), gone.end(), child)) return false;
    // The cleared parent marks the child as released; CNode::DestroyChildren deletes only listed
    // children that show it.
    child->m_pParent = nullptr;
    return true;
  });
}

// Cuts the first step of path into name and answers what follows, or null when no step can be
// read. For "a.b" the name is "a" and the rest "b"; for "a[2]" the rest is "[2]", left for the
// child to read. Status is written only on failure, so a selector in it survives.
const char* CNodeList::ParseAddressingString(const char* path, std::string& name, int* status) {
  if (path == nullptr) {
    *status = kNodeStatusBadPath;
    return nullptr;
  }
  const char* p = SkipPathSpace(path);
  if (*p == '\0' || *p == '[') {
    *status = kNodeStatusBadPath;
    return nullptr;
  }
  if (*p == '<') {
    const char* close = std::strchr(p, '>');
    if (close == nullptr) {
      *status = kNodeStatusBadPath;
      return nullptr;
    }
    name.assign(p, close + 1);
    p = close + 1;
  } else {
    const char* start = p;
    while (*p && !IsPathSpace(*p) && *p != '.' && *p != '[' && *p != '<') ++p;
    // An empty step (".x", "a..b") names nothing.
    if (p == start) {
      *status = kNodeStatusBadPath;
      return nullptr;
    }
    name.assign(start, p);
  }
  p = SkipPathSpace(p);
  // Only one dot is taken: "a..b" leaves ".b", which a list below refuses as an empty step.
  if (*p == '.') ++p;
  return p;
}

CNode* CNodeList::GetChildPtr(const char* path, int* status) {
  int word = kNodeStatusOk;
  int* st = status ? status : &word;
  // Must live until the recursive call below returns, because the number of guards alive is the
  // depth being checked.
  const PathStepGuard step;
  if (step.Refuses(path)) {
    *st = kNodeStatusBadPath;
    return nullptr;
  }
  std::string name;
  const char* rest = ParseAddressingString(path, name, st);
  if (rest == nullptr) return nullptr;
  const size_t entry = FindEntry(name);
  if (entry == ChildTable::kNone) {
    *st = kNodeStatusMissing;
    return nullptr;
  }
  CNode* child = m_children.At(entry);
  if (*rest == '\0') return child;
  if (child == nullptr) {
    *st = kNodeStatusBadPath;
    return nullptr;
  }
  return child->GetChildPtr(rest, st);
}

CNode* CNodeList::Get1stChildPtr(NodePosition* position) {
  if (position == nullptr || m_children.Empty()) return nullptr;
  CNode* first = m_children.InOrder(0);
  if (first != nullptr) *position = 1;
  return first;
}

// The position is the number of entries handed out so far.
CNode* CNodeList::GetNextChildPtr(NodePosition* position) {
  // Zero means not started or finished, so a walk does not wrap round. With two children the
  // position goes 1, 2 and then back to 0 with a null answer.
  if (position == nullptr || *position == 0) return nullptr;
  const size_t next = static_cast<size_t>(*position);
  CNode* child = m_children.InOrder(next);
  *position = child != nullptr ? next + 1 : 0;
  return child;
}

void CNodeList::AbortIterator(NodePosition* position) {
  if (position != nullptr) *position = 0;
}

CNode* CNodeList::Clone(CNode* newParent) const {
  auto* copy = new (std::nothrow) CNodeList(newParent, m_strName, m_pOwner, m_nIndex);
  if (copy == nullptr) return nullptr;
  copy->m_opType = m_opType;
  copy->m_bKeyedChildren = m_bKeyedChildren;
  copy->m_bNamedChildren = m_bNamedChildren;
  // Copied separately because m_strName no longer holds the keyed text once the parent's name has
  // replaced it.
  copy->m_strRelativeName = m_strRelativeName;
  // Storage order: a copy of an ordered list is ordered without sorting.
  m_children.ForEach([copy](const std::string&, CNode* original) {
    CNode* child = original->Clone(copy);
    if (child != nullptr && !copy->AddNewChild(child, nullptr)) delete child;
  });
  return copy;
}

// A child with index 0 is filed under its relative name; any other index sends it to the array
// called m_strName, made here on first need. Name "phone" with index 3 thus lands in the array
// "phone". The answer 0 means refused, and the child stays the caller's.
int CNodeList::AddNewChild(CNode* child, int* status) {
  if (child == nullptr) {
    if (status) *status = kNodeStatusBadPath;
    return 0;
  }
  if (child->m_nIndex == 0) {
    const std::string key = child->GetRelativeName();
    // A duplicate is refused without touching status, so callers have to look at the answer.
    if (FindEntry(key) != ChildTable::kNone) return 0;
    if (!m_children.Append(key, child)) {
      if (status) *status = kNodeStatusNoMemory;
      return 0;
    }
    child->m_pParent = this;
    return 1;
  }
  const size_t entry = FindEntry(child->m_strName);
  if (entry != ChildTable::kNone) {
    CNode* holder = m_children.At(entry);
    if (holder != nullptr && holder->GetType() == NODE_ARRAY) return holder->AddNewChild(child, status);
    if (status) *status = kNodeStatusBadPath;
    return 0;
  }
  auto* array = new (std::nothrow) CNodeArray(this, child->m_strName, nullptr, 0);
  if (array == nullptr) {
    if (status) *status = kNodeStatusNoMemory;
    return 0;
  }
  if (!m_children.Append(child->m_strName, array)) {
    delete array;
    if (status) *status = kNodeStatusNoMemory;
    return 0;
  }
  const int taken = array->AddNewChild(child, status);
  if (!taken) {
    // Leave no empty array behind for a child that was refused.
    DetachChild(array);
    delete array;
  }
  return taken;
}

std::string CNodeList::cGetValue(const char* path, int* status) {
  const PathStepGuard step;
  if (step.Refuses(path)) {
    *status = kNodeStatusBadPath;
    return std::string();
  }
  std::string name;
  const char* rest = ParseAddressingString(path, name, status);
  if (rest == nullptr) return std::string();
  const size_t entry = FindEntry(name);
  if (entry == ChildTable::kNone) {
    *status = kNodeStatusMissing;
    return std::string();
  }
  CNode* child = m_children.At(entry);
  if (child == nullptr) {
    *status = kNodeStatusBadPath;
    return std::string();
  }
  // Status goes down unchanged, so the leaf still sees a request for the old value. A path that
  // ends at a list is refused there, as no step is left to read.
  return child->cGetValue(rest, status);
}

void CNodeList::cSetValue(const void* owner, const char* path, const char* value, int* status, bool takeOwner) {
  const PathStepGuard step;
  if (step.Refuses(path)) {
    *status = kNodeStatusBadPath;
    return;
  }
  // Failures below overwrite the status, yet on entry it may hold the old-value selector, which
  // ReplaceByLeaf puts back for the leaf.
  const int entryStatus = *status;
  std::string name;
  const char* rest = ParseAddressingString(path, name, status);
  bool oldValueStep = false;
  if (rest != nullptr) {
    if (name == "oldValue") {
      *status = kNodeStatusBadPath;
      oldValueStep = true;
      if (m_bKeyedChildren || m_bNamedChildren) return;
    } else if (name == "opType") {
      m_opType = GetStateFromStringToken(value);
      return;
    } else {
      const size_t entry = FindEntry(name);
      CNode* child = nullptr;
      bool created = false;
      const int keyedBefore = m_bKeyedChildren;
      const int namedBefore = m_bNamedChildren;
      if (entry == ChildTable::kNone) {
        // CreateChild may answer null for either cause; a changed refusal count tells that a walk
        // nested in it went too deep.
        const unsigned long refusals = PathStepGuard::Refusals();
        child = CreateChild(this, name, rest, nullptr, 0);
        if (child == nullptr) {
          *status = PathStepGuard::Refusals() != refusals ? kNodeStatusBadPath : kNodeStatusNoMemory;
          return;
        }
        // Filed before the value is written, because a new list can turn into a leaf only when its
        // parent already holds it.
        if (!m_children.Append(name, child)) {
          delete child;
          *status = kNodeStatusNoMemory;
          return;
        }
        if (name[0] == '<') {
          m_bKeyedChildren = 1;
        } else {
          m_bNamedChildren = 1;
        }
        created = true;
      } else {
        child = m_children.At(entry);
        if (child == nullptr) {
          *status = kNodeStatusBadPath;
          return;
        }
      }
      child->cSetValue(owner, rest, value, status, takeOwner);
      // A write that failed below a node it created takes that node back,
      // so a refused address leaves the tree as it was.
      if (created && *status < 0) {
        // Looked up again because the write may have exchanged the child for a leaf and deleted
        // it; the old pointer is only compared until the entry proves to be the same node.
        const size_t made = FindEntry(name);
        if (made != ChildTable::kNone && m_children.At(made) == child) {
          m_children.Remove(made);
          delete child;
          m_bKeyedChildren = keyedBefore;
          m_bNamedChildren = namedBefore;
        }
      }
      return;
    }
  }
  // Of the bad paths, only a blank one or "oldValue" can mean this node's own value; a step such
  // as "[1]" leaves the list as it is.
  if (*status == kNodeStatusBadPath && m_children.Empty() && m_pParent != nullptr &&
      (IsBlankPath(path) || oldValueStep)) {
    ReplaceByLeaf(owner, value, status, entryStatus, oldValueStep);
  }
}

// Lists are made on the way whenever a step has a rest; when the value of a
// plain attribute arrives later, the empty list gives way to a leaf.
bool CNodeList::ReplaceByLeaf(const void* owner, const char* value, int* status, int entryStatus,
                              bool oldValueStep) {
  CNode* parent = m_pParent;
  // A list still under construction (reading its keyed name) is not yet
  // held by its parent and must not be replaced.
  if (parent->FindChildByRelativeName(GetRelativeName()) != this) return false;
  auto* leaf = new (std::nothrow) CNodeLeaf(parent, m_strName, owner, 0);
  if (leaf == nullptr) {
    *status = kNodeStatusNoMemory;
    return false;
  }
  leaf->m_opType = m_opType;
  leaf->m_nIndex = m_nIndex;
  // The list has to leave first, since the leaf can bear the same relative name and AddNewChild
  // refuses duplicates.
  if (parent->DetachChild(this) != this) {
    delete leaf;
    return false;
  }
  if (!parent->AddNewChild(leaf, nullptr)) {
    // The leaf's name is taken in the parent: keep the list where it was.
    parent->AddNewChild(this, nullptr);
    delete leaf;
    *status = kNodeStatusBadPath;
    return false;
  }
  *status = entryStatus;
  leaf->cSetValue(owner, oldValueStep ? "oldValue" : "", value, status, false);
  // The object is gone after this; cSetValue touches no member once this call returns, and must
  // stay that way.
  delete this;
  return true;
}

}  // namespace nim::protocol

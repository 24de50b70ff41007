#pragma once
// Change-node trees: the in-memory form of one object of a data store and of
// what is to happen to it. A tree is owned by its root; lists and arrays own
// their children. Nothing here throws: failures are answers (null nodes, 0)
// and status words.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "protocol/child_table.h"
#include "text/ascii_case.h"

namespace nim::protocol {

// Operation of a node. Held in a signed 32-bit integer: any value may be
// stored, and the ones without a token print as "SYNCH".
enum NodeOpType : int32_t {
  NODE_OP_NONE = 0,
  NODE_OP_ADD = 1,
  NODE_OP_MODIFY = 2,
  NODE_OP_DELETED = 3,
  NODE_OP_QUERY = 4,
  NODE_OP_SYNCH = 5,
  NODE_OP_TEST = 6,
};

// Answer of GetType. A list that has created a keyed child answers
// NODE_ARRAY, like an array.
enum NodeClass : int32_t {
  NODE_LEAF = 0,
  NODE_ARRAY = 1,
  NODE_LIST = 2,
};

// Ordering of child names: case is ignored, so two names that differ only
// in case name the same child.
struct CStringICompare {
  bool operator()(const std::string& a, const std::string& b) const { return nim::text::ICompare(a, b) < 0; }
};

// Caller-owned iteration position of Get1stChildPtr / GetNextChildPtr.
using NodePosition = uintptr_t;

// Status words of addressing.
constexpr int kNodeStatusOk = 0;
constexpr int kNodeStatusMissing = 1;
constexpr int kNodeStatusBadPath = -1;
constexpr int kNodeStatusNoMemory = -2;

// Steps an addressing string may take below the node it is given to. The
// tree walks a path one node per step; a longer path is refused with status
// -1 by every getter and setter (also when it arrives through a keyed name
// read by CreateChild), so no text can nest that walk deep enough to
// exhaust a thread's stack. The change-text reader has the same limit.
constexpr int kNodeMaxPathSteps = 256;

class CNode {
 public:
  CNode(CNode* parent, const char* name, const void* owner, int index);
  CNode(CNode* parent, const std::string& name, const void* owner, int index);
  CNode(const CNode&) = delete;
  CNode& operator=(const CNode&) = delete;

  virtual ~CNode();
  virtual std::string GetRelativeName() const;
  // Gives ownership of a child back to the caller; null unless the child is
  // held by this node.
  virtual CNode* DetachChild(CNode* child);
  // The node at a relative path; null with status 1 (absent) or -1 (path not
  // applicable). A null status pointer is allowed.
  virtual CNode* GetChildPtr(const char* path, int* status) = 0;
  virtual CNode* Get1stChildPtr(NodePosition* position) = 0;
  virtual CNode* GetNextChildPtr(NodePosition* position) = 0;
  // Deep copy with newParent as its parent link; not entered into newParent.
  virtual CNode* Clone(CNode* newParent) const = 0;
  virtual void AbortIterator(NodePosition* position);
  // 1 when this node took ownership of the child, else 0 (caller keeps it).
  virtual int AddNewChild(CNode* child, int* status) = 0;
  virtual NodeClass GetType() const = 0;
  virtual std::string cGetValue(const char* path, int* status) = 0;
  virtual void cSetValue(const void* owner, const char* path, const char* value, int* status, bool takeOwner) = 0;
  virtual int cExtractDelta(CNode* before, CNode* request) = 0;

  const std::string& GetName() const { return m_strName; }
  int GetIndex() const { return m_nIndex; }
  NodeOpType GetOpType() const { return m_opType; }
  void SetOpType(NodeOpType op) { m_opType = op; }
  void SetOpType(int op) { m_opType = static_cast<NodeOpType>(op); }
  const void* GetOwner() const { return m_pOwner; }

  // The path from stopNode (exclusive; null: from the root, inclusive) to
  // this node. Status -1 when a non-null stopNode is not an ancestor.
  std::string GetFullName(const CNode* stopNode = nullptr, int* status = nullptr) const;
  // The parent; with skipArrays set, arrays and keyed lists are passed over.
  CNode* GetParent(int skipArrays = 0) const;

  std::string GetValue(const char* path, int* status = nullptr);
  std::string GetValue(const std::string& path, int* status = nullptr) { return GetValue(path.c_str(), status); }
  std::string GetOldValue(const char* path, int* status = nullptr);
  std::string GetOldValue(const std::string& path, int* status = nullptr) {
    return GetOldValue(path.c_str(), status);
  }
  // Set a value (or old value, or with the last step "opType" an operation)
  // at a path, creating the nodes on the way. The forms with an owner also
  // store it in the leaf reached. A call that changes a list into a leaf
  // invalidates pointers to that list.
  void SetValue(const char* path, const char* value, int* status = nullptr);
  void SetValue(const char* path, const char* value, const void* owner, int* status);
  void SetValue(const std::string& path, const std::string& value, int* status = nullptr) {
    SetValue(path.c_str(), value.c_str(), status);
  }
  void SetOldValue(const char* path, const char* value, int* status = nullptr);
  void SetOldValue(const char* path, const char* value, const void* owner, int* status);
  void SetOldValue(const std::string& path, const std::string& value, int* status = nullptr) {
    SetOldValue(path.c_str(), value.c_str(), status);
  }

  // Reduces this new image to what differs from before and what request does
  // not account for. Answers 1 when nothing survives (the caller removes
  // this node), else 0. Consumes before; only reads request.
  int ExtractDelta(CNode* before, CNode* request, NodeOpType defaultOp);

  static const char* GetStateStringToken(int op);
  static NodeOpType GetStateFromStringToken(const char* token);
  static NodeOpType GetStateFromStringToken(const std::string& token) {
    return GetStateFromStringToken(token.c_str());
  }

 protected:
  friend class CNodeList;
  friend class CNodeArray;
  friend class CNodeLeaf;

  static constexpr int kOldValueSelector = 0x8000;

  // A new node of the class the rest of the path asks for; null when it
  // cannot be allocated.
  static CNode* CreateChild(CNode* parent, const std::string& name, const char* rest, const void* owner, int index);

  // Difference extraction over the children, shared by lists and arrays.
  int ExtractChildrenDelta(CNode* before, CNode* request);
  static void DestroyChildren(CNode* parent, std::vector<CNode*>& children);

  // The child whose relative name is the given one (case ignored), without
  // reading the name as a path; null when there is none.
  virtual CNode* FindChildByRelativeName(const std::string& relativeName) const;
  // Detaches every listed child held by this node in one pass (the caller
  // owns them afterwards); others are left alone.
  virtual void DetachChildren(const std::vector<CNode*>& children);

  const void* m_pOwner;
  CNode* m_pParent;
  int m_nIndex;
  NodeOpType m_opType;
  std::string m_strName;
};

class CNodeLeaf : public CNode {
 public:
  CNodeLeaf(CNode* parent, const char* name, const void* owner, int index);
  CNodeLeaf(CNode* parent, const std::string& name, const void* owner, int index);

  CNode* GetChildPtr(const char* path, int* status) override;
  CNode* Get1stChildPtr(NodePosition* position) override { return nullptr; }
  CNode* GetNextChildPtr(NodePosition* position) override { return nullptr; }
  CNode* Clone(CNode* newParent) const override;
  int AddNewChild(CNode* child, int* status) override;
  NodeClass GetType() const override { return NODE_LEAF; }
  std::string cGetValue(const char* path, int* status) override;
  void cSetValue(const void* owner, const char* path, const char* value, int* status, bool takeOwner) override;
  int cExtractDelta(CNode* before, CNode* request) override;

  bool IsValueSet() const { return m_bValueSet; }
  bool IsOldValueSet() const { return m_bOldValueSet; }

 protected:
  bool m_bValueSet;
  bool m_bOldValueSet;
  std::string m_strValue;
  std::string m_strOldValue;
};

class CNodeList : public CNode {
 public:
  // A name beginning with "<" is a keyed name: its key-value pairs become
  // leaf children, and under a parent the list takes the parent's name.
  CNodeList(CNode* parent, const char* name, const void* owner, int index);
  CNodeList(CNode* parent, const std::string& name, const void* owner, int index);
  ~CNodeList() override;

  std::string GetRelativeName() const override;
  CNode* DetachChild(CNode* child) override;
  CNode* GetChildPtr(const char* path, int* status) override;
  CNode* Get1stChildPtr(NodePosition* position) override;
  CNode* GetNextChildPtr(NodePosition* position) override;
  CNode* Clone(CNode* newParent) const override;
  void AbortIterator(NodePosition* position) override;
  int AddNewChild(CNode* child, int* status) override;
  NodeClass GetType() const override { return m_bKeyedChildren ? NODE_ARRAY : NODE_LIST; }
  std::string cGetValue(const char* path, int* status) override;
  void cSetValue(const void* owner, const char* path, const char* value, int* status, bool takeOwner) override;
  int cExtractDelta(CNode* before, CNode* request) override;
  // Reads one list step of path into name; answers the rest of the path, or
  // null with status -1.
  virtual const char* ParseAddressingString(const char* path, std::string& name, int* status);

 protected:
  CNode* FindChildByRelativeName(const std::string& relativeName) const override;
  void DetachChildren(const std::vector<CNode*>& children) override;

  int m_bKeyedChildren;
  int m_bNamedChildren;
  // Children by relative name (case ignored), handed out in CStringICompare
  // order. Adding a child in any order and finding one cost about the same
  // for a few attributes as for hundreds of thousands. Iteration positions
  // are ordinals (the number of entries handed out), which stay harmless
  // when a caller changes the list while walking it.
  nim::protocol::ChildTable m_children;
  std::string m_strRelativeName;

 private:
  void ProcessNameGiven(const std::string& name);
  size_t FindEntry(const std::string& name) const { return m_children.Find(name); }

  void emptyAttributes();
  // Replaces this empty list by a leaf in its parent and writes the value
  // there; answers false (nothing changed) when that cannot be done.
  bool ReplaceByLeaf(const void* owner, const char* value, int* status, int entryStatus, bool oldValueStep);
};

class CNodeArray : public CNode {
 public:
  CNodeArray(CNode* parent, const char* name, const void* owner, int index);
  CNodeArray(CNode* parent, const std::string& name, const void* owner, int index);
  ~CNodeArray() override;

  CNode* DetachChild(CNode* child) override;
  CNode* GetChildPtr(const char* path, int* status) override;
  CNode* Get1stChildPtr(NodePosition* position) override;
  CNode* GetNextChildPtr(NodePosition* position) override;
  CNode* Clone(CNode* newParent) const override;
  int AddNewChild(CNode* child, int* status) override;
  NodeClass GetType() const override { return NODE_ARRAY; }
  std::string cGetValue(const char* path, int* status) override;
  void cSetValue(const void* owner, const char* path, const char* value, int* status, bool takeOwner) override;
  int cExtractDelta(CNode* before, CNode* request) override;

  // Number of slots (the highest element number the array has room for).
  int GetSlotCount() const { return m_nSlots; }

 protected:
  CNode* FindChildByRelativeName(const std::string& relativeName) const override;

  // Occupied slots by element number. Kept sparse, so that an element
  // number received from outside never makes room for millions of slots.
  std::map<int, CNode*> m_elements;
  int m_nSlots = 0;

 private:
  static const char* ParseAddressingIndex(const char* path, int* number, int* status);
  CNode* ElementAt(int number) const;
};

}  // namespace nim::protocol

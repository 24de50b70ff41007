#pragma once
// Helpers shared by the change-node tests: structural comparison and a dump
// of every node, so tests can state "nothing changed" in one line.

#include <memory>
#include <string>
#include <vector>

#include "protocol/change_node.h"
#include "protocol/formatter.h"

namespace nim::test {

inline std::vector<nim::protocol::CNode*> Children(nim::protocol::CNode* node) {
  std::vector<nim::protocol::CNode*> out;
  nim::protocol::NodePosition pos = 0;
  for (nim::protocol::CNode* c = node->Get1stChildPtr(&pos); c != nullptr; c = node->GetNextChildPtr(&pos)) out.push_back(c);
  node->AbortIterator(&pos);
  return out;
}

// Empty when the two trees are equal, else where they first differ.
inline std::string TreeDifference(nim::protocol::CNode* a, nim::protocol::CNode* b) {
  if (a == nullptr || b == nullptr) return a == b ? "" : "one node is null";
  const std::string at = a->GetFullName();
  if (a->GetType() != b->GetType()) return at + ": class";
  if (a->GetName() != b->GetName()) return at + ": name " + a->GetName() + " vs " + b->GetName();
  if (a->GetRelativeName() != b->GetRelativeName()) return at + ": relative name";
  if (a->GetIndex() != b->GetIndex()) return at + ": index";
  if (a->GetOpType() != b->GetOpType()) return at + ": operation";
  if (a->GetType() == nim::protocol::NODE_LEAF) {
    if (a->GetValue("") != b->GetValue("")) return at + ": value " + a->GetValue("") + " vs " + b->GetValue("");
    if (a->GetOldValue("") != b->GetOldValue("")) return at + ": old value";
    return "";
  }
  const auto ca = Children(a);
  const auto cb = Children(b);
  if (ca.size() != cb.size()) return at + ": child count";
  for (size_t i = 0; i < ca.size(); ++i) {
    std::string d = TreeDifference(ca[i], cb[i]);
    if (!d.empty()) return d;
  }
  return "";
}

// Every node's full name with its class, depth first.
inline std::string Dump(nim::protocol::CNode* node) {
  std::string out = node->GetFullName() + "#" + std::to_string(node->GetType()) + "\n";
  for (nim::protocol::CNode* c : Children(node)) out += Dump(c);
  return out;
}

inline std::vector<std::string> Print(const nim::protocol::CNode* tree, int syncMode = 0) {
  std::vector<std::string> lines;
  nim::protocol::GWProtocolFormatter::GetFormatter()->ProtocolToGW(tree, lines, nullptr, "", "", "", syncMode);
  return lines;
}

// Trees read from lines, owned by the holder.
struct ReadTrees {
  int rc = 0;
  std::string opText;
  std::vector<std::unique_ptr<nim::protocol::CNodeList>> trees;
};

inline ReadTrees Read(const std::vector<std::string>& lines) {
  ReadTrees out;
  std::vector<nim::protocol::CNodeList*> raw;
  out.rc = nim::protocol::GWProtocolFormatter::GetFormatter()->GWToProtocol(lines, raw, &out.opText);
  for (nim::protocol::CNodeList* t : raw) out.trees.emplace_back(t);
  return out;
}

}  // namespace nim::test

/*
 * Keeps the tree as a flat vector of nodes linked by ids, so each operation first looks its item
 * up by a linear scan. Child lists hold ids in sorted order, which insertion maintains through
 * SortedIndex. Reads of an unknown id give a neutral value instead of failing.
 */
#include "controls.h"

#include <algorithm>

#include "check/invariant.h"
#include "text/ascii_case.h"

namespace nim::ombrin {

// The byte comparison breaks ties between texts that differ only in case: "ou=a" into {"OU=A",
// "ou=b"} gives 1. An exact duplicate goes after its equals.
size_t SortedIndex(const std::vector<std::string>& sorted_texts, const std::string& text) {
  const auto before = [](const std::string& a, const std::string& b) {
    const int folded = text::ICompare(a, b);
    return folded != 0 ? folded < 0 : a < b;
  };
  return static_cast<size_t>(std::upper_bound(sorted_texts.begin(), sorted_texts.end(), text, before) -
                             sorted_texts.begin());
}

// next_id_ keeps counting, so ids held from before the clearing match no later item.
void MemoryTreeControl::DeleteAllItems() {
  nodes_.clear();
  root_ = kNoItem;
  selected_ = kNoItem;
}

// The pointer is good only until nodes_ grows or shrinks.
const MemoryTreeControl::Node* MemoryTreeControl::Get(TreeItem item) const {
  for (const Node& node : nodes_) {
    if (node.id == item) return &node;
  }
  return nullptr;
}

MemoryTreeControl::Node* MemoryTreeControl::Get(TreeItem item) {
  return const_cast<Node*>(static_cast<const MemoryTreeControl*>(this)->Get(item));
}

TreeItem MemoryTreeControl::InsertItem(TreeItem parent, const std::string& text, int image) {
  const TreeItem id = next_id_++;
  if (parent == kNoItem) {
    NIM_ASSERT(root_ == kNoItem);
    root_ = id;
  } else {
    Node* p = Get(parent);
    NIM_ASSERT(p != nullptr);
    std::vector<std::string> texts;
    for (TreeItem child : p->children) texts.push_back(Get(child)->text);
    // Must precede the push_back below, which may reallocate nodes_ and leave p dangling.
    p->children.insert(p->children.begin() + static_cast<long>(SortedIndex(texts, text)), id);
  }
  nodes_.push_back({id, parent, text, image, false, {}});
  return id;
}

void MemoryTreeControl::DeleteItem(TreeItem item) {
  Node* node = Get(item);
  if (!node) return;
  // Iterates over a copy because each recursive call erases its own id from this node's children.
  for (TreeItem child : std::vector<TreeItem>(node->children)) DeleteItem(child);
  // The recursive erasures may have shifted this node within nodes_, so the earlier pointer is
  // stale.
  node = Get(item);
  if (Node* parent = Get(node->parent)) {
    parent->children.erase(std::find(parent->children.begin(), parent->children.end(), item));
  }
  if (root_ == item) root_ = kNoItem;
  if (selected_ == item) selected_ = kNoItem;
  nodes_.erase(nodes_.begin() + (node - nodes_.data()));
}

TreeItem MemoryTreeControl::Parent(TreeItem item) const {
  const Node* node = Get(item);
  return node ? node->parent : kNoItem;
}

std::vector<TreeItem> MemoryTreeControl::Children(TreeItem item) const {
  const Node* node = Get(item);
  return node ? node->children : std::vector<TreeItem>();
}

std::string MemoryTreeControl::Text(TreeItem item) const {
  const Node* node = Get(item);
  return node ? node->text : std::string();
}

int MemoryTreeControl::Image(TreeItem item) const {
  const Node* node = Get(item);
  return node ? node->image : -1;
}

void MemoryTreeControl::Expand(TreeItem item) {
  if (Node* node = Get(item)) node->expanded = true;
}

bool MemoryTreeControl::IsExpanded(TreeItem item) const {
  const Node* node = Get(item);
  return node && node->expanded;
}

// Matches case exactly, starting with the root itself; among equal siblings the last wins. An
// empty path gives kNoItem.
TreeItem MemoryTreeControl::Find(const std::vector<std::string>& path) const {
  TreeItem item = kNoItem;
  for (size_t i = 0; i < path.size(); ++i) {
    const std::vector<TreeItem> candidates = i == 0 ? std::vector<TreeItem>{root_} : Children(item);
    item = kNoItem;
    for (TreeItem candidate : candidates) {
      if (Text(candidate) == path[i]) item = candidate;
    }
    if (item == kNoItem) return kNoItem;
  }
  return item;
}

}  // namespace nim::ombrin

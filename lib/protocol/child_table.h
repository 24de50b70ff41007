#pragma once
// The named children of a list node: found by name through a hash index,
// handed out in case-insensitive name order. Internal to the library.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nim::protocol {

class CNode;

// Children are kept in a flat vector in the order they arrived; the part
// that arrived out of name order is sorted only when the order is asked
// for, so building a node costs about the same per child at any size.
// Removal leaves a hole that the next reordering (or growth) closes. Two
// names that differ only in case are the same name. Not thread-safe: a tree
// belongs to one thread at a time.
class ChildTable {
 public:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  ChildTable() = default;
  ChildTable(const ChildTable&) = delete;
  ChildTable& operator=(const ChildTable&) = delete;

  // Storage slot of the child with this name, or kNone.
  size_t Find(std::string_view name) const;
  CNode* At(size_t slot) const { return entries_[slot].child; }
  // Adds a child under a name that is not yet taken; answers false when
  // the table cannot grow.
  bool Append(const std::string& name, CNode* child);
  void Remove(size_t slot);
  // Removes every child for which drop(child) answers true, in one pass.
  template <typename Drop>
  void RemoveIf(Drop drop) {
    for (size_t i = head_; i < entries_.size(); ++i) {
      if (entries_[i].child != nullptr && drop(entries_[i].child)) {
        entries_[i].child = nullptr;
        ++holes_;
      }
    }
    Settle();
  }
  void Clear();

  size_t Count() const { return entries_.size() - head_ - holes_; }
  bool Empty() const { return Count() == 0; }

  // The child at this place in name order (null past the end). Puts the
  // table in order first, which is cheap while nothing changed.
  CNode* InOrder(size_t ordinal);

  // Every child in storage order, for work where order does not matter.
  template <typename Visit>
  void ForEach(Visit visit) const {
    for (size_t i = head_; i < entries_.size(); ++i) {
      if (entries_[i].child != nullptr) visit(entries_[i].name, entries_[i].child);
    }
  }

 private:
  struct Entry {
    std::string name;
    CNode* child;  // null: removed
    uint64_t hash;
  };
  // One slot of the open-addressing index: an entry number (kEmptySlot when
  // free) and the low hash bits, which spare most name comparisons.
  struct Slot {
    uint32_t entry;
    uint32_t hashLow;
  };
  static constexpr uint32_t kEmptySlot = UINT32_MAX;

  static uint64_t Hash(std::string_view name);
  // Drops the removed entries, sorts when asked, and rebuilds the index for
  // room of at least `room` entries; false when memory runs out.
  bool Rebuild(bool sort, size_t room);
  void IndexEntry(size_t entry);
  // Moves head_ past removed entries; empties the table when none is left.
  void Settle();

  std::vector<Entry> entries_;
  std::vector<Slot> slots_;  // size a power of two, at most three quarters full
  size_t head_ = 0;          // entries before it are all removed
  size_t holes_ = 0;         // removed entries at or after head_
  size_t sorted_ = 0;        // leading entries known to be in name order
};

}  // namespace nim::protocol

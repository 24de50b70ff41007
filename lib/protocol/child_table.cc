#include "protocol/child_table.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <random>

#include "text/ascii_case.h"

namespace nim::protocol {

namespace {

struct SipKey {
  uint64_t k0;
  uint64_t k1;
};

// Child names come from outside (change text, trigger messages, stores): a
// key chosen per process keeps a sender from picking names that all land
// in the same place of the index.
const SipKey& ProcessKey() {
  static const SipKey key = [] {
    SipKey k{0x736f6d6570736575ULL, 0x646f72616e646f6dULL};
    try {
      std::random_device device;
      k.k0 ^= (static_cast<uint64_t>(device()) << 32) | device();
      k.k1 ^= (static_cast<uint64_t>(device()) << 32) | device();
    } catch (...) {
      k.k0 ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      k.k1 ^= reinterpret_cast<uintptr_t>(&k);
    }
    return k;
  }();
  return key;
}

inline uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0, v1, v2, v3;
  void Round() {
    v0 += v1;
    v1 = Rotl(v1, 13);
    v1 ^= v0;
    v0 = Rotl(v0, 32);
    v2 += v3;
    v3 = Rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotl(v1, 17);
    v1 ^= v2;
    v2 = Rotl(v2, 32);
  }
  void Absorb(uint64_t m) {
    v3 ^= m;
    Round();
    v0 ^= m;
  }
};

// Eight bytes of a name, ASCII letters folded to lower case.
inline uint64_t FoldedWord(const char* p, size_t n) {
  uint64_t word = 0;
  for (size_t i = 0; i < n; ++i) {
    word |= static_cast<uint64_t>(static_cast<unsigned char>(nim::text::AsciiLower(p[i]))) << (8 * i);
  }
  return word;
}

}  // namespace

// SipHash-1-3 of the folded name under the process key.
uint64_t ChildTable::Hash(std::string_view name) {
  const SipKey& key = ProcessKey();
  SipState s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
             key.k1 ^ 0x7465646279746573ULL};
  const char* p = name.data();
  size_t left = name.size();
  for (; left >= 8; p += 8, left -= 8) s.Absorb(FoldedWord(p, 8));
  s.Absorb(FoldedWord(p, left) | (static_cast<uint64_t>(name.size() & 0xff) << 56));
  s.v2 ^= 0xff;
  s.Round();
  s.Round();
  s.Round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

size_t ChildTable::Find(std::string_view name) const {
  if (slots_.empty()) return kNone;
  const uint64_t hash = Hash(name);
  const size_t mask = slots_.size() - 1;
  for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.entry == kEmptySlot) return kNone;
    if (slot.hashLow != static_cast<uint32_t>(hash)) continue;
    const Entry& entry = entries_[slot.entry];
    if (entry.child != nullptr && entry.hash == hash && nim::text::IEquals(entry.name, name)) return slot.entry;
  }
}

void ChildTable::IndexEntry(size_t entry) {
  const uint64_t hash = entries_[entry].hash;
  const size_t mask = slots_.size() - 1;
  size_t i = static_cast<size_t>(hash) & mask;
  while (slots_[i].entry != kEmptySlot) i = (i + 1) & mask;
  slots_[i] = Slot{static_cast<uint32_t>(entry), static_cast<uint32_t>(hash)};
}

bool ChildTable::Append(const std::string& name, CNode* child) {
  if (entries_.size() >= kEmptySlot - 1) return false;
  // Removed entries keep their slots until a rebuild, so they count here.
  if ((entries_.size() + 1) * 4 > slots_.size() * 3 && !Rebuild(false, Count() + 1)) return false;
  try {
    entries_.push_back(Entry{name, child, Hash(name)});
  } catch (const std::bad_alloc&) {
    return false;
  }
  const size_t added = entries_.size() - 1;
  if (sorted_ == added && (added == 0 || nim::text::ICompare(entries_[added - 1].name, name) < 0)) ++sorted_;
  IndexEntry(added);
  return true;
}

void ChildTable::Remove(size_t slot) {
  entries_[slot].child = nullptr;
  ++holes_;
  Settle();
}

void ChildTable::Settle() {
  while (head_ < entries_.size() && entries_[head_].child == nullptr) {
    ++head_;
    --holes_;
  }
  if (head_ == entries_.size()) Clear();
}

void ChildTable::Clear() {
  std::vector<Entry>().swap(entries_);
  std::vector<Slot>().swap(slots_);
  head_ = 0;
  holes_ = 0;
  sorted_ = 0;
}

CNode* ChildTable::InOrder(size_t ordinal) {
  if ((sorted_ != entries_.size() || holes_ != 0) && !Rebuild(true, Count())) return nullptr;
  const size_t at = head_ + ordinal;
  return at < entries_.size() ? entries_[at].child : nullptr;
}

bool ChildTable::Rebuild(bool sort, size_t room) {
  // At most half full after a rebuild and three quarters before the next:
  // probes stay short and a rebuild comes only after many appends.
  size_t capacity = 16;
  while (capacity < room * 2) capacity *= 2;
  std::vector<Slot> slots;
  try {
    slots.assign(capacity, Slot{kEmptySlot, 0});
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Close the holes; live entries keep their relative order, and those that
  // were in the ordered prefix stay in it.
  size_t kept = 0;
  size_t keptSorted = 0;
  for (size_t i = head_; i < entries_.size(); ++i) {
    if (entries_[i].child == nullptr) continue;
    if (i < sorted_) ++keptSorted;
    if (kept != i) entries_[kept] = std::move(entries_[i]);
    ++kept;
  }
  entries_.resize(kept, Entry{std::string(), nullptr, 0});
  head_ = 0;
  holes_ = 0;
  sorted_ = keptSorted;
  if (sort && sorted_ != entries_.size()) {
    const auto byName = [](const Entry& a, const Entry& b) { return nim::text::ICompare(a.name, b.name) < 0; };
    const auto middle = entries_.begin() + static_cast<std::ptrdiff_t>(sorted_);
    std::sort(middle, entries_.end(), byName);
    std::inplace_merge(entries_.begin(), middle, entries_.end(), byName);
    sorted_ = entries_.size();
  }
  slots_.swap(slots);
  for (size_t i = 0; i < entries_.size(); ++i) IndexEntry(i);
  return true;
}

}  // namespace nim::protocol

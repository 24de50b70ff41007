#pragma once
// A forward cursor over a caller-owned sorted set of strings.

#include <set>
#include <string>

namespace nim::protocol {

// Plain byte order (bytes compare as unsigned, as memcmp does).
struct lessBinaryString {
  bool operator()(const std::string& a, const std::string& b) const { return a < b; }
};

using CStringSet = std::set<std::string, lessBinaryString>;

// The cursor refers to the set, which must outlive it. It remembers the last
// string it returned rather than a position, so strings added to or removed
// from the set between calls never leave it dangling.
class CSetIterator {
 public:
  explicit CSetIterator(CStringSet& set);
  // Walks the same set from its start.
  CSetIterator(const CSetIterator& other);
  // Copies the other cursor's set into this cursor's set and restarts.
  CSetIterator& operator=(const CSetIterator& other);

  void Reset();
  bool AtEnd() const;
  // The next string, or an empty string at the end.
  std::string GetNext();

 private:
  CStringSet::const_iterator Next() const;

  CStringSet* set_;
  bool started_ = false;
  std::string last_;
};

}  // namespace nim::protocol

#pragma once
// Character-level helpers of addressing strings, shared by the node classes
// and the change-descriptor reader. Internal to the library.

#include <climits>
#include <cstddef>

#include "protocol/change_node.h"

namespace nim::protocol {

// The C library's white space in the "C" locale, independent of the
// process locale.
inline bool IsPathSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline const char* SkipPathSpace(const char* p) {
  while (*p && IsPathSpace(*p)) ++p;
  return p;
}

inline bool IsBlankPath(const char* p) { return p == nullptr || *SkipPathSpace(p) == '\0'; }

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads an optionally signed decimal number at p. Answers the first
// character after it, or null when there are no digits or the number does
// not fit an int.
inline const char* ParseDecimal(const char* p, int* number) {
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  if (!IsDigit(*p)) return nullptr;
  long long v = 0;
  for (; IsDigit(*p); ++p) {
    v = v * 10 + (*p - '0');
    if (v > static_cast<long long>(INT_MAX) + 1) return nullptr;
  }
  if (negative) v = -v;
  if (v > INT_MAX || v < INT_MIN) return nullptr;
  *number = static_cast<int>(v);
  return p;
}

// The steps of an addressing string as the nodes read them (a plain name, a
// keyed name from "<" to ">", an index from "[" to "]", each followed by
// white space and at most one "."), counting no further than `stop`. A step
// that cannot be read ends the count: the walk fails there anyway.
inline int CountPathSteps(const char* path, int stop) {
  int steps = 0;
  const char* p = path;
  while (steps < stop) {
    p = SkipPathSpace(p);
    if (*p == '\0') break;
    if (*p == '<' || *p == '[') {
      const char close = *p == '<' ? '>' : ']';
      while (*p && *p != close) ++p;
      if (*p == '\0') break;
      ++p;
    } else {
      while (*p && !IsPathSpace(*p) && *p != '.' && *p != '[' && *p != '<') ++p;
    }
    ++steps;
    p = SkipPathSpace(p);
    if (*p == '.') ++p;
  }
  return steps;
}

// Counts the list and array steps of the path walks in progress on this
// thread. Each worker that is about to take a step holds one; a walk nested
// inside another (a keyed name read while its list is made) counts on from
// where the outer one stands, as it lies that much deeper in the tree.
class PathStepGuard {
 public:
  PathStepGuard() { ++depth_; }
  ~PathStepGuard() { --depth_; }
  PathStepGuard(const PathStepGuard&) = delete;
  PathStepGuard& operator=(const PathStepGuard&) = delete;

  // True when taking a step of path here would go beyond the limit. A
  // blank path takes no step (a list turning into a leaf), so it passes.
  bool Refuses(const char* path) const {
    if (IsBlankPath(path)) return false;
    // The outermost step counts the whole path once, so that a long path is
    // refused the same way wherever the tree ends; the count of nested
    // steps stops what that reading cannot see (a keyed name's pairs).
    const bool tooDeep = depth_ == 1 ? CountPathSteps(path, kNodeMaxPathSteps + 1) > kNodeMaxPathSteps
                                     : depth_ > kNodeMaxPathSteps;
    if (tooDeep) ++refusals_;
    return tooDeep;
  }

  // Refusals so far on this thread; a caller compares two readings to learn
  // whether a walk nested in its own (a keyed name's pairs) was refused.
  static unsigned long Refusals() { return refusals_; }

 private:
  static inline thread_local int depth_ = 0;
  static inline thread_local unsigned long refusals_ = 0;
};

}  // namespace nim::protocol

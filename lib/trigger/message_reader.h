#pragma once
// Reads the items of one received frame body. Every read is bounded by the
// body: an item without its 0x00 raises IOException ("Invalid msg").

#include <cstddef>
#include <string>
#include <vector>

namespace nim::trigger {

class MessageReader {
 public:
  MessageReader(const char* body, size_t size) : cursor_(body), end_(body + size) {}

  std::string nextString();
  // A string item read as a decimal integer: leading blanks and a sign are
  // allowed, reading stops at the first non-digit, and a text that does not
  // begin with a number reads as 0. A value beyond 32 bits is invalid.
  int nextNumber();
  // A count, then that many strings. A negative count is an empty list.
  std::vector<std::string> nextList();

  bool atEnd() const { return cursor_ == end_; }

 private:
  const char* cursor_;
  const char* end_;
};

}  // namespace nim::trigger

#pragma once
// Builds one frame of the trigger protocol: a 10-byte length header (ASCII
// decimal digits, then 0x00 bytes) followed by the body of items.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nim::trigger {

class MessageBuffer {
 public:
  static constexpr size_t kHeaderSize = 10;
  // Nine digits, so that the header always keeps a terminating 0x00.
  static constexpr size_t kMaxBody = 999999999;

  // Capacity 4096 bytes, the header reserved.
  MessageBuffer();

  // A string item: the text and one 0x00. A text that holds a 0x00 itself
  // would shift every later item, so it raises IOException instead.
  void appendString(std::string_view text);
  // A null text is sent as the empty item.
  void appendString(const char* text);
  // A number item: decimal digits, a minus sign when negative.
  void appendNumber(long long value);
  // A list item: the count, then each string.
  void appendList(const std::vector<std::string>& items);
  // Writes the body length into the header; a body too long for nine digits
  // raises IOException.
  void finish();

  const char* data() const { return buffer_.data(); }
  size_t size() const { return buffer_.size(); }
  size_t capacity() const { return capacity_; }

 private:
  void append(const char* bytes, size_t count);

  std::vector<char> buffer_;
  size_t capacity_;
};

}  // namespace nim::trigger

#include "trigger/message_reader.h"

#include <climits>
#include <cstring>

#include "trigger/exceptions.h"

namespace nim::trigger {

namespace {

[[noreturn]] void invalid(int line) { throw IOException(kwep_source::kCodec, line, 0, "Invalid msg"); }

bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string MessageReader::nextString() {
  // An empty body may come with a null pointer, which memchr must not see.
  if (cursor_ == end_) invalid(__LINE__);
  const void* nul = std::memchr(cursor_, '\0', static_cast<size_t>(end_ - cursor_));
  if (nul == nullptr) invalid(__LINE__);
  const char* stop = static_cast<const char*>(nul);
  std::string item(cursor_, stop);
  cursor_ = stop + 1;
  return item;
}

int MessageReader::nextNumber() {
  const std::string text = nextString();
  size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) invalid(__LINE__);
  }
  if (negative) value = -value;
  if (value > INT_MAX || value < INT_MIN) invalid(__LINE__);
  return static_cast<int>(value);
}

std::vector<std::string> MessageReader::nextList() {
  const int count = nextNumber();
  // No reservation by count: every item needs at least one byte of the
  // body, so the body bounds the list, not the number the peer announced.
  std::vector<std::string> items;
  for (int i = 0; i < count; ++i) items.push_back(nextString());
  return items;
}

}  // namespace nim::trigger

/*
 * Collects the items of one frame behind a header reserved up front, so that finish can write the
 * body length in place without moving the body.
 */
#include "trigger/message_buffer.h"

#include <cstring>

#include "trigger/exceptions.h"

namespace nim::trigger {

MessageBuffer::MessageBuffer() : capacity_(4096) {
  buffer_.reserve(capacity_);
  buffer_.assign(kHeaderSize, '\0');
}

void MessageBuffer::append(const char* bytes, size_t count) {
  if (buffer_.size() + count > capacity_) {
    while (buffer_.size() + count > capacity_) capacity_ *= 2;
    buffer_.reserve(capacity_);
  }
  buffer_.insert(buffer_.end(), bytes, bytes + count);
}

void MessageBuffer::appendString(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    throw IOException(kwep_source::kCodec, __LINE__, 0, "Text holds a NUL byte");
  }
  append(text.data(), text.size());
  // The empty literal still holds its terminator, and that one byte ends the item.
  append("", 1);
}

void MessageBuffer::appendString(const char* text) {
  appendString(text != nullptr ? std::string_view(text) : std::string_view());
}

void MessageBuffer::appendNumber(long long value) { appendString(std::to_string(value)); }

void MessageBuffer::appendList(const std::vector<std::string>& items) {
  appendNumber(static_cast<long long>(items.size()));
  for (const std::string& item : items) appendString(item);
}

void MessageBuffer::finish() {
  const size_t body = buffer_.size() - kHeaderSize;
  if (body > kMaxBody) throw IOException(kwep_source::kCodec, __LINE__, 0, "Request too long");
  const std::string digits = std::to_string(body);
  // Clearing all ten bytes first means a shorter number leaves no digits of an earlier finish
  // behind; the check above keeps the copy to nine digits.
  std::memset(buffer_.data(), 0, kHeaderSize);
  std::memcpy(buffer_.data(), digits.data(), digits.size());
}

}  // namespace nim::trigger

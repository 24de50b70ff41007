/*
 * Turns the byte stream of one agent connection into a parsed message. Construction does all the
 * work: Read takes the fixed-size length, loads the whole body into one buffer, then walks it once
 * from front to back. NextText, NextNumber and NextValueList share cursor_ and each moves it past
 * what it consumed, so the order of the calls is the message format. Texts and values are not
 * copied but point into the buffer, so they live only as long as the message and end with Clear.
 */
#include "triggers/trigger_message.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "trigger/exceptions.h"
#include "trigger/socket.h"

using nim::trigger::Authorization;
using nim::trigger::EVENT_AFTER;
using nim::trigger::EVENT_BEFORE;
using nim::trigger::EVENT_FAILED;
using nim::trigger::EventType;
using nim::trigger::IOException;
using nim::trigger::OP_ADD;
using nim::trigger::OP_DELETE;
using nim::trigger::OP_MODIFY;
using nim::trigger::OP_MODRDN;
using nim::trigger::OP_SEARCH;
using nim::trigger::OperationType;
using nim::trigger::Scope;
using nim::trigger::SCOPE_BASE;
using nim::trigger::SCOPE_ONE_LEVEL;
using nim::trigger::SCOPE_SUBTREE;
using nim::trigger::SCOPE_TYPE;
using nim::trigger::Socket;

namespace nim::ldap {

namespace {

constexpr char kSource[] = "extended_trigger";
// The length field has no terminator, which is why ParseDecimal takes an end pointer.
constexpr size_t kLengthField = 10;
// A user or password must fit an Authorization field with its terminator.
constexpr size_t kMaxCredential = 255;

// Callers pass __LINE__, so the exception tells which check failed. It never returns, so code
// after a failed check can rely on that check.
[[noreturn]] void Refuse(int line, const std::string& text) { throw IOException(kSource, line, 0, text); }

// atoi's reading of a decimal number: leading blanks, an optional sign,
// digits up to the first non-digit. Returns false when it does not fit a long.
bool ParseDecimal(const char* begin, const char* end, long* value) {
  const char* p = begin;
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f')) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  // Text without digits, even an empty one, leaves this at 0 and counts as a success.
  long result = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    const int digit = *p - '0';
    // Tests before multiplying, since signed overflow is undefined. If LONG_MAX were 127, 12
    // followed by 7 passes (12 > 12 is false) and 12 followed by 8 fails (12 > 11). Negating the
    // result cannot overflow either.
    if (result > (LONG_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = negative ? -result : result;
  return true;
}

}  // namespace

EventType TriggerEventFromWord(std::string_view word) {
  if (word == "before") return EVENT_BEFORE;
  if (word == "after") return EVENT_AFTER;
  return EVENT_FAILED;
}

OperationType TriggerOperationFromWord(std::string_view word) {
  if (word == "add") return OP_ADD;
  if (word == "delete") return OP_DELETE;
  if (word == "modify") return OP_MODIFY;
  if (word == "modrdn") return OP_MODRDN;
  // The word "search" ends here too, so callers cannot tell it from an unknown word.
  return OP_SEARCH;
}

Scope TriggerScopeFromWord(std::string_view word) {
  if (word == "subtree") return SCOPE_SUBTREE;
  if (word == "one_level") return SCOPE_ONE_LEVEL;
  if (word == "base") return SCOPE_BASE;
  return SCOPE_TYPE;
}

TriggerMessage::TriggerMessage(Socket& socket, size_t max_body)
    : TriggerMessage([&socket](char* buffer, size_t size) { return socket.receive(buffer, size); }, max_body) {}

TriggerMessage::TriggerMessage(const Receive& receive, size_t max_body)
    : authorization_(std::make_unique<Authorization>()) {
  Read(receive, max_body);
}

void TriggerMessage::Clear() {
  body_.reset();
  // These pointers led into the freed body and would dangle.
  cursor_ = end_ = nullptr;
  text1_ = dn_ = text5_ = text7_ = text11_ = "";
  attributes_.clear();
  *authorization_ = Authorization();
}

void TriggerMessage::ReadExact(const Receive& receive, char* buffer, size_t n) {
  size_t remaining = n;
  while (remaining > 0) {
    // A receive may deliver less than asked: with n = 10 and 4 bytes received, the next call
    // writes at buffer + 4 and asks for 6.
    const size_t got = receive(buffer + (n - remaining), remaining);
    if (got == 0) {
      char text[128];
      std::snprintf(text, sizeof text, "%zu to read: remaining: %zu read: %d", n, remaining, 0);
      Refuse(__LINE__, text);
    }
    // Capped so that an oversized count from the source cannot wrap the unsigned remainder.
    remaining -= got > remaining ? remaining : got;
  }
}

const char* TriggerMessage::NextText() {
  const char* start = cursor_;
  // The search stops at end_, so a missing terminator cannot lead it past the body.
  const void* nul = start < end_ ? std::memchr(start, '\0', static_cast<size_t>(end_ - start)) : nullptr;
  if (!nul) Refuse(__LINE__, "Trigger message field without its terminator");
  cursor_ = static_cast<const char*>(nul) + 1;
  return start;
}

long TriggerMessage::NextNumber(const char* what) {
  const char* text = NextText();
  long value = 0;
  // cursor_ is already past the NUL, so cursor_ - 1 is the end of the number's text.
  if (!ParseDecimal(text, cursor_ - 1, &value)) Refuse(__LINE__, std::string("Trigger message number out of range: ") + what);
  return value;
}

TriggerValueList TriggerMessage::NextValueList() {
  const long count = NextNumber("value count");
  // Every value takes at least its length field and its separator, so a
  // count larger than the rest of the body cannot be honest.
  if (count < 0 || count > end_ - cursor_) Refuse(__LINE__, "Trigger message value count out of range");
  TriggerValueList values;
  values.reserve(static_cast<size_t>(count) + 1);
  for (long i = 0; i < count; ++i) {
    const long length = NextNumber("value length");
    // One byte must remain for the separator: with 6 bytes left, length 5 fits and 6 is refused.
    // The step below therefore never passes end_.
    if (length < 0 || length >= end_ - cursor_) Refuse(__LINE__, "Trigger message value runs past the body");
    values.push_back(TriggerValue{static_cast<size_t>(length), cursor_});
    cursor_ += length + 1;
  }
  values.push_back(TriggerValue{});
  return values;
}

void TriggerMessage::Read(const Receive& receive, size_t max_body) {
  char length_field[kLengthField];
  ReadExact(receive, length_field, kLengthField);
  long announced = 0;
  if (!ParseDecimal(length_field, length_field + kLengthField, &announced) || announced < 0 ||
      static_cast<unsigned long>(announced) > max_body) {
    Refuse(__LINE__, "Trigger message length out of range: " + std::string(length_field, kLengthField));
  }
  const size_t n = static_cast<size_t>(announced);
  // With n = 0 the first NextText refuses the message, because cursor_ equals end_.
  body_ = std::make_unique<char[]>(n == 0 ? 1 : n);
  ReadExact(receive, body_.get(), n);
  cursor_ = body_.get();
  end_ = cursor_ + n;

  text1_ = NextText();
  dn_ = NextText();
  when_ = TriggerEventFromWord(NextText());
  operation_ = TriggerOperationFromWord(NextText());
  text5_ = NextText();
  scope_ = TriggerScopeFromWord(NextText());
  text7_ = NextText();
  const char* user = NextText();
  const char* password = NextText();
  // Checked here so that a long credential is a refused message rather
  // than a cut one that would authenticate as somebody else.
  if (std::strlen(user) > kMaxCredential || std::strlen(password) > kMaxCredential) {
    Refuse(__LINE__, "Trigger message user or password too long");
  }
  *authorization_ = Authorization(user, password);
  const long number10 = NextNumber("field 10");
  // A bare cast could turn an oversized number into a plausible one; out of range becomes 0
  // instead.
  number10_ = number10 < INT_MIN || number10 > INT_MAX ? 0 : static_cast<int>(number10);
  text11_ = NextText();
  const long count = NextNumber("attribute count");
  // Bounds the reservation below by the body's size, as each attribute takes at least one byte.
  if (count < 0 || count > end_ - cursor_) Refuse(__LINE__, "Trigger message attribute count out of range");
  attributes_.reserve(static_cast<size_t>(count) + 1);
  for (long i = 0; i < count; ++i) {
    TriggerAttribute attribute;
    attribute.name = NextText();
    const long mod_type = NextNumber("modification type");
    // Out of range becomes -1, which is none of the codes 0, 1 and 2.
    attribute.modType = mod_type < INT_MIN || mod_type > INT_MAX ? -1 : static_cast<int>(mod_type);
    // Old values precede new ones in the body, so swapping these calls would exchange them.
    attribute.oldValues = NextValueList();
    attribute.newValues = NextValueList();
    attributes_.push_back(std::move(attribute));
  }
  attributes_.push_back(TriggerAttribute{});
}

}  // namespace nim::ldap

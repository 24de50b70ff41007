/*
 * Reads and checks a poke through a caller's receive function, which may deliver the bytes in
 * pieces.
 */
#include "poll/poke_message.h"

#include "text/ascii_case.h"

namespace nim::um {

int PokeBodyLength(const char* digits, size_t size) {
  if (digits == nullptr || size != kPokeLengthDigits) return -1;
  int length = 0;
  for (size_t i = 0; i < size; ++i) {
    if (digits[i] < '0' || digits[i] > '9') return -1;
    // "07" gives 0, then 0 * 10 + 7 = 7; two digits cannot exceed 99.
    length = length * 10 + (digits[i] - '0');
  }
  return length;
}

std::string PokeFirstField(const std::string& body) {
  const size_t zero = body.find('\0');
  return zero == std::string::npos ? body : body.substr(0, zero);
}

namespace {

bool ReceiveExactly(const PokeReceive& receive, char* buffer, size_t size) {
  size_t got = 0;
  while (got < size) {
    const size_t n = receive(buffer + got, size - got);
    // A count above the space asked for would make size - got wrap round on the next turn.
    if (n == 0 || n > size - got) return false;
    got += n;
  }
  return true;
}

}  // namespace

bool ReadPokeMessage(const PokeReceive& receive, std::string* body) {
  char digits[kPokeLengthDigits];
  if (!ReceiveExactly(receive, digits, sizeof digits)) return false;
  const int length = PokeBodyLength(digits, sizeof digits);
  if (length < 0) return false;
  // "00" is read successfully as an empty body without another receive; IsPoke then turns it down.
  body->assign(static_cast<size_t>(length), '\0');
  return ReceiveExactly(receive, body->data(), body->size());
}

bool IsPoke(const std::string& body) {
  return !body.empty() && nim::text::IEquals(PokeFirstField(body), kPokeWord);
}

}  // namespace nim::um

#include "poll/poke_message.h"

#include "text/ascii_case.h"

namespace nim::um {

int PokeBodyLength(const char* digits, size_t size) {
  if (digits == nullptr || size != kPokeLengthDigits) return -1;
  int length = 0;
  for (size_t i = 0; i < size; ++i) {
    if (digits[i] < '0' || digits[i] > '9') return -1;
    length = length * 10 + (digits[i] - '0');
  }
  return length;
}

std::string PokeFirstField(const std::string& body) {
  const size_t zero = body.find('\0');
  return zero == std::string::npos ? body : body.substr(0, zero);
}

bool IsPoke(const std::string& body) {
  return !body.empty() && nim::text::IEquals(PokeFirstField(body), kPokeWord);
}

}  // namespace nim::um

#pragma once
// The fixed character fields of the protocol's records as the stand-in
// reads and fills them, and its protected passwords in clear.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "messaging/des.h"

namespace nim::vmsim {

// The text before the terminator, or the whole field when it has none.
template <size_t N>
std::string Text(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// The text, cut to leave a terminator, the rest of the field zero.
template <size_t N>
void Put(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// A protected password field in clear, under the request's des_key.
inline std::string Decrypted(const char* field, size_t length, const char* des_key) {
  std::vector<uint8_t> bytes(field, field + length);
  fennor::des_decrypt_field(bytes.data(), length, reinterpret_cast<const uint8_t*>(des_key));
  return std::string(reinterpret_cast<const char*>(bytes.data()), strnlen(reinterpret_cast<const char*>(bytes.data()), length));
}

}  // namespace nim::vmsim

#include "protocol/text_scrambler.h"

#include <array>

#include "check/invariant.h"

namespace nim::protocol {
namespace {

constexpr int kPrintableFirst = 32;
constexpr int kPrintableLast = 126;
constexpr int kPrintableCount = 95;
constexpr int kOtherCount = 160;  // the non-zero bytes outside 32..126

bool IsPrintable(unsigned c) { return c >= kPrintableFirst && c <= kPrintableLast; }

unsigned Shift(size_t position) { return static_cast<unsigned>(position % 32) + 1; }

// Bytes outside 32..126 rotate through two orderings of 160 values: the
// inputs are the non-zero ones, the outputs every one but the key, so that
// after the key is applied no scrambled byte is 0 (a 0 pair is dropped when
// read back) and none collides with a scrambled printable character.
struct OtherBytes {
  explicit OtherBytes(unsigned key) {
    int in = 0;
    int out = 0;
    input_index.fill(-1);
    output_index.fill(-1);
    for (unsigned c = 0; c < 256; ++c) {
      if (IsPrintable(c)) continue;
      if (c != 0) {
        input_index[c] = in;
        inputs[in++] = static_cast<unsigned char>(c);
      }
      if (c != key) {
        output_index[c] = out;
        outputs[out++] = static_cast<unsigned char>(c);
      }
    }
    NIM_ASSERT(in == kOtherCount && out == kOtherCount);
  }
  std::array<unsigned char, kOtherCount> inputs{};
  std::array<unsigned char, kOtherCount> outputs{};
  std::array<int, 256> input_index{};
  std::array<int, 256> output_index{};
};

// A printable key would let a printable character scramble to 0; where the
// assertion is compiled out such a key falls back to the system's.
unsigned KeyByte(int key) {
  const unsigned k = static_cast<unsigned>(key) & 0xFF;
  NIM_ASSERT(!IsPrintable(k));
  return IsPrintable(k) ? static_cast<unsigned>(kTextScrambleKey) : k;
}

}  // namespace

unsigned HexDigitsValue(std::string_view digits) {
  unsigned value = 0;
  for (size_t i = 0; i < digits.size() && i < 4; ++i) {
    const unsigned char c = static_cast<unsigned char>(digits[i]);
    unsigned digit;
    if (c >= '*' && c <= '?') {
      digit = c & 0x0F;
    } else if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
      digit = (c & 0x0F) + 9;
    } else {
      break;
    }
    value = (value << 4) | digit;
  }
  return value;
}

std::string HexEncode(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char b : bytes) {
    const unsigned char c = static_cast<unsigned char>(b);
    hex += kHex[c >> 4];
    hex += kHex[c & 0x0F];
  }
  return hex;
}

std::string HexDecode(std::string_view hex) {
  std::string bytes;
  bytes.reserve(hex.size() / 2 + 1);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const unsigned value = HexDigitsValue(hex.substr(i, 2));
    if (value != 0) bytes += static_cast<char>(value);
  }
  return bytes;
}

std::string ScrambleText(std::string_view text, int key) {
  const unsigned k = KeyByte(key);
  const OtherBytes other(k);
  std::string scrambled;
  scrambled.reserve(text.size());
  for (size_t i = 0; i < text.size() && text[i] != '\0'; ++i) {
    const unsigned c = static_cast<unsigned char>(text[i]);
    unsigned moved;
    if (IsPrintable(c)) {
      moved = kPrintableFirst + (c - kPrintableFirst + Shift(i)) % kPrintableCount;
    } else {
      moved = other.outputs[(other.input_index[c] + Shift(i)) % kOtherCount];
    }
    scrambled += static_cast<char>(moved ^ k);
  }
  return HexEncode(scrambled);
}

std::string UnscrambleText(std::string_view scrambled, int key) {
  const unsigned k = KeyByte(key);
  const OtherBytes other(k);
  const std::string bytes = HexDecode(scrambled);
  std::string text;
  text.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Decoded bytes are never 0, so c is never the key.
    const unsigned c = static_cast<unsigned char>(bytes[i]) ^ k;
    unsigned plain;
    if (IsPrintable(c)) {
      plain = kPrintableFirst + (c - kPrintableFirst + kPrintableCount - Shift(i) % kPrintableCount) % kPrintableCount;
    } else {
      plain = other.inputs[(other.output_index[c] + kOtherCount - Shift(i)) % kOtherCount];
    }
    text += static_cast<char>(plain);
  }
  return text;
}

}  // namespace nim::protocol

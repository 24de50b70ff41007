#include "protocol/win_config_scramble.h"

namespace nim::config {
namespace {

constexpr int kPrintableFirst = 0x20;
constexpr int kPrintableCount = 95;  // 0x20 to 0x7E
constexpr int kConstant = 0x5B;

// Printable characters move within the printable range, every other byte
// within the rest of the byte range, so each class maps onto itself.
int Shift(size_t position) { return static_cast<int>((kConstant + position * 31) % 251); }

unsigned char Map(unsigned char c, size_t position, bool forward) {
  const int shift = Shift(position);
  if (c >= kPrintableFirst && c < kPrintableFirst + kPrintableCount) {
    const int offset = c - kPrintableFirst;
    const int moved = forward ? offset + shift % kPrintableCount : offset - shift % kPrintableCount + kPrintableCount;
    return static_cast<unsigned char>(kPrintableFirst + moved % kPrintableCount);
  }
  // The 161 other byte values, numbered 0..160 (0x00-0x1F, then 0x7F-0xFF).
  constexpr int kOtherCount = 256 - kPrintableCount;
  const int index = c < kPrintableFirst ? c : c - kPrintableCount;
  const int moved = forward ? index + shift % kOtherCount : index - shift % kOtherCount + kOtherCount;
  const int result = moved % kOtherCount;
  return static_cast<unsigned char>(result < kPrintableFirst ? result : result + kPrintableCount);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string ScrambleValue(std::string_view plain) {
  static const char kHex[] = "0123456789abcdef";
  std::string stored;
  stored.reserve(plain.size() * 2);
  for (size_t i = 0; i < plain.size(); ++i) {
    const unsigned char c = Map(static_cast<unsigned char>(plain[i]), i, true);
    stored += kHex[c >> 4];
    stored += kHex[c & 0xF];
  }
  return stored;
}

bool UnscrambleValue(std::string_view stored, std::string* plain) {
  plain->clear();
  if (stored.size() % 2 != 0) return false;
  std::string out;
  out.reserve(stored.size() / 2);
  for (size_t i = 0; i < stored.size(); i += 2) {
    const int hi = HexDigit(stored[i]);
    const int lo = HexDigit(stored[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(Map(static_cast<unsigned char>(hi * 16 + lo), i / 2, false));
  }
  *plain = std::move(out);
  return true;
}

}  // namespace nim::config

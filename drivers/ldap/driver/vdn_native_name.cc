#include "driver/vdn_native_name.h"

namespace nim::ldap {

namespace {

bool IsContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the longest prefix of the first `limit` bytes of text that
// ends on a character boundary.
size_t WholeCharacterPrefix(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text.size();
  size_t end = limit;
  // Step back while the byte after the cut continues a character; a
  // character has at most three continuation bytes, so text that is not
  // UTF-8 loses no more than that.
  while (end > 0 && limit - end < 3 && IsContinuationByte(static_cast<unsigned char>(text[end]))) --end;
  return end;
}

// Drops a multi-byte character that the end of the bytes cuts short.
void DropIncompleteTail(std::string& bytes) {
  size_t lead = bytes.size();
  while (lead > 0 && IsContinuationByte(static_cast<unsigned char>(bytes[lead - 1]))) --lead;
  if (lead == 0) return;
  const unsigned char c = static_cast<unsigned char>(bytes[lead - 1]);
  const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (bytes.size() - (lead - 1) < need) bytes.resize(lead - 1);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

void VDNNativeName::AppendPart(int n, const std::string& text) {
  if (n >= 1 && n <= kParts) parts_[n - 1] += text;
}

std::string VDNNativeName::GetPart(int n) const { return n >= 1 && n <= kParts ? parts_[n - 1] : std::string(); }

void VDNNativeName::ConvertHexToUtf8() {
  std::string hex;
  for (int i = 0; i < kParts; ++i) hex += parts_[i].substr(0, kPartDigits[i]);
  std::string bytes;
  int high = -1;
  for (char c : hex) {
    if (c == '\0' || c == ' ') break;
    const int nibble = HexValue(c);
    if (nibble < 0) return;  // not a hexadecimal name: keep what was converted before
    if (high < 0) {
      high = nibble;
    } else {
      bytes += static_cast<char>(high * 16 + nibble);
      high = -1;
    }
  }
  DropIncompleteTail(bytes);
  converted_ = bytes;
}

void VDNNativeName::SplitToParts(const std::string& text, std::array<std::string, kParts>& parts) {
  static const char kDigits[] = "0123456789ABCDEF";
  const size_t length = WholeCharacterPrefix(text, kMaxBytes);
  std::string hex;
  hex.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0x0F];
  }
  size_t offset = 0;
  bool emptied = false;
  for (int i = 0; i < kParts; ++i) {
    parts[i] = emptied || offset >= hex.size() ? std::string() : hex.substr(offset, kPartDigits[i]);
    offset += kPartDigits[i];
    emptied = emptied || parts[i].empty();
  }
}

}  // namespace nim::ldap

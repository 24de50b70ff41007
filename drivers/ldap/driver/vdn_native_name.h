#pragma once
// The native name of a VDN travels from the PBX as the hexadecimal form of
// its UTF-8 bytes, spread over five attributes of 36, 36, 36, 36 and 18
// hexadecimal digits (81 bytes in all); the directory keeps the text itself
// in the first attribute. This class converts between the two forms.

#include <array>
#include <string>

namespace nim::ldap {

class VDNNativeName {
 public:
  static constexpr int kParts = 5;
  // Hexadecimal digits each part holds, and the bytes all five hold.
  static constexpr size_t kPartDigits[kParts] = {36, 36, 36, 36, 18};
  static constexpr size_t kMaxBytes = 81;

  // Appends text to part n (1 to 5); other numbers are ignored.
  void AppendPart(int n, const std::string& text);
  // Part n (1 to 5); other numbers give an empty text.
  std::string GetPart(int n) const;
  // Joins the parts (each cut to its size), reads them as hexadecimal up to
  // the first NUL or blank and, when every digit is valid, makes the bytes
  // the converted text; otherwise the converted text stays as it was. A
  // multi-byte character left incomplete at the end is dropped.
  void ConvertHexToUtf8();
  const std::string& Converted() const { return converted_; }

  // Writes text as upper-case hexadecimal into the five parts. A text
  // longer than 81 bytes is cut before the last character that fits
  // whole, so no character is ever split. The first empty part empties
  // the ones after it.
  static void SplitToParts(const std::string& text, std::array<std::string, kParts>& parts);
  void SplitToParts(const std::string& text) { SplitToParts(text, parts_); }

 private:
  std::array<std::string, kParts> parts_;
  std::string converted_;
};

}  // namespace nim::ldap

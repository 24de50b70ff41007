#pragma once
// Case-insensitive handling of names (node names, section and key names,
// type names). Names are compared with ASCII folding only: bytes above 0x7F
// compare exactly, whatever locale the process runs in.

#include <cstddef>
#include <string>
#include <string_view>

namespace nim::text {

inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string AsciiLowerCopy(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = AsciiLower(c);
  return out;
}

inline std::string AsciiUpperCopy(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = AsciiUpper(c);
  return out;
}

inline int ICompare(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = static_cast<unsigned char>(AsciiLower(a[i]));
    const unsigned char y = static_cast<unsigned char>(AsciiLower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

inline bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ICompare(a, b) == 0;
}

// Ordering for maps and sets keyed by names.
struct ILess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return ICompare(a, b) < 0; }
};

// Position of needle in hay, ignoring case; npos when absent.
inline size_t IFind(std::string_view hay, std::string_view needle, size_t from = 0) {
  if (needle.empty()) return from <= hay.size() ? from : std::string_view::npos;
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    if (IEquals(hay.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

}  // namespace nim::text

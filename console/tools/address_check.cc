#include "address_check.h"

#include <string>

namespace nim::varnel {
namespace {

bool IsPrintable(char c) { return c >= '!' && c <= '~'; }

bool IsSpecial(char c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',':
    case ';': case ':': case '\\': case '"': case '[': case ']':
      return true;
    default:
      return false;
  }
}

bool IsAtomChar(char c) { return IsPrintable(c) && !IsSpecial(c); }

// Walks the local part from the start; on success `*at` is the index of the
// "@" that ends it (the first one outside quoted strings).
bool ScanLocalPart(std::string_view text, size_t* at) {
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '@') {
      *at = i;
      return true;
    }
    if (c == '"') {
      // A quoted string opens the local part, follows a "." or another
      // quoted string.
      if (i > 0 && text[i - 1] != '.' && text[i - 1] != '"') return false;
      ++i;
      bool closed = false;
      while (i < text.size()) {
        const char q = text[i];
        if (q == '\\') {
          if (i + 1 >= text.size()) return false;
          const char escaped = text[i + 1];
          if (escaped != ' ' && !IsPrintable(escaped)) return false;
          i += 2;
          continue;
        }
        if (q == '"') {
          closed = true;
          ++i;
          break;
        }
        if (!IsPrintable(q)) return false;  // a blank only escaped
        ++i;
      }
      if (!closed) return false;
      // What follows ends the local part, adds a part after a ".", or opens
      // another quoted string.
      if (i >= text.size()) return false;
      if (text[i] != '@' && text[i] != '.' && text[i] != '"') return false;
      continue;
    }
    if (!IsAtomChar(c)) return false;
    ++i;
  }
  return false;  // no "@" outside quoted strings
}

bool IsValidDomain(std::string_view domain) {
  if (domain.empty()) return false;
  bool dot = false;
  for (size_t i = 0; i < domain.size(); ++i) {
    const char c = domain[i];
    if (!IsAtomChar(c)) return false;
    if (c == '.') {
      if (i == 0 || domain[i - 1] == '.') return false;
      dot = true;
    }
  }
  return dot;
}

}  // namespace

bool IsValidMailAddress(std::string_view address) {
  if (address.empty()) return false;
  size_t at = 0;
  if (!ScanLocalPart(address, &at)) return false;
  if (at == 0 || address[at - 1] == '.') return false;
  return IsValidDomain(address.substr(at + 1));
}

bool IsValidMailAddressList(std::string_view addresses) {
  size_t start = 0;
  while (true) {
    const size_t comma = addresses.find(',', start);
    if (comma == std::string_view::npos) {
      const std::string_view last = addresses.substr(start);
      // A trailing comma leaves an empty last part, which is allowed.
      return (start > 0 && last.empty()) || IsValidMailAddress(last);
    }
    if (!IsValidMailAddress(addresses.substr(start, comma - start))) return false;
    start = comma + 1;
  }
}

bool IsValidRecipientAddress(std::string_view address) {
  std::string stripped(address);
  const std::string prefix = "SMTP:";
  for (size_t at = stripped.find(prefix); at != std::string::npos; at = stripped.find(prefix, at)) {
    stripped.erase(at, prefix.size());
  }
  return IsValidMailAddress(stripped);
}

}  // namespace nim::varnel

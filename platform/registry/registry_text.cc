/*
 * Turns registry paths, names and values into INI sections and entries and back, and applies the
 * rules for keys on a document the caller owns. Each operation first normalises the path, then
 * looks for the key's marker entry, since a section alone does not make a key. Names and data pass
 * through Encode on the way in, and Decode undoes it on the way out. Nothing here locks or touches
 * a file: that is left to the stores.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "registry/registry.h"
#include "text/ascii_case.h"

namespace nim::registry {

// The NUL is counted but not kept in `data`: the string "abc" takes 4 bytes, the same data as
// binary 3.
std::size_t StoredSize(const Value& value) {
  const bool text = value.type == ValueType::kString || value.type == ValueType::kExpandString;
  return value.data.size() + (text ? 1 : 0);
}

namespace detail {
namespace {

// The prefix keeps value entries apart from the marker: a value named "k" is stored as "v:k".
constexpr char kKeyMarker[] = "k";
constexpr char kValuePrefix[] = "v:";

// %XX for every byte an INI line would lose or misread: line breaks and
// other control bytes, the escape itself, the separators in `reserved`, and
// blanks at the ends (the reader trims them).
std::string Encode(const std::string& text, const char* reserved) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up do not compare as negative and get escaped as control
    // bytes.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Only the first and last byte count as an edge: " a b " becomes "%20a b%20".
    const bool edge_blank = (c == ' ' || c == '\t') && (i == 0 || i + 1 == text.size());
    if (c < 0x20 || c == 0x7F || c == '%' || edge_blank || std::strchr(reserved, c) != nullptr) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool Decode(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *out += text[i];
      continue;
    }
    // Both digits must be there: in "a%4" the escape starts at 1 and 1 + 2 reaches the size 3, so
    // the text is refused.
    if (i + 2 >= text.size()) return false;
    const int high = HexDigit(text[i + 1]);
    const int low = HexDigit(text[i + 2]);
    if (high < 0 || low < 0) return false;
    *out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

struct TypeName {
  ValueType type;
  const char* name;
};
// These names are part of the stored form: renaming one makes values already written under it
// unreadable, and QueryValueIn then answers kError.
constexpr TypeName kTypeNames[] = {
    {ValueType::kString, "sz"},
    {ValueType::kExpandString, "expand"},
    {ValueType::kNumber, "dword"},
    {ValueType::kBinary, "binary"},
};

bool HasKey(const ini::IniDocument& doc, const std::string& section) {
  std::string marker;
  return doc.GetValue(section, kKeyMarker, &marker);
}

bool IStartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && nim::text::IEquals(text.substr(0, prefix.size()), prefix);
}

}  // namespace

// Drops empty components, so "\A\\B\" becomes "A\B", and a path of backslashes alone becomes
// empty. Components are encoded one by one, which leaves '\' as a separator only and escapes the
// brackets of a section line. Letter case stays as given.
std::string NormalisePath(const std::string& path) {
  std::string out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    const std::string component = path.substr(start, end - start);
    if (!component.empty()) {
      if (!out.empty()) out += '\\';
      out += Encode(component, "[]");
    }
    start = end + 1;
  }
  return out;
}

// '=' is escaped because it ends the name in an INI line: "a=b" gives "v:a%3Db". The empty name
// gives plain "v:".
std::string ValueEntryName(const std::string& name) { return kValuePrefix + Encode(name, "="); }

std::string EncodeValue(const Value& value) {
  for (const auto& t : kTypeNames) {
    if (t.type == value.type) return std::string(t.name) + ":" + Encode(value.data, "");
  }
  return {};
}

bool DecodeValue(const std::string& stored, Value* value) {
  // The first colon ends the type, so the data may hold colons of its own.
  const size_t colon = stored.find(':');
  if (colon == std::string::npos) return false;
  const std::string type = stored.substr(0, colon);
  for (const auto& t : kTypeNames) {
    if (type == t.name) {
      // Decoded aside, so a bad escape leaves the caller's value as it was.
      Value decoded{t.type, {}};
      if (!Decode(stored.substr(colon + 1), &decoded.data)) return false;
      *value = std::move(decoded);
      return true;
    }
  }
  return false;
}

bool CreateKeyIn(ini::IniDocument& doc, const std::string& path) {
  const std::string section = NormalisePath(path);
  if (section.empty()) return false;
  size_t end = 0;
  // Marks each level from the top: for "A\B\C" that is "A", "A\B", then the whole path, where
  // `end` is npos and substr takes everything. Levels already marked are left alone.
  do {
    end = section.find('\\', end + 1);
    const std::string level = section.substr(0, end);
    if (!HasKey(doc, level) && !doc.SetValue(level, kKeyMarker, "1")) return false;
  } while (end != std::string::npos);
  return true;
}

bool SetValueIn(ini::IniDocument& doc, const std::string& path, const std::string& name, const Value& value) {
  const std::string section = NormalisePath(path);
  if (section.empty() || !HasKey(doc, section)) return false;
  return doc.SetValue(section, ValueEntryName(name), EncodeValue(value));
}

QueryStatus QueryValueIn(const ini::IniDocument& doc, const std::string& path, const std::string& name,
                         std::size_t max_bytes, Value* value) {
  const std::string section = NormalisePath(path);
  if (section.empty() || !HasKey(doc, section)) return QueryStatus::kNoKey;
  std::string stored;
  if (!doc.GetValue(section, ValueEntryName(name), &stored)) return QueryStatus::kNoValue;
  Value decoded;
  if (!DecodeValue(stored, &decoded)) return QueryStatus::kError;
  // Compared after decoding, so escapes do not count: "abc" as a string needs a limit of at least
  // 4.
  if (StoredSize(decoded) > max_bytes) return QueryStatus::kMoreData;
  *value = std::move(decoded);
  return QueryStatus::kOk;
}

std::vector<std::string> SubKeysIn(const ini::IniDocument& doc, const std::string& path) {
  const std::string section = NormalisePath(path);
  // The trailing backslash keeps "AB" from passing as a sub-key of "A"; an empty path gives an
  // empty prefix and so lists the top-level keys.
  const std::string prefix = section.empty() ? std::string() : section + "\\";
  std::vector<std::string> names;
  for (const std::string& candidate : doc.SectionNames()) {
    if (!IStartsWith(candidate, prefix) || candidate.size() == prefix.size()) continue;
    const std::string rest = candidate.substr(prefix.size());
    // A further backslash means a deeper level, which belongs to the sub-key's own list.
    if (rest.find('\\') != std::string::npos || !HasKey(doc, candidate)) continue;
    std::string decoded;
    if (Decode(rest, &decoded)) names.push_back(decoded);
  }
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return nim::text::ICompare(a, b) < 0; });
  return names;
}

bool DeleteKeyIn(ini::IniDocument& doc, const std::string& path) {
  const std::string section = NormalisePath(path);
  if (section.empty() || !HasKey(doc, section)) return false;
  if (!SubKeysIn(doc, path).empty()) return false;
  return doc.DeleteSection(section);
}

}  // namespace detail
}  // namespace nim::registry

#include "protocol/context.h"

#include <cstring>

#include "protocol/delimited_list.h"

namespace nim::protocol {

namespace {

// Escape byte of delimiters outside ASCII. 0xFF never occurs in UTF-8.
constexpr unsigned char kEscape = 0xFF;

bool IsHighDelimiter(char delimiter) {
  const auto d = static_cast<unsigned char>(delimiter);
  return d >= 0x80 && d != kEscape;
}

bool IsContinuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Length of the well-formed UTF-8 character of two or more bytes at p, or 0.
size_t Utf8CharLength(const unsigned char* p, size_t avail) {
  const unsigned char c = p[0];
  size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (avail < len || p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < len; ++i) {
    if (!IsContinuation(p[i])) return 0;
  }
  return len;
}

// A byte of a non-ASCII delimiter may also be part of a UTF-8 character (ñ
// is C3 B1). Characters are kept whole; every other byte above 0x7F is
// written behind the escape byte, so a lone delimiter byte is always a
// separator.
void AppendEscaped(std::string& out, const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      out += static_cast<char>(p[i++]);
      continue;
    }
    const size_t len = Utf8CharLength(p + i, n - i);
    if (len != 0) {
      out.append(text, i, len);
      i += len;
    } else {
      out += static_cast<char>(kEscape);
      out += static_cast<char>(p[i++]);
    }
  }
}

// The items of a text joined by a delimiter outside ASCII, with the escapes
// of AppendEscaped undone.
std::vector<std::string> SplitEscaped(const char* text, char delimiter) {
  std::vector<std::string> items;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const size_t n = std::strlen(text);
  if (n == 0) return items;
  std::string item;
  for (size_t i = 0; i < n;) {
    if (p[i] == kEscape && i + 1 < n) {
      item += static_cast<char>(p[i + 1]);
      i += 2;
      continue;
    }
    const size_t len = p[i] >= 0x80 ? Utf8CharLength(p + i, n - i) : 0;
    if (len != 0) {
      item.append(text + i, len);
      i += len;
    } else if (p[i] == static_cast<unsigned char>(delimiter)) {
      items.push_back(item);
      item.clear();
      ++i;
    } else {
      item += static_cast<char>(p[i++]);
    }
  }
  items.push_back(item);
  return items;
}

}  // namespace

CContext::CContext(const char* text, char delimiter) { Add(text, delimiter); }

std::string CContext::Get(const char* name, const char* defaultValue) const {
  if (name != nullptr) {
    const auto it = m_entries.find(name);
    if (it != m_entries.end()) return it->second;
  }
  return defaultValue ? defaultValue : "";
}

std::string CContext::Get(const std::string& name, const std::string& defaultValue) const {
  const auto it = m_entries.find(name);
  return it != m_entries.end() ? it->second : defaultValue;
}

void CContext::Set(const char* name, const char* value) {
  if (name == nullptr) return;
  m_entries[name] = value ? value : "";
}

void CContext::Add(const CContext& other) {
  if (&other == this) return;
  for (const auto& entry : other.m_entries) m_entries[entry.first] = entry.second;
}

void CContext::Add(const char* text, char delimiter) {
  if (text == nullptr) return;
  auto addItem = [this](const std::string& raw) {
    const std::string item = TrimWhite(raw);
    const size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0) return;
    m_entries[item.substr(0, eq)] = item.substr(eq + 1);
  };
  if (IsHighDelimiter(delimiter)) {
    for (const auto& item : SplitEscaped(text, delimiter)) addItem(item);
    return;
  }
  CDelimitedList list(text, delimiter);
  std::string item;
  for (int pos = list.GetStartPosition(); list.GetNextItem(item, pos, false);) addItem(item);
}

void CContext::Remove(const char* name) {
  if (name != nullptr) m_entries.erase(name);
}

namespace {

void AppendItem(std::string& out, const std::string& name, const std::string& value, char delimiter) {
  if (IsHighDelimiter(delimiter)) {
    AppendEscaped(out, name);
    out += '=';
    AppendEscaped(out, value);
  } else {
    out += name;
    out += '=';
    out += value;
  }
}

// Whether the text, read as SplitEscaped reads it, ends with an escape byte
// that has nothing behind it: a text from a sender that wrote a raw 0xFF.
bool EndsInLoneEscape(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    if (p[i] == kEscape) {
      if (i + 1 == n) return true;
      i += 2;
    } else if (p[i] >= 0x80) {
      const size_t len = Utf8CharLength(p + i, n - i);
      i += len != 0 ? len : 1;
    } else {
      ++i;
    }
  }
  return false;
}

}  // namespace

std::string CContext::AsString(char delimiter) const {
  std::string out;
  bool first = true;
  for (const auto& entry : m_entries) {
    if (!first) out += delimiter;
    first = false;
    AppendItem(out, entry.first, entry.second, delimiter);
  }
  return out;
}

void CContext::AppendEntry(std::string& text, const std::string& name, const std::string& value, char delimiter) {
  // A lone escape byte at the end would take the delimiter as its escaped
  // byte and swallow the new entry: it is made a literal 0xFF instead.
  if (IsHighDelimiter(delimiter) && EndsInLoneEscape(text)) text += static_cast<char>(kEscape);
  text += delimiter;
  AppendItem(text, name, value, delimiter);
}

std::string CContext::PrintString(const char* separator) const {
  const std::string sep = separator ? separator : "\n";
  std::string out;
  bool first = true;
  for (const auto& entry : m_entries) {
    if (!first) out += sep;
    first = false;
    out += entry.first;
    out += '=';
    out += entry.second;
  }
  return out;
}

int CContext::GetElements(std::vector<std::string>& names, std::vector<std::string>& values) const {
  names.clear();
  values.clear();
  for (const auto& entry : m_entries) {
    names.push_back(entry.first);
    values.push_back(entry.second);
  }
  return static_cast<int>(m_entries.size());
}

}  // namespace nim::protocol

#pragma once
// Small text helpers shared by the rule classes and the map expansion.

#include <string>

namespace nim::lumbra {

// The text without blanks outside single-quoted parts; a "'" toggles quoting
// and stays.
inline std::string WithoutBlanks(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool quoted = false;
  for (char c : text) {
    if (c == '\'') quoted = !quoted;
    if (!quoted && (c == ' ' || c == '\t')) continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace nim::lumbra

#pragma once
// The key of a secured configuration entry ("@key=<scrambled value>") as the
// operator types it. The line is read back by splitting at its first "=" and
// by section headers in brackets, so a key holding either would come back as
// another key with another value.

#include <string>

namespace nim::varnel {

// Why the key cannot be stored, or empty when it can. A leading "@" is the
// mark of a secured entry, not part of the key.
inline std::string SecuredKeyRefusal(const std::string& key) {
  const std::string name = !key.empty() && key.front() == '@' ? key.substr(1) : key;
  if (name.empty()) return "Please enter a key.";
  for (char c : name) {
    if (c == '=') return "A key cannot hold \"=\": the value would begin there.";
    if (c == '[' || c == ']') return "A key cannot hold \"[\" or \"]\".";
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return "A key cannot hold a line break or another control character.";
  }
  return "";
}

}  // namespace nim::varnel

#pragma once
// The stored form of values whose key begins with "@": the system's text
// scrambler (protocol/text_scrambler.h), so that values the console secures
// read back here. It keeps secrets from a casual glance at an INI file; it is
// not encryption.

#include <string>
#include <string_view>

namespace nim::config {

std::string ScrambleValue(std::string_view plain);
// False for a text of odd length or with a non-hexadecimal character;
// `plain` is then empty.
bool UnscrambleValue(std::string_view stored, std::string* plain);

}  // namespace nim::config

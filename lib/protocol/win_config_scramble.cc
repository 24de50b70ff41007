#include "protocol/win_config_scramble.h"

#include "protocol/text_scrambler.h"

namespace nim::config {
namespace {

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string ScrambleValue(std::string_view plain) { return protocol::ScrambleText(plain); }

bool UnscrambleValue(std::string_view stored, std::string* plain) {
  plain->clear();
  // Stricter than the scrambler's own reading: a damaged stored form gives
  // nothing rather than a partly decoded secret.
  if (stored.size() % 2 != 0) return false;
  for (const char c : stored) {
    if (!IsHexDigit(c)) return false;
  }
  *plain = protocol::UnscrambleText(stored);
  return true;
}

}  // namespace nim::config

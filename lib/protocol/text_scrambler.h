#pragma once
// The text scrambler of secured values (mail passwords, "@" keys of
// configurations and settings files): each character is moved forward by
// its position and combined with one system-wide key byte, then written as
// lower-case hexadecimal. It keeps values from a casual glance; it is not
// encryption. The administration service, the console and the settings
// store all use these functions, so one stores what another reads.

#include <string>
#include <string_view>

namespace nim::protocol {

// The one key of the whole system: no printable character, not zero.
constexpr int kTextScrambleKey = 0x9D;

// A text ends at its first NUL byte. Printable characters (32..126) move
// within the printable characters, every other byte within the other
// non-zero values, so any text round-trips, UTF-8 included; no length limit.
std::string ScrambleText(std::string_view text, int key = kTextScrambleKey);
std::string UnscrambleText(std::string_view scrambled, int key = kTextScrambleKey);

// Bytes as lower-case hexadecimal pairs.
std::string HexEncode(std::string_view bytes);
// Pairs from the start, each read with HexDigitsValue; a pair whose value is
// 0 adds nothing, a last single digit is read alone.
std::string HexDecode(std::string_view hex);
// Up to four leading digits as a number, the first the most significant; it
// stops at the first character that is no digit. "*" to "?" count as their
// low four bits, "a"-"f" and "A"-"F" as 10 to 15.
unsigned HexDigitsValue(std::string_view digits);

}  // namespace nim::protocol

#pragma once
// Text helpers of the configuration store's typed and indexed access.

#include <string>
#include <string_view>

namespace nim::config {

// Builds a key from a printf-style format and an index ("Type%d", 3 gives
// "Type3"). Only integer conversions take the index; any other conversion
// is copied as text, so a stray "%s" in a format can never read memory.
std::string FormatIndexedKey(const char* format, int index);

// The decimal number at the start of a text, after optional white space and
// sign, clamped to the int range; 0 when the text does not begin with one.
int ParseLeadingInt(std::string_view text);

}  // namespace nim::config

#pragma once
// Decimal numbers typed by operators (log caps, levels, time-outs).

#include <string>

namespace nim::server {

// Reads a leading decimal integer the way the command line always has:
// optional blanks, an optional sign, then digits up to the first other
// character. Text without digits gives 0; values beyond the range of a
// 32-bit integer saturate instead of overflowing.
int ParseDecimal(const std::string& text);

}  // namespace nim::server

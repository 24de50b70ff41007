#pragma once
// The stand-in's conversions between the voice stream (format 1) and the
// sample formats, with the messaging library's codec.
#include <cstdint>
#include <vector>

namespace nim::vmsim {

// True for a pair the stand-in converts (equal formats included).
bool Converts(int source, int target);
// Converts the bytes; 0 or the library's error number.
int Convert(const std::vector<uint8_t>& source, int source_format, int target_format, std::vector<uint8_t>* out);

}  // namespace nim::vmsim

#pragma once
// A property's attributes: the caller's 13-byte record (positions 0
// Trusted_Server_readable, 1 Trusted_Server_writeable, 2 Client_readable,
// 3 Client_writeable, 4 to 8 five further flags, 9 Server_Known,
// 10 Forwardable, 11 Version, 12 Type) and the five bytes the server keeps.
#include <cstddef>
#include <cstdint>

namespace nim::fennor {

constexpr size_t kAttributePositions = 13;
constexpr size_t kPackedAttributeBytes = 5;
// The layout of the packed bytes this library writes (its fourth byte).
constexpr uint8_t kPackedAttributeFormat = 3;

// Packs the record into five bytes; every flag position (0 to 10) that is
// not 0 becomes 1 in the caller's record.
void encode_property_attributes(char attributes[kAttributePositions], uint8_t packed[kPackedAttributeBytes]);

// Fills the record from the first `size` packed bytes (positions whose byte
// lies beyond them stay 0); the older formats 0 to 2 of the fourth byte fix
// some flags. A missing fourth byte counts as format 0.
void decode_property_attributes(char attributes[kAttributePositions], const uint8_t* packed, long size);

}  // namespace nim::fennor

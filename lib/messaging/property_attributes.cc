/*
 * Converts a property's attributes between a record of one byte per position and five packed
 * bytes. Both directions walk the same bit table, so a flag is read from the places it was written
 * to. Version and type travel as whole bytes, and the format byte tells decoding which values to
 * fix for older data.
 */
#include "messaging/property_attributes.h"

#include <cstring>

namespace nim::fennor {

namespace {

// One flag's place in the packed bytes.
struct FlagBit {
  int position;
  int byte;
  int bit;
};

// In table order: where two bits feed one position, the later one wins
// when unpacking.
constexpr FlagBit kFlagBits[] = {
    {0, 0, 0}, {0, 0, 2}, {1, 0, 1}, {1, 0, 3}, {2, 0, 4}, {3, 0, 5}, {4, 0, 6}, {5, 0, 7},
    {9, 1, 0}, {10, 1, 1}, {6, 1, 2}, {7, 1, 3}, {8, 1, 4},
};
constexpr int kVersionPosition = 11, kVersionByte = 2;
constexpr int kFormatByte = 3;
constexpr int kTypePosition = 12, kTypeByte = 4;
constexpr int kLastFlagPosition = 10;

}  // namespace

void encode_property_attributes(char attributes[kAttributePositions], uint8_t packed[kPackedAttributeBytes]) {
  std::memset(packed, 0, kPackedAttributeBytes);
  for (int position = 0; position <= kLastFlagPosition; ++position) {
    if (attributes[position] != 0) attributes[position] = 1;
  }
  // Positions 0 and 1 each set two bits: position 0 alone gives a first byte of 0x05.
  for (const FlagBit& f : kFlagBits) {
    if (attributes[f.position] != 0) packed[f.byte] |= static_cast<uint8_t>(1u << f.bit);
  }
  packed[kVersionByte] = static_cast<uint8_t>(attributes[kVersionPosition]);
  packed[kFormatByte] = kPackedAttributeFormat;
  packed[kTypeByte] = static_cast<uint8_t>(attributes[kTypePosition]);
}

void decode_property_attributes(char attributes[kAttributePositions], const uint8_t* packed, long size) {
  std::memset(attributes, 0, kAttributePositions);
  const long available = size < 0 ? 0 : size;
  for (const FlagBit& f : kFlagBits) {
    // A first byte of 0x01 leaves position 0 at 0, since bit 2 is read after bit 0 and overwrites
    // it.
    if (f.byte < available) attributes[f.position] = static_cast<char>((packed[f.byte] >> f.bit) & 1);
  }
  if (kVersionByte < available) attributes[kVersionPosition] = static_cast<char>(packed[kVersionByte]);
  if (kTypeByte < available) attributes[kTypePosition] = static_cast<char>(packed[kTypeByte]);
  const signed char format = kFormatByte < available ? static_cast<signed char>(packed[kFormatByte]) : 0;
  // Format 3 and above keeps what was read, and so does a byte from 0x80 up, which is negative as
  // a signed char.
  if (format < 0 || format >= 3) return;
  // Data of 3 bytes or fewer counts as format 0 and so ends with type 0; format 2 keeps the type
  // it carried.
  if (format <= 1) attributes[kTypePosition] = 0;
  // Formats before 3 had no bits for these flags.
  attributes[4] = attributes[5] = attributes[6] = attributes[8] = 1;
  attributes[7] = 0;
}

}  // namespace nim::fennor

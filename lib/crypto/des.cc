/*
 * Enciphers or deciphers a buffer in place, eight bytes at a time, each block on its own under one
 * key. CryptBlocks has Schedule derive the sixteen round keys once, then packs each block into a
 * 64-bit integer, most significant byte first, runs it through Crypt and unpacks it again. Both
 * directions share this path and differ only in the order in which Crypt takes the round keys. Bit
 * moves go through Select and the constant tables, while the S-box step reads SpTables, the only
 * state kept between calls.
 */
#include "crypto/des.h"

#include <array>

namespace nim::crypto {
namespace {

// Bit positions count from 1 at the most significant bit, as the standard
// writes its tables.
constexpr uint8_t kInitialPermutation[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4, 62, 54, 46, 38, 30, 22,
    14, 6,  64, 56, 48, 40, 32, 24, 16, 8, 57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
    27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
// Starts with 32 and ends with 1, so neighbouring groups of six overlap by two bits and wrap round
// the ends of the half block.
constexpr uint8_t kExpansion[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                                    12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                                    22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
constexpr uint8_t kPermutation[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                      2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// No multiple of 8 appears here, which is how the low bit of each key byte, its parity bit, drops
// out.
constexpr uint8_t kChoice1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                  10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                  63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                  14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
// The first 24 entries are at most 28 and the rest are above it, so half of each round key comes
// from c and half from d.
constexpr uint8_t kChoice2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                  26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                  51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
constexpr uint8_t kRotations[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
constexpr uint8_t kSBoxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9, 7, 2,  13, 12, 0, 5,  10, 3,  13, 4, 7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4,  13, 1,  5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7,  0,  9,  3,  4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0,  11, 1,  2,  12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1, 2,  8,  5,  11, 12, 4, 15, 13, 8,  11, 5,  6,  15,
     0,  3,  4,  7, 2,  12, 1,  10, 14, 9,  10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3, 14,
     5,  2,  8,  4, 3,  15, 0,  6,  10, 1,  13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9,  8,  6,  4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9, 7,  5,  10, 6,  1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1, 4,  11, 13, 12, 3,  7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// Takes `count` bits of `in` (a value of `width` bits) by the table.
uint64_t Select(uint64_t in, int width, const uint8_t* table, int count) {
  // The first table entry becomes the top bit of the result. Position p is read by shifting right
  // by width - p: with width 32, position 1 shifts by 31 and position 32 by 0. Entries must
  // therefore lie between 1 and width.
  uint64_t out = 0;
  for (int i = 0; i < count; ++i) out = (out << 1) | ((in >> (width - table[i])) & 1u);
  return out;
}

// The S-boxes and the permutation after them, combined per box: the
// 32-bit output of box b for each 6-bit input, already permuted. Built once
// per process; the static's initialisation is thread-safe, so two logins
// at the same time share one construction.
struct SpTables {
  std::array<std::array<uint32_t, 64>, 8> values;
  std::array<uint8_t, 64> final_permutation;
  SpTables() {
    for (int box = 0; box < 8; ++box) {
      for (int input = 0; input < 64; ++input) {
        // The outer two of the six bits give the row and the inner four the column. Input 33
        // (binary 100001) gives row 3, column 0, so box 0 reads entry 48, which is 15.
        const int row = ((input >> 4) & 2) | (input & 1);
        const int column = (input >> 1) & 15;
        const uint64_t nibble = kSBoxes[box][row * 16 + column];
        // Box 0 fills the top four bits and box 7 the lowest four, so no two boxes share an output
        // bit, even after the permutation.
        const uint64_t placed = nibble << (28 - 4 * box);
        values[box][input] = static_cast<uint32_t>(Select(placed, 32, kPermutation, 32));
      }
    }
    // Inverts the initial permutation: its entry 0 is 58, so entry 57 here becomes 1 and bit 1
    // returns to position 58.
    for (int i = 0; i < 64; ++i) final_permutation[kInitialPermutation[i] - 1] = static_cast<uint8_t>(i + 1);
  }
};

const SpTables& Tables() {
  static const SpTables tables;
  return tables;
}

void Schedule(const uint8_t key[8], uint64_t rounds[16]) {
  uint64_t k = 0;
  for (int i = 0; i < 8; ++i) k = (k << 8) | key[i];
  const uint64_t chosen = Select(k, 64, kChoice1, 56);
  uint32_t c = static_cast<uint32_t>(chosen >> 28) & 0x0fffffffu;
  uint32_t d = static_cast<uint32_t>(chosen) & 0x0fffffffu;
  for (int r = 0; r < 16; ++r) {
    // The rotations accumulate: each round key is taken from the halves as the previous round left
    // them.
    for (int s = 0; s < kRotations[r]; ++s) {
      // The halves are 28 bits wide in 32-bit variables, so bit 27 wraps to bit 0 by hand. Without
      // the mask, stray high bits of d would spill into c when the two are joined.
      c = ((c << 1) | (c >> 27)) & 0x0fffffffu;
      d = ((d << 1) | (d >> 27)) & 0x0fffffffu;
    }
    rounds[r] = Select((static_cast<uint64_t>(c) << 28) | d, 56, kChoice2, 48);
  }
}

uint64_t Crypt(uint64_t block, const uint64_t rounds[16], bool decrypt) {
  const SpTables& t = Tables();
  const uint64_t permuted = Select(block, 64, kInitialPermutation, 64);
  uint32_t left = static_cast<uint32_t>(permuted >> 32);
  uint32_t right = static_cast<uint32_t>(permuted);
  for (int r = 0; r < 16; ++r) {
    // Deciphering is the same network with the round keys taken last to first.
    const uint64_t expanded = Select(right, 32, kExpansion, 48) ^ rounds[decrypt ? 15 - r : r];
    uint32_t f = 0;
    // Box 0 takes the top six bits (shift 42) and box 7 the lowest six (shift 0). OR is enough to
    // combine them because the boxes' output bits are disjoint.
    for (int box = 0; box < 8; ++box) f |= t.values[box][(expanded >> (42 - 6 * box)) & 63];
    const uint32_t next = left ^ f;
    left = right;
    right = next;
  }
  // The right half goes on top, undoing the swap of the last round; without this, running the
  // network with reversed keys would not restore the block.
  const uint64_t joined = (static_cast<uint64_t>(right) << 32) | left;
  return Select(joined, 64, t.final_permutation.data(), 64);
}

void CryptBlocks(uint8_t* buffer, const uint8_t key[8], size_t length, bool decrypt) {
  uint64_t rounds[16];
  Schedule(key, rounds);
  // With length 12 only the block at 0 runs, since 8 + 8 exceeds 12; a length below 8 changes
  // nothing.
  for (size_t at = 0; at + 8 <= length; at += 8) {
    uint64_t block = 0;
    for (int i = 0; i < 8; ++i) block = (block << 8) | buffer[at + i];
    block = Crypt(block, rounds, decrypt);
    for (int i = 7; i >= 0; --i) {
      buffer[at + i] = static_cast<uint8_t>(block);
      block >>= 8;
    }
  }
}

}  // namespace

void DesEncryptBlocks(uint8_t* buffer, const uint8_t key[8], size_t length) {
  CryptBlocks(buffer, key, length, false);
}

void DesDecryptBlocks(uint8_t* buffer, const uint8_t key[8], size_t length) {
  CryptBlocks(buffer, key, length, true);
}

}  // namespace nim::crypto

#pragma once
// The Data Encryption Standard (FIPS 46) on whole 8-byte blocks, in
// electronic-code-book mode: the one block cipher of the switch's login
// challenge and the messaging library's password protection.

#include <cstddef>
#include <cstdint>

namespace nim::crypto {

// Encipher or decipher `length` bytes of `buffer` in place under the
// 8-byte key; only whole blocks are processed, a trailing part block is
// left as it is. The key's parity bits are ignored.
void DesEncryptBlocks(uint8_t* buffer, const uint8_t key[8], size_t length);
void DesDecryptBlocks(uint8_t* buffer, const uint8_t key[8], size_t length);

}  // namespace nim::crypto

#pragma once
// DES as FIPS 46-3 defines it, and the password protection built on it: a
// call key derived from the context's time and counter under the library's
// fixed key, and password fields encrypted under the call key.
#include <cstddef>
#include <cstdint>

namespace nim::fennor {

enum class DesDirection { kEncrypt, kDecrypt };

// The library's fixed key: seven lowercase letters and a zero byte.
extern const uint8_t kFixedKey[8];

// One block in place. The key schedule is computed for the call, so threads
// never share one.
void des_block(const uint8_t key[8], uint8_t block[8], DesDirection direction);

// XORs the input into 8 zero bytes (byte i into position i mod 8), encrypting
// under the fixed key after every 8th byte and once more after the last.
void des_derive_key(const uint8_t* input, size_t length, uint8_t out[8]);

// Each full block on its own (ECB); a tail of 1-7 bytes is XORed with the
// encryption of 00 01 02 03 04 05 06 07 under the key.
void des_encrypt_field(uint8_t* field, size_t length, const uint8_t key[8]);
void des_decrypt_field(uint8_t* field, size_t length, const uint8_t key[8]);

}  // namespace nim::fennor

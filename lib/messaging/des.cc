/*
 * Builds key derivation and in-place field encryption on a single-block DES call. Both field
 * functions keep the length unchanged, and decryption must use the key that encrypted the field.
 */
#include "messaging/des.h"

#include <cstring>

#include "crypto/des.h"

namespace nim::fennor {

const uint8_t kFixedKey[8] = {'k', 'r', 'o', 'n', 'e', 'l', 'd', 0};

namespace {

// Encrypts the bytes 0 to 7 to make the mask for a field's tail.
void Keystream(const uint8_t key[8], uint8_t out[8]) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(i);
  des_block(key, out, DesDirection::kEncrypt);
}

}  // namespace

void des_block(const uint8_t key[8], uint8_t block[8], DesDirection direction) {
  if (direction == DesDirection::kEncrypt) {
    crypto::DesEncryptBlocks(block, key, 8);
  } else {
    crypto::DesDecryptBlocks(block, key, 8);
  }
}

void des_derive_key(const uint8_t* input, size_t length, uint8_t out[8]) {
  std::memset(out, 0, 8);
  for (size_t i = 0; i < length; ++i) {
    out[i % 8] ^= input[i];
    if (i % 8 == 7) des_block(kFixedKey, out, DesDirection::kEncrypt);
  }
  // Runs even after a full block: 8 input bytes are encrypted twice, 12 once after byte 8 and once
  // here, and empty input gives the encryption of eight zero bytes.
  des_block(kFixedKey, out, DesDirection::kEncrypt);
}

void des_encrypt_field(uint8_t* field, size_t length, const uint8_t key[8]) {
  size_t at = 0;
  for (; at + 8 <= length; at += 8) des_block(key, field + at, DesDirection::kEncrypt);
  if (at < length) {
    uint8_t stream[8];
    Keystream(key, stream);
    for (size_t i = 0; at + i < length; ++i) field[at + i] ^= stream[i];
  }
}

void des_decrypt_field(uint8_t* field, size_t length, const uint8_t key[8]) {
  size_t at = 0;
  for (; at + 8 <= length; at += 8) des_block(key, field + at, DesDirection::kDecrypt);
  if (at < length) {
    uint8_t stream[8];
    // The mask is made by encryption here too, since XOR with the same bytes undoes itself.
    Keystream(key, stream);
    for (size_t i = 0; at + i < length; ++i) field[at + i] ^= stream[i];
  }
}

}  // namespace nim::fennor

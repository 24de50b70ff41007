#pragma once
// The switch's login challenge: the VLK key of an installation, kept
// enciphered under a fixed key, yields a 7-digit response to a challenge
// of 7 digits. The fixed key and the three bit-selection tables are this
// system's own and are defined here alone: the driver, the switch
// stand-in and whatever produces "Cipher" values link this code.

#include <cstdint>
#include <string>

namespace nim::pbx {

constexpr int kChallengeRejected = -2;

// The 16-byte enciphered form of a plain VLK key: 20 octal digits read as
// five groups of four, each written as three hexadecimal digits, a zero
// byte after them, enciphered under the fixed key. A key shorter than 20
// characters reads its missing characters as absent (a group without
// digits counts 0). Answers 0.
int EncodeVlkKey(const char* plainKey, uint8_t out[16]);

// The 7-digit response (and a terminating zero) to a challenge whose first
// 7 characters are digits; kChallengeRejected otherwise. The enciphered
// key is only read.
int ChallengeResponse(const uint8_t encipheredKey[16], const char* challenge, char response[9]);

// The fixed key under which VLK keys are enciphered (8 decimal digits).
const uint8_t* VlkFixedKey();

}  // namespace nim::pbx

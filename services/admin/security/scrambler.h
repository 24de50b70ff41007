#pragma once
// CScrambler: the field scrambler of the user-profile table. Every byte is
// XORed with eight output bits of a 32-bit Galois shift register; the same
// operation, on a fresh object, turns a stored field back into its bytes.

#include <cstdint>
#include <string>

namespace nim::admin {

class CScrambler {
 public:
  CScrambler();

  // Steps the register eight times and XORs the bits into *byte; returns byte.
  unsigned char* ScrambleByte(unsigned char* byte);
  // Every byte of the field in place, first to last, the register carried on.
  void Scramble(std::string& field);
  void Unscramble(std::string& field) { Scramble(field); }

 private:
  bool Step();

  uint32_t register_;
  uint32_t tap_mask_;
  uint32_t clear_mask_;
  uint32_t set_mask_;
};

// A fresh scrambler's output for one field.
std::string ScrambleField(std::string field);

}  // namespace nim::admin

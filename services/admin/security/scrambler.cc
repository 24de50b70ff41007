#include "admin/security/scrambler.h"

namespace nim::admin {
namespace {

// Fixed for all stored profiles: rows written with other values would read
// back as other texts. The seed must not be zero (the register would stay zero).
constexpr uint32_t kSeed = 0x6D2B79F5u;
constexpr uint32_t kTapMask = 0x80200003u;

}  // namespace

CScrambler::CScrambler() : register_(kSeed), tap_mask_(kTapMask), clear_mask_(0x7FFFFFFFu), set_mask_(0x80000000u) {}

bool CScrambler::Step() {
  if ((register_ & 1u) != 0) {
    register_ = ((register_ ^ tap_mask_) >> 1) | set_mask_;
    return true;
  }
  register_ = (register_ >> 1) & clear_mask_;
  return false;
}

unsigned char* CScrambler::ScrambleByte(unsigned char* byte) {
  unsigned key = 0;
  for (int i = 0; i < 8; ++i) key = ((key << 1) | (Step() ? 1u : 0u)) & 0xFFu;
  *byte = static_cast<unsigned char>(*byte ^ key);
  return byte;
}

void CScrambler::Scramble(std::string& field) {
  for (char& c : field) {
    unsigned char byte = static_cast<unsigned char>(c);
    ScrambleByte(&byte);
    c = static_cast<char>(byte);
  }
}

std::string ScrambleField(std::string field) {
  CScrambler scrambler;
  scrambler.Scramble(field);
  return field;
}

}  // namespace nim::admin

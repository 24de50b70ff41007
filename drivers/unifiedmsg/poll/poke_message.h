#pragma once
// The poke the messaging system sends to make the driver poll at once: two
// ASCII decimal digits giving the body's length, then the body, whose first
// zero-separated field is the poke word.

#include <cstddef>
#include <string>

namespace nim::um {

inline constexpr char kPokeWord[] = "quillopoke";
inline constexpr size_t kPokeLengthDigits = 2;
inline constexpr size_t kMaxPokeBody = 99;

// The body length the two digits give; -1 when they are not two decimal digits.
int PokeBodyLength(const char* digits, size_t size);
// The first field of the body: up to its first zero byte, or the whole body.
std::string PokeFirstField(const std::string& body);
// Whether a body of length 0 or a first field other than the word (case ignored) makes it no poke.
bool IsPoke(const std::string& body);

}  // namespace nim::um

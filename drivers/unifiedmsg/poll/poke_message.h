#pragma once
// The poke the messaging system sends to make the driver poll at once: two
// ASCII decimal digits giving the body's length, then the body, whose first
// zero-separated field is the poke word.

#include <cstddef>
#include <functional>
#include <string>

namespace nim::um {

inline constexpr char kPokeWord[] = "quillopoke";
inline constexpr size_t kPokeLengthDigits = 2;
inline constexpr size_t kMaxPokeBody = 99;

// The body length the two digits give; -1 when they are not two decimal digits.
int PokeBodyLength(const char* digits, size_t size);
// The first field of the body: up to its first zero byte, or the whole body.
std::string PokeFirstField(const std::string& body);
// Puts up to size bytes into buffer; the count, 0 when the peer closed,
// the read failed or the time ran out.
using PokeReceive = std::function<size_t(char* buffer, size_t size)>;
// Reads one poke: the two digits, then exactly the body they announce, each
// read repeated until its count is reached. False when the digits are not
// two decimal digits or the bytes end first. Never asks for more than the
// 2 + 99 bytes a poke can hold.
bool ReadPokeMessage(const PokeReceive& receive, std::string* body);

// Whether a body of length 0 or a first field other than the word (case ignored) makes it no poke.
bool IsPoke(const std::string& body);

}  // namespace nim::um

// Scrambled values come from settings files and configuration texts that
// anyone with file access may edit: reading one must never crash or read
// past its end, and a value that is a scrambled form must read back whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/text_scrambler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read past the input is caught.
  std::vector<char> input(data, data + size);
  const std::string_view view(input.data(), input.size());
  const std::string plain = nim::protocol::UnscrambleText(view);
  if (plain.size() > size) std::abort();
  const std::string again = nim::protocol::ScrambleText(plain);
  if (plain.find('\0') == std::string::npos && nim::protocol::UnscrambleText(again) != plain) std::abort();
  return 0;
}

// Pokes arrive from the messaging system over the network: any byte stream
// must end in a body or a refusal, never in a crash or a read past the
// 2 + 99 bytes a poke can hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "poll/poke_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t consumed = 0;
  const nim::um::PokeReceive receive = [&](char* buffer, size_t n) {
    // Handed out in small pieces, as a socket may.
    size_t take = size - consumed < n ? size - consumed : n;
    if (take > 5) take = 5;
    std::memcpy(buffer, data + consumed, take);
    consumed += take;
    return take;
  };
  std::string body;
  const bool read = nim::um::ReadPokeMessage(receive, &body);
  if (consumed > nim::um::kPokeLengthDigits + nim::um::kMaxPokeBody) std::abort();
  // A poke that was read took exactly its digits and its body.
  if (read && consumed != nim::um::kPokeLengthDigits + body.size()) std::abort();
  if (read) (void)nim::um::IsPoke(body);
  return 0;
}

#pragma once
// Receiving one frame of the trigger protocol from a socket.

#include <cstddef>
#include <vector>

namespace nim::trigger {

class Socket;

// The most body bytes a received frame may announce. A reply carries at most
// one trigger, so a larger length is a broken or hostile peer; refusing it
// before reading keeps one header from allocating up to a gigabyte.
inline constexpr size_t kMaxFrameBody = 1 << 20;

// The decimal number at the start of a 10-byte header (digits up to the
// first byte that is not a digit; none reads as 0).
size_t frameBodyLength(const char* header);

// Receives the 10-byte header and then the body it announces. A length over
// max_body raises IOException without reading the body; a peer that closes
// before the whole frame arrived raises IOException. header_out, when given,
// receives the 10 header bytes as they arrived.
std::vector<char> receiveFrame(Socket& socket, size_t max_body = kMaxFrameBody,
                               char* header_out = nullptr);

}  // namespace nim::trigger

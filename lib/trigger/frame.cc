/*
 * Reads one length-prefixed frame: the fixed-size header first, then exactly as many body bytes as
 * its digits announce. The limit is checked between the two steps, so a refused length costs no
 * allocation.
 */
#include "trigger/frame.h"

#include <cstring>
#include <string>

#include "trigger/exceptions.h"
#include "trigger/message_buffer.h"
#include "trigger/socket.h"

namespace nim::trigger {

size_t frameBodyLength(const char* header) {
  size_t length = 0;
  for (size_t i = 0; i < MessageBuffer::kHeaderSize && header[i] >= '0' && header[i] <= '9'; ++i) {
    length = length * 10 + static_cast<size_t>(header[i] - '0');
  }
  return length;
}

std::vector<char> receiveFrame(Socket& socket, size_t max_body, char* header_out) {
  char header[MessageBuffer::kHeaderSize];
  socket.receiveAll(header, sizeof header);
  // Copied out before the limit check, so the caller has the header bytes even when the length is
  // refused below.
  if (header_out != nullptr) std::memcpy(header_out, header, sizeof header);
  const size_t length = frameBodyLength(header);
  if (length > max_body) {
    throw IOException(kwep_source::kCodec, __LINE__, 0,
                      "Message length " + std::to_string(length) + " exceeds the limit of " +
                          std::to_string(max_body) + " bytes");
  }
  std::vector<char> body(length);
  if (length > 0) socket.receiveAll(body.data(), length);
  return body;
}

}  // namespace nim::trigger

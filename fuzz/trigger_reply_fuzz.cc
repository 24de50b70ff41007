// Replies of a trigger agent arrive from the network: any byte stream must
// end in a reply or an exception of the library, never in a crash, a hang or
// an allocation beyond the frame limit. The bytes run through the real
// receive path over a socket pair whose far end closes after them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/tcp.h"
#include "trigger/exceptions.h"
#include "trigger/frame.h"
#include "trigger/kwep_reply.h"
#include "trigger/message_reader.h"
#include "trigger/socket.h"

using nim::trigger::Exception;
using nim::trigger::KwepReply;
using nim::trigger::MessageReader;
using nim::trigger::receiveFrame;
using nim::trigger::Socket;

// A single allocation far above the frame limit is a finding: libFuzzer
// reports any malloc beyond this bound.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args;
  static char limit[] = "-malloc_limit_mb=64";
  args.assign(*argv, *argv + *argc);
  args.push_back(limit);
  args.push_back(nullptr);
  *argv = args.data();
  *argc = static_cast<int>(args.size() - 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (!nim::net::MakeSocketPair(fds, true)) return 0;
  Socket peer(fds[0]);
  // The reading end blocks, as the library's connection does.
  Socket reading(fds[1]);
  {
    // Whatever does not fit the socket buffer is left out; inputs are far
    // smaller than it.
    size_t sent = 0;
    while (sent < size) {
      int error = 0;
      const long n = nim::net::SendSome(fds[0], reinterpret_cast<const char*>(data) + sent, size - sent, &error);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }
  peer.close();
  try {
    const std::vector<char> body = receiveFrame(reading);
    MessageReader reader(body.data(), body.size());
    KwepReply reply;
    reply.decode(reader);
  } catch (const Exception&) {
  }
  return 0;
}

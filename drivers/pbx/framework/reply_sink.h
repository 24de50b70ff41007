#pragma once
// The receiving end of a switch session: whoever sent a command gets the
// reply text through this interface.

#include <cstddef>

namespace nim::dsdriver {

class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // Takes reply text and answers how many bytes it consumed; sets `done`
  // when the reply is complete. A null text of length 0 tells the sink that
  // the connection was lost.
  virtual size_t OnReply(const char* text, size_t length, bool& done) = 0;
};

}  // namespace nim::dsdriver

// The PBX session's receive handling: what the switch (or anything that
// answers on its port) sends, in arbitrary chunks, in every session state.
// Input: the state, the chunk length, then the bytes; a chunk that starts
// with 0xff 0x00 stands for a lost connection.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "protocol/win_config.h"
#include "session/korv_connector.h"

using nim::protocol::CWinConfigEx;

namespace {

// Consumes half of what it is offered and ends the reply on a "t" line.
class HalfSink : public nim::dsdriver::ReplySink {
 public:
  size_t OnReply(const char* text, size_t length, bool& done) override {
    if (text == nullptr) {
      done = true;
      return 0;
    }
    done = length > 3 && text[length - 2] == 't';
    return length / 2;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static CWinConfigEx* config = [] {
    auto* c = new CWinConfigEx(nullptr, 2);
    // No transport: nothing leaves the process, every send simply fails.
    c->PutString("_connection_", "Type", "Serial");
    return c;
  }();
  HalfSink sink;
  nim::pbx::KorvConnector connector(nullptr, config, "_connection_");
  connector.ForceState(static_cast<nim::pbx::KorvConnector::State>(data[0] % 11), &sink);
  const size_t chunk = data[1] % 64 + 1;
  for (size_t at = 2; at < size; at += chunk) {
    const size_t length = size - at < chunk ? size - at : chunk;
    const char* text = reinterpret_cast<const char*>(data + at);
    if (length >= 2 && data[at] == 0xff && data[at + 1] == 0) {
      nim::pbx::KorvConnector::OnTransportData(&connector, nullptr, 0, 0);
    } else {
      nim::pbx::KorvConnector::OnTransportData(&connector, text, length, 0);
    }
    if (connector.BufferedBytes() > nim::pbx::kMaxReceiveBuffer + chunk) std::abort();
  }
  return 0;
}

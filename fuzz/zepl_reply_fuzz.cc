// The ZEPL reply parser and an object handler's reply sink: whatever the
// switch answers, in arbitrary chunks, in list and display modes.
// Input: a selector byte (bit 0 list or display, bit 1 the type with a
// collapsing group, bit 2 key-only lists), the chunk length, then the
// reply text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/korv_object_handler.h"
#include "framework/ds_driver_iterator.h"
#include "protocol/ds_protocol.h"
#include "protocol/win_config.h"

using nim::protocol::CWinConfigEx;
using nim::pbx::KorvObjectHandler;

namespace {

// The stores live as long as the process, like the handlers made from
// them; a plain array, so that nothing frees them at exit.
CWinConfigEx* stores[3];
int store_count = 0;

KorvObjectHandler* MakeHandler(const char* type, bool keyOnly) {
  auto* c = new CWinConfigEx(nullptr, 2);
  stores[store_count++] = c;
  c->PutString("station", "Keys", "korvExtension");
  c->PutString("station", "ZEPLName", "station");
  c->PutString("station", "TestByDisplay", "korvExtension");
  c->PutString("station", "Entry1", ",korvExtension,,8003ff00,K R,,");
  c->PutString("station", "Entry2", ",korvName,,8005ff00,,,");
  c->PutString("station", "Entry3", ",\"korvButtons[xx].korvButtonType\",,0c01ffxx,,,");
  c->PutString("station", "Entry4", ",\"korvSite[NN]\",,8010ffnn,,,");
  c->PutString("station", "ListKeyDataOnly", keyOnly ? "true" : "false");
  c->PutString("group", "Keys", "korvGroupNumber");
  c->PutString("group", "ZEPLName", "hunt-group");
  c->PutString("group", "Entry1", ",korvGroupNumber,,6001ff00,K R,,");
  c->PutString("group", "Entry2", ",\"korvMembers[xx].korvMemberExt\",,6101ffxx,\"$EMPTY_IF('') $INTERVAL(8)\",,");
  return new KorvObjectHandler(nullptr, c, type);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static KorvObjectHandler* handlers[3] = {MakeHandler("station", false), MakeHandler("group", false),
                                           MakeHandler("station", true)};
  const int selector = data[0];
  KorvObjectHandler* handler = handlers[(selector >> 1) % 3];
  const int mode = (selector & 1) != 0 ? nim::pbx::kModeList : nim::pbx::kModeDisplay;
  const size_t chunk = data[1] % 64 + 1;
  const char* reply = reinterpret_cast<const char*>(data + 2);
  const size_t length = size - 2;

  // The parser alone, on exactly the bytes given.
  {
    nim::dsdriver::DSDriverIterator iteration(nullptr);
    handler->BeginIteration(&iteration, mode);
    std::vector<uint32_t> ids;
    int count = 0;
    nim::protocol::CNode* node = nullptr;
    try {
      size_t at = 0;
      while (at < length) {
        const long rc = handler->ParseReply(reply + at, length - at, &node, ids, mode == nim::pbx::kModeList ? &count : nullptr, 0);
        delete node;
        node = nullptr;
        if (rc <= 0) break;
        if (static_cast<size_t>(rc) > length - at) std::abort();
        at += static_cast<size_t>(rc);
      }
    } catch (const nim::protocol::DSProtocolException&) {
    }
    handler->EndIteration(true);
  }

  // The sink, fed as the session feeds it: the unconsumed text so far.
  nim::dsdriver::DSDriverIterator iteration(nullptr);
  handler->BeginIteration(&iteration, mode);
  std::string pending;
  bool done = false;
  for (size_t at = 0; at < length && !done; at += chunk) {
    pending.append(reply + at, std::min(chunk, length - at));
    // An exact-size copy, so that a read past the text is caught.
    std::vector<char> text(pending.begin(), pending.end());
    const size_t used = handler->OnReply(text.data(), text.size(), done);
    if (used > text.size()) std::abort();
    pending.erase(0, used);
  }
  if (!done) handler->OnReply(nullptr, 0, done);
  if (!done) std::abort();
  handler->EndIteration(true);
  return 0;
}

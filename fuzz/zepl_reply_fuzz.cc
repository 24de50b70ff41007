// The ZEPL reply parser and an object handler's reply sink: whatever the
// switch answers, in arbitrary chunks, in list and display modes.
// The checks of the special families (listing keys, row and entry lookups,
// reply-for-key, entry consumption, station status) read the same text.
// Input: a selector byte (bit 0 list or display, bit 1 the type with a
// collapsing group, bit 2 key-only lists), the chunk length, then the
// reply text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/korv_object_handler.h"
#include "driver/korv_station_handler.h"
#include "framework/ds_driver_iterator.h"
#include "protocol/ds_protocol.h"
#include "protocol/win_config.h"

using nim::protocol::CWinConfigEx;
using nim::pbx::KorvObjectHandler;
using nim::pbx::KorvStationHandler;

namespace {

// The stores live as long as the process, like the handlers made from
// them; a plain array, so that nothing frees them at exit.
CWinConfigEx* stores[5];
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

// A type of repeated entries with the settings the family checks read.
KorvObjectHandler* MakeFamilyHandler() {
  auto* c = new CWinConfigEx(nullptr, 2);
  stores[store_count++] = c;
  c->PutString("codes", "Keys", "korvAuthCode");
  c->PutString("codes", "ZEPLName", "auth");
  c->PutString("codes", "FieldList0", "korvAuthCode,korvCOR,korvNote");
  c->PutString("codes", "NumberFields", "3");
  c->PutString("codes", "NumberFieldsNotInTable", "2");
  c->PutString("codes", "LastFID", "8005ff00");
  c->PutString("codes", "LastFIDlist", "8005ff00");
  c->PutString("codes", "QuerySpecialTABcount", "2");
  c->PutString("codes", "ConfigAllFormatEndEntryUseFldNum", "true");
  c->PutString("codes", "Entry1", ",korvAuthCode,,8003ff00,K R,,");
  c->PutString("codes", "Entry2", ",korvCOR,,8004ff00,,,");
  // Qualified entries (listing kind 9) and entries named by their number.
  c->PutString("codes", "NumberFieldsInList", "3");
  c->PutString("codes", "StaticIDsListBeginNewEntryFldNum", "2");
  c->PutString("codes", "ExtraZEPLCommand", "location");
  c->PutString("codes", "ModSwitchIgnoreData", "d2\t77\tz");
  c->PutString("codes", "EntryClassName", "korvathCodeEntry");
  c->PutString("codes", "AarArsFormat", "true");
  return new KorvObjectHandler(nullptr, c, "codes");
}

KorvObjectHandler* MakeStationHandler() {
  auto* c = new CWinConfigEx(nullptr, 2);
  stores[store_count++] = c;
  c->PutString("korvathStation", "Keys", "korvExtension");
  c->PutString("korvathStation", "ZEPLName", "station");
  c->PutString("korvathStation", "Entry1", ",korvExtension,,8003ff00,K R,,");
  return new KorvStationHandler(nullptr, c, "korvathStation");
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

  // The checks on replies and listings of the special families.
  {
    static KorvObjectHandler* family = MakeFamilyHandler();
    static KorvStationHandler* station = static_cast<KorvStationHandler*>(MakeStationHandler());
    const std::string text(reply, length);
    std::vector<char> exact(text.begin(), text.end());
    station->ParseStatusReply(exact.data(), exact.size());
    for (int kind = 0; kind <= 9; ++kind) {
      family->RepeatedEntries().has_listing = true;
      family->RepeatedEntries().listing = text;
      std::vector<std::string> keys;
      family->ListEntryKeys(keys, kind);
      family->IsReplyForKey(text, kind);
    }
    family->RoutingTable(nim::pbx::RoutingTableKind::kAnalysis) = {true, text, {}, {}, {}};
    family->RoutingTable(nim::pbx::RoutingTableKind::kDigit) = {true, text, {}, {}, {}};
    family->RepeatedEntries().has_listing = true;
    family->RepeatedEntries().listing = text;
    for (int ordinal = 1; ordinal <= 4; ++ordinal) {
      family->FindAnalysisValue(ordinal, "9", "korvARSAnalysisCallType");
      family->FindAnalysisValue(ordinal, "9", "korvAARAnalysisDialedString");
      family->FindDigitValue(ordinal, "12", "korvAARDigitANIReq");
      family->FindEntryValue(ordinal, "1234", "korvCOR");
    }
    // The entries of a display named by their number, values from the
    // kept listing.
    {
      nim::dsdriver::DSDriverIterator iteration(nullptr);
      family->BeginIteration(&iteration, nim::pbx::kModeDisplay);
      std::vector<uint32_t> ids;
      nim::protocol::CNode* node = nullptr;
      try {
        const long rc = family->ParseReply(exact.data(), exact.size(), &node, ids, nullptr, 1);
        if (rc > static_cast<long>(exact.size())) std::abort();
      } catch (const nim::protocol::DSProtocolException&) {
      }
      delete node;
      family->EndIteration(true);
    }
    std::string consumed = text;
    family->SetConsumeEntries(true);
    while (family->ConsumeFirstEntry(consumed) == 1 && consumed.size() < text.size()) {
    }
  }
  return 0;
}

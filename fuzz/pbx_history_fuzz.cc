// The switch's history records as the change listener and the history
// listing read them: the record reader on each line, and the line walk of
// a history reply fed in arbitrary pieces, turning records into nodes of
// the driver's types.
// Input: a selector byte (the local month of the clock, 1-12), the piece
// length, then the reply text.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "driver/korv_driver.h"
#include "driver/korv_history_record.h"
#include "driver/korv_object_handler.h"
#include "framework/ds_driver_iterator.h"
#include "protocol/ds_protocol.h"
#include "protocol/messenger.h"
#include "protocol/win_config.h"

using nim::protocol::CWinConfigEx;
using nim::pbx::KorvDriver;
using nim::pbx::KorvObjectHandler;

namespace {

KorvDriver* MakeDriver() {
  nim::protocol::GetMessenger().setMsgHandler([](int, const char*) {});
  auto* c = new CWinConfigEx(nullptr, 2);
  c->PutString("_ROOT_", "Type1", "korvathStation");
  c->PutString("_ROOT_", "Type2", "korvathGroup");
  c->PutString("korvathStation", "Keys", "korvExtension");
  c->PutString("korvathStation", "ZEPLName", "station");
  c->PutString("korvathStation", "Entry1", ",korvExtension,,8003ff00,K R,,");
  c->PutString("korvathGroup", "Keys", "korvGroup");
  c->PutString("korvathGroup", "ZEPLName", "coverage remote");
  c->PutString("korvathGroup", "Entry1", ",korvGroup,,3001ff00,K R,,");
  // Lives as long as the process; without a session every listing fails,
  // but this one leaves every type requested.
  auto* driver = new KorvDriver("PBX1", c, nim::pbx::kDriverName);
  nim::protocol::CContext context;
  context.Set("type1", "*");
  context.Set("_timestamp", "2026/01/01::00:00");
  try {
    driver->GetIterator(&context);
  } catch (const nim::protocol::DSProtocolException&) {
  }
  return driver;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static KorvDriver* driver = MakeDriver();
  auto* handler = dynamic_cast<KorvObjectHandler*>(driver->FindObjectHandler("korvathStation", false));
  const int month = data[0] % 12;
  handler->SetClock([month] {
    std::tm now{};
    now.tm_year = 2026 - 1900;
    now.tm_mon = month;
    now.tm_mday = 15;
    return now;
  });
  const size_t piece = data[1] % 64 + 1;
  const char* reply = reinterpret_cast<const char*>(data + 2);
  const size_t length = size - 2;

  // The reader on every line, as the listener takes them.
  bool ended = false;
  const size_t walked = nim::pbx::WalkHistoryLines(
      reply, length,
      [&](const std::string& line) {
        nim::pbx::KorvHistoryRecord record(driver);
        if (record.Parse(line) == 0 && record.HasPlainDateAndTime()) {
          nim::pbx::TimestampMemory memory;
          const std::string stamp = nim::pbx::BuildTimestamp(record.date, record.time, nullptr, &memory);
          nim::pbx::NormaliseTimestamp(stamp);
          if (record.verb.size() > 9 || record.login.size() > 19 || record.qualifier.size() > 19) std::abort();
        }
      },
      &ended);
  if (walked > length) std::abort();

  // The history listing's sink, fed as the session feeds it: the
  // unconsumed text so far, a piece more each time.
  nim::dsdriver::DSDriverIterator iteration(driver);
  handler->StartHistoryScan("2026/01/01::00:00");
  handler->BeginIteration(&iteration, nim::pbx::kModeHistory);
  size_t consumed = 0;
  size_t available = 0;
  bool done = false;
  while (!done && available < length) {
    available = available + piece < length ? available + piece : length;
    const size_t n = handler->OnReply(reply + consumed, available - consumed, done);
    if (n > available - consumed) std::abort();
    consumed += n;
  }
  handler->EndIteration(true);
  for (size_t i = 0; i < iteration.NodeCount(); ++i) {
    if (iteration.TakeNode(static_cast<int>(i), false) == nullptr) std::abort();
  }
  return 0;
}

// Event dates come from the console and from the scheduler's table, which
// anyone with access to the database may edit: reading one must never crash,
// and a date that reads must write back as text that reads as the same time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "admin/scheduler/event_date.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto when = nim::admin::ParseEventDate(text);
  if (!when) return 0;
  const auto again = nim::admin::ParseEventDate(nim::admin::FormatEventDate(*when));
  if (!again || *again != *when) std::abort();
  return 0;
}

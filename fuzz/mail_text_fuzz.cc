// System-message lines arrive from every server through the monitor, and
// the manual mail settings come from a file anyone with access may edit:
// neither parser may crash or read past its input. The first byte picks
// the parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "admin/mail/manual_settings.h"
#include "admin/mail/message_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // An exact-size copy, so that a read past the input is caught.
  std::vector<char> input(data + 1, data + size);
  const std::string_view text(input.data(), input.size());
  if (data[0] % 2 == 0) {
    const nim::admin::ParsedMessage parsed = nim::admin::ParseMessage(text);
    if (parsed.msgType != 1 || (parsed.severity != 1 && parsed.severity != 2)) std::abort();
    if (parsed.srcID != "*" && parsed.srcID.size() >= text.size()) std::abort();
  } else {
    const nim::admin::ManualMailSettings settings = nim::admin::SplitManualSettings(text);
    if (settings.proxyServer.size() > text.size() || settings.message.size() > text.size()) std::abort();
  }
  return 0;
}

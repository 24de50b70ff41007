// Trigger messages arrive from the trigger agent over the network: any byte
// stream must end in a message or an IOException, never in a crash, a read
// beyond the announced body or an allocation beyond the length cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "trigger/exceptions.h"
#include "triggers/trigger_message.h"

using nim::trigger::IOException;

using namespace nim::ldap;

namespace {
constexpr size_t kFuzzMaxBody = 1 << 20;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t consumed = 0;
  const TriggerMessage::Receive receive = [&](char* buffer, size_t n) {
    // Handed out in small pieces, as a socket may.
    size_t take = size - consumed < n ? size - consumed : n;
    if (take > 7) take = 7;
    std::memcpy(buffer, data + consumed, take);
    consumed += take;
    return take;
  };
  try {
    TriggerMessage message(receive, kFuzzMaxBody);
    for (const TriggerAttribute& attribute : message.attributes()) {
      if (!attribute.name) break;
      for (const TriggerValue& value : attribute.newValues) {
        volatile size_t touched = value.view().size();
        (void)touched;
      }
    }
    // A message that was read took exactly its length field and its body.
    const long announced = std::atol(std::string(reinterpret_cast<const char*>(data), 10).c_str());
    if (consumed != 10 + static_cast<size_t>(announced)) std::abort();
  } catch (const IOException&) {
  }
  return 0;
}

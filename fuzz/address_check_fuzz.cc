// Mail addresses are typed by operators and written into the manual mail
// file the administration service reads: the check may not crash or read
// past its input, and what it accepts must keep its shape in a list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "address_check.h"

using namespace nim::varnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read past the input is caught.
  std::vector<char> input(data, data + size);
  const std::string_view text(input.data(), input.size());
  const bool list = IsValidMailAddressList(text);
  (void)IsValidRecipientAddress(text);
  if (!IsValidMailAddress(text)) return 0;

  // An accepted address holds an "@" and only printable ASCII.
  if (text.find('@') == std::string_view::npos) std::abort();
  for (const char c : text) {
    if (c < ' ' || c > '~') std::abort();
  }
  if (text.find(',') == std::string_view::npos) {
    const std::string address(text);
    if (!list) std::abort();
    if (!IsValidMailAddressList(address + ",")) std::abort();
    if (!IsValidMailAddressList(address + "," + address)) std::abort();
    if (IsValidMailAddressList(address + ",,")) std::abort();
    if (IsValidMailAddressList(address + ", " + address)) std::abort();
  }
  if (text.find("SMTP:") == std::string_view::npos && !IsValidRecipientAddress("SMTP:" + std::string(text))) {
    std::abort();
  }
  return 0;
}

// Log options (-L) and the numbers of -T and -t come from operators: any text
// must parse without a crash or an overflow, and the file name is always
// the log option's own beginning.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/decimal.h"
#include "server/log_option.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const nim::server::LogOption option = nim::server::ParseLogOption(text);
  if (text.compare(0, option.file_name.size(), option.file_name) != 0) std::abort();
  if (option.cap_kb == 0) std::abort();
  (void)nim::server::ParseDecimal(text);
  return 0;
}

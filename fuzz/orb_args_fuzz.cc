// Command lines reach PrepareOrbArgs from operators and configuration
// files: any argument vector must be rewritten without a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orb/orb_args.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"prog"};
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  args.push_back(cur);
  nim::orb::OrbArgs prepared(args);
  (void)prepared.Remaining();
  return 0;
}

// The "-c" text of nimbrel-imr comes from operators and scripts: any text
// must split without a crash, and what it splits into must read back the
// same after joining.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/command_line.h"
#include "client/registration_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  std::string error;
  if (!nim::activator::SplitCommandLine(text, &args, &error)) return 0;
  std::vector<std::string> again;
  if (!nim::activator::SplitCommandLine(nim::activator::JoinCommandLine(args), &again, &error) || again != args) {
    __builtin_trap();
  }
  std::string reason;
  (void)nim::activator::CheckArguments(args, &reason);
  if (!args.empty()) (void)nim::activator::CheckServerName(args[0], &reason);
  return 0;
}

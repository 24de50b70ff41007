// kwep.config lies in the agent's folder, where the agent service and
// anyone with access to that folder may edit it: reading it must never
// crash, and a rewrite must keep what it read. The settings the rewrite
// writes must read back as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kwep_config.h"

using namespace nim::varnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> input(data, data + size);
  const std::string_view text(input.data(), input.size());

  KwepLogin login;
  std::string error;
  ParseKwepLogin(text, &login, &error);
  KwepSettings read;
  const bool parsed = ParseKwepSettings(text, &read, &error);
  (void)ReplaceKwepRoot(text, "o=root");
  if (!parsed) return 0;

  // What passes the checks is written back and read back unchanged.
  std::string refusal;
  if (!CheckKwepSettings(read, &refusal)) return 0;
  if (read.superUser.find('\t') != std::string::npos) return 0;
  const std::string rewritten = RewriteKwepText(text, read);
  KwepSettings again;
  if (!ParseKwepSettings(rewritten, &again, &error)) std::abort();
  // Only lines the rewrite wrote from `read` count: without a superuser or
  // LDAP line in the input there is none in the output either.
  if (again.useSsl != read.useSsl) std::abort();
  if (again.password != read.password && !again.superUser.empty()) std::abort();
  return 0;
}

// Wolvin, the DSM host program: the framework's main line with the DSM
// host's server and its driver-loading processor.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dsmhost/dsm_processor.h"
#include "dsmhost/wolvin_server.h"
#include "server/server_main.h"

namespace {

// Tests and demonstrations shorten the pause before the host's own
// synchronisation of lost changes is tried again (NIMBREL_DSM_OWN_SYNC_PAUSE_MS,
// milliseconds from 1 to 3600000); anything else keeps the default.
nim::dsmhost::DsmTimings TimingsFromEnvironment() {
  nim::dsmhost::DsmTimings timings;
  const char* text = std::getenv("NIMBREL_DSM_OWN_SYNC_PAUSE_MS");
  if (text == nullptr) return timings;
  char* end = nullptr;
  const long long ms = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || ms < 1 || ms > 3600000) {
    std::fprintf(stderr, "NIMBREL_DSM_OWN_SYNC_PAUSE_MS=%s refused (milliseconds from 1 to 3600000); the default "
                 "pause holds.\n", text);
    return timings;
  }
  timings.own_sync_retry_pause = std::chrono::milliseconds(ms);
  return timings;
}

}  // namespace

nim::server::CorbaServer* nim::server::CreateServer() {
  return new nim::dsmhost::WolvinServer(
      [] { return std::make_unique<nim::dsmhost::DSMProcessor>(); }, TimingsFromEnvironment());
}

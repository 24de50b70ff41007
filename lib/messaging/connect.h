#pragma once
// Connect and disconnect: the host's classification, the version
// negotiation (4 with the long reply, 4 with the short, 2, 1; three retries
// after a time-out), the local-server check and the version record.
#include "messaging/fennor.h"

extern "C" {
int T_vomax_connect(ThreadData* context, const char* host, API_VERSION* version);
int vomax_connect(const char* host, API_VERSION* version);
int T_vomax_disconnect(ThreadData* context);
int vomax_disconnect(void);
}

namespace nim::fennor {

// The library's own version text, sent back in every version record.
constexpr const char* kClientLibraryVersion = "FENLIB.DLL R5.1, Iss 1.0 WIN32";

// The waits of connect; tests shorten them.
struct ConnectTimings {
  long handle_timeout_ms = 30000;  // every call on the connection
  long settle_ms = 1;              // after the handle is made
};
void SetConnectTimings(const ConnectTimings& timings);
ConnectTimings CurrentConnectTimings();

}  // namespace nim::fennor

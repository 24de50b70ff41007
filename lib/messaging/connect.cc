/*
 * Opens and closes a client's RPC connection to the server. Connecting classifies the host as a
 * name or an address, then tries protocol versions and reply layouts from newest to oldest until
 * the server accepts one. The steps given to RunOperation share the route, the version being tried
 * and the reply records: the check fills the route, the call uses it and stores the handle in the
 * context, and delivery needs that handle. What delivery leaves in the context, the version and
 * the local-server flag, later decides how uploads send their files. Disconnecting destroys the
 * handle and clears it.
 */
#include "messaging/connect.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "messaging/api_log.h"
#include "messaging/build_switch.h"
#include "messaging/error_table.h"
#include "messaging/event_notification.h"
#include "messaging/operation_frame.h"
#include "messaging/protocol/vomax_clnt.h"
#include "messaging/transport.h"
#include "net/ipv4_socket.h"
#include "net/rpc_tcp.h"
#include "process/thread_id.h"

namespace nim::fennor {

namespace {

constexpr const char* kConnectTag = "connect";
constexpr const char* kDisconnectTag = "disconnect";
constexpr size_t kMaxHostLength = 64;
// Counted over the whole connect, not per version: if every attempt times out, there is the first
// one plus three retries, four in all.
constexpr int kMaxTimeoutRetries = 3;
// The negated transport statuses connect reacts to.
constexpr int kUndecodable = -2;
constexpr int kTimedOut = -5;
constexpr int kVersionRefused = -9;

std::mutex g_timings_lock;
ConnectTimings g_timings;

// The host-lookup lock of the library: the local-server check resolves
// under it.
long g_host_lookup_lock = -1;

const std::string& LocalName() { return CachedHostName(); }

// Takes at most 64 characters; the 65th byte stays zero from the memset, because strncpy adds no
// terminator when it cuts a longer name.
void FillHostName(char (&field)[65]) {
  std::memset(field, 0, sizeof field);
  std::strncpy(field, LocalName().c_str(), sizeof field - 1);
}

// The format must hold exactly one unsigned long conversion, since it goes to snprintf as it is.
void LogText(int line, const char* format, unsigned long value) {
  if (!api_log_is_active()) return;
  char text[128];
  std::snprintf(text, sizeof text, format, value);
  api_log_text(line, kConnectTag, text);
}

bool IsDottedAddress(const char* host) {
  if (std::strchr(host, '.') == nullptr) return false;
  for (const char* p = host; *p != '\0'; ++p) {
    if (!(*p == '.' || (*p >= '0' && *p <= '9'))) return false;
  }
  return true;
}

// The first address of a name, or 0.
uint32_t FirstAddress(const char* name) {
  const net::HostAddress found = ResolveName(name);
  return found.status == net::LookupStatus::kOk ? found.address : 0;
}

// The server's name is resolved anew; this host's own addresses are
// resolved once per process.
bool ServerIsLocal(const char* host) {
  fenlib_mutex_lock(&g_host_lookup_lock);
  const uint32_t server = FirstAddress(host);
  bool local = false;
  // A 0 here is a failed lookup; it is settled as not local before comparing, so that it cannot
  // match an own address that is 0 too.
  if (server != 0) {
    const OwnAddresses own = CachedOwnAddresses();
    local = server == own.host_name || server == own.localhost;
  }
  fenlib_mutex_unlock(&g_host_lookup_lock);
  return local;
}

// How connect reaches the server: by name, or by address through the
// server's port mapper.
struct ServerRoute {
  bool by_address = false;
  uint32_t address = 0;
  std::string name;
};

// Classifies the host: a dotted address is reached by its name when it has
// one, else by the address; a host without a dot that starts with a digit
// is refused. 0 or ERR_INV_ARG.
int ClassifyHost(const char* host, ServerRoute* route) {
  route->name = host;
  if (IsDottedAddress(host)) {
    route->address = nim::net::ParseDottedAddress(host);
    if (route->address == 0 && api_log_is_active()) {
      api_log_ulong(__LINE__, kConnectTag, "  inet_addr failed", route->address);
    }
    std::string found;
    int error = 0;
    if (nim::net::LookupAddressName(route->address, &found, &error)) {
      // Cut to the same 64 characters that connect allows for the host itself.
      route->name = found.substr(0, kMaxHostLength);
    } else {
      if (api_log_is_active()) api_log_int(__LINE__, kConnectTag, "  gethostbyaddr failed", error);
      route->by_address = true;
    }
    return 0;
  }
  // "7up" is refused here, while "7up.example" goes on as a name because it has a dot.
  if (std::strchr(host, '.') == nullptr && *host >= '0' && *host <= '9') return ERR_INV_ARG;
  return 0;
}

void LogEndpoint(const char* which, bool peer, int fd) {
  uint32_t address = 0;
  int port = 0;
  const int rc = peer ? net::SocketPeerAddress(fd, &address, &port) : net::SocketLocalAddress(fd, &address, &port);
  if (rc != 0) {
    api_log_int(__LINE__, kConnectTag,
                peer ? "  getpeername failed WSAGetLastError = " : "  getsockname failed WSAGetLastError = ", rc);
    return;
  }
  // The bytes are printed in memory order, which suits an address held in network order on any
  // host.
  const auto* b = reinterpret_cast<const uint8_t*>(&address);
  char text[128];
  std::snprintf(text, sizeof text, "  connect %s ip & port - ip addr %u.%u.%u.%u port %u", which, b[0], b[1], b[2],
                b[3], static_cast<unsigned>(port));
  api_log_text(__LINE__, kConnectTag, text);
}

}  // namespace

void SetConnectTimings(const ConnectTimings& timings) {
  std::lock_guard<std::mutex> hold(g_timings_lock);
  g_timings = timings;
}

ConnectTimings CurrentConnectTimings() {
  // The whole record is copied under the lock, so a reader never sees timings that are half old
  // and half new.
  std::lock_guard<std::mutex> hold(g_timings_lock);
  return g_timings;
}

}  // namespace nim::fennor

using namespace nim::fennor;

// The steps below capture the locals by reference, so they can run only while this function does.
// On success the context owns the client handle until disconnect destroys it.
extern "C" int T_vomax_connect(ThreadData* context, const char* host, API_VERSION* version) {
  OperationSpec spec{kConnectTag};
  spec.needs_connection = false;
  spec.key_rule = KeyRule::kNone;
  spec.style = ReturnStyle::kStrict;
  spec.opens_log = true;
  spec.success_keeps_last_error = true;
  ServerRoute route;
  int try_version = 4;
  // Only matters while try_version is 4, which has two reply layouts; the older versions use the
  // short one.
  bool long_layout = true;
  connect_RESP reply{};
  connect_RESP_1 short_reply{};
  OperationSteps steps;
  steps.log_arguments = [&] { api_log_str(__LINE__, kConnectTag, "  machine", host); };
  steps.check_arguments = [&]() -> int {
    // A second connect would overwrite the handle, and the first connection could no longer be
    // destroyed.
    if (context->client != nullptr) return ERR_ALR_CONN;
    if (host == nullptr || *host == '\0' || std::strlen(host) > kMaxHostLength) return ERR_INV_ARG;
    // The caller must give the record the versions are written to.
    if (version == nullptr) return ERR_INV_ARG;
    return ClassifyHost(host, &route);
  };
  steps.call = [&](CallAnswer& answer) {
    connect_RQST request{};
    FillHostName(request.client_host_name);
    request.client_process_id = nim::process::CurrentProcessId();
    // Read once, so a change of the timings during a connect does not affect its remaining
    // attempts.
    const ConnectTimings timings = CurrentConnectTimings();
    int timeout_retries = 0;
    int err_no = 0;
    for (;;) {
      CLIENT* client = nullptr;
      if (route.by_address) {
        LogText(__LINE__, kTraceBuild ? "  attempt connect usin ip 0x%lx" : "  attempt connect using ip 0x%lx",
                route.address);
        client = create_client_by_address(route.address, nim::vomax::kVomaxProgram, try_version);
        LogText(__LINE__, "  _vomax_client=0x%lx", reinterpret_cast<unsigned long>(client));
      } else {
        client = create_client_handle(route.name.c_str(), nim::vomax::kVomaxProgram, try_version, "tcp");
        // The name found for a dotted address may not lead back to the server, so the host as the
        // caller typed it is the second try.
        if (client == nullptr) client = create_client_handle(host, nim::vomax::kVomaxProgram, try_version, "tcp");
      }
      if (client == nullptr) return Outcome(answer, ERR_CLIENT_SYSTEM);
      // Set on each new handle, since every attempt makes its own. An upload that lengthens the
      // time-out for its last block returns to the current value of this setting.
      nim::net::SetRpcCallTimeout(client, timings.handle_timeout_ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(timings.settle_ms));
      request.version_nbr = try_version;
      if (try_version == 4 && long_layout) {
        reply = connect_RESP{};
        err_no = nim::vomax::api_connect_4(&request, &reply, client)->err_no;
      } else {
        short_reply = connect_RESP_1{};
        err_no = nim::vomax::api_connect_1(&request, &short_reply, client)->err_no;
      }
      // The server answered, but not in the long layout: the same version is tried again with the
      // short one. The same status in the short layout is not retried and ends as ERR_CONNECT.
      if (long_layout && try_version == 4 && err_no == kUndecodable) {
        clnt_destroy(client);
        long_layout = false;
        continue;
      }
      if (err_no == 0) {
        // The handle passes to the context here; every other way out of an attempt destroys it.
        context->client = client;
        break;
      }
      clnt_destroy(client);
      context->client = nullptr;
      // A server that refuses each attempt is asked with version 4 long, 4 short, 2 and then 1;
      // version 3 is skipped. A refusal at 1 fails the test for 2 or more and ends the loop.
      if ((err_no == kVersionRefused || err_no == ERR_BAD_VERSION) && try_version >= 2) {
        if (try_version == 4 && long_layout) {
          long_layout = false;
        } else {
          try_version = try_version == 4 ? 2 : try_version - 1;
        }
        continue;
      }
      if (err_no == kTimedOut && timeout_retries < kMaxTimeoutRetries) {
        // The retry keeps the version and layout reached so far but starts again with a new
        // handle.
        ++timeout_retries;
        continue;
      }
      break;
    }
    // Negative values are transport statuses and are reported as one error; a positive one is the
    // server's own and reaches the caller unchanged.
    return Outcome(answer, err_no < 0 ? ERR_CONNECT : err_no);
  };
  steps.deliver = [&](const CallAnswer&) {
    // Cleared first, so that a context used before with a server on this host does not keep the
    // old answer.
    context->server_local = 0;
    islocal_RQST local_request{};
    islocal_RESP local_reply{};
    const islocal_RESP* answer = nim::vomax::api_islocalok_4(&local_request, &local_reply, context->client);
    // Both sides must agree: the server's reply and the address comparison, which comes last so
    // that names are resolved only when the rest holds. With the flag set, a component upload
    // names the file for the server to read instead of sending its blocks.
    if (answer != nullptr && try_version == 4 && answer->return_code == 0 && ServerIsLocal(host)) {
      context->server_local = 1;
    }

    // The record must come from the layout that succeeded, as the other one holds nothing from
    // this connection. Its client_library field is replaced by this library's own version before
    // the copy to the caller.
    API_VERSION& returned = (try_version == 4 && long_layout) ? reply.return_data : short_reply.return_data;
    std::memset(returned.client_library, 0, sizeof returned.client_library);
    std::strncpy(returned.client_library, kClientLibraryVersion, sizeof returned.client_library - 1);
    std::memcpy(version, &returned, sizeof *version);
    // The version that was accepted, 4, 2 or 1. Uploads compare it with 4 to choose between the
    // newer and older procedures.
    context->version = static_cast<uint32_t>(try_version);
    context->version_minor = (try_version == 4 && long_layout) ? reply.version_minor : 0;
    context->version_issue = (try_version == 4 && long_layout) ? reply.version_issue : 0;
    NoteEventServer(context, {route.name.c_str(), host});

    if (api_log_is_active()) {
      int fd = -1;
      // The trace build logs neither end of the connection.
      if (!kTraceBuild && clnt_control(context->client, CLGET_FD, reinterpret_cast<char*>(&fd)) && fd >= 0) {
        LogEndpoint("local", false, fd);
        LogEndpoint("server", true, fd);
      }
      api_log_str(__LINE__, kConnectTag, "  client lib = ", version->client_library);
      api_log_str(__LINE__, kConnectTag, "  server     = ", version->server);
    }
  };
  return RunOperation(context, spec, 0, steps);
}

extern "C" int T_vomax_disconnect(ThreadData* context) {
  OperationSpec spec{kDisconnectTag};
  spec.key_rule = KeyRule::kNone;
  OperationSteps steps;
  // Answers false when no reply came, otherwise what Outcome makes of the return code; the handle
  // is gone in both cases.
  steps.call = [context](CallAnswer& answer) {
    disconnect_RQST request{};
    FillHostName(request.client_host_name);
    request.client_process_id = nim::process::CurrentProcessId();
    disconnect_RESP reply{};
    const disconnect_RESP* got = nim::vomax::api_disconnect_1(&request, &reply, context->client);
    // The connection ends whatever the call gave.
    clnt_destroy(context->client);
    // Without this the next connect on the context would be refused with ERR_ALR_CONN, and other
    // calls could use a destroyed handle.
    context->client = nullptr;
    // The reply's return code is its only field, and the error.
    return got != nullptr && Outcome(answer, got->return_code);
  };
  return RunOperation(context, spec, 0, steps);
}

extern "C" {
FENNOR_CALLING_FORMS(int, connect, (const char* host, API_VERSION* version), (host, version))
int vomax_disconnect(void) { return T_vomax_disconnect(CurrentContext()); }
// The underscore names only forward. The form without a context argument ends the connection of
// CurrentContext(), the T form that of the context it is given.
int _vomax_disconnect(void) { return vomax_disconnect(); }
int _T_vomax_disconnect(ThreadData* context) { return T_vomax_disconnect(context); }
}

// Event datagrams reach the messaging library's event socket from anyone
// who knows its port: whatever bytes come, the poll must hand back the
// first 44 as one event or fail cleanly, log what it read without reading
// past it, and hand a mailbox event back only for the context's own
// extension.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "files/file_descriptor.h"
#include "messaging/api_log.h"
#include "messaging/event_notification.h"
#include "messaging/fennor.h"
#include "net/datagram.h"
#include "net/ipv4_socket.h"
#include "net/tcp.h"

namespace {

// The log's folder, removed when the run ends.
std::string g_log_folder;

struct Channel {
  ThreadData* context = nullptr;
  int sender = -1;
  int port = 0;
  Channel() {
    // The log is on, so that the lines the poll writes are formatted too.
    std::string folder = nim::files::TemporaryFolder() + "/nimbrel-fuzz-event.XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) std::abort();
    g_log_folder = folder;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(g_log_folder, ignored);
    });
    nim::fennor::ApiLogSettings settings;
    settings.logfile_prefix = folder + "/api";
    settings.logfile_maxlines = "2000";
    nim::fennor::ConfigureApiLog(settings);
    nim::fennor::api_log_open();
    context = mallocThreadData();
    context->version = 4;
    std::strcpy(context->extension, "4711");
    context->event_socket = nim::net::NewUdpSocket(nullptr);
    sender = nim::net::NewUdpSocket(nullptr);
    if (context->event_socket < 0 || sender < 0) std::abort();
    if (nim::net::BindIPv4(context->event_socket, nim::net::LoopbackIPv4(), 0) != 0) std::abort();
    if (nim::net::SetNonBlocking(context->event_socket) != 0) std::abort();
    if (nim::net::SocketLocalAddress(context->event_socket, nullptr, &port) != 0) std::abort();
    // The server's host is this computer, so that the sender's datagrams
    // reach the parsing.
    nim::fennor::NoteEventServer(context, {"127.0.0.1"});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Channel channel;
  if (size > 512) return 0;
  int error = 0;
  if (nim::net::SendDatagram(channel.sender, nim::net::LoopbackIPv4(), channel.port, data, size, &error) !=
      static_cast<long>(size)) {
    return 0;
  }
  // Loopback datagrams arrive at once; wait a little all the same.
  if (nim::net::WaitReadable(channel.context->event_socket, 1000) <= 0) __builtin_trap();
  FenlibEventRecord event;
  std::memset(&event, 0xA5, sizeof event);
  const int rc = T_vomax_check_event(channel.context, &event);
  if (rc != 0 && rc != -1) __builtin_trap();
  if (rc == 0) {
    if (size > 0 && static_cast<uint8_t>(event.event_type) != data[0]) __builtin_trap();
    if (event.event_type == 1 && std::strncmp(event.u.mailbox_event.mailbox, "4711", 12) != 0) __builtin_trap();
  } else {
    if (channel.context->last_error != 32) __builtin_trap();
    if (reinterpret_cast<const uint8_t*>(&event)[0] != 0xA5) __builtin_trap();
  }
  // Nothing is left behind for the next input.
  if (T_vomax_check_event(channel.context, &event) != -1) __builtin_trap();
  return 0;
}

#include "messaging/event_notification.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "messaging/access_keys.h"
#include "messaging/api_log.h"
#include "messaging/error_table.h"
#include "messaging/operation_frame.h"
#include "messaging/protocol/vomax_clnt.h"
#include "messaging/text_rules.h"
#include "messaging/transport.h"
#include "net/datagram.h"
#include "eventlog/event_log.h"
#include "net/ipv4_socket.h"
#include "net/local_host.h"
#include "net/tcp.h"

using namespace nim::fennor;

namespace {

constexpr int kLastFlag = kTraceBuild ? 5 : 6;
constexpr int kMaxMailboxes = 50;
constexpr size_t kMailboxLength = 10;
constexpr size_t kTagLength = 16;
// The mailbox field of a mailbox event, from byte 4.
constexpr size_t kEventMailboxField = 12;
constexpr size_t kClientTypeLength = 64;
constexpr uint8_t kMailboxEvent = 1;
constexpr uint8_t kMailboxAdministration = 1;

// Flags 3 to 6 came with minor version 4 of the newest protocol.
// The trace build puts no version condition on any flag.
bool FlagNeedsNewerServer(uint8_t flag, const ThreadData* context) {
  return !kTraceBuild && flag >= 3 && flag <= 6 && context->version == 4 && context->version_minor < 4;
}

// The flags that may come without a mailbox list; the trace build always
// wants one.
bool FlagAllowsNoList(uint8_t flag) { return !kTraceBuild && (flag == 3 || flag == 5 || flag == 6); }

void LogAddress(int line, const char* tag, const char* format, uint32_t address, unsigned port) {
  const auto* b = reinterpret_cast<const uint8_t*>(&address);
  char text[96];
  std::snprintf(text, sizeof text, format, b[0], b[1], b[2], b[3], port);
  api_log_text(line, tag, text);
}

// Walks the caller's list into the request's; 0 or the error.
int TakeMailboxList(const char* tag, const FenlibEventMailboxList* list, uint8_t flag,
                    API_EVENT_MAILBOX_LIST_4* into) {
  std::memset(into, 0, sizeof *into);
  if (list == nullptr) return FlagAllowsNoList(flag) ? 0 : ERR_INV_ARG;
  if (flag == 6) return ERR_INV_ARG;
  if (list->nbr_mailboxes < 1 || list->nbr_mailboxes > kMaxMailboxes) return ERR_INV_ARG;
  if (list->mbox_list == nullptr) return ERR_INV_ARG;
  if (list->mbox_list[0].mbox[0] == '*') {
    into->nbr_mailboxes = 1;
    into->mbox_list[0].mbox[0] = '*';
    return 0;
  }
  for (int i = 0; i < list->nbr_mailboxes; ++i) {
    const char* entry = list->mbox_list[i].mbox;
    const size_t length = strnlen(entry, sizeof list->mbox_list[i].mbox);
    if (length < 3 || length > kMailboxLength) return ERR_INV_ARG;
    if (api_log_is_active()) api_log_str(__LINE__, tag, "  mbox ", entry);
    if (!AllDigits(entry)) return ERR_INV_ARG;
    std::memcpy(into->mbox_list[i].mbox, entry, length);
  }
  into->nbr_mailboxes = list->nbr_mailboxes;
  return 0;
}

// Makes the context's event socket: a non-blocking datagram socket on this
// host's first address, bound to the next free port of the client range,
// its address read back into event_addr. 0 or the error; on failure no
// socket is left behind, so the next registration starts again.
int MakeEventSocket(const char* tag, ThreadData* context) {
  std::memset(&context->event_addr, 0, sizeof context->event_addr);
  const std::string& host = CachedHostName();
  const nim::net::HostAddress found = ResolveName(host.c_str());
  if (found.status != nim::net::LookupStatus::kOk) {
    if (api_log_is_active()) api_log_str(__LINE__, tag, "gethostbyname failed for", host.c_str());
    return ERR_CLIENT_SYSTEM;
  }
  context->event_addr.family = nim::net::kIPv4Family;
  context->event_addr.address = found.address;
  int error = 0;
  const int fd = nim::net::NewUdpSocket(&error);
  if (fd < 0) return ERR_CLIENT_SYSTEM;
  // Failures to tune the socket are not fatal: the kernel's defaults serve.
  nim::net::SetBufferSizes(fd, kEventSendBuffer, kEventReceiveRequest);
  if (nim::net::SetNonBlocking(fd) != 0) {
    nim::net::CloseDescriptor(fd);
    return ERR_CLIENT_SYSTEM;
  }
  if (api_log_is_active()) {
    api_log_int(__LINE__, tag, "  event_socket ", fd);
    api_log_ulong(__LINE__, tag, "  ip addr =    ", found.address);
  }
  uint32_t bound_address = 0;
  int bound_port = 0;
  if (bind_reserved_port(fd, &context->event_addr) != 0 ||
      nim::net::SocketLocalAddress(fd, &bound_address, &bound_port) != 0) {
    nim::net::CloseDescriptor(fd);
    std::memset(&context->event_addr, 0, sizeof context->event_addr);
    return ERR_CLIENT_SYSTEM;
  }
  context->event_addr.address = bound_address;
  auto* port = reinterpret_cast<uint8_t*>(&context->event_addr.port);
  port[0] = static_cast<uint8_t>(bound_port >> 8);
  port[1] = static_cast<uint8_t>(bound_port);
  context->event_socket = fd;
  return 0;
}

uint32_t FromNetworkOrder(const uint8_t* at) {
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}

// Rewrites the 32-bit number at the offset in host order; its value.
int32_t ConvertInPlace(uint8_t* datagram, size_t offset) {
  const int32_t value = static_cast<int32_t>(FromNetworkOrder(datagram + offset));
  std::memcpy(datagram + offset, &value, sizeof value);
  return value;
}

// How many datagrams of other senders one check reads past before it
// answers "no more", so that a flood cannot hold the caller.
constexpr int kForeignDatagramsPerCheck = 64;
// Senders found to be this computer, remembered per server; a flood of
// senders cannot grow it past this.
constexpr size_t kRememberedLocalSenders = 16;
// Dropped datagrams reach the system log at most this often.
constexpr auto kDropReportInterval = std::chrono::seconds(60);

// Where a context's server lives, noted at each connect and kept after a
// disconnect (events need only the event socket): the connection's peer,
// every address of the name it was reached by, and whether it runs on this
// computer, which then sends from any of this computer's addresses.
struct EventServer {
  std::vector<uint32_t> addresses;
  bool on_this_computer = false;
  std::vector<uint32_t> local_senders;
};

// g_servers_lock guards g_servers.
std::mutex g_servers_lock;
std::map<const ThreadData*, EventServer> g_servers;

bool IsThisComputerAddress(uint32_t address) {
  return nim::net::IsThisComputer(nim::net::DottedAddress(address));
}

// Whether a datagram from sender (network order) comes from the host of the
// server the context was last connected to. The host name's lookups are
// made at connect, never here: a check does not wait on a name server.
bool FromServerHost(const ThreadData* context, uint32_t sender) {
  bool check_local = false;
  {
    std::lock_guard<std::mutex> hold(g_servers_lock);
    const auto found = g_servers.find(context);
    if (found == g_servers.end()) return false;
    const EventServer& server = found->second;
    if (std::find(server.addresses.begin(), server.addresses.end(), sender) != server.addresses.end()) return true;
    if (!server.on_this_computer) return false;
    if (std::find(server.local_senders.begin(), server.local_senders.end(), sender) != server.local_senders.end()) {
      return true;
    }
    check_local = true;
  }
  if (!check_local || !IsThisComputerAddress(sender)) return false;
  std::lock_guard<std::mutex> hold(g_servers_lock);
  const auto found = g_servers.find(context);
  if (found != g_servers.end() && found->second.local_senders.size() < kRememberedLocalSenders) {
    found->second.local_senders.push_back(sender);
  }
  return true;
}

// Tells the operator, through the system log, of datagrams dropped for
// their sender: the first at once, then at most one line a minute with the
// number dropped since.
void ReportDroppedDatagram(uint32_t sender, int port) {
  static std::mutex lock;
  static std::chrono::steady_clock::time_point last_report;
  static bool reported = false;
  static unsigned long unreported = 0;
  std::lock_guard<std::mutex> hold(lock);
  ++unreported;
  const auto now = std::chrono::steady_clock::now();
  if (reported && now - last_report < kDropReportInterval) return;
  char text[192];
  std::snprintf(text, sizeof text,
                "event datagram from %s port %d dropped: the sender is not the voice-mail server's host (%lu dropped "
                "since the last report)",
                nim::net::DottedAddress(sender).c_str(), port, unreported);
  nim::eventlog::Report(nim::eventlog::Severity::kWarning, "fennor", text);
  reported = true;
  last_report = now;
  unreported = 0;
}

// The drop count of each context's event socket as the last check saw it.
struct SeenDrops {
  int socket = -1;
  uint32_t count = 0;
};
// g_drops_lock guards g_drops.
std::mutex g_drops_lock;
std::map<const ThreadData*, SeenDrops> g_drops;

// How many datagrams the system dropped on the context's event socket since
// the last check (its receive buffer ran full while nobody polled): 0 when
// none. The changes they carried are lost, so a new loss is logged at once,
// with its count, in the API log and the system log, and noted as the
// call's error detail. A system that cannot count drops finds none.
uint32_t NewlyDroppedEvents(const char* tag, const ThreadData* context) {
  uint32_t count = 0;
  if (nim::net::DroppedDatagrams(context->event_socket, &count) != 0) return 0;
  uint32_t seen = 0;
  {
    std::lock_guard<std::mutex> hold(g_drops_lock);
    SeenDrops& entry = g_drops[context];
    if (entry.socket == context->event_socket) seen = entry.count;
    entry = SeenDrops{context->event_socket, count};
  }
  const uint32_t lost = count - seen;
  if (lost == 0) return 0;
  char text[192];
  std::snprintf(text, sizeof text,
                "%u event datagrams were dropped: the event socket's receive buffer was full, and the changes they "
                "carried are lost (%u dropped on the socket in all)",
                lost, count);
  if (api_log_is_active()) api_log_text(__LINE__, tag, text);
  nim::eventlog::Report(nim::eventlog::Severity::kWarning, "fennor", text);
  SetErrorDetail(text);
  return lost;
}

// Takes the next waiting datagram of the server's host into buffer,
// dropping those of any other sender: its length, or -1 with the error.
long ReceiveFromServer(const char* tag, const ThreadData* context, uint8_t* buffer, size_t size, int* error) {
  for (int foreign = 0;; ++foreign) {
    uint32_t sender = 0;
    int port = 0;
    const long got = nim::net::ReceiveDatagramFrom(context->event_socket, buffer, size, &sender, &port, error);
    if (got < 0) return got;
    if (FromServerHost(context, sender)) return got;
    if (api_log_is_active()) LogAddress(__LINE__, tag, "  dropped event from %u.%u.%u.%u port %u", sender, port);
    ReportDroppedDatagram(sender, port);
    if (foreign + 1 >= kForeignDatagramsPerCheck) {
      *error = EWOULDBLOCK;
      return -1;
    }
  }
}

}  // namespace

namespace nim::fennor {

void NoteEventServer(const ThreadData* context, std::initializer_list<const char*> names) {
  EventServer server;
  int fd = -1;
  uint32_t peer = 0;
  if (context->client != nullptr && clnt_control(context->client, CLGET_FD, reinterpret_cast<char*>(&fd)) &&
      fd >= 0 && nim::net::SocketPeerAddress(fd, &peer, nullptr) == 0) {
    server.addresses.push_back(peer);
  }
  for (const char* name : names) {
    for (const uint32_t address : nim::net::LookupHostAddresses(name)) {
      if (std::find(server.addresses.begin(), server.addresses.end(), address) == server.addresses.end()) {
        server.addresses.push_back(address);
      }
    }
  }
  for (const uint32_t address : server.addresses) {
    server.on_this_computer = server.on_this_computer || IsThisComputerAddress(address);
  }
  std::lock_guard<std::mutex> hold(g_servers_lock);
  g_servers[context] = std::move(server);
}

void ForgetEventServer(const ThreadData* context) {
  {
    std::lock_guard<std::mutex> hold(g_servers_lock);
    g_servers.erase(context);
  }
  std::lock_guard<std::mutex> hold(g_drops_lock);
  g_drops.erase(context);
}

}  // namespace nim::fennor

extern "C" int T_vomax_register_event_notification(ThreadData* context, int access_key,
                                                   const FenlibEventMailboxList* list, int notification_flag,
                                                   short* data_ptr) {
  OperationSpec spec{"reg_event"};
  spec.version4_only = true;
  spec.key_rule = KeyRule::kZeroAccepted;
  const uint8_t flag = static_cast<uint8_t>(notification_flag);
  // The newer flags and the output are checked before the key: refusing
  // them looks at no key.
  const bool gates_passed = context != nullptr && context->client != nullptr && context->version > 3;
  int early_error = 0;
  if (gates_passed && FlagNeedsNewerServer(flag, context)) early_error = ERR_NOT_IMPL;
  else if (gates_passed && data_ptr == nullptr) early_error = ERR_INV_ARG;
  if (early_error != 0) spec.key_rule = KeyRule::kNone;
  if (gates_passed && data_ptr != nullptr && early_error == 0) *data_ptr = 0;

  auto request = std::make_shared<register_event_notification_RQST>();
  OperationSteps steps;
  steps.log_arguments = [=] { api_log_ulong(__LINE__, spec.tag, "  notification flag ", flag); };
  steps.check_arguments = [=]() -> int {
    if (early_error != 0) return early_error;
    if (flag > kLastFlag) return ERR_INV_ARG;
    if (const int error = TakeMailboxList(spec.tag, list, flag, &request->event_mbox_list); error != 0) return error;
    if (context->event_socket == -1) return MakeEventSocket(spec.tag, context);
    return 0;
  };
  auto answer_field = std::make_shared<short>(0);
  steps.call = [=](CallAnswer& answer) {
    std::memcpy(request->inet_address, &context->event_addr.address, sizeof request->inet_address);
    std::memcpy(&request->inet_port, &context->event_addr.port, sizeof request->inet_port);
    request->access_key = access_key;
    request->notification_flag = static_cast<char>(flag);
    if (api_log_is_active()) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(&context->event_addr.port);
      const unsigned port = (unsigned{bytes[0]} << 8) | bytes[1];
      LogAddress(__LINE__, spec.tag, "  req inet addr %u.%u.%u.%u port %u", context->event_addr.address, port);
    }
    register_event_notification_RESP reply{};
    if (nim::vomax::api_register_event_notification_4(request.get(), &reply, context->client) == nullptr) return false;
    answer.err_no = reply.err_no;
    answer.return_code = reply.return_code;
    *answer_field = reply.data_ptr;
    return true;
  };
  steps.deliver = [=](const CallAnswer&) { *data_ptr = *answer_field; };
  return RunOperation(context, spec, access_key, steps);
}

// The trace build has no one-mailbox registration.
#ifndef FENLIB_XML_TRACE
extern "C" int VB_mailbox_event_notification(int access_key, const char* mailbox, int notification_flag,
                                             short* data_ptr) {
  constexpr const char* kTag = "VB_mailbox_event_notification";
  ThreadData* context = CurrentContext();
  api_log_open_mailslot();
  if (api_log_is_active()) {
    api_log_text(__LINE__, kTag, "enter");
    api_log_str(__LINE__, kTag, "  mailbox ", mailbox != nullptr ? mailbox : "");
  }
  mbox entry{};
  if (mailbox != nullptr) std::strncpy(entry.mbox, mailbox, kMailboxLength);
  const FenlibEventMailboxList list{1, &entry};
  const int result = T_vomax_register_event_notification(context, access_key, &list, notification_flag, data_ptr);
  if (result == -1) return FailOperation(context, kTag, context != nullptr ? context->last_error : 0);
  return SucceedOperation(kTag, result);
}

extern "C" int _VB_mailbox_event_notification(int access_key, const char* mailbox, int notification_flag,
                                              short* data_ptr) {
  return VB_mailbox_event_notification(access_key, mailbox, notification_flag, data_ptr);
}
#endif

extern "C" int T_vomax_put_event_tag(ThreadData* context, int access_key, const char* tag) {
  OperationSpec spec{"put_ev_tag"};
  spec.version4_only = true;
  spec.style = ReturnStyle::kStrict;
  OperationSteps steps;
  steps.check_arguments = [=]() -> int { return HasLength(tag, 0, kTagLength) ? 0 : ERR_INV_ARG; };
  steps.call = [=](CallAnswer& answer) {
    put_event_tag_RQST request{};
    request.access_key = access_key;
    // A tag of 16 characters fills the field without a terminator.
    std::memcpy(request.appl_tag, tag, BoundedLength(tag, kTagLength));
    put_event_tag_RESP reply{};
    return TakeAnswer(nim::vomax::api_put_event_tag_4(&request, &reply, context->client), answer);
  };
  return RunOperation(context, spec, access_key, steps);
}

extern "C" int T_vomax_register_client(ThreadData* context, const char* type) {
  OperationSpec spec{"reg_client"};
  spec.key_rule = KeyRule::kNone;
  spec.style = ReturnStyle::kStrict;
  OperationSteps steps;
  steps.check_arguments = [=]() -> int { return HasLength(type, 1, kClientTypeLength) ? 0 : ERR_INV_ARG; };
  steps.call = [=](CallAnswer& answer) {
    register_client_4_RQST request{};
    CopyField(request.type, type);
    register_client_RESP reply{};
    return TakeAnswer(nim::vomax::api_register_client_4(&request, &reply, context->client), answer);
  };
  return RunOperation(context, spec, 0, steps);
}

extern "C" int T_vomax_check_event(ThreadData* context, FenlibEventRecord* event) {
  OperationSpec spec{"chk_event"};
  // Events need only a version-4 server's registration, not the connection.
  spec.needs_connection = false;
  spec.version4_only = true;
  spec.key_rule = KeyRule::kNone;
  OperationSteps steps;
  steps.check_arguments = [=]() -> int {
    if (context->event_socket == -1) return ERR_NO_REGISTRATION;
    return event == nullptr ? ERR_INV_ARG : 0;
  };
  steps.call = [=](CallAnswer& answer) {
    const char* const tag = spec.tag;
    // Lost events fail the check before any datagram is taken, so that the
    // caller learns of the loss and the waiting events stay for the next.
    if (NewlyDroppedEvents(tag, context) > 0) return Outcome(answer, ERR_CLIENT_SYSTEM);
#ifdef FENLIB_XML_TRACE
    // The trace build hands over every event the same way: 48 bytes, zeros
    // after a shorter datagram, only the time of the last update converted.
    uint8_t received[kEventDatagramSize] = {};
    int receive_error = 0;
    if (ReceiveFromServer(tag, context, received, sizeof received, &receive_error) < 0) {
      return Outcome(answer, nim::net::IsWouldBlock(receive_error) ? ERR_NO_MORE : ERR_NO_REGISTRATION);
    }
    const uint32_t update = static_cast<uint32_t>(ConvertInPlace(received, 20));
    if (api_log_is_active()) {
      char mailbox[kEventMailboxField + 1] = {};
      std::memcpy(mailbox, received + 4, sizeof mailbox - 1);
      int32_t count = 0;
      std::memcpy(&count, received + 16, sizeof count);
      api_log_str(__LINE__, tag, "  mailbox ", mailbox);
      api_log_int2(__LINE__, tag, "  event type   num new messages", received[0], count);
      api_log_ulong(__LINE__, tag, "  last_update", update);
    }
    std::memcpy(event, received, sizeof received);
    return Outcome(answer, ERR_0);
#else
    if (api_log_is_active()) {
      const nim::net::HostAddress local = ResolveName(CachedHostName().c_str());
      LogAddress(__LINE__, tag, "  check event client ip addr %u.%u.%u.%u", local.address, 0);
    }
    uint8_t datagram[kEventDatagramSize] = {};
    int error = 0;
    if (ReceiveFromServer(tag, context, datagram, sizeof datagram, &error) < 0) {
      return Outcome(answer, nim::net::IsWouldBlock(error) ? ERR_NO_MORE : ERR_NO_REGISTRATION);
    }
    const bool logging = api_log_is_active();
    if (logging) api_log_int(__LINE__, tag, "  event type ", datagram[0]);
    if (datagram[0] == kMailboxEvent) {
      const uint32_t last_update = static_cast<uint32_t>(ConvertInPlace(datagram, 20));
      // The mailbox as a string even when the server left no terminator.
      char mailbox[kEventMailboxField + 1] = {};
      std::memcpy(mailbox, datagram + 4, sizeof mailbox - 1);
      if (logging) {
        int32_t count = 0;
        std::memcpy(&count, datagram + 16, sizeof count);
        api_log_str(__LINE__, tag, "  mailbox ", mailbox);
        api_log_int(__LINE__, tag, "  num new messages", count);
        api_log_ulong(__LINE__, tag, "  last_update", last_update);
      }
      if (std::strncmp(mailbox, context->extension, sizeof context->extension) != 0) {
        return Outcome(answer, ERR_NO_MORE);
      }
    } else if (datagram[4] == kMailboxAdministration) {
      const int32_t sid = ConvertInPlace(datagram, 36);
      const int32_t change_type = ConvertInPlace(datagram, 40);
      if (logging) api_log_int2(__LINE__, tag, "  API_MAILBOX_ADMIN  sid  change_type", sid, change_type);
    } else {
      const int32_t cos_number = ConvertInPlace(datagram, 24);
      const int32_t cos_change_type = ConvertInPlace(datagram, 28);
      if (logging) {
        api_log_int2(__LINE__, tag, "  API_COS_ADMIN  cos_number  cos_change_type", cos_number, cos_change_type);
      }
    }
    std::memcpy(event, datagram, sizeof datagram);
    return Outcome(answer, ERR_0);
#endif
  };
  return RunOperation(context, spec, 0, steps);
}

extern "C" int T_vomax_check_new_messages(ThreadData* context, const char* extension) {
  OperationSpec spec{"chk_new_msgs"};
  spec.key_rule = KeyRule::kNone;
  OperationSteps steps;
  steps.log_arguments = [=] {
    if (extension != nullptr) api_log_str(__LINE__, spec.tag, "extension", extension);
  };
  steps.check_arguments = [=]() -> int {
    return IsMailboxNumber(extension) ? 0 : ERR_INV_ARG;
  };
  steps.call = [=](CallAnswer& answer) {
    check_new_messages_RQST request{};
    CopyField(request.extension, extension);
    check_new_messages_RESP reply{};
    return TakeAnswer(nim::vomax::api_check_new_messages_1(&request, &reply, context->client), answer);
  };
  return RunOperation(context, spec, 0, steps);
}

extern "C" {
FENNOR_CALLING_FORMS(int, register_event_notification,
                     (int access_key, const FenlibEventMailboxList* list, int notification_flag, short* data_ptr),
                     (access_key, list, notification_flag, data_ptr))
FENNOR_CALLING_FORMS(int, put_event_tag, (int access_key, const char* tag), (access_key, tag))
FENNOR_CALLING_FORMS(int, register_client, (const char* type), (type))
FENNOR_CALLING_FORMS(int, check_event, (FenlibEventRecord* event), (event))
FENNOR_CALLING_FORMS(int, check_new_messages, (const char* extension), (extension))
}

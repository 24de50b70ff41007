/*
 * Carries a trusted server's requests to the messaging server, from the login to the work on the
 * mailbox it locks. Each entry point describes its operation in an OperationSpec, fills an
 * OperationSteps with lambdas and hands both to RunOperation. The lambdas capture the arguments by
 * value, so a result that one step leaves for another goes through a shared pointer: the login's
 * request and the queue reader's message. One-byte arguments are checked and sent by their low
 * byte alone, so both sides must keep using LowByte. Login runs without an access key and
 * registers the one it receives; the other operations carry that key.
 */
#include "messaging/trusted_server.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "messaging/access_keys.h"
#include "messaging/api_log.h"
#include "messaging/error_table.h"
#include "messaging/logout.h"
#include "messaging/operation_frame.h"
#include "messaging/protocol/vomax_clnt.h"
#include "messaging/text_rules.h"
#include "messaging/transport.h"
#include "net/ipv4_socket.h"

using namespace nim::fennor;

namespace {

// The limits count characters without the terminator. kPasswordLength bounds both passwd and
// ext_security.
constexpr size_t kLoginIdLength = 64;
constexpr size_t kServiceNameLength = 64;
constexpr size_t kPasswordLength = 15;
constexpr size_t kEventTextLength = 50;
// The three originator limits are compared by FitsField with the text inside the caller's arrays,
// so a text of exactly the limit is accepted.
constexpr size_t kOriginatorNameLength = 29;
constexpr size_t kOriginatorAddressLength = 128;
constexpr size_t kMachineRouteLength = 10;
// What the log shows in place of a password.
constexpr const char* kMasked = "****";

// Only the low byte of the one-byte arguments counts.
uint8_t LowByte(int value) { return static_cast<uint8_t>(value); }

// Compares what will travel, not the int that was passed: 258 counts as 2 and passes a range of 1
// to 3, while -1 counts as 255 and fails. The request must then be filled through LowByte too, or
// the value sent could differ from the one checked.
bool InRange(int value, int low, int high) { return LowByte(value) >= low && LowByte(value) <= high; }

// Fewer than N characters before a terminator inside the field.
template <size_t N>
bool FitsField(const char (&field)[N], size_t max) {
  // strnlen stops at the array's end, so a field without a terminator counts as N characters and
  // is refused whenever max is below N.
  return strnlen(field, N) <= max;
}

// The originator's rules: lengths, and a name of printable bytes only.
bool OriginatorValid(const API_RECIPIENT_ADDR* originator) {
  // The originator is optional; CopyOriginator turns a missing one into an all-zero record.
  if (originator == nullptr) return true;
  // The lengths are settled first, and the short-circuit means AllPrintable looks at the name only
  // when all three fields fit.
  return FitsField(originator->name, kOriginatorNameLength) &&
         FitsField(originator->address, kOriginatorAddressLength) &&
         FitsField(originator->machine_route, kMachineRouteLength) &&
         AllPrintable(originator->name, sizeof originator->name);
}

// Copies each text only up to its terminator, so whatever the caller's arrays hold behind it does
// not travel. It cuts nothing off by the length rules; callers run OriginatorValid beforehand.
void CopyOriginator(API_RECIPIENT_ADDR& into, const API_RECIPIENT_ADDR* originator) {
  // Clearing comes before the null test because a missing originator must still leave a defined,
  // empty record. It also supplies the terminators, as the copies below leave them out.
  std::memset(&into, 0, sizeof into);
  if (originator == nullptr) return;
  // Both sides have the same type, so the size of the destination field bounds the read as well as
  // the write.
  std::memcpy(into.name, originator->name, strnlen(originator->name, sizeof into.name));
  std::memcpy(into.address, originator->address, strnlen(originator->address, sizeof into.address));
  std::memcpy(into.machine_route, originator->machine_route,
              strnlen(originator->machine_route, sizeof into.machine_route));
}

// The delivery choices both message operations take.
bool DeliveryChoicesValid(int priority, int privacy, int primary_media, int partial_delivery) {
  // Privacy and primary media start at 1, so a zero left in either by the caller is refused, while
  // priority and partial delivery accept 0.
  return InRange(priority, 0, 1) && InRange(privacy, 1, 2) && InRange(primary_media, 1, 4) &&
         InRange(partial_delivery, 0, 1);
}

// Bounds each field on its own, without the calendar: day 31 passes in every month. Months count
// from 0 and days from 1, so an all-zero time fails on tm_mday.
bool DeliveryTimeValid(const API_TM& t) {
  return t.tm_sec >= 0 && t.tm_sec <= 59 && t.tm_min >= 0 && t.tm_min <= 59 && t.tm_hour >= 0 && t.tm_hour <= 23 &&
         t.tm_mday >= 1 && t.tm_mday <= 31 && t.tm_mon >= 0 && t.tm_mon <= 11 && t.tm_year >= 0 && t.tm_year <= 115;
}

// The common ground of the operations that follow a login: protocol version 4 and a return style
// chosen by the caller. The login builds its own spec because it needs a different key rule.
OperationSpec TrustedSpec(const char* tag, ReturnStyle style) {
  OperationSpec spec{tag};
  spec.version4_only = true;
  spec.style = style;
  return spec;
}

}  // namespace

// The check step validates the arguments and writes this host's address into the request, the call
// step fills in the rest and sends it, and the finish step registers the key received. The call
// therefore depends on the check having run on the same request.
extern "C" int T_vomax_server_login(ThreadData* context, const char* login_id, const char* service_name,
                                    const char* passwd, const char* ext_security, int relogin) {
  OperationSpec spec{"svr_login"};
  spec.version4_only = true;
  // There is no access key before a login, so the key rule is switched off and RunOperation gets 0
  // in its place.
  spec.key_rule = KeyRule::kNone;
  // Shared because the lambdas capture by value: with a plain struct the address written by the
  // check would stay in that lambda's copy and never reach the call.
  auto request = std::make_shared<server_login_RQST>();
  OperationSteps steps;
  // Null strings are replaced by empty ones, as printing a null with %s is undefined. snprintf
  // cuts the line at 255 characters, so a long login id cannot overrun the buffer.
  steps.log_arguments = [=] {
    // The passwords never reach the log.
    char text[256];
    std::snprintf(text, sizeof text, "  %s %s %s %s relogin=%d", login_id != nullptr ? login_id : "",
                  service_name != nullptr ? service_name : "", kMasked, kMasked, relogin);
    api_log_text(__LINE__, spec.tag, text);
  };
  steps.check_arguments = [=]() -> int {
    if (!HasLength(login_id, 1, kLoginIdLength)) return ERR_INV_ARG;
    // The service name and both passwords are optional: null skips the length test, and an empty
    // string passes a minimum of 0. The login id needs at least one character.
    if (service_name != nullptr && !HasLength(service_name, 0, kServiceNameLength)) return ERR_INV_ARG;
    if (passwd != nullptr && !HasLength(passwd, 0, kPasswordLength)) return ERR_INV_ARG;
    if (ext_security != nullptr && !HasLength(ext_security, 0, kPasswordLength)) return ERR_INV_ARG;
    // Resolved anew at each login, not taken from CachedOwnAddresses. The server is to learn this
    // address, so a name that does not resolve fails here with a client-side error.
    const nim::net::HostAddress local = ResolveName(CachedHostName().c_str());
    if (local.status != nim::net::LookupStatus::kOk) {
      if (api_log_is_active()) api_log_int(__LINE__, spec.tag, "gethostbyname failed", static_cast<int>(local.status));
      return ERR_CLIENT_SYSTEM;
    }
    const auto* b = reinterpret_cast<const uint8_t*>(&local.address);
    std::snprintf(request->server_ip_address, sizeof request->server_ip_address, "%d.%d.%d.%d", b[0], b[1], b[2],
                  b[3]);
    return 0;
  };
  // relogin has no range check; its low byte is sent, and only a low byte of 1 makes the reply's
  // old key be forgotten.
  steps.call = [=](CallAnswer& answer) {
    CopyField(request->login_id, login_id);
    CopyField(request->service_name, service_name);
    PasswordField(request->passwd, passwd);
    PasswordField(request->ext_security, ext_security);
    request->relogin = static_cast<char>(LowByte(relogin));
    // Has to follow both PasswordField calls and precede the stub, since it works on the request's
    // own password fields.
    ProtectPasswords(context, request->des_key, {request->passwd, request->ext_security});
    server_login_RESP reply{};
    // Without a usable answer the step ends here, before old_access_key is read from a reply that
    // may still be all zero.
    if (!TakeAnswer(nim::vomax::api_server_login_4(request.get(), &reply, context->client), answer)) return false;
    // The server ended the earlier login for this one.
    if (answer.return_code != -1 && LowByte(relogin) == 1) forget_access_key(reply.old_access_key);
    return true;
  };
  // Registers the key the server gave. The callback hands a key left without an owner to
  // EndOrphanSession, with the context of this login.
  steps.finish = [context](int key) {
    return RegisterLoginKey(context, key, [context](int32_t orphan) { EndOrphanSession(context, orphan); });
  };
  return RunOperation(context, spec, 0, steps);
}

// This is the one request here that names a mailbox. Unlocking, synchronising and delivering send
// only the access key, so they depend on the lock taken under that key.
extern "C" int T_vomax_server_lock_mailbox(ThreadData* context, int access_key, const char* mailbox,
                                           int server_status) {
  const OperationSpec spec = TrustedSpec("svr_lock_mbx", ReturnStyle::kStrict);
  OperationSteps steps;
  steps.log_arguments = [=] {
    // The log step tests for null itself, so it does not depend on the argument check having run.
    if (mailbox != nullptr) api_log_str(__LINE__, spec.tag, "  mailbox ", mailbox);
  };
  steps.check_arguments = [=]() -> int {
    if (!IsMailboxNumber(mailbox)) return ERR_INV_ARG;
    return InRange(server_status, 1, 3) ? 0 : ERR_INV_ARG;
  };
  steps.call = [=](CallAnswer& answer) {
    // Value-initialised, so whatever CopyField does not fill stays zero.
    server_lock_mailbox_RQST request{};
    request.access_key = access_key;
    request.server_status = static_cast<char>(LowByte(server_status));
    CopyField(request.mailbox, mailbox);
    server_lock_mailbox_RESP reply{};
    return TakeAnswer(nim::vomax::api_server_lock_mailbox_4(&request, &reply, context->client), answer);
  };
  return RunOperation(context, spec, access_key, steps);
}

// Takes no mailbox, as the key stands for the one locked. Unlike the lock it sets
// keep_key_on_no_login, so its spec cannot be const from the start.
extern "C" int T_vomax_server_unlock_mailbox(ThreadData* context, int access_key, int server_status) {
  OperationSpec spec = TrustedSpec("svr_unlock_mbx", ReturnStyle::kStrict);
  spec.keep_key_on_no_login = true;
  OperationSteps steps;
  steps.check_arguments = [=]() -> int { return InRange(server_status, 1, 3) ? 0 : ERR_INV_ARG; };
  steps.call = [=](CallAnswer& answer) {
    server_unlock_mailbox_RQST request{};
    request.access_key = access_key;
    request.server_status = static_cast<char>(LowByte(server_status));
    server_unlock_mailbox_RESP reply{};
    return TakeAnswer(nim::vomax::api_server_unlock_mailbox_4(&request, &reply, context->client), answer);
  };
  return RunOperation(context, spec, access_key, steps);
}

// The answer takes two hops: the call step copies it into a buffer of its own, and the deliver
// step alone writes to the caller's message. A call without an answer thus never half-fills that
// message.
extern "C" int T_vomax_server_read_queue(ThreadData* context, int access_key, API_CDD_MESSAGE* message) {
  const OperationSpec spec = TrustedSpec("svr_readq", ReturnStyle::kStatus);
  OperationSteps steps;
  steps.check_arguments = [=]() -> int { return message == nullptr ? ERR_INV_ARG : 0; };
  // Shared between the call and deliver steps, whose by-value captures would otherwise give each
  // its own message.
  auto queued = std::make_shared<API_CDD_MESSAGE>();
  steps.call = [=](CallAnswer& answer) {
    server_read_queue_RQST request{};
    request.access_key = access_key;
    // The reply holds a whole message, so it lives on the heap, not on the caller's stack.
    auto reply = std::make_unique<server_read_queue_RESP>();
    if (!TakeAnswer(nim::vomax::api_server_read_queue_4(&request, reply.get(), context->client), answer)) return false;
    *queued = reply->return_data;
    return true;
  };
  steps.deliver = [=](const CallAnswer&) { *message = *queued; };
  return RunOperation(context, spec, access_key, steps);
}

extern "C" int T_vomax_server_update_queue(ThreadData* context, int access_key, int msg_id, int status) {
  OperationSpec spec = TrustedSpec("svr_updt_q", ReturnStyle::kStrict);
  spec.keep_key_on_no_login = true;
  OperationSteps steps;
  steps.log_arguments = [=] { api_log_int2(__LINE__, spec.tag, "  msg_id  status ", msg_id, status); };
  // msg_id is compared as a full int, status by its low byte: status 260 counts as 4 and passes,
  // 256 counts as 0 and fails.
  steps.check_arguments = [=]() -> int { return msg_id > 0 && InRange(status, 1, 4) ? 0 : ERR_INV_ARG; };
  steps.call = [=](CallAnswer& answer) {
    server_update_queue_RQST request{};
    request.access_key = access_key;
    request.msg_id = msg_id;
    request.status = static_cast<char>(LowByte(status));
    server_update_queue_RESP reply{};
    return TakeAnswer(nim::vomax::api_server_update_queue_4(&request, &reply, context->client), answer);
  };
  return RunOperation(context, spec, access_key, steps);
}

// The plain return style hands back the server's return code as it came, so the result is not
// limited to the 0 or -1 of a status.
extern "C" int T_vomax_server_sync_message(ThreadData* context, int access_key, int category,
                                           const API_RECIPIENT_ADDR* originator, const API_TM* msg_delv_time,
                                           int priority, int privacy, int primary_media, int partial_delivery) {
  OperationSpec spec = TrustedSpec("svr_sync_msg", ReturnStyle::kPlain);
  spec.keep_key_on_no_login = true;
  OperationSteps steps;
  steps.check_arguments = [=]() -> int {
    if (!InRange(category, 1, 3) || !OriginatorValid(originator)) return ERR_INV_ARG;
    if (!DeliveryChoicesValid(priority, privacy, primary_media, partial_delivery)) return ERR_INV_ARG;
    // Only a time that is given is checked. Null sends an all-zero time, which this test would
    // refuse for its day 0, so a caller without a delivery time must pass null and not a zeroed
    // API_TM.
    if (msg_delv_time != nullptr && !DeliveryTimeValid(*msg_delv_time)) {
      if (api_log_is_active()) api_log_text(__LINE__, spec.tag, "delvtime is outta range");
      return ERR_INV_ARG;
    }
    return 0;
  };
  steps.call = [=](CallAnswer& answer) {
    server_sync_message_RQST request{};
    request.access_key = access_key;
    request.category = static_cast<char>(LowByte(category));
    CopyOriginator(request.originator, originator);
    if (msg_delv_time != nullptr) request.msg_delv_time = *msg_delv_time;
    request.priority = static_cast<char>(LowByte(priority));
    request.privacy = static_cast<char>(LowByte(privacy));
    request.primary_media = static_cast<char>(LowByte(primary_media));
    request.partial_delivery = static_cast<char>(LowByte(partial_delivery));
    // Logs from the request and not from the arguments, so a null originator or time prints as an
    // empty name and zeros. The month appears as stored, counted from 0.
    if (api_log_is_active()) {
      const API_TM& t = request.msg_delv_time;
      char text[128];
      std::snprintf(text, sizeof text, "delvtime: %02d/%02d/%02d %02d:%02d:%02d from %s", t.tm_mon, t.tm_mday,
                    t.tm_year, t.tm_hour, t.tm_min, t.tm_sec, request.originator.name);
      api_log_text(__LINE__, spec.tag, text);
    }
    server_sync_message_RESP reply{};
    return TakeAnswer(nim::vomax::api_server_sync_message_4(&request, &reply, context->client), answer);
  };
  return RunOperation(context, spec, access_key, steps);
}

// Takes the same originator and delivery choices as the synchronisation, but no category or time.
// It uses the strict return style and leaves keep_key_on_no_login unset.
extern "C" int T_vomax_server_deliver_message(ThreadData* context, int access_key,
                                              const API_RECIPIENT_ADDR* originator, int priority, int privacy,
                                              int primary_media, int partial_delivery) {
  const OperationSpec spec = TrustedSpec("svr_dlvr_msg", ReturnStyle::kStrict);
  OperationSteps steps;
  steps.check_arguments = [=]() -> int {
    if (!DeliveryChoicesValid(priority, privacy, primary_media, partial_delivery)) return ERR_INV_ARG;
    return OriginatorValid(originator) ? 0 : ERR_INV_ARG;
  };
  steps.call = [=](CallAnswer& answer) {
    server_deliver_message_RQST request{};
    request.access_key = access_key;
    request.priority = static_cast<char>(LowByte(priority));
    request.privacy = static_cast<char>(LowByte(privacy));
    request.primary_media = static_cast<char>(LowByte(primary_media));
    request.partial_delivery = static_cast<char>(LowByte(partial_delivery));
    CopyOriginator(request.originator, originator);
    server_deliver_message_RESP reply{};
    return TakeAnswer(nim::vomax::api_server_deliver_message_4(&request, &reply, context->client), answer);
  };
  return RunOperation(context, spec, access_key, steps);
}

extern "C" int T_vomax_server_log_error(ThreadData* context, int access_key, int event_id, int uniq_number,
                                        const char* event_str) {
  const OperationSpec spec = TrustedSpec("svr_log_err", ReturnStyle::kStrict);
  OperationSteps steps;
  steps.log_arguments = [=] {
    api_log_int2(__LINE__, spec.tag, "  event id  unique ", event_id, uniq_number);
    if (event_str != nullptr) api_log_str(__LINE__, spec.tag, "  event string ", event_str);
  };
  // An empty event text is accepted. The event id and unique number have no check here and go to
  // the server as given.
  steps.check_arguments = [=]() -> int { return HasLength(event_str, 0, kEventTextLength) ? 0 : ERR_INV_ARG; };
  steps.call = [=](CallAnswer& answer) {
    server_log_error_RQST request{};
    request.access_key = access_key;
    request.event_id = event_id;
    request.uniq_number = uniq_number;
    CopyField(request.event_str, event_str);
    server_log_error_RESP reply{};
    return TakeAnswer(nim::vomax::api_server_log_error_4(&request, &reply, context->client), answer);
  };
  return RunOperation(context, spec, access_key, steps);
}

extern "C" {
// Each entry pairs with a T_ function above and generates the calling form without a ThreadData
// argument. The second list must repeat the names in the order of the first: two swapped ints
// would still compile and reach the wrong parameters.
FENNOR_CALLING_FORMS(int, server_login,
                     (const char* login_id, const char* service_name, const char* passwd, const char* ext_security,
                      int relogin),
                     (login_id, service_name, passwd, ext_security, relogin))
FENNOR_CALLING_FORMS(int, server_lock_mailbox, (int access_key, const char* mailbox, int server_status),
                     (access_key, mailbox, server_status))
FENNOR_CALLING_FORMS(int, server_unlock_mailbox, (int access_key, int server_status), (access_key, server_status))
FENNOR_CALLING_FORMS(int, server_read_queue, (int access_key, API_CDD_MESSAGE* message), (access_key, message))
FENNOR_CALLING_FORMS(int, server_update_queue, (int access_key, int msg_id, int status), (access_key, msg_id, status))
FENNOR_CALLING_FORMS(int, server_sync_message,
                     (int access_key, int category, const API_RECIPIENT_ADDR* originator, const API_TM* msg_delv_time,
                      int priority, int privacy, int primary_media, int partial_delivery),
                     (access_key, category, originator, msg_delv_time, priority, privacy, primary_media,
                      partial_delivery))
FENNOR_CALLING_FORMS(int, server_deliver_message,
                     (int access_key, const API_RECIPIENT_ADDR* originator, int priority, int privacy,
                      int primary_media, int partial_delivery),
                     (access_key, originator, priority, privacy, primary_media, partial_delivery))
FENNOR_CALLING_FORMS(int, server_log_error, (int access_key, int event_id, int uniq_number, const char* event_str),
                     (access_key, event_id, uniq_number, event_str))
}

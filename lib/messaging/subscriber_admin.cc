/*
 * Logs an administrator in and manages subscribers, passwords and lists, with one server call per
 * operation. Each function sets up steps for RunOperation: check_arguments refuses bad input with
 * an error code, and call fills a request, sends it through a stub and turns the reply into a
 * CallAnswer. Where the server has a version-4 procedure, the context's version chooses the stub
 * and, if the layouts differ, the request. Passwords are first placed in the request and then
 * passed to ProtectPasswords together with its des_key field.
 */
#include "messaging/subscriber_admin.h"

#include <cstring>

#include "messaging/api_log.h"
#include "messaging/error_table.h"
#include "messaging/logout.h"
#include "messaging/operation_frame.h"
#include "messaging/protocol/vomax_clnt.h"
#include "messaging/text_rules.h"

using namespace nim::fennor;

namespace {

// The one list that accepts addresses of type 4. It is not made of digits, so T_vomax_create_list
// refuses this name.
constexpr const char* kTwoStepList = "TMPLST";
constexpr size_t kPasswordLength = 15;
// A delivery number must keep its terminator in the request's char[25].
constexpr size_t kDeliveryNumberLength = 24;

// Servers of version 3 and below get the generation-1 requests.
bool IsVersion4(const ThreadData* context) { return context->version > 3; }

}  // namespace

extern "C" int T_vomax_admin_login(ThreadData* context, const char* login_id, const char* password,
                                   const char* ext_security) {
  OperationSpec spec{"admin_login"};
  // A login has no access key yet, so the frame must not require one; 0 is passed to RunOperation
  // as the key.
  spec.key_rule = KeyRule::kNone;
  OperationSteps steps;
  steps.check_arguments = [=]() -> int {
    if (!HasLength(login_id, 1, 15)) return ERR_INV_ARG;
    // Null is accepted for the password and for ext_security. A text of 15 characters passes and
    // one of 16 is refused; unlike subscriber passwords, these need not be digits.
    if (password != nullptr && BoundedLength(password, kPasswordLength) > kPasswordLength) return ERR_INV_ARG;
    if (ext_security != nullptr && BoundedLength(ext_security, kPasswordLength) > kPasswordLength) return ERR_INV_ARG;
    return 0;
  };
  steps.call = [=](CallAnswer& answer) {
    admin_login_RQST request{};
    CopyField(request.login_id, login_id);
    PasswordField(request.passwd, password);
    PasswordField(request.ext_security, ext_security);
    // Has to come after both PasswordField lines, because it works on the filled fields, and
    // before the stub sends the request.
    ProtectPasswords(context, request.des_key, {request.passwd, request.ext_security});
    admin_login_RESP reply{};
    return TakeAnswer(nim::vomax::api_admin_login_1(&request, &reply, context->client), answer);
  };
  // The login's answer is a key, and what the caller gets is the result of registering it in the
  // context. The callback lets RegisterLoginKey end the server session of a key that is left
  // without an owner.
  steps.finish = [context](int key) {
    return RegisterLoginKey(context, key, [context](int32_t orphan) { EndOrphanSession(context, orphan); });
  };
  return RunOperation(context, spec, 0, steps);
}

extern "C" int T_vomax_add_subscriber(ThreadData* context, int access_key, const char* extension,
                                      const char* msg_extension, const char* username, const char* password,
                                      int community, int class_of_service) {
  OperationSpec spec{"add_sub"};
  OperationSteps steps;
  steps.check_arguments = [=]() -> int {
    // The extension is required, 1 to 10 digits; msg_extension below has the same limit but may be
    // null or empty.
    if (!HasLength(extension, 1, 10) || !AllDigits(extension)) return ERR_INV_ARG;
    if (msg_extension != nullptr && (!HasLength(msg_extension, 0, 10) || !AllDigits(msg_extension))) return ERR_INV_ARG;
    if (!HasLength(username, 1, 29) || !AllPrintable(username, 29)) return ERR_INV_ARG;
    // The lower limit of 0 lets an empty password through; anything else must be digits, at most
    // 15 of them.
    if (!HasLength(password, 0, kPasswordLength) || !AllDigits(password)) return ERR_INV_ARG;
    // Twelve classes of service are accepted, 0 to 11.
    if (class_of_service < 0 || class_of_service > 11) return ERR_INV_ARG;
    // The community travels as one byte.
    if (community < 0 || community > 15) return ERR_INV_ARG;
    return 0;
  };
  steps.call = [=](CallAnswer& answer) {
    add_subscriber_RQST request{};
    request.access_key = access_key;
    CopyField(request.extension, extension);
    CopyField(request.msg_extension, msg_extension);
    CopyField(request.username, username);
    PasswordField(request.passwd, password);
    // The check has limited community to 0 to 15, so the cast to one byte loses nothing.
    request.community = static_cast<char>(community);
    request.class_svc = class_of_service;
    ProtectPasswords(context, request.des_key, {request.passwd});
    add_subscriber_RESP reply{};
    // Must be tested before reply is read: without an answer the record could still hold zeros,
    // and err_no 0 would look like a success with id 0.
    if (nim::vomax::api_add_subscriber_1(&request, &reply, context->client) == nullptr) return false;
    // The new subscriber's id is the result.
    answer = CallAnswer{reply.err_no, reply.return_sid};
    return true;
  };
  return RunOperation(context, spec, access_key, steps);
}

extern "C" int T_vomax_add_remote_subscriber(ThreadData* context, int access_key, const char* number,
                                             const char* username, const char* address, const char* machine_route) {
  OperationSpec spec{"add_rem_sub"};
  OperationSteps steps;
  steps.check_arguments = [=]() -> int {
    // 29 characters pass and 30 are refused, the same limit as for username. Null is allowed at
    // this point because an address may take the number's place.
    if (number != nullptr && BoundedLength(number, 29) >= 30) return ERR_INV_ARG;
    if (!HasLength(username, 1, 29) || !AllPrintable(username, 29)) return ERR_INV_ARG;
    // Exactly one of number and address must be given; both or neither is an error.
    if ((number == nullptr) == (address == nullptr)) return ERR_INV_ARG;
    if (IsVersion4(context)) {
      if (address != nullptr && BoundedLength(address, 128) > 128) return ERR_INV_ARG;
      if (machine_route != nullptr && BoundedLength(machine_route, 10) > 10) return ERR_INV_ARG;
      // An address needs a machine route that is not empty. A number on its own may come without
      // one.
      if (address != nullptr && (machine_route == nullptr || *machine_route == '\0')) return ERR_INV_ARG;
    } else if (!HasLength(number, 1, 29)) {
      // The generation-1 request has no address or route field, so these servers need a number of
      // 1 to 29 characters.
      return ERR_INV_ARG;
    }
    return 0;
  };
  steps.call = [=](CallAnswer& answer) {
    add_remote_subscriber_RESP reply{};
    // Both stubs fill the same reply type, so one pointer can hold either result, and null still
    // means that no answer came.
    const add_remote_subscriber_RESP* got = nullptr;
    if (IsVersion4(context)) {
      add_remote_subscriber_4_RQST request{};
      request.access_key = access_key;
      CopyField(request.number, number);
      CopyField(request.username, username);
      CopyField(request.address, address);
      CopyField(request.machine_route, machine_route);
      got = nim::vomax::api_add_remote_subscriber_4(&request, &reply, context->client);
    } else {
      add_remote_subscriber_RQST request{};
      request.access_key = access_key;
      CopyField(request.number, number);
      CopyField(request.username, username);
      got = nim::vomax::api_add_remote_subscriber_1(&request, &reply, context->client);
    }
    if (got == nullptr) return false;
    // The new subscriber's id is the result.
    answer = CallAnswer{reply.err_no, reply.return_sid};
    return true;
  };
  return RunOperation(context, spec, access_key, steps);
}

extern "C" int T_vomax_delete_subscriber(ThreadData* context, int access_key, int subscriber_id) {
  OperationSpec spec{"del_sub"};
  OperationSteps steps;
  // Ids start at 1. Refusing negative values here also keeps the cast to unsigned long in the log
  // line below from turning them into huge numbers.
  steps.check_arguments = [=]() -> int { return subscriber_id > 0 ? 0 : ERR_INV_ARG; };
  steps.call = [=](CallAnswer& answer) {
    if (api_log_is_active()) api_log_ulong(__LINE__, spec.tag, "  subscriber_id ", static_cast<unsigned long>(subscriber_id));
    // Filled by position, so the order must match the fields of the record: the key first, then
    // the subscriber.
    delete_subscriber_RQST request{access_key, subscriber_id};
    delete_subscriber_RESP reply{};
    return TakeAnswer(nim::vomax::api_delete_subscriber_1(&request, &reply, context->client), answer);
  };
  return RunOperation(context, spec, access_key, steps);
}

extern "C" int T_vomax_change_password(ThreadData* context, int access_key, const char* new_password) {
  OperationSpec spec{"chg_passwd"};
  OperationSteps steps;
  steps.check_arguments = [=]() -> int {
    // An empty password is accepted, as in T_vomax_add_subscriber, and the rest must be digits.
    if (!HasLength(new_password, 0, kPasswordLength) || !AllDigits(new_password)) return ERR_INV_ARG;
    return 0;
  };
  steps.call = [=](CallAnswer& answer) {
    change_password_RQST request{};
    request.access_key = access_key;
    PasswordField(request.passwd, new_password);
    ProtectPasswords(context, request.des_key, {request.passwd});
    change_password_RESP reply{};
    // Both generations take the same request record, so only the procedure depends on the version.
    const change_password_RESP* got = IsVersion4(context)
                                          ? nim::vomax::api_change_password_4(&request, &reply, context->client)
                                          : nim::vomax::api_change_password_1(&request, &reply, context->client);
    return TakeAnswer(got, answer);
  };
  return RunOperation(context, spec, access_key, steps);
}

extern "C" int T_vomax_create_list(ThreadData* context, int access_key, const char* list_id, int privacy,
                                   const char* annotation) {
  OperationSpec spec{"create_list"};
  OperationSteps steps;
  steps.log_arguments = [=] { api_log_str(__LINE__, spec.tag, list_id, annotation); };
  steps.check_arguments = [=]() -> int {
    // Just two values are valid, which also means the later cast to char keeps the value.
    if (privacy != 1 && privacy != 2) return ERR_INV_ARG;
    // A new list needs a name of 1 to 6 digits. Adding to a list and deleting one check only the
    // length, so they can also name a list such as TMPLST.
    if (!HasLength(list_id, 1, 6) || !AllDigits(list_id)) return ERR_INV_ARG;
    // The annotation is optional and may have up to 63 characters.
    if (annotation != nullptr && BoundedLength(annotation, 63) > 63) return ERR_INV_ARG;
    return 0;
  };
  steps.call = [=](CallAnswer& answer) {
    create_list_RQST request{};
    request.access_key = access_key;
    CopyField(request.list_id, list_id);
    request.privacy = static_cast<char>(privacy);
    CopyField(request.annotation, annotation);
    create_list_RESP reply{};
    return TakeAnswer(nim::vomax::api_create_list_1(&request, &reply, context->client), answer);
  };
  return RunOperation(context, spec, access_key, steps);
}

namespace {

// Fills the member of the address format that the type chooses; 0 or the
// error that refuses the address. Both layouts share the first four members.
template <typename Format>
int FillAddress(Format& format, int type, const void* address) {
  switch (type) {
    case 1: std::memcpy(&format.sid, address, sizeof format.sid); return 0;
    case 2: std::memcpy(&format.list_element, address, sizeof format.list_element); return 0;
    case 3: {
      const char* number = static_cast<const char*>(address);
      // Type 3 is a terminated text, so its length is checked instead of copying a fixed size: 24
      // characters pass, 25 are refused.
      if (BoundedLength(number, kDeliveryNumberLength) > kDeliveryNumberLength) return ERR_INV_ARG;
      CopyField(format.delivery_number, number);
      return 0;
    }
    case 4: std::memcpy(&format.amis_two_step, address, sizeof format.amis_two_step); return 0;
    // Type 5 is handled by T_vomax_add_to_list before it gets here, so what is left are unknown
    // types.
    default: return ERR_INV_ARG;
  }
}

int CheckRecipient(const API_RECIPIENT_ADDR& r) {
  // strnlen returns the field's full size when it finds no terminator, so a name that fills its
  // field completely is refused. The limit also keeps the checks from reading past the end of a
  // field.
  if (strnlen(r.name, sizeof r.name) >= sizeof r.name || !AllPrintable(r.name, sizeof r.name)) return ERR_INV_ARG;
  if (strnlen(r.address, sizeof r.address) > 128) return ERR_INV_ARG;
  if (strnlen(r.machine_route, sizeof r.machine_route) > 10) return ERR_INV_ARG;
  return 0;
}

}  // namespace

extern "C" int T_vomax_add_to_list(ThreadData* context, int access_key, const char* list_id, int address_type,
                                   const void* address) {
  OperationSpec spec{"add_to_list"};
  OperationSteps steps;
  steps.log_arguments = [=] { api_log_text(__LINE__, spec.tag, list_id); };
  // Declared outside the steps because two of them share it: check_arguments writes the address
  // into the request and call adds the rest and sends it. The steps capture by reference for this
  // reason; with copies, the address would never reach the server. Only the request that matches
  // the server's version is used.
  add_to_list_4_RQST request4{};
  add_to_list_RQST request1{};
  steps.check_arguments = [&]() -> int {
    if (!HasLength(list_id, 1, 6) || address == nullptr) return static_cast<int>(ERR_INV_ARG);
    // Type 4 is bound to the TMPLST list and gives ERR_INV_ADDR on any other. The reverse is not
    // checked: other types may name that list too.
    if (address_type == 4 && std::strcmp(list_id, kTwoStepList) != 0) return static_cast<int>(ERR_INV_ADDR);
    if (address_type == 5) {
      // Only the version-4 layout has room for a full recipient, so older servers give
      // ERR_NO_SUPPORT before the address is looked at.
      if (!IsVersion4(context)) return static_cast<int>(ERR_NO_SUPPORT);
      const auto* recipient = static_cast<const API_RECIPIENT_ADDR*>(address);
      if (const int error = CheckRecipient(*recipient); error != 0) return error;
      // Copied whole, and only after CheckRecipient has accepted its texts.
      std::memcpy(&request4.address_format.address, recipient, sizeof *recipient);
      return 0;
    }
    // Checks and fills in one go: a result of 0 means that the address is already in the request
    // the call step will send.
    return IsVersion4(context) ? FillAddress(request4.address_format, address_type, address)
                               : FillAddress(request1.address_format, address_type, address);
  };
  steps.call = [&](CallAnswer& answer) {
    add_to_list_RESP reply{};
    const add_to_list_RESP* got = nullptr;
    if (IsVersion4(context)) {
      request4.access_key = access_key;
      CopyField(request4.list_id, list_id);
      // Only types 1 to 5 pass the check, so the value fits in one byte.
      request4.address_type = static_cast<char>(address_type);
      got = nim::vomax::api_add_to_list_4(&request4, &reply, context->client);
    } else {
      request1.access_key = access_key;
      CopyField(request1.list_id, list_id);
      request1.address_type = static_cast<char>(address_type);
      got = nim::vomax::api_add_to_list_1(&request1, &reply, context->client);
    }
    return TakeAnswer(got, answer);
  };
  return RunOperation(context, spec, access_key, steps);
}

extern "C" int T_vomax_delete_list(ThreadData* context, int access_key, const char* list_id) {
  OperationSpec spec{"del_list"};
  OperationSteps steps;
  steps.log_arguments = [=] { api_log_text(__LINE__, spec.tag, list_id); };
  // Digits are not required here, unlike when a list is created.
  steps.check_arguments = [=]() -> int { return HasLength(list_id, 1, 6) ? 0 : static_cast<int>(ERR_INV_ARG); };
  steps.call = [=](CallAnswer& answer) {
    // The length check guarantees at least one character, so list_id[0] can be read; the cast
    // keeps its code from going negative where char is signed.
    if (api_log_is_active()) api_log_int(__LINE__, spec.tag, "  list_id ", static_cast<unsigned char>(list_id[0]));
    delete_list_RQST request{};
    request.access_key = access_key;
    CopyField(request.list_id, list_id);
    delete_list_RESP reply{};
    return TakeAnswer(nim::vomax::api_delete_list_1(&request, &reply, context->client), answer);
  };
  return RunOperation(context, spec, access_key, steps);
}

extern "C" {
// admin_login is the one form without an access_key, since the key is what it returns. In each
// form the second list must repeat the parameter names of the first in the same order; two swapped
// names of the same type would still compile.
FENNOR_CALLING_FORMS(int, admin_login, (const char* login_id, const char* password, const char* ext_security),
                     (login_id, password, ext_security))
FENNOR_CALLING_FORMS(int, add_subscriber,
                     (int access_key, const char* extension, const char* msg_extension, const char* username,
                      const char* password, int community, int class_of_service),
                     (access_key, extension, msg_extension, username, password, community, class_of_service))
FENNOR_CALLING_FORMS(int, add_remote_subscriber,
                     (int access_key, const char* number, const char* username, const char* address,
                      const char* machine_route),
                     (access_key, number, username, address, machine_route))
FENNOR_CALLING_FORMS(int, delete_subscriber, (int access_key, int subscriber_id), (access_key, subscriber_id))
FENNOR_CALLING_FORMS(int, change_password, (int access_key, const char* new_password), (access_key, new_password))
FENNOR_CALLING_FORMS(int, create_list, (int access_key, const char* list_id, int privacy, const char* annotation),
                     (access_key, list_id, privacy, annotation))
FENNOR_CALLING_FORMS(int, add_to_list, (int access_key, const char* list_id, int address_type, const void* address),
                     (access_key, list_id, address_type, address))
FENNOR_CALLING_FORMS(int, delete_list, (int access_key, const char* list_id), (access_key, list_id))
}

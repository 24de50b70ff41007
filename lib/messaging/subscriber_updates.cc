/*
 * Changes a subscriber's record, logs a subscriber in and reserves space, each operation being a
 * spec plus steps for RunOperation. The check step judges the caller's values, and the call step
 * copies them into a request, passes any password fields through ProtectPasswords and sends it.
 * Login differs from the other two: it starts without an access key, and its finish step registers
 * the key it gains with the context.
 */
#include "messaging/subscriber_updates.h"

#include <cstring>
#include <memory>

#include "messaging/access_keys.h"
#include "messaging/api_log.h"
#include "messaging/error_table.h"
#include "messaging/logout.h"
#include "messaging/operation_frame.h"
#include "messaging/protocol/vomax_clnt.h"
#include "messaging/text_rules.h"

using namespace nim::fennor;

namespace {

constexpr size_t kPasswordLength = 15;
constexpr int kLastClassOfService = 12;
constexpr int kLastCommunity = 15;

// The lower bound is 0, so an empty text counts as a password here; 15 digits pass and 16 do not.
bool IsDigitPassword(const char* text) { return HasLength(text, 0, kPasswordLength) && AllDigits(text); }

}  // namespace

extern "C" int T_vomax_update_subscriber(ThreadData* context, int access_key, int subscriber_id, const char* number,
                                         const char* msg_extension, const char* username, const char* password,
                                         int community, int class_of_service) {
  OperationSpec spec{"updt_sub"};
  OperationSteps steps;
  steps.log_arguments = [=] {
    api_log_ulong(__LINE__, spec.tag, "  subscriber_id ", static_cast<unsigned long>(subscriber_id));
    if (number != nullptr) api_log_str(__LINE__, spec.tag, "  number        ", number);
  };
  steps.check_arguments = [=]() -> int {
    if (subscriber_id <= 0) return ERR_INV_ARG;
    if (!HasLength(number, 0, 29) || !AllDigits(number)) return ERR_INV_ARG;
    // Null skips this test, so the argument is optional; a text that is given may have at most 10
    // digits.
    if (msg_extension != nullptr && (!HasLength(msg_extension, 0, 10) || !AllDigits(msg_extension))) return ERR_INV_ARG;
    if (!HasLength(username, 0, 29) || !AllPrintable(username, 29)) return ERR_INV_ARG;
    // Besides digits, the single text "e" is let through, so the rule is wider here than at login.
    if (password == nullptr || (!IsDigitPassword(password) && std::strcmp(password, "e") != 0)) return ERR_INV_ARG;
    if (class_of_service < 0 || class_of_service > kLastClassOfService) return ERR_INV_ARG;
    if (community < 0 || community > kLastCommunity) return ERR_INV_ARG;
    return 0;
  };
  steps.call = [=](CallAnswer& answer) {
    update_subscriber_RQST request{};
    request.access_key = access_key;
    request.subscriber_id = subscriber_id;
    CopyField(request.number, number);
    CopyField(request.msg_extension, msg_extension);
    CopyField(request.username, username);
    PasswordField(request.passwd, password);
    request.community = static_cast<char>(community);
    request.class_svc = class_of_service;
    // Has to come after the password is in the request and before the stub is called, since it is
    // given the request's own field and des_key.
    ProtectPasswords(context, request.des_key, {request.passwd});
    update_subscriber_RESP reply{};
    return TakeAnswer(nim::vomax::api_update_subscriber_1(&request, &reply, context->client), answer);
  };
  return RunOperation(context, spec, access_key, steps);
}

extern "C" int T_vomax_subscriber_login(ThreadData* context, const char* extension, const char* password,
                                        const char* new_password, int relogin, char* password_status) {
  OperationSpec spec{"sub_login"};
  // A login has no access key yet, so none is asked for and RunOperation is given 0 in its place.
  spec.key_rule = KeyRule::kNone;
  OperationSteps steps;
  steps.log_arguments = [=] {
    if (extension != nullptr) api_log_str(__LINE__, spec.tag, "  extension", extension);
  };
  steps.check_arguments = [=]() -> int {
    if (!HasLength(extension, 1, 10) || !AllDigits(extension)) return ERR_INV_ARG;
    if (password == nullptr || !IsDigitPassword(password)) return ERR_INV_ARG;
    if (new_password != nullptr && !IsDigitPassword(new_password)) return ERR_INV_ARG;
    if (relogin != 0 && relogin != 1) return ERR_INV_ARG;
    return 0;
  };
  steps.call = [=](CallAnswer& answer) {
    subscriber_login_RQST request{};
    CopyField(request.extension, extension);
#ifndef FENLIB_XML_TRACE
    // Set before the server answers, so the context holds the extension of the latest attempt,
    // accepted or not.
    CopyField(context->extension, extension);
#endif
    PasswordField(request.passwd, password);
    PasswordField(request.new_passwd, new_password);
    request.relogin = static_cast<char>(relogin);
    ProtectPasswords(context, request.des_key, {request.passwd, request.new_passwd});
    char status = 0;
    int32_t old_key = 0;
    // The newer reply also carries the earlier session's key. With older servers old_key stays 0,
    // and the version test further down keeps it from being used.
    if (context->version > 3) {
      subscriber_login_4_RESP reply{};
      if (nim::vomax::api_subscriber_login_4(&request, &reply, context->client) == nullptr) return false;
      answer.err_no = reply.err_no;
      answer.return_code = reply.return_code;
      status = reply.password_status;
      old_key = reply.old_access_key;
    } else {
      subscriber_login_RESP reply{};
      if (nim::vomax::api_subscriber_login_1(&request, &reply, context->client) == nullptr) return false;
      answer.err_no = reply.err_no;
      answer.return_code = reply.return_code;
      status = reply.password_status;
    }
    // Written before the outcome is judged, so the caller learns the password status even from a
    // refused login; a null pointer means it is not wanted.
    if (password_status != nullptr) *password_status = status;
    if (api_log_is_active()) {
      api_log_int(__LINE__, spec.tag, "  server returned", answer.return_code);
      api_log_int(__LINE__, spec.tag, "  server errno   ", answer.err_no);
    }
    // The server ended the earlier session for the new one.
    if (answer.return_code != -1 && context->version > 3 && relogin == 1) forget_access_key(old_key);
    return true;
  };
  // Registration waits for this step because the key exists only once the server has answered. The
  // callback gives RegisterLoginKey a way to end the session of a key it hands back as an orphan.
  steps.finish = [context](int key) {
    return RegisterLoginKey(context, key, [context](int32_t orphan) { EndOrphanSession(context, orphan); });
  };
  return RunOperation(context, spec, 0, steps);
}

extern "C" int T_vomax_reserve_space(ThreadData* context, int access_key, int* space) {
  OperationSpec spec{"rsrv_space"};
  // The amount goes out through space, so the return value is only a status.
  spec.style = ReturnStyle::kStatus;
  // A missing output is refused before the key is looked at.
  if (space == nullptr) spec.key_rule = KeyRule::kNone;
  OperationSteps steps;
  steps.check_arguments = [=]() -> int { return space == nullptr ? ERR_INV_ARG : 0; };
  // The lambdas capture by value, so a shared int carries the amount from the call step to the
  // deliver step, the one place where the caller's space is written.
  auto reserved = std::make_shared<int>(0);
  steps.call = [=](CallAnswer& answer) {
    reserve_space_4_RQST request{access_key};
    reserve_space_RESP reply{};
    if (nim::vomax::api_reserve_space_4(&request, &reply, context->client) == nullptr) return false;
    answer.err_no = reply.err_no;
    *reserved = reply.return_space;
    return true;
  };
  steps.deliver = [=](const CallAnswer&) { *space = *reserved; };
  return RunOperation(context, spec, access_key, steps);
}

extern "C" {
// Neighbouring arguments here often have the same type, such as the texts from number to password,
// so the compiler would not notice if two were swapped.
FENNOR_CALLING_FORMS(int, update_subscriber,
                     (int access_key, int subscriber_id, const char* number, const char* msg_extension,
                      const char* username, const char* password, int community, int class_of_service),
                     (access_key, subscriber_id, number, msg_extension, username, password, community,
                      class_of_service))
FENNOR_CALLING_FORMS(int, subscriber_login,
                     (const char* extension, const char* password, const char* new_password, int relogin,
                      char* password_status),
                     (extension, password, new_password, relogin, password_status))
FENNOR_CALLING_FORMS(int, reserve_space, (int access_key, int* space), (access_key, space))
}

/*
 * Runs a remote operation through one fixed sequence: open the log, check the context, connection,
 * version and key, run the operation's own checks, make the call, then turn the answer into a
 * result. RunOperation drives this and calls the steps an operation supplies; its failures end in
 * Fail, which logs them and answers -1. The error stays in the context's last_error for the
 * caller. The password and login helpers serve operations that need them, and the clock and
 * process id come from one replaceable environment.
 */
#include "messaging/operation_frame.h"

#include <cstring>
#include <ctime>
#include <mutex>

#include "messaging/access_keys.h"
#include "messaging/api_log.h"
#include "messaging/des.h"
#include "messaging/error_table.h"
#include "process/thread_id.h"

namespace nim::fennor {

namespace {

FrameEnvironment DefaultEnvironment() {
  FrameEnvironment e;
  e.now = [] { return static_cast<uint32_t>(std::time(nullptr)); };
  e.process_id = [] { return static_cast<int32_t>(process::CurrentProcessId()); };
  return e;
}

// Guards the environment, which tests replace while no operation runs.
std::mutex g_environment_lock;

// Built on first use. The reference is to the one shared object, so hold g_environment_lock while
// using it.
FrameEnvironment& Environment() {
  static FrameEnvironment environment = DefaultEnvironment();
  return environment;
}

// Step 13 for a failure: "failed" with -1 and, for a known error, its name
// and text; then the rotation check.
int Fail(const OperationSpec& spec, const ThreadData* context) {
  if (spec.logged && api_log_is_active()) {
    api_log_int(__LINE__, spec.tag, "failed", -1);
    if (context != nullptr) {
      if (const ErrorEntry* e = FindError(context->last_error)) {
        api_log_str(__LINE__, spec.tag, e->name, ErrorTextWithDetail(*e).c_str());
      }
    }
    api_log_rotate();
  }
  return -1;
}

int FailWith(ThreadData* context, const OperationSpec& spec, int error) {
  context->last_error = error;
  return Fail(spec, context);
}

}  // namespace

// The order decides which error is seen: without a connection an operation that needs one fails
// with ERR_NOT_CONN, whatever its key or arguments. A null context ends the run before the check
// and call steps, so these may use it freely; log_arguments runs earlier and may not.
int RunOperation(ThreadData* context, const OperationSpec& spec, int32_t access_key, const OperationSteps& steps) {
  ClearErrorDetail();
  if (spec.logged) api_log_open_mailslot();
  if (spec.opens_log) api_log_open();
  if (spec.logged && api_log_is_active()) {
    api_log_text(__LINE__, spec.tag, "enter");
    if (steps.log_arguments) steps.log_arguments();
  }
  if (context == nullptr) return Fail(spec, nullptr);
  if (spec.needs_connection && context->client == nullptr) return FailWith(context, spec, ERR_NOT_CONN);
  if (spec.version4_only && context->version <= 3) return FailWith(context, spec, ERR_NOT_IMPL);
  // A key of 0 skips both tests under kZeroAccepted but gives ERR_INV_ARG under kRequired. A
  // positive key that check_access_key refuses gives ERR_ACC_PERM.
  if (spec.key_rule != KeyRule::kNone && !(spec.key_rule == KeyRule::kZeroAccepted && access_key == 0)) {
    if (access_key <= 0) return FailWith(context, spec, ERR_INV_ARG);
    if (check_access_key(access_key) != 0) return FailWith(context, spec, ERR_ACC_PERM);
  }
  if (steps.check_arguments) {
    if (const int error = steps.check_arguments(); error != 0) return FailWith(context, spec, error);
  }
  CallAnswer answer;
  if (!steps.call || !steps.call(answer)) return FailWith(context, spec, ERR_COMM_FAIL);
  if (answer.err_no != 0 || !spec.success_keeps_last_error) context->last_error = answer.err_no;
  // The server reports no login for this key, so it is dropped from the table unless the spec
  // keeps it.
  if (answer.err_no == ERR_NO_LOGIN && spec.key_rule != KeyRule::kNone && !spec.keep_key_on_no_login) {
    forget_access_key(access_key);
  }

  int result = answer.return_code;
  // With err_no 5 and return code 3, kPlain gives 3 and the other two give -1; with err_no 0 the
  // results are 3, 3 and 0. Under kPlain deliver runs even after a server error, so it has to look
  // at err_no itself.
  switch (spec.style) {
    case ReturnStyle::kPlain:
      if (steps.deliver) steps.deliver(answer);
      break;
    case ReturnStyle::kStrict:
      result = answer.err_no == 0 ? answer.return_code : -1;
      if (answer.err_no == 0 && steps.deliver) steps.deliver(answer);
      break;
    case ReturnStyle::kStatus:
      result = answer.err_no == 0 ? 0 : -1;
      if (answer.err_no == 0 && steps.deliver) steps.deliver(answer);
      break;
  }
  // Skipped once the result is -1, so finish sees only results that have not failed so far.
  if (result != -1 && steps.finish) result = steps.finish(result);
  if (result == -1) return Fail(spec, context);
  if (spec.logged && api_log_is_active()) {
    api_log_int(__LINE__, spec.tag, "succeeded", result);
    api_log_rotate();
  }
  return result;
}

int FailOperation(ThreadData* context, const char* tag, int error) {
  OperationSpec spec{tag};
  if (context == nullptr) return Fail(spec, nullptr);
  return FailWith(context, spec, error);
}

int SucceedOperation(const char* tag, int result) {
  if (api_log_is_active()) {
    api_log_int(__LINE__, tag, "succeeded", result);
    api_log_rotate();
  }
  return result;
}

void ProtectPasswords(ThreadData* context, char des_key[8], std::initializer_list<char*> password_fields) {
  FrameEnvironment environment;
  {
    std::lock_guard<std::mutex> hold(g_environment_lock);
    environment = Environment();
  }
  // The counter sets apart calls made within the same second: from 0 with process id 4660 it
  // becomes 4660, then 4661 on the next call.
  context->key_counter = context->key_counter == 0 ? environment.process_id() : context->key_counter + 1;
  context->key_time = environment.now();
  // The time and the counter as they lie in memory, little-endian.
  uint8_t input[8];
  for (int i = 0; i < 4; ++i) {
    input[i] = static_cast<uint8_t>(context->key_time >> (8 * i));
    input[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(context->key_counter) >> (8 * i));
  }
  auto* key = reinterpret_cast<uint8_t*>(des_key);
  des_derive_key(input, sizeof input, key);
  // Encrypts in place, so the fields must already hold their text.
  for (char* field : password_fields) des_encrypt_field(reinterpret_cast<uint8_t*>(field), kPasswordFieldLength, key);
}

void PasswordField(char (&field)[kPasswordFieldLength], const char* text) {
  std::memset(field, 0, sizeof field);
  // Copies at most 16 characters, so a text of 20 is cut to its first 16.
  if (text != nullptr) std::strncpy(field, text, sizeof field);
}

int RegisterLoginKey(ThreadData* context, int32_t key, const std::function<void(int32_t)>& logout) {
  if (register_access_key(key) >= 0) return key;
  // The server opened a session this process cannot keep: close it rather
  // than leave it to time out on the server.
  if (logout) logout(key);
  context->last_error = ERR_APP_DATA;
  return -1;
}

void SetFrameEnvironment(FrameEnvironment environment) {
  std::lock_guard<std::mutex> hold(g_environment_lock);
  Environment() = std::move(environment);
}

void RestoreFrameEnvironment() { SetFrameEnvironment(DefaultEnvironment()); }

}  // namespace nim::fennor

#pragma once
// The frame every operation follows: the log channel and entry line, the
// context, the version gate, the access key, the operation's own checks, the
// request, the password protection, the call, the server's error, the
// return style, the outcome lines and the rotation check. An operation
// supplies only what differs: its description and the steps below.
#include <cstdint>
#include <functional>
#include <initializer_list>

#include "messaging/fennor.h"

namespace nim::fennor {

enum class KeyRule {
  kNone,          // the operation takes no access key
  kRequired,      // a key that a login of this process obtained
  kZeroAccepted,  // as kRequired, but 0 means "no login" and is not checked
};

enum class ReturnStyle {
  kPlain,   // the server's return code as it came
  kStrict,  // the return code when err_no is 0, else -1
  kStatus,  // 0 after delivering the answer's data when err_no is 0, else -1
};

struct OperationSpec {
  const char* tag;                  // the log name
  bool needs_connection = true;
  bool version4_only = false;
  KeyRule key_rule = KeyRule::kRequired;
  ReturnStyle style = ReturnStyle::kPlain;
  // False for an operation that writes nothing to the API log and leaves
  // the log mailslot alone (stopping playback is called too often to log).
  bool logged = true;
  // An ERR_NO_LOGIN answer leaves the access key in the table.
  bool keep_key_on_no_login = false;
  // Opens the API log's files before the "enter" line (connect starts a
  // session's log).
  bool opens_log = false;
  // A success leaves the context's last error as it was (connect sets it
  // only when it fails).
  bool success_keeps_last_error = false;
};

// What the call of the RPC procedure brought back.
struct CallAnswer {
  int err_no = 0;
  int return_code = 0;
};

// Takes err_no and return_code from a stub's reply; false when the stub
// brought none back.
template <typename Reply>
bool TakeAnswer(const Reply* reply, CallAnswer& answer) {
  if (reply == nullptr) return false;
  answer.err_no = reply->err_no;
  answer.return_code = reply->return_code;
  return true;
}

// An operation's own end without a server answer to pass on: error 0, or
// the error that fails it (return code -1). Always true, as a call step
// that has its outcome.
inline bool Outcome(CallAnswer& answer, int error) {
  answer.err_no = error;
  answer.return_code = error == 0 ? 0 : -1;
  return true;
}

struct OperationSteps {
  // Argument lines, written only while the log is active.
  std::function<void()> log_arguments;
  // The operation's own checks: 0, or the error that fails it.
  std::function<int()> check_arguments;
  // Fills the request (and protects its passwords) and calls the
  // procedure; false when no answer came.
  std::function<bool(CallAnswer&)> call;
  // Copies the answer's data to the caller (after a call with err_no 0
  // for the status style; the operation decides for the others).
  std::function<void(const CallAnswer&)> deliver;
  // Last word on the result before the outcome is logged (a login registers
  // its key here); may set the context's last error and answer -1.
  std::function<int(int result)> finish;
};

// Runs the frame; returns what the operation returns.
int RunOperation(ThreadData* context, const OperationSpec& spec, int32_t access_key, const OperationSteps& steps);

// The frame's failure outside RunOperation, for operations with steps of
// their own (connect): stores the error in the context when there is one,
// logs "failed" with -1 and the error's line, and answers -1.
int FailOperation(ThreadData* context, const char* tag, int error);
// The frame's success line and rotation check; answers result.
int SucceedOperation(const char* tag, int result);

// The protection step: the context's counter becomes the process id when it
// is 0, else one more; its time the current time; the call key is derived
// from both into `des_key`, and each 16-byte password field is encrypted
// under it. The fields are the request records' own.
constexpr size_t kPasswordFieldLength = 16;
void ProtectPasswords(ThreadData* context, char des_key[8], std::initializer_list<char*> password_fields);

// Fills a request's password field with the text before its protection:
// zeros after it, no terminator when it fills the field; an absent text
// leaves the field empty.
void PasswordField(char (&field)[kPasswordFieldLength], const char* text);

// After a login's call: registers the key the server returned. When the
// table is full, `logout` ends the session the server opened, the context
// gets ERR_APP_DATA and the answer is -1; otherwise the key is returned.
int RegisterLoginKey(ThreadData* context, int32_t key, const std::function<void(int32_t)>& logout);

// The clock and process id the protection reads; tests replace them.
struct FrameEnvironment {
  std::function<uint32_t()> now;
  std::function<int32_t()> process_id;
};
void SetFrameEnvironment(FrameEnvironment environment);
void RestoreFrameEnvironment();

}  // namespace nim::fennor

// Defines an operation's context-free form and both underscore names from
// its T_ form: FENNOR_CALLING_FORMS(int, check_new_messages, (const char* ext), (ext)).
#define FENNOR_CALLING_FORMS(result, name, params, args)                                            \
  extern "C" result vomax_##name params {                                                           \
    return T_vomax_##name(::nim::fennor::CurrentContext(), FENNOR_UNPAREN args);                   \
  }                                                                                                 \
  extern "C" result _vomax_##name params { return vomax_##name args; }                              \
  extern "C" result _T_vomax_##name(ThreadData* context, FENNOR_UNPAREN params) {                   \
    return T_vomax_##name(context, FENNOR_UNPAREN args);                                            \
  }
#define FENNOR_UNPAREN(...) __VA_ARGS__

#pragma once
// What the small operations of the voice port, the greetings and the
// message writes share: the call of a procedure whose answer is the plain
// err_no and return code, and the rule for dialled numbers.
#include <rpc/rpc.h>

#include <functional>
#include <utility>

#include "messaging/operation_frame.h"

namespace nim::fennor {

// Sends the request through the stub; false when no answer came, else the
// answer's err_no and return code.
template <typename Request, typename Reply>
bool CallPlain(Reply* (*stub)(Request*, Reply*, CLIENT*), Request request, CLIENT* client, CallAnswer& answer) {
  Reply reply{};
  if (stub(&request, &reply, client) == nullptr) return false;
  answer.err_no = reply.err_no;
  answer.return_code = reply.return_code;
  return true;
}

// The frame for an operation with a required key that returns the
// server's return code as it came.
inline int RunPlainOperation(ThreadData* context, const char* tag, int32_t access_key,
                             std::function<int()> check_arguments, std::function<bool(CallAnswer&)> call,
                             std::function<void()> log_arguments = {}) {
  OperationSteps steps;
  steps.log_arguments = std::move(log_arguments);
  steps.check_arguments = std::move(check_arguments);
  steps.call = std::move(call);
  return RunOperation(context, OperationSpec{tag}, access_key, steps);
}

// Every character a digit, '*' or '#'.
inline bool AllDialCharacters(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    if ((*p < '0' || *p > '9') && *p != '*' && *p != '#') return false;
  }
  return true;
}

}  // namespace nim::fennor

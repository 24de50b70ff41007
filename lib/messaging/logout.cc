/*
 * Ends server sessions and reports how the last operation failed. Ordinary logout hands its remote
 * call to RunOperation as a step, while the orphan path makes the same call directly and ignores
 * the answer. Reading the error number clears it in the context; reading the detail text only
 * copies it.
 */
#include "messaging/logout.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "messaging/access_keys.h"
#include "messaging/api_log.h"
#include "messaging/error_table.h"
#include "messaging/operation_frame.h"
#include "messaging/protocol/vomax_clnt.h"

using namespace nim::fennor;

void nim::fennor::EndOrphanSession(ThreadData* context, int32_t access_key) {
  logout_RQST request{access_key};
  logout_RESP reply{};
  nim::vomax::api_logout_1(&request, &reply, context->client);
}

extern "C" int T_vomax_logout(ThreadData* context, int access_key) {
  OperationSpec spec{"logout"};
  OperationSteps steps;
  steps.call = [context, access_key](CallAnswer& answer) {
    logout_RQST request{};
    request.access_key = access_key;
    logout_RESP reply{};
    const logout_RESP* got = nim::vomax::api_logout_1(&request, &reply, context->client);
    // Without an answer the key is not forgotten here, since the session may still be open.
    if (got == nullptr) return false;
    // The server has ended the session whatever it says.
    forget_access_key(access_key);
    answer.err_no = got->err_no;
    answer.return_code = got->return_code;
    return true;
  };
  spec.style = ReturnStyle::kStatus;
  return RunOperation(context, spec, access_key, steps);
}

extern "C" int T_vomax_get_last_error(ThreadData* context, int* error_no) {
  constexpr const char* kTag = "get_lst_err";
  // A missing output leaves the context's error for a later call.
  if (error_no == nullptr) return -1;
  *error_no = context != nullptr ? context->last_error : ERR_NOT_CONN;
  // Cleared only after the copy above, so a second read gives ERR_0.
  if (context != nullptr) context->last_error = ERR_0;
  if (*error_no != 0) {
    api_log_open_mailslot();
    if (api_log_is_active()) {
      api_log_int(__LINE__, kTag, "vomax_get_last_error ", *error_no);
      api_log_rotate();
    }
  }
  return 0;
}

extern "C" int vomax_get_error_detail(char* detail, int size) {
  if (detail == nullptr || size <= 0) return -1;
  const std::string& noted = ErrorDetail();
  // The size check above keeps size - 1 from wrapping. With 26 characters noted and size 8, 7 are
  // copied and the terminator goes to detail[7].
  const size_t copied = std::min(noted.size(), static_cast<size_t>(size) - 1);
  std::memcpy(detail, noted.data(), copied);
  detail[copied] = '\0';
  // A result of size or more tells the caller the text was cut.
  return static_cast<int>(noted.size());
}

extern "C" {
FENNOR_CALLING_FORMS(int, logout, (int access_key), (access_key))
FENNOR_CALLING_FORMS(int, get_last_error, (int* error_no), (error_no))
}

/*
 * Checks the arguments of small writes on messages, lists and subscriber settings, packs them into
 * request records and calls the matching remote procedure. Each T_ function supplies lambdas for
 * the check, the call and, for all but the broadcast, the argument log lines, and hands them to
 * RunPlainOperation or, for printing, to RunOperation. A check answers 0 or the error that fails
 * the operation; a call answers false when no answer came. The forms made at the end lead back to
 * these T_ functions.
 */
#include "messaging/message_writes.h"

#include "messaging/access_keys.h"
#include "messaging/api_log.h"
#include "messaging/error_table.h"
#include "messaging/operation_frame.h"
#include "messaging/protocol/vomax_clnt.h"
#include "messaging/small_operations.h"
#include "messaging/text_rules.h"

using namespace nim::fennor;

namespace {

constexpr size_t kAnnotationCharacters = 63;
// Seconds count from 0, so 24 * 3600 - 1 is 23:59:59.
constexpr int kLastSecondOfDay = 86399;
constexpr size_t kDialLength = 60;
constexpr size_t kPrintDestinationLength = 24;
constexpr size_t kListIdLength = 6;
constexpr int kLongestRetention = 365;
// A retention of 0 asks for the server's default of two days.
constexpr int kDefaultRetention = 2;

// Compares character codes: against "012" the value '1' (49) matches and the number 1 does not.
// The loop ends at the terminator, so a value of 0 never matches.
bool IsOneOf(int value, const char* allowed) {
  for (const char* p = allowed; *p != '\0'; ++p) {
    if (value == *p) return true;
  }
  return false;
}

// Tests the whole int, so 256, which would narrow to 0 in a request's char, is refused.
bool IsFlag(int value) { return value == 0 || value == 1; }

// Digits after an optional leading '!'.
bool IsPrintDestination(const char* text) { return AllDigits(*text == '!' ? text + 1 : text); }

}  // namespace

// The path depends on the server version. Version 3 with msg_id 0 stores a draft, version 3 with
// msg_id 12 calls api_put_annotation_1, and version 4 calls api_put_annotation_4 even when msg_id
// is 0. The length check does not look at the version, so it covers a draft as well.
extern "C" int T_vomax_put_annotation(ThreadData* context, int access_key, int msg_id, const char* annotation) {
  const char* tag = "put_annot";
  return RunPlainOperation(
      context, tag, access_key,
      [=]() -> int { return HasLength(annotation, 0, kAnnotationCharacters) ? 0 : ERR_INV_ARG; },
      [=](CallAnswer& answer) {
        const bool older = context->version <= 3;
        if (older && msg_id == 0) {
          // Kept with the key for the login's next delivery.
          set_draft_annotation(access_key, annotation);
          // No server is asked, so the zeroed answer stands for success with return code 0. The
          // true that follows says the step has its outcome; false would mean that no answer came.
          answer = CallAnswer{};
          return true;
        }
        put_annotation_RQST request{};
        request.access_key = access_key;
        request.msg_id = msg_id;
        CopyField(request.annotation, annotation);
        return CallPlain(older ? nim::vomax::api_put_annotation_1 : nim::vomax::api_put_annotation_4, request,
                         context->client, answer);
      },
      [=] {
        api_log_int(__LINE__, tag, "  msg_id ", msg_id);
        api_log_str(__LINE__, tag, "  annotation ", annotation);
      });
}

extern "C" int T_vomax_put_broadcast(ThreadData* context, int access_key, int service, int dial_through,
                                     int msg_wait_notification, int retention) {
  return RunPlainOperation(
      context, "put_bcast", access_key,
      [=]() -> int {
        if (!IsOneOf(service, "$%") || !IsFlag(dial_through) || !IsFlag(msg_wait_notification)) return ERR_INV_ARG;
        if (retention < 0 || retention > kLongestRetention) return ERR_INV_ARG;
        // The version is tested last and by equality, so a version 3 context gets ERR_INV_ARG
        // here, while printing gets ERR_NOT_IMPL from the frame.
        return context->version == 4 ? 0 : ERR_INV_ARG;
      },
      [=](CallAnswer& answer) {
        put_broadcast_RQST request{};
        request.access_key = access_key;
        // The casts lose nothing, because the check has already limited these three values to ones
        // a char can hold.
        request.service = static_cast<char>(service);
        request.dial_through = static_cast<char>(dial_through);
        request.msg_wait_notification = static_cast<char>(msg_wait_notification);
        // A retention of 0 goes out as 2, while 1 and 365 go out unchanged; -1 and 366 were
        // refused by the check.
        request.retention = retention == 0 ? kDefaultRetention : retention;
        // Without an answer there is no error number to hand on, so the step ends before the
        // return code is replaced.
        if (!CallPlain(nim::vomax::api_put_broadcast_4, request, context->client, answer)) return false;
        // The caller is told the server's error number.
        answer.return_code = answer.err_no;
        return true;
      });
}

extern "C" int T_vomax_put_greeting_map(ThreadData* context, int access_key, int call_type,
                                        const short* greeting_map) {
  const char* tag = "put_grtg_map";
  return RunPlainOperation(
      context, tag, access_key,
      [=]() -> int {
        // The null test has to come before the loop below, which reads the map. The array carries
        // no length, so the caller must supply at least three entries.
        if (call_type < 1 || call_type > 6 || greeting_map == nullptr) return ERR_INV_ARG;
        for (int i = 0; i < 3; ++i) {
          if (greeting_map[i] < 0 || greeting_map[i] > 9) return ERR_INV_ARG;
        }
        return 0;
      },
      [=](CallAnswer& answer) {
        put_greeting_map_RQST request{};
        request.access_key = access_key;
        request.call_type = static_cast<char>(call_type);
        for (int i = 0; i < 3; ++i) request.greeting_map[i] = greeting_map[i];
        return CallPlain(nim::vomax::api_put_greeting_map_1, request, context->client, answer);
      },
      [=] { api_log_int(__LINE__, tag, "  call type ", call_type); });
}

extern "C" int T_vomax_put_outcall_data(ThreadData* context, int access_key, int oc_state, int oc_time, int oc_start,
                                        int oc_stop, const char* oc_dial) {
  const char* tag = "put_oc_data";
  return RunPlainOperation(
      context, tag, access_key,
      [=]() -> int {
        if (!IsOneOf(oc_state, "012") || !IsOneOf(oc_time, "apr")) return ERR_INV_ARG;
        // Each time is checked alone, with no order required between them: a start of 79200
        // (22:00) with a stop of 21600 (06:00) passes.
        if (oc_start < 0 || oc_start > kLastSecondOfDay || oc_stop < 0 || oc_stop > kLastSecondOfDay) {
          return ERR_INV_ARG;
        }
        // A null dial text skips both tests, so only a text that is present has to meet the length
        // and character rules.
        if (oc_dial != nullptr && (!HasLength(oc_dial, 0, kDialLength) || !AllDialCharacters(oc_dial))) {
          return ERR_INV_ARG;
        }
        return 0;
      },
      [=](CallAnswer& answer) {
        put_outcall_data_RQST request{};
        request.access_key = access_key;
        request.oc_state = static_cast<char>(oc_state);
        request.oc_time = static_cast<char>(oc_time);
        request.oc_start = oc_start;
        request.oc_stop = oc_stop;
        CopyField(request.oc_dial, oc_dial);
        return CallPlain(nim::vomax::api_put_outcall_data_1, request, context->client, answer);
      },
      [=] {
        api_log_int2(__LINE__, tag, "  oc_state  oc_time ", oc_state, oc_time);
        api_log_int2(__LINE__, tag, "  oc_start  oc_stop ", oc_start, oc_stop);
        api_log_str(__LINE__, tag, "  oc_dial ", oc_dial);
      });
}

// Builds its own spec because it needs the version gate, which RunOperation applies before the
// argument check: on version 3 a bad destination gives ERR_NOT_IMPL, not ERR_INV_ARG. The msg_id
// is not checked here and goes into the request as given.
extern "C" int T_vomax_print_message(ThreadData* context, int access_key, int msg_id, const char* dest_number) {
  OperationSpec spec{"prnt_msg"};
  spec.version4_only = true;
  OperationSteps steps;
  // RunOperation calls this ahead of its checks, so the values logged may be ones that are then
  // refused.
  steps.log_arguments = [=] {
    api_log_int(__LINE__, spec.tag, "  msg_id ", msg_id);
    api_log_str(__LINE__, spec.tag, "  dest number ", dest_number);
  };
  steps.check_arguments = [=]() -> int {
    if (dest_number == nullptr) return 0;
    if (!HasLength(dest_number, 0, kPrintDestinationLength) || !IsPrintDestination(dest_number)) return ERR_INV_ARG;
    return 0;
  };
  steps.call = [=](CallAnswer& answer) {
    print_message_RQST request{};
    request.access_key = access_key;
    request.msg_id = msg_id;
    CopyField(request.dest_number, dest_number);
    return CallPlain(nim::vomax::api_print_message_4, request, context->client, answer);
  };
  // The steps hold the caller's dest_number pointer, not a copy of the text. That is enough
  // because RunOperation has finished with them when it returns.
  return RunOperation(context, spec, access_key, steps);
}

extern "C" int T_vomax_update_message_status(ThreadData* context, int access_key, int msg_id, int status) {
  const char* tag = "updt_msg_stat";
  return RunPlainOperation(
      context, tag, access_key, [=]() -> int { return msg_id > 0 && status >= 1 && status <= 3 ? 0 : ERR_INV_ARG; },
      [=](CallAnswer& answer) {
        // Filled by position, so these values have to stay in the order of the record's fields.
        update_message_status_RQST request{access_key, msg_id, static_cast<char>(status)};
        return CallPlain(nim::vomax::api_update_message_status_1, request, context->client, answer);
      },
      [=] { api_log_int2(__LINE__, tag, "  msg_id  status ", msg_id, status); });
}

extern "C" int T_vomax_remove_from_list(ThreadData* context, int access_key, const char* list_id, int subscriber_id) {
  const char* tag = "rmv_from_lst";
  return RunPlainOperation(
      context, tag, access_key,
      [=]() -> int { return subscriber_id > 0 && HasLength(list_id, 1, kListIdLength) ? 0 : ERR_INV_ARG; },
      [=](CallAnswer& answer) {
        remove_from_list_RQST request{};
        request.access_key = access_key;
        CopyField(request.list_id, list_id);
        request.subscriber_id = subscriber_id;
        return CallPlain(nim::vomax::api_remove_from_list_1, request, context->client, answer);
      },
      [=] {
        api_log_str(__LINE__, tag, "  list_id ", list_id);
        api_log_int(__LINE__, tag, "  subscriber id ", subscriber_id);
      });
}

extern "C" {
// Each use defines three more names for one T_ function: vomax_ and _vomax_, which take the
// current context, and _T_vomax_, which is given one. The second list must name the parameters in
// the order the T_ function takes them.
FENNOR_CALLING_FORMS(int, put_annotation, (int access_key, int msg_id, const char* annotation),
                     (access_key, msg_id, annotation))
FENNOR_CALLING_FORMS(int, put_broadcast,
                     (int access_key, int service, int dial_through, int msg_wait_notification, int retention),
                     (access_key, service, dial_through, msg_wait_notification, retention))
FENNOR_CALLING_FORMS(int, put_greeting_map, (int access_key, int call_type, const short* greeting_map),
                     (access_key, call_type, greeting_map))
FENNOR_CALLING_FORMS(int, put_outcall_data,
                     (int access_key, int oc_state, int oc_time, int oc_start, int oc_stop, const char* oc_dial),
                     (access_key, oc_state, oc_time, oc_start, oc_stop, oc_dial))
FENNOR_CALLING_FORMS(int, print_message, (int access_key, int msg_id, const char* dest_number),
                     (access_key, msg_id, dest_number))
FENNOR_CALLING_FORMS(int, update_message_status, (int access_key, int msg_id, int status), (access_key, msg_id, status))
FENNOR_CALLING_FORMS(int, remove_from_list, (int access_key, const char* list_id, int subscriber_id),
                     (access_key, list_id, subscriber_id))
}

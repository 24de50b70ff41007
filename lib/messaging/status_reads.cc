/*
 * Reads state from the server, each operation as a set of steps that RunOperation carries out:
 * check the arguments, call a stub, deliver the answer. ReadSteps builds these steps for the plain
 * reads, and FetchRecord gets one generation of the reply and lifts it to the caller's layout. The
 * call step fills a record of its own, and only the deliver step copies it to the caller's output.
 * The mailbox status has its own lifting functions because its missing counts need a default other
 * than zero.
 */
#include "messaging/status_reads.h"

#include <cstring>
#include <memory>
#include <type_traits>

#include "messaging/api_log.h"
#include "messaging/error_table.h"
#include "messaging/operation_frame.h"
#include "messaging/protocol/vomax_clnt.h"
#include "messaging/record_generations.h"
#include "messaging/text_rules.h"

using namespace nim::fennor;

namespace {

constexpr size_t kEmailLength = 64;

// Version 4.4 has the newest mailbox layout; 4.3 does not and is read through the older version-4
// stub.
bool IsNewest(const ThreadData* context) { return context->version >= 4 && context->version_minor >= 4; }

// The frame of the plain reads: a required key, the output present, the
// answer's record delivered only when err_no is 0.
template <typename Record>
OperationSteps ReadSteps(ThreadData* context, Record* output, std::function<bool(Record*, CallAnswer&)> fetch,
                         std::function<void(const Record&)> trace = {}) {
  // The steps keep copies of output, fetch and trace, but the fetch functions passed in refer to
  // their caller's locals. The steps must therefore be run before that caller returns.
  OperationSteps steps;
  steps.check_arguments = [=]() -> int { return output == nullptr ? ERR_INV_ARG : 0; };
  // Shared because the call step writes the record and the deliver step reads it later, each from
  // its own copy of the pointer.
  auto answer_record = std::make_shared<Record>();
  steps.call = [=](CallAnswer& answer) { return fetch(answer_record.get(), answer); };
  steps.deliver = [=](const CallAnswer&) {
    // A plain byte copy, so Record must stay a simple structure without pointers to memory of its
    // own.
    std::memcpy(output, answer_record.get(), sizeof(Record));
    if (trace && api_log_is_active()) trace(*output);
  };
  (void)context;
  return steps;
}

// One generation's read: calls the stub and hands its record over, copied
// field by field by name when the caller's layout is newer than the reply's.
template <typename Reply, typename Request, typename Record>
bool FetchRecord(Reply* (*stub)(Request*, Reply*, CLIENT*), Request* request, CLIENT* client, Record* out,
                 CallAnswer& answer) {
  // Starts zeroed, and is freed on each way out, including the early return when the stub gives
  // null.
  auto reply = std::make_unique<Reply>();
  if (stub(request, reply.get(), client) == nullptr) return false;
  // Only err_no is set here, as these replies are judged by it alone. The record below is copied
  // even when err_no is not 0; the deliver step is what keeps it from the caller.
  answer.err_no = reply->err_no;
  // Decided at compile time for each pair of types: equal layouts are assigned whole, others are
  // matched by field name.
  if constexpr (std::is_same_v<decltype(reply->return_data), Record>) {
    *out = reply->return_data;
  } else {
    // CopyByName leaves fields the reply lacks as they were, so without this clearing they would
    // hold whatever was in the output record.
    std::memset(out, 0, sizeof *out);
    CopyByName(reply->return_data, *out);
  }
  return true;
}

// Meant for reads whose outcome is err_no alone. The e-mail operation does not use it, because its
// reply has a return code.
OperationSpec ReadSpec(const char* tag) {
  OperationSpec spec{tag};
  spec.style = ReturnStyle::kStatus;
  return spec;
}

// A read whose version-4 answer is in the caller's layout and whose older
// answer is lifted to it.
template <typename Record, typename Request, typename NewestReply, typename OlderReply>
int ReadNewestOrLifted(ThreadData* context, int access_key, const char* tag, Record* output,
                       NewestReply* (*newest)(Request*, NewestReply*, CLIENT*),
                       OlderReply* (*older)(Request*, OlderReply*, CLIENT*)) {
  // Both stubs must take the same request type, since Request is deduced from the two of them;
  // only the replies may differ.
  Request request{access_key};
  // The version and the client are read when the step runs, not here, so nothing looks into
  // context before RunOperation has it. The references to request and the stubs hold because
  // RunOperation is called from this same function.
  const OperationSteps steps = ReadSteps<Record>(context, output, [&](Record* out, CallAnswer& answer) {
    return context->version >= 4 ? FetchRecord(newest, &request, context->client, out, answer)
                                 : FetchRecord(older, &request, context->client, out, answer);
  });
  return RunOperation(context, ReadSpec(tag), access_key, steps);
}

}  // namespace

namespace nim::fennor {

void LiftMailboxStatus(const API_MAILBOX_STATUS_4_0& from, API_MAILBOX_STATUS* to) {
  std::memset(to, 0, sizeof *to);
  // -1 tells a count the older server does not send from a real count of 0. It is set before the
  // copy so that a field the older layout does have replaces it.
  to->num_unopened_msgs = to->pri_unopened_msgs = to->num_old_msgs = to->pri_old_msgs = to->num_voice_msgs = -1;
  CopyByName(from, *to);
}

// Goes through the 4.0 layout so that the -1 defaults are set in one place for both older
// generations.
void LiftMailboxStatus(const API_MAILBOX_STATUS_1& from, API_MAILBOX_STATUS* to) {
  API_MAILBOX_STATUS_4_0 middle{};
  CopyByName(from, middle);
  // Set after the copy, so last_update is 0 for this generation whatever the older record carried.
  middle.last_update = 0;
  LiftMailboxStatus(middle, to);
}

}  // namespace nim::fennor

// Picks the stub by server version: 4.4 uses the newest, 4.0 the old version-4 one and 3.x the
// version-1 one. The two older replies use LiftMailboxStatus and not FetchRecord, which would show
// missing counts as 0 instead of -1.
extern "C" int T_vomax_get_mailbox_status(ThreadData* context, int access_key, API_MAILBOX_STATUS* status) {
  const OperationSpec spec = ReadSpec("get_mbx_stat");
  get_mailbox_status_RQST request{access_key};
  const OperationSteps steps = ReadSteps<API_MAILBOX_STATUS>(
      context, status,
      [&](API_MAILBOX_STATUS* out, CallAnswer& answer) {
        CLIENT* client = context->client;
        if (IsNewest(context)) return FetchRecord(nim::vomax::api_get_mailbox_status_4, &request, client, out, answer);
        if (context->version >= 4) {
          get_mailbox_status_4_0_RESP reply{};
          if (nim::vomax::api_get_mailbox_status_old_4(&request, &reply, client) == nullptr) return false;
          answer.err_no = reply.err_no;
          // Lifted only on success; after an error the record stays zeroed and is not delivered.
          if (answer.err_no == 0) LiftMailboxStatus(reply.return_data, out);
        } else {
          get_mailbox_status_RESP reply{};
          if (nim::vomax::api_get_mailbox_status_old_1(&request, &reply, client) == nullptr) return false;
          answer.err_no = reply.err_no;
          if (answer.err_no == 0) LiftMailboxStatus(reply.return_data, out);
        }
        return true;
      },
      [&](const API_MAILBOX_STATUS& s) {
        api_log_int2(__LINE__, spec.tag, "  new-msgs priority-msgs", s.num_new_msgs, s.pri_new_msgs);
        api_log_int2(__LINE__, spec.tag, "  bcast-msgs percent used", s.num_brd_msgs, s.pct_used);
        api_log_int(__LINE__, spec.tag, "  last_update ", s.last_update);
      });
  return RunOperation(context, spec, access_key, steps);
}

// From a server below version 4, a field its reply lacks arrives as 0, with no special mark as in
// the mailbox status.
extern "C" int T_vomax_get_session_data(ThreadData* context, int access_key, API_SESSIONS* sessions) {
  return ReadNewestOrLifted(context, access_key, "get_session", sessions, nim::vomax::api_get_session_data_4,
                            nim::vomax::api_get_session_data_1);
}

extern "C" int T_vomax_get_usage_data(ThreadData* context, int access_key, API_USAGE_DATA* usage) {
  return ReadNewestOrLifted(context, access_key, "get_usage", usage, nim::vomax::api_get_usage_data_4,
                            nim::vomax::api_get_usage_data_1);
}

extern "C" int T_vomax_get_outcall_data(ThreadData* context, int access_key, API_OUTCALL_DATA* outcall) {
  const OperationSpec spec = ReadSpec("get_oc_data");
  get_outcall_data_RQST request{access_key};
  // The generation-1 stub serves all server versions here, so there is no version test; the voice
  // port read works the same way.
  const OperationSteps steps = ReadSteps<API_OUTCALL_DATA>(
      context, outcall,
      [&](API_OUTCALL_DATA* out, CallAnswer& answer) {
        return FetchRecord(nim::vomax::api_get_outcall_data_1, &request, context->client, out, answer);
      },
      [&](const API_OUTCALL_DATA& o) { api_log_int(__LINE__, spec.tag, "  outcalling state ", o.oc_state); });
  return RunOperation(context, spec, access_key, steps);
}

extern "C" int T_vomax_get_voice_port_status(ThreadData* context, int access_key, API_PORT_STATUS* status) {
  const OperationSpec spec = ReadSpec("get_vp_stat");
  get_voice_port_status_RQST request{access_key};
  const OperationSteps steps = ReadSteps<API_PORT_STATUS>(
      context, status,
      [&](API_PORT_STATUS* out, CallAnswer& answer) {
        return FetchRecord(nim::vomax::api_get_voice_port_status_1, &request, context->client, out, answer);
      },
      [&](const API_PORT_STATUS& p) {
        const char* tag = spec.tag;
        api_log_int(__LINE__, tag, "  connection state ", p.connection_state);
        api_log_int(__LINE__, tag, "        play state ", p.play_state);
        api_log_int(__LINE__, tag, "      record state ", p.record_state);
        api_log_int(__LINE__, tag, "    transfer state ", p.transfer_state);
        api_log_int(__LINE__, tag, "  not_established_reason  ", p.not_established_reason);
        api_log_int(__LINE__, tag, "  record_complete_reason  ", p.record_complete_reason);
        api_log_int(__LINE__, tag, "  transfer_failure_reason ", p.transfer_failure_reason);
        api_log_int2(__LINE__, tag, "  msg len   msg position ", p.message_length, p.message_position);
        api_log_int(__LINE__, tag, "  last update ", p.last_update);
      });
  return RunOperation(context, spec, access_key, steps);
}

extern "C" int T_vomax_get_update_email_address(ThreadData* context, int access_key, int s_id, unsigned char update,
                                                char* email_address) {
  // Keeps the default return style: the call step reduces the return code to 0 or -1 itself.
  OperationSpec spec{"get_upd_email"};
  OperationSteps steps;
  steps.check_arguments = [=]() -> int {
    if (s_id <= 0 || update > 1) return ERR_INV_ARG;
    // An address of 64 characters passes and one of 65 is refused. The check also applies when
    // update is 0, so the caller must pass a terminated text even for a pure read, such as an
    // empty one.
    if (email_address == nullptr || BoundedLength(email_address, kEmailLength) > kEmailLength) return ERR_INV_ARG;
    return 0;
  };
  // Outlives the call step because the deliver step takes the address from it.
  auto reply = std::make_shared<get_update_email_address_RESP>();
  steps.call = [=](CallAnswer& answer) {
    get_update_email_address_RQST request{};
    request.access_key = access_key;
    request.s_id = s_id;
    CopyField(request.email_address, email_address);
    // update is 0 or 1 after the check, so the narrowing keeps its value.
    request.update = static_cast<char>(update);
    if (nim::vomax::api_get_update_email_address_4(&request, reply.get(), context->client) == nullptr) return false;
    answer.err_no = reply->err_no;
    // Success is the return code's to say, whatever err_no holds.
    answer.return_code = reply->return_code == 0 ? 0 : -1;
    return true;
  };
  steps.deliver = [=](const CallAnswer& answer) {
    // After a refusal the caller's text stays as it was. On success the whole field is copied, not
    // just the text, so the buffer needs the full width even for a short address.
    if (answer.return_code == 0) std::memcpy(email_address, reply->email_address, sizeof reply->email_address);
  };
  return RunOperation(context, spec, access_key, steps);
}

extern "C" {
// The last list passes on the parameters named in the one before it, so both must follow the order
// of the T_ function after its context.
FENNOR_CALLING_FORMS(int, get_mailbox_status, (int access_key, API_MAILBOX_STATUS* status), (access_key, status))
FENNOR_CALLING_FORMS(int, get_session_data, (int access_key, API_SESSIONS* sessions), (access_key, sessions))
FENNOR_CALLING_FORMS(int, get_usage_data, (int access_key, API_USAGE_DATA* usage), (access_key, usage))
FENNOR_CALLING_FORMS(int, get_outcall_data, (int access_key, API_OUTCALL_DATA* outcall), (access_key, outcall))
FENNOR_CALLING_FORMS(int, get_voice_port_status, (int access_key, API_PORT_STATUS* status), (access_key, status))
FENNOR_CALLING_FORMS(int, get_update_email_address,
                     (int access_key, int s_id, unsigned char update, char* email_address),
                     (access_key, s_id, update, email_address))
}

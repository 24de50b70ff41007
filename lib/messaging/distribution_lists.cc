/*
 * Fetches one distribution list, or a batch of list names, for a subscriber. Each function fills a
 * set of steps (argument check, server call, delivery) and hands them to RunOperation with the
 * context and the access key. The call step writes into a reply shared with the delivery step, and
 * the caller's structure is written in delivery alone. A call step returns false when there is no
 * usable answer, and otherwise passes the server's error number on.
 */
#include "messaging/distribution_lists.h"

#include <cstring>
#include <memory>

#include "messaging/api_log.h"
#include "messaging/error_table.h"
#include "messaging/operation_frame.h"
#include "messaging/protocol/vomax_clnt.h"
#include "messaging/text_rules.h"

using namespace nim::fennor;

namespace {

constexpr size_t kListIdLength = 6;
// Taken from the array in the structure itself, so the limit follows if the array changes size.
constexpr int kListMembers =
    static_cast<int>(sizeof API_DISTRIBUTION_LIST::sid / sizeof API_DISTRIBUTION_LIST::sid[0]);
// The answer names its lists in 25 fields of their own.
constexpr int kListIdsPerAnswer = 25;

}  // namespace

extern "C" int T_vomax_get_list(ThreadData* context, int access_key, int subscriber_id, const char* list_id,
                                API_DISTRIBUTION_LIST* list) {
  OperationSpec spec{"get_list"};
  spec.style = ReturnStyle::kStatus;
  OperationSteps steps;
  steps.log_arguments = [=] { api_log_text(__LINE__, spec.tag, list_id); };
  steps.check_arguments = [=]() -> int {
    if (list == nullptr || subscriber_id < 0) return ERR_INV_ARG;
    // The name is required here and must have 1 to 6 characters.
    return HasLength(list_id, 1, kListIdLength) ? 0 : ERR_INV_ARG;
  };
  // Shared ownership keeps the reply alive for both lambdas, which capture by value: the call step
  // fills the same object that the delivery step reads.
  auto reply = std::make_shared<get_list_RESP>();
  steps.call = [=](CallAnswer& answer) {
    if (api_log_is_active()) {
      // Logs the numeric code of the name's first character. The name is read without a null test,
      // so the argument check has to come first.
      api_log_int2(__LINE__, spec.tag, "  subscriber_id  list_id ", subscriber_id, static_cast<unsigned char>(list_id[0]));
    }
    get_list_RQST request{};
    request.access_key = access_key;
    request.subscriber_id = subscriber_id;
    CopyField(request.list_id, list_id);
    if (nim::vomax::api_get_list_1(&request, reply.get(), context->client) == nullptr) return false;
    // A count beyond the members the answer holds is a damaged answer.
    const int count = reply->return_data.count;
    // The count is tested only in an answer without an error; otherwise the server's error number
    // goes through, whatever the count holds.
    if (reply->err_no == 0 && (count < 0 || count > kListMembers)) return false;
    answer.err_no = reply->err_no;
    return true;
  };
  steps.deliver = [=](const CallAnswer&) { *list = reply->return_data; };
  return RunOperation(context, spec, access_key, steps);
}

extern "C" int T_vomax_get_list_ids(ThreadData* context, int access_key, int subscriber_id, const char* start_list,
                                    API_LIST_RECD_4* list_ids) {
  OperationSpec spec{"get_list_ids"};
  spec.style = ReturnStyle::kStatus;
  OperationSteps steps;
  steps.check_arguments = [=]() -> int {
    if (list_ids == nullptr || subscriber_id < 0) return ERR_INV_ARG;
    // Unlike the name in get_list, the start may be null or empty; just a name longer than 6
    // characters is refused.
    return start_list != nullptr && BoundedLength(start_list, kListIdLength) > kListIdLength ? ERR_INV_ARG : 0;
  };
  auto reply = std::make_shared<get_list_ids_RESP>();
  steps.call = [=](CallAnswer& answer) {
    get_list_ids_RQST request{};
    request.access_key = access_key;
    request.subscriber_id = subscriber_id;
    CopyField(request.start_list, start_list);
    if (nim::vomax::api_get_list_ids_1(&request, reply.get(), context->client) == nullptr) return false;
    const int count = reply->return_data.nbr_lists;
    // 0 to 25 names are accepted. A count of 26 would claim more names than the answer has fields
    // for, so the whole answer is dropped.
    if (reply->err_no == 0 && (count < 0 || count > kListIdsPerAnswer)) return false;
    answer.err_no = reply->err_no;
    return true;
  };
  steps.deliver = [=](const CallAnswer&) {
    // All 25 places, as the server sent them.
    *list_ids = reply->return_data;
    // The caller's structure is already filled at this point; what follows serves the log alone.
    if (!api_log_is_active()) return;
    api_log_int2(__LINE__, spec.tag, "  num lists  overflow ", list_ids->nbr_lists, list_ids->overflow);
    // The names are separate fields, not an array, so their addresses are gathered here for the
    // loop. All of them are logged, including those beyond the reported count.
    const char* ids[] = {list_ids->list_id01, list_ids->list_id02, list_ids->list_id03, list_ids->list_id04,
                         list_ids->list_id05, list_ids->list_id06, list_ids->list_id07, list_ids->list_id08,
                         list_ids->list_id09, list_ids->list_id10, list_ids->list_id11, list_ids->list_id12,
                         list_ids->list_id13, list_ids->list_id14, list_ids->list_id15, list_ids->list_id16,
                         list_ids->list_id17, list_ids->list_id18, list_ids->list_id19, list_ids->list_id20,
                         list_ids->list_id21, list_ids->list_id22, list_ids->list_id23, list_ids->list_id24,
                         list_ids->list_id25};
    for (const char* id : ids) {
      char text[8] = {};
      // Copies 7 bytes into a zeroed buffer of 8, so the text ends in a zero byte even when the
      // field is full.
      std::memcpy(text, id, 7);
      api_log_str(__LINE__, spec.tag, " list id ", text);
    }
  };
  return RunOperation(context, spec, access_key, steps);
}

extern "C" {
FENNOR_CALLING_FORMS(int, get_list,
                     (int access_key, int subscriber_id, const char* list_id, API_DISTRIBUTION_LIST* list),
                     (access_key, subscriber_id, list_id, list))
FENNOR_CALLING_FORMS(int, get_list_ids,
                     (int access_key, int subscriber_id, const char* start_list, API_LIST_RECD_4* list_ids),
                     (access_key, subscriber_id, start_list, list_ids))
}

/*
 * Answers directory queries by turning each exported call into a spec and a set of steps that
 * RunOperation carries out. The check step judges the arguments, the call step fills a request,
 * sends it through a protocol stub and records the error number, and a deliver step, where there
 * is one, copies the reply to the caller. Three searches share one template, while the entry and
 * block queries pick a stub by server version and convert older replies to the newest layout.
 */
#include "messaging/subscriber_directory.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "messaging/api_log.h"
#include "messaging/error_table.h"
#include "messaging/operation_frame.h"
#include "messaging/protocol/vomax_clnt.h"
#include "messaging/subscriber_entry.h"
#include "messaging/text_rules.h"

using namespace nim::fennor;

namespace {

// Bounds the ids a caller may ask for and the count accepted in a block answer, and is the length
// of kOlderEntries, so a change here touches all three.
constexpr int kBlockEntries = 25;
constexpr size_t kLookupTextLength = 29;

#define NIM_ENTRY(n) &API_SUBSCRIBER_BLOCK_1::sub_entry##n
// The older block names its entries one by one instead of holding an array, so this table of
// member pointers lets a loop reach them by index. The order matters: index 0 is sub_entry01 and
// index 24 is sub_entry25.
API_SUBSCRIBER_ENTRY_1 API_SUBSCRIBER_BLOCK_1::* const kOlderEntries[kBlockEntries] = {
    NIM_ENTRY(01), NIM_ENTRY(02), NIM_ENTRY(03), NIM_ENTRY(04), NIM_ENTRY(05), NIM_ENTRY(06), NIM_ENTRY(07),
    NIM_ENTRY(08), NIM_ENTRY(09), NIM_ENTRY(10), NIM_ENTRY(11), NIM_ENTRY(12), NIM_ENTRY(13), NIM_ENTRY(14),
    NIM_ENTRY(15), NIM_ENTRY(16), NIM_ENTRY(17), NIM_ENTRY(18), NIM_ENTRY(19), NIM_ENTRY(20), NIM_ENTRY(21),
    NIM_ENTRY(22), NIM_ENTRY(23), NIM_ENTRY(24), NIM_ENTRY(25)};
#undef NIM_ENTRY

// Starting spec for the lookups here: key 0 is accepted, and the result is a status unless another
// style is asked for. The spec is returned by value, so a lookup can add version4_only to its own
// copy.
OperationSpec Lookup(const char* tag, ReturnStyle style = ReturnStyle::kStatus) {
  OperationSpec spec{tag};
  spec.key_rule = KeyRule::kZeroAccepted;
  spec.style = style;
  return spec;
}

constexpr int kListEntries = 250;
// Taken from the array in the answer itself, so the limit follows if that array changes size.
constexpr int kMatchEntries =
    static_cast<int>(sizeof API_SUBSCRIBER_MATCHES::subscriber_id / sizeof API_SUBSCRIBER_MATCHES::subscriber_id[0]);

// Whether a directory block's count lies within the entries it can hold.
bool BlockCountHolds(int count) { return count >= 0 && count <= kBlockEntries; }

bool LookupText(const char* text) { return HasLength(text, 1, kLookupTextLength); }

// The three lookups that answer a block of matches.
template <typename Request, typename Response>
int MatchLookup(ThreadData* context, const OperationSpec& spec, int access_key, API_SUBSCRIBER_MATCHES* matches,
                const OperationSteps& checks_and_logs,
                Response* (*stub)(Request*, Response*, CLIENT*), const std::function<void(Request&)>& fill,
                const std::function<void()>& after_success) {
  OperationSteps steps = checks_and_logs;
  // Both lambdas capture by value, so the shared pointer gives them one reply: the call step fills
  // it and the deliver step reads it.
  auto reply = std::make_shared<Response>();
  steps.call = [=](CallAnswer& answer) {
    Request request{};
    request.access_key = access_key;
    fill(request);
    if (stub(&request, reply.get(), context->client) == nullptr) return false;
    // A count beyond the ids the answer holds is a damaged answer.
    const int count = reply->return_data.nbr_subscribers_matched;
    // The count is judged only when the error number is 0; otherwise the error number is passed on
    // and the count is ignored. Returning false gives the same result as a null from the stub.
    if (reply->err_no == 0 && (count < 0 || count > kMatchEntries)) return false;
    answer.err_no = reply->err_no;
    return true;
  };
  steps.deliver = [=](const CallAnswer&) {
    *matches = reply->return_data;
    // A nullptr passed for after_success becomes an empty std::function, which has to be tested
    // because calling it would throw.
    if (after_success) after_success();
  };
  return RunOperation(context, spec, access_key, steps);
}

}  // namespace

// Fetches one page of mailboxes through a version-4 stub, hence the version flag. The reply is
// kept in a shared buffer, and the caller's list is written only in the deliver step.
extern "C" int T_vomax_get_local_subscriber_list(ThreadData* context, int access_key, const char* last_extension,
                                                 API_MAILBOX_LIST* list) {
  OperationSpec spec = Lookup("get_lcl_sub_list");
  spec.version4_only = true;
  OperationSteps steps;
  steps.check_arguments = [=]() -> int {
    if (list == nullptr || last_extension == nullptr) return ERR_INV_ARG;
    return BoundedLength(last_extension, 11) > 11 ? ERR_INV_ARG : ERR_0;
  };
  auto reply = std::make_shared<get_local_subscriber_list_RESP>();
  steps.call = [=](CallAnswer& answer) {
    get_local_subscriber_list_RQST request{};
    request.access_key = access_key;
    // All eleven places: an extension of eleven characters fills the field.
    std::memcpy(request.last_extension, last_extension, strnlen(last_extension, sizeof request.last_extension));
    if (nim::vomax::api_get_local_subscriber_list_4(&request, reply.get(), context->client) == nullptr) return false;
    // A count beyond the entries the answer holds is a damaged answer.
    if (reply->err_no == 0 && (reply->return_data.nbr_entries < 0 || reply->return_data.nbr_entries > kListEntries)) {
      return false;
    }
    answer.err_no = reply->err_no;
    return true;
  };
  steps.deliver = [=](const CallAnswer&) { *list = reply->return_data; };
  return RunOperation(context, spec, access_key, steps);
}

// Uses the strict style because the result is the subscriber id itself: the id travels in
// return_code, so no output block or deliver step is needed.
extern "C" int T_vomax_get_subscriber_id_by_number(ThreadData* context, int access_key, const char* number) {
  const OperationSpec spec = Lookup("get_sid_by_num", ReturnStyle::kStrict);
  OperationSteps steps;
  steps.check_arguments = [=]() -> int {
    if (!LookupText(number)) return ERR_INV_ARG;
    // One or two characters are a valid argument but too short to match, so "42" yields
    // ERR_NO_ENTRY while an empty text yields ERR_INV_ARG. The call step handles numbers of 3 to
    // 29 characters.
    return std::strlen(number) < 3 ? ERR_NO_ENTRY : ERR_0;
  };
  steps.call = [=](CallAnswer& answer) {
    if (api_log_is_active()) api_log_str(__LINE__, spec.tag, "  number ", number);
    get_subscriber_id_by_number_RQST request{};
    request.access_key = access_key;
    CopyField(request.number, number);
    get_subscriber_id_by_number_RESP reply{};
    if (nim::vomax::api_get_subscriber_id_by_number_1(&request, &reply, context->client) == nullptr) return false;
    answer.err_no = reply.err_no;
    answer.return_code = reply.return_sid;
    return true;
  };
  return RunOperation(context, spec, access_key, steps);
}

// Finds the ids behind a name. The name is logged from the after-success hook, that is, once the
// matches have been copied out.
extern "C" int T_vomax_get_subscriber_id_by_name(ThreadData* context, int access_key, const char* sub_name,
                                                 API_SUBSCRIBER_MATCHES* matches) {
  const OperationSpec spec = Lookup("get_sid_by_nm");
  OperationSteps steps;
  steps.check_arguments = [=]() -> int { return matches == nullptr || !LookupText(sub_name) ? ERR_INV_ARG : ERR_0; };
  return MatchLookup<get_subscriber_id_by_name_RQST, get_subscriber_id_by_name_RESP>(
      context, spec, access_key, matches, steps, &nim::vomax::api_get_subscriber_id_by_name_1,
      [=](get_subscriber_id_by_name_RQST& r) { CopyField(r.sub_name, sub_name); },
      [=] {
        if (api_log_is_active()) api_log_str(__LINE__, spec.tag, "  sub name ", sub_name);
      });
}

// Takes digits only, unlike the search by name, and logs the text while filling the request, so a
// search that fails at the server still leaves it in the log.
extern "C" int T_vomax_get_subscriber_id_by_ttname(ThreadData* context, int access_key, const char* tt_name,
                                                   API_SUBSCRIBER_MATCHES* matches) {
  const OperationSpec spec = Lookup("get_sid_by_tt");
  OperationSteps steps;
  steps.check_arguments = [=]() -> int {
    return matches == nullptr || !LookupText(tt_name) || !AllDigits(tt_name) ? ERR_INV_ARG : ERR_0;
  };
  return MatchLookup<get_subscriber_id_by_ttname_RQST, get_subscriber_id_by_ttname_RESP>(
      context, spec, access_key, matches, steps, &nim::vomax::api_get_subscriber_id_by_ttname_1,
      [=](get_subscriber_id_by_ttname_RQST& r) {
        if (api_log_is_active()) api_log_str(__LINE__, spec.tag, "  tt name ", tt_name);
        CopyField(r.tt_name, tt_name);
      },
      nullptr);
}

// Copies the whole address structure into the request, so the caller's structure must stay valid
// until the call step has run. The stub is a version-4 one, which is why the spec asks for version
// 4.
extern "C" int T_vomax_get_subscriber_id_by_address(ThreadData* context, int access_key,
                                                    const API_RECIPIENT_ADDR* address,
                                                    API_SUBSCRIBER_MATCHES* matches) {
  OperationSpec spec = Lookup("get_sid_by_addr");
  spec.version4_only = true;
  OperationSteps steps;
  steps.check_arguments = [=]() -> int { return matches == nullptr || address == nullptr ? ERR_INV_ARG : ERR_0; };
  return MatchLookup<get_subscriber_id_by_address_RQST, get_subscriber_id_by_address_RESP>(
      context, spec, access_key, matches, steps, &nim::vomax::api_get_subscriber_id_by_address_4,
      [=](get_subscriber_id_by_address_RQST& r) { r.address = *address; }, nullptr);
}

// Fetches one entry by id, ids starting at 1. The server version decides which of two replies is
// filled, and the deliver step repeats the same test, so both must keep the same boundary: from
// version 4 on the reply is copied as it is, below that it is converted.
extern "C" int T_vomax_get_subscriber_directory_entry(ThreadData* context, int access_key, int subscriber_id,
                                                      API_SUBSCRIBER_ENTRY* entry) {
  const OperationSpec spec = Lookup("get_sub_dir");
  OperationSteps steps;
  steps.check_arguments = [=]() -> int { return entry == nullptr || subscriber_id < 1 ? ERR_INV_ARG : ERR_0; };
  auto newest = std::make_shared<get_subscriber_directory_entry_4_RESP>();
  auto older = std::make_shared<get_subscriber_directory_entry_RESP>();
  steps.call = [=](CallAnswer& answer) {
    get_subscriber_directory_entry_RQST request{access_key, subscriber_id};
    if (context->version >= 4) {
      if (nim::vomax::api_get_subscriber_directory_entry_4(&request, newest.get(), context->client) == nullptr) {
        return false;
      }
      answer.err_no = newest->err_no;
    } else {
      if (nim::vomax::api_get_subscriber_directory_entry_1(&request, older.get(), context->client) == nullptr) {
        return false;
      }
      answer.err_no = older->err_no;
    }
    return true;
  };
  steps.deliver = [=](const CallAnswer&) {
    if (context->version >= 4) *entry = newest->return_data;
    else ConvertSubscriberEntry(older->return_data, entry);
  };
  return RunOperation(context, spec, access_key, steps);
}

// Fetches 1 to 25 entries in one request. There is no deliver step: the call step writes the
// caller's block itself, because the content is handed over even when the server reports an error.
extern "C" int T_vomax_get_subscriber_directory_block(ThreadData* context, int access_key, int nbr_in_list,
                                                      const int32_t* subscriber_ids, API_SUBSCRIBER_BLOCK* block) {
  const OperationSpec spec = Lookup("get_sub_dir_blk");
  OperationSteps steps;
  steps.check_arguments = [=]() -> int {
    if (nbr_in_list < 1 || nbr_in_list > kBlockEntries) return ERR_INV_ARG;
    return subscriber_ids == nullptr || block == nullptr ? ERR_INV_ARG : ERR_0;
  };
  steps.call = [=](CallAnswer& answer) {
    get_subscriber_directory_block_RQST request{};
    request.access_key = access_key;
    request.nbr_in_list = nbr_in_list;
    for (int i = 0; i < nbr_in_list; ++i) request.subscriber_ids[i] = subscriber_ids[i];
    // The block holds the answer's content whatever its error number says.
    if (context->version >= 4) {
      auto reply = std::make_unique<get_subscriber_directory_block_4_RESP>();
      if (nim::vomax::api_get_subscriber_directory_block_4(&request, reply.get(), context->client) == nullptr) {
        return false;
      }
      // A count beyond the entries the answer holds is a damaged answer.
      if (!BlockCountHolds(reply->return_data.nbr_subscribers)) return false;
      *block = reply->return_data;
      answer.err_no = reply->err_no;
    } else {
      auto reply = std::make_unique<get_subscriber_directory_block_RESP>();
      if (nim::vomax::api_get_subscriber_directory_block_1(&request, reply.get(), context->client) == nullptr) {
        return false;
      }
      // Checked whatever the error number says, since the count limits the loop below; a count of
      // 26 would read past the end of kOlderEntries.
      if (!BlockCountHolds(reply->return_data.nbr_subscribers)) return false;
      block->nbr_subscribers = reply->return_data.nbr_subscribers;
      const int count = reply->return_data.nbr_subscribers;
      // With a count of 3 this converts sub_entry01 to sub_entry03 into places 0 to 2; later
      // places of the caller's block keep what they held.
      for (int i = 0; i < count; ++i) ConvertSubscriberEntry(reply->return_data.*kOlderEntries[i], &block->sub_entry[i]);
      answer.err_no = reply->err_no;
    }
    return true;
  };
  return RunOperation(context, spec, access_key, steps);
}

extern "C" {
// These lines supply the public forms that take no context. The last list passes the arguments on,
// so it must follow the parameter order; two swapped ints, such as the key and the subscriber id,
// would still compile.
FENNOR_CALLING_FORMS(int, get_local_subscriber_list,
                     (int access_key, const char* last_extension, API_MAILBOX_LIST* list),
                     (access_key, last_extension, list))
FENNOR_CALLING_FORMS(int, get_subscriber_id_by_number, (int access_key, const char* number), (access_key, number))
FENNOR_CALLING_FORMS(int, get_subscriber_id_by_name,
                     (int access_key, const char* sub_name, API_SUBSCRIBER_MATCHES* matches),
                     (access_key, sub_name, matches))
FENNOR_CALLING_FORMS(int, get_subscriber_id_by_ttname,
                     (int access_key, const char* tt_name, API_SUBSCRIBER_MATCHES* matches),
                     (access_key, tt_name, matches))
FENNOR_CALLING_FORMS(int, get_subscriber_id_by_address,
                     (int access_key, const API_RECIPIENT_ADDR* address, API_SUBSCRIBER_MATCHES* matches),
                     (access_key, address, matches))
FENNOR_CALLING_FORMS(int, get_subscriber_directory_entry,
                     (int access_key, int subscriber_id, API_SUBSCRIBER_ENTRY* entry),
                     (access_key, subscriber_id, entry))
FENNOR_CALLING_FORMS(int, get_subscriber_directory_block,
                     (int access_key, int nbr_in_list, const int32_t* subscriber_ids, API_SUBSCRIBER_BLOCK* block),
                     (access_key, nbr_in_list, subscriber_ids, block))
}

/*
 * Fetches message headers, singly or a block at a time, and presents them in the newest layout
 * whatever the server's version. Version 4 and later answer with that layout directly. For older
 * servers a block is built by repeated one-header calls, each result lifted by ConvertOlderHeader.
 * Both paths pass ids through ShownId, which gives them the sign callers expect for the mailbox
 * type. An older block walk also depends on state in the thread's context: API_FIRST_MESSAGE
 * clears the end mark, reaching the end sets it, and API_NEXT_MESSAGE then stops without a call.
 */
#include "messaging/message_headers.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "messaging/api_log.h"
#include "messaging/build_switch.h"
#include "messaging/error_table.h"
#include "messaging/operation_frame.h"
#include "messaging/protocol/vomax_clnt.h"
#include "messaging/subscriber_entry.h"

using namespace nim::fennor;

namespace {

// How many entries WalkHeaders may store in each layout. Neither may exceed the length of the
// matching array in the caller's block, as the walk indexes by them alone.
constexpr int kFullHeaders = 20;
constexpr int kSummaries = 500;
// The recipient kind that names one subscriber.
constexpr char kSubscriberRecipient = 2;

// One formatted text line under the tag.
void LogFormatted(const char* tag, const char* format, int first, int second = 0) {
  // Both numbers are always passed; a format with one conversion ignores the second. Text beyond
  // 127 characters is cut.
  char text[128];
  std::snprintf(text, sizeof text, format, first, second);
  api_log_text(__LINE__, tag, text);
}

bool ValidMailboxType(int mailbox_type) { return mailbox_type >= 0 && mailbox_type <= 5; }
bool NegatedIds(int mailbox_type) { return mailbox_type == 1 || mailbox_type == 2; }
// For mailbox types 1 and 2 an id of 42 is shown as -42; for the other types it stays 42.
int32_t ShownId(int mailbox_type, int32_t msg_id) { return NegatedIds(mailbox_type) ? -msg_id : msg_id; }

// The recipient from an older directory entry; the entry conversion's
// extension and voice-name results are not kept.
void TakeSubscriber(const API_SUBSCRIBER_ENTRY_1& from, API_MSG_RECIPIENT* to) {
  to->recipient_type = from.sub_type;
  to->sid = from.subscriber_id;
  // The conversion writes a complete entry, so a temporary one takes it and only the subscriber
  // part is copied on.
  API_SUBSCRIBER_ENTRY entry{};
  ConvertSubscriberEntry(from, &entry);
  to->recipient = entry.subscriber;
}

// Lifts an older header into the newest layout; mailbox_type is the
// request's. msg_id is the one to show.
void ConvertOlderHeader(const API_MESSAGE_HEADER_1& from, int mailbox_type, int32_t msg_id,
                        API_MESSAGE_HEADER* to) {
  // The target must arrive zeroed: several fields are set only on some paths, and msg_time2 may
  // not be set at all. Both callers clear it first.
  to->msg_id = msg_id;
  to->mailbox_type = from.mailbox_type;
  to->service = from.service;
  to->category = from.category;
  to->privacy = from.privacy;
  to->failure_reason = from.failure_reason;
  std::memcpy(to->annotation, from.annotation, sizeof to->annotation);
  to->audio_sec = from.audio_sec;
  to->fax_pages = from.fax_pages;
  to->text_size = from.text_size;
  to->binary_size = from.binary_size;
  // The older header is not read for this value, so 1 is filled in, as it is in the summaries of
  // WalkHeaders.
  to->primary_media = 1;
  // In mailbox type 0 the recipient field holds the originator, and the two times don't depend on
  // the category. The type asked for decides this, not the one in the header.
  if (mailbox_type == 0) {
    to->recipient.msg_recipient_type = kSubscriberRecipient;
    TakeSubscriber(from.originator, &to->recipient);
    to->msg_time1 = from.del_time;
    to->msg_time2 = from.acc_time;
    return;
  }
  to->recipient.msg_recipient_type = from.recipient.type;
  // Which member of the older recipient is valid depends on its type: a subscriber needs
  // converting, anything else is copied as a delivery list.
  if (from.recipient.type == kSubscriberRecipient) {
    TakeSubscriber(from.recipient.subscriber, &to->recipient);
  } else {
    to->recipient.delivery_list = from.recipient.delivery_list;
  }
  to->msg_time1 = from.orig_time;
  // The second time depends on the category: 4 takes acc_time, 5 del_time, 6 and 7 sch_time. Other
  // categories keep the zero already there.
  switch (from.category) {
    case 4: to->msg_time2 = from.acc_time; break;
    case 5: to->msg_time2 = from.del_time; break;
    case 6:
    case 7: to->msg_time2 = from.sch_time; break;
    default: break;
  }
}

// The older one-header call; false when no answer came.
bool CallOlderHeader(ThreadData* context, int access_key, int mailbox_type, int next_message,
                     get_message_header_RESP* reply) {
  // The older request has no field for a message id. It can only ask for the first header or the
  // next one, so the server keeps the position between calls.
  get_message_header_RQST request{};
  request.access_key = access_key;
  request.mailbox_type = static_cast<char>(mailbox_type);
  request.next_message = static_cast<char>(next_message);
  *reply = get_message_header_RESP{};
  return nim::vomax::api_get_message_header_1(&request, reply, context->client) != nullptr;
}

// The block built from one-header calls on older servers.
bool WalkHeaders(ThreadData* context, int access_key, int mailbox_type, int operation, int header_type, void* block,
                 CallAnswer& answer) {
  const char* tag = "get_hdr_blk";
  // The trace build logs none of the walk.
  const bool log = !kTraceBuild && api_log_is_active();
  // Two views of the caller's one block; header_type decides which array is filled, while the
  // count and overflow are written through the first view in either case.
  auto* full = static_cast<API_MESSAGE_HEADER_BLOCK_4*>(block);
  auto* sums = static_cast<API_MESSAGE_HEADER_BLOCK_SUMS_4*>(block);
  // Only the first call of a fresh walk sends 0; after one header has arrived the flag is 1. With
  // three messages the calls send 0, 1, 1, 1, and the fourth is answered with ERR_NO_MORE.
  int next_message = 0;
  if (operation == API_NEXT_MESSAGE) {
    next_message = 1;
    if (log) api_log_text(__LINE__, tag, "  operation = API_NEXT_MESSAGE");
  } else {
#ifndef FENLIB_XML_TRACE
    context->header_block_done = 0;
#endif
    if (log) api_log_text(__LINE__, tag, "  operation = API_FIRST_MESSAGE");
  }
  const bool summaries = header_type == API_MAX_HEADER_SUMS;
  const int room = summaries ? kSummaries : kFullHeaders;
  if (log) {
    api_log_text(__LINE__, tag, summaries ? "  header_type = API_MAX_HEADER_SUMS" : "  header_type = API_FULL_HEADER");
  }
  // Both block layouts begin with the count and the overflow byte.
  full->nbr_headers = 0;
  full->overflow = 0;
  auto reply = std::make_unique<get_message_header_RESP>();
  int stored = 0;
  int error = 0;
  for (int i = 0; i < room; ++i) {
    if (log) LogFormatted(tag, "  call api_get_message_header_1 o_request.next_message=%d", next_message);
    if (!CallOlderHeader(context, access_key, mailbox_type, next_message, reply.get())) return false;
    error = reply->err_no;
    context->last_error = error;
    if (log) LogFormatted(tag, "  vomax_errno=%d thread_data_ptr->error_no=%d", error, error);
    if (error != 0) break;
    next_message = 1;
    const API_MESSAGE_HEADER_1& h = reply->return_data;
    const int32_t msg_id = ShownId(mailbox_type, h.msg_id);
    if (summaries) {
      sums->header_sum[i] = API_MESSAGE_SUMMARY{msg_id, h.mailbox_type, h.service, h.category, 1};
      sums->header_type = API_MAX_HEADER_SUMS;
    } else {
      full->full_header[i] = API_MESSAGE_HEADER{};
      ConvertOlderHeader(h, mailbox_type, msg_id, &full->full_header[i]);
      full->header_type = API_FULL_HEADER;
    }
    stored = i + 1;
    // Says that the block is full, not that more messages exist: exactly 20 full headers set it
    // too, and the next request then finds none.
    if (stored == room) full->overflow = 1;
  }
  answer.err_no = error;
  // Running out of messages is the normal end: the return code is 0 and err_no keeps ERR_NO_MORE,
  // even when nothing was stored. Other errors give -1.
  if (error != 0 && error != ERR_NO_MORE) {
    answer.return_code = -1;
    return true;
  }
  full->nbr_headers = stored;
#ifndef FENLIB_XML_TRACE
  // Not set when the block filled up first, because the end wasn't seen; the next request still
  // has to ask the server.
  if (error == ERR_NO_MORE) context->header_block_done = 1;
#endif
  answer.return_code = 0;
  return true;
}

// A newest server's block of full headers or summaries through the stub;
// false when no answer came or its count exceeds the block.
template <typename Reply, typename Block, typename Entry, size_t N>
bool CallBlock(Reply* (*stub)(get_message_header_block_RQST*, Reply*, CLIENT*), get_message_header_block_RQST& request,
               CLIENT* client, Entry (Block::*entries)[N], char header_type, int mailbox_type, void* block,
               CallAnswer& answer) {
  // N is deduced from the array member passed in, so the same code serves both layouts with the
  // right limit. The reply holds a whole block and is therefore kept on the heap.
  auto reply = std::make_unique<Reply>();
  if (stub(&request, reply.get(), client) == nullptr) return false;
  answer.err_no = reply->err_no;
  answer.return_code = answer.err_no == 0 ? 0 : -1;
  if (answer.err_no != 0) return true;
  const Block& from = reply->return_data;
  // The count comes from the server and steers the copy into the caller's array, so it is checked
  // before anything is written. A count equal to N is allowed.
  if (from.nbr_headers < 0 || from.nbr_headers > static_cast<int>(N)) return false;
  auto* to = static_cast<Block*>(block);
  to->nbr_headers = from.nbr_headers;
  to->overflow = from.overflow;
  to->header_type = header_type;
  // Copies only the entries in use; the rest of the caller's array keeps its old contents.
  for (int i = 0; i < from.nbr_headers; ++i) {
    (to->*entries)[i] = (from.*entries)[i];
    (to->*entries)[i].msg_id = ShownId(mailbox_type, (from.*entries)[i].msg_id);
  }
  return true;
}

}  // namespace

extern "C" int T_vomax_get_message_header(ThreadData* context, int access_key, int mailbox_type, int message_id,
                                          int msg_order, API_MESSAGE_HEADER* header) {
  OperationSpec spec{"get_msg_hdr"};
  spec.style = ReturnStyle::kStatus;
  OperationSteps steps;
  steps.check_arguments = [=]() -> int {
    // The type is checked as the single byte the request will carry.
    if (header == nullptr || !ValidMailboxType(static_cast<signed char>(mailbox_type))) return ERR_INV_ARG;
    // Ids of mailbox type 0 are shown without negation, so a negative one can't have come from
    // here.
    if (mailbox_type == 0 && message_id < 0) return ERR_INV_ARG;
    if (context->version >= 4 && msg_order != 0 && msg_order != 1) return ERR_INV_ARG;
    return 0;
  };
  // Runs before RunOperation has seen the context, hence the null test. The value is fixed once so
  // that the call and deliver steps agree on which reply was filled.
  const bool newest = context != nullptr && context->version >= 4;
  auto reply4 = std::make_shared<get_message_header_4_RESP>();
  auto reply1 = std::make_shared<get_message_header_RESP>();
  steps.call = [=](CallAnswer& answer) {
    if (newest) {
      get_message_header_4_RQST request{};
      request.access_key = access_key;
      request.mailbox_type = static_cast<char>(mailbox_type);
      request.msg_order = static_cast<char>(msg_order);
      request.message_id = message_id;
      if (nim::vomax::api_get_message_header_4(&request, reply4.get(), context->client) == nullptr) return false;
      answer.err_no = reply4->err_no;
      return true;
    }
    // On older servers the id's value is not sent: 0 asks for the first header and any other value
    // for the one after the server's current position.
    if (!CallOlderHeader(context, access_key, mailbox_type, message_id != 0 ? 1 : 0, reply1.get())) return false;
    answer.err_no = reply1->err_no;
    return true;
  };
  steps.deliver = [=](const CallAnswer&) {
    if (newest) {
      *header = reply4->return_data;
      header->msg_id = ShownId(mailbox_type, header->msg_id);
    } else {
      // ConvertOlderHeader leaves some fields alone, so the caller's old contents must be cleared
      // first.
      std::memset(header, 0, sizeof *header);
      ConvertOlderHeader(reply1->return_data, mailbox_type, ShownId(mailbox_type, reply1->return_data.msg_id),
                         header);
    }
    if (api_log_is_active()) api_log_int(__LINE__, spec.tag, "  msg_id ", header->msg_id);
  };
  return RunOperation(context, spec, access_key, steps);
}

extern "C" int T_vomax_get_message_header_block(ThreadData* context, int access_key, int mailbox_type, int operation,
                                                int msg_order, int header_type, void* block) {
  OperationSpec spec{"get_hdr_blk"};
  OperationSteps steps;
  steps.check_arguments = [=]() -> int {
    if (!kTraceBuild && api_log_is_active()) {
      LogFormatted(spec.tag, "  fenlib_server_version < 4 (=%d)", static_cast<int>(context->version));
    }
    if (block == nullptr || !ValidMailboxType(static_cast<signed char>(mailbox_type))) return ERR_INV_ARG;
    if (operation != API_FIRST_MESSAGE && operation != API_NEXT_MESSAGE) return ERR_INV_ARG;
    // Checked for each server version, although the walk on older servers doesn't use it.
    if (msg_order != 0 && msg_order != 1) return ERR_INV_ARG;
    if (header_type != API_FULL_HEADER && header_type != API_MAX_HEADER_SUMS) return ERR_INV_ARG;
#ifndef FENLIB_XML_TRACE
    // The walk of an older server that met the end goes no further (the
    // trace build keeps no such memory and asks the server again).
    if (context->version < 4 && operation == API_NEXT_MESSAGE && context->header_block_done != 0) return ERR_NO_MORE;
#endif
    return 0;
  };
  steps.call = [=](CallAnswer& answer) {
    if (context->version < 4) return WalkHeaders(context, access_key, mailbox_type, operation, header_type, block, answer);
    auto* full = static_cast<API_MESSAGE_HEADER_BLOCK_4*>(block);
    // Cleared before the call so that the block reads as empty if the server refuses or doesn't
    // answer. Writing through the full layout also serves summaries, since both begin alike.
    full->nbr_headers = 0;
    full->overflow = 0;
    get_message_header_block_RQST request{};
    request.access_key = access_key;
    request.mailbox_type = static_cast<char>(mailbox_type);
    request.operation = static_cast<char>(operation);
    request.msg_order = static_cast<char>(msg_order);
    // The stub, the entry array and the type tag have to belong to the same layout; CallBlock
    // casts the caller's pointer to it.
    if (header_type == API_FULL_HEADER) {
      return CallBlock(nim::vomax::api_get_message_header_block_4, request, context->client,
                       &API_MESSAGE_HEADER_BLOCK_4::full_header, API_FULL_HEADER, mailbox_type, block, answer);
    }
    return CallBlock(nim::vomax::api_get_message_header_block_sums_4, request, context->client,
                     &API_MESSAGE_HEADER_BLOCK_SUMS_4::header_sum, API_MAX_HEADER_SUMS, mailbox_type, block, answer);
  };
  return RunOperation(context, spec, access_key, steps);
}

extern "C" {
// As with the delivery calls, the typed list and the list of names must stay in the same order.
FENNOR_CALLING_FORMS(int, get_message_header,
                     (int access_key, int mailbox_type, int message_id, int msg_order, API_MESSAGE_HEADER* header),
                     (access_key, mailbox_type, message_id, msg_order, header))
FENNOR_CALLING_FORMS(int, get_message_header_block,
                     (int access_key, int mailbox_type, int operation, int msg_order, int header_type, void* block),
                     (access_key, mailbox_type, operation, msg_order, header_type, block))
}

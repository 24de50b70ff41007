/*
 * Runs four subscriber operations against the messaging server: reading the greeting map, and
 * installing a greeting, a voiced name or a message component. A T_ function bundles an argument
 * check and a server call into closures and hands them to the shared operation runner, with the
 * access key and the caller's context. The call closure fills a request, sends it over
 * context->client and leaves the server's error number in the answer. For servers of version 1 and
 * 2 the message component goes into a local delivery draft instead of over the wire.
 */
#include "messaging/greetings.h"

#include <memory>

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
// Older servers deliver a draft whose operation 0 means "none": the
// installation's operation 0 is kept as 3.
constexpr uint8_t kDraftOperationForZero = 3;

}  // namespace

// The call step fills the reply and the deliver step copies it to the caller. Both closures
// capture by value, so the reply sits behind a shared pointer: they then work on the same object,
// which lives as long as either closure does.
extern "C" int T_vomax_get_greeting_map(ThreadData* context, int access_key,
                                        API_SUBSCRIBER_GREETING_MAP_4* greeting_map) {
  OperationSpec spec{"get_grtg_map"};
  spec.style = ReturnStyle::kStatus;
  OperationSteps steps;
  steps.check_arguments = [=]() -> int { return greeting_map == nullptr ? ERR_INV_ARG : 0; };
  auto reply = std::make_shared<get_greeting_map_RESP>();
  steps.call = [=](CallAnswer& answer) {
    get_greeting_map_RQST request{access_key};
    // The RPC stub answers null when the exchange itself failed, so the reply holds nothing
    // usable. Returning false keeps that apart from an error the server reported, which travels in
    // err_no.
    if (nim::vomax::api_get_greeting_map_1(&request, reply.get(), context->client) == nullptr) return false;
    answer.err_no = reply->err_no;
    return true;
  };
  steps.deliver = [=](const CallAnswer&) { *greeting_map = reply->return_data; };
  return RunOperation(context, spec, access_key, steps);
}

extern "C" int T_vomax_install_greeting(ThreadData* context, int access_key, int greeting_nbr,
                                        const char* annotation) {
  const char* tag = "inst_greet";
  return RunPlainOperation(
      context, tag, access_key,
      [=]() -> int {
        if (greeting_nbr < 1 || greeting_nbr > 9) return ERR_INV_ARG;
        // The bound equals the longest text allowed: 63 characters pass, 64 give a length above 63
        // and ERR_INV_ARG. Null skips the test, because the annotation is optional.
        if (annotation != nullptr && BoundedLength(annotation, kAnnotationCharacters) > kAnnotationCharacters) {
          return ERR_INV_ARG;
        }
        return 0;
      },
      [=](CallAnswer& answer) {
        // The empty braces zero the request, so annotation bytes that the copy below leaves alone
        // do not carry stack contents to the server.
        install_greeting_RQST request{};
        request.access_key = access_key;
        request.greeting_nbr = greeting_nbr;
        CopyField(request.annotation, annotation);
        if (api_log_is_active()) {
          api_log_int(__LINE__, tag, "  greeting num ", greeting_nbr);
          api_log_str(__LINE__, tag, "  annotation   ", request.annotation);
        }
        return CallPlain(nim::vomax::api_install_greeting_1, request, context->client, answer);
      });
}

// Subscriber numbers start at 1 here; zero and negative values end in ERR_INV_ARG.
extern "C" int T_vomax_install_name(ThreadData* context, int access_key, int subscriber_id) {
  return RunPlainOperation(
      context, "inst_name", access_key, [=]() -> int { return subscriber_id > 0 ? 0 : ERR_INV_ARG; },
      [=](CallAnswer& answer) {
        return CallPlain(nim::vomax::api_install_name_1, install_name_RQST{access_key, subscriber_id},
                         context->client, answer);
      });
}

extern "C" int T_vomax_install_message_component(ThreadData* context, int access_key, int msg_id, int component,
                                                 int operation) {
  OperationSpec spec{"inst_msg_comp"};
  spec.style = ReturnStyle::kStrict;
  OperationSteps steps;
  steps.check_arguments = [=]() -> int {
    if (component < 1 || component > 4) return ERR_INV_ARG;
    if (operation < 0 || operation > 2) return ERR_INV_ARG;
    // Just 0 is refused as a message id; negative ids pass.
    return msg_id == 0 ? ERR_INV_ARG : 0;
  };
  steps.call = [=](CallAnswer& answer) {
    if (api_log_is_active()) {
      api_log_int(__LINE__, spec.tag, "  msg_id ", msg_id);
      api_log_int2(__LINE__, spec.tag, "  component  operation ", component, operation);
    }
    if (context->version <= 2) {
      // Nothing to send: the delivery to this server takes the draft.
      const uint8_t kept = operation == 0 ? kDraftOperationForZero : static_cast<uint8_t>(operation);
      // The draft is kept under the access key, and the component number is not part of it.
      // Operation 0 is stored as 3, while 1 and 2 stay as they are.
      set_draft_component(access_key, msg_id, kept);
      answer = CallAnswer{};
      return true;
    }
    // The argument check has limited component to 1 to 4 and operation to 0 to 2, so narrowing
    // them to char loses nothing.
    install_message_component_RQST request{access_key, msg_id, static_cast<char>(component),
                                           static_cast<char>(operation)};
    return CallPlain(nim::vomax::api_install_message_component_4, request, context->client, answer);
  };
  return RunOperation(context, spec, access_key, steps);
}

extern "C" {
// The parameters appear twice, with types and as bare names. Keep both lists in the order of the
// T_ function: two swapped ints would still compile.
FENNOR_CALLING_FORMS(int, get_greeting_map, (int access_key, API_SUBSCRIBER_GREETING_MAP_4* greeting_map),
                     (access_key, greeting_map))
FENNOR_CALLING_FORMS(int, install_greeting, (int access_key, int greeting_nbr, const char* annotation),
                     (access_key, greeting_nbr, annotation))
FENNOR_CALLING_FORMS(int, install_name, (int access_key, int subscriber_id), (access_key, subscriber_id))
FENNOR_CALLING_FORMS(int, install_message_component, (int access_key, int msg_id, int component, int operation),
                     (access_key, msg_id, component, operation))
}

/*
 * Plays, records and transfers over a voice port by remote calls made under an access key. Most
 * operations hand RunPlainOperation a tag, an argument check and a call step, and some add a step
 * that logs. The call step builds the request and passes it with its stub to CallPlain, which
 * fills the CallAnswer. The protocol version in the context changes the path in two places:
 * playing with a pause is put together from several calls on older servers, and the retrieve
 * operations choose between two reply types.
 */
#include "messaging/voice_port.h"

#include "messaging/access_keys.h"
#include "messaging/api_log.h"
#include "messaging/error_table.h"
#include "messaging/operation_frame.h"
#include "messaging/protocol/vomax_clnt.h"
#include "messaging/small_operations.h"
#include "messaging/text_rules.h"

using namespace nim::fennor;
using nim::vomax::api_change_play_position_1;
using nim::vomax::api_play_message_1;
using nim::vomax::api_stop_play_1;

namespace {

// A voice port is connected to up to 60 dial characters, while a transfer takes at most 10 digits.
constexpr size_t kDestinationLength = 60;
constexpr size_t kTransferLength = 10;
// The position change that puts a message back to its start.
constexpr int kBackToStart = -9999;

// Fills the check's place in operations that accept their arguments as they are; 0 means nothing
// to object to.
int NoCheck() { return 0; }

// Shared by deleting and retrieving, so both accept the same greetings: 0 and 10 are refused.
bool ValidGreeting(int greeting_nbr) { return greeting_nbr >= 1 && greeting_nbr <= 9; }

// Older servers have no pause: play, then stop at once, and for a message
// other than the last one played under the key go back to its start.
bool PlayWithoutPause(ThreadData* context, int access_key, int msg_id, int pause, CallAnswer& answer) {
  CLIENT* client = context->client;
  // Noted before the play and also without a pause, so that a later call has something to compare
  // with. After message 7, playing 7 with a pause gives play and stop, and playing 8 with a pause
  // gives play, stop and a move of -9999.
  const bool same = note_play_message(access_key, msg_id);
  // Two kinds of failure are kept apart throughout: false means the call brought no answer, while
  // true with a nonzero err_no means the server answered with an error. Either one ends the
  // sequence.
  if (!CallPlain(api_play_message_1, play_message_RQST{access_key, msg_id}, client, answer)) return false;
  // Without a pause the play itself is the whole operation, and after a server error there is
  // nothing to stop.
  if (pause == 0 || answer.err_no != 0) return true;
  if (!CallPlain(api_stop_play_1, stop_play_RQST{access_key}, client, answer)) return false;
  // A message played twice in a row keeps the position where it was stopped; only a different one
  // is put back to its start.
  if (same || answer.err_no != 0) return true;
  // Each answer is the context's last error; a lost login ends the steps.
  return CallPlain(api_change_play_position_1, change_play_position_RQST{access_key, kBackToStart}, client, answer);
}

}  // namespace

extern "C" int T_vomax_connect_voice_port(ThreadData* context, int access_key, const char* destination) {
  const char* tag = "connect_vp";
  return RunPlainOperation(
      context, tag, access_key,
      [=]() -> int {
        // The length test comes first, so AllDialCharacters runs only on a text of 1 to 60
        // characters.
        if (!HasLength(destination, 1, kDestinationLength) || !AllDialCharacters(destination)) return ERR_INV_ARG;
        return 0;
      },
      [=](CallAnswer& answer) {
        // Logged inside the call step, where the destination has already passed its check.
        if (api_log_is_active()) api_log_str(__LINE__, tag, "  destination ", destination);
        connect_voice_port_RQST request{};
        request.access_key = access_key;
        CopyField(request.destination_nbr, destination);
        return CallPlain(nim::vomax::api_connect_voice_port_1, request, context->client, answer);
      });
}

// The request holds the key alone, so the key is what tells the server which port to release.
extern "C" int T_vomax_disconnect_voice_port(ThreadData* context, int access_key) {
  return RunPlainOperation(context, "discon_vp", access_key, NoCheck, [=](CallAnswer& answer) {
    return CallPlain(nim::vomax::api_disconnect_voice_port_1, disconnect_voice_port_RQST{access_key}, context->client,
                     answer);
  });
}

// The move is signed and only 0, which would move nothing, is refused. A caller can pass -9999
// itself and gets the same return to the start that PlayWithoutPause uses.
extern "C" int T_vomax_change_play_position(ThreadData* context, int access_key, int delta) {
  return RunPlainOperation(
      context, "chg_play_pos", access_key, [=]() -> int { return delta == 0 ? ERR_INV_ARG : 0; },
      [=](CallAnswer& answer) {
        return CallPlain(api_change_play_position_1, change_play_position_RQST{access_key, delta}, context->client,
                         answer);
      });
}

// A rate of 0 is accepted and there is no upper limit here; larger values are left to the server's
// answer.
extern "C" int T_vomax_change_play_speed(ThreadData* context, int access_key, int play_rate) {
  return RunPlainOperation(
      context, "chg_play_spd", access_key, [=]() -> int { return play_rate < 0 ? ERR_INV_ARG : 0; },
      [=](CallAnswer& answer) {
        return CallPlain(nim::vomax::api_change_play_speed_1, change_play_speed_RQST{access_key, play_rate},
                         context->client, answer);
      });
}

// The volume goes out unchecked, negative values included, so an unsuitable one shows only in the
// server's answer.
extern "C" int T_vomax_change_play_volume(ThreadData* context, int access_key, int volume) {
  return RunPlainOperation(context, "chg_play_vol", access_key, NoCheck, [=](CallAnswer& answer) {
    return CallPlain(nim::vomax::api_change_play_volume_1, change_play_volume_RQST{access_key, volume},
                     context->client, answer);
  });
}

// The greeting number is checked before the request is built, so a number outside 1 to 9 ends in
// ERR_INV_ARG.
extern "C" int T_vomax_delete_greeting(ThreadData* context, int access_key, int greeting_nbr) {
  const char* tag = "del_greet";
  return RunPlainOperation(
      context, tag, access_key, [=]() -> int { return ValidGreeting(greeting_nbr) ? 0 : ERR_INV_ARG; },
      [=](CallAnswer& answer) {
        if (api_log_is_active()) api_log_int(__LINE__, tag, "  greeting_nbr ", greeting_nbr);
        return CallPlain(nim::vomax::api_delete_greeting_1, delete_greeting_RQST{access_key, greeting_nbr},
                         context->client, answer);
      });
}

// pause is compared as a whole int, so 256 is refused and not taken for 0. msg_id has no check
// here.
extern "C" int T_vomax_play_message(ThreadData* context, int access_key, int msg_id, int pause) {
  const char* tag = "play_msg";
  return RunPlainOperation(
      context, tag, access_key, [=]() -> int { return pause == 0 || pause == 1 ? 0 : ERR_INV_ARG; },
      [=](CallAnswer& answer) {
        if (api_log_is_active()) api_log_int2(__LINE__, tag, "  msg_id  pause ", msg_id, pause);
        // Up to version 3 the pause is imitated with as many as three calls. From version 4 it
        // travels in the play request, and note_play_message is not called on that path.
        if (context->version <= 3) return PlayWithoutPause(context, access_key, msg_id, pause, answer);
        // The narrowing loses nothing, as the check lets only 0 and 1 through.
        play_message_4_RQST request{access_key, msg_id, static_cast<char>(pause)};
        return CallPlain(nim::vomax::api_play_message_4, request, context->client, answer);
      });
}

extern "C" int T_vomax_play_prompt(ThreadData* context, int access_key) {
  return RunPlainOperation(context, "play_prompt", access_key, NoCheck, [=](CallAnswer& answer) {
    return CallPlain(nim::vomax::api_play_prompt_1, play_prompt_RQST{access_key}, context->client, answer);
  });
}

// Neither starting nor stopping a recording names it; both send the key alone, so they must be
// called with the same key to belong together.
extern "C" int T_vomax_start_record(ThreadData* context, int access_key) {
  return RunPlainOperation(context, "start_rec", access_key, NoCheck, [=](CallAnswer& answer) {
    return CallPlain(nim::vomax::api_start_record_1, start_record_RQST{access_key}, context->client, answer);
  });
}

// Uses RunOperation directly because it has to switch logging off in the spec, which
// RunPlainOperation gives no way to do. It sets no check step, as the key is its only argument.
extern "C" int T_vomax_stop_play(ThreadData* context, int access_key) {
  OperationSpec spec{"stop_play"};
  spec.logged = false;
  OperationSteps steps;
  steps.call = [=](CallAnswer& answer) {
    return CallPlain(api_stop_play_1, stop_play_RQST{access_key}, context->client, answer);
  };
  return RunOperation(context, spec, access_key, steps);
}

extern "C" int T_vomax_stop_record(ThreadData* context, int access_key) {
  return RunPlainOperation(context, "stop_rec", access_key, NoCheck, [=](CallAnswer& answer) {
    return CallPlain(nim::vomax::api_stop_record_1, stop_record_RQST{access_key}, context->client, answer);
  });
}

namespace {

// The retrieve answers of version 2 and above carry the size; version 1's
// do not, and the caller is told 0.
template <typename Request, typename Reply1, typename Reply2>
bool CallWithSize(Reply1* (*stub1)(Request*, Reply1*, CLIENT*), Reply2* (*stub2)(Request*, Reply2*, CLIENT*),
                  Request request, ThreadData* context, int* size, CallAnswer& answer) {
  // Only version 1 takes the first stub; any other version takes the second, whose reply type has
  // a size.
  if (context->version == 1) {
    // On failure the caller's size is left as it was; it is set to 0 only once an answer has come.
    if (!CallPlain(stub1, request, context->client, answer)) return false;
    if (size != nullptr) *size = 0;
    return true;
  }
  // The stub is called directly because CallPlain passes back only the CallAnswer, and the size
  // would be lost with the reply. The error and return code therefore have to be copied by hand.
  Reply2 reply{};
  if (stub2(&request, &reply, context->client) == nullptr) return false;
  answer.err_no = reply.err_no;
  answer.return_code = reply.return_code;
  // The caller may pass null when the size is of no interest. Otherwise it is stored even if
  // err_no reports an error, so the caller should look at the result first.
  if (size != nullptr) *size = reply.size;
  return true;
}

}  // namespace

// Both stubs take the same request type, which lets one request be built before the version is
// known.
extern "C" int T_vomax_retrieve_greeting(ThreadData* context, int access_key, int greeting_nbr, int* size) {
  const char* tag = "rtrv_greet";
  return RunPlainOperation(
      context, tag, access_key, [=]() -> int { return ValidGreeting(greeting_nbr) ? 0 : ERR_INV_ARG; },
      [=](CallAnswer& answer) {
        return CallWithSize(nim::vomax::api_retrieve_greeting_1, nim::vomax::api_retrieve_greeting_2,
                            retrieve_greeting_RQST{access_key, greeting_nbr}, context, size, answer);
      },
      [=] { api_log_int(__LINE__, tag, "  greeting number ", greeting_nbr); });
}

// The subscriber must be above 0 and prompt exactly 0 or 1, so its narrowing to a char in the
// request keeps the value.
extern "C" int T_vomax_retrieve_name(ThreadData* context, int access_key, int subscriber_id, int prompt, int* size) {
  return RunPlainOperation(
      context, "rtrv_name", access_key,
      [=]() -> int { return subscriber_id > 0 && (prompt == 0 || prompt == 1) ? 0 : ERR_INV_ARG; },
      [=](CallAnswer& answer) {
        retrieve_name_RQST request{access_key, subscriber_id, static_cast<char>(prompt)};
        return CallWithSize(nim::vomax::api_retrieve_name_1, nim::vomax::api_retrieve_name_2, request, context, size,
                            answer);
      });
}

extern "C" int T_vomax_transfer(ThreadData* context, int access_key, const char* destination) {
  const char* tag = "transfer";
  return RunPlainOperation(
      context, tag, access_key,
      [=]() -> int {
        // Stricter than connecting a port: digits only, and at most 10 of them. The short-circuit
        // keeps AllDigits from running on a text of the wrong length.
        return HasLength(destination, 1, kTransferLength) && AllDigits(destination) ? 0 : ERR_INV_ARG;
      },
      [=](CallAnswer& answer) {
        transfer_RQST request{};
        request.access_key = access_key;
        CopyField(request.transfer_destination, destination);
        return CallPlain(nim::vomax::api_transfer_1, request, context->client, answer);
      },
      [=] { api_log_str(__LINE__, tag, "  xfer dest ", destination); });
}

extern "C" {
// The generated forms take the same arguments as the T_ functions, less the context. An operation
// added above needs its entry here as well, with the names in both lists in the same order, to be
// callable without a ThreadData.
FENNOR_CALLING_FORMS(int, connect_voice_port, (int access_key, const char* destination), (access_key, destination))
FENNOR_CALLING_FORMS(int, disconnect_voice_port, (int access_key), (access_key))
FENNOR_CALLING_FORMS(int, change_play_position, (int access_key, int delta), (access_key, delta))
FENNOR_CALLING_FORMS(int, change_play_speed, (int access_key, int play_rate), (access_key, play_rate))
FENNOR_CALLING_FORMS(int, change_play_volume, (int access_key, int volume), (access_key, volume))
FENNOR_CALLING_FORMS(int, delete_greeting, (int access_key, int greeting_nbr), (access_key, greeting_nbr))
FENNOR_CALLING_FORMS(int, play_message, (int access_key, int msg_id, int pause), (access_key, msg_id, pause))
FENNOR_CALLING_FORMS(int, play_prompt, (int access_key), (access_key))
FENNOR_CALLING_FORMS(int, start_record, (int access_key), (access_key))
FENNOR_CALLING_FORMS(int, stop_play, (int access_key), (access_key))
FENNOR_CALLING_FORMS(int, stop_record, (int access_key), (access_key))
FENNOR_CALLING_FORMS(int, retrieve_greeting, (int access_key, int greeting_nbr, int* size),
                     (access_key, greeting_nbr, size))
FENNOR_CALLING_FORMS(int, retrieve_name, (int access_key, int subscriber_id, int prompt, int* size),
                     (access_key, subscriber_id, prompt, size))
FENNOR_CALLING_FORMS(int, transfer, (int access_key, const char* destination), (access_key, destination))
}

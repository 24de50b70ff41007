/*
 * Checks a conversion request and then takes one of three paths: a copy when both formats are
 * equal, the local codec, or the server. The server path asks whether the pair can be converted,
 * sends the whole source and then fetches the result, all over the connection held in the context.
 * The helpers leave their error in the context's last error and return -1, which the entry point
 * passes on through FailOperation. Argument checks come before file or server work, so a refused
 * request leaves the target alone.
 */
#include "messaging/convert_format.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "messaging/access_keys.h"
#include "messaging/api_log.h"
#include "messaging/build_switch.h"
#include "messaging/conversion_target.h"
#include "messaging/error_table.h"
#include "messaging/local_conversion.h"
#include "messaging/operation_frame.h"
#include "messaging/protocol/vomax_clnt.h"

using namespace nim::fennor;

namespace {

constexpr const char* kTag = "cvt_fmt_str";
// The transfer unit in both directions; a block shorter than this marks the end. A source of 20000
// bytes goes as 8192, 8192 and 3616, and one of 16384 as two full blocks and an empty one.
constexpr int kBlockBytes = 8192;
// The server counts what it sends back in blocks of this size.
constexpr int kServerBlockBytes = 4096;

// The trace build refuses format 13 as well.
bool FormatAccepted(int format) {
  if (kTraceBuild && format == 13) return false;
  // 16 lies between the accepted values and is refused.
  return (format >= 1 && format <= 15) || format == 17;
}

// Without a callback this does nothing and answers 0. The two transfer loops below ignore the
// answer, so a callback cannot stop a server conversion. The total is narrowed to int for the
// callback.
int Report(FenlibConvertCallback callback, void* user, int phase, long total, bool last) {
  return callback == nullptr ? 0 : callback(user, phase, static_cast<int>(total), last ? 1 : 0, nullptr, 0);
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A server answer: err_no becomes the last error and "not logged in"
// forgets the key. True when the answer carries no error.
bool TakeServerError(ThreadData* context, int32_t key, int err_no) {
  // Stored on success too, so a good answer clears the error of an earlier call.
  context->last_error = err_no;
  if (err_no == ERR_NO_LOGIN) forget_access_key(key);
  return err_no == ERR_0;
}

// Sends the source in blocks (procedure 58). 0 when every block went; a
// nonzero server return code; or -1 with the last error set.
int SendSource(ThreadData* context, int32_t key, int mode, const char* source, int source_format, int target_format,
               void* user, FenlibConvertCallback callback) {
  File in(std::fopen(source, "rb"));
  if (!in) {
    context->last_error = ERR_CLIENT_SYSTEM;
    return -1;
  }
  // One request is reused for the whole file and kept on the heap, since it holds a full data
  // block.
  auto request = std::make_unique<convert_format_send_RQST>();
  long sent = 0;
  for (bool first = true;; first = false) {
    // Clears the previous block, so that a short last block is not followed by old file data.
    std::memset(request.get(), 0, sizeof *request);
    const size_t got = std::fread(request->file_data, 1, kBlockBytes, in.get());
    // A short read means either the end of the file or a failure. Without this test a read error
    // would pass for the last block and the server would convert a truncated source.
    if (got < static_cast<size_t>(kBlockBytes) && std::ferror(in.get())) {
      context->last_error = ERR_CLIENT_SYSTEM;
      return -1;
    }
    request->access_key = key;
    request->convert_location = static_cast<char>(mode);
    request->first_block = first ? 1 : 0;
    request->input_format = static_cast<char>(source_format);
    request->output_format = static_cast<char>(target_format);
    // The request carries no end mark of its own: a count below 8192, zero included, is what tells
    // the last block apart.
    request->nbr_bytes = static_cast<int32_t>(got);
    convert_format_send_RESP reply{};
    const convert_format_send_RESP* answer = nim::vomax::api_convert_format_send_4(request.get(), &reply, context->client);
    if (answer == nullptr) {
      context->last_error = ERR_COMM_FAIL;
      return -1;
    }
    sent += static_cast<long>(got);
    const bool last = got < static_cast<size_t>(kBlockBytes);
    Report(callback, user, 1, sent, last);
    // Must come before the return code is looked at: the caller reads the last error to decide
    // whether a nonzero return code is a failure or a result.
    const bool clean = TakeServerError(context, key, answer->err_no);
    if (answer->return_code != 0) return answer->return_code;
    if (!clean) return -1;
    if (last) return 0;
  }
}

// Receives the result (procedure 59) beside the target and renames it
// there when whole; a failure leaves the target as it was. 0, or -1 with the last error set.
int ReceiveTarget(ThreadData* context, int32_t key, const char* target, void* user, FenlibConvertCallback callback) {
  ConversionTarget output(target);
  std::FILE* out = output.Open();
  if (out == nullptr) {
    context->last_error = ERR_CLIENT_SYSTEM;
    return -1;
  }
  // Removes the partial file, records the error and yields the -1 to return, so each failure
  // inside the loop leaves the same state.
  auto fail = [&](int error) {
    output.Abandon();
    context->last_error = error;
    return -1;
  };
  auto reply = std::make_unique<convert_format_recv_RESP>();
  long received = 0;
  for (int32_t block = 0;;) {
    convert_format_recv_RQST request{};
    request.access_key = key;
    // Numbers start at 1 and count the server's 4096-byte blocks, not the answers received.
    request.blk_nbr = block + 1;
    std::memset(reply.get(), 0, sizeof *reply);
    const convert_format_recv_RESP* answer = nim::vomax::api_convert_format_recv_4(&request, reply.get(), context->client);
    if (answer == nullptr) return fail(ERR_COMM_FAIL);
    if (!TakeServerError(context, key, answer->err_no)) return fail(answer->err_no);
    // The data field holds 8192 bytes: a count outside it is a damaged answer.
    const int32_t count = answer->nbr_bytes;
    if (count < 0 || count > kBlockBytes) return fail(ERR_COMM_FAIL);
    // A short write counts as a failure, so a full disk cannot lead to a truncated target being
    // renamed into place.
    if (count > 0 && std::fwrite(answer->return_data, 1, static_cast<size_t>(count), out) != static_cast<size_t>(count)) {
      return fail(ERR_CLIENT_SYSTEM);
    }
    received += count;
    const bool last = count < kBlockBytes;
    Report(callback, user, 4, received, last);
    // Rounds the count up to whole server blocks: 8192 bytes give 8191 / 4096 + 1 = 2, so full
    // answers are asked for as blocks 1, 3, 5 and so on. Adding 1 instead would fetch the second
    // half of each answer again.
    block += (count - 1) / kServerBlockBytes + 1;
    if (last) break;
  }
  // Commit removes its own file when it fails, so the fail helper is not needed here.
  if (!output.Commit()) {
    context->last_error = ERR_CLIENT_SYSTEM;
    return -1;
  }
  context->last_error = ERR_0;
  return 0;
}

}  // namespace

extern "C" int T_vomax_convert_format_streamed(ThreadData* context, int access_key, int mode, const char* source_file,
                                               int source_format, const char* target_file, int target_format,
                                               void* user_data, FenlibConvertCallback callback) {
  api_log_open_mailslot();
  if (api_log_is_active()) {
    api_log_text(__LINE__, kTag, "enter");
    api_log_int2(__LINE__, kTag, "mode, key", mode, access_key);
    api_log_int2(__LINE__, kTag, "formats", source_format, target_format);
  }
  // Has to precede the checks below, which read the context's fields.
  if (context == nullptr) return FailOperation(nullptr, kTag, ERR_0);
  if (kTraceBuild) {
    // Every mode, the local one too, needs a connection and a key that is
    // not negative; only the others look the key up.
    if (context->client == nullptr) return FailOperation(context, kTag, ERR_NOT_CONN);
    if (mode == 1 && context->version < 4) return FailOperation(context, kTag, ERR_NO_SUPPORT);
    if (access_key < 0 || (access_key == 0 && mode != 2)) return FailOperation(context, kTag, ERR_INV_ARG);
    if (mode != 2 && check_access_key(access_key) != 0) return FailOperation(context, kTag, ERR_ACC_PERM);
  } else if (mode != 2) {
    if (context->client == nullptr) return FailOperation(context, kTag, ERR_NOT_CONN);
    if (mode == 1 && context->version < 4) return FailOperation(context, kTag, ERR_NO_SUPPORT);
    if (access_key <= 0) return FailOperation(context, kTag, ERR_INV_ARG);
    if (check_access_key(access_key) != 0) return FailOperation(context, kTag, ERR_ACC_PERM);
  }
  if (source_file == nullptr || source_file[0] == '\0' || target_file == nullptr || target_file[0] == '\0') {
    return FailOperation(context, kTag, ERR_INV_FILE);
  }
  // Comes after the connection and key checks, so an unknown mode such as 7 without a connection
  // is reported as ERR_NOT_CONN, not as ERR_INV_ARG.
  if (mode < 1 || mode > 3) return FailOperation(context, kTag, ERR_INV_ARG);
  // Whatever the mode, the target would replace the source it is made from.
  if (SameFile(source_file, target_file)) return FailOperation(context, kTag, ERR_INV_FILE);
  if (!FormatAccepted(source_format) || !FormatAccepted(target_format)) {
    return FailOperation(context, kTag, ERR_NO_SUPPORT);
  }
  // Equal formats need no codec: the file is copied here whatever the mode, and even mode 1 makes
  // no server call.
  if (source_format == target_format) {
    const int error = copy_voice_file(source_file, source_format, target_file, user_data, callback);
    if (error != ERR_0) return FailOperation(context, kTag, error);
    context->last_error = ERR_0;
    return SucceedOperation(kTag, 0);
  }

  bool local = mode == 2;
  if (!local) {
    convert_format_test_RQST request{};
    request.input_format = static_cast<char>(source_format);
    request.output_format = static_cast<char>(target_format);
    request.convert_location = static_cast<char>(mode);
    convert_format_test_RESP reply{};
    const convert_format_test_RESP* answer = nim::vomax::api_convert_format_test_4(&request, &reply, context->client);
    if (answer == nullptr) return FailOperation(context, kTag, ERR_COMM_FAIL);
    // Mode 3 takes this refusal as the signal to convert locally, and it is not stored as the last
    // error. In mode 1 the same answer goes to the branch below and fails the operation. Any other
    // error fails both modes, so a lost login does not turn into a local conversion.
    if (answer->err_no == ERR_NO_SUPPORT && mode == 3) {
      local = true;
    } else if (!TakeServerError(context, access_key, answer->err_no)) {
      return FailOperation(context, kTag, answer->err_no);
    }
  }
  if (local) {
    const int error = convert_file_locally(source_file, source_format, target_file, target_format, user_data, callback);
    if (error != ERR_0) return FailOperation(context, kTag, error);
    context->last_error = ERR_0;
    return SucceedOperation(kTag, 0);
  }

  const int sent = SendSource(context, access_key, mode, source_file, source_format, target_format, user_data, callback);
  // -1 is SendSource's own failure, with the reason already in the context.
  if (sent == -1) return FailOperation(context, kTag, context->last_error);
  if (sent != 0) {
    // The server ended the conversion with its own code.
    if (context->last_error != ERR_0) return FailOperation(context, kTag, context->last_error);
    // With no error recorded, the server's code is handed to the caller as the result, and no
    // target is fetched or created.
    return SucceedOperation(kTag, sent);
  }
  if (ReceiveTarget(context, access_key, target_file, user_data, callback) != 0) {
    return FailOperation(context, kTag, context->last_error);
  }
  return SucceedOperation(kTag, 0);
}

// The same conversion without progress reports: the null callback makes Report do nothing.
extern "C" int T_vomax_convert_format(ThreadData* context, int access_key, int mode, const char* source_file,
                                      int source_format, const char* target_file, int target_format) {
  return T_vomax_convert_format_streamed(context, access_key, mode, source_file, source_format, target_file,
                                         target_format, nullptr, nullptr);
}

extern "C" {
FENNOR_CALLING_FORMS(int, convert_format_streamed,
                     (int access_key, int mode, const char* source_file, int source_format, const char* target_file,
                      int target_format, void* user_data, FenlibConvertCallback callback),
                     (access_key, mode, source_file, source_format, target_file, target_format, user_data, callback))
FENNOR_CALLING_FORMS(int, convert_format,
                     (int access_key, int mode, const char* source_file, int source_format, const char* target_file,
                      int target_format),
                     (access_key, mode, source_file, source_format, target_file, target_format))
}

/*
 * Sends and removes messages through the server's remote calls. Each entry point packs its work
 * into step functions and hands them to RunOperation or RunPlainOperation; what one step learns
 * reaches the next through objects held by shared_ptr. The server version picks the request:
 * version 4 and later get newer layouts, older ones a delivery draft or a chunked upload. For a
 * call-answer message the argument check must run before the call, because it fills the strings in
 * CaCall that DeliverNewest and DeliverOlder read. The converter's name is the one piece of global
 * state, kept under a mutex.
 */
#include "messaging/message_delivery.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "messaging/access_keys.h"
#include "messaging/api_log.h"
#include "messaging/audio_files.h"
#include "messaging/component_upload.h"
#include "messaging/error_table.h"
#include "messaging/local_conversion.h"
#include "messaging/operation_frame.h"
#include "messaging/protocol/vomax_clnt.h"
#include "messaging/small_operations.h"
#include "messaging/temporary_file.h"
#include "messaging/text_rules.h"
#include "messaging/transport.h"
#include "process/input_filter.h"

using namespace nim::fennor;

namespace {

constexpr size_t kAnnotationCharacters = 63;
constexpr size_t kFileCharacters = 256;
constexpr size_t kExtensionCharacters = 10;
constexpr size_t kReplyExtensionCharacters = 29;
// Both the converter's read block and the upload chunk have this size. The request's file_data
// must hold at least this many bytes, since fread fills it and memset clears its tail by this
// constant.
constexpr size_t kChunkBytes = 8192;
constexpr int kLatestYear = 2015;

// These numbers go to the server as the component field and to the component upload as its kind,
// so they can't be renumbered freely.
enum Component { kVoice = 1, kFax = 2, kText = 3, kBinary = 4 };

// Guards g_converter, which a setter on one thread may replace while a delivery on another reads
// it.
std::mutex g_converter_lock;
std::string g_converter = "cnv_mulaw";

bool IsFlag(int value) { return value == 0 || value == 1; }
bool InRange(int value, int low, int high) { return value >= low && value <= high; }
// Null and the empty string both count as not given, so a caller may pass either for a file it
// doesn't have.
bool Given(const char* text) { return text != nullptr && text[0] != '\0'; }

// Each field is checked by itself: day 31 passes together with month 1, since no field is compared
// with another. Second 60 is refused.
bool ValidTime(const API_TM& t) {
  return InRange(t.tm_sec, 0, 59) && InRange(t.tm_min, 0, 59) && InRange(t.tm_hour, 0, 23) &&
         InRange(t.tm_mday, 1, 31) && InRange(t.tm_mon, 0, 11) && InRange(t.tm_year, 0, kLatestYear);
}

// The frame's key checks, for an operation with a check of its own before them.
int CheckKey(int32_t access_key) {
  // Zero and negative keys are an argument error and never reach the key table; a positive key
  // that the table rejects is a permission error instead.
  if (access_key <= 0) return ERR_INV_ARG;
  return check_access_key(access_key) != 0 ? ERR_ACC_PERM : 0;
}


}  // namespace

namespace nim::fennor {

// A conversion already running has taken its own copy of the name, so a change counts from the
// next conversion on.
void SetMulawConverter(const std::string& program) {
  std::lock_guard<std::mutex> hold(g_converter_lock);
  g_converter = program;
}

// Returns a copy made under the lock; a reference would let the caller read the string after the
// lock is gone.
std::string CurrentMulawConverter() {
  std::lock_guard<std::mutex> hold(g_converter_lock);
  return g_converter;
}

}  // namespace nim::fennor

extern "C" int T_vomax_deliver_message(ThreadData* context, int access_key, const API_TM* delivery_time, int priority,
                                       int privacy, int file_cabinet, int primary_media, int partial_delivery,
                                       int* msg_ids) {
  OperationSpec spec{"delv_msg"};
  // The ids are looked at before the key: the frame's key step is done here.
  spec.key_rule = KeyRule::kNone;
  spec.style = ReturnStyle::kStatus;
  OperationSteps steps;
  // The call step fills this reply and the deliver step reads it. Both closures copy the
  // shared_ptr, so they work on the same object.
  auto reply = std::make_shared<deliver_message_RESP>();
  steps.check_arguments = [=]() -> int {
    if (msg_ids == nullptr) return ERR_INV_ARG;
    if (const int error = CheckKey(access_key); error != 0) return error;
    if (!IsFlag(priority) || !InRange(privacy, 1, 2) || !IsFlag(file_cabinet)) return ERR_INV_ARG;
    if (delivery_time != nullptr && !ValidTime(*delivery_time)) return ERR_INV_ARG;
    // The older request has no field for these two values, so below version 4 they are neither
    // checked nor sent.
    if (context->version >= 4 && (!InRange(primary_media, 1, 4) || !IsFlag(partial_delivery))) return ERR_INV_ARG;
    return 0;
  };
  steps.call = [=](CallAnswer& answer) {
    // A null time travels as an all-zero API_TM. A caller can't pass that same value explicitly,
    // because ValidTime refuses day 0.
    const API_TM when = delivery_time != nullptr ? *delivery_time : API_TM{};
    const deliver_message_RESP* got = nullptr;
    if (context->version >= 4) {
      deliver_message_4_RQST request{};
      request.access_key = access_key;
      request.msg_delv_time = when;
      request.priority = static_cast<char>(priority);
      request.privacy = static_cast<char>(privacy);
      request.file_cabinet = static_cast<char>(file_cabinet);
      request.primary_media = static_cast<char>(primary_media);
      request.partial_delivery = static_cast<char>(partial_delivery);
      got = nim::vomax::api_deliver_message_4(&request, reply.get(), context->client);
    } else {
      // Operation, reply id and annotation aren't parameters of this function; for the older
      // request they come from the draft kept under the key, which must have been set up
      // beforehand.
      DeliveryDraft draft;
      take_draft(access_key, draft);
      deliver_message_RQST request{};
      request.access_key = access_key;
      request.operation = static_cast<char>(draft.operation);
      request.reply_msg_id = draft.reply_msg_id;
      request.msg_delv_time = when;
      request.priority = static_cast<char>(priority);
      request.privacy = static_cast<char>(privacy);
      request.file_cabinet = static_cast<char>(file_cabinet);
      CopyField(request.annotation, draft.annotation.c_str());
      got = nim::vomax::api_deliver_message_1(&request, reply.get(), context->client);
    }
    // A null result means that no answer came and is reported as false. A refusal by the server is
    // still an answer: it returns true with err_no set.
    if (got == nullptr) return false;
    answer.err_no = got->err_no;
    // The server no longer knows this login, so the key is dropped from the local table as well.
    if (got->err_no == ERR_NO_LOGIN) forget_access_key(access_key);
    return true;
  };
  steps.deliver = [=](const CallAnswer&) {
    // Reads what the call step left in reply: server ids 57 and 58 reach the caller as -57 and
    // -58.
    msg_ids[0] = -reply->return_data.delivered_msg;
    msg_ids[1] = -reply->return_data.file_cabinet;
  };
  return RunOperation(context, spec, access_key, steps);
}

extern "C" int T_vomax_delete_message(ThreadData* context, int access_key, int msg_id) {
  const char* tag = "del_msg";
  // The file cabinet's copies are named by their negated ids.
  const bool file_cabinet = msg_id < 0;
  // Negated in unsigned arithmetic because negating the lowest 32-bit integer as a signed value
  // would overflow. An id of -42 is sent as 42 with the cabinet flag 1; 42 is sent as 42 with flag
  // 0.
  const int32_t sent = file_cabinet ? static_cast<int32_t>(0u - static_cast<uint32_t>(msg_id)) : msg_id;
  return RunPlainOperation(
      context, tag, access_key, [] { return 0; },
      [=](CallAnswer& answer) {
        delete_message_RQST request{access_key, sent, file_cabinet ? 1 : 0};
        return CallPlain(nim::vomax::api_delete_message_1, request, context->client, answer);
      },
      [=] { api_log_ulong(__LINE__, tag, "  msg_id ", static_cast<uint32_t>(sent)); });
}

namespace {

// Shared by the helpers below and the entry point, so converter and lookup problems are logged
// under the same tag as the operation itself.
constexpr const char* kCaTag = "delv_ca_msg";

// One file to deliver. Fields that don't belong to the kind stay 0: pages is set for fax,
// text_type for text, and a binary file has format 0 too.
struct CaComponent {
  int kind;
  std::string path;
  int format;
  int pages;
  int text_type;
};

// Everything a delivery needs, held as copies of the caller's strings; context is only borrowed.
// The paths are filled at once, the extensions, annotation and binary name only after the
// arguments have passed their checks.
struct CaCall {
  ThreadData* context;
  std::string delivery_ext, reply_ext, annotation;
  int privacy, priority, primary_media;
  std::vector<CaComponent> components;
  std::string binary_name;
};

// Runs the mu-law converter with the voice file as its standard input and
// its output into `out`. 0, or ERR_INV_FILE when the file cannot be read
// or the program cannot be started or fails.
int RunMulawConverter(const std::string& voice_file, int format, const std::string& out) {
  std::vector<std::string> args{CurrentMulawConverter()};
  // Format 4 differs from format 5 only by this extra argument to the converter.
  if (format == 4) args.push_back("-c");
  nim::process::InputFilter filter;
  std::string why;
  if (!filter.Start(args, voice_file, &why)) {
    if (api_log_is_active()) api_log_str(__LINE__, kCaTag, "  cnv_mulaw: ", why.c_str());
    return ERR_INV_FILE;
  }
  // The smart pointer closes the output on each early return below. Failure to open or write this
  // file gives ERR_CLIENT_SYSTEM, which sets it apart from a fault in the caller's voice file.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> target(std::fopen(out.c_str(), "wb"), &std::fclose);
  if (!target) return ERR_CLIENT_SYSTEM;
  std::vector<uint8_t> block(kChunkBytes);
  for (;;) {
    // A block that isn't full marks the end of the output. 20,000 bytes arrive as 8,192, 8,192 and
    // 3,616; exactly 16,384 bytes need a third read that returns 0 and writes nothing.
    const long got = filter.ReadFull(block.data(), block.size());
    if (got < 0) return ERR_INV_FILE;
    if (got > 0 && std::fwrite(block.data(), 1, static_cast<size_t>(got), target.get()) != static_cast<size_t>(got)) {
      return ERR_CLIENT_SYSTEM;
    }
    if (got < static_cast<long>(block.size())) break;
  }
  const int status = filter.Finish();
  // Closed by hand, with release preventing a second close, because buffered bytes may only reach
  // the disk here and a failure must be noticed.
  if (std::fclose(target.release()) != 0) return ERR_CLIENT_SYSTEM;
  // Output that was written completely is still rejected when the program reports failure.
  if (status != 0) {
    if (api_log_is_active()) api_log_int(__LINE__, kCaTag, "  cnv_mulaw ended with", status);
    return ERR_INV_FILE;
  }
  return 0;
}

// Opens a component's file as the older servers take it: as stored, the
// voice turned into the voice stream first (mu-law by the outside
// converter, the sample formats by this library, the stream WAVE read
// from its data). 0 or the error.
int OpenComponent(const CaComponent& c, TemporaryFile& temp, std::unique_ptr<std::FILE, int (*)(std::FILE*)>* file) {
  std::string path = c.path;
  // Formats 1 and 10 are uploaded from the caller's own file. Formats 12 and 17 pass
  // CheckCaArguments because version 4 takes them, and are turned down here. The remaining voice
  // formats go through the temporary file, which belongs to the caller so that it outlives this
  // function.
  if (c.kind == kVoice && c.format != 1 && c.format != 10) {
    if (c.format == 12 || c.format == 17) return ERR_NO_SUPPORT;
    if (!temp.MakeInTemporaryFolder()) return ERR_CLIENT_SYSTEM;
    if (c.format == 4 || c.format == 5) {
      if (const int error = RunMulawConverter(c.path, c.format, temp.path()); error != 0) return error;
    } else {
      // Opened only to learn whether the file can be read, so that an unreadable one gives
      // ERR_INV_FILE before any conversion starts.
      std::unique_ptr<std::FILE, int (*)(std::FILE*)> readable(std::fopen(c.path.c_str(), "rb"), &std::fclose);
      if (!readable) return ERR_INV_FILE;
      const int error = convert_file_locally(c.path.c_str(), c.format, temp.path().c_str(), 1, nullptr, nullptr);
      if (error != 0) return error;
    }
    path = temp.path();
  }
  file->reset(std::fopen(path.c_str(), "rb"));
  if (!*file) return ERR_INV_FILE;
  // Nothing rewinds the file afterwards, so the upload begins at the position where this check
  // leaves it.
  if (c.kind == kVoice && c.format == 10 && classify_wave_file(file->get()) != 10) return ERR_INV_FILE;
  return 0;
}

// Older servers: each component in chunks of 8,192 bytes into a delivery
// slot the server hands out with the first answer.
bool DeliverOlder(const CaCall& call, CallAnswer& answer) {
  ThreadData* context = call.context;
  // One request serves the whole delivery, so the slot and client id from one answer are carried
  // into the next chunk. Both start at -1, meaning none assigned yet.
  auto request = std::make_unique<deliver_ca_message_RQST>();
  request->delivery_slot = -1;
  request->client_id = -1;
  CopyField(request->annotation, call.annotation.c_str());
  CopyField(request->delivery_extension, call.delivery_ext.c_str());
  CopyField(request->reply_ext, call.reply_ext.c_str());
  request->privacy = static_cast<char>(call.privacy);
  request->priority = static_cast<char>(call.priority);
  deliver_ca_message_RESP reply{};
  auto send = [&]() { return nim::vomax::api_deliver_ca_message_1(request.get(), &reply, context->client); };
  // One abort for a slot the server holds; its answer does not matter.
  auto abort_and_fail = [&](int error) {
    // Before the first accepted chunk there is no slot, so a first file that can't be opened fails
    // without a word to the server. Later failures send one empty request with the abort flag.
    if (request->delivery_slot >= 0) {
      request->abort_request = 1;
      request->nbr_bytes = 0;
      std::memset(request->file_data, 0, sizeof request->file_data);
      send();
    }
    return Outcome(answer, error);
  };
  if (call.components.empty()) {
    // Nothing to upload: a message of its annotation alone.
    request->first_block = 1;
    request->deliver_message_now = 1;
    if (send() == nullptr) return false;
    answer.err_no = reply.err_no;
    answer.return_code = reply.return_code;
    return true;
  }
  answer = CallAnswer{};
  for (size_t i = 0; i < call.components.size() && answer.err_no == 0; ++i) {
    const CaComponent& c = call.components[i];
    const bool final_component = i + 1 == call.components.size();
    // Declared before the file handle so that it is destroyed after it: the handle closes first,
    // then the temporary file goes.
    TemporaryFile temp;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, &std::fclose);
    if (const int error = OpenComponent(c, temp, &file); error != 0) return abort_and_fail(error);
    request->component = static_cast<char>(c.kind);
    request->nbr_fax_pages = c.kind == kFax ? c.pages : 0;
    for (bool first = true;; first = false) {
      const size_t got = std::fread(request->file_data, 1, kChunkBytes, file.get());
      // A short read can mean the end of the file or a read error; only ferror tells them apart,
      // and an error must not pass for the last chunk.
      if (got < kChunkBytes && std::ferror(file.get())) return abort_and_fail(ERR_INV_FILE);
      // Clears what the previous chunk left behind, since the buffer is reused and sent whole.
      std::memset(request->file_data + got, 0, kChunkBytes - got);
      // A chunk below full size ends the component. A file of exactly 16,384 bytes therefore sends
      // two full chunks and then an empty one, and on the final component that empty chunk carries
      // the order to deliver.
      const bool short_chunk = got < kChunkBytes;
      request->first_block = first ? 1 : 0;
      request->nbr_bytes = static_cast<int32_t>(got);
      request->deliver_message_now = short_chunk && final_component ? 1 : 0;
      reply = deliver_ca_message_RESP{};
      if (send() == nullptr) return false;
      answer.err_no = reply.err_no;
      answer.return_code = reply.return_code;
      if (reply.return_code != 0) break;
      // Taken only from an accepted chunk; the following chunks, also those of later components,
      // must name this slot.
      request->delivery_slot = reply.delivery_slot;
      request->client_id = reply.client_id;
      if (short_chunk) break;
    }
  }
  return true;
}

// Version 4: a call-answer login for the mailbox, each component put with
// the component upload, then the delivery; any failure after the login
// aborts it, and the login's key never stays in the table.
bool DeliverNewest(const CaCall& call, CallAnswer& answer) {
  ThreadData* context = call.context;
  auto login = std::make_unique<server_login_RQST>();
  // The mailbox's extension takes the place of a login name and the reply extension that of the
  // service name. The copy stops one byte short of the field, and the zeroed request supplies the
  // terminator.
  CopyField(login->login_id, call.delivery_ext.c_str());
  std::memcpy(login->service_name, call.reply_ext.data(), std::min(call.reply_ext.size(), sizeof login->service_name - 1));
  std::memcpy(login->server_ip_address, "CA", 2);
  ProtectPasswords(context, login->des_key, {login->passwd, login->ext_security});
  server_login_RESP login_reply{};
  if (nim::vomax::api_server_login_4(login.get(), &login_reply, context->client) == nullptr) return false;
  if (login_reply.return_code == -1) {
    answer.err_no = login_reply.err_no;
    answer.return_code = -1;
    return true;
  }
  // return_code has two meanings: -1 is a refusal, any other value is the access key of the new
  // login.
  const int32_t key = login_reply.return_code;

  deliver_ca_message_4_RQST request{};
  request.access_key = key;
  request.privacy = static_cast<char>(call.privacy);
  request.priority = static_cast<char>(call.priority);
  request.primary_media = static_cast<char>(call.primary_media);
  // Copies the request as it stands when called, so key, privacy, priority and media must be set
  // before the first use. The answer is ignored, because the original error is what the caller
  // gets.
  auto abort_and_fail = [&](int error) {
    deliver_ca_message_4_RQST abort = request;
    abort.abort_request = 1;
    deliver_ca_message_4_RESP ignored{};
    nim::vomax::api_deliver_ca_message_4(&abort, &ignored, context->client);
    forget_access_key(key);
    return Outcome(answer, error);
  };
  // Has to precede the uploads, which are made with this key just as if a caller had logged in.
  if (register_access_key(key) < 0) return abort_and_fail(ERR_APP_DATA);
  const nim::net::HostAddress local = ResolveName(CachedHostName().c_str());
  if (local.status != nim::net::LookupStatus::kOk) {
    if (api_log_is_active()) api_log_int(__LINE__, kCaTag, "gethostbyname failed", static_cast<int>(local.status));
    return abort_and_fail(ERR_CLIENT_SYSTEM);
  }
  const auto* b = reinterpret_cast<const uint8_t*>(&local.address);
  char dotted[sizeof request.server_ip_address];
  std::snprintf(dotted, sizeof dotted, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  std::memcpy(request.server_ip_address, dotted, sizeof dotted);

  for (const CaComponent& c : call.components) {
    // Values that don't apply to the kind are sent as 0 or empty. A fax of 4 pages goes out with
    // location 3, format 9, pages 4, text type 0 and no name.
    const int location = c.kind == kBinary ? 0 : 3;
    const int format = c.kind == kBinary ? 0 : c.format;
    const char* name = c.kind == kBinary ? call.binary_name.c_str() : "";
    const int text_type = c.kind == kText ? c.text_type : 0;
    const int pages = c.kind == kFax ? c.pages : 0;
    if (T_vomax_put_message_component(context, key, location, c.path.c_str(), c.kind, format, pages, name,
                                      text_type) != 0) {
      // The cause comes from the context; ERR_SYSTEM stands in when a failed upload left no code
      // there.
      const int error = context->last_error != 0 ? context->last_error : ERR_SYSTEM;
      return abort_and_fail(error);
    }
  }
  CopyField(request.annotation, call.annotation.c_str());
  deliver_ca_message_4_RESP reply{};
  const bool answered = nim::vomax::api_deliver_ca_message_4(&request, &reply, context->client) != nullptr;
  // Dropped before the answer is looked at, so the key leaves the table whether or not one came.
  forget_access_key(key);
  if (!answered) return false;
  answer.err_no = reply.err_no;
  answer.return_code = reply.return_code;
  return true;
}

// The checks in their order: 0 or the error.
int CheckCaArguments(const CaCall& call, const char* delivery_ext, const char* reply_ext, const char* annotation) {
  // Components are checked first, so their errors win: an unknown voice format together with a bad
  // extension reports ERR_NO_SUPPORT. Binary files have only their name length checked.
  for (const CaComponent& c : call.components) {
    // The stored name was cut at one past the limit, so a length of 257 stands for any longer
    // name; 256 still passes.
    if (c.path.size() > kFileCharacters) return ERR_INV_FILE;
    switch (c.kind) {
      case kVoice:
        if (c.format != 1 && c.format != 2 && c.format != 3 && c.format != 4 && c.format != 5 && c.format != 10 &&
            c.format != 12 && c.format != 14 && c.format != 15 && c.format != 17) {
          return ERR_NO_SUPPORT;
        }
        break;
      case kFax:
        if (c.format != 9) return ERR_NO_SUPPORT;
        if (c.pages < 0) return ERR_INV_ARG;
        break;
      case kText:
        if (!InRange(c.format, 6, 8) || !InRange(c.text_type, 6, 8)) return ERR_NO_SUPPORT;
        break;
      default: break;
    }
  }
  if (!HasLength(delivery_ext, 1, kExtensionCharacters) || !AllDigits(delivery_ext)) return ERR_INV_ARG;
  if (reply_ext != nullptr && (!HasLength(reply_ext, 0, kReplyExtensionCharacters) || !AllDigits(reply_ext))) {
    return ERR_INV_ARG;
  }
  // Unlike in T_vomax_deliver_message, primary_media must be valid on older servers too, although
  // DeliverOlder doesn't send it.
  if (!InRange(call.privacy, 1, 2) || !IsFlag(call.priority) || !InRange(call.primary_media, 1, 4)) return ERR_INV_ARG;
  if (annotation != nullptr && !HasLength(annotation, 0, kAnnotationCharacters)) return ERR_INV_ARG;
  return 0;
}

}  // namespace

extern "C" int T_vomax_deliver_ca_message(ThreadData* context, const char* delivery_ext, const char* reply_ext,
                                          const char* annotation, int privacy, int priority, int primary_media,
                                          const char* voice_file, int voice_format, const char* fax_file,
                                          int fax_format, int fax_pages, const char* text_file, int text_format,
                                          int text_type, const char* binary_file, const char* binary_name) {
  OperationSpec spec{kCaTag};
  spec.key_rule = KeyRule::kNone;
  auto call = std::make_shared<CaCall>();
  call->context = context;
  // Names are measured only up to one past their limit.
  auto bounded = [](const char* text) { return std::string(text, BoundedLength(text, kFileCharacters)); };
  // The order of these lines is the order of upload, and the last file given triggers delivery on
  // older servers: with voice and text, the text does.
  if (Given(voice_file)) call->components.push_back({kVoice, bounded(voice_file), voice_format, 0, 0});
  if (Given(fax_file)) call->components.push_back({kFax, bounded(fax_file), fax_format, fax_pages, 0});
  if (Given(text_file)) call->components.push_back({kText, bounded(text_file), text_format, 0, text_type});
  if (Given(binary_file)) call->components.push_back({kBinary, bounded(binary_file), 0, 0, 0});
  call->privacy = privacy;
  call->priority = priority;
  call->primary_media = primary_media;
  OperationSteps steps;
  steps.log_arguments = [=] {
    if (Given(voice_file)) api_log_str(__LINE__, kCaTag, "  voice locfile ", voice_file);
    if (Given(fax_file)) api_log_str(__LINE__, kCaTag, "  fax locfile ", fax_file);
    if (Given(text_file)) api_log_str(__LINE__, kCaTag, "  text locfile ", text_file);
    if (Given(binary_file)) api_log_str(__LINE__, kCaTag, "  binary locfile ", binary_file);
    if (delivery_ext != nullptr) api_log_str(__LINE__, kCaTag, "  delivery extension ", delivery_ext);
    if (reply_ext != nullptr) api_log_str(__LINE__, kCaTag, "  reply extension ", reply_ext);
    if (annotation != nullptr) api_log_str(__LINE__, kCaTag, "  annotation ", annotation);
  };
  steps.check_arguments = [=]() -> int {
    const int error = CheckCaArguments(*call, delivery_ext, reply_ext, annotation);
    if (error != 0) return error;
    // Written through the shared pointer for the call step, and only once the checks have limited
    // the lengths.
    call->delivery_ext = delivery_ext;
    call->reply_ext = reply_ext != nullptr ? reply_ext : "";
    call->annotation = annotation != nullptr ? annotation : "";
    call->binary_name = binary_name != nullptr ? binary_name : "";
    // DeliverNewest reads last_error when an upload fails; clearing it keeps an earlier
    // operation's error from being reported as the cause.
    context->last_error = ERR_0;
    return 0;
  };
  steps.call = [=](CallAnswer& answer) {
    return context->version >= 4 ? DeliverNewest(*call, answer) : DeliverOlder(*call, answer);
  };
  // There is no caller's login, hence key 0 and the rule kNone; version 4 obtains its own key
  // inside the call step.
  return RunOperation(context, spec, 0, steps);
}

extern "C" {
// Each parameter list is given twice, with types and as bare names. Both must keep the same order:
// most neighbours are ints, so a swap would compile.
FENNOR_CALLING_FORMS(int, deliver_message,
                     (int access_key, const API_TM* delivery_time, int priority, int privacy, int file_cabinet,
                      int primary_media, int partial_delivery, int* msg_ids),
                     (access_key, delivery_time, priority, privacy, file_cabinet, primary_media, partial_delivery,
                      msg_ids))
FENNOR_CALLING_FORMS(int, delete_message, (int access_key, int msg_id), (access_key, msg_id))
FENNOR_CALLING_FORMS(int, deliver_ca_message,
                     (const char* delivery_ext, const char* reply_ext, const char* annotation, int privacy,
                      int priority, int primary_media, const char* voice_file, int voice_format,
                      const char* fax_file, int fax_format, int fax_pages, const char* text_file, int text_format,
                      int text_type, const char* binary_file, const char* binary_name),
                     (delivery_ext, reply_ext, annotation, privacy, priority, primary_media, voice_file, voice_format,
                      fax_file, fax_format, fax_pages, text_file, text_format, text_type, binary_file, binary_name))
}

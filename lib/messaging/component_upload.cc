#include "messaging/component_upload.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "messaging/access_keys.h"
#include "messaging/api_log.h"
#include "messaging/audio_files.h"
#include "messaging/codec/stream_codec.h"
#include "messaging/connect.h"
#include "messaging/error_table.h"
#include "messaging/local_conversion.h"
#include "messaging/operation_frame.h"
#include "messaging/protocol/vomax_clnt.h"
#include "messaging/temporary_file.h"
#include "messaging/text_rules.h"
#include "net/rpc_tcp.h"

using namespace nim::fennor;

namespace {

constexpr const char* kComponentTag = "put_msg_comp_str";
constexpr const char* kPromptTag = "put_prompt";
constexpr size_t kPathCharacters = 256;
constexpr size_t kBinaryNameCharacters = 32;
constexpr size_t kBlockBytes = 8192;
constexpr int kStreamFormat = 1;
constexpr int kStreamWave = 10;
constexpr int kAuMulaw = 15;
constexpr int kCheckedText = 7;
// The text type a request carries when the caller names none.
constexpr char kDefaultTextType = 8;

enum Component { kVoice = 1, kFax = 2, kText = 3, kBinary = 4 };
enum Location { kNoConversion = 0, kServerConverts = 1, kClientConverts = 2, kServerOrClient = 3 };

std::mutex g_timings_lock;
UploadTimings g_timings;

bool OneOf(int value, std::initializer_list<int> set) { return std::find(set.begin(), set.end(), value) != set.end(); }

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The format the server stores a component in.
int TargetFormat(int component, int text_type) {
  switch (component) {
    case kVoice: return kStreamFormat;
    case kFax: return 9;
    case kText: return text_type;
    default: return 0;
  }
}

// Bytes read per conversion pass while sending.
size_t PassBytes(int source_format) {
  switch (source_format) {
    case 2: return 44000;
    case 3: return 88000;
    case 4: case 5: case 15: return 32000;
    case 12: return 16000;
    default: return 0;
  }
}

uint32_t Big32(const uint8_t* at) {
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}

// Leaves the file at the samples a conversion reads: after the WAVE header
// of formats 2 and 3 (which must name that format) and after the AU header
// of format 15, wherever its offset says. 0 or ERR_INV_FILE.
int PositionAtSamples(std::FILE* file, int format) {
  if (format == 2 || format == 3) return classify_wave_file(file) == format ? 0 : ERR_INV_FILE;
  if (format == kAuMulaw) {
    uint8_t head[24];
    if (std::fread(head, 1, sizeof head, file) != sizeof head || std::memcmp(head, ".snd", 4) != 0) return ERR_INV_FILE;
    const uint32_t offset = Big32(head + 4);
    if (offset < sizeof head || std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0) {
      return ERR_INV_FILE;
    }
  }
  return 0;
}

int32_t ClampToField(long long value) { return static_cast<int32_t>(std::clamp<long long>(value, 0, INT32_MAX)); }

// A server answer noted in the context: its error becomes the last error
// and "not logged in" forgets the key.
void NoteServerError(ThreadData* context, int32_t key, int err_no) {
  context->last_error = err_no;
  if (err_no == ERR_NO_LOGIN) forget_access_key(key);
}


// Puts one block's bytes into a request, the rest of its data field zero.
template <typename Request>
void PutBlock(Request& request, const uint8_t* data, int32_t count) {
  request.nbr_bytes = count;
  std::memcpy(request.file_data, data, static_cast<size_t>(count));
  std::memset(request.file_data + count, 0, kBlockBytes - static_cast<size_t>(count));
}

// What an upload sends through and reports to. `send` calls the procedure
// with one block; false when no answer came. `progress` (may be empty)
// answers true to stop.
struct Channel {
  ThreadData* context = nullptr;
  int32_t key = 0;
  std::function<bool(const uint8_t* data, int32_t count, bool first, bool last, CallAnswer& answer)> send;
  std::function<bool(int32_t total, const uint8_t* data, int32_t count)> progress;
  std::function<void(int32_t total)> final_progress;
  int open_error = ERR_INV_FILE;  // what a failed read of the file is
};

// Sends one block and takes its answer; false when none came. `stop` is
// set when the upload ends here (the server's return code, or the caller).
bool SendBlock(Channel& ch, const uint8_t* data, int32_t count, bool first, bool last, int32_t* total,
               CallAnswer& answer, bool* stop) {
  if (!ch.send(data, count, first, last, answer)) return false;
  NoteServerError(ch.context, ch.key, answer.err_no);
  *stop = answer.return_code != 0;
  if (*stop) return true;
  *total += count;
  if (ch.progress && ch.progress(*total, data, count)) *stop = true;
  if (last && !*stop && ch.final_progress) ch.final_progress(*total);
  return true;
}

// Reads up to one block; -1 when the read fails.
long ReadBlock(std::FILE* file, uint8_t* block) {
  const size_t got = std::fread(block, 1, kBlockBytes, file);
  if (got < kBlockBytes && std::ferror(file)) return -1;
  return static_cast<long>(got);
}

// Older servers: blocks of 8,192 bytes until a short one, or an empty read.
bool SendOlder(std::FILE* file, Channel& ch, CallAnswer& answer) {
  std::vector<uint8_t> block(kBlockBytes);
  int32_t total = 0;
  answer = CallAnswer{};
  for (bool first = true;; first = false) {
    const long got = ReadBlock(file, block.data());
    if (got < 0) return Outcome(answer, ch.open_error);
    if (got == 0) {
      if (ch.final_progress) ch.final_progress(total);
      return true;
    }
    const bool last = got < static_cast<long>(kBlockBytes);
    bool stop = false;
    if (!SendBlock(ch, block.data(), static_cast<int32_t>(got), first, last, &total, answer, &stop)) return false;
    if (stop || last) return true;
  }
}

// Newest servers without conversion here: blocks of 8,192 bytes, the
// short one (empty when the file fills its blocks) marked last. The last
// block's call may wait longer while the server converts.
bool SendNewest(std::FILE* file, Channel& ch, bool server_converts, CallAnswer& answer) {
  std::vector<uint8_t> block(kBlockBytes);
  int32_t total = 0;
  for (bool first = true;; first = false) {
    const long got = ReadBlock(file, block.data());
    if (got < 0) return Outcome(answer, ch.open_error);
    const bool last = got < static_cast<long>(kBlockBytes);
    CLIENT* client = ch.context->client;
    if (last && server_converts) nim::net::SetRpcCallTimeout(client, CurrentUploadTimings().converted_last_block_ms);
    bool stop = false;
    const bool answered = SendBlock(ch, block.data(), static_cast<int32_t>(got), first, last, &total, answer, &stop);
    if (last && server_converts) nim::net::SetRpcCallTimeout(client, CurrentConnectTimings().handle_timeout_ms);
    if (!answered) return false;
    if (stop || last) return true;
  }
}

// Newest servers, converted here into the voice stream while sending. The
// next block is made before the current one goes, so that the current one
// knows whether it is the last; a file whose conversion gives nothing goes
// as one empty last block.
class ConvertingSender {
 public:
  ConvertingSender(std::FILE* file, int format)
      : session_(ConversionSessionLock()), file_(file), format_(format), pass_(PassBytes(format)), input_(2 * pass_) {
    std::lock_guard<std::mutex> hold(nim::codec::CodecLock());
    nim::codec::reset_codec(1);
  }

  bool Send(Channel& ch, CallAnswer& answer) {
    std::vector<uint8_t> current(kBlockBytes), next(kBlockBytes);
    size_t current_count = 0, next_count = 0;
    if (const int error = Produce(current.data(), &current_count); error != 0) return Outcome(answer, error);
    int32_t total = 0;
    for (bool first = true;; first = false) {
      if (current_count > 0) {
        if (const int error = Produce(next.data(), &next_count); error != 0) return Outcome(answer, error);
      }
      const bool last = current_count == 0 || next_count == 0;
      bool stop = false;
      if (!SendBlock(ch, current.data(), static_cast<int32_t>(current_count), first, last, &total, answer, &stop)) {
        return false;
      }
      if (stop || last) return true;
      current.swap(next);
      current_count = next_count;
    }
  }

 private:
  // The next block of converted bytes (none at the end); 0 or an error.
  int Produce(uint8_t* out, size_t* count) {
    *count = 0;
    for (;;) {
      if (!at_end_ && have_ < pass_) {
        const size_t wanted = pass_ - have_;
        const size_t got = std::fread(input_.data() + have_, 1, wanted, file_);
        if (got < wanted && std::ferror(file_)) return ERR_INV_FILE;
        have_ += got;
        at_end_ = got < wanted;
      }
      if (have_ == 0) return 0;
      size_t written = 0, consumed = 0;
      if (const int error = convert_buffer(input_.data(), format_, have_, out, kStreamFormat, kBlockBytes, &written,
                                           &consumed);
          error != 0) {
        return error;
      }
      consumed = std::min(consumed, have_);
      std::memmove(input_.data(), input_.data() + consumed, have_ - consumed);
      have_ -= consumed;
      if (written > 0) {
        *count = written;
        return 0;
      }
      // A tail too short for the coder is dropped at the end.
      if (at_end_) return 0;
      if (consumed == 0) return ERR_NO_SUPPORT;
    }
  }

  // The codec keeps this conversion's state from one block to the next.
  std::unique_lock<std::recursive_mutex> session_;
  std::FILE* file_;
  int format_;
  size_t pass_;
  std::vector<uint8_t> input_;
  size_t have_ = 0;
  bool at_end_ = false;
};

// One upload as the caller asked for it.
struct Upload {
  ThreadData* context;
  int32_t key;
  int location;
  std::string path;  // empty: no file
  int format;        // of the caller's file
  int target;        // what the server stores
};

// Asks the server whether it converts the pair (procedure 74). True when
// the server converts; false with `location` set to 0 when it cannot and
// this library converts instead. Sets `error` (and answers false) when
// the upload ends: ERR_COMM_FAIL without an answer, else the server's.
bool ServerConverts(Upload& u, int* error) {
  *error = 0;
  if (u.format == u.target) return true;
  convert_format_test_RQST request{};
  request.input_format = static_cast<char>(u.format);
  request.output_format = static_cast<char>(u.target);
  request.convert_location = static_cast<char>(u.location);
  convert_format_test_RESP reply{};
  if (nim::vomax::api_convert_format_test_4(&request, &reply, u.context->client) == nullptr) {
    *error = ERR_COMM_FAIL;
    return false;
  }
  NoteServerError(u.context, u.key, reply.err_no);
  if (reply.err_no == ERR_NO_SUPPORT && u.location == kServerOrClient) {
    u.context->last_error = ERR_0;
    u.location = kNoConversion;
    return false;
  }
  *error = reply.err_no;
  return reply.err_no == 0;
}

// What is sent after the conversions are settled: the file (the caller's,
// or the temporary one), its format on the wire, and whether this library
// converts it while sending.
struct Plan {
  std::string path;
  bool temporary = false;
  int wire_format = 0;
  bool server_converts = false;
  bool convert_while_sending = false;
};

// Settles who converts: 0, or the error that ends the upload. A file
// converted here into a temporary file is left in `temp`.
int Settle(Upload& u, TemporaryFile& temp, Plan* plan) {
  plan->path = u.path;
  plan->wire_format = u.format;
  const bool newest = u.context->version >= 4;
  const bool asked_for_conversion = u.location != kNoConversion;
  if (newest && (u.location == kServerConverts || u.location == kServerOrClient)) {
    int error = 0;
    plan->server_converts = ServerConverts(u, &error);
    if (error != 0) return error;
  }
  // Nothing to convert when the file is in the stored format already.
  const bool client_converts = asked_for_conversion && !plan->server_converts && u.format != u.target;
  if (!client_converts) return 0;
  if (u.context->server_local != 0 || !newest) {
    if (!temp.MakeInTemporaryFolder()) return ERR_CLIENT_SYSTEM;
    const int error = convert_file_locally(u.path.c_str(), u.format, temp.path().c_str(), u.target, nullptr, nullptr);
    if (error != 0) return error;
    plan->path = temp.path();
    plan->temporary = true;
    plan->wire_format = u.target;
    return 0;
  }
  if (PassBytes(u.format) == 0) return ERR_NO_SUPPORT;
  plan->convert_while_sending = true;
  plan->wire_format = u.target;
  return 0;
}

// Opens the file to send and applies the checks of its format; the file
// stands at the first byte to send. 0 or the error.
int OpenToSend(const Plan& plan, int format, File* file) {
  file->reset(std::fopen(plan.path.c_str(), "rb"));
  if (!*file) return plan.temporary ? ERR_CLIENT_SYSTEM : ERR_INV_FILE;
  if (format == kStreamWave && classify_wave_file(file->get()) != kStreamWave) return ERR_INV_FILE;
  if (plan.convert_while_sending) return PositionAtSamples(file->get(), format);
  return 0;
}

// ---- components --------------------------------------------------------

struct ComponentCall {
  Upload upload;
  int user_data;
  FenlibStreamProgress callback;
  int component;
  int nbr_fax_pages;
  std::string binary_filename;
  int text_type;
};

int CheckComponent(int component, int format, int location, int pages, const char* binary_filename) {
  switch (component) {
    case kVoice:
      if (format == kStreamWave) return 0;
      if (!OneOf(format, {1, 2, 3, 4, 5, 12, 14, 15, 17})) return ERR_NO_SUPPORT;
      return location == kNoConversion && format != kStreamFormat ? ERR_INV_ARG : 0;
    case kFax:
      if (pages < 0) return ERR_INV_ARG;
      return format == 9 ? 0 : ERR_NO_SUPPORT;
    case kText: return OneOf(format, {6, 7, 8}) ? 0 : ERR_NO_SUPPORT;
    case kBinary:
      if (binary_filename != nullptr && BoundedLength(binary_filename, kBinaryNameCharacters) > kBinaryNameCharacters) {
        return ERR_INV_ARG;
      }
      return location != kNoConversion ? ERR_NO_SUPPORT : 0;
    default: return ERR_INV_ARG;
  }
}

bool PutComponent(ComponentCall& c, CallAnswer& answer) {
  Upload& u = c.upload;
  ThreadData* context = u.context;
  const bool newest = context->version >= 4;
  auto request4 = std::make_unique<put_message_component_4_RQST>();
  request4->access_key = u.key;
  request4->component = static_cast<char>(c.component);
  request4->text_type = c.component == kText ? static_cast<char>(c.text_type) : kDefaultTextType;
  request4->nbr_fax_pages = c.component == kFax ? c.nbr_fax_pages : 0;
  if (c.component == kBinary) CopyField(request4->binary_filename, c.binary_filename.c_str());
  auto request1 = std::make_unique<put_message_component_RQST>();
  request1->access_key = u.key;
  request1->component = static_cast<char>(c.component);
  request1->nbr_fax_pages = c.nbr_fax_pages;

  if (u.path.empty()) {
    if (api_log_is_active()) api_log_text(__LINE__, kComponentTag, "  loc_file is NULL");
    put_message_component_RESP reply{};
    if (newest) {
      request4->convert_location = static_cast<char>(u.location);
      request4->comp_format = static_cast<char>(u.format);
      request4->first_block = 1;
      request4->nbr_bytes = -1;
      return TakeAnswer(nim::vomax::api_put_message_component_4(request4.get(), &reply, context->client), answer);
    }
    request1->first_block = 1;
    return TakeAnswer(nim::vomax::api_put_message_component_1(request1.get(), &reply, context->client), answer);
  }
  if (context->server_local != 0 && c.callback != nullptr) return Outcome(answer, ERR_INV_ARG);

  TemporaryFile temp;
  Plan plan;
  if (const int error = Settle(u, temp, &plan); error != 0) return Outcome(answer, error);
  File file;
  if (const int error = OpenToSend(plan, plan.temporary ? u.target : u.format, &file); error != 0) {
    return Outcome(answer, error);
  }
  if (c.component == kText && u.format == kCheckedText && probe_component_start(file.get()) != 0) {
    return Outcome(answer, ERR_INV_FILE);
  }

  Channel ch;
  ch.context = context;
  ch.key = u.key;
  ch.open_error = plan.temporary ? ERR_CLIENT_SYSTEM : ERR_INV_FILE;
  if (c.callback != nullptr) {
    ch.progress = [&c](int32_t total, const uint8_t* data, int32_t count) {
      const int rc = c.callback(c.user_data, API_STRMPRG_TO_SERVER, total, 0, reinterpret_cast<const char*>(data), count);
      if (api_log_is_active()) api_log_int(__LINE__, kComponentTag, "  API_STRMPRG_TO_SERVER rc", rc);
      return rc != 0;
    };
    ch.final_progress = [&c](int32_t total) {
      const int rc = c.callback(c.user_data, API_STRMPRG_TO_SERVER, total, 1, nullptr, 0);
      if (api_log_is_active()) api_log_int(__LINE__, kComponentTag, "  LAST TO SERVER rc", rc);
    };
  }

  if (!newest) {
    ch.send = [&](const uint8_t* data, int32_t count, bool first, bool, CallAnswer& a) {
      request1->first_block = first ? 1 : 0;
      PutBlock(*request1, data, count);
      put_message_component_RESP reply{};
      return TakeAnswer(nim::vomax::api_put_message_component_1(request1.get(), &reply, context->client), a);
    };
    return SendOlder(file.get(), ch, answer);
  }

  // The data after a stream WAVE header is the voice stream itself.
  const bool wrapped = u.format == kStreamWave;
  long long size = file_size(plan.path.c_str());
  if (wrapped && context->server_local == 0) size -= std::min<long long>(size, std::ftell(file.get()));
  if (plan.convert_while_sending) EstimatedStreamSize(u.format, file_size(plan.path.c_str()), &size);
  request4->convert_location = static_cast<char>(u.location);
  request4->comp_format = static_cast<char>(wrapped && context->server_local == 0 ? kStreamFormat : plan.wire_format);
  request4->file_size = ClampToField(size);

  if (context->server_local != 0) {
    // The server reads the file itself.
    file.reset();
    CopyField(request4->file_data, plan.path.c_str());
    request4->first_block = 1;
    request4->last_block = 1;
    request4->nbr_bytes = request4->file_size;
    put_message_component_RESP reply{};
    if (!TakeAnswer(nim::vomax::api_put_local_message_component_4(request4.get(), &reply, context->client), answer)) {
      return false;
    }
    if (answer.err_no == ERR_SYSTEM && !plan.temporary && plan.path[0] != '/') answer.err_no = ERR_INV_FILE;
    return true;
  }
  ch.send = [&](const uint8_t* data, int32_t count, bool first, bool last, CallAnswer& a) {
    request4->first_block = first ? 1 : 0;
    request4->last_block = last ? 1 : 0;
    PutBlock(*request4, data, count);
    put_message_component_RESP reply{};
    return TakeAnswer(nim::vomax::api_put_message_component_4(request4.get(), &reply, context->client), a);
  };
  if (plan.convert_while_sending) return ConvertingSender(file.get(), u.format).Send(ch, answer);
  return SendNewest(file.get(), ch, plan.server_converts, answer);
}

// ---- prompts -----------------------------------------------------------

long long PromptLimit(int format) {
  switch (format) {
    case 1: case 10: return 61440;
    case 2: return 330000;
    case 3: case 12: return 660000;
    case 4: case 5: case 15: return 240000;
    case 14: return 480000;
    default: return 0;
  }
}

bool PutPrompt(Upload& u, CallAnswer& answer) {
  ThreadData* context = u.context;
  const bool newest = context->version >= 4;
  // A stream WAVE file is the voice stream behind its header.
  const bool wrapped = u.format == kStreamWave;
  if (wrapped) {
    u.format = kStreamFormat;
    u.location = kNoConversion;
  }
  TemporaryFile temp;
  Plan plan;
  if (const int error = Settle(u, temp, &plan); error != 0) return Outcome(answer, error);
  File file;
  if (const int error = OpenToSend(plan, wrapped ? kStreamWave : (plan.temporary ? u.target : u.format), &file);
      error != 0) {
    return Outcome(answer, error);
  }
  Channel ch;
  ch.context = context;
  ch.key = u.key;
  ch.open_error = plan.temporary ? ERR_CLIENT_SYSTEM : ERR_INV_FILE;
  if (!newest) {
    auto request = std::make_unique<put_prompt_RQST>();
    request->access_key = u.key;
    ch.send = [&](const uint8_t* data, int32_t count, bool first, bool, CallAnswer& a) {
      request->first_block = first ? 1 : 0;
      PutBlock(*request, data, count);
      put_prompt_RESP reply{};
      return TakeAnswer(nim::vomax::api_put_prompt_1(request.get(), &reply, context->client), a);
    };
    return SendOlder(file.get(), ch, answer);
  }
  auto request = std::make_unique<put_prompt_4_RQST>();
  request->access_key = u.key;
  request->convert_location = static_cast<char>(u.location);
  request->prompt_format = static_cast<char>(plan.wire_format);
  ch.send = [&](const uint8_t* data, int32_t count, bool first, bool last, CallAnswer& a) {
    request->first_block = first ? 1 : 0;
    request->last_block = last ? 1 : 0;
    PutBlock(*request, data, count);
    put_prompt_RESP reply{};
    return TakeAnswer(nim::vomax::api_put_prompt_4(request.get(), &reply, context->client), a);
  };
  if (plan.convert_while_sending) return ConvertingSender(file.get(), u.format).Send(ch, answer);
  return SendNewest(file.get(), ch, false, answer);
}

}  // namespace

namespace nim::fennor {

void SetUploadTimings(const UploadTimings& timings) {
  std::lock_guard<std::mutex> hold(g_timings_lock);
  g_timings = timings;
}

UploadTimings CurrentUploadTimings() {
  std::lock_guard<std::mutex> hold(g_timings_lock);
  return g_timings;
}

bool EstimatedStreamSize(int source_format, long long size, long long* estimate) {
  // In 64 bits: size x 2048 leaves 32 bits for files above 1 MB.
  switch (source_format) {
    case 2: *estimate = 52 + size * 2048 / 11000; return true;
    case 3: *estimate = 52 + size * 2048 / 22000; return true;
    case 4: case 5: case 15: *estimate = size / 8000 * 2048; return true;
    case 12: *estimate = size / 4000 * 2048; return true;
    default: return false;
  }
}

}  // namespace nim::fennor

extern "C" int T_vomax_put_message_component_streamed(ThreadData* context, int access_key, int convert_location,
                                                      const char* loc_file, int user_data,
                                                      FenlibStreamProgress callback, int component, int comp_format,
                                                      int nbr_fax_pages, const char* binary_filename, int text_type) {
  OperationSpec spec{kComponentTag};
  OperationSteps steps;
  const bool has_file = loc_file != nullptr && loc_file[0] != '\0';
  steps.log_arguments = [=] {
    api_log_int2(__LINE__, spec.tag, "  component  comp_format ", component, comp_format);
    api_log_int(__LINE__, spec.tag, "  convert_location ", convert_location);
    if (has_file) api_log_str(__LINE__, spec.tag, "  loc_file ", loc_file);
  };
  steps.check_arguments = [=]() -> int {
    if (has_file && BoundedLength(loc_file, kPathCharacters) > kPathCharacters) return ERR_INV_FILE;
    if (convert_location < kNoConversion || convert_location > kServerOrClient) return ERR_INV_ARG;
    if (const int error = CheckComponent(component, comp_format, convert_location, nbr_fax_pages, binary_filename);
        error != 0) {
      return error;
    }
    if (context->version >= 4) return has_file && file_size(loc_file) == 0 ? ERR_INV_FILE : 0;
    return convert_location == kServerConverts ? ERR_NO_SUPPORT : 0;
  };
  steps.call = [=](CallAnswer& answer) {
    ComponentCall c;
    // A stream WAVE file goes as it is.
    const int location = component == kVoice && comp_format == kStreamWave ? kNoConversion : convert_location;
    c.upload = Upload{context, access_key, location, has_file ? loc_file : "", comp_format,
                      TargetFormat(component, text_type)};
    c.user_data = user_data;
    c.callback = callback;
    c.component = component;
    c.nbr_fax_pages = nbr_fax_pages;
    c.binary_filename = binary_filename != nullptr ? binary_filename : "";
    c.text_type = text_type;
    return PutComponent(c, answer);
  };
  return RunOperation(context, spec, access_key, steps);
}

extern "C" int T_vomax_put_message_component(ThreadData* context, int access_key, int convert_location,
                                             const char* loc_file, int component, int comp_format, int nbr_fax_pages,
                                             const char* binary_filename, int text_type) {
  return T_vomax_put_message_component_streamed(context, access_key, convert_location, loc_file, 0, nullptr,
                                                component, comp_format, nbr_fax_pages, binary_filename, text_type);
}

extern "C" int T_vomax_put_prompt(ThreadData* context, int access_key, int convert_location, const char* loc_file,
                                  int prompt_format) {
  OperationSpec spec{kPromptTag};
  OperationSteps steps;
  steps.log_arguments = [=] {
    api_log_int2(__LINE__, spec.tag, "  convert_location  prompt_format ", convert_location, prompt_format);
    if (loc_file != nullptr) api_log_str(__LINE__, spec.tag, "  loc_file ", loc_file);
  };
  steps.check_arguments = [=]() -> int {
    if (!HasLength(loc_file, 1, kPathCharacters)) return ERR_INV_FILE;
    if (convert_location < kNoConversion || convert_location > kServerOrClient) return ERR_INV_ARG;
    // Format 17 has no prompt layout: nothing could be played from it.
    if (!OneOf(prompt_format, {1, 2, 3, 4, 5, 10, 12, 14, 15})) return ERR_NO_SUPPORT;
    if (file_size(loc_file) > PromptLimit(prompt_format)) return ERR_TOO_BIG;
    return context->version < 4 && convert_location == kServerConverts ? ERR_NO_SUPPORT : 0;
  };
  steps.call = [=](CallAnswer& answer) {
    Upload u{context, access_key, convert_location, loc_file, prompt_format, kStreamFormat};
    return PutPrompt(u, answer);
  };
  return RunOperation(context, spec, access_key, steps);
}

extern "C" {
FENNOR_CALLING_FORMS(int, put_message_component_streamed,
                     (int access_key, int convert_location, const char* loc_file, int user_data,
                      FenlibStreamProgress callback, int component, int comp_format, int nbr_fax_pages,
                      const char* binary_filename, int text_type),
                     (access_key, convert_location, loc_file, user_data, callback, component, comp_format,
                      nbr_fax_pages, binary_filename, text_type))
FENNOR_CALLING_FORMS(int, put_message_component,
                     (int access_key, int convert_location, const char* loc_file, int component, int comp_format,
                      int nbr_fax_pages, const char* binary_filename, int text_type),
                     (access_key, convert_location, loc_file, component, comp_format, nbr_fax_pages, binary_filename,
                      text_type))
FENNOR_CALLING_FORMS(int, put_prompt, (int access_key, int convert_location, const char* loc_file, int prompt_format),
                     (access_key, convert_location, loc_file, prompt_format))
}

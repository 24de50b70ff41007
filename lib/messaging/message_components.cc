#include "messaging/message_components.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "files/file_descriptor.h"
#include "messaging/api_log.h"
#include "messaging/audio_files.h"
#include "messaging/codec/stream_codec.h"
#include "messaging/error_table.h"
#include "messaging/local_conversion.h"
#include "messaging/operation_frame.h"
#include "messaging/protocol/vomax_clnt.h"
#include "messaging/temporary_file.h"
#include "net/ipv4_socket.h"

using namespace nim::fennor;

namespace {

constexpr const char* kTag = "get_comp";
constexpr size_t kNameCharacters = 256;
// The local transfer's request holds the name with its terminator in 256
// bytes.
constexpr size_t kLocalNameCharacters = 255;
constexpr int32_t kAnswerBytes = 8192;
constexpr int32_t kBlockUnit = 4096;
// The client conversion's areas: what a pass left unconverted (at most
// kCarryBytes) plus one answer in, and what the converter makes out.
constexpr size_t kCarryBytes = 1024;
constexpr size_t kInputArea = kCarryBytes + kAnswerBytes;
constexpr size_t kOutputArea = 88000;
// Where the stream WAVE header carries the message id and the host name.
constexpr size_t kStreamIdOffset = 40;
constexpr size_t kStreamHostOffset = 44;
constexpr size_t kStreamHostRoom = 172 - kStreamHostOffset;

enum Component { kVoice = 1, kFax = 2, kText = 3, kBinary = 4 };
enum Location { kNoConversion = 0, kServerConverts = 1, kClientConverts = 2, kServerOrClient = 3 };
constexpr int kNativeVoice = 1;
constexpr int kStreamWave = 10;
constexpr int kAuMulaw = 15;

// The properties older servers do not send.
constexpr char kOlderTextType = 8;

bool OneOf(int value, std::initializer_list<int> set) { return std::find(set.begin(), set.end(), value) != set.end(); }

int CheckComponent(int component, int comp_format, int convert_location) {
  switch (component) {
    case kVoice:
      if (!OneOf(comp_format, {1, 2, 3, 4, 5, 10, 11, 12, 14, 15, 17})) return ERR_NO_SUPPORT;
      return convert_location == kNoConversion && comp_format != kNativeVoice ? ERR_INV_ARG : 0;
    case kFax:
    case kBinary: return convert_location != kNoConversion ? ERR_NO_SUPPORT : 0;
    case kText: return OneOf(comp_format, {1, 6, 7, 8}) ? 0 : ERR_NO_SUPPORT;
    default: return ERR_INV_ARG;
  }
}

bool WritesWave(int format) { return format == 2 || format == 3; }

void Put32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The file the transfer writes: created with mode 0666 under the process's
// file-creation mask, removed unless kept.
class TargetFile {
 public:
  ~TargetFile() { Discard(); }
  bool Open(const std::string& path) {
    fd_ = nim::files::OpenForWritingUnderMask(path);
    if (fd_ < 0) return false;
    path_ = path;
    return true;
  }
  bool Write(const void* data, size_t length) { return nim::files::WriteAll(fd_, data, length); }
  bool WriteAt(long long offset, const void* data, size_t length) {
    return nim::files::WriteAllAt(fd_, offset, data, length);
  }
  // Closes the file and keeps it; false when the close reports a failed
  // write (the file is then removed).
  bool Keep() {
    const bool closed = nim::files::CloseFileChecked(fd_);
    fd_ = -1;
    if (closed) path_.clear();
    return closed;
  }
  void Discard() {
    nim::files::CloseFile(fd_);
    fd_ = -1;
    if (!path_.empty()) nim::files::RemoveFile(path_);
    path_.clear();
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// What one transfer writes into the target: the header a format asks for,
// the data as it comes or converted, the progress calls.
class Writer {
 public:
  Writer(TargetFile& file, int comp_format, int32_t msg_id, int user_data, FenlibStreamProgress progress)
      : file_(file), format_(comp_format), msg_id_(msg_id), user_data_(user_data), progress_(progress) {}

  // The header of the format, when it has one; 0 or an error.
  int WriteHeader() {
    if (WritesWave(format_)) {
      uint8_t header[kWaveHeaderBytes];
      make_wave_header(format_ == 2 ? 2 : 3, 0, header);
      header_bytes_ = kWaveHeaderBytes;
      return file_.Write(header, sizeof header) ? 0 : ERR_CLIENT_SYSTEM;
    }
    if (format_ == kStreamWave) {
      uint8_t header[kStreamWaveHeaderBytes];
      make_stream_wave_header(CurrentCelpSettings(), nullptr, header);
      Put32(header + kStreamIdOffset, static_cast<uint32_t>(msg_id_));
      const std::string host = nim::net::LocalHostName();
      std::memcpy(header + kStreamHostOffset, host.data(), std::min(host.size(), kStreamHostRoom - 1));
      header_bytes_ = kStreamWaveHeaderBytes;
      return file_.Write(header, sizeof header) ? 0 : ERR_CLIENT_SYSTEM;
    }
    if (format_ == kAuMulaw) {
      uint8_t header[kAuHeaderBytes];
      make_au_header(0, header);
      return file_.Write(header, sizeof header) ? 0 : ERR_CLIENT_SYSTEM;
    }
    return 0;
  }
  // Writes data bytes and reports them; 0, ERR_CLIENT_SYSTEM, or kStop
  // when the callback asks to stop.
  static constexpr int kStop = -1;
  int Data(const uint8_t* data, size_t length, int code, const char* note) {
    if (length == 0) return 0;
    if (!file_.Write(data, length)) return ERR_CLIENT_SYSTEM;
    total_ += static_cast<int32_t>(length);
    if (progress_ == nullptr) return 0;
    const int rc = progress_(user_data_, code, total_, 0, reinterpret_cast<const char*>(data),
                             static_cast<int>(length));
    if (api_log_is_active()) api_log_int(__LINE__, kTag, note, rc);
    return rc != 0 ? kStop : 0;
  }
  void Final(int code, const char* note) {
    if (progress_ == nullptr) return;
    const int rc = progress_(user_data_, code, total_, 1, nullptr, 0);
    if (api_log_is_active()) api_log_int(__LINE__, kTag, note, rc);
  }
  // Puts the sizes into a WAVE header written before; 0 or an error.
  int CompleteHeader() {
    const uint32_t data = static_cast<uint32_t>(total_);
    if (header_bytes_ == kWaveHeaderBytes) {
      uint8_t header[kWaveHeaderBytes];
      make_wave_header(format_, data, header);
      return file_.WriteAt(0, header, sizeof header) ? 0 : ERR_CLIENT_SYSTEM;
    }
    if (header_bytes_ == kStreamWaveHeaderBytes) {
      uint8_t size[4];
      Put32(size, data + 184);
      if (!file_.WriteAt(4, size, 4)) return ERR_CLIENT_SYSTEM;
      Put32(size, data / 2042 * 42);
      if (!file_.WriteAt(180, size, 4)) return ERR_CLIENT_SYSTEM;
      Put32(size, data);
      return file_.WriteAt(188, size, 4) ? 0 : ERR_CLIENT_SYSTEM;
    }
    return 0;
  }
  int32_t total() const { return total_; }

 private:
  TargetFile& file_;
  int format_;
  int32_t msg_id_;
  int user_data_;
  FenlibStreamProgress progress_;
  size_t header_bytes_ = 0;
  int32_t total_ = 0;
};

// The client's streamed conversion from the stored format into the
// format asked for, through the fixed input and output areas.
class StreamConversion {
 public:
  StreamConversion(int from, int to)
      : session_(ConversionSessionLock()), from_(from), to_(to), input_(kInputArea), output_(kOutputArea) {
    std::lock_guard<std::mutex> hold(nim::codec::CodecLock());
    nim::codec::reset_codec(1);
  }
  // Takes one answer's bytes (drains what is left when last); 0, an error
  // of the converter or the file, or Writer::kStop.
  int Feed(const uint8_t* data, size_t length, bool last, Writer& writer) {
    // have_ is at most kCarryBytes here, so one answer always fits.
    std::memcpy(input_.data() + have_, data, length);
    have_ += length;
    while (have_ > (last ? 0 : kCarryBytes)) {
      size_t written = 0, consumed = 0;
      const int error = convert_buffer(input_.data(), from_, have_, output_.data(), to_, output_.size(), &written,
                                       &consumed);
      if (error != 0) return error;
      consumed = std::min(consumed, have_);
      if (const int rc = writer.Data(output_.data(), written, API_STRMPRG_DECODED, "  API_STRMPRG_DECODED rc");
          rc != 0) {
        return rc;
      }
      std::memmove(input_.data(), input_.data() + consumed, have_ - consumed);
      have_ -= consumed;
      // A tail shorter than the coding's unit cannot be converted: it is
      // dropped at the end, and kept for the next answer before.
      if (consumed == 0 && written == 0) break;
    }
    if (last) have_ = 0;
    // Never more carried over than the input area leaves room for.
    return have_ > kCarryBytes ? ERR_CLIENT_SYSTEM : 0;
  }

 private:
  // The codec keeps this conversion's state from one answer to the next.
  std::unique_lock<std::recursive_mutex> session_;
  int from_, to_;
  std::vector<uint8_t> input_, output_;
  size_t have_ = 0;
};

int StoredFormat(int component, char text_type) {
  switch (component) {
    case kVoice: return kNativeVoice;
    case kFax: return 9;
    case kText: return text_type;
    default: return 0;
  }
}

void CopyProperties(const API_COMPONENT_PROPERTIES& from, API_COMPONENT_PROPERTIES* to) {
  if (to != nullptr) *to = from;
}

// The answer's byte count lies inside its data field.
bool ValidCount(int32_t nbr_bytes) { return nbr_bytes >= 0 && nbr_bytes <= kAnswerBytes; }

int32_t BlocksOf(int32_t nbr_bytes) { return nbr_bytes == 0 ? 1 : (nbr_bytes + kBlockUnit - 1) / kBlockUnit; }


struct Call {
  ThreadData* context;
  int access_key;
  int convert_location;
  char* filename;
  int user_data;
  FenlibStreamProgress progress;
  int32_t msg_id;
  int component;
  int comp_format;
  API_COMPONENT_PROPERTIES* comp_properties;
};

// Newest servers, block by block. False when no answer came (or one that
// cannot be read); otherwise the outcome is in answer.
bool BlockTransfer(const Call& c, CallAnswer& answer) {
  TargetFile file;
  if (!file.Open(c.filename)) return Outcome(answer, ERR_INV_FILE);
  Writer writer(file, c.comp_format, c.msg_id, c.user_data, c.progress);
  get_message_component_4_RQST request{};
  request.access_key = c.access_key;
  request.msg_id = c.msg_id;
  request.convert_location = static_cast<char>(c.convert_location);
  request.component = static_cast<char>(c.component);
  request.comp_format = static_cast<char>(c.comp_format);
  request.blk_nbr = 1;
  auto reply = std::make_unique<get_message_component_4_RESP>();
  bool client_converts = c.convert_location == kClientConverts;
  std::unique_ptr<StreamConversion> conversion;
  bool started = false;
  for (;;) {
    *reply = get_message_component_4_RESP{};
    if (nim::vomax::api_get_message_component_4(&request, reply.get(), c.context->client) == nullptr) return false;
    if (reply->err_no != 0) {
      if (reply->err_no != ERR_NO_SUPPORT || request.convert_location != kServerOrClient) return Outcome(answer, reply->err_no);
      // The server cannot convert: it sends the stored format from now on,
      // and this library converts. An answer without data is asked again.
      request.convert_location = kNoConversion;
      client_converts = true;
      if (reply->nbr_bytes == 0) continue;
    }
    if (!ValidCount(reply->nbr_bytes)) return Outcome(answer, ERR_COMM_FAIL);
    if (api_log_is_active()) api_log_int(__LINE__, kTag, "  response->nbr_bytes = ", reply->nbr_bytes);
    const bool last = reply->nbr_bytes < kAnswerBytes;
    const int stored = StoredFormat(c.component, reply->comp_properties.text_type);
    if (!started) {
      started = true;
      if (c.convert_location != kNoConversion && client_converts) {
        if (const int error = writer.WriteHeader(); error != 0) return Outcome(answer, error);
        if (c.comp_format != stored && !(stored == kNativeVoice && c.comp_format == kStreamWave)) {
          conversion = std::make_unique<StreamConversion>(stored, c.comp_format);
        }
      }
    }
    const auto* data = reinterpret_cast<const uint8_t*>(reply->return_data);
    const size_t length = static_cast<size_t>(reply->nbr_bytes);
    int rc = 0;
    bool decoded = false;
    if (conversion != nullptr) {
      decoded = true;
      rc = conversion->Feed(data, length, last, writer);
    } else if (client_converts && c.comp_format != stored) {
      decoded = true;  // the native coding inside its stream header
      rc = writer.Data(data, length, API_STRMPRG_DECODED, "  API_STRMPRG_DECODED rc");
    } else {
      rc = writer.Data(data, length, API_STRMPRG_FROM_SERVER, "  API_STRMPRG_FROM_SERVER rc");
    }
    if (rc != 0 && rc != Writer::kStop) return Outcome(answer, rc);
    // At the end, and when the caller stops early, a WAVE header tells the
    // truth about the data before it.
    if (last || rc == Writer::kStop) {
      if (const int error = writer.CompleteHeader(); error != 0) return Outcome(answer, error);
    }
    if (rc == Writer::kStop) break;
    if (last) {
      writer.Final(decoded ? API_STRMPRG_DECODED : API_STRMPRG_FROM_SERVER, "  LAST FROM SERVER rc");
      break;
    }
    request.blk_nbr += BlocksOf(reply->nbr_bytes);
  }
  if (!file.Keep()) return Outcome(answer, ERR_CLIENT_SYSTEM);
  CopyProperties(reply->comp_properties, c.comp_properties);
  return Outcome(answer, 0);
}

// Newest servers on this host: the server writes the file.
bool LocalTransfer(const Call& c, CallAnswer& answer) {
  if (c.progress != nullptr) return Outcome(answer, ERR_INV_ARG);
  auto request = std::make_unique<get_local_message_component_4_RQST>();
  request->access_key = c.access_key;
  request->msg_id = c.msg_id;
  request->convert_location = static_cast<char>(c.convert_location);
  request->component = static_cast<char>(c.component);
  request->comp_format = static_cast<char>(c.comp_format);
  request->blk_nbr = 1;
  static_assert(sizeof request->dest_file == kLocalNameCharacters + 1);
  std::strncpy(request->dest_file, c.filename, kLocalNameCharacters);
  auto reply = std::make_unique<get_message_component_4_RESP>();
  if (nim::vomax::api_get_local_message_component_4(request.get(), reply.get(), c.context->client) == nullptr) {
    return false;
  }
  bool client_converts = c.convert_location == kClientConverts;
  if (reply->err_no == ERR_NO_SUPPORT && c.convert_location == kServerOrClient) {
    // The server writes the stored format, and this library converts.
    request->convert_location = kNoConversion;
    *reply = get_message_component_4_RESP{};
    if (nim::vomax::api_get_local_message_component_4(request.get(), reply.get(), c.context->client) == nullptr) {
      return false;
    }
    client_converts = true;
  }
  if (reply->err_no != 0) return Outcome(answer, reply->err_no);
  if (!client_converts) {
    if (c.filename[0] == '\0') {
      const size_t n = strnlen(reply->return_data, std::min<size_t>(kNameCharacters, ValidCount(reply->nbr_bytes)
                                                                                        ? reply->nbr_bytes
                                                                                        : 0));
      std::memcpy(c.filename, reply->return_data, n);
      c.filename[n] = '\0';
    }
    CopyProperties(reply->comp_properties, c.comp_properties);
    return Outcome(answer, 0);
  }
  // The file holds the stored format: it moves aside and is converted
  // into the name asked for.
  TemporaryFile stored;
  if (!stored.MakeBeside(c.filename) || rename(c.filename, stored.path().c_str()) != 0) {
    nim::files::RemoveFile(c.filename);
    return Outcome(answer, ERR_CLIENT_SYSTEM);
  }
  const int error = convert_file_locally(stored.path().c_str(), StoredFormat(c.component, reply->comp_properties.text_type),
                                         c.filename, c.comp_format, nullptr, nullptr);
  stored.Remove();
  if (error != 0) {
    nim::files::RemoveFile(c.filename);
    return Outcome(answer, error);
  }
  CopyProperties(reply->comp_properties, c.comp_properties);
  return Outcome(answer, 0);
}

// Older servers: native data, converted from a temporary file afterwards
// where the format asks for it.
bool OlderTransfer(const Call& c, CallAnswer& answer) {
  const int f = c.comp_format;
  const bool as_is = (f == kNativeVoice && c.component == kVoice) || (OneOf(f, {6, 7, 8}) && c.component == kText) ||
                     (f == 9 && c.component == kFax);
  const bool afterwards = OneOf(f, {2, 3, 4, 5, 12, 17});
  if (!as_is && !afterwards && f != kStreamWave) {
    return Outcome(answer, ERR_NO_SUPPORT);
  }
  TemporaryFile native;
  TargetFile file;
  if (afterwards) {
    if (!native.MakeBeside(c.filename)) return Outcome(answer, ERR_CLIENT_SYSTEM);
    if (!file.Open(native.path())) return Outcome(answer, ERR_CLIENT_SYSTEM);
  } else if (!file.Open(c.filename)) {
    return Outcome(answer, ERR_INV_FILE);
  }
  Writer writer(file, f, c.msg_id, c.user_data, c.progress);
  if (f == kStreamWave && c.component == kVoice) {
    if (const int error = writer.WriteHeader(); error != 0) return Outcome(answer, error);
  }
  get_message_component_RQST request{};
  request.access_key = c.access_key;
  request.msg_id = c.msg_id;
  request.component = static_cast<char>(c.component);
  request.blk_nbr = 1;
  auto reply = std::make_unique<get_message_component_RESP>();
  for (;;) {
    *reply = get_message_component_RESP{};
    if (nim::vomax::api_get_message_component_1(&request, reply.get(), c.context->client) == nullptr) return false;
    if (reply->err_no != 0) return Outcome(answer, reply->err_no);
    if (!ValidCount(reply->nbr_bytes)) return Outcome(answer, ERR_COMM_FAIL);
    const int rc = writer.Data(reinterpret_cast<const uint8_t*>(reply->return_data),
                               static_cast<size_t>(reply->nbr_bytes), API_STRMPRG_FROM_SERVER,
                               "  API_STRMPRG_FROM_SERVER rc");
    if (rc != 0 && rc != Writer::kStop) return Outcome(answer, rc);
    if (rc == Writer::kStop || reply->nbr_bytes < kAnswerBytes) break;
    request.blk_nbr += BlocksOf(reply->nbr_bytes);
  }
  if (const int error = writer.CompleteHeader(); error != 0) return Outcome(answer, error);
  writer.Final(API_STRMPRG_FROM_SERVER, "  API_STRMPRG_FROM_SERVER rc");
  if (!file.Keep()) return Outcome(answer, ERR_CLIENT_SYSTEM);
  if (afterwards) {
    const int error = convert_file_locally(native.path().c_str(), kNativeVoice, c.filename, f, nullptr, nullptr);
    native.Remove();
    if (error != 0) {
      nim::files::RemoveFile(c.filename);
      return Outcome(answer, error);
    }
  }
  if (c.comp_properties != nullptr) {
    *c.comp_properties = API_COMPONENT_PROPERTIES{};
    c.comp_properties->text_type = kOlderTextType;
  }
  return Outcome(answer, 0);
}

}  // namespace

extern "C" int T_vomax_get_message_component_streamed(ThreadData* context, int access_key, int convert_location,
                                                      char* filename, int user_data, FenlibStreamProgress progress,
                                                      int msg_id, int component, int comp_format,
                                                      API_COMPONENT_PROPERTIES* comp_properties) {
  OperationSpec spec{kTag};
  OperationSteps steps;
  const int location = static_cast<signed char>(convert_location);
  const int which = static_cast<signed char>(component);
  const int format = static_cast<signed char>(comp_format);
  steps.check_arguments = [=]() -> int {
    if (filename == nullptr) return ERR_INV_ARG;
    const size_t length = strnlen(filename, kNameCharacters + 1);
    if (length > kNameCharacters) return ERR_INV_FILE;
    // A server on this computer writes the file itself: the name must reach
    // it whole.
    if (context->version >= 4 && context->server_local != 0 && length > kLocalNameCharacters) return ERR_INV_FILE;
    if (location < kNoConversion || location > kServerOrClient) return ERR_INV_ARG;
    if (length == 0 && location != kNoConversion) return ERR_INV_ARG;
    if (const int error = CheckComponent(which, format, location); error != 0) return error;
    return context->version < 4 && location == kServerConverts ? ERR_NO_SUPPORT : 0;
  };
  steps.call = [=](CallAnswer& answer) {
    const Call call{context, access_key, location, filename, user_data, progress, msg_id, which, format,
                    comp_properties};
    if (context->version < 4) return OlderTransfer(call, answer);
    if (context->server_local != 0) return LocalTransfer(call, answer);
    return BlockTransfer(call, answer);
  };
  return RunOperation(context, spec, access_key, steps);
}

extern "C" int T_vomax_get_message_component(ThreadData* context, int access_key, int convert_location,
                                             char* filename, int msg_id, int component, int comp_format,
                                             API_COMPONENT_PROPERTIES* comp_properties) {
  return T_vomax_get_message_component_streamed(context, access_key, convert_location, filename, 0, nullptr, msg_id,
                                                component, comp_format, comp_properties);
}

extern "C" {
FENNOR_CALLING_FORMS(int, get_message_component_streamed,
                     (int access_key, int convert_location, char* filename, int user_data,
                      FenlibStreamProgress progress, int msg_id, int component, int comp_format,
                      API_COMPONENT_PROPERTIES* comp_properties),
                     (access_key, convert_location, filename, user_data, progress, msg_id, component, comp_format,
                      comp_properties))
FENNOR_CALLING_FORMS(int, get_message_component,
                     (int access_key, int convert_location, char* filename, int msg_id, int component,
                      int comp_format, API_COMPONENT_PROPERTIES* comp_properties),
                     (access_key, convert_location, filename, msg_id, component, comp_format, comp_properties))
}

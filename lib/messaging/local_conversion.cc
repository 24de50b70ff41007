/*
 * Converts voice recordings between the codec's stream format and the sample formats, from file to
 * file, between open streams or in memory. The file functions open source and target, run a decode
 * or encode loop over fixed buffers and commit the target when everything succeeded. Internal
 * converter results become library errors in one place. The codec holds state shared by the whole
 * process, so its use is serialised by a session lock, taken first, and a codec lock.
 */
#include "messaging/local_conversion.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "messaging/api_log.h"
#include "messaging/audio_files.h"
#include "messaging/build_switch.h"
#include "messaging/codec/stream_codec.h"
#include "messaging/conversion_target.h"
#include "messaging/error_table.h"

namespace nim::fennor {

namespace {

// Decoding gets eight times as much room for output as for input, and encoding the reverse.
constexpr size_t kDecoderInput = 10000;
constexpr size_t kDecoderOutput = 80000;
constexpr size_t kEncoderInput = 80000;
constexpr size_t kEncoderOutput = 10000;
constexpr size_t kCopyBlock = 32768;

// What the file converters answer; the dispatcher maps them to errors.
enum ConverterResult { kDone = 0, kUnsupported = -1, kNoSource = -2, kNoTarget = -3, kNoOutput = -4, kWriteFailed = -5 };

// The sample formats the codec converts to and from format 1; the trace
// build converts neither 13 nor 14.
bool IsSampleFormat(int format) {
  switch (format) {
    case 2: case 3: case 4: case 5: case 15: return true;
    case 13: case 14: return !kTraceBuild;
    default: return false;
  }
}

// Without a callback the answer is 0, which the loops read as "go on"; a nonzero answer ends them
// early.
int Report(FenlibConvertCallback callback, void* user, int phase, size_t total, int last, const void* data,
           size_t count) {
  if (callback == nullptr) return 0;
  return callback(user, phase, static_cast<int>(total), last, data, static_cast<int>(count));
}

bool WriteAll(std::FILE* file, const uint8_t* data, size_t count) {
  return count == 0 || std::fwrite(data, 1, count, file) == count;
}

// Writes the header of the target format over `data_bytes` at the file's start.
bool WriteHeader(std::FILE* target, int format, uint32_t data_bytes) {
  uint8_t header[kWaveHeaderBytes];
  size_t bytes = 0;
  if (format == 15) {
    make_au_header(data_bytes, header);
    bytes = kAuHeaderBytes;
  } else if (make_wave_header(format, data_bytes, header)) {
    bytes = kWaveHeaderBytes;
  }
  // A format without a header succeeds here and leaves the file position alone. With a header, the
  // position ends just behind it, where the samples follow.
  if (bytes == 0) return true;
  return std::fseek(target, 0, SEEK_SET) == 0 && WriteAll(target, header, bytes);
}

// The length is not known until the end, so a header with length 0 first reserves the space and is
// overwritten once the total is known. The target must therefore be seekable for formats with a
// header.
int DecodeFile(std::FILE* source, std::FILE* target, int format, void* user, FenlibConvertCallback callback) {
  if (!WriteHeader(target, format, 0)) return kWriteFailed;
  std::vector<uint8_t> input(kDecoderInput), output(kDecoderOutput);
  // Drops the state an earlier conversion left in the codec; the caller must hold the codec lock.
  codec::reset_codec(1);
  size_t have = 0, total = 0;
  bool at_end = false;
  for (;;) {
    if (!at_end) {
      // Bytes the decoder left over stand at the front of the buffer, and the read fills the rest.
      // If 9990 of 10000 bytes were consumed, 10 move to the front and the next read asks for
      // 9990.
      const size_t wanted = input.size() - have;
      const size_t got = std::fread(input.data() + have, 1, wanted, source);
      have += got;
      at_end = got < wanted;
    }
    if (have < 2) break;
    codec::ConversionBuffers b;
    b.input = input.data();
    b.input_length = have;
    b.output = output.data();
    b.output_capacity = output.size();
    if (codec::decode_block(b, codec::DecodeFormats(codec::kFormatStream, format)) != 0) return kUnsupported;
    if (!WriteAll(target, output.data(), b.output_produced)) return kWriteFailed;
    total += b.output_produced;
    // The callback sees a block after it was written. A stop keeps what is already there: the
    // header is still completed and the result is kDone.
    const bool stop = b.output_produced != 0 && Report(callback, user, 2, total, 0, output.data(), b.output_produced) != 0;
    std::memmove(input.data(), input.data() + b.input_consumed, have - b.input_consumed);
    have -= b.input_consumed;
    // At the end of the source, a rest the decoder takes nothing from would keep the loop turning
    // forever.
    if (stop || (at_end && b.input_consumed == 0)) break;
  }
  Report(callback, user, 2, total, 1, nullptr, 0);
  if (total == 0) return kNoOutput;
  if (!WriteHeader(target, format, static_cast<uint32_t>(total)) || std::fflush(target) != 0) return kWriteFailed;
  return kDone;
}

// Reads big-endian whatever the host's byte order: the bytes 0, 0, 0, 24 give 24.
uint32_t Big32(const uint8_t* at) {
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}

// Positions the source at its samples; the bytes of samples it holds, or
// -1 when its header does not match the format.
long long SourceData(std::FILE* source, int format) {
  if (format == 2 || format == 3 || format == 13 || format == 14) {
    uint32_t data_bytes = 0;
    if (classify_wave_file(source, &data_bytes) != format) return -1;
    return data_bytes;
  }
  if (format == 15) {
    uint8_t head[24];
    if (std::fread(head, 1, sizeof head, source) != sizeof head || std::memcmp(head, ".snd", 4) != 0) return -1;
    const uint32_t offset = Big32(head + 4), size = Big32(head + 8);
    if (offset < sizeof head || std::fseek(source, static_cast<long>(offset), SEEK_SET) != 0) return -1;
    // An AU size field of all ones means the length is unknown; -2 tells the encoder to read to
    // the end of the file.
    return size == 0xFFFFFFFFu ? -2 : static_cast<long long>(size);
  }
  return -2;  // headerless: everything
}

int EncodeFile(std::FILE* source, int format, std::FILE* target, void* user, FenlibConvertCallback callback) {
  if (format < 2 || format > 32) return kUnsupported;
  long long left = SourceData(source, format);
  // A header that does not fit the format reaches the caller as ERR_CLIENT_SYSTEM, since
  // ResultError keeps ERR_NO_SUPPORT for kUnsupported.
  if (left == -1) return kNoTarget;
  const bool limited = left >= 0;
  const size_t block = codec::InputBlockBytes(format);
  if (block == 0) return kUnsupported;
  std::vector<uint8_t> input(kEncoderInput), output(kEncoderOutput);
  codec::reset_codec(1);
  size_t have = 0;
  bool at_end = false;
  for (;;) {
    if (!at_end) {
      size_t wanted = input.size() - have;
      // Stops at the end of the samples, so that data stored behind them is not encoded as sound.
      // With 100000 bytes of samples, the first read takes 80000 and 20000 remain.
      if (limited && static_cast<long long>(wanted) > left) wanted = static_cast<size_t>(left);
      const size_t got = wanted == 0 ? 0 : std::fread(input.data() + have, 1, wanted, source);
      have += got;
      if (limited) left -= static_cast<long long>(got);
      at_end = got < wanted || (limited && left == 0);
    }
    if (have < block) break;  // a tail shorter than one block is dropped
    codec::ConversionBuffers b;
    b.input = input.data();
    b.input_length = have;
    b.output = output.data();
    b.output_capacity = output.size();
    if (codec::encode_block(b, codec::EncodeFormats(format, codec::kFormatStream)) != 0) return kUnsupported;
    if (!WriteAll(target, output.data(), b.output_produced)) return kWriteFailed;
    // Unlike decoding, this reports the size of the block alone, with total 0 and no data.
    const bool stop = Report(callback, user, 3, 0, 0, nullptr, b.output_produced) != 0;
    std::memmove(input.data(), input.data() + b.input_consumed, have - b.input_consumed);
    have -= b.input_consumed;
    if (stop || (at_end && b.input_consumed == 0)) break;
  }
  Report(callback, user, 3, 0, 1, nullptr, 0);
  // A source without samples still succeeds and leaves an empty target, whereas decoding answers
  // kNoOutput.
  return std::fflush(target) == 0 ? kDone : kWriteFailed;
}

int ResultError(int result) {
  if (result == kDone) return ERR_0;
  return result == kUnsupported ? ERR_NO_SUPPORT : ERR_CLIENT_SYSTEM;
}

// Opens the source for reading and the target's file for writing: the
// source, or null with nothing left open when either fails.
std::FILE* OpenSourceAndTarget(const char* source, ConversionTarget& output, std::FILE** out) {
  // The source is opened first, so a missing one fails before the target is opened. The caller
  // closes the source; the target's stream stays with the ConversionTarget.
  std::FILE* in = std::fopen(source, "rb");
  if (in == nullptr) return nullptr;
  *out = output.Open();
  if (*out == nullptr) {
    std::fclose(in);
    return nullptr;
  }
  return in;
}

bool Decodes(int source_format, int target_format) {
  return source_format == codec::kFormatStream && IsSampleFormat(target_format);
}
bool Encodes(int source_format, int target_format) {
  return IsSampleFormat(source_format) && target_format == codec::kFormatStream;
}

}  // namespace

// Recursive, so a thread that holds the session can still call convert_stream_locally. While it is
// held, stream conversions of other threads wait and cannot reset the codec between two
// convert_buffer calls.
std::recursive_mutex& ConversionSessionLock() {
  static std::recursive_mutex lock;
  return lock;
}

int convert_stream_locally(std::FILE* source, int source_format, std::FILE* target, int target_format,
                           void* user_data, FenlibConvertCallback callback) {
  std::lock_guard<std::recursive_mutex> session(ConversionSessionLock());
  // This mutex is not recursive and stays held during callbacks: a callback that calls
  // convert_buffer or starts another conversion on the same thread would deadlock.
  std::lock_guard<std::mutex> hold(codec::CodecLock());
  if (Decodes(source_format, target_format)) {
    return ResultError(DecodeFile(source, target, target_format, user_data, callback));
  }
  if (Encodes(source_format, target_format)) {
    return ResultError(EncodeFile(source, source_format, target, user_data, callback));
  }
  return ERR_NO_SUPPORT;
}

int copy_voice_file(const char* source, int format, const char* target, void* user_data,
                    FenlibConvertCallback callback) {
  if (SameFile(source, target)) return ERR_INV_FILE;
  ConversionTarget output(target);
  std::FILE* out = nullptr;
  std::FILE* in = OpenSourceAndTarget(source, output, &out);
  if (in == nullptr) return ERR_CLIENT_SYSTEM;
  std::vector<uint8_t> block(kCopyBlock);
  bool ok = true;
  size_t copied = 0;
  for (;;) {
    const size_t got = std::fread(block.data(), 1, block.size(), in);
    if (!WriteAll(out, block.data(), got)) {
      ok = false;
      break;
    }
    copied += got;
    if (got < block.size()) {
      // A short read means either the end of the file or a read error; ferror tells them apart.
      ok = std::ferror(in) == 0;
      break;
    }
  }
  std::fclose(in);
  if (!ok || !output.Commit()) return ERR_CLIENT_SYSTEM;
  // One closing report after the commit, with phase 2 for the stream format and 3 for others; its
  // answer is ignored.
  Report(callback, user_data, format == codec::kFormatStream ? 2 : 3, copied, 1, nullptr, 0);
  return ERR_0;
}

int convert_file_locally(const char* source, int source_format, const char* target, int target_format,
                         void* user_data, FenlibConvertCallback callback) {
  api_log_open_mailslot();
  if (SameFile(source, target)) return ERR_INV_FILE;
  // Tested before the support check, so equal formats are copied even when the codec cannot
  // convert them.
  if (source_format == target_format) return copy_voice_file(source, source_format, target, user_data, callback);
  // Refuses an unsupported pair before either file is opened.
  if (!Decodes(source_format, target_format) && !Encodes(source_format, target_format)) return ERR_NO_SUPPORT;
  ConversionTarget output(target);
  std::FILE* out = nullptr;
  std::FILE* in = OpenSourceAndTarget(source, output, &out);
  if (in == nullptr) return ERR_CLIENT_SYSTEM;
  int result = convert_stream_locally(in, source_format, out, target_format, user_data, callback);
  std::fclose(in);
  // A failed conversion is not committed, and a failed commit turns success into
  // ERR_CLIENT_SYSTEM.
  if (result == ERR_0 && !output.Commit()) result = ERR_CLIENT_SYSTEM;
  return result;
}

int convert_buffer(const uint8_t* source, int source_format, size_t source_length, uint8_t* target,
                   int target_format, size_t target_capacity, size_t* written, size_t* consumed) {
  *written = 0;
  *consumed = 0;
  // Stream to stream succeeds with both counts at 0; nothing is copied.
  if (source_format == codec::kFormatStream && target_format == codec::kFormatStream) return ERR_0;
  const bool decodes = Decodes(source_format, target_format);
  if (!decodes && !Encodes(source_format, target_format)) return ERR_NO_SUPPORT;
  codec::ConversionBuffers b;
  b.input = source;
  b.input_length = source_length;
  b.output = target;
  b.output_capacity = target_capacity;
  // The codec is not reset here, so its state runs on from one buffer to the next and a recording
  // can be converted in pieces.
  std::lock_guard<std::mutex> hold(codec::CodecLock());
  const int result = decodes ? codec::decode_block(b, codec::DecodeFormats(source_format, target_format))
                             : codec::encode_block(b, codec::EncodeFormats(source_format, target_format));
  *written = b.output_produced;
  *consumed = b.input_consumed;
  return result == 0 ? ERR_0 : ERR_NO_SUPPORT;
}

}  // namespace nim::fennor

// The stand-in's format conversion: the pair test, the source sent up in
// blocks, and the result sent back in blocks counted in 4096-byte units.
// It converts with the messaging library's own codec.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "messaging/local_conversion.h"
#include "messaging/protocol/records.h"
#include "vmsim.h"
#include "vmsim_conversion.h"

namespace nim::vmsim {

namespace {

// Answers three requests, told apart by procedure number. Number 74 says whether a format pair
// converts, 58 gathers a source block by block and converts it once the last block is in, and 59
// hands the result back in pieces. The last two meet in maps keyed by access key: uploads_ holds
// the bytes so far, conversions_ the finished result. A client therefore sends its whole source
// before it asks for block 1 of the result.
constexpr int kNoLogin = 30;
constexpr int kNoSupport = 62;
constexpr int kBlockBytes = 8192;
constexpr int kUnitBytes = 4096;

}  // namespace

bool Converts(int source, int target) {
  // Sample formats convert only to and from format 1, so 2 to 3 is refused. Equal formats pass
  // whatever their number.
  auto sample = [](int f) { return f == 2 || f == 3 || f == 4 || f == 5 || f == 13 || f == 14 || f == 15; };
  return source == target || (source == 1 && sample(target)) || (sample(source) && target == 1);
}

// Converts the bytes through temporary files, as the library converts files.
int Convert(const std::vector<uint8_t>& source, int source_format, int target_format, std::vector<uint8_t>* out) {
  out->clear();
  if (source_format == target_format) {
    *out = source;
    return 0;
  }
  std::FILE* in = std::tmpfile();
  std::FILE* result = std::tmpfile();
  // This value stands when a temporary file cannot be opened, written or rewound, so the codec is
  // not reached.
  int error = 66;
  if (in != nullptr && result != nullptr &&
      (source.empty() || std::fwrite(source.data(), 1, source.size(), in) == source.size()) &&
      std::fseek(in, 0, SEEK_SET) == 0) {
    error = fennor::convert_stream_locally(in, source_format, result, target_format, nullptr, nullptr);
    if (error == 0 && std::fseek(result, 0, SEEK_SET) == 0) {
      uint8_t block[kBlockBytes];
      for (size_t got; (got = std::fread(block, 1, sizeof block, result)) > 0;) out->insert(out->end(), block, block + got);
    }
  }
  if (in != nullptr) std::fclose(in);
  if (result != nullptr) std::fclose(result);
  return error;
}

bool VoicemailServer::ServeConversion(uint32_t procedure, void* request, void* response) {
  switch (procedure) {
    case 74: {
      auto* q = static_cast<convert_format_test_RQST*>(request);
      auto* r = static_cast<convert_format_test_RESP*>(response);
      if (!Converts(q->input_format, q->output_format)) {
        r->err_no = kNoSupport;
        r->return_code = -1;
      }
      return true;
    }
    case 58: {
      auto* q = static_cast<convert_format_send_RQST*>(request);
      auto* r = static_cast<convert_format_send_RESP*>(response);
      if (!KeyAccepted(q->access_key, false)) {
        r->err_no = kNoLogin;
        r->return_code = -1;
        return true;
      }
      std::vector<uint8_t>& upload = uploads_[q->access_key];
      if (q->first_block) upload.clear();
      // A count below 0 is taken as 0 and one above 8192 as 8192.
      const int count = std::clamp(q->nbr_bytes, 0, kBlockBytes);
      const auto* data = reinterpret_cast<const uint8_t*>(q->file_data);
      upload.insert(upload.end(), data, data + count);
      // A short block ends the upload: 20000 bytes arrive as 8192, 8192 and 3616. A source of
      // exactly 16384 bytes needs an empty third block.
      if (count < kBlockBytes) {
        std::vector<uint8_t>& result = conversions_[q->access_key];
        const int error = Converts(q->input_format, q->output_format)
                              ? Convert(upload, q->input_format, q->output_format, &result)
                              : kNoSupport;
        uploads_.erase(q->access_key);
        if (error != 0) {
          r->err_no = error;
          r->return_code = -1;
        }
      }
      return true;
    }
    case 59: {
      auto* q = static_cast<convert_format_recv_RQST*>(request);
      auto* r = static_cast<convert_format_recv_RESP*>(response);
      const auto found = conversions_.find(q->access_key);
      if (!KeyAccepted(q->access_key, false) || found == conversions_.end() || q->blk_nbr < 1) {
        r->err_no = KeyAccepted(q->access_key, false) ? 23 : kNoLogin;  // 23: nothing to send
        r->return_code = -1;
        return true;
      }
      // Block numbers step by 4096 bytes though an answer carries up to 8192, so a client moves on
      // by two. For 20000 bytes, blocks 1, 3 and 5 start at 0, 8192 and 16384, and the last
      // returns 3616.
      const size_t offset = static_cast<size_t>(q->blk_nbr - 1) * kUnitBytes;
      const std::vector<uint8_t>& result = found->second;
      const size_t count = offset < result.size() ? std::min<size_t>(kBlockBytes, result.size() - offset) : 0;
      if (count > 0) std::memcpy(r->return_data, result.data() + offset, count);
      // The override changes only the count reported; the copy above and the erase below go by the
      // real one.
      r->nbr_bytes = recv_bytes_forced_ ? recv_bytes_override_ : static_cast<int32_t>(count);
      if (count < static_cast<size_t>(kBlockBytes)) conversions_.erase(found);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace nim::vmsim

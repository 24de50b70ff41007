/*
 * Builds voice file headers byte by byte into caller-supplied buffers and reads WAVE headers back
 * to find their format number. The Put and Get helpers fix the byte order whatever the machine:
 * little-endian for WAVE, big-endian for AU. The PCM builders share one 56-byte layout, while the
 * compressed-stream header takes its numbers from a CelpSettings read from an ini file.
 * classify_wave_file accepts both layouts and leaves the file at the first data byte, so a caller
 * can go straight on to reading the data.
 */
#include "messaging/audio_files.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "ini/ini_file.h"
#include "layout/layout.h"

namespace nim::fennor {

namespace {

constexpr uint16_t kPcmTag = 1;
constexpr uint16_t kStreamTag = 17493;  // 0x4455

void Put32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
void Put16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value & 0xFF);
  at[1] = static_cast<uint8_t>(value >> 8);
}
void PutBig32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}
uint32_t Get32(const uint8_t* at) {
  return uint32_t{at[0]} | (uint32_t{at[1]} << 8) | (uint32_t{at[2]} << 16) | (uint32_t{at[3]} << 24);
}
uint16_t Get16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }

// The fixed layout is 12 bytes of RIFF and WAVE, 24 of "fmt ", 12 of "fact" and 8 of "data"
// header, 56 in all. For 22050 data bytes at 11025 Hz and 16 bits, the RIFF size is 22098, the
// byte rate 22050 and the "fact" count 11025 samples.
void PcmHeader(uint32_t rate, int bits, uint32_t data_bytes, uint8_t* out) {
  const uint32_t bytes_per_sample = bits == 16 ? 2 : 1;
  std::memcpy(out, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes, so 56 - 8 = 48 header bytes are added to the
  // data.
  Put32(out + 4, data_bytes + 48);
  std::memcpy(out + 8, "WAVE", 4);
  std::memcpy(out + 12, "fmt ", 4);
  Put32(out + 16, 16);
  Put16(out + 20, kPcmTag);
  Put16(out + 22, 1);
  Put32(out + 24, rate);
  Put32(out + 28, rate * bytes_per_sample);
  Put16(out + 32, static_cast<uint16_t>(bytes_per_sample));
  Put16(out + 34, static_cast<uint16_t>(bits));
  std::memcpy(out + 36, "fact", 4);
  Put32(out + 40, 4);
  Put32(out + 44, data_bytes / bytes_per_sample);
  std::memcpy(out + 48, "data", 4);
  Put32(out + 52, data_bytes);
}

// The fallback is for a missing key only: a value without a leading number gives 0, and "48x"
// gives 48.
int IntegerOr(const ini::IniDocument& doc, const char* key, int fallback) {
  std::string text;
  if (!doc.GetValue("main", key, &text)) return fallback;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  return end == text.c_str() ? 0 : static_cast<int>(value);
}

// Bytes from the current position to the end, with the position put back afterwards; negative when
// the file cannot be measured.
long Remaining(std::FILE* file) {
  const long here = std::ftell(file);
  if (here < 0 || std::fseek(file, 0, SEEK_END) != 0) return -1;
  const long end = std::ftell(file);
  if (std::fseek(file, here, SEEK_SET) != 0) return -1;
  return end - here;
}

}  // namespace

// An unknown format leaves the buffer untouched.
bool make_wave_header(int format, uint32_t data_bytes, uint8_t out[kWaveHeaderBytes]) {
  switch (format) {
    case 2: PcmHeader(11025, 8, data_bytes, out); return true;
    case 3: PcmHeader(11025, 16, data_bytes, out); return true;
    case 13: PcmHeader(8000, 8, data_bytes, out); return true;
    case 14: PcmHeader(8000, 16, data_bytes, out); return true;
    default: return false;
  }
}

void make_wave_header_11025(int bits, uint32_t data_bytes, uint8_t out[kWaveHeaderBytes]) {
  PcmHeader(11025, bits == 16 ? 16 : 8, data_bytes, out);
}

void make_au_header(uint32_t data_bytes, uint8_t out[kAuHeaderBytes]) {
  // Clears the last 8 of the 32 bytes too, which no field below fills.
  std::memset(out, 0, kAuHeaderBytes);
  std::memcpy(out, ".snd", 4);
  PutBig32(out + 4, kAuHeaderBytes);
  PutBig32(out + 8, data_bytes);
  PutBig32(out + 12, 1);
  PutBig32(out + 16, 8000);
  PutBig32(out + 20, 1);
}

CelpSettings ReadCelpSettings(const std::string& path) {
  CelpSettings s;
  ini::IniDocument doc;
  if (ini::LoadDocument(path, &doc) != ini::ReadStatus::kOk) return s;
  // The current value goes in as the fallback, so each missing key keeps its own default
  // independently of the others.
  s.samples_per_sec = IntegerOr(doc, "SamplesPerSec", s.samples_per_sec);
  s.avg_bytes_per_sec = IntegerOr(doc, "AvgBytesPerSec", s.avg_bytes_per_sec);
  s.block_align = IntegerOr(doc, "BlockAlign", s.block_align);
  s.bits_per_sample = IntegerOr(doc, "BitsPerSample", s.bits_per_sample);
  return s;
}

CelpSettings CurrentCelpSettings() {
  const std::string root = layout::InstallationRoot();
  // Without an installation root the bare name is used, which the system resolves against the
  // working directory.
  return ReadCelpSettings(root.empty() ? kCelpSettingsFileName : root + "/" + kCelpSettingsFileName);
}

void make_stream_wave_header(const CelpSettings& settings, const uint8_t* extra, uint8_t out[kStreamWaveHeaderBytes]) {
  std::memset(out, 0, kStreamWaveHeaderBytes);
  std::memcpy(out, "RIFF", 4);
  std::memcpy(out + 8, "WAVE", 4);
  std::memcpy(out + 12, "fmt ", 4);
  // 16 bytes of basic fields, the 2-byte size at offset 36, 132 bytes of extra data and 2 of
  // padding make 152, which puts "fact" at 20 + 152 = 172.
  Put32(out + 16, 152);
  Put16(out + 20, kStreamTag);
  Put16(out + 22, 1);
  Put32(out + 24, static_cast<uint32_t>(settings.samples_per_sec));
  Put32(out + 28, static_cast<uint32_t>(settings.avg_bytes_per_sec));
  Put16(out + 32, static_cast<uint16_t>(settings.block_align));
  Put16(out + 34, static_cast<uint16_t>(settings.bits_per_sample));
  Put16(out + 36, 132);
  if (extra != nullptr) std::memcpy(out + 38, extra, kStreamWaveExtraBytes);
  std::memcpy(out + 172, "fact", 4);
  Put32(out + 176, 4);
  std::memcpy(out + 184, "data", 4);
}

int classify_wave_file(std::FILE* file, uint32_t* data_bytes) {
  if (file == nullptr || std::fseek(file, 0, SEEK_SET) != 0) return -1;
  // The position is 0 here, so this is the size of the whole file.
  const long size = Remaining(file);
  uint8_t head[20];
  if (size < static_cast<long>(kWaveHeaderBytes) || std::fread(head, 1, sizeof head, file) != sizeof head) return -1;
  if (std::memcmp(head, "RIFF", 4) != 0) return -4;
  if (std::memcmp(head + 8, "WAVE", 4) != 0) return -5;
  if (std::memcmp(head + 12, "fmt ", 4) != 0) return -6;
  const uint32_t format_bytes = Get32(head + 16);
  if (format_bytes < 16) return -7;
  // The format chunk and the next chunk's header must lie inside the file.
  const uint64_t total = static_cast<uint64_t>(size);
  // Computed in 64 bits, because a format size near 4 GiB would wrap in 32 bits and pass the test.
  if (20 + uint64_t{format_bytes} + 8 > total) return -10;
  uint8_t format[16];
  if (std::fread(format, 1, sizeof format, file) != sizeof format) return -1;
  const uint16_t tag = Get16(format);
  if (tag != kPcmTag && tag != kStreamTag) return -8;
  // Counted from the declared chunk size, so format bytes beyond the 16 read above are skipped.
  uint64_t at = 20 + uint64_t{format_bytes};
  uint8_t chunk[8];
  if (std::fseek(file, static_cast<long>(at), SEEK_SET) != 0 || std::fread(chunk, 1, 8, file) != 8) return -10;
  // The "fact" chunk is optional. With a 16-byte format chunk, "data" is found at 36 without it,
  // or at 36 + 8 + 4 = 48 after a 4-byte "fact", and the data then starts at 44 or 56.
  if (std::memcmp(chunk, "fact", 4) == 0) {
    const uint64_t next = at + 8 + Get32(chunk + 4);
    if (next + 8 > total) return -10;
    at = next;
    if (std::fseek(file, static_cast<long>(at), SEEK_SET) != 0 || std::fread(chunk, 1, 8, file) != 8) return -10;
    if (std::memcmp(chunk, "data", 4) != 0) return -9;
  } else if (std::memcmp(chunk, "data", 4) != 0) {
    return -9;
  }
  const uint32_t data = Get32(chunk + 4);
  // Bytes after the data chunk are allowed; only a data size that runs past the end of the file is
  // refused.
  if (at + 8 + data > total) return -10;
  // Stored before the PCM layout is tested, so it can be set even when the result is -1.
  if (data_bytes != nullptr) *data_bytes = data;
  if (tag == kStreamTag) return 10;
  const uint16_t channels = Get16(format + 2);
  const uint32_t rate = Get32(format + 4);
  const uint16_t bits = Get16(format + 14);
  if (channels != 1) return -1;
  if (rate == 11025 && bits == 8) return 2;
  if (rate == 11025 && bits == 16) return 3;
  if (rate == 8000 && bits == 8) return 13;
  if (rate == 8000 && bits == 16) return 14;
  return -1;
}

// Reads from the current position but leaves the file at its start. A file of one byte gives -1,
// as does a null file.
int probe_component_start(std::FILE* file) {
  if (file == nullptr) return -1;
  uint8_t first[2];
  const size_t got = std::fread(first, 1, 2, file);
  std::rewind(file);
  if (got < 2) return -1;
  if (first[0] == 0x01 && first[1] == 0x00) return 0;
  // The second byte plays no part here. isprint depends on the C locale, so the locale decides
  // which bytes from 129 to 255 are accepted.
  if (first[0] > 128 && !std::isprint(first[0]) && first[0] != ' ') return 0;
  return -1;
}

// An empty file and one that cannot be opened both give 0, so the result alone does not tell them
// apart.
long file_size(const char* path) {
  if (path == nullptr) return 0;
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return 0;
  long size = 0;
  if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  std::fclose(file);
  return size < 0 ? 0 : size;
}

}  // namespace nim::fennor

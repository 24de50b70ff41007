#pragma once
// The voice file formats around the codec: the PCM WAVE, AU and
// compressed-stream WAVE headers, the reader that classifies a WAVE file,
// the probe of a text component's first bytes, and the file size.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace nim::fennor {

constexpr size_t kWaveHeaderBytes = 56;
constexpr size_t kAuHeaderBytes = 32;
constexpr size_t kStreamWaveHeaderBytes = 192;
constexpr size_t kStreamWaveExtraBytes = 134;
constexpr const char* kCelpSettingsFileName = "celp.ini";

// The PCM WAVE header of format 2, 3, 13 or 14 over `data_bytes` of data.
// False for another format.
bool make_wave_header(int format, uint32_t data_bytes, uint8_t out[kWaveHeaderBytes]);
// The same layout at 11025 Hz, 8 or 16 bits.
void make_wave_header_11025(int bits, uint32_t data_bytes, uint8_t out[kWaveHeaderBytes]);
// The AU header of 8-bit mu-law at 8000 Hz over `data_bytes`.
void make_au_header(uint32_t data_bytes, uint8_t out[kAuHeaderBytes]);

// The numbers of the compressed stream's WAVE wrapper, from section "main".
struct CelpSettings {
  int samples_per_sec = 42;
  int avg_bytes_per_sec = 2042;
  int block_align = 48;
  int bits_per_sample = 384;
};
// Reads the settings file; a missing file or key keeps the defaults.
CelpSettings ReadCelpSettings(const std::string& path);
// "celp.ini" in the installation root.
CelpSettings CurrentCelpSettings();
// The 192-byte WAVE header of format-1 data, sizes left 0; `extra` is the
// caller's 134 bytes of extra format data and padding (zeros when null).
void make_stream_wave_header(const CelpSettings& settings, const uint8_t* extra, uint8_t out[kStreamWaveHeaderBytes]);

// Reads the WAVE header of an open file: 2, 3, 13 or 14 for the PCM
// layouts, 10 for the compressed stream, with the file at its data and
// `data_bytes` (when given) the data chunk's size; otherwise -1 unreadable,
// under 56 bytes or another PCM layout, -4 no "RIFF", -5 no "WAVE", -6 no
// "fmt ", -7 a format chunk under 16 bytes, -8 another format tag, -9 no
// "fact" or "data" next, -10 shorter than its chunks say.
int classify_wave_file(std::FILE* file, uint32_t* data_bytes = nullptr);

// Reads the first two bytes and rewinds: 0 for 01 00, or a first byte above
// 128 that is no printable character or blank; -1 otherwise and for a file
// under two bytes.
int probe_component_start(std::FILE* file);

// The size of the file in bytes, 0 when it cannot be examined.
long file_size(const char* path);

}  // namespace nim::fennor

#pragma once
// What the upload and delivery tests share: files of given bytes, a voice
// stream made from a tone, and a progress recorder.
#include <cmath>
#include <string>
#include <vector>

#include "messaging/audio_files.h"
#include "messaging/local_conversion.h"
#include "session_fixture.h"

namespace nim::fennor {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadBytes(const std::string& path) {
  const std::string s = test::ReadFile(path);
  return Bytes(s.begin(), s.end());
}

inline Bytes Pattern(size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return b;
}

// Samples of a 440 Hz tone: 8-bit mu-law-like bytes of 8000 Hz (formats 4
// and 5 read any byte), or 11025 Hz unsigned 8-bit for format 2.
inline Bytes Tone(size_t count, double rate) {
  Bytes b(count);
  for (size_t n = 0; n < count; ++n) {
    b[n] = static_cast<uint8_t>(128 + std::lround(90 * std::sin(2 * 3.14159265358979 * 440 * n / rate)));
  }
  return b;
}

// A format-2 WAVE file of exactly `total` bytes.
inline Bytes Wave11025(size_t total) {
  Bytes w(kWaveHeaderBytes);
  make_wave_header(2, static_cast<uint32_t>(total - kWaveHeaderBytes), w.data());
  const Bytes samples = Tone(total - kWaveHeaderBytes, 11025);
  w.insert(w.end(), samples.begin(), samples.end());
  return w;
}

struct ProgressCall {
  int code, total, last, length;
};
struct ProgressLog {
  std::vector<ProgressCall> calls;
  int stop_after = 0;  // answer 1 on this call (from 1), 0 never
};
inline ProgressLog* g_progress = nullptr;
inline int RecordProgress(int user_data, int code, int total, int last, const char*, int length) {
  EXPECT_EQ(user_data, 4711);
  g_progress->calls.push_back({code, total, last, length});
  return static_cast<int>(g_progress->calls.size()) == g_progress->stop_after ? 1 : 0;
}

class UploadTest : public SessionTest {
 protected:
  void OpenRemote(vmsim::Profile profile) {
    Open(profile);
    context_->server_local = 0;
  }
  void TearDown() override {
    g_progress = nullptr;
    SessionTest::TearDown();
  }
  std::string Write(const std::string& name, const Bytes& bytes) {
    return dir_.Write(name, std::string(bytes.begin(), bytes.end()));
  }
  // The bytes converted into the voice stream as this library converts files.
  Bytes Converted(const std::string& path, int format) {
    const std::string out = dir_.File("converted.vox");
    EXPECT_EQ(convert_file_locally(path.c_str(), format, out.c_str(), 1, nullptr, nullptr), 0);
    Bytes b = ReadBytes(out);
    std::remove(out.c_str());
    return b;
  }
};

}  // namespace nim::fennor

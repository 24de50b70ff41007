// Throughput of a 10 MB voice component uploaded to the voice-mail
// stand-in over loopback: in the stored format without conversion (the
// reads and the transfer alone), 8 kHz mu-law converted here while sending
// to a newest server, and the same converted here into a temporary file
// first, as for an older server. Reported as bytes of the caller's file
// per second. The stand-in keeps every request it decodes, so each case
// runs a fixed, small number of uploads.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "messaging/component_upload.h"
#include "messaging_bench_session.h"

namespace {

using namespace nim::fennor;

constexpr size_t kFileBytes = 10u << 20;

// 10 MB of a 440 Hz tone as mu-law-like bytes at 8000 Hz; the voice
// stream takes any bytes, so the same file serves the unconverted upload.
std::string WriteTone(const std::string& folder) {
  std::vector<char> bytes(kFileBytes);
  for (size_t n = 0; n < bytes.size(); ++n) {
    bytes[n] = static_cast<char>(128 + std::lround(90 * std::sin(2 * 3.14159265358979 * 440 * n / 8000.0)));
  }
  const std::string path = folder + "/tone.ul";
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

void Run(benchmark::State& state, nim::vmsim::Profile profile, int location, int format) {
  const std::string folder = bench::MakeFolder("messaging_upload_bench");
  if (folder.empty()) {
    state.SkipWithError("no folder for the files");
    return;
  }
  const std::string path = WriteTone(folder);
  {
    bench::StandInSession session(state, profile);
    if (session.key() != 0) {
      for (auto _ : state) {
        if (T_vomax_put_message_component(session.context(), session.key(), location, path.c_str(), 1, format, 0,
                                          nullptr, 0) != 0) {
          state.SkipWithError("upload failed");
          break;
        }
      }
      state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileBytes));
    }
  }
  std::remove(path.c_str());
  rmdir(folder.c_str());
}

void BM_UploadUnconverted(benchmark::State& state) { Run(state, nim::vmsim::Profile::kG44, 0, 1); }
void BM_UploadConvertedWhileSending(benchmark::State& state) { Run(state, nim::vmsim::Profile::kG44, 2, 4); }
void BM_UploadThroughTemporaryFile(benchmark::State& state) { Run(state, nim::vmsim::Profile::kG2, 2, 4); }
BENCHMARK(BM_UploadUnconverted)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_UploadConvertedWhileSending)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_UploadThroughTemporaryFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();

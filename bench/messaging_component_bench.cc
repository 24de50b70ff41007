// Throughput of a message component of 10 MB copied from the voice-mail
// stand-in over loopback into a file: in its stored format (the transfer
// and the writes alone), and converted here into 16-bit PCM WAVE (format
// 14) as it arrives. Reported as bytes of the component per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "messaging/audio_files.h"
#include "messaging/local_conversion.h"
#include "messaging/message_components.h"
#include "messaging_bench_session.h"

namespace {

using namespace nim::fennor;

constexpr size_t kComponentBytes = 10u << 20;

// A minute of a tone in the native voice coding, repeated to 10 MB.
std::vector<uint8_t> NativeVoice(const std::string& folder) {
  // Leaves room for the header, which make_wave_header fills in; the samples are appended behind
  // it. One minute is 480,000 samples, or 960,000 bytes.
  std::vector<uint8_t> wave(kWaveHeaderBytes);
  const size_t samples = 8000 * 60;
  make_wave_header(14, static_cast<uint32_t>(samples * 2), wave.data());
  for (size_t n = 0; n < samples; ++n) {
    const int v = static_cast<int>(std::lround(12000 * std::sin(2 * 3.14159265358979 * 440 * n / 8000.0)));
    // WAVE stores 16-bit samples low byte first: -2 becomes FE FF. The amplitude of 12000 stays
    // well inside the 16-bit range.
    wave.push_back(static_cast<uint8_t>(v & 0xFF));
    wave.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
  }
  const std::string source = folder + "/tone.wav", stream = folder + "/tone.vox";
  // The unnamed stream is closed at the end of this statement, so the file is complete before the
  // conversion reads it.
  std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(wave.data()),
                                                 static_cast<std::streamsize>(wave.size()));
  std::vector<uint8_t> minute;
  // On failure minute stays empty, which also keeps the repeating loop below from running forever.
  if (convert_file_locally(source.c_str(), 14, stream.c_str(), 1, nullptr, nullptr) == 0) {
    std::ifstream in(stream, std::ios::binary);
    minute.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::remove(source.c_str());
  std::remove(stream.c_str());
  std::vector<uint8_t> voice;
  while (!minute.empty() && voice.size() < kComponentBytes) voice.insert(voice.end(), minute.begin(), minute.end());
  // Cuts the last repetition to the exact size; with nothing converted it yields that many zero
  // bytes.
  voice.resize(kComponentBytes);
  return voice;
}

void Run(benchmark::State& state, int location, int format) {
  const std::string folder = bench::MakeFolder("messaging_component_bench");
  if (folder.empty()) {
    state.SkipWithError("no folder for the files");
    return;
  }
  {
    // The inner block ends the session, disconnecting and stopping the server, before the folder
    // is removed.
    bench::StandInSession session(state, nim::vmsim::Profile::kG44);
    // With key 0 the session has already marked the state as skipped, so only the clean-up is
    // left.
    if (session.key() != 0) {
      nim::vmsim::MailboxMessage message;
      message.header.msg_id = 9;
      // The message id 9 and component number 1 set here are the ones the timed call asks for.
      message.components[1] = NativeVoice(folder);
      session.server().AddMailboxMessage(3, message);
      const std::string target = folder + "/component";
      char name[257];
      std::snprintf(name, sizeof name, "%s", target.c_str());
      for (auto _ : state) {
        if (T_vomax_get_message_component(session.context(), session.key(), location, name, 9, 1, format, nullptr) !=
            0) {
          state.SkipWithError("transfer failed");
          break;
        }
      }
      // Counts the stored component's bytes in both cases, whatever the size of the converted
      // file, so the two rates compare directly.
      state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kComponentBytes));
      std::remove(target.c_str());
    }
  }
  // rmdir removes only an empty folder, hence the removal of the tone files and the target before
  // it.
  rmdir(folder.c_str());
}

void BM_ComponentStored(benchmark::State& state) { Run(state, 0, 1); }
void BM_ComponentToPcm16(benchmark::State& state) { Run(state, 2, 14); }
// Wall-clock time, since waiting for the loopback transfer uses no CPU time in this thread.
BENCHMARK(BM_ComponentStored)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ComponentToPcm16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

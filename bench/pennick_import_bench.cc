// Pennick's reading of an instruction file with N configuration, sync-engine
// and DSM entries each: the file read once, then every key the import asks
// for looked up as the import does, for 4,000 and 20,000 entries. Beside
// it, the same look-ups with every value read from the file when asked for
// (the INI store's direct mode), which grows with the square of N.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process/thread_id.h"

#include "config_file.h"
#include "protocol/win_config.h"

namespace {

namespace fs = std::filesystem;

// The instruction file with `entries` entries in each section; every DSM
// names a host and a server, so that no look-up falls back to a default.
std::string WriteInstructions(int entries) {
  const fs::path path = fs::temp_directory_path() /
                        ("pennick_bench_" + std::to_string(nim::process::CurrentProcessId()) + "_" + std::to_string(entries) + ".ini");
  std::ofstream out(path, std::ios::binary);
  out << "[general]\r\nversion=1.0\r\n[Configurations]\r\nConfigCount=" << entries << "\r\n";
  for (int i = 1; i <= entries; ++i) {
    out << "Config" << i << "Name=Config" << i << "\r\nConfig" << i << "Path=cfg/c" << i << ".txt\r\nConfig" << i
        << "Class=" << (i % 2 ? "Sync" : "DSM") << "\r\n";
  }
  out << "[SyncEngines]\r\nSECount=" << entries << "\r\n";
  for (int i = 1; i <= entries; ++i) {
    out << "SE" << i << "Name=Engine" << i << "\r\nSE" << i << "Config=Config" << i << "\r\nSE" << i
        << "Host=router" << i << ".corp\r\n";
  }
  out << "[DSMS]\r\nDSMCount=" << entries << "\r\n";
  for (int i = 1; i <= entries; ++i) {
    out << "DSM" << i << "Name=Store" << i << "\r\nDSM" << i << "Config=Config" << i << "\r\nDSM" << i
        << "Host=host" << i << ".corp\r\nDSM" << i << "Server=WOLVIN" << i << "\r\n";
  }
  return path.string();
}

// Every look-up of an import: the counts, then each entry's keys.
size_t LookUpAll(nim::protocol::CWinConfigEx& file, int entries) {
  size_t bytes = file.GetString("general", "version", "").size();
  const struct {
    const char* section;
    const char* count;
    std::vector<const char*> keys;
  } sections[] = {
      {"Configurations", "ConfigCount", {"Config%dName", "Config%dPath", "Config%dClass"}},
      {"SyncEngines", "SECount", {"SE%dName", "SE%dConfig", "SE%dHost"}},
      {"DSMS", "DSMCount", {"DSM%dName", "DSM%dConfig", "DSM%dHost", "DSM%dServer"}},
  };
  for (const auto& s : sections) {
    if (file.GetInt(s.section, s.count, 0) != entries) return 0;
    for (int i = 1; i <= entries; ++i) {
      for (const char* key : s.keys) bytes += file.GetString(s.section, i, key, "").size();
    }
  }
  return bytes;
}

// Times `read` (true when it found every entry) over a file of
// state.range(0) entries in each section.
template <typename Read>
void TimeReading(benchmark::State& state, Read read) {
  const int entries = static_cast<int>(state.range(0));
  const std::string path = WriteInstructions(entries);
  for (auto _ : state) {
    if (!read(path, entries)) {
      state.SkipWithError("the instruction file was not read whole");
      break;
    }
  }
  state.counters["entries/s"] = benchmark::Counter(3.0 * entries, benchmark::Counter::kIsIterationInvariantRate);
  fs::remove(path);
}

void BM_ReadOnce(benchmark::State& state) {
  TimeReading(state, [](const std::string& path, int entries) {
    nim::protocol::CWinConfigEx file(nullptr, 1);
    const nim::pennick::InstructionScan scan = nim::pennick::ScanInstructionFile(path, &file);
    if (scan.read.status != nim::pennick::ReadStatus::kOk ||
        nim::pennick::EntriesPresent(scan, "DSMS", "DSM", {"Name", "Config", "Host", "Server"}).size() !=
            static_cast<size_t>(entries)) {
      return false;
    }
    const size_t bytes = LookUpAll(file, entries);
    benchmark::DoNotOptimize(bytes);
    return bytes != 0;
  });
}
BENCHMARK(BM_ReadOnce)->Arg(4000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_ReadFromTheFileAtEachLookUp(benchmark::State& state) {
  TimeReading(state, [](const std::string& path, int entries) {
    nim::protocol::CWinConfigEx file(path.c_str(), 0);
    const size_t bytes = LookUpAll(file, entries);
    benchmark::DoNotOptimize(bytes);
    return bytes != 0;
  });
}
BENCHMARK(BM_ReadFromTheFileAtEachLookUp)->Arg(250)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

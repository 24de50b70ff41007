// The configuration editor's text work on its largest text: showing a
// configuration of about 300,000 characters in 200 sections (secured lines
// split off, sections grouped) and committing it back (lines split, typed
// secrets scrambled, secured list merged in).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "config_editor_model.h"
#include "protocol/text_scrambler.h"

namespace {

using Lines = std::vector<std::string>;

// Sections stored in reverse order, so grouping has to sort them; each has
// one secured key.
Lines StoredText() {
  Lines lines;
  const int sections = 200;
  const size_t perSection = nim::varnel::kMaxDetailsLength / sections;
  for (int s = sections - 1; s >= 0; --s) {
    lines.push_back("[section" + std::to_string(s) + "]");
    lines.push_back("@password=" + nim::protocol::ScrambleText("secret" + std::to_string(s)));
    size_t sectionSize = 0;
    for (int k = 0; sectionSize < perSection - 40; ++k) {
      lines.push_back("key" + std::to_string(k) + "=value of section " + std::to_string(s));
      sectionSize += lines.back().size() + 2;
    }
  }
  return lines;
}

void BM_ShowConfiguration(benchmark::State& state) {
  const Lines stored = StoredText();
  for (auto _ : state) {
    nim::varnel::ShownConfiguration shown = nim::varnel::SplitForDisplay(stored);
    benchmark::DoNotOptimize(shown.details.data());
  }
  state.counters["chars"] = static_cast<double>(nim::varnel::SplitForDisplay(stored).details.size());
}
BENCHMARK(BM_ShowConfiguration)->Unit(benchmark::kMillisecond);

void BM_CommitConfiguration(benchmark::State& state) {
  const nim::varnel::ShownConfiguration shown = nim::varnel::SplitForDisplay(StoredText());
  for (auto _ : state) {
    Lines lines = nim::varnel::SplitLines(shown.details);
    nim::varnel::ScrambleTypedKeys(&lines);
    lines = nim::varnel::MergeSecuredKeys(lines, shown.secured);
    benchmark::DoNotOptimize(lines.data());
  }
}
BENCHMARK(BM_CommitConfiguration)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Unpacking the packed steps of a call vector: a trigger message may carry
// up to 16 MiB of them, read under the driver lock, so the cost must grow
// linearly with the steps, and a buffer beyond the step limit must be
// refused before anything is unpacked.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "vectors/vector_store.h"

using namespace nim::ldap;

namespace {

// `steps` records of two attributes each, numbered without a 0xFF byte.
std::string Packed(size_t steps) {
  std::string buffer;
  buffer.reserve(steps * 24);
  for (uint32_t n = 1, made = 0; made < steps; ++n) {
    if ((n & 0xFF) == 0xFF || ((n >> 8) & 0xFF) == 0xFF || ((n >> 16) & 0xFF) == 0xFF) continue;
    for (int i = 0; i < 4; ++i) buffer.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    buffer.append("action\0queue\0skill\0" "12\0", 22);
    buffer.push_back('\xFF');
    ++made;
  }
  return buffer;
}

// Unpacks N steps with the limit raised to N: the cost of the walk itself.
void BM_UnpackSteps(benchmark::State& state) {
  const size_t steps = static_cast<size_t>(state.range(0));
  const std::string buffer = Packed(steps);
  for (auto _ : state) {
    ZQMVectors::CallVector vector;
    vector.SetStepsBuffer(buffer.data(), buffer.size());
    vector.RebuildSteps(steps);
    if (vector.StepCount() != steps) state.SkipWithError("steps lost");
    benchmark::DoNotOptimize(vector);
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buffer.size()));
}
BENCHMARK(BM_UnpackSteps)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Complexity(
    benchmark::oN);

// The default limit: one step more is refused, after one scan of the buffer.
void BM_RefuseBeyondTheLimit(benchmark::State& state) {
  const size_t steps = static_cast<size_t>(state.range(0));
  const std::string buffer = Packed(steps);
  int64_t refused = 0;
  for (auto _ : state) {
    ZQMVectors::CallVector vector;
    vector.SetStepsBuffer(buffer.data(), buffer.size());
    try {
      vector.RebuildSteps();
    } catch (const ZQMVectors::ZQMVecException&) {
      ++refused;
    }
  }
  if (refused != static_cast<int64_t>(state.iterations())) state.SkipWithError("a buffer beyond the limit was taken");
  state.counters["refused"] = benchmark::Counter(static_cast<double>(refused), benchmark::Counter::kAvgIterations);
  state.counters["limit"] = static_cast<double>(ZQMVectors::kMaxSteps);
}
BENCHMARK(BM_RefuseBeyondTheLimit)
    ->Arg(ZQMVectors::kMaxSteps + 1)
    ->Arg(1000000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

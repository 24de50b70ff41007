// Print and read of a large object and difference extraction on it: the
// per-change cost every DSM pays on the road of a change.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "protocol/formatter.h"

using nim::protocol::CNode;
using nim::protocol::CNodeList;
using nim::protocol::GWProtocolFormatter;
using nim::protocol::NODE_OP_MODIFY;
using nim::protocol::NODE_OP_NONE;

namespace {

constexpr int kAttributes = 1000;

std::unique_ptr<CNodeList> LargeObject(const std::string& valueSuffix) {
  auto user = std::make_unique<CNodeList>(nullptr, "user", nullptr, 0);
  user->SetOpType(NODE_OP_MODIFY);
  for (int i = 0; i < kAttributes; ++i) {
    const std::string name = "attribute" + std::to_string(i);
    switch (i % 4) {
      case 0:
        user->SetValue(name, "value " + std::to_string(i) + valueSuffix, nullptr);
        user->SetOldValue(name, "old " + std::to_string(i), nullptr);
        break;
      case 1:
        user->SetValue(name + "[1]", "first" + valueSuffix, nullptr);
        user->SetValue(name + "[2]", "second", nullptr);
        break;
      case 2:
        user->SetValue(name + ".street", "Main " + std::to_string(i), nullptr);
        break;
      default:
        user->SetValue(name, "cn=" + std::to_string(i) + ",ou=People", nullptr);
        break;
    }
  }
  return user;
}

void BM_Print(benchmark::State& state) {
  const auto user = LargeObject("");
  for (auto _ : state) {
    std::vector<std::string> lines;
    GWProtocolFormatter::GetFormatter()->ProtocolToGW(user.get(), lines, nullptr, "", "", "", 0);
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_Print);

void BM_Read(benchmark::State& state) {
  const auto user = LargeObject("");
  std::vector<std::string> lines;
  GWProtocolFormatter::GetFormatter()->ProtocolToGW(user.get(), lines, nullptr, "", "", "", 0);
  for (auto _ : state) {
    std::vector<CNodeList*> trees;
    std::string opText;
    if (GWProtocolFormatter::GetFormatter()->GWToProtocol(lines, trees, &opText) != 0) state.SkipWithError("unread");
    for (CNodeList* t : trees) delete t;
  }
}
BENCHMARK(BM_Read);

// A re-read object against the image before a change: half the values
// differ, so the result keeps a sizeable part of the tree.
void BM_ExtractDelta(benchmark::State& state) {
  const auto after = LargeObject(" changed");
  const auto before = LargeObject("");
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<CNode> image(after->Clone(nullptr));
    std::unique_ptr<CNode> old(before->Clone(nullptr));
    state.ResumeTiming();
    benchmark::DoNotOptimize(image->ExtractDelta(old.get(), nullptr, NODE_OP_NONE));
  }
}
BENCHMARK(BM_ExtractDelta);

// A node built from attributes that arrive out of name order, as a hostile
// or merely unsorted change delivers them. The time per attribute must stay
// about the same from a thousand attributes to two hundred thousand.
void BM_BuildUnsorted(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) names.push_back("attribute" + std::to_string(i));
  std::shuffle(names.begin(), names.end(), std::mt19937(20240601));
  for (auto _ : state) {
    CNodeList user(nullptr, "user", nullptr, 0);
    for (const std::string& name : names) user.SetValue(name, "value", nullptr);
    benchmark::DoNotOptimize(user.GetChildPtr(names.front().c_str(), nullptr));
  }
  // Seconds per attribute.
  state.counters["per_attribute"] = benchmark::Counter(
      static_cast<double>(count) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BuildUnsorted)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace

// A long-running host keeps the heap pages it has used. A fresh process
// would instead hand every freed node back to the kernel and fault the
// pages in again on the next build (glibc's trim and mmap thresholds), and
// the figures would measure that instead of the tree.
int main(int argc, char** argv) {
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

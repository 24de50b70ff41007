// The resend queue of a DSM that is down, with the router's journal on:
// the heap each queued change takes (queue and journal together, measured
// with the allocator's own count, beside the queue's byte estimate that its
// bound counts), for changes of 15 short values and of a 100 KB photo; and
// the time to read back a journal holding a long queue and restore it.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "router/journal.h"
#include "router/qmanager.h"

namespace {

using nim::lumbra::Journal;
using nim::lumbra::QManager;
using nim::lumbra::RouterTimings;

class QuietLog : public nim::lumbra::RouterLog {
 public:
  void Log(int, const std::string&) override {}
  void LogException(const std::string&, const CORBA::Exception&) override {}
  bool Verbose() const override { return false; }
};

Nim::ChangeDescriptor Change(int n, size_t photo) {
  Nim::ChangeDescriptor cd;
  cd.transID = n;
  cd.trans_context = CORBA::string_dup("_qid=1\xB1_tid=1");
  cd.source_name = CORBA::string_dup("unnamed");
  cd.sub_source = CORBA::string_dup("");
  cd.username = CORBA::string_dup("");
  cd.userpwd = CORBA::string_dup("");
  cd.OID = CORBA::string_dup("");
  std::vector<std::string> lines;
  for (int i = 0; i < 15; ++i) lines.push_back("User.attribute" + std::to_string(i) + "=value " + std::to_string(n));
  if (photo > 0) lines.push_back("User.photo=" + std::string(photo, 'p'));
  cd.valStrings.length(static_cast<CORBA::ULong>(lines.size()));
  for (size_t i = 0; i < lines.size(); ++i) cd.valStrings[static_cast<CORBA::ULong>(i)] = lines[i].c_str();
  return cd;
}

RouterTimings Unbounded() {
  RouterTimings t;
  t.queueLimit = 1u << 30;
  t.queueBytesLimit = t.queuesBytesLimit = size_t{1} << 40;
  return t;
}

// A folder of its own under the temporary folder.
std::string Folder() {
  char pattern[] = "/tmp/router_queue_benchXXXXXX";
  const char* made = mkdtemp(pattern);
  if (made == nullptr) throw std::runtime_error("cannot make a temporary folder");
  return made;
}

// Arguments: changes queued, photo bytes per change.
void BM_MemoryPerQueuedChange(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const size_t photo = static_cast<size_t>(state.range(1));
  QuietLog log;
  const std::string folder = Folder();
  for (auto _ : state) {
    state.PauseTiming();
    std::remove((folder + "/j").c_str());
    std::string error;
    std::unique_ptr<Journal> journal = Journal::Open(folder + "/j", log, &error);
    auto queues = std::make_unique<QManager>(log, Unbounded());
    queues->SetJournal(journal.get());
    std::vector<Nim::ChangeDescriptor> changes;
    for (int i = 0; i < count; ++i) changes.push_back(Change(i, photo));
    const size_t before = mallinfo2().uordblks;
    state.ResumeTiming();
    for (const auto& cd : changes) queues->enqueue("B", cd);
    state.PauseTiming();
    const size_t after = mallinfo2().uordblks;
    state.counters["heap_bytes_per_change"] = static_cast<double>(after - before) / count;
    state.counters["bound_bytes_per_change"] = static_cast<double>(queues->queuedBytes("B")) / count;
    state.counters["change_text_bytes"] = static_cast<double>(photo + 15 * 28);
    queues.reset();
    journal.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_MemoryPerQueuedChange)->Args({10000, 0})->Args({1000, 100 * 1024})->Unit(benchmark::kMillisecond);

// Argument: changes in the journal's queue. Times Journal::Open (reading
// and rewriting the file) and QManager::Restore.
void BM_RestoreLongQueue(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  QuietLog log;
  const std::string folder = Folder();
  const std::string path = folder + "/j";
  {
    std::string error;
    std::unique_ptr<Journal> journal = Journal::Open(path, log, &error);
    QManager queues(log, Unbounded());
    queues.SetJournal(journal.get());
    for (int i = 0; i < count; ++i) queues.enqueue("B", Change(i, 0));
  }
  size_t restored = 0;
  for (auto _ : state) {
    std::string error;
    std::unique_ptr<Journal> journal = Journal::Open(path, log, &error);
    QManager queues(log, Unbounded());
    queues.Restore(journal->Restored());
    journal->ReleaseRestored();
    restored = queues.copyQueue("B").size();
  }
  state.counters["changes_restored"] = static_cast<double>(restored);
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_RestoreLongQueue)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

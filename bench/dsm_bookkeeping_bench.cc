// The local sync store's work for one device change the router takes, as
// the DSM host does it: the change kept as on its way before the call, then
// recorded as taken, then its confirmation. Reports the rewrites of the
// .dta file per change (each rewrite is a new file put in place: two
// fsyncs, the file's and its folder's), counted by the folder's rename
// events, and
// the time per change; with a type waiting for its synchronisation, so
// that the taken changes' ids are kept too.
#include <benchmark/benchmark.h>

#include <sys/inotify.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dsmhost/local_sync_store.h"

namespace {

// Files renamed into the watched folder under `name` since the last call
// (the creations watched too keep the kernel from folding equal renames
// into one event). The watch is read unbuffered, a whole read at a time.
int RenamesInto(std::FILE* watch, const std::string& name) {
  alignas(inotify_event) char buffer[4096];
  int renames = 0;
  for (;;) {
    const size_t got = std::fread(buffer, 1, sizeof buffer, watch);
    if (got == 0) {
      std::clearerr(watch);
      return renames;
    }
    for (size_t at = 0; at + sizeof(inotify_event) <= got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((event->mask & IN_MOVED_TO) != 0 && event->len > 0 && name == event->name) ++renames;
      at += sizeof(inotify_event) + event->len;
    }
  }
}

void BM_BookkeepingPerChange(benchmark::State& state) {
  char folder[] = "/tmp/nimbrel-dta-bench.XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  double rewrites = 0;
  long changes = 0;
  const int descriptor = ::inotify_init1(IN_NONBLOCK);
  std::FILE* watch = descriptor < 0 ? nullptr : ::fdopen(descriptor, "rb");
  if (watch == nullptr || ::inotify_add_watch(descriptor, folder, IN_MOVED_TO | IN_CREATE) < 0) {
    state.SkipWithError("no inotify");
    return;
  }
  std::setvbuf(watch, nullptr, _IONBF, 0);
  {
    nim::dsmhost::LocalSyncStore store(folder);
    store.Open("BENCH");
    // A type that waits for its synchronisation keeps every taken id.
    store.MarkTypesUnsynced({"user"});
    RenamesInto(watch, "BENCH.dta");
    for (auto _ : state) {
      const std::string stamp = "2026/03/01::10:" + std::to_string(100000 + changes);
      const std::string id = "user::" + std::to_string(changes);
      store.RecordPendingChange("run:" + std::to_string(changes) + "|digest|" + stamp + "|" + id);
      store.RecordAcceptedChange(stamp, id);
      store.RecordLastNotification(stamp);
      ++changes;
    }
    // Read after the timed loop; the kernel queues far more events than
    // the loop makes.
    rewrites = RenamesInto(watch, "BENCH.dta");
  }
  std::fclose(watch);
  state.counters["rewrites_per_change"] = changes > 0 ? rewrites / static_cast<double>(changes) : 0;
  state.counters["fsyncs_per_change"] = changes > 0 ? 2 * rewrites / static_cast<double>(changes) : 0;
  std::system((std::string("rm -rf ") + folder).c_str());
}
BENCHMARK(BM_BookkeepingPerChange)->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();

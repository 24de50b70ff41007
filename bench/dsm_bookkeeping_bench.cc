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
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "dsmhost/local_sync_store.h"

namespace {

// Files renamed into the watched folder under `name` since the last call
// (the creations watched too keep the kernel from folding equal renames
// into one event).
int RenamesInto(int watch, const std::string& name) {
  alignas(inotify_event) char buffer[4096];
  int renames = 0;
  for (;;) {
    const ssize_t got = ::read(watch, buffer, sizeof buffer);
    if (got <= 0) return renames;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((event->mask & IN_MOVED_TO) != 0 && event->len > 0 && name == event->name) ++renames;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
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
  const int watch = ::inotify_init1(IN_NONBLOCK);
  if (watch < 0 || ::inotify_add_watch(watch, folder, IN_MOVED_TO | IN_CREATE) < 0) {
    state.SkipWithError("no inotify");
    return;
  }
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
  ::close(watch);
  state.counters["rewrites_per_change"] = changes > 0 ? rewrites / static_cast<double>(changes) : 0;
  state.counters["fsyncs_per_change"] = changes > 0 ? 2 * rewrites / static_cast<double>(changes) : 0;
  std::system((std::string("rm -rf ") + folder).c_str());
}
BENCHMARK(BM_BookkeepingPerChange)->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();

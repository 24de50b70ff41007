// The router under load: a load stand-in sends changes with Notify, K
// subscriber stand-ins receive them. Reports the Notify latency, the
// transactions per second with the pump's pacing, and the dispatch cost per
// transaction without it. Router and stand-ins share the process (calls
// between them are collocated), so the figures are the router's own cost.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "router/router_servant.h"
#include "support/dsm_stand_in.h"
#include "support/test_orb.h"

namespace {

using nim::lumbra::EngineConfig;
using nim::lumbra::router_i;
using nim::lumbra::RouterTimings;
using namespace std::chrono_literals;

class SilentLog : public nim::lumbra::RouterLog {
 public:
  void Log(int, const std::string&) override {}
  void LogException(const std::string&, const CORBA::Exception&) override {}
  bool Verbose() const override { return false; }
};

// A DSM that only counts what it receives: recording every call would
// cost more than the router.
class CountingDsm : public POA_Nim::DSMCallback {
 public:
  Nim::UpdateResult Update(const Nim::ChangeDescriptor&, Nim::UpdateMsg_out msg) override {
    msg = new Nim::UpdateMsg;
    msg->m_msgType = Nim::infoOnly;
    ++updates_;
    return Nim::success;
  }
  void NotifySEState(Nim::SEState) override {}
  CORBA::Boolean ChangeRouter(Nim::Router_ptr) override { return false; }
  void NotifyResult(const Nim::ChangeDescriptor&, Nim::UpdateResult result) override {
    if (result != Nim::endTrans) return;
    std::lock_guard<std::mutex> hold(mutex_);
    ++ends_;
    ended_.notify_all();
  }
  Nim::SubscriptionSeq* GetSubscription() override { return new Nim::SubscriptionSeq; }

  bool WaitForEnds(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(mutex_);
    return ended_.wait_for(hold, timeout, [&] { return ends_ >= count; });
  }
  Nim::DSMCallback_ptr Reference() {
    oid_ = nim::test::RootPoa()->activate_object(this);
    CORBA::Object_var obj = nim::test::RootPoa()->id_to_reference(oid_.in());
    return Nim::DSMCallback::_narrow(obj.in());
  }
  void Deactivate() { nim::test::RootPoa()->deactivate_object(oid_.in()); }

 private:
  std::atomic<size_t> updates_{0};
  std::mutex mutex_;
  std::condition_variable ended_;
  size_t ends_ = 0;
  PortableServer::ObjectId_var oid_;
};

// A router with one load stand-in ("LOAD") and K subscribers of User.
class Bench {
 public:
  Bench(const RouterTimings& timings, int subscribers, const std::string& journalFolder = std::string()) {
    nim::test::TestOrb();
    std::string lexer = NIMBREL_LEXER_CFG;
    config_.Set(std::make_shared<const nim::CIniConfig>(
        std::vector<std::string>{"[ROUTERHOME]", "home=" + lexer.substr(0, lexer.rfind('/')), "_lookup_="},
        "GLOBAL"));
    router_ = router_i::Create(log_, config_, timings, journalFolder);
    ref_ = router_->_this();
    load_id_ = Attach(load_, "LOAD", {});
    for (int i = 0; i < subscribers; ++i) {
      subscribers_.push_back(std::make_unique<CountingDsm>());
      Attach(*subscribers_.back(), "SUB" + std::to_string(i), {{"User", ""}});
    }
  }
  ~Bench() {
    router_->Shutdown();
    PortableServer::ObjectId_var oid = nim::test::RootPoa()->servant_to_id(router_.in());
    nim::test::RootPoa()->deactivate_object(oid.in());
    load_.Deactivate();
    for (auto& s : subscribers_) s->Deactivate();
  }
  int32_t Notify(int n) {
    return ref_->Notify(load_id_, nim::test::MakeChange({"User.cn=u" + std::to_string(n), "User.dept=10"},
                                                        load_id_, "LOAD"));
  }
  nim::lumbra::Journal* journal() { return router_->journal(); }
  // Waits until the load stand-in has seen the end of `count` transactions.
  bool WaitForEnds(size_t count, std::chrono::milliseconds timeout) { return load_.WaitForEnds(count, timeout); }

 private:
  int32_t Attach(CountingDsm& dsm, const std::string& name,
                 const std::vector<std::pair<std::string, std::string>>& subs) {
    Nim::DSMCallback_var cb = dsm.Reference();
    CORBA::Boolean empty = false;
    const int32_t id = ref_->Attach(cb.in(), nim::test::MakeSubscriptions(subs), empty, name.c_str());
    router_->WaitForRegistrations();
    return id;
  }

  SilentLog log_;
  EngineConfig config_;
  PortableServer::Servant_var<router_i> router_;
  Nim::RouterController_var ref_;
  CountingDsm load_;
  std::vector<std::unique_ptr<CountingDsm>> subscribers_;
  int32_t load_id_ = 0;
};

// Notify alone: copy, id and queue, answered before the dispatch.
void BM_NotifyLatency(benchmark::State& state) {
  Bench bench(nim::lumbra::UnpacedTimings(), static_cast<int>(state.range(0)));
  int n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(bench.Notify(n++));
  bench.WaitForEnds(static_cast<size_t>(n), 120s);
}
BENCHMARK(BM_NotifyLatency)->Arg(1)->Arg(8)->Iterations(20000);

// One transaction end to end without the pump's pauses: rules, publishing
// to K subscribers, outcome and endTrans to the source.
void BM_DispatchCostUnpaced(benchmark::State& state) {
  Bench bench(nim::lumbra::UnpacedTimings(), static_cast<int>(state.range(0)));
  size_t n = 0;
  for (auto _ : state) {
    bench.Notify(static_cast<int>(n++));
    if (!bench.WaitForEnds(n, 30s)) state.SkipWithError("transaction did not end");
  }
  state.counters["subscribers"] = static_cast<double>(state.range(0));
  state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_DispatchCostUnpaced)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The cost of the router's journal: the same transactions with the
// journal off (0) and on (1), 4 subscribers. Each accepted change is on
// disk before Notify answers; fsyncs_per_change shows how many syncs that
// took (at most one per change, fewer when changes arrive together).
void BM_DispatchCostJournal(benchmark::State& state) {
  char folder[] = "/tmp/router_journal_bench.XXXXXX";
  const bool on = state.range(0) != 0;
  if (on && mkdtemp(folder) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  {
    Bench bench(nim::lumbra::UnpacedTimings(), 4, on ? std::string(folder) : std::string());
    const uint64_t syncsBefore = on ? bench.journal()->Syncs() : 0;
    size_t n = 0;
    for (auto _ : state) {
      bench.Notify(static_cast<int>(n++));
      if (!bench.WaitForEnds(n, 30s)) state.SkipWithError("transaction did not end");
    }
    state.counters["journal"] = on ? 1 : 0;
    if (on && n > 0) {
      state.counters["fsyncs_per_change"] = static_cast<double>(bench.journal()->Syncs() - syncsBefore) / n;
    }
    state.SetItemsProcessed(static_cast<int64_t>(n));
  }
  if (on) {
    std::remove((std::string(folder) + "/" + router_i::kJournalFile).c_str());
    std::remove((std::string(folder) + "/" + router_i::kFullSyncFile).c_str());
    rmdir(folder);
  }
}
BENCHMARK(BM_DispatchCostJournal)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// With the pump's pacing as the engine runs it (100 ms after each request,
// 250 ms at the end of each dispatch): a burst of changes drains at about
// three transactions a second.
void BM_PacedThroughput(benchmark::State& state) {
  Bench bench(nim::lumbra::DefaultTimings(), 4);
  constexpr int kBurst = 6;
  for (auto _ : state) {
    static size_t done = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBurst; ++i) bench.Notify(i);
    done += kBurst;
    if (!bench.WaitForEnds(done, 30s)) state.SkipWithError("burst did not drain");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["transactions_per_s"] = kBurst / seconds;
  }
}
BENCHMARK(BM_PacedThroughput)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The router reports on the standard streams for every transaction; the
// results go to the original standard output instead.
int main(int argc, char** argv) {
  const int results_fd = dup(STDOUT_FILENO);
  const int null_fd = open("/dev/null", O_WRONLY);
  if (results_fd < 0 || null_fd < 0) return 1;
  dup2(null_fd, STDOUT_FILENO);
  dup2(null_fd, STDERR_FILENO);
  close(null_fd);
  std::ofstream results("/proc/self/fd/" + std::to_string(results_fd));
  benchmark::Initialize(&argc, argv);
  benchmark::ConsoleReporter reporter;
  reporter.SetOutputStream(&results);
  reporter.SetErrorStream(&results);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

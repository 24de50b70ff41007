// The router under load, with its DSMs in another process as in a
// deployment: this program is the sync engine's router and the source of
// the changes; a second copy of it, started with --dsm-host K, serves the
// source's callback and K subscribers of User, which only count.
//
// For 1, 4 and 16 subscribers it reports the router's cost per change (one
// change at a time, unpaced: rules, K Update calls, the outcome and endTrans
// to the source) beside the raw cost of the same remote calls made
// directly from one thread in the same run, and their ratio. It also
// reports the Notify latency and the transaction rate with the pump's
// pacing as the engine runs it.
#include <benchmark/benchmark.h>

#include <omniORB4/CORBA.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "process/piped_child.h"
#include "process/signals.h"
#include "process/standard_streams.h"
#include "router/router_servant.h"
#include "sync_engine.hh"

namespace {

using nim::lumbra::EngineConfig;
using nim::lumbra::router_i;
using nim::lumbra::RouterTimings;
using namespace std::chrono_literals;

CORBA::ORB_var g_orb;
PortableServer::POA_var g_poa;

void StartOrb(const char* program) {
  // Loopback only; the ORB picks a free port.
  const char* args[] = {program, "-ORBendPoint", "giop:tcp:127.0.0.1:", "-ORBtraceLevel", "0"};
  int argc = 5;
  g_orb = CORBA::ORB_init(argc, const_cast<char**>(args));
  CORBA::Object_var root = g_orb->resolve_initial_references("RootPOA");
  g_poa = PortableServer::POA::_narrow(root.in());
  PortableServer::POAManager_var manager = g_poa->the_POAManager();
  manager->activate();
}

Nim::ChangeDescriptor MakeChange(int n, int32_t source) {
  Nim::ChangeDescriptor cd;
  cd.transID = 0;
  cd.trans_context = CORBA::string_dup("");
  cd.source_name = CORBA::string_dup("LOAD");
  cd.source_id = source;
  cd.sub_source = CORBA::string_dup("");
  cd.username = CORBA::string_dup("");
  cd.userpwd = CORBA::string_dup("");
  cd.OID = CORBA::string_dup("");
  cd.valStrings.length(2);
  cd.valStrings[0] = CORBA::string_dup(("User.cn=u" + std::to_string(n)).c_str());
  cd.valStrings[1] = CORBA::string_dup("User.dept=10");
  return cd;
}

// ---- The DSM side, in the child process -------------------------------------

// Counts what it receives. The source writes one byte to its standard output
// for each endTrans, which is how the router's side learns that a
// transaction is over without a call back into it.
class CountingDsm : public POA_Nim::DSMCallback {
 public:
  explicit CountingDsm(bool source) : source_(source) {}
  Nim::UpdateResult Update(const Nim::ChangeDescriptor&, Nim::UpdateMsg_out msg) override {
    msg = new Nim::UpdateMsg;
    msg->m_msgType = Nim::infoOnly;
    msg->msgText = CORBA::string_dup("");
    updates_.fetch_add(1);
    return Nim::success;
  }
  void NotifySEState(Nim::SEState) override {}
  CORBA::Boolean ChangeRouter(Nim::Router_ptr) override { return false; }
  void NotifyResult(const Nim::ChangeDescriptor&, Nim::UpdateResult result) override {
    if (!source_ || result != Nim::endTrans) return;
    const char mark = 'e';
    nim::process::WriteStandardOutput(&mark, 1);
  }
  Nim::SubscriptionSeq* GetSubscription() override { return new Nim::SubscriptionSeq; }

 private:
  const bool source_;
  std::atomic<long> updates_{0};
};

// Serves the source and `subscribers` DSMs, prints their references one a
// line (the source first), and ends when its standard input closes.
int RunDsmHost(const char* program, int subscribers) {
  StartOrb(program);
  std::vector<std::unique_ptr<CountingDsm>> dsms;
  std::string references;
  for (int i = 0; i <= subscribers; ++i) {
    dsms.push_back(std::make_unique<CountingDsm>(i == 0));
    PortableServer::ObjectId_var oid = g_poa->activate_object(dsms.back().get());
    CORBA::Object_var obj = g_poa->id_to_reference(oid.in());
    CORBA::String_var ior = g_orb->object_to_string(obj.in());
    references += std::string(ior.in()) + "\n";
  }
  if (!nim::process::WriteStandardOutput(references.data(), references.size())) return 1;
  std::thread orb([] { g_orb->run(); });
  nim::process::WaitForStandardInputEnd();
  g_orb->shutdown(true);
  orb.join();
  g_orb->destroy();
  return 0;
}

// ---- The router side ------------------------------------------------------------

class SilentLog : public nim::lumbra::RouterLog {
 public:
  void Log(int, const std::string&) override {}
  void LogException(const std::string&, const CORBA::Exception&) override {}
  bool Verbose() const override { return false; }
};

// The child process with the DSMs: started at construction, ended (its
// standard input closed, then waited for) at destruction.
class DsmHostProcess {
 public:
  explicit DsmHostProcess(int subscribers)
      : child_("/proc/self/exe", {"router_dispatch_bench", "--dsm-host", std::to_string(subscribers)}) {
    for (int i = 0; i <= subscribers; ++i) references_.push_back(ReadLine());
  }

  // The source's reference first, then the subscribers'.
  const std::vector<std::string>& references() const { return references_; }

  // Waits for the next endTrans the source received.
  bool WaitForEnd(std::chrono::milliseconds timeout) {
    if (buffered_ > 0) {
      --buffered_;
      return true;
    }
    char marks[256];
    const size_t got = child_.ReadAvailable(marks, sizeof marks, timeout);
    if (got == 0) return false;
    buffered_ += got - 1;
    return true;
  }

 private:
  std::string ReadLine() {
    std::string line;
    if (child_.ReadLine(&line)) return line;
    throw std::runtime_error("the DSM host process ended early");
  }

  nim::process::PipedChild child_;
  size_t buffered_ = 0;
  std::vector<std::string> references_;
};

Nim::SubscriptionSeq Subscriptions(const char* type) {
  Nim::SubscriptionSeq subs;
  if (type == nullptr) return subs;
  subs.length(1);
  subs[0].gwTypeName = CORBA::string_dup(type);
  subs[0].Constraints = CORBA::string_dup("");
  return subs;
}

// A router in this process with the source and K subscribers of User in
// the DSM host process.
class Bench {
 public:
  Bench(const RouterTimings& timings, int subscribers, const std::string& journalFolder = std::string())
      : dsms_(subscribers) {
    std::string lexer = NIMBREL_LEXER_CFG;
    config_.Set(std::make_shared<const nim::CIniConfig>(
        std::vector<std::string>{"[ROUTERHOME]", "home=" + lexer.substr(0, lexer.rfind('/')), "_lookup_="},
        "GLOBAL"));
    router_ = router_i::Create(log_, config_, timings, journalFolder);
    if (router_.in() == nullptr) throw std::runtime_error("router not created");
    ref_ = router_->_this();
    for (size_t i = 0; i < dsms_.references().size(); ++i) {
      CORBA::Object_var obj = g_orb->string_to_object(dsms_.references()[i].c_str());
      callbacks_.push_back(Nim::DSMCallback::_narrow(obj.in()));
      CORBA::Boolean empty = false;
      const std::string name = i == 0 ? std::string("LOAD") : "SUB" + std::to_string(i);
      const int32_t id = ref_->Attach(callbacks_.back().in(), Subscriptions(i == 0 ? nullptr : "User"), empty,
                                      name.c_str());
      if (i == 0) source_id_ = id;
    }
    router_->WaitForRegistrations();
  }
  ~Bench() {
    router_->Shutdown();
    PortableServer::ObjectId_var oid = g_poa->servant_to_id(router_.in());
    g_poa->deactivate_object(oid.in());
  }

  int32_t Notify(int n) { return ref_->Notify(source_id_, MakeChange(n, source_id_)); }
  bool WaitForEnd(std::chrono::milliseconds timeout = 30s) { return dsms_.WaitForEnd(timeout); }

  // The calls the router makes for one change of a type with K subscribers
  // and no master, made directly: K updates, the outcome and endTrans.
  bool RawChange(int n) {
    Nim::ChangeDescriptor cd = MakeChange(n, source_id_);
    for (size_t i = 1; i < callbacks_.size(); ++i) {
      Nim::UpdateMsg_var msg;
      callbacks_[i]->Update(cd, msg.out());
    }
    callbacks_[0]->NotifyResult(cd, Nim::success);
    callbacks_[0]->NotifyResult(cd, Nim::endTrans);
    return WaitForEnd();
  }
  nim::lumbra::Journal* journal() { return router_->journal(); }

 private:
  DsmHostProcess dsms_;
  SilentLog log_;
  EngineConfig config_;
  PortableServer::Servant_var<router_i> router_;
  Nim::RouterController_var ref_;
  std::vector<Nim::DSMCallback_var> callbacks_;
  int32_t source_id_ = 0;
};

double MicrosecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// One change at a time through the router, then the same number of raw
// changes: the two costs per change and their ratio, from one run.
void BM_RouterAgainstRawCalls(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  Bench bench(nim::lumbra::UnpacedTimings(), subscribers);
  // Warm both roads: connections are opened on first use.
  for (int i = 0; i < 5; ++i) {
    bench.Notify(i);
    bench.WaitForEnd();
    bench.RawChange(i);
  }
  int n = 0;
  double routed_us = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    bench.Notify(n++);
    if (!bench.WaitForEnd()) {
      state.SkipWithError("transaction did not end");
      return;
    }
    routed_us += MicrosecondsSince(start);
  }
  // After the timed loop: the raw calls do not count in the router's time.
  const auto raw_start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    if (!bench.RawChange(i)) {
      state.SkipWithError("raw change did not end");
      return;
    }
  }
  const double raw_us = MicrosecondsSince(raw_start);
  state.counters["subscribers"] = subscribers;
  state.counters["router_us_per_change"] = routed_us / n;
  state.counters["raw_us_per_change"] = raw_us / n;
  state.counters["ratio"] = routed_us / raw_us;
}
BENCHMARK(BM_RouterAgainstRawCalls)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime()
    ->MinTime(2.0);

// Notify alone: copy, id and queue, answered before the dispatch.
void BM_NotifyLatency(benchmark::State& state) {
  Bench bench(nim::lumbra::UnpacedTimings(), static_cast<int>(state.range(0)));
  int n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(bench.Notify(n++));
  for (int i = 0; i < n; ++i) bench.WaitForEnd(120s);
}
BENCHMARK(BM_NotifyLatency)->Arg(1)->Arg(8)->Iterations(5000);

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
      if (!bench.WaitForEnd()) state.SkipWithError("transaction did not end");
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
    std::remove(folder);  // the folder, empty by now
  }
}
BENCHMARK(BM_DispatchCostJournal)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// With the engine's own timings (its pump pauses neither after a request
// nor at the end of a dispatch, where it once slept 100 ms and 250 ms and a
// burst drained at about three transactions a second). The rate is the
// burst over the time from its first Notify to its last endTrans.
void BM_PacedThroughput(benchmark::State& state) {
  Bench bench(nim::lumbra::DefaultTimings(), 4);
  constexpr int kBurst = 6;
  double seconds = 0;
  int transactions = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBurst; ++i) bench.Notify(i);
    for (int i = 0; i < kBurst; ++i) {
      if (!bench.WaitForEnd()) {
        state.SkipWithError("burst did not drain");
        return;
      }
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    transactions += kBurst;
  }
  state.counters["transactions_per_s"] = transactions / seconds;
}
BENCHMARK(BM_PacedThroughput)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The router reports on the standard streams for every transaction; the
// results go to the original standard output instead.
int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--dsm-host") == 0) return RunDsmHost(argv[0], std::atoi(argv[2]));
  nim::process::IgnoreBrokenPipe();
  const int results_fd = nim::process::DivertStandardStreams();
  if (results_fd < 0) return 1;
  std::ofstream results("/proc/self/fd/" + std::to_string(results_fd));
  StartOrb(argv[0]);
  std::thread orb([] { g_orb->run(); });
  benchmark::Initialize(&argc, argv);
  benchmark::ConsoleReporter reporter;
  reporter.SetOutputStream(&results);
  reporter.SetErrorStream(&results);
  try {
    benchmark::RunSpecifiedBenchmarks(&reporter);
  } catch (const CORBA::Exception& ex) {
    results << "CORBA exception: " << ex._name() << std::endl;
    return 1;
  } catch (const std::exception& ex) {
    results << "failed: " << ex.what() << std::endl;
    return 1;
  }
  benchmark::Shutdown();
  g_orb->shutdown(true);
  orb.join();
  g_orb->destroy();
  return 0;
}

// Change notifications of the switch driver: changes by another login
// appear in the stand-in's history at a steady offered rate; the driver's listener
// streams them, reads each station back and hands it to its host (the
// notification the DSM host forwards to the router). Figures: changes a
// second, the latency from a record's appearance to its notification
// (mean and largest), and the largest number of changes seen by the
// switch but not yet notified (the queue's depth). With concurrent
// updates, a second thread modifies another station through the driver's
// operations all the while, competing for the operation lock.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "driver/korv_driver.h"
#include "driver/korv_listener.h"
#include "pbx_bench_switch.h"
#include "pbx_stand_in.h"
#include "protocol/messenger.h"
#include "protocol/win_config.h"
#include "session/korv_connector.h"

using nim::protocol::CNode;
using nim::protocol::CNodeList;
using nim::protocol::CWinConfigEx;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

const auto& kStation = nim::bench::kBenchStation;

nim::pbx::KorvTimings Timings() { return nim::bench::BenchTimings(); }

CWinConfigEx* Config(int port) {
  auto* config = new CWinConfigEx(nullptr, 2);
  config->PutString("_ROOT_", "Type1", "korvathStation");
  config->PutString("_ROOT_", "ConnectorSection", "_connection_");
  config->PutString("_ROOT_", "ListenerSection", "_listener_");
  for (const char* section : {"_connection_", "_listener_"}) {
    config->PutString(section, "Server", "127.0.0.1");
    config->PutString(section, "Port", std::to_string(port).c_str());
    // The listener gets a login of its own, which must also be listed in the script's
    // other_logins.
    config->PutString(section, "Login", std::string(section) == "_listener_" ? "watcher" : "admin");
    config->PutString(section, "Password", "secret");
    config->PutString(section, "ZEPL", "3");
    config->PutString(section, "ExecutionTimeout", "2000");
  }
  for (const auto& [key, value] : kStation) config->PutString("korvathStation", key.c_str(), value.c_str());
  return config;
}

// The host's side: when each station's change was announced and when its
// notification arrived.
class Host : public nim::protocol::DSProtocolListener {
 public:
  long NotifyProtocolMessage(nim::protocol::DSMessageType, nim::protocol::DSProtocolStatus, const void*,
                             nim::protocol::CContext*) override {
    return 0;
  }
  // Takes ownership of both the node and the context and deletes them whatever the message type.
  // The key is copied out first; a null node gives an empty key, which matches no announced
  // station.
  long NotifyProtocolMessage(nim::protocol::DSMessageType type, nim::protocol::DSProtocolStatus, CNode* node,
                             nim::protocol::CContext* context) override {
    const std::string key = node != nullptr ? node->GetValue("korvExtension") : std::string();
    delete node;
    delete context;
    if (type != nim::protocol::MT_CHANGE) return 0;
    // Read before taking the lock, so that waiting for the mutex does not count as latency.
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    auto announced = announced_.find(key);
    // Skips stations that were not announced, such as the one the updater thread modifies, and a
    // repeated notification for one already counted. Each announcement therefore counts once.
    if (announced == announced_.end()) return 0;
    ++changes_;
    last_ = now;
    total_latency_ += now - announced->second;
    max_latency_ = std::max(max_latency_, now - announced->second);
    // Removing the entry keeps the map equal to what is still outstanding, which is what Waiting()
    // reports.
    announced_.erase(announced);
    arrived_.notify_all();
    return 0;
  }
  void StartBatch() {
    std::lock_guard<std::mutex> lock(mutex_);
    changes_ = 0;
    announced_.clear();
    batch_start_ = Clock::now();
    total_latency_ = max_latency_ = Clock::duration::zero();
  }
  // Holds one time per station: announcing a key again before its notification would overwrite the
  // first time, so keys must be distinct within a batch.
  void Announced(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    announced_[key] = Clock::now();
  }
  // Changes announced and not yet notified.
  size_t Waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return announced_.size();
  }
  // Returns true as soon as the count is reached, at once if it already was, and false when the
  // timeout passes first.
  bool WaitFor(int count, milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return changes_ >= count; });
  }
  int Changes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
  }
  // Latencies of 2, 4 and 9 ms give a mean of 5 and a maximum of 9. With no changes the result is
  // 0, which avoids dividing by zero.
  double MeanLatencyMs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_ == 0 ? 0 : std::chrono::duration<double, std::milli>(total_latency_).count() / changes_;
  }
  double MaxLatencyMs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::chrono::duration<double, std::milli>(max_latency_).count();
  }
  // Runs from StartBatch() to the last counted notification, so it has a meaning only once a
  // change has arrived in the batch.
  double BatchSeconds() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::chrono::duration<double>(last_ - batch_start_).count();
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<std::string, Clock::time_point> announced_;
  int changes_ = 0;
  Clock::time_point batch_start_, last_;
  Clock::duration total_latency_{}, max_latency_{};
};

void BM_NotificationsToHost(benchmark::State& state) {
  nim::protocol::GetMessenger().setMsgHandler([](int, const char*) {});
  const int batch = static_cast<int>(state.range(0));
  const bool concurrentUpdates = state.range(1) != 0;
  nim::sim::PbxScript script;
  script.echo = false;
  script.other_logins = {"watcher"};
  nim::sim::PbxStandIn stand_in(script);
  stand_in.Store().AddType(nim::sim::PbxObjectType::FromSection(kStation));
  // One station for each change, since the host tells changes apart by station number alone.
  for (int i = 0; i < batch; ++i) stand_in.Store().Put("station", std::to_string(10000 + i), {{0x8005ff00, "Desk"}});
  // Lies outside the announced range, which ends at 11999 for the largest batch, so the updater's
  // changes never enter the latency figures.
  stand_in.Store().Put("station", "99999", {{0x8005ff00, "Updated"}});

  nim::pbx::KorvFactories factories = nim::pbx::KorvFactories::Default();
  factories.connector = [](nim::dsdriver::DSDriverBase* owner, CWinConfigEx* config,
                           const std::string& section) -> std::unique_ptr<nim::dsdriver::DSConnector> {
    return std::make_unique<nim::pbx::KorvConnector>(owner, config, section, Timings());
  };
  factories.listener = [](nim::dsdriver::DSDriverBase* owner, CWinConfigEx* config,
                          const std::string& section) -> std::unique_ptr<nim::dsdriver::DSListener> {
    nim::pbx::KorvListenerTimings timings;
    timings.session = Timings();
    return std::make_unique<nim::pbx::KorvListener>(owner, config, section, timings);
  };
  // Declared before the driver, so that it is still alive when the driver is destroyed.
  Host host;
  nim::pbx::KorvDriver driver("PBX1", Config(stand_in.Port()), nim::pbx::kDriverName, factories);
  driver.AttachListener(&host);
  driver.Connect();
  driver.AttachAgent(nullptr, 1);
  // Waits up to 500 times 10 ms, 5 s in all, for the listener's stream to appear, so that no
  // change is announced before there is a stream to carry it.
  for (int i = 0; i < 500 && stand_in.Streams() != 1; ++i) std::this_thread::sleep_for(milliseconds(10));
  if (stand_in.Streams() != 1) {
    state.SkipWithError("the listener did not start");
    driver.DetachListener(&host);
    return;
  }

  // When the run has no concurrent updates this starts as false: the thread finds its loop
  // condition unmet and ends at once, and the join below works the same in both cases.
  std::atomic<bool> updating{concurrentUpdates};
  std::atomic<int> updates{0};
  // Captures by reference, so the driver and both atomics must outlive the join. The count is of
  // calls made, whatever their result.
  std::thread updater([&] {
    int n = 0;
    while (updating.load()) {
      CNodeList node(nullptr, "korvathStation", nullptr, 0);
      node.SetOpType(nim::protocol::NODE_OP_MODIFY);
      node.SetValue("korvExtension", "99999");
      node.SetValue("korvName", ("Name " + std::to_string(++n)).c_str());
      CNode* result = nullptr;
      driver.ExecCommand("MODIFY", &node, result, nullptr);
      delete result;
      ++updates;
    }
  });

  // Changes are offered at `rate` a second, in steps of a millisecond; the
  // queue's depth is what was announced and not yet notified.
  const int rate = static_cast<int>(state.range(2));
  double depth = 0, meanLatency = 0, maxLatency = 0, seconds = 0;
  for (auto _ : state) {
    host.StartBatch();
    const auto begin = Clock::now();
    int announced = 0;
    while (announced < batch) {
      // The target follows elapsed time and not the number of steps, so a late wake-up is made
      // good by a larger burst. At 500 a second, 1 change is due at the start and 6 after 10 ms;
      // the total is capped at the batch.
      const auto due = static_cast<int>(
          std::min<double>(batch, std::chrono::duration<double>(Clock::now() - begin).count() * rate + 1));
      for (; announced < due; ++announced) {
        const std::string key = std::to_string(10000 + announced);
        host.Announced(key);
        stand_in.Announce("clerk", "change", "station", key);
      }
      depth = std::max(depth, static_cast<double>(host.Waiting()));
      std::this_thread::sleep_for(milliseconds(1));
    }
    // Waits in slices of 5 ms so that the depth is still sampled while the queue drains. It gives
    // up once 120 s have passed since the batch began, the offering included.
    while (!host.WaitFor(batch, milliseconds(5))) {
      depth = std::max(depth, static_cast<double>(host.Waiting()));
      if (std::chrono::duration<double>(Clock::now() - begin).count() > 120) break;
    }
    if (host.Changes() < batch) state.SkipWithError("a change did not arrive");
    meanLatency = host.MeanLatencyMs();
    maxLatency = host.MaxLatencyMs();
    seconds += host.BatchSeconds();
  }
  // The updater is stopped and joined before the driver is detached, because it calls the driver
  // until its loop ends.
  updating = false;
  updater.join();
  driver.DetachAgent();
  driver.DetachListener(&host);
  // For example, 1,000 changes whose last notification came after 2.5 s give 400 a second.
  state.counters["changes_per_s"] = seconds > 0 ? state.iterations() * batch / seconds : 0;
  state.counters["latency_mean_ms"] = meanLatency;
  state.counters["latency_max_ms"] = maxLatency;
  state.counters["queue_depth_max"] = depth;
  state.counters["updates"] = updates.load();
}

// Changes, concurrent updates (0 or 1), changes offered a second.
BENCHMARK(BM_NotificationsToHost)
    ->Args({1000, 0, 500})
    ->Args({1000, 1, 500})
    ->Args({2000, 0, 5000})
    ->Args({2000, 1, 5000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

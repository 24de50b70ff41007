// Full synchronisation of the switch driver (one list command, then one
// display per station) and one update, against the switch stand-in at
// reply delays of 0, 20 and 100 ms; beside them a plain client sending the
// same commands over the same kind of session and only counting replies,
// in the same run. Figures are stations (or commands) a second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "driver/korv_driver.h"
#include "driver/korv_object_handler.h"
#include "pbx_bench_switch.h"
#include "pbx_stand_in.h"
#include "protocol/messenger.h"
#include "protocol/win_config.h"
#include "session/korv_connector.h"
#include "thread/event.h"

using nim::protocol::CContext;
using nim::protocol::CNode;
using nim::protocol::CNodeList;
using nim::protocol::CWinConfigEx;
using nim::protocol::GetMessenger;
using std::chrono::milliseconds;

namespace {

const auto& kStation = nim::bench::kBenchStation;

nim::pbx::KorvTimings Timings() { return nim::bench::BenchTimings(); }

// A switch with `stations` stations, answering after `delay`.
std::unique_ptr<nim::sim::PbxStandIn> Switch(int stations, int delay) {
  nim::sim::PbxScript script;
  script.echo = false;
  script.reply_delay = milliseconds(delay);
  auto stand_in = std::make_unique<nim::sim::PbxStandIn>(script);
  stand_in->Store().AddType(nim::sim::PbxObjectType::FromSection(kStation));
  // Numbers run on from 10000, so 10,000 stations take 10000 to 19999 and every key keeps five
  // digits. The plain client builds its display commands from the same numbering, so the two must
  // change together.
  for (int i = 0; i < stations; ++i)
    stand_in->Store().Put("station", std::to_string(10000 + i), {{0x8005ff00, "Station " + std::to_string(i)}});
  return stand_in;
}

// Returns a raw pointer: Driver() passes it to KorvDriver, while the plain client wraps it in a
// unique_ptr.
CWinConfigEx* Config(int port) {
  auto* config = new CWinConfigEx(nullptr, 2);
  // The value names the section that receives the station fields at the end of this function, and
  // it is also the type the benchmarks ask for, so all of these strings must match.
  // ConnectorSection refers to "_connection_" in the same way.
  config->PutString("_ROOT_", "Type1", "korvathStation");
  config->PutString("_ROOT_", "ConnectorSection", "_connection_");
  config->PutString("_connection_", "Server", "127.0.0.1");
  config->PutString("_connection_", "Port", std::to_string(port).c_str());
  config->PutString("_connection_", "Login", "admin");
  config->PutString("_connection_", "Password", "secret");
  config->PutString("_connection_", "ZEPL", "3");
  for (const auto& [key, value] : kStation) config->PutString("korvathStation", key.c_str(), value.c_str());
  return config;
}

// Starts from the default factories and replaces only the connector, so that the driver's session
// runs with the same timings as the plain client's. Connect() is called here, before the caller's
// timed loop starts.
std::unique_ptr<nim::pbx::KorvDriver> Driver(int port) {
  nim::pbx::KorvFactories factories = nim::pbx::KorvFactories::Default();
  factories.connector = [](nim::dsdriver::DSDriverBase* owner, CWinConfigEx* config,
                           const std::string& section) -> std::unique_ptr<nim::dsdriver::DSConnector> {
    return std::make_unique<nim::pbx::KorvConnector>(owner, config, section, Timings());
  };
  auto driver = std::make_unique<nim::pbx::KorvDriver>("PBX1", Config(port), nim::pbx::kDriverName, factories);
  driver->Connect();
  return driver;
}

void Quiet() { GetMessenger().setMsgHandler([](int, const char*) {}); }

void BM_DriverFullSync(benchmark::State& state) {
  Quiet();
  const int stations = static_cast<int>(state.range(0));
  auto stand_in = Switch(stations, static_cast<int>(state.range(1)));
  auto driver = Driver(stand_in->Port());
  for (auto _ : state) {
    CContext context;
    context.Set("type1", "korvathStation");
    nim::protocol::DSIterator* iterator = driver->GetIterator(&context);
    int read = 0;
    CNode* node = nullptr;
    // ReadObject returns 1 for each station read. The node then belongs to this loop, which
    // deletes it and clears the pointer before passing it in again by reference. Skip() follows
    // each read before the next one.
    while (iterator != nullptr && iterator->ReadObject(node) == 1) {
      delete node;
      node = nullptr;
      ++read;
      iterator->Skip();
    }
    if (iterator != nullptr) iterator->Release();
    // A short read would otherwise look like a fast run: 999 of 1,000 stations still counts as
    // 1,000 items below.
    if (read != stations) state.SkipWithError("a station was not read");
  }
  state.SetItemsProcessed(state.iterations() * stations);
}

// A sink that only waits for the terminator line.
class CountingSink : public nim::dsdriver::ReplySink {
 public:
  // Nothing is kept between calls, so the terminator is found only when one call's text holds it
  // whole, with a newline on both sides. Until then the result is 0 and `done` is left alone. A
  // null text has nothing to search, but it still wakes the waiter instead of leaving it to its
  // timeout.
  size_t OnReply(const char* text, size_t length, bool& done) override {
    if (text == nullptr) {
      done = true;
      replied.Set();
      return 0;
    }
    const std::string reply(text, length);
    if (reply.find("\nt\n") == std::string::npos) return 0;
    done = true;
    replied.Set();
    return length;
  }
  // Resets itself when a wait succeeds, so each command waits for a signal of its own.
  nim::thread::Event replied{nim::thread::Event::Reset::kAuto, false};
};

void BM_PlainClientSameCommands(benchmark::State& state) {
  Quiet();
  const int stations = static_cast<int>(state.range(0));
  auto stand_in = Switch(stations, static_cast<int>(state.range(1)));
  // Declared before the session, which is given only the raw pointer, so that it is destroyed
  // after it.
  std::unique_ptr<CWinConfigEx> config(Config(stand_in->Port()));
  nim::pbx::KorvConnector session(nullptr, config.get(), "_connection_", Timings());
  session.NotifyOwnerOnLoss(false);
  if (!session.Connect()) {
    state.SkipWithError("no session");
    return;
  }
  CountingSink sink;
  // Sends one command and blocks until the sink sees its end, so commands never overlap. A failed
  // send skips the wait.
  auto run = [&](const std::string& command) {
    return session.SendCommand(&sink, command) && sink.replied.Wait(milliseconds(60000));
  };
  for (auto _ : state) {
    bool ok = run("clist station\rt\r");
    // Station numbers come from the counter and not from the list reply, which the sink does not
    // parse. The first failure stops the loop.
    for (int i = 0; i < stations && ok; ++i) ok = run("cdisplay station " + std::to_string(10000 + i) + "\rt\r");
    if (!ok) state.SkipWithError("a command got no reply");
  }
  // With one command at a time, 1,000 stations at a 20 ms delay need 1,001 replies, at least 20.02
  // s, so the rate stays just under 50 a second.
  state.SetItemsProcessed(state.iterations() * stations);
}

void BM_DriverUpdate(benchmark::State& state) {
  Quiet();
  auto stand_in = Switch(1, static_cast<int>(state.range(0)));
  auto driver = Driver(stand_in->Port());
  int n = 0;
  for (auto _ : state) {
    CNodeList node(nullptr, "korvathStation", nullptr, 0);
    node.SetOpType(nim::protocol::NODE_OP_MODIFY);
    node.SetValue("korvExtension", "10000");
    // The counter runs on across iterations, so each update carries a name different from the one
    // before.
    node.SetValue("korvName", ("Name " + std::to_string(++n)).c_str());
    CNode* result = nullptr;
    // Result codes up to DS_SUCCESS_MODIFIED pass; a larger one marks the run as failed.
    if (driver->ExecCommand("MODIFY", &node, result, nullptr) > nim::protocol::DS_SUCCESS_MODIFIED)
      state.SkipWithError("the update failed");
    delete result;
  }
  state.SetItemsProcessed(state.iterations());
}

// One iteration, because 10,000 stations at 100 ms take over 1,000 s when commands go one by one.
// Real time is used since waiting for replies costs almost no CPU time, and a rate based on CPU
// time would come out far too high.
void SyncArgs(benchmark::internal::Benchmark* b) {
  for (int stations : {1000, 10000}) {
    for (int delay : {0, 20, 100}) b->Args({stations, delay});
  }
  b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_DriverFullSync)->Apply(SyncArgs);
BENCHMARK(BM_PlainClientSameCommands)->Apply(SyncArgs);
BENCHMARK(BM_DriverUpdate)->Arg(0)->Arg(20)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Full synchronisation of the voice-mail driver (pages of 250 mailboxes,
// then one administration-data read per subscriber) over 10,000 stand-in
// subscribers, beside a plain messaging client making the same calls in
// the same run; figures are subscribers and requests a second. Then the
// time from a subscriber changed on the server to the driver handing the
// change to its host, at short and at the default poll and latency pauses.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "driver/vomax_driver.h"
#include "messaging/admin_data.h"
#include "messaging/connect.h"
#include "messaging/fennor.h"
#include "messaging/logout.h"
#include "messaging/subscriber_admin.h"
#include "messaging/subscriber_directory.h"
#include "protocol/messenger.h"
#include "protocol/win_config.h"
#include "vmsim.h"

using nim::protocol::CContext;
using nim::protocol::CNode;
using nim::protocol::CWinConfigEx;

namespace {

constexpr int kPage = 250;

void Quiet() { nim::protocol::GetMessenger().setMsgHandler([](int, const char*) {}); }

// The stand-in with `subscribers` mailboxes; the messaging library finds it
// through its own port mapper.
std::unique_ptr<nim::vmsim::VoicemailServer> Server(int subscribers) {
  nim::vmsim::ServerOptions options;
  options.mapper_port = 0;
  options.control_port = 0;
  auto server = std::make_unique<nim::vmsim::VoicemailServer>(options);
  std::string error;
  if (!server->Start(&error)) return nullptr;
  setenv("NIMBREL_PORTMAPPER_PORT", std::to_string(server->mapper_port()).c_str(), 1);
  for (int i = 0; i < subscribers; ++i) {
    nim::vmsim::Subscriber s;
    s.extension = std::to_string(100000 + i);
    s.name = "Subscriber " + std::to_string(i);
    server->AddSubscriber(s);
  }
  return server;
}

CWinConfigEx* Config(int poll, int latency) {
  auto* config = new CWinConfigEx(nullptr, 2);
  config->PutString("_ROOT_", "Type1", "solvaneSubscriber");
  config->PutString("_ROOT_", "ConnectorSection", "conn");
  config->PutString("_ROOT_", "ListenerSection", "listen");
  for (const char* section : {"conn", "listen"}) {
    config->PutString(section, "Server", "127.0.0.1");
    config->PutString(section, "login", "sysadm");
    config->PutString(section, "password", "secret");
  }
  config->PutString("listen", "PollTimeout", std::to_string(poll).c_str());
  config->PutString("listen", "LatencyTimeout", std::to_string(latency).c_str());
  config->PutString("solvaneSubscriber", "Key", "solvyExtension");
  return config;
}

// A driver whose host is a counter of the changes handed to it.
class CountingDriver : public nim::voicemail::VomaxDriver {
 public:
  explicit CountingDriver(CWinConfigEx* config) : VomaxDriver("VM1", config, nim::voicemail::kDriverName) {}
  long NotifyChange(CNode* node, CContext* context) override {
    delete node;
    delete context;
    std::lock_guard<std::mutex> hold(lock_);
    ++changes_;
    changed_.notify_all();
    return 0;
  }
  bool WaitForChanges(int count) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(30), [&] { return changes_ >= count; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int changes_ = 0;
};

void BM_DriverFullSync(benchmark::State& state) {
  Quiet();
  const int subscribers = static_cast<int>(state.range(0));
  auto server = Server(subscribers);
  if (!server) {
    state.SkipWithError("no stand-in");
    return;
  }
  nim::voicemail::VomaxDriver driver("VM1", Config(2000, 500), nim::voicemail::kDriverName);
  driver.Connect();
  for (auto _ : state) {
    CContext context;
    context.Set("type1", "solvaneSubscriber");
    nim::protocol::DSIterator* iterator = driver.GetIterator(&context);
    int read = 0;
    CNode* node = nullptr;
    while (iterator != nullptr && iterator->ReadObject(node) == 1) {
      delete node;
      node = nullptr;
      ++read;
      iterator->Skip();
    }
    if (iterator != nullptr) iterator->Release();
    if (read != subscribers) state.SkipWithError("a subscriber was not read");
  }
  const double requests = subscribers / kPage + 1 + subscribers;
  state.counters["requests/s"] = benchmark::Counter(requests * state.iterations(), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(state.iterations() * subscribers);
}

// The same calls from a plain client: the list pages, then one read each.
void BM_PlainClientSameCalls(benchmark::State& state) {
  Quiet();
  const int subscribers = static_cast<int>(state.range(0));
  auto server = Server(subscribers);
  ThreadData* context = mallocThreadData();
  API_VERSION version{};
  const int key = server && context != nullptr && T_vomax_connect(context, "127.0.0.1", &version) == 0
                      ? T_vomax_admin_login(context, "sysadm", "secret", "")
                      : -1;
  if (key < 0) {
    state.SkipWithError("no session");
    if (context != nullptr) freeThreadData(context);
    return;
  }
  auto page = std::make_unique<API_MAILBOX_LIST>();
  for (auto _ : state) {
    std::string last;
    int read = 0;
    while (T_vomax_get_local_subscriber_list(context, key, last.c_str(), page.get()) >= 0 && page->nbr_entries > 0) {
      for (int i = 0; i < page->nbr_entries; ++i) {
        API_SUBSCR_DATA record{};
        if (T_vomax_get_admin_data(context, key, 3, page->mailbox_list[i].subscriber_id, &record) == 0) ++read;
      }
      last = page->mailbox_list[page->nbr_entries - 1].extension;
      if (page->nbr_entries < kPage) break;
    }
    if (read != subscribers) state.SkipWithError("a subscriber was not read");
  }
  T_vomax_logout(context, key);
  T_vomax_disconnect(context);
  freeThreadData(context);
  const double requests = subscribers / kPage + 1 + subscribers;
  state.counters["requests/s"] = benchmark::Counter(requests * state.iterations(), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(state.iterations() * subscribers);
}

// From "subscriber change" on the server to NotifyChange: the listener's
// poll, its latency pause, the read-back through the driver's session.
void BM_EventToNotify(benchmark::State& state) {
  Quiet();
  auto server = Server(1);
  if (!server) {
    state.SkipWithError("no stand-in");
    return;
  }
  CountingDriver driver(Config(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
  driver.Connect();
  driver.AttachAgent(nullptr, 1);
  while (server->Command("registrations") != "1") std::this_thread::sleep_for(std::chrono::milliseconds(5));
  int n = 0;
  for (auto _ : state) {
    server->Command("subscriber change 100000 Name " + std::to_string(++n));
    if (!driver.WaitForChanges(n)) state.SkipWithError("no notification");
  }
  driver.DetachAgent();
}

BENCHMARK(BM_DriverFullSync)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainClientSameCalls)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EventToNotify)->Args({10, 10})->Args({2000, 500})->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

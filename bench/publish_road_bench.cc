// The publishing road end to end over loopback: a fake router in this
// process hands N changes, one Update at a time, to a Pastrel process,
// which sends each to K publish_listener processes (K = 1, 4, 16). Reported:
// changes per second from the first Update to the last change received by
// every listener, and p50/p99 of the time from the router's Update to a
// listener's callback (each change carries the time of its Update; a
// reader thread stamps the listener's line as it arrives). Then the same
// with 40 more registrations of a process that accepts connections and
// never reads: with large changes its buffers fill; the live listener's
// worst delay and the router's longest Update show that stalled
// subscribers hold neither the road nor the others. Each run also reports
// Pastrel's resident memory per registration (60 registrations with a
// one-entry filter, measured before and after).
#include <benchmark/benchmark.h>
#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>
#include <dsm.hh>
#include <xrz_adapter.hh>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/tcp.h"
#include "orb/naming.h"
#include "orb/orb_args.h"
#include "process/piped_child.h"
#include "process/started_program.h"

namespace {

using namespace std::chrono;
using Clock = steady_clock;

CORBA::ORB_ptr Orb() {
  static CORBA::ORB_var orb = [] {
    nim::orb::OrbArgs args({"publish_road_bench", "-ORBendPoint", "giop:tcp:127.0.0.1:",
                            "-ORBclientConnectTimeOutPeriod", "3000"});
    CORBA::ORB_var made = CORBA::ORB_init(args.argc(), args.argv());
    CORBA::Object_var object = made->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(object);
    PortableServer::POAManager_var manager = root->the_POAManager();
    manager->activate();
    return made;
  }();
  return orb.in();
}

PortableServer::POA_ptr RootPoa() {
  static PortableServer::POA_var poa = [] {
    CORBA::Object_var object = Orb()->resolve_initial_references("RootPOA");
    return PortableServer::POA::_narrow(object);
  }();
  return poa.in();
}

int FreePort() {
  const nim::net::ListenResult listening = nim::net::ListenTcp(0, "127.0.0.1");
  if (listening.fd < 0) throw std::runtime_error("no free loopback port");
  nim::net::CloseDescriptor(listening.fd);
  return listening.local_port;
}

template <typename Done>
bool WaitFor(Done done, milliseconds bound) {
  const auto until = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return true;
}

// A server this benchmark started, its output in a file; ended with
// SIGTERM (SIGKILL after 5 s) unless it ended by itself.
class Server {
 public:
  Server(const std::vector<std::string>& args, const std::string& folder, const std::string& output) {
    std::string error;
    pid_ = nim::process::StartProgram(args, folder, output, &error);
    if (pid_ < 0) throw std::runtime_error("cannot start " + args[0] + ": " + error);
    identity_ = nim::process::IdentifyProcess(pid_);
  }
  ~Server() { End(); }
  int pid() const { return pid_; }
  bool Ended() { return nim::process::ReapIfEnded(pid_); }
  void End() {
    if (Ended()) return;
    nim::process::SignalIfSame(pid_, identity_, false);
    if (!WaitFor([&] { return Ended(); }, seconds(5))) {
      nim::process::SignalIfSame(pid_, identity_, true);
      WaitFor([&] { return Ended(); }, seconds(5));
    }
  }

 private:
  int pid_ = -1;
  nim::process::ProcessIdentity identity_;
};

// The naming service every process of the benchmark finds each other by.
struct Site {
  std::string folder;
  int naming_port = 0;
  std::unique_ptr<Server> naming;

  Site() {
    std::random_device random;
    folder = (std::filesystem::temp_directory_path() / ("publish_road_bench." + std::to_string(random()))).string();
    std::filesystem::create_directories(folder + "/naming");
    // Pastrel keeps its ids and what it accepted in the site's folder.
    ::setenv("NIMBREL_PASTREL_DATA", folder.c_str(), 1);
    naming_port = FreePort();
    naming = std::make_unique<Server>(
        std::vector<std::string>{OMNINAMES, "-start", std::to_string(naming_port), "-logdir", folder + "/naming",
                                 "-ORBendPoint", "giop:tcp:127.0.0.1:" + std::to_string(naming_port)},
        folder, folder + "/naming.out");
    // The listeners find the naming service on this port.
    setenv("NIMBREL_NAMING_PORT", std::to_string(naming_port).c_str(), 1);
    if (!WaitFor([&] { return !CORBA::is_nil(Context()); }, seconds(20))) {
      throw std::runtime_error("the naming service did not come up; see " + folder + "/naming.out");
    }
  }
  ~Site() {
    naming.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  std::string NamingRef() const {
    return "NameService=corbaloc::127.0.0.1:" + std::to_string(naming_port) + "/NameService";
  }
  CosNaming::NamingContext_ptr Context() const {
    try {
      CORBA::Object_var obj =
          Orb()->string_to_object(("corbaloc::127.0.0.1:" + std::to_string(naming_port) + "/NameService").c_str());
      return CosNaming::NamingContext::_narrow(obj.in());
    } catch (const CORBA::Exception&) {
      return CosNaming::NamingContext::_nil();
    }
  }
  template <typename Interface>
  typename Interface::_ptr_type Find(const char* name) const {
    CosNaming::NamingContext_var context = Context();
    CORBA::Object_var obj = nim::orb::ResolveName(context.in(), name);
    return Interface::_narrow(obj.in());
  }
};

Site& TheSite() {
  static Site site;
  return site;
}

// The sync engine's part: Pastrel attaches here and is handed the changes.
class BenchRouter : public POA_Nim::Router {
 public:
  Nim::SubscriberID Attach(Nim::DSMCallback_ptr callback, const Nim::SubscriptionSeq&, CORBA::Boolean& queue_empty,
                           const char*) override {
    std::lock_guard<std::mutex> hold(lock_);
    callback_ = Nim::DSMCallback::_duplicate(callback);
    queue_empty = true;
    return 1;
  }
  void Detach(Nim::SubscriberID, CORBA::Boolean) override {}
  Nim::TransID Notify(Nim::SubscriberID, const Nim::ChangeDescriptor&) override { return 1; }
  Nim::DSMCallback_ptr Callback() {
    std::lock_guard<std::mutex> hold(lock_);
    return Nim::DSMCallback::_duplicate(callback_.in());
  }

 private:
  std::mutex lock_;
  Nim::DSMCallback_var callback_;
};

// A publish_listener process; a thread reads what it writes and stamps
// each change's arrival against the time of its Update.
class Listener {
 public:
  explicit Listener(const std::string& name)
      : child_(PUBLISH_LISTENER, {"publish_listener", "127.0.0.1", name, "phone"}),
        reader_([this] { Read(); }) {}
  ~Listener() {
    if (!WaitFor([&] { return ended_.load(); }, seconds(10))) {
      nim::process::SignalIfSame(child_.pid(), nim::process::IdentifyProcess(child_.pid()), true);
    }
    reader_.join();
  }
  bool connected() const { return connected_; }
  size_t received() {
    std::lock_guard<std::mutex> hold(lock_);
    return latencies_.size();
  }
  std::vector<double> latencies_us() {
    std::lock_guard<std::mutex> hold(lock_);
    return latencies_;
  }
  Clock::time_point last() {
    std::lock_guard<std::mutex> hold(lock_);
    return last_;
  }

 private:
  // Reads in large pieces, so that a listener writing large changes is
  // never held back by this reader.
  void Read() {
    static const std::string kSent = "phone.sent=";
    std::vector<char> buffer(1 << 16);
    std::string pending;
    while (!ended_) {
      const size_t got = child_.ReadAvailable(buffer.data(), buffer.size(), milliseconds(1000));
      if (got == 0) {
        ended_ = !child_running();
        continue;
      }
      const auto now = Clock::now();
      pending.append(buffer.data(), got);
      size_t start = 0;
      for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
        const std::string_view line(pending.data() + start, end - start);
        start = end + 1;
        if (line.substr(0, 15) == "connected: true") connected_ = true;
        if (line.substr(0, kSent.size()) != kSent) continue;
        const Clock::time_point sent{nanoseconds(std::strtoll(std::string(line.substr(kSent.size())).c_str(), nullptr, 10))};
        std::lock_guard<std::mutex> hold(lock_);
        latencies_.push_back(duration<double, std::micro>(now - sent).count());
        last_ = now;
      }
      pending.erase(0, start);
    }
  }
  // A child that ended is a zombie until the destructor reaps it. (Its
  // identity is taken now: taken at the start it could be that of the fork
  // before the exec.)
  bool child_running() const {
    return nim::process::IsSameProcess(child_.pid(), nim::process::IdentifyProcess(child_.pid()));
  }

  nim::process::PipedChild child_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> ended_{false};
  std::mutex lock_;
  std::vector<double> latencies_;
  Clock::time_point last_{};
  std::thread reader_;
};

// A subscriber whose connection is accepted and never read.
class StalledSubscriber {
 public:
  StalledSubscriber() {
    const nim::net::ListenResult listening = nim::net::ListenTcp(0, "127.0.0.1", 16);
    if (listening.fd < 0) throw std::runtime_error("cannot listen for the stalled subscriber");
    listener_ = listening.fd;
    port_ = listening.local_port;
    acceptor_ = std::thread([this] {
      int error = 0;
      int peer_port = 0;
      std::string peer;
      for (;;) {
        const int fd = nim::net::AcceptTcp(listener_, &error, &peer_port, &peer);
        if (fd < 0) return;
        std::lock_guard<std::mutex> hold(lock_);
        accepted_.push_back(fd);
      }
    });
  }
  ~StalledSubscriber() {
    nim::net::ShutdownDescriptor(listener_);
    acceptor_.join();
    nim::net::CloseDescriptor(listener_);
    for (int fd : accepted_) nim::net::CloseDescriptor(fd);
  }
  xrz::AdapterCB_ptr Reference() const {
    CORBA::Object_var obj =
        Orb()->string_to_object(("corbaloc::127.0.0.1:" + std::to_string(port_) + "/stalled").c_str());
    return xrz::AdapterCB::_unchecked_narrow(obj.in());
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<int> accepted_;
};

// The resident memory of a process, in KB; 0 when it cannot be read.
long ResidentKb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())))];
}

Nim::SeqStr Lines(const std::vector<std::string>& lines) {
  Nim::SeqStr seq;
  seq.length(static_cast<CORBA::ULong>(lines.size()));
  for (CORBA::ULong i = 0; i < seq.length(); ++i) seq[i] = lines[i].c_str();
  return seq;
}

constexpr int kFewStalled = 40;

// args: K listeners, how many stalled registrations come too, the size of
// each change's padding.
void BM_PublishRoad(benchmark::State& state) {
  const int listeners = static_cast<int>(state.range(0));
  const int stalled = static_cast<int>(state.range(1));
  const size_t padding = static_cast<size_t>(state.range(2));
  Site& site = TheSite();
  static int run = 0;
  const std::string tag = std::to_string(++run);

  Server pastrel({PASTREL_PROGRAM, "-ORBInitRef", site.NamingRef(), "-ORBendPoint", "giop:tcp:127.0.0.1:"},
                 site.folder, site.folder + "/pastrel." + tag + ".out");
  // The binding of an earlier Pastrel is replaced once this one runs.
  Nim::DSM_var dsm;
  const bool up = WaitFor(
      [&] {
        try {
          dsm = site.Find<Nim::DSM>("Pastrel");
          Nim::StateReporter_var reporter = dsm->GetReporter();
          return reporter->GetState() == Nim::null;
        } catch (const CORBA::Exception&) {
          return false;
        }
      },
      seconds(20));
  if (!up) {
    state.SkipWithError("Pastrel did not come up");
    return;
  }
  BenchRouter router;
  PortableServer::ObjectId_var router_id = RootPoa()->activate_object(&router);
  Nim::Router_var router_ref = router._this();
  Nim::DataStoreInfo info;
  info.DSID = "Pastrel";
  info.ConfigData = Lines({"[_Root_]", "queueLimit=50", "publishXML=false", "[_Subscriptions_]", "phone=*"});
  if (!dsm->Initialize(info) || !dsm->AttachRouter(router_ref.in()) || !dsm->Run()) {
    state.SkipWithError("Pastrel refused its configuration or the router");
    return;
  }
  Nim::DSMCallback_var callback = router.Callback();

  std::vector<std::unique_ptr<Listener>> started;
  for (int i = 0; i < listeners; ++i) started.push_back(std::make_unique<Listener>("bench" + tag + "_" + std::to_string(i)));
  const bool connected = WaitFor(
      [&] { return std::all_of(started.begin(), started.end(), [](auto& l) { return l->connected(); }); }, seconds(60));
  std::unique_ptr<StalledSubscriber> stall = std::make_unique<StalledSubscriber>();
  xrz::XRZAdapter_var adapter = site.Find<xrz::XRZAdapter>("XRZAdapter");
  xrz::AdapterCB_var stalled_reference = stall->Reference();
  {
    // Memory per registration: registrations that no change reaches.
    constexpr int kMeasured = 60;
    XRZData types;
    types.length(1);
    types[0] = "memo=EQ(memo.cn,'nobody')";
    const long before_kb = ResidentKb(pastrel.pid());
    std::vector<CORBA::Long> ids;
    for (int i = 0; i < kMeasured; ++i) {
      ids.push_back(adapter->RegisterCallback(stalled_reference.in(), types, ("memo" + std::to_string(i)).c_str()));
    }
    const long after_kb = ResidentKb(pastrel.pid());
    for (CORBA::Long id : ids) adapter->ReleaseCallback(id, false);
    state.counters["rss_per_registration_kb"] = static_cast<double>(after_kb - before_kb) / kMeasured;
  }
  // Up to 40 at one stalled port; more, each at a port of its own, as many
  // as the bench's connection may register (the rest are refused).
  std::vector<std::unique_ptr<StalledSubscriber>> own_ports;
  int accepted = 0;
  for (int i = 0; i < stalled; ++i) {
    XRZData types;
    types.length(1);
    types[0] = "phone";
    xrz::AdapterCB_var reference;
    if (stalled <= kFewStalled) {
      reference = xrz::AdapterCB::_duplicate(stalled_reference.in());
    } else {
      own_ports.push_back(std::make_unique<StalledSubscriber>());
      reference = own_ports.back()->Reference();
    }
    try {
      adapter->RegisterCallback(reference.in(), types, ("stalled" + std::to_string(i)).c_str());
      ++accepted;
    } catch (const CORBA::NO_RESOURCES&) {
      own_ports.pop_back();
    }
  }
  if (stalled > 0) state.counters["stalled_accepted"] = accepted;

  Nim::ChangeDescriptor cd;
  cd.transID = 1;
  cd.source_id = 1;
  cd.source_name = "A";
  cd.username = "bench";
  cd.valStrings.length(3);
  cd.valStrings[0] = "phone.cn=Ada Lovelace";
  cd.valStrings[2] = ("phone.pad=" + std::string(padding, 'x')).c_str();
  std::vector<double> update_us;
  const auto first = Clock::now();
  if (connected) {
    for (auto _ : state) {
      const auto sent = Clock::now();
      cd.valStrings[1] = ("phone.sent=" + std::to_string(duration_cast<nanoseconds>(sent.time_since_epoch()).count())).c_str();
      Nim::UpdateMsg_var msg;
      callback->Update(cd, msg.out());
      update_us.push_back(duration<double, std::micro>(Clock::now() - sent).count());
    }
  } else {
    state.SkipWithError("the listeners did not register in 60 s");
  }

  const size_t changes = update_us.size();
  const bool all = WaitFor(
      [&] { return std::all_of(started.begin(), started.end(), [&](auto& l) { return l->received() >= changes; }); },
      seconds(60));
  std::vector<double> latencies;
  Clock::time_point last = first;
  for (auto& l : started) {
    const std::vector<double> mine = l->latencies_us();
    latencies.insert(latencies.end(), mine.begin(), mine.end());
    last = std::max(last, l->last());
  }
  if (connected && !all) state.SkipWithError("not every listener received every change in 60 s");
  state.counters["changes_per_s"] = changes / std::max(1e-9, duration<double>(last - first).count());
  state.counters["p50_us"] = Percentile(latencies, 0.50);
  state.counters["p99_us"] = Percentile(latencies, 0.99);
  state.counters["worst_delay_ms"] =
      latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end()) / 1000;
  state.counters["update_p99_us"] = Percentile(update_us, 0.99);
  state.counters["update_max_ms"] = update_us.empty() ? 0 : *std::max_element(update_us.begin(), update_us.end()) / 1000;

  // Exit lets every listener go; Pastrel ends 1.5 s later.
  try {
    dsm->Exit();
  } catch (const CORBA::Exception&) {
  }
  started.clear();
  WaitFor([&] { return pastrel.Ended(); }, seconds(10));
  RootPoa()->deactivate_object(router_id.in());
}

constexpr int kChanges = 2000;
constexpr int kStallChanges = 400;
constexpr int kStallPadding = 64 * 1024;
constexpr int kStalledRegistrations = kFewStalled;
constexpr int kSilentPorts = 1000;

BENCHMARK(BM_PublishRoad)
    ->ArgNames({"listeners", "stalled", "padding"})
    ->Args({1, 0, 16})
    ->Args({4, 0, 16})
    ->Args({16, 0, 16})
    ->Iterations(kChanges)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PublishRoad)
    ->ArgNames({"listeners", "stalled", "padding"})
    ->Args({1, kStalledRegistrations, kStallPadding})
    ->Args({1, kSilentPorts, 16})
    ->Iterations(kStallChanges)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

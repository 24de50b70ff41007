// The whole change route across real processes, as an installation runs
// them: the naming service, the activator, the administration service, the
// sync engine with the sample road's rules and Python maps (sim/road), and
// the DSM hosts of store A and store B (the file test driver) and of the
// directory (the LDAP driver over a slapd of the benchmark's own).
//
// - BM_ContactsFromAToB: contacts written into store A reach store B as
//   phones. First single changes, one after the other, each split into the
//   time from its write to store B's command (A's host sees it, the
//   engine's journal, rules, Python map and B's apply) and from there to
//   store A's agent hearing COMMIT (B's result, the engine's END_TRANSACTION
//   back to A, A's commit); then a burst written at once: changes a second
//   from the write to the last commit, and the gap between two applies.
// - BM_PeopleFromDirectoryToB: the same with the directory as the source:
//   the trigger agent's stand-in asks L's host about each person
//   (one at a time, as the agent waits for each verdict) and applies it.
// - BM_DirectoryFullSync: a full synchronisation of the directory's people
//   into store B: entries a second, and the peak resident memory of the
//   directory's host and of the engine.
//
// The counts are 1,000 changes and 10,000 entries; NIMBREL_ROUTE_CHANGES,
// NIMBREL_ROUTE_PEOPLE and NIMBREL_ROUTE_ENTRIES set others.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "admin_setup.h"
#include "orb/call_timeout.h"
#include "support/free_port.h"
#include "support/people_directory.h"
#include "support/road_processes.h"
#include "support/slapd.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kRoad = std::string(BIN_DIR) + "/road";

size_t CountFromEnvironment(const char* name, size_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  const long value = std::strtol(text, nullptr, 10);
  return value > 0 ? static_cast<size_t>(value) : fallback;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The median time between two consecutive events from the first'th on.
double MedianGapMs(const std::vector<Clock::time_point>& times, size_t first) {
  std::vector<double> gaps;
  for (size_t i = first + 1; i < times.size(); ++i) gaps.push_back(Ms(times[i] - times[i - 1]));
  return Median(gaps);
}

// Notes the time each line holding a marker appears in a file that only
// grows (a command or agent log), looking every millisecond.
class LineWatch {
 public:
  LineWatch(std::string path, std::string marker) : path_(std::move(path)), marker_(std::move(marker)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~LineWatch() {
    stop_ = true;
    thread_.join();
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return times_.size();
  }
  std::vector<Clock::time_point> Times() {
    std::lock_guard<std::mutex> hold(mutex_);
    return times_;
  }
  // Whether count lines were seen within the bound; it starts anew with
  // every line seen, so that a slow but moving route is waited for.
  bool WaitFor(size_t count, Clock::duration quiet_bound) {
    size_t seen = Count();
    auto last_move = Clock::now();
    while (seen < count) {
      std::this_thread::sleep_for(1ms);
      const size_t now_seen = Count();
      if (now_seen != seen) {
        seen = now_seen;
        last_move = Clock::now();
      } else if (Clock::now() - last_move > quiet_bound) {
        return false;
      }
    }
    return true;
  }

 private:
  void Run() {
    std::string pending;
    std::streamoff offset = 0;
    while (!stop_) {
      std::ifstream in(path_, std::ios::binary);
      if (in) {
        in.seekg(offset);
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        offset += static_cast<std::streamoff>(chunk.size());
        pending += chunk;
        const auto now = Clock::now();
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
          if (pending.compare(0, end, marker_) == 0 || pending.substr(0, end).find(marker_) != std::string::npos) {
            std::lock_guard<std::mutex> hold(mutex_);
            times_.push_back(now);
          }
          pending.erase(0, end + 1);
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  const std::string path_;
  const std::string marker_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Clock::time_point> times_;
  std::thread thread_;
};

// The peak resident memory of a process, in MiB (VmHWM), 0 when unknown.
double PeakResidentMiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

void WriteFile(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + temporary);
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot replace " + path);
}

std::string Contact(const std::string& cn, size_t tel) {
  return "contact.cn=" + cn + "|contact.tel=" + std::to_string(tel) + "\n";
}

std::string Person(const std::string& cn, size_t phone) {
  return "dn: cn=" + cn + ",ou=people,o=test\nobjectClass: top\nobjectClass: person\n"
         "objectClass: organizationalPerson\nobjectClass: inetOrgPerson\ncn: " + cn + "\nsn: " + cn +
         "\ntelephoneNumber: " + std::to_string(phone) + "\n";
}

// The road with the hosts named, started as the console starts them.
// With the directory, its slapd and L's trigger port come first.
class Road {
 public:
  explicit Road(const std::vector<std::string>& dsms, const std::string& seed_people = "") {
    if (std::find(dsms.begin(), dsms.end(), "WOLVIN_L") != dsms.end()) {
      slapd_ = nim::test::PeopleDirectory(NIMBREL_LDAP_SCHEMA);
      if (!seed_people.empty()) slapd_->Add(seed_people);
      trigger_port_ = nim::test::FreeListenerPortPair(10);
      road_.extra_environment = {"LDAP_PORT=" + std::to_string(slapd_->port()), "LDAP_BASE=o=test",
                                 "TRIGGER_PORT=" + std::to_string(trigger_port_)};
    }
    road_.Start();
    road_.DefineEngine();
    for (const std::string& dsm : dsms) {
      road_.DefineDsm(dsm);
      road_.RegisterHost(dsm);
    }
    if (!road_.StartEngine()) throw std::runtime_error("the engine did not start");
    for (const std::string& dsm : dsms) {
      if (!road_.StartDsm(dsm)) throw std::runtime_error(dsm + " did not start");
    }
    if (slapd_) {
      const auto until = Clock::now() + 30s;
      while (!nim::test::PortAcceptsConnections(trigger_port_)) {
        if (Clock::now() > until) throw std::runtime_error("L's trigger listener does not serve");
        std::this_thread::sleep_for(10ms);
      }
    }
  }

  std::string File(const std::string& name) { return road_.data().File(name); }
  int Pid(const std::string& server) { return road_.Server(server).pid; }
  nim::test::RoadProcesses& processes() { return road_; }
  nim::test::Slapd& slapd() { return *slapd_; }
  int trigger_port() const { return trigger_port_; }

 private:
  std::unique_ptr<nim::test::Slapd> slapd_;
  int trigger_port_ = 0;
  nim::test::RoadProcesses road_{kRoad};
};

void BM_ContactsFromAToB(benchmark::State& state) {
  const size_t burst = CountFromEnvironment("NIMBREL_ROUTE_CHANGES", 1000);
  constexpr size_t kSingles = 10;
  for (auto _ : state) {
    try {
      Road road({"WOLVIN_B", "WOLVIN_A"});
      // The steps of one change, each seen where a process writes it
      // unbuffered: the engine begins its dispatch (A's host saw the
      // change, passed its governor and sent it; the engine has it in its
      // journal), A's agent hears COMMIT (the engine's rules and Python
      // map, B's host took the change, the result went back to A), B's
      // store has the command, the engine ends its dispatch (the
      // END_TRANSACTION sent).
      LineWatch began(road.File("ZURA_POA.out"), "Entered OnDispatch()");
      LineWatch committed(road.File("storeA.agent"), "COMMIT: ");
      LineWatch applied(road.File("storeB.commands"), "ADD phone ");
      LineWatch dispatched(road.File("ZURA_POA.out"), "OnDispatch() completed");
      const std::vector<std::pair<const char*, LineWatch*>> steps = {
          {"single_dispatch_began_ms", &began}, {"single_committed_ms", &committed},
          {"single_applied_in_b_ms", &applied}, {"single_dispatch_ended_ms", &dispatched}};
      std::string store;
      // One change at a time: each step's time from the write.
      std::vector<std::vector<double>> after_write(steps.size());
      for (size_t i = 0; i < kSingles; ++i) {
        store += Contact("single" + std::to_string(i), 7000 + i);
        const auto written = Clock::now();
        WriteFile(road.File("storeA.txt"), store);
        if (!applied.WaitFor(i + 1, 60s) || !committed.WaitFor(i + 1, 60s)) {
          state.SkipWithError("a single change did not cross");
          return;
        }
        // The lines written after the commit, and whatever pause the engine
        // makes after a dispatch: the next change finds the route idle.
        std::this_thread::sleep_for(500ms);
        for (size_t s = 0; s < steps.size(); ++s) {
          const auto times = steps[s].second->Times();
          if (times.size() > i) after_write[s].push_back(Ms(times[i] - written));
        }
      }
      for (size_t s = 0; s < steps.size(); ++s) {
        if (after_write[s].size() == kSingles) state.counters[steps[s].first] = Median(after_write[s]);
      }
      // A burst written at once.
      for (size_t i = 0; i < burst; ++i) store += Contact("c" + std::to_string(i), 10000 + i);
      const auto written = Clock::now();
      WriteFile(road.File("storeA.txt"), store);
      if (!applied.WaitFor(kSingles + burst, 120s) || !committed.WaitFor(kSingles + burst, 120s)) {
        state.SkipWithError("the burst did not cross");
        return;
      }
      const auto applies = applied.Times();
      const auto commits = committed.Times();
      const double seconds = Ms(commits.back() - written) / 1000.0;
      state.counters["changes"] = static_cast<double>(burst);
      state.counters["changes_per_s"] = burst / seconds;
      state.counters["burst_first_applied_ms"] = Ms(applies[kSingles] - written);
      state.counters["burst_median_applied_s"] = Ms(applies[kSingles + burst / 2] - written) / 1000.0;
      state.counters["burst_gap_ms"] = MedianGapMs(applies, kSingles);
      state.counters["engine_peak_rss_mib"] = PeakResidentMiB(road.Pid("ZURA_POA"));
      state.SetIterationTime(seconds);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}
BENCHMARK(BM_ContactsFromAToB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The agent asks L's host about each person and waits for its verdict
// before the next, so that a source with a waiting agent moves one change
// per route time.
void BM_PeopleFromDirectoryToB(benchmark::State& state) {
  const size_t people = CountFromEnvironment("NIMBREL_ROUTE_PEOPLE", 1000);
  for (auto _ : state) {
    try {
      Road road({"WOLVIN_B", "WOLVIN_L"});
      LineWatch applied(road.File("storeB.commands"), "ADD phone ");
      std::string ldif;
      for (size_t i = 0; i < people; ++i) ldif += Person("p" + std::to_string(i), 20000 + i) + "\n";
      const std::string file = road.File("people.ldif");
      WriteFile(file, ldif);
      const auto started = Clock::now();
      nim::test::ChildProcess agent(
          {DIRECTORY_AGENT, "--driver", "127.0.0.1:" + std::to_string(road.trigger_port()), "--ldap",
           road.slapd().Url(), "--user", nim::test::kPeopleWriter, "--password", nim::test::kPeopleWriterPassword,
           "--timeout", "60000", file},
          {});
      if (!applied.WaitFor(people, 120s)) {
        state.SkipWithError(("the people did not cross: " + agent.Output().substr(0, 2000)).c_str());
        return;
      }
      const auto applies = applied.Times();
      const double seconds = Ms(applies.back() - started) / 1000.0;
      agent.Wait(120s);
      state.counters["changes"] = static_cast<double>(people);
      state.counters["changes_per_s"] = people / seconds;
      state.counters["first_applied_ms"] = Ms(applies.front() - started);
      state.counters["gap_ms"] = MedianGapMs(applies, 0);
      state.SetIterationTime(seconds);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}
BENCHMARK(BM_PeopleFromDirectoryToB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// A full synchronisation of the directory's people into store B.
void BM_DirectoryFullSync(benchmark::State& state) {
  const size_t entries = CountFromEnvironment("NIMBREL_ROUTE_ENTRIES", 10000);
  for (auto _ : state) {
    try {
      std::string seed;
      for (size_t i = 0; i < entries; ++i) seed += Person("s" + std::to_string(i), 30000 + i) + "\n";
      Road road({"WOLVIN_B", "WOLVIN_L"}, seed);
      LineWatch applied(road.File("storeB.commands"), "ADD phone ");
      Nim::SeqStr types;
      types.length(1);
      types[0] = CORBA::string_dup("user");
      const auto started = Clock::now();
      {
        nim::orb::ScopedCallTimeout bound(120s);
        if (!road.processes().device()->Synchronize(nim::sim::DsmRecord("WOLVIN_L"), types, true, false)) {
          state.SkipWithError("Synchronize was refused");
          return;
        }
      }
      if (!applied.WaitFor(entries, 120s)) {
        state.SkipWithError(("the synchronisation stopped at " + std::to_string(applied.Count())).c_str());
        return;
      }
      const double seconds = Ms(applied.Times().back() - started) / 1000.0;
      state.counters["entries"] = static_cast<double>(entries);
      state.counters["entries_per_s"] = entries / seconds;
      state.counters["directory_host_peak_rss_mib"] = PeakResidentMiB(road.Pid("WOLVIN_L"));
      state.counters["engine_peak_rss_mib"] = PeakResidentMiB(road.Pid("ZURA_POA"));
      state.counters["store_b_host_peak_rss_mib"] = PeakResidentMiB(road.Pid("WOLVIN_B"));
      state.SetIterationTime(seconds);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}
BENCHMARK(BM_DirectoryFullSync)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

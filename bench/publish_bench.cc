// Cost of one delivery pass of the publishing DSM: a rendered change
// filtered and sent to every subscriber, all in this process, so that what
// the router's Update waits for under the adapter lock is known. And the
// filter alone, with the built-in table shared by every check against one
// built for each check.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <omniORB4/CORBA.h>


#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orb/orb_args.h"
#include "publisher/accepted_journal.h"
#include "publisher/publisher_settings.h"
#include "publisher/subscriber_filter.h"
#include "publisher/xml_cd_writer.h"
#include "publisher/xrz_adapter_i.h"
#include "rules/rule_classes.h"

namespace {

using nim::pastrel::PublishTimings;
using nim::pastrel::XRZAdapter_i;
using Lines = std::vector<std::string>;

PortableServer::POA_ptr Poa() {
  static PortableServer::POA_var poa = [] {
    nim::orb::OrbArgs args({"publish_bench", "-ORBendPoint", "giop:tcp:127.0.0.1:"});
    static CORBA::ORB_var orb = CORBA::ORB_init(args.argc(), args.argv());
    CORBA::Object_var object = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(object);
    PortableServer::POAManager_var manager = root->the_POAManager();
    manager->activate();
    return root;
  }();
  return poa.in();
}

class CountingCallback : public POA_xrz::AdapterCB {
 public:
  void Update(const XRZData& data) override { lines += data.length(); }
  void disconnect() override {}
  size_t lines = 0;
};

Nim::ChangeDescriptor Descriptor(int values) {
  Nim::ChangeDescriptor cd;
  cd.transID = 1;
  cd.source_id = 1;
  cd.source_name = "LDAP";
  cd.username = "admin";
  cd.valStrings.length(static_cast<CORBA::ULong>(values));
  cd.valStrings[0] = "User.cn=Ann";
  for (int i = 1; i < values; ++i) {
    cd.valStrings[static_cast<CORBA::ULong>(i)] =
        ("User.attr" + std::to_string(i) + "=value number " + std::to_string(i)).c_str();
  }
  return cd;
}

Lines Render(int values, bool xml) {
  const Nim::ChangeDescriptor cd = Descriptor(values);
  if (xml) return nim::pastrel::XmlCDWriter(cd).GetLines();
  Lines lines;
  for (CORBA::ULong i = 0; i < cd.valStrings.length(); ++i) lines.emplace_back(cd.valStrings[i].in());
  lines.push_back("12/10/26 15:37:50");
  lines.push_back("admin");
  return lines;
}

std::string Entry(int rules) {
  static const char* kRules[] = {"NOTEQ(User.cn,'Bob')", "EQ(SUB(User.cn,0,1),'A')", "NOTEQ(User.attr1,'')"};
  std::string entry = "User";
  for (int i = 0; i < rules; ++i) entry += (i == 0 ? "=" : "|") + std::string(kRules[i]);
  return entry;
}

// Args: subscribers, rules per entry, value lines, XML (0 or 1).
void BM_Publish(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  const int rules = static_cast<int>(state.range(1));
  const int values = static_cast<int>(state.range(2));
  const bool xml = state.range(3) != 0;
  nim::pastrel::Settings().SetPublishXML(xml);
  Poa();
  std::vector<std::unique_ptr<CountingCallback>> servants;
  std::vector<xrz::AdapterCB_var> refs;
  {
    XRZAdapter_i adapter(PublishTimings{std::chrono::seconds(600), std::chrono::milliseconds(250),
                                        std::chrono::seconds(3)});
    XRZData types;
    types.length(1);
    types[0] = Entry(rules).c_str();
    for (int i = 0; i < subscribers; ++i) {
      servants.push_back(std::make_unique<CountingCallback>());
      PortableServer::ObjectId_var id = Poa()->activate_object(servants.back().get());
      CORBA::Object_var object = Poa()->id_to_reference(id);
      refs.emplace_back(xrz::AdapterCB::_narrow(object));
      adapter.RegisterCallback(refs.back(), types, ("s" + std::to_string(i)).c_str());
    }
    const Lines change = Render(values, xml);
    // A change counts once every subscriber has been sent it.
    for (auto _ : state) {
      adapter.Publish(change);
      adapter.Flush(std::chrono::seconds(30));
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["changes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate);
  }
  for (auto& servant : servants) {
    PortableServer::ObjectId_var id = Poa()->servant_to_id(servant.get());
    Poa()->deactivate_object(id);
  }
  nim::pastrel::Settings().SetPublishXML(false);
}

// (One connection may hold 64 registrations; this process's own count as
// one.)
void PublishArgs(benchmark::internal::Benchmark* b) {
  for (int subscribers : {1, 10, 64})
    for (int rules : {0, 1, 3})
      for (int values : {10, 100})
        for (int xml : {0, 1}) b->Args({subscribers, rules, values, xml});
}
BENCHMARK(BM_Publish)->Apply(PublishArgs)->ArgNames({"subs", "rules", "values", "xml"});

// The filter of one subscriber with three rules over a raw change of 10
// lines: the shared table.
void BM_FilterSharedTable(benchmark::State& state) {
  const nim::pastrel::SubscriberFilter filter;
  const Lines change = Render(10, false);
  const Lines entries = {Entry(3)};
  for (auto _ : state) benchmark::DoNotOptimize(filter.Accepts(entries, change, false));
}
BENCHMARK(BM_FilterSharedTable);

// The same check with the table parsed for every check, as a fresh
// evaluator with its own table would.
void BM_FilterTablePerCheck(benchmark::State& state) {
  static const char kTable[] =
      "[Pure Delimiters]\n,\n[Delimiters]\n)(}{\n[Functions]\nSUB,0,999\nSTRCAT,1,999\nIF,9,999\nEQ,10,999\n"
      "CIEQ,18,999\nNOTEQ,11,999\nFINDPOS,12,999\n+,4,1\n),5,999\n(,6,999\n},7,999\n{,8,999\n";
  const Lines change = Render(10, false);
  const nim::pastrel::TypeEntry entry = nim::pastrel::SplitTypeEntry(Entry(3));
  for (auto _ : state) {
    nim::lumbra::Lexer lexer(nim::lumbra::LexerTable::Parse(kTable, nullptr));
    nim::lumbra::RuleList rules(lexer);
    const auto variables = nim::pastrel::ChangeVariables(change);
    rules.SetAttributes(std::map<std::string, std::string>(variables.begin(), variables.end()));
    benchmark::DoNotOptimize(rules.Evaluate(entry.rules));
  }
}
BENCHMARK(BM_FilterTablePerCheck);

// Resident memory in KiB and threads of this process.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Heap bytes in use: finer than the resident memory, which grows by pages
// and keeps what was freed.
double HeapKiB() { return static_cast<double>(mallinfo2().uordblks) / 1024; }

long Threads() {
  namespace fs = std::filesystem;
  return static_cast<long>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// 10,000 registrations under distinct names, each with a rule, made and
// released 64 at a time (one connection's bound): the time, the memory one
// registration holds, and what the process holds afterwards beside what it
// held before.
void BM_RegisterAndRelease(benchmark::State& state) {
  Poa();
  CountingCallback servant;
  PortableServer::ObjectId_var id = Poa()->activate_object(&servant);
  CORBA::Object_var object = Poa()->id_to_reference(id);
  xrz::AdapterCB_var ref = xrz::AdapterCB::_narrow(object);
  XRZAdapter_i adapter(PublishTimings{std::chrono::seconds(600), std::chrono::milliseconds(250),
                                      std::chrono::seconds(3)});
  XRZData types;
  types.length(1);
  types[0] = Entry(3).c_str();
  const long rss_before = ResidentKiB();
  const long threads_before = Threads();
  double per_registration_kib = 0;
  for (auto _ : state) {
    for (int done = 0; done < 10000; done += 64) {
      const double held_before = HeapKiB();
      std::vector<CORBA::Long> ids;
      for (int i = done; i < std::min(done + 64, 10000); ++i) {
        ids.push_back(adapter.RegisterCallback(ref, types, ("n" + std::to_string(i)).c_str()));
      }
      if (done == 0) per_registration_kib = (HeapKiB() - held_before) / 64;
      for (CORBA::Long registered : ids) adapter.ReleaseCallback(registered, false);
    }
  }
  state.counters["heap_per_registration_kib"] = per_registration_kib;
  state.counters["rss_growth_kib"] = static_cast<double>(ResidentKiB() - rss_before);
  state.counters["thread_growth"] = static_cast<double>(Threads() - threads_before);
  Poa()->deactivate_object(id);
}
BENCHMARK(BM_RegisterAndRelease)->Unit(benchmark::kMillisecond)->Iterations(3);

// A callback that holds every delivery until it is let go.
class HeldCallback : public POA_xrz::AdapterCB {
 public:
  void Update(const XRZData&) override {
    std::unique_lock<std::mutex> hold(lock_);
    released_.wait(hold, [this] { return free_; });
  }
  void disconnect() override {}
  void Free() {
    std::lock_guard<std::mutex> hold(lock_);
    free_ = true;
    released_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable released_;
  bool free_ = false;
};

// Memory per queued change: 2,000 changes of about 1 KiB wait in the
// outboxes of 1 and of 10 subscribers whose callbacks hold the first
// delivery; a change is held once whatever the number of outboxes.
void BM_QueuedChangeMemory(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  constexpr int kQueued = 2000;
  Poa();
  std::vector<std::unique_ptr<HeldCallback>> servants;
  std::vector<xrz::AdapterCB_var> refs;
  double per_change_kib = 0;
  for (auto _ : state) {
    XRZAdapter_i adapter(PublishTimings{std::chrono::seconds(600), std::chrono::milliseconds(250),
                                        std::chrono::seconds(3), std::chrono::seconds(600), std::chrono::seconds(600),
                                        std::chrono::seconds(600)});
    XRZData types;
    types.length(1);
    types[0] = "User";
    for (int i = 0; i < subscribers; ++i) {
      servants.push_back(std::make_unique<HeldCallback>());
      PortableServer::ObjectId_var id = Poa()->activate_object(servants.back().get());
      CORBA::Object_var object = Poa()->id_to_reference(id);
      refs.emplace_back(xrz::AdapterCB::_narrow(object));
      adapter.RegisterCallback(refs.back(), types, ("q" + std::to_string(i)).c_str());
    }
    Lines change = Render(10, false);
    change.push_back("User.note=" + std::string(1024, 'x'));
    const double before = HeapKiB();
    for (int i = 0; i < kQueued; ++i) {
      change[0] = "User.cn=Ann" + std::to_string(i);
      adapter.Publish(change);
    }
    per_change_kib = (HeapKiB() - before) / kQueued;
    for (auto& servant : servants) servant->Free();
    adapter.Flush(std::chrono::seconds(60));
    for (auto& servant : servants) {
      PortableServer::ObjectId_var id = Poa()->servant_to_id(servant.get());
      Poa()->deactivate_object(id);
    }
  }
  state.counters["heap_per_queued_change_kib"] = per_change_kib;
}
BENCHMARK(BM_QueuedChangeMemory)->Arg(1)->Arg(10)->ArgName("subs")->Unit(benchmark::kMillisecond)->Iterations(1);

// The publish rate to one live subscriber with the journal on, alone and
// beside 16 names whose processes are gone, each change 100 KB and kept
// for them too: changes a second through the router's Update to the live
// callback, the router's longest Update, the heap and resident memory
// growth, and the journal's size and compactions at the end.
void BM_PublishBesideDeadNames(benchmark::State& state) {
  const int dead = static_cast<int>(state.range(0));
  constexpr int kChanges = 600;
  Poa();
  nim::pastrel::Settings().SetQueueLimit(1000);
  std::string folder = std::filesystem::temp_directory_path().string() + "/nimbrel-publish-bench.XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  CountingCallback live;
  PortableServer::ObjectId_var id = Poa()->activate_object(&live);
  CORBA::Object_var object = Poa()->id_to_reference(id);
  xrz::AdapterCB_var live_ref = xrz::AdapterCB::_narrow(object);
  // Port 1 refuses connections: a process that is gone.
  int no_arguments = 0;
  CORBA::ORB_var orb = CORBA::ORB_init(no_arguments, nullptr);  // the one Poa() made
  CORBA::Object_var gone_object = orb->string_to_object("corbaloc::127.0.0.1:1/Gone");
  xrz::AdapterCB_var gone = xrz::AdapterCB::_unchecked_narrow(gone_object);
  double worst_update_ms = 0;
  double heap_growth_mib = 0;
  double rss_growth_mib = 0;
  double journal_mib = 0;
  double compactions = 0;
  for (auto _ : state) {
    const double heap_before = HeapKiB();
    const long rss_before = ResidentKiB();
    {
      XRZAdapter_i adapter(PublishTimings{std::chrono::seconds(600), std::chrono::milliseconds(250),
                                          std::chrono::seconds(3)});
      auto journal = std::make_unique<nim::pastrel::AcceptedJournal>(folder + "/Pastrel.accepted");
      nim::pastrel::AcceptedJournal* kept = journal.get();
      std::string error;
      if (!adapter.OpenJournal(std::move(journal), &error)) {
        state.SkipWithError(error.c_str());
        break;
      }
      XRZData types;
      types.length(1);
      types[0] = "User";
      for (int i = 0; i < dead; ++i) adapter.RegisterCallback(gone, types, ("dead" + std::to_string(i)).c_str());
      adapter.RegisterCallback(live_ref, types, "live");
      Lines change = Render(10, false);
      change.push_back("User.photo=" + std::string(100 * 1024, 'p'));
      for (int i = 0; i < kChanges; ++i) {
        change[0] = "User.cn=Ann" + std::to_string(i);
        const auto start = std::chrono::steady_clock::now();
        adapter.Publish(change);
        worst_update_ms = std::max(
            worst_update_ms,
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      }
      adapter.Flush(std::chrono::seconds(120));
      kept->WaitForCompaction();
      heap_growth_mib = (HeapKiB() - heap_before) / 1024;
      rss_growth_mib = static_cast<double>(ResidentKiB() - rss_before) / 1024;
      journal_mib = static_cast<double>(kept->FileSize()) / (1024 * 1024);
      compactions = static_cast<double>(kept->Compactions());
    }
    std::filesystem::remove(folder + "/Pastrel.accepted");
  }
  state.SetItemsProcessed(state.iterations() * kChanges);
  state.counters["worst_update_ms"] = worst_update_ms;
  state.counters["heap_growth_mib"] = heap_growth_mib;
  state.counters["rss_growth_mib"] = rss_growth_mib;
  state.counters["journal_mib"] = journal_mib;
  state.counters["compactions"] = compactions;
  Poa()->deactivate_object(id);
  std::filesystem::remove_all(folder);
  nim::pastrel::Settings().SetQueueLimit(nim::pastrel::PublisherSettings::kDefaultQueueLimit);
}
BENCHMARK(BM_PublishBesideDeadNames)->Arg(0)->Arg(16)->ArgName("dead")->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

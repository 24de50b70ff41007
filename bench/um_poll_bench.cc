// How fast the unified-messaging driver walks a jump of its subscriber
// sequence number, beside the same two searches per number (an existence
// test of the subscriber root, a one-level search for the number) made
// directly with libldap over one connection, in the same run; and how long
// a MODIFY from the router waits while a long poll runs.
#include <benchmark/benchmark.h>

#include <ldap.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "directory_bench_main.h"
#include "driver/tsl_msg_driver.h"
#include "protocol/messenger.h"
#include "protocol/win_config.h"
#include "support/temp_dir.h"
#include "support/um_directory.h"
#include "thread/worker_thread.h"

using nim::protocol::CContext;
using nim::protocol::CNode;
using nim::protocol::CNodeList;
using nim::protocol::CWinConfigEx;
using nim::protocol::DSMessageType;
using nim::protocol::DSProtocolListener;
using nim::protocol::DSProtocolStatus;
using nim::protocol::GetMessenger;
using nim::um::TslMsgDriver;

namespace {

constexpr int kSubscribers = 10000;

// The benchmark's own directory, with kSubscribers subscribers carrying the
// numbers 1..kSubscribers, made on first use and stopped, with its folder,
// however the run ends.
std::mutex g_directory_mutex;
std::unique_ptr<nim::test::Slapd> g_directory;  // guarded by g_directory_mutex
std::unique_ptr<nim::test::TempDir> g_folder;    // guarded by g_directory_mutex

void StopDirectory() {
  std::lock_guard<std::mutex> lock(g_directory_mutex);
  g_directory.reset();
  g_folder.reset();
}

nim::test::Slapd& Directory() {
  std::lock_guard<std::mutex> lock(g_directory_mutex);
  if (!g_directory) {
    auto slapd = nim::test::UmDirectory();
    // In parts, each well within the time the loading tool is given.
    for (int first = 1; first <= kSubscribers; first += 1000) {
      std::string ldif;
      for (int i = first; i < first + 1000 && i <= kSubscribers; ++i) {
        const std::string mailbox = std::to_string(100000 + i);
        ldif += "dn: MailboxNumber=" + mailbox + "," + nim::test::kUmSubscriberRoot +
                "\nobjectClass: umSubscriber\nMailboxNumber: " + mailbox + "\nnodeID: 0\ncn: Bench " + mailbox +
                "\nsubSeqNo: " + std::to_string(i) + "\n\n";
      }
      slapd->Add(ldif);
    }
    g_folder = std::make_unique<nim::test::TempDir>();
    g_directory = std::move(slapd);
  }
  return *g_directory;
}

std::string Folder() {
  std::lock_guard<std::mutex> lock(g_directory_mutex);
  return g_folder->path();
}

void SetSequence(nim::test::Slapd& slapd, int number) {
  slapd.Add(std::string("dn: ") + nim::test::kUmSubscriberSequenceDn +
            "\nchangetype: modify\nreplace: subSeqNo\nsubSeqNo: " + std::to_string(number) + "\n");
}

// Counts the changes the driver reports, as a host that takes them at once.
class CountingListener : public DSProtocolListener {
 public:
  long NotifyProtocolMessage(DSMessageType, DSProtocolStatus, const void*, CContext* context) override {
    delete context;
    return 0;
  }
  long NotifyProtocolMessage(DSMessageType type, DSProtocolStatus, CNode* node, CContext* context) override {
    delete node;
    delete context;
    if (type == nim::protocol::MT_CHANGE) ++changes;
    return 0;
  }
  std::atomic<long> changes{0};
};

// A connected driver whose poller starts at the number the directory holds
// now; it polls only when asked.
std::unique_ptr<TslMsgDriver> ConnectedDriver(nim::test::Slapd& slapd, CountingListener* listener) {
  std::remove((Folder() + "/UMBENCH.seq").c_str());
  auto* config = new CWinConfigEx(nullptr, 2);
  config->PutString("Connection", "Server", "127.0.0.1");
  config->PutInt("Connection", "Port", slapd.port());
  config->PutString("Connection", "User", nim::test::kUmRootDn);
  config->PutString("Connection", "Password", nim::test::kUmRootPassword);
  config->PutString("Connection", "Reachability", "tcp");
  config->PutString("RIRuriz", "Active", "no");
  config->PutString("_variables_", "QUILLOSYNC", "1000000");
  config->PutString("_variables_", "QUILLOSUBDN", nim::test::kUmSubscriberSequenceDn);
  config->PutString("_variables_", "QUILLOCOSDN", nim::test::kUmCosSequenceDn);
  config->PutString("Classes", "Class1", "vomaxSub");
  config->PutString("vomaxSub", "AttrNumber", "3");
  config->PutString("vomaxSub", "Attr1", "MailboxNumber");
  config->PutString("vomaxSub", "Attr2", "nodeID");
  config->PutString("vomaxSub", "Attr3", "cn");
  config->PutString("vomaxSub", "ClassChain", "top,umSubscriber");
  config->PutString("vomaxSub", "DNAttr", "MailboxNumber");
  config->PutString("vomaxSub", "Root", nim::test::kUmSubscriberRoot);
  config->PutString("vomaxCos", "Root", nim::test::kUmCosRoot);
  auto driver = std::make_unique<TslMsgDriver>("UMBENCH", config);
  driver->SetSequenceFolder(Folder());
  driver->AttachListener(listener);
  driver->Connect();
  return driver;
}

void Quiet() { GetMessenger().setMsgHandler([](int, const char*) {}); }

// Numbers handled a second by one poll over a jump of state.range(0).
void BM_DriverPollJump(benchmark::State& state) {
  Quiet();
  nim::test::Slapd& slapd = Directory();
  const int jump = static_cast<int>(state.range(0));
  int64_t handled = 0;
  for (auto _ : state) {
    state.PauseTiming();
    SetSequence(slapd, 0);
    CountingListener listener;
    auto driver = ConnectedDriver(slapd, &listener);
    const bool ready = driver->GetStatus().ConnectionOk() && driver->Poller() &&
                       driver->Poller()->WaitUntilStarted(std::chrono::seconds(30));
    SetSequence(slapd, jump);
    state.ResumeTiming();
    if (!ready) {
      state.SkipWithError("the driver could not connect or start its poller");
      return;
    }
    driver->PollNow();
    state.PauseTiming();
    if (listener.changes != jump) {
      state.SkipWithError("the poll missed numbers");
      return;
    }
    handled += jump;
    driver->DetachListener(&listener);
    driver.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(handled);
}
BENCHMARK(BM_DriverPollJump)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same searches per number straight through libldap.
void BM_LibldapSameSearches(benchmark::State& state) {
  nim::test::Slapd& slapd = Directory();
  const int jump = static_cast<int>(state.range(0));
  LDAP* ld = nullptr;
  const std::string url = "ldap://127.0.0.1:" + std::to_string(slapd.port());
  int version = LDAP_VERSION3;
  berval password{static_cast<ber_len_t>(std::string(nim::test::kUmRootPassword).size()),
                  const_cast<char*>(nim::test::kUmRootPassword)};
  if (ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_OPT_SUCCESS ||
      ldap_sasl_bind_s(ld, nim::test::kUmRootDn, LDAP_SASL_SIMPLE, &password, nullptr, nullptr, nullptr) !=
          LDAP_SUCCESS) {
    if (ld) ldap_unbind_ext_s(ld, nullptr, nullptr);
    state.SkipWithError("libldap could not bind");
    return;
  }
  int64_t handled = 0;
  for (auto _ : state) {
    for (int n = 1; n <= jump; ++n) {
      LDAPMessage* result = nullptr;
      const int exists = ldap_search_ext_s(ld, nim::test::kUmSubscriberRoot, LDAP_SCOPE_BASE, "(objectclass=*)",
                                           nullptr, 0, nullptr, nullptr, nullptr, 0, &result);
      ldap_msgfree(result);
      result = nullptr;
      const std::string filter = "(&(nodeId=0)(subSeqNo=" + std::to_string(n) + "))";
      const int found = ldap_search_ext_s(ld, nim::test::kUmSubscriberRoot, LDAP_SCOPE_ONELEVEL, filter.c_str(),
                                          nullptr, 0, nullptr, nullptr, nullptr, 0, &result);
      const bool one = found == LDAP_SUCCESS && ldap_count_entries(ld, result) == 1;
      ldap_msgfree(result);
      if (exists != LDAP_SUCCESS || !one) {
        state.SkipWithError("a search failed");
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return;
      }
    }
    handled += jump;
  }
  ldap_unbind_ext_s(ld, nullptr, nullptr);
  state.SetItemsProcessed(handled);
}
BENCHMARK(BM_LibldapSameSearches)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One MODIFY's latency, without (0) and during (1) a poll of the whole
// directory's jump; the counter says how many MODIFYs found the poll running.
void BM_ModifyDuringLongPoll(benchmark::State& state) {
  Quiet();
  nim::test::Slapd& slapd = Directory();
  const bool polling = state.range(0) != 0;
  SetSequence(slapd, 0);
  CountingListener listener;
  auto driver = ConnectedDriver(slapd, &listener);
  if (!driver->GetStatus().ConnectionOk() || !driver->Poller() ||
      !driver->Poller()->WaitUntilStarted(std::chrono::seconds(30))) {
    state.SkipWithError("the driver could not connect or start its poller");
    return;
  }
  SetSequence(slapd, kSubscribers);
  std::atomic<bool> poll_running{false};
  nim::thread::WorkerThread poller;
  if (polling) {
    poll_running = true;
    poller.Start([&] {
      driver->PollNow();
      poll_running = false;
    });
  }
  int64_t during = 0;
  int i = 0;
  for (auto _ : state) {
    auto node = std::make_unique<CNodeList>(nullptr, "vomaxSub", nullptr, 0);
    node->SetValue("MailboxNumber", "100001");
    node->SetValue("nodeID", "0");
    node->SetValue("cn", ("Modified " + std::to_string(++i)).c_str());
    CNode* result = nullptr;
    CContext context;
    const bool running = poll_running;
    const auto answer = driver->ExecCommand("MODIFY", node.get(), result, &context);
    delete result;
    if (answer != nim::protocol::DS_SUCCESS) {
      state.SkipWithError("the MODIFY failed");
      break;
    }
    if (running && poll_running) ++during;
  }
  state.counters["during_poll"] = static_cast<double>(during);
  // Deleting the driver stops the poll between numbers.
  driver->DetachListener(&listener);
  driver.reset();
  poller.Join();
}
BENCHMARK(BM_ModifyDuringLongPoll)->Arg(0)->Arg(1)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return nim::bench::RunWithDirectory(argc, argv, "um_poll", StopDirectory); }

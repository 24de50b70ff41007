// Full-synchronisation read rate of the directory driver against
// ldapsearch reading the same entries from the same private slapd, in the
// same run. Both figures are entries a second; ldapsearch includes its own
// process start, as an operator's export script would pay it.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "directory_bench_main.h"
#include "driver/ldap_driver.h"
#include "protocol/messenger.h"
#include "protocol/win_config.h"
#include "support/slapd.h"

using nim::protocol::CContext;
using nim::protocol::CNode;
using nim::protocol::CWinConfigEx;
using nim::protocol::DSIterator;
using nim::protocol::GetMessenger;

using namespace nim::ldap;

namespace {

constexpr int kEntries = 1000;

// The benchmark's own slapd, made on first use; main stops it, and its
// folder goes with it, however the run ends.
std::mutex g_directory_mutex;
std::unique_ptr<nim::test::Slapd> g_directory;  // guarded by g_directory_mutex

// Runs more than once in a normal run, when RunWithDirectory returns and again at exit; the second
// reset finds an empty pointer and does nothing.
void StopDirectory() {
  std::lock_guard<std::mutex> lock(g_directory_mutex);
  g_directory.reset();
}

// The first caller starts and fills the server while holding the lock. g_directory is set only
// after Add has returned, so an exception on the way leaves it empty and the local pointer stops
// the server. The reference is valid until StopDirectory.
nim::test::Slapd& Directory() {
  std::lock_guard<std::mutex> lock(g_directory_mutex);
  if (!g_directory) {
    nim::test::Slapd::Options options;
    options.suffix = "o=test";
    options.root_dn = "cn=admin,o=test";
    options.root_password = "secret";
    options.extra_schemas = {NIMBREL_LDAP_SCHEMA};
    auto s = std::make_unique<nim::test::Slapd>(options);
    // The parent entry comes first, as a directory refuses an entry whose parent does not exist.
    // The blank line after each entry separates LDIF records.
    std::string ldif = "dn: ou=people,o=test\nobjectClass: organizationalUnit\nou: people\n\n";
    for (int i = 0; i < kEntries; ++i) {
      const std::string cn = "user" + std::to_string(i);
      ldif += "dn: cn=" + cn +
              ",ou=people,o=test\nobjectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\n"
              "objectClass: inetOrgPerson\ncn: " + cn + "\nsn: Surname " + std::to_string(i) +
              "\ngivenName: Given\nmail: " + cn + "@example.com\ntelephoneNumber: " + std::to_string(4000 + i) +
              "\ntitle: Engineer\n\n";
    }
    s->Add(ldif);
    g_directory = std::move(s);
  }
  return *g_directory;
}

std::unique_ptr<LDAPDriver> ConnectedDriver() {
  nim::test::Slapd& slapd = Directory();
  auto* config = new CWinConfigEx(nullptr, 2);
  config->PutString("Connection", "Server", "127.0.0.1");
  config->PutInt("Connection", "Port", slapd.port());
  config->PutString("Connection", "User", "cn=admin,o=test");
  config->PutString("Connection", "Password", "secret");
  config->PutString("Connection", "Reachability", "tcp");
  config->PutString("RIRuriz", "Active", "no");
  config->PutInt("Classes", "ClassNumber", 1);
  config->PutString("Classes", "Class1", "user");
  const char* attributes[] = {"cn", "sn", "givenName", "mail", "telephoneNumber", "title"};
  config->PutInt("user", "AttrNumber", 6);
  // Writes Attr1=cn up to Attr6=title; AttrNumber above has to match the length of the array.
  for (int i = 0; i < 6; ++i) config->PutString("user", i + 1, "Attr%d", attributes[i]);
  config->PutString("user", "ClassChain", "top,person,organizationalPerson,inetOrgPerson");
  config->PutString("user", "DNAttr", "cn");
  // The same base as in the ldapsearch benchmark, so that both read the same entries.
  config->PutString("user", "Root", "ou=people,o=test");
  auto driver = std::make_unique<LDAPDriver>("BENCH", config);
  // The outcome is not returned; the caller checks it through GetStatus.
  driver->Connect();
  return driver;
}

void BM_DriverFullSync(benchmark::State& state) {
  // Discards the driver's messages, so that printing them does not count in the timings.
  GetMessenger().setMsgHandler([](int, const char*) {});
  auto driver = ConnectedDriver();
  if (!driver->GetStatus().ConnectionOk()) {
    state.SkipWithError("driver could not connect");
    return;
  }
  int64_t read = 0;
  for (auto _ : state) {
    CContext request;
    request.Set("type1", "user");
    DSIterator* iterator = driver->GetIterator(&request);
    CNode* object = nullptr;
    int count = 0;
    // Each object read belongs to this loop, which deletes it and clears the pointer before the
    // next read. It is counted before Skip, so the last entry counts too.
    while (iterator->ReadObject(object) == 1) {
      delete object;
      object = nullptr;
      ++count;
      if (!iterator->Skip()) break;
    }
    iterator->Release();
    // An incomplete read would look fast, so any count other than 1000 fails the benchmark. The
    // iterator has been released by then.
    if (count != kEntries) {
      state.SkipWithError("the synchronisation missed entries");
      return;
    }
    read += count;
  }
  state.SetItemsProcessed(read);
}
// Wall-clock time, because much of the work is done in the slapd process and would be absent from
// this thread's CPU time.
BENCHMARK(BM_DriverFullSync)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LdapsearchSameEntries(benchmark::State& state) {
  // Fetched before the loop, so that starting and filling the server is not timed.
  nim::test::Slapd& slapd = Directory();
  int64_t read = 0;
  for (auto _ : state) {
    // Scope "one" returns the children of ou=people without that entry itself, which makes
    // kEntries the number to add for each search.
    const std::string ldif = slapd.Search("ou=people,o=test", "(objectClass=*)", "one");
    benchmark::DoNotOptimize(ldif.data());
    read += kEntries;
  }
  state.SetItemsProcessed(read);
}
BENCHMARK(BM_LdapsearchSameEntries)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return nim::bench::RunWithDirectory(argc, argv, "ldap_full_sync", StopDirectory); }

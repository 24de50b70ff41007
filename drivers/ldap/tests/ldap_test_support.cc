/*
 * Captures what the code under test sends through the process-wide messenger and builds connected
 * stores for a test directory server. A MessageRecord allocates two parallel vectors, the
 * installed handler fills them, and the destructor frees them again. That state is global, so
 * there is one current record: constructing another discards what the first had gathered.
 * ConnectedStore takes its settings from StoreConfig and prints the recorded messages if
 * connecting fails.
 */
#include "ldap_test_support.h"

#include <gtest/gtest.h>

#include "protocol/messenger.h"

using nim::protocol::CWinConfigEx;
using nim::protocol::GetMessenger;

using namespace nim::ldap;

namespace nim::test {
namespace {

std::mutex g_mutex;
std::vector<std::string>* g_texts = nullptr;  // guarded by g_mutex
std::vector<int>* g_levels = nullptr;         // each text's level; guarded by g_mutex

void InstallHandlerOnce() {
  // The static initialiser runs once per process, so later records reuse the same handler, which
  // stays installed after each record is gone.
  static const bool installed = [] {
    GetMessenger().setMsgHandler([](int level, const char* text) {
      std::lock_guard<std::mutex> lock(g_mutex);
      // Both pointers are null between records; a message arriving then is dropped.
      if (g_texts) g_texts->push_back(text);
      if (g_levels) g_levels->push_back(level);
    });
    return true;
  }();
  (void)installed;
}

}  // namespace

MessageRecord::MessageRecord() {
  InstallHandlerOnce();
  std::lock_guard<std::mutex> lock(g_mutex);
  delete g_texts;
  g_texts = new std::vector<std::string>();
  delete g_levels;
  g_levels = new std::vector<int>();
}

MessageRecord::~MessageRecord() {
  std::lock_guard<std::mutex> lock(g_mutex);
  delete g_texts;
  g_texts = nullptr;
  delete g_levels;
  g_levels = nullptr;
}

int MessageRecord::Count(const std::string& fragment) const {
  std::lock_guard<std::mutex> lock(g_mutex);
  int n = 0;
  // Each text adds 0 or 1, so a fragment that occurs twice in one message still counts once.
  for (const auto& t : *g_texts) n += t.find(fragment) != std::string::npos;
  return n;
}

int MessageRecord::CountAt(nim::log::Level level, const std::string& fragment) const {
  std::lock_guard<std::mutex> lock(g_mutex);
  int n = 0;
  for (size_t i = 0; i < g_texts->size(); ++i) {
    // Index i fits both vectors because the handler appends to them under a single lock.
    n += (*g_levels)[i] == level && (*g_texts)[i].find(fragment) != std::string::npos;
  }
  return n;
}

// Takes no lock here: RecordedMessages locks g_mutex itself, and std::mutex must not be locked
// twice by one thread.
std::string MessageRecord::All() const { return RecordedMessages(); }

std::string RecordedMessages() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::string out;
  // Without a current record this loops over an empty vector, so ConnectedStore can call it in
  // tests that keep no record.
  for (const auto& t : g_texts ? *g_texts : std::vector<std::string>()) out += t + "\n";
  return out;
}

void MessageRecord::Clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_texts->clear();
  g_levels->clear();
}

Slapd::Options DirectoryOptions(bool tls) {
  Slapd::Options options;
  options.suffix = "o=test";
  options.root_dn = "cn=admin,o=test";
  options.root_password = "secret";
  options.extra_schemas = {NIMBREL_LDAP_SCHEMA};
  options.tls = tls;
  return options;
}

std::unique_ptr<CWinConfigEx> StoreConfig(const Slapd& slapd, int port, const std::string& modtype) {
  auto config = std::make_unique<CWinConfigEx>(nullptr, 2);  // in memory
  config->PutString("_Root_", "modtype", modtype.c_str());
  config->PutString("Connection", "Server", "127.0.0.1");
  config->PutInt("Connection", "Port", port);
  config->PutString("Connection", "User", slapd.options().root_dn.c_str());
  config->PutString("Connection", "Password", slapd.options().root_password.c_str());
  config->PutString("Connection", "Base", slapd.options().suffix.c_str());
  config->PutString("Connection", "Reachability", "tcp");
  return config;
}

std::unique_ptr<LDAPStore> ConnectedStore(const Slapd& slapd, int port, const std::string& modtype) {
  auto config = StoreConfig(slapd, port, modtype);
  auto store = std::make_unique<LDAPStore>();
  store->Load(*config);
  // Set after Load, so nothing read from the configuration can replace these shorter limits.
  store->SetTimeout(5000);
  nim::net::ReachabilityOptions reach;
  reach.mode = nim::net::ReachabilityMode::kTcp;
  reach.connect_timeout = std::chrono::milliseconds(500);
  store->SetReachability(reach);
  // EXPECT rather than ASSERT, since ASSERT needs a function returning void; the store is handed
  // back even when connecting failed.
  EXPECT_TRUE(store->Connect()) << RecordedMessages();
  return store;
}

}  // namespace nim::test

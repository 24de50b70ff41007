/*
 * Support code for driver tests: it captures messenger output, builds drivers whose handlers
 * replay scripted answers, and turns tab-separated lines into in-memory configurations. A test
 * fills the scripts in the state shared with the handlers, runs a command through ExecOn, then
 * inspects the returned node, the recorded calls and the captured messages. Captured messages live
 * in one process-wide list guarded by g_mutex, while handler scripts and call logs have their own
 * mutex.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "pbx_test_support.h"

#include "protocol/messenger.h"

using nim::protocol::CContext;
using nim::protocol::CNode;
using nim::protocol::CNodeList;
using nim::protocol::CWinConfigEx;
using nim::protocol::GetMessenger;

namespace nim::test {
namespace {

std::mutex g_mutex;
std::vector<std::pair<int, std::string>>* g_texts = nullptr;  // guarded by g_mutex

// The static initializer runs once per process, so later records reuse the same handler. The
// handler stays installed after a record ends and drops messages while g_texts is null.
void InstallHandlerOnce() {
  static const bool installed = [] {
    GetMessenger().setMsgHandler([](int type, const char* text) {
      std::lock_guard<std::mutex> lock(g_mutex);
      if (g_texts) g_texts->emplace_back(type, text);
    });
    return true;
  }();
  (void)installed;
}

}  // namespace

MessageRecord::MessageRecord() {
  InstallHandlerOnce();
  std::lock_guard<std::mutex> lock(g_mutex);
  // Starting a record discards whatever an earlier one collected, so counts cover only messages
  // sent since the latest construction.
  delete g_texts;
  g_texts = new std::vector<std::pair<int, std::string>>();
}

MessageRecord::~MessageRecord() {
  std::lock_guard<std::mutex> lock(g_mutex);
  delete g_texts;
  g_texts = nullptr;
}

int MessageRecord::Count(const std::string& fragment, int type) const {
  std::lock_guard<std::mutex> lock(g_mutex);
  int n = 0;
  // Each message adds 0 or 1, even if the fragment occurs in it twice. A negative type matches
  // every message type.
  for (const auto& [t, text] : *g_texts) n += (type < 0 || t == type) && text.find(fragment) != std::string::npos;
  return n;
}

std::string MessageRecord::All() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::string out;
  for (const auto& [t, text] : *g_texts) out += std::to_string(t) + ": " + text + "\n";
  return out;
}

void ScriptedHandler::Execute(const char* operation, nim::dsdriver::DSConnector*, CNode* node,
                              nim::dsdriver::DSDriverIterator* iterator, CContext*) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->calls.push_back({operation ? operation : "<null>", node ? node->GetName() : "<null>",
                            node ? static_cast<int>(node->GetOpType()) : -1});
  // Indexing creates a default script for a section the test did not set up. The copy leaves the
  // stored script unchanged, so repeated calls replay it.
  const HandlerScript script = shared_->scripts[SectionName()];
  for (int i = 0; i < script.nodes; ++i) {
    auto* result = new CNodeList(nullptr, SectionName(), nullptr, 0);
    result->SetValue("key", std::to_string(i));
    iterator->AddNode(result);
  }
  iterator->SetResult(script.status, script.message);
}

// Index 0 is the section itself and later indexes are shifted by one: with two zepl_names, 1 and 2
// return entries 0 and 1, and 3 returns an empty string.
std::string ScriptedHandler::GetName(int index) {
  if (index == 0) return SectionName();
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return static_cast<size_t>(index) <= shared_->zepl_names.size() ? shared_->zepl_names[index - 1] : "";
}

ScriptedDriver::ScriptedDriver(const std::vector<std::string>& types, bool withConfig) {
  nim::pbx::KorvFactories factories;
  // Local copies let the factory lambdas capture the state by value instead of capturing this.
  auto shared_copy = shared;
  auto counts_copy = counts;
  factories.connector = [counts_copy](nim::dsdriver::DSDriverBase* owner, CWinConfigEx*, const std::string& section) {
    return std::make_unique<CountingConnector>(owner, section, counts_copy);
  };
  factories.listener = [](nim::dsdriver::DSDriverBase* owner, CWinConfigEx*, const std::string& section) {
    return std::make_unique<SimpleListener>(owner, section);
  };
  factories.handler = [shared_copy](nim::dsdriver::DSDriverBase* owner, CWinConfigEx*, const std::string& type) {
    return std::make_unique<ScriptedHandler>(owner, type, shared_copy);
  };
  CWinConfigEx* config = nullptr;
  if (withConfig) {
    std::vector<std::string> lines = {"_ROOT_\tConnectorSection\t_connection_", "_ROOT_\tListenerSection\t_listener_"};
    // Type keys count from 1, so types[0] is stored under Type1.
    for (size_t i = 0; i < types.size(); ++i) lines.push_back("_ROOT_\tType" + std::to_string(i + 1) + "\t" + types[i]);
    config = ConfigFrom(lines).release();
  }
  driver = std::make_unique<nim::pbx::KorvDriver>("PBX1", config, nim::pbx::kDriverName, factories);
}

// Each line needs two tabs, separating section, key and value; further tabs stay in the value. For
// "_ROOT_\tType1\tabc" the tabs are at 6 and 12, so the key is the 5 characters from 7.
std::unique_ptr<CWinConfigEx> ConfigFrom(const std::vector<std::string>& lines) {
  auto config = std::make_unique<CWinConfigEx>(nullptr, 2);  // in memory
  for (const auto& line : lines) {
    const size_t first = line.find('\t');
    const size_t second = line.find('\t', first + 1);
    config->PutString(line.substr(0, first).c_str(), line.substr(first + 1, second - first - 1).c_str(),
                      line.substr(second + 1).c_str());
  }
  return config;
}

nim::protocol::DSProtocolResult ExecOn(nim::dsdriver::DSDriverBase* driver, const char* operation,
                                       nim::protocol::CNode* node, std::unique_ptr<nim::protocol::CNode>* result,
                                       nim::protocol::CContext* context) {
  nim::protocol::CNode* out = nullptr;
  const nim::protocol::DSProtocolResult rc = driver->ExecCommand(operation, node, out, context);
  if (result != nullptr) {
    // The caller's pointer takes ownership of the output node, replacing any node it held; without
    // one, the node is deleted here.
    result->reset(out);
  } else {
    delete out;
  }
  return rc;
}

std::string PbxFixture(const std::string& name) {
  std::ifstream in(std::string(NIMBREL_PBX_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // EXPECT does not stop the test, so a missing or empty fixture records a failure and the caller
  // still receives an empty string.
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

}  // namespace nim::test

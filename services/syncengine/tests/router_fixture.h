#pragma once
// A router in the test process, with quick timings, a recording log and
// DSM stand-ins in the same ORB.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "router/router_servant.h"
#include "support/file_size_limit.h"
#include "support/dsm_stand_in.h"
#include "support/test_orb.h"

namespace nim::lumbra::testing {

using namespace std::chrono_literals;

using nim::test::FileSizeLimit;

// Keeps every line; safe from any thread.
class RecordingLog : public RouterLog {
 public:
  void Log(int level, const std::string& text) override {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back(std::to_string(level) + " " + text);
  }
  void LogException(const std::string& context, const CORBA::Exception& ex) override {
    Log(kLogError, context + " " + ex._name());
  }
  bool Verbose() const override { return false; }
  bool Contains(const std::string& text) { return Count(text) > 0; }
  size_t Count(const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex_);
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(),
                                             [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The folder of the shipped Lexer.cfg.
inline std::string LexerHome() {
  std::string path = NIMBREL_LEXER_CFG;
  return path.substr(0, path.rfind('/'));
}

inline std::vector<std::string> GoodConfigLines() {
  return {"[ROUTERHOME]", "home=" + LexerHome(), "_lookup_="};
}

inline RouterTimings QuickTimings() {
  RouterTimings t = UnpacedTimings();
  t.resendDelay = 100ms;
  t.subscriberUpdate = t.notifyResult = t.endTrans = t.resendUpdate = 2000ms;
  t.lateAnswer = 5000ms;
  // Small enough that an overflow is quick to reach.
  t.queueLimit = 51;
  return t;
}

// Polls until the condition holds or the time runs out.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class RouterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    nim::test::TestOrb();
    config_.Set(std::make_shared<const CIniConfig>(GoodConfigLines(), "GLOBAL"));
    StartRouter();
  }
  void TearDown() override {
    StopRouter();
    for (auto& dsm : dsms_) dsm->Deactivate();
  }
  // A router over the fixture's configuration, keeping its journal in
  // journal_folder_ when one is set.
  void StartRouter() {
    router_ = router_i::Create(log_, config_, timings_, journal_folder_);
    ASSERT_NE(router_.in(), nullptr);
    ref_ = router_->_this();
  }
  void StopRouter() {
    if (router_.in() == nullptr) return;
    router_->Shutdown();
    PortableServer::ObjectId_var oid = nim::test::RootPoa()->servant_to_id(router_.in());
    nim::test::RootPoa()->deactivate_object(oid.in());
    router_ = nullptr;
  }

  nim::test::DsmStandIn& NewDsm() {
    dsms_.push_back(std::make_unique<nim::test::DsmStandIn>());
    return *dsms_.back();
  }
  // Attaches and waits for the attach to complete; answers the id.
  int32_t AttachDsm(nim::test::DsmStandIn& dsm, const std::string& name,
                    const std::vector<std::pair<std::string, std::string>>& subs, bool* queueEmpty = nullptr) {
    Nim::DSMCallback_var cb = dsm.Reference();
    CORBA::Boolean empty = false;
    const int32_t id = ref_->Attach(cb.in(), nim::test::MakeSubscriptions(subs), empty, name.c_str());
    if (queueEmpty) *queueEmpty = empty;
    router_->WaitForRegistrations();
    return id;
  }
  QManager& queues() { return router_->propagator().queues(); }

  RouterTimings timings_ = QuickTimings();
  std::string journal_folder_;
  RecordingLog log_;
  EngineConfig config_;
  PortableServer::Servant_var<router_i> router_;
  Nim::RouterController_var ref_;
  std::vector<std::unique_ptr<nim::test::DsmStandIn>> dsms_;
};

}  // namespace nim::lumbra::testing

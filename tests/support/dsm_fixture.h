#pragma once
// A DSM servant in the test process, driven through its CORBA references:
// a host with its own POAs, a scripted processor, a fake router and a
// recorder of the host's log lines.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dsmhost/dsm_impl.h"
#include "dsmhost/dsm_processor.h"
#include "fake_processor.h"
#include "support/fake_router.h"

namespace nim::dsmhost::test {

// Takes the host's log lines while it exists.
class LogRecorder {
 public:
  LogRecorder();
  ~LogRecorder();
  std::vector<std::pair<int, std::string>> Lines();
  // Lines containing the text.
  int Count(const std::string& text);
  bool Contains(const std::string& text) { return Count(text) > 0; }
  // The level of the first line containing the text, -1 without one.
  int LevelOf(const std::string& text);
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable logged_;
  std::vector<std::pair<int, std::string>> lines_;
};

// The internal POA lives in the test ORB under a name of its own.
class TestHost : public DsmHost {
 public:
  TestHost();
  ~TestHost() override;
  PortableServer::POA_ptr InternalPoa() override { return internal_poa_.in(); }
  void StopServer() override;
  void ForceExit(int code) override;
  // Deactivates what the internal POA serves.
  void DestroyPoa();

  int stop_requests() const { return stop_requests_.load(); }
  int forced_exits() const { return forced_exits_.load(); }
  bool WaitForForcedExit(std::chrono::milliseconds timeout);

 private:
  PortableServer::POA_var internal_poa_;
  std::atomic<int> stop_requests_{0};
  std::atomic<int> forced_exits_{0};
  std::mutex mutex_;
  std::condition_variable exited_;
};

// Short waits for everything but GetState, whose second is what is tested.
DsmTimings TestTimings();

// The lines as a string sequence.
Nim::SeqStr SeqStrOf(const std::vector<std::string>& lines);

// A real processor's timings for tests: no pacing and no start pause, a
// governor that never holds a test back, five-second bounds on its waits
// for the router; a failed load's diagnosis goes to diagnosis_folder.
ProcessorTimings FastProcessorTimings(const std::string& diagnosis_folder);

// A child of the test ORB's root POA, single-threaded with user ids, named
// after the prefix and a number of its own.
PortableServer::POA_ptr CreateTestPoa(const std::string& prefix,
                                      PortableServer::LifespanPolicyValue lifespan);

// Creates a servant and its fake router in a POA named per test.
class DsmFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Recreates the servant with another script (before any call).
  void Rebuild(FakeProcessor::Script script);

  // The state through the StateReporter reference.
  Nim::DSMState State();
  bool WaitForState(Nim::DSMState state, std::chrono::milliseconds timeout);
  // Initialize with configuration lines ("[section]", "key=value").
  CORBA::Boolean Initialize(std::initializer_list<const char*> lines);
  CORBA::Boolean Initialize(const std::vector<std::string>& lines);
  // Brings a new DSM into the state through the operations, reports and
  // driver messages that lead there.
  void Reach(Nim::DSMState state, bool autorecovery = false);
  // The driver reports a message on a thread of its own.
  long DriverMessage(nim::protocol::DSMessageType type, std::vector<std::string> lines = {},
                     const std::string& originator = "");
  // Waits until no worker of the DSM is busy with the state lock.
  void Settle();
  // The reason of the DSMFailure the call raises, or "no failure".
  template <typename Fn>
  static std::string FailureOf(Fn&& call) {
    try {
      call();
    } catch (const Nim::DSMFailure& failure) {
      return static_cast<const char*>(failure.reason);
    }
    return "no failure";
  }
  // A second fake router, activated.
  Nim::Router_ptr NewRouter(PortableServer::Servant_var<nim::test::FakeRouter>& servant);

  LogRecorder log_;
  TestHost host_;
  PortableServer::POA_var dsm_poa_;
  FakeProcessor* processor_ = nullptr;  // owned by the servant
  PortableServer::Servant_var<DSM_impl> servant_;
  Nim::DSM_var dsm_;
  Nim::StateReporter_var reporter_;
  Nim::DSMCallback_var callback_;
  PortableServer::Servant_var<nim::test::FakeRouter> router_servant_;
  Nim::Router_var router_;
  std::vector<PortableServer::ObjectId_var> root_objects_;

  void CreateServant(FakeProcessor::Script script);
  // A servant over another processor (processor_ is then null).
  void CreateServantWith(std::unique_ptr<DSMProcessorInterface> processor,
                         std::unique_ptr<SyncBookkeeping> bookkeeping = nullptr);
  // Replaces the servant with one over a real processor, which it returns
  // (owned by the servant).
  DSMProcessor* UseRealProcessor(const ProcessorTimings& timings,
                                 std::unique_ptr<SyncBookkeeping> bookkeeping = nullptr);
  // Deactivates the servant's objects and lets the servant go.
  void DestroyServant();
};

}  // namespace nim::dsmhost::test

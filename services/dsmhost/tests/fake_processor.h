#pragma once
// A processor for tests of the DSM servant: scripted answers, a record of
// every call, a queue of accepted changes, and a router link that calls the
// real Router interface (so a fake router sees Attach and Detach).

#include <omniORB4/CORBA.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dsmhost/processor.h"

namespace nim::dsmhost::test {

// mutex_ guards everything below it; driver_mutex_ stands for the host's
// driver mutex: Attach takes it, as connecting the driver does.
class FakeProcessor : public DSMProcessorInterface {
 public:
  struct Script {
    bool initialize = true;
    bool attach = true;
    bool start_notifications = true;
    bool reconnect = true;
    bool reattach = true;
    bool start_sync = true;
    Nim::UpdateResult update = Nim::success;
    bool real_time = true;
    // How long Attach waits for the driver mutex before it gives up.
    std::chrono::milliseconds driver_wait{2000};
  };

  FakeProcessor() = default;
  explicit FakeProcessor(Script script) : script_(script) {}

  void SetScript(const Script& script);
  Script script();
  // Every call by name, in order.
  std::vector<std::string> Calls();
  // Waits until the call has been made `count` times in all.
  bool WaitForCall(const std::string& name, std::chrono::milliseconds timeout, size_t count = 1);
  // Agent commands with the "_tid" of their context.
  std::vector<std::pair<std::string, std::string>> AgentCommands();
  size_t QueuedChanges();
  ProcessorStatusSink* sink();
  std::timed_mutex& driver_mutex() { return driver_mutex_; }

  void SetStatusSink(ProcessorStatusSink* sink) override;
  // The settings come from "key=value" lines of the configuration:
  // DSMID, Name, autorecovery (1 on), Writeback (1 on).
  DsmSettings Initialize(const Nim::DataStoreInfo& info, bool reinitialize,
                         nim::protocol::GWProtocolListener* listener) override;
  void UnloadDriver() override { Record("UnloadDriver"); }
  bool Attach(Nim::Router_ptr router, Nim::DSMCallback_ptr callback) override;
  void Detach(bool queue_at_router) override;
  bool ReconnectDevice() override;
  bool ReattachAgent() override;
  Nim::SubscriptionSeq GetSubscriptions() override;
  bool StartNotifications(NotificationMode mode) override;
  void StopNotifications() override;
  bool IsListening() override;
  bool HasRealTimeNotification() override { return script().real_time; }
  bool StartSync(nim::protocol::CContext& sync_context, bool incremental) override;
  long EnqueueNotification(std::unique_ptr<std::vector<std::string>> lines,
                           std::unique_ptr<nim::protocol::CContext> context) override;
  void HoldNotifications() override { Record("HoldNotifications"); }
  std::vector<std::unique_ptr<nim::protocol::CContext>> DiscardNotifications() override;
  void HoldSyncQueue() override { Record("HoldSyncQueue"); }
  void ReleaseSyncQueue() override { Record("ReleaseSyncQueue"); }
  void DiscardSyncQueue() override { Record("DiscardSyncQueue"); }
  Nim::UpdateResult Update(const Nim::ChangeDescriptor& cd, Nim::UpdateMsg_var& msg,
                           nim::protocol::CContext* writeback_context) override;
  void ExecAgentCommand(const std::string& name, nim::protocol::CContext& context) override;
  void EndTransaction(const std::string& qid) override;

 private:
  void Record(const std::string& call);

  std::timed_mutex driver_mutex_;
  std::mutex mutex_;
  std::condition_variable called_;
  Script script_;
  std::vector<std::string> calls_;
  std::vector<std::pair<std::string, std::string>> agent_commands_;
  std::vector<std::unique_ptr<nim::protocol::CContext>> queued_;
  ProcessorStatusSink* sink_ = nullptr;
  bool listening_ = false;
  std::string dsm_id_;
  Nim::Router_var router_;
  Nim::SubscriberID subscriber_ = 0;
  long next_transaction_ = 1;
};

}  // namespace nim::dsmhost::test

#pragma once
// The processor of a host built without driver support: it loads no driver,
// so Initialize fails with its reason and the DSM stays without a data
// store. Everything else is answered as a processor without a driver would.

#include "dsmhost/processor.h"

namespace nim::dsmhost {

class NoDriverProcessor : public DSMProcessorInterface {
 public:
  void SetStatusSink(ProcessorStatusSink*) override {}
  // Raises DSMFailure: no driver can be loaded.
  DsmSettings Initialize(const Nim::DataStoreInfo& info, bool reinitialize,
                         nim::protocol::GWProtocolListener* listener) override;
  void UnloadDriver() override {}
  // Logs that the driver could not connect and answers false.
  bool Attach(Nim::Router_ptr router, Nim::DSMCallback_ptr callback) override;
  void Detach(bool) override {}
  bool ReconnectDevice() override { return false; }
  bool ReattachAgent() override { return false; }
  Nim::SubscriptionSeq GetSubscriptions() override { return Nim::SubscriptionSeq(); }
  bool StartNotifications(NotificationMode) override { return false; }
  void StopNotifications() override {}
  bool IsListening() override { return false; }
  bool StartSync(nim::protocol::CContext&, bool) override { return false; }
  long EnqueueNotification(std::unique_ptr<std::vector<std::string>>,
                           std::unique_ptr<nim::protocol::CContext>) override {
    return -1;
  }
  void HoldNotifications() override {}
  std::vector<std::unique_ptr<nim::protocol::CContext>> DiscardNotifications() override { return {}; }
  void HoldSyncQueue() override {}
  void ReleaseSyncQueue() override {}
  void DiscardSyncQueue() override {}
  // Raises DSMFailure: there is no driver to apply the change.
  Nim::UpdateResult Update(const Nim::ChangeDescriptor& cd, Nim::UpdateMsg_var& msg,
                           nim::protocol::CContext* writeback_context) override;
  void ExecAgentCommand(const std::string&, nim::protocol::CContext&) override {}
  void EndTransaction(const std::string&) override {}
  bool HasRealTimeNotification() override { return true; }
};

}  // namespace nim::dsmhost

#pragma once
// ConfigMgr_impl: the configuration manager's servant. It keeps the
// definitions of DSMs, DSM types and sync engines and the reference data in
// the administration database, and holds the system messages that its
// listener receives from the monitor.
//
// Its operations are called through the ORB, by the DeviceMgr servant and
// by the scheduler's threads, so they must be safe on any thread: each
// database operation opens a connection of its own (the configuration reads
// share one under its lock), every delete-then-insert is one transaction,
// and the monitor registration is guarded by monitor_lock_. A sister
// operation that a define calls (DefineDS calls DeleteDS) is reached
// through the servant's own virtual operation and joins the define's
// transaction.

#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>
#include <vizideru.hh>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "admin/admin_idl.h"
#include "admin/config/gw_msg_listener_impl.h"
#include "admin/config/shared_connection.h"
#include "admin/db/record_set.h"
#include "thread/worker_thread.h"

namespace nim::admin {

class VODudServer;

struct ConfigMgrSettings {
  // The administration database.
  std::string connect = AdminConnectString();
  // A monitor whose first narrowing fails is narrowed again after this pause.
  std::chrono::milliseconds narrow_retry_pause{2000};
  // The listener is registered again this often, so that a monitor started
  // or restarted after the service still delivers; zero never renews.
  std::chrono::milliseconds renewal_period{60000};
  // Bound of each call to the naming service and the monitor.
  std::chrono::milliseconds monitor_call_bound{10000};
};

// The service's settings: the defaults, with the renewal period from
// NIMBREL_LISTENER_RENEWAL_MS when that holds a positive number.
ConfigMgrSettings ConfigMgrSettingsFromEnvironment();

class ConfigMgr_impl : public POA_Nim::ConfigMgr {
 public:
  // Uses the server's ORB, naming context and POA "ListenerPoa".
  explicit ConfigMgr_impl(VODudServer& server);
  // The same parts given one by one; a nil listener POA leaves the listener
  // inactive and unregistered.
  ConfigMgr_impl(CORBA::ORB_ptr orb, CosNaming::NamingContext_ptr naming, PortableServer::POA_ptr listenerPoa,
                 ConfigMgrSettings settings);
  ~ConfigMgr_impl() override;

  CORBA::Boolean DefineDS(const Nim::DSInfo& definition) override;
  CORBA::Boolean DeleteDS(const Nim::DSInfo& definition) override;
  Nim::DSInfoSeq* ListDefinedDS() override;
  CORBA::Boolean DefineDSType(const Nim::DSType& typeDefinition) override;
  CORBA::Boolean DeleteDSType(const Nim::DSType& typeDefinition) override;
  Nim::DSTypeSeq* ListDSTypes() override;
  Nim::SeqStr* GetConfiguration(const char* configID, Nim::DeviceClass configClass) override;
  Nim::SeqStr* GetConfigurationExp(const char* configID, Nim::DeviceClass configClass) override;
  CORBA::Boolean SetConfiguration(const char* configID, Nim::DeviceClass configClass,
                                  const Nim::SeqStr& configLines) override;
  CORBA::Boolean DeleteConfiguration(const char* configID, Nim::DeviceClass configClass) override;
  Nim::SeqStr* ListConfigurations(Nim::DeviceClass configClass) override;
  CORBA::Boolean DefineSE(const Nim::SEInfo& engine) override;
  CORBA::Boolean DeleteSE(const Nim::SEInfo& engine) override;
  Nim::SESeq* ListDefinedSE() override;
  Nim::RefDatSeq* GetAllRefData() override;
  CORBA::Boolean SetRefData(const Nim::RefDatSeq& refData) override;
  CORBA::Boolean DeleteRefData(const Nim::RefDat& refEntry) override;
  Nim::SeqStr* GetGWMessages() override;
  CORBA::Boolean ClearGWMsgLog() override;
  Nim::MailTargetSeq* ListMailTargets() override;
  void SetMailTargets(const Nim::MailTargetSeq& mailTargets) override;
  void SaveMailTarget(const Nim::MailTarget& target) override;
  void RemoveMailTarget(const Nim::MailTarget& target) override;
  CORBA::Boolean RegisterDSM(const Nim::DSInfo& definition) override;
  CORBA::Boolean UnRegisterDSM(const Nim::DSInfo& definition) override;

  // The type of that name with the protocol elements stored under it, also
  // when it has no DSTypes row; never fails (a database error is logged and
  // the elements read so far are answered).
  Nim::DSType GetDSType(const std::string& typeName);

  // The expanded configuration for callers in the process: null when the
  // store cannot be read, where a remote caller gets PERSIST_STORE, and
  // when a list is over its cap (logged, and said in `refusal` when given),
  // where a remote caller gets IMP_LIMIT.
  Nim::SeqStr* ExpandedConfiguration(const char* configID, Nim::DeviceClass configClass,
                                     std::string* refusal = nullptr);

  // Ends the registration renewal; called when the server shuts down, so
  // that no call leaves after the ORB has gone.
  void StopRenewal();

  // The number the monitor gave the latest registration; -1 before any.
  CORBA::Long listener_id();
  GWMsgListener_impl* listener() const { return listener_.in(); }
  SharedConnection& shared_connection() { return shared_; }

 private:
  void Construct();
  // Activates the listener and registers it with the monitor found under
  // "Monitor", trying the narrowing twice.
  void RegisterFirst();
  // One registration with the monitor found under "Monitor": quietly, for
  // the renewals.
  void RegisterAgain();
  void StoreRegistration(vizideru::monitor_ptr monitor, CORBA::Short id);
  Nim::DSType ReadDSType(odbc::Connection& connection, const std::string& typeName);

  const ConfigMgrSettings settings_;
  CORBA::ORB_var orb_;
  CosNaming::NamingContext_var naming_;
  PortableServer::POA_var listener_poa_;

  std::shared_ptr<GWMessageList> messages_ = std::make_shared<GWMessageList>();
  PortableServer::Servant_var<GWMsgListener_impl> listener_;
  vizideru::listener_var listener_ref_;
  bool listener_active_ = false;

  // Guards monitor_ and listener_id_.
  std::mutex monitor_lock_;
  vizideru::monitor_var monitor_;
  CORBA::Long listener_id_ = -1;

  // Held by ListDefinedDS for its whole run.
  std::mutex defs_lock_;
  SharedConnection shared_;
  nim::thread::WorkerThread renewal_;
};

}  // namespace nim::admin

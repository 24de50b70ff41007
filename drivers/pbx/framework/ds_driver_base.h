#pragma once
// The driver framework: a driver for an administered system made of one
// connector (the session), one listener (change notifications) and one
// object handler per configured object type. The framework dispatches the
// host's commands to the handler of the node's type, maps the handlers'
// statuses to driver results, and builds synchronisation iterators.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "framework/ds_connector.h"
#include "framework/ds_driver_iterator.h"
#include "framework/ds_listener.h"
#include "framework/ds_object_handler.h"
#include "protocol/ds_protocol.h"

namespace nim::dsdriver {

// The maps are filled while the driver is constructed and only read
// afterwards; each still has its own lock (types_lock_, aliases_lock_)
// because listener threads look handlers up. requested_lock_ guards
// requested_types_ and all_types_.
class DSDriverBase : public nim::protocol::DSProtocol {
 public:
  // The section of the root keys ("ConnectorSection", "ListenerSection",
  // "Type%d").
  static constexpr const char* kRootSection = "_ROOT_";

  using HandlerFactory = std::function<std::unique_ptr<DSObjectHandler>(const std::string& type)>;

  // The store is read through but not owned until AdoptConfig: a driver
  // whose construction fails leaves the store with the caller.
  DSDriverBase(const char* dsmId, nim::protocol::CWinConfigEx* config, const std::string& driverName);
  ~DSDriverBase() override;

  void Connect() override;
  void Disconnect() override;
  nim::protocol::DSProtocolResult ExecCommand(const char* operation, nim::protocol::CNode* node, nim::protocol::CNode*& result, nim::protocol::CContext* context) override;
  nim::protocol::DSIterator* GetIterator(nim::protocol::CContext* context) override;
  void AttachAgent(nim::protocol::CContext* context, int listen) override;
  void DetachAgent() override;
  void Listen(int on) override;
  nim::protocol::DSProtocolResult ExecAgentCommand(const char* command, nim::protocol::CContext* context) override;

  // With a null name the handler of the type that sorts first; otherwise
  // the handler of exactly that type name (or native name); null when none.
  virtual DSObjectHandler* FindObjectHandler(const char* name, bool byNativeName);
  // The DSM id for "%DSID%" and "DSID" (any case); empty for other names.
  virtual std::string ResolveVariable(const std::string& name);
  virtual bool MatchesConnector(const char* name);
  virtual bool HasObjectType(const char* type);
  // The type names of the handlers, in name order.
  std::set<std::string> TypeNames();
  // Hands a change to the host; node and context belong to the call.
  virtual long NotifyChange(nim::protocol::CNode* node, nim::protocol::CContext* context);
  virtual DSConnector* GetConnector() { return connector_.get(); }
  virtual bool IsListening();

  const std::string& DriverName() const { return driver_name_; }
  // The configuration store, or null for a driver made without one.
  nim::protocol::CWinConfigEx* Config() const { return config_; }
  // Sets the connection state (a connector that lost its session).
  void SetConnectionState(nim::protocol::DSProtocolStatus::ConnState state) { Status().ConnectionStatus(state); }
  // Sets the agent state (a listener whose stream ended or failed).
  void SetAgentState(nim::protocol::DSProtocolStatus::ConnState state, int listening) {
    Status().AgentStatus(state);
    Status().AgentListening(listening);
  }

 protected:
  // Takes the store over; the concrete driver calls it last in its
  // constructor.
  void AdoptConfig();
  void SetConnector(std::unique_ptr<DSConnector> connector) { connector_ = std::move(connector); }
  void SetListener(std::unique_ptr<DSListener> listener) { listener_ = std::move(listener); }
  // Scans "Type1", "Type2" ... of the root section (ten missing numbers in
  // a row end the scan), makes a handler for each type and registers it
  // under its type name and its native names.
  void LoadTypes(const HandlerFactory& make);

 private:
  // Deletes the iterator and throws its message with the code.
  [[noreturn]] DSDriverIterator* Fail(DSDriverIterator* iterator, nim::protocol::DSErrorCode code);

  std::string driver_name_;
  nim::protocol::CWinConfigEx* config_;
  std::unique_ptr<nim::protocol::CWinConfigEx> owned_config_;

  std::mutex types_lock_;
  std::map<std::string, std::unique_ptr<DSObjectHandler>> types_;
  std::mutex aliases_lock_;
  std::map<std::string, DSObjectHandler*> aliases_;
  std::mutex requested_lock_;
  std::set<std::string> requested_types_;
  bool all_types_ = false;

  std::unique_ptr<DSConnector> connector_;
  std::unique_ptr<DSListener> listener_;
};

}  // namespace nim::dsdriver

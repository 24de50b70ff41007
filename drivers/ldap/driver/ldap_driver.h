#pragma once
// The directory driver: keeps a general LDAP directory in step for one DSM.
// It writes the changes the host hands it (ExecCommand), reads objects for
// full synchronisations (LDAPIterator) and reports its connection state.
//
// Threads: the host calls in one call at a time; the driver's own threads
// (the trigger listener) come in beside it. Every use of the directory
// stores, the agent-user store, last_tid_ and notification_pending_ is
// guarded by driver_lock_; the class mapping and the settings read at
// construction are read-only afterwards; the connection state is atomic.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "triggers/call_vector_trigger.h"
#include "driver/class_mapping.h"
#include "driver/ldap_object_node.h"
#include "client/ldap_store.h"
#include "protocol/ds_protocol.h"
#include "vectors/reverse_sync.h"

namespace nim::ldap {

class TriggerConnector;
class TriggerMessage;

class LDAPDriver : public DSProtocol {
 public:
  // Waits for the driver lock: host commands, and the trigger threads.
  struct LockTimeouts {
    std::chrono::milliseconds command{std::chrono::seconds(300)};
    std::chrono::milliseconds trigger{std::chrono::seconds(30)};
  };

  // Takes the store over; a failure to read the settings throws before
  // that, so the store is then still the caller's.
  LDAPDriver(const char* dsmId, CWinConfigEx* config);
  ~LDAPDriver() override;

  void Connect() override;
  // The store stays bound: the host disconnects only to go away.
  void Disconnect() override {}
  DSProtocolResult ExecCommand(const char* opType, CNode* node, CNode*& result, CContext* context) override;
  DSIterator* GetIterator(CContext* context) override;
  // The trigger listener runs from construction on, whatever the host asks.
  void AttachAgent(CContext*, int) override {}
  void DetachAgent() override {}
  void Listen(int) override {}
  DSProtocolResult ExecAgentCommand(const char* command, CContext* context) override;
  // Connection and agent state are both the connection state; listening is 1.
  DSProtocolStatus GetStatus() const override;

  bool IsMandatoryAttribute(const std::string& name) const;
  const std::vector<std::string>& MandatoryAttributes() const { return mandatory_attributes_; }
  bool TraceTriggers() const { return trace_triggers_; }
  // Whether [RIRuriz] asks for the trigger listener, and on which port.
  bool TriggersActive() const { return triggers_active_; }
  int TriggerPort() const { return trigger_port_; }
  // The listener for the trigger agent; null when [RIRuriz] turns it off
  // or its ports could not be opened.
  TriggerConnector* Connector() const { return connector_.get(); }

  // A trigger message from the agent: the transaction number of the change
  // notified to the host, or an empty text when it was refused (the reason
  // then in the context's _message). Takes the driver lock.
  std::string OnObjectIntercepted(TriggerMessage& message, CContext& context);
  std::string InterceptObject(TriggerMessage& message, CContext& context);
  // The account of _Root_ testexemptaccount, whose changes skip the access test.
  bool IsExemptAccount(const std::string& user) const;
  // Whether the agent-user store is bound as this user with this password
  // (neither empty). The caller holds the driver lock.
  bool AgentAuthenticated(const std::string& user, const std::string& password) const;
  const ClassMapping& GetClassMapping() const { return class_mapping_; }

  // The write path of ADD (1), MODIFY (2) and DELETED (3).
  DSProtocolResult UpdateObject(CNode* node, int operation, CContext& context);
  // Writes one node and its nested objects; with an empty container DN and
  // no store it works them out itself.
  DSProtocolResult UpdateNode(CNode* node, int operation, CContext& context, const std::string& container_dn,
                              LDAPStore* store);
  DSProtocolResult TestObject(CNode* node, CContext& context);
  DSProtocolResult QueryObject(CNode* node, CNode*& result, CContext& context);
  // Reads one entry into result (created when null); an LDAP result code,
  // -1 without a connection.
  int ReadEntryNode(const std::string& dn, const std::string& prefix, CNode*& result);
  // The tree of the top-level object that holds the entry at dn, read from
  // the directory, with the entry at *path inside it; null when the entry
  // or one of its ancestors cannot be read or matches no definition.
  // result_code, when given, receives the result of reading the entry
  // itself. The caller holds the driver lock.
  LDAPObjectNode* ReadObjectByDN(const std::string& dn, std::string* path, int* result_code = nullptr);
  // The DNs one level below the static root of a type, in the server's
  // order; throws DSE_CONNECTION when the server is lost.
  std::vector<std::string> ListDNs(const std::string& type_name);

  // For the trigger path: the store bound as the changing user, the
  // transaction number of the last change it notified, and whether a
  // notification is pending.
  void SetAgentStore(std::unique_ptr<LDAPStore> store) { agent_store_ = std::move(store); }
  void SetLastTransactionId(const std::string& tid) { last_tid_ = tid; }
  void SetNotificationPending(bool pending) { notification_pending_ = pending; }

  // Commands for korvathVectorCall nodes: QUERY, and ADD (1), MODIFY (2)
  // and DELETED (3) through the directory's vector store.
  DSProtocolResult VectorCommand(const std::string& op, CNode* node, CNode*& result, CContext& context);
  DSProtocolResult VectorCallUpdate(CNode* node, int operation, CContext& context);
  // Hands a written object to the reverse synchronisation (its phase from
  // the object's synchronisation marker); the caller holds the driver lock.
  // With vector_form only opTypeX marks a phase (call vectors carry no
  // MOD_STATE and no opTypeY).
  void HandOverToReverseSync(CNode* node, int operation, DSProtocolResult result, bool vector_form = false);
  ReverseSync& GetReverseSync() { return reverse_sync_; }
  // The trigger path's call-vector branch, under the driver lock: the
  // context holds _originator and _password, the agent-user store is bound
  // as that user (unless exempt), parent_dn is the DN after the vector
  // entry's RDN. Notifies the change lines; "1", or empty when refused.
  std::string InterceptVector(const nim::ldap::VectorTriggerMessage& message, CContext& context,
                              const std::string& parent_dn);

  LDAPStore& Store() { return *store_; }
  void SetLockTimeouts(const LockTimeouts& timeouts) { lock_timeouts_ = timeouts; }
  // Owned by the driver; iterators take it around their reads.
  std::timed_mutex& DriverLock() { return driver_lock_; }
  std::chrono::milliseconds CommandLockTimeout() const { return lock_timeouts_.command; }
  void SetVectorLockTimeout(std::chrono::milliseconds timeout) { vector_lock_timeout_ = timeout; }

 private:
  // Everything read from the configuration, read before the base takes the store over.
  struct Settings {
    std::unique_ptr<LDAPStore> store;
    ClassMapping class_mapping;
    bool trace_triggers = false;
    bool triggers_active = true;
    int trigger_port = 31500;
    std::string trigger_address = "127.0.0.1";
    std::vector<std::string> agent_addresses;
    std::string exempt_account;
    std::chrono::milliseconds verdict_timeout{std::chrono::seconds(300)};
    std::vector<std::string> mandatory_attributes;
  };
  static Settings ReadSettings(CWinConfigEx* config);
  LDAPDriver(const char* dsmId, CWinConfigEx* config, Settings settings) noexcept;

  DSProtocolResult Report(CContext& context, int id, ...);
  // The entry a test or query names: found type, container and DN, or a
  // reported failure.
  DSProtocolResult LookupEntry(CNode* node, CContext& context, std::unique_ptr<LDAPEntry>* entry);
  void SetConnectionState(DSProtocolStatus::ConnState state) { connection_state_ = state; }
  // A subtree a write deleted before writing, as it was read first.
  struct DeletedSubtree {
    LDAPStore* store;
    std::string root;
    std::vector<LDAPStore::StoredEntry> snapshot;
  };
  // Puts back what a delete-before-write removed, after the write failed:
  // each subtree as it was before, whatever was written into it since.
  void RestoreDeleted(const std::vector<DeletedSubtree>& deleted, const std::string& dn, CContext& context);
  bool IsObjectNode(const CNode* node) const;

  std::timed_mutex driver_lock_;
  ClassMapping class_mapping_;
  std::unique_ptr<LDAPStore> store_;
  std::unique_ptr<LDAPStore> agent_store_;
  std::string last_tid_;
  bool trace_triggers_ = false;
  bool notification_pending_ = false;
  bool triggers_active_ = true;
  int trigger_port_ = 31500;
  std::string trigger_address_;
  std::vector<std::string> agent_addresses_;
  // The credentials the agent-user store was bound with.
  std::string agent_user_;
  std::string agent_password_;
  std::string exempt_account_;
  std::chrono::milliseconds verdict_timeout_;
  // Last member: stopped first, so its threads never see a half-destroyed driver.
  std::unique_ptr<TriggerConnector> connector_;
  std::vector<std::string> mandatory_attributes_;
  std::atomic<DSProtocolStatus::ConnState> connection_state_{DSProtocolStatus::CONN_CLOSED};
  LockTimeouts lock_timeouts_;
  std::chrono::milliseconds vector_lock_timeout_{std::chrono::seconds(30)};

  // The object of a running synchronisation last handed over, to notice a
  // source that moves on to another type; guarded by driver_lock_.
  struct SyncItem {
    int phase = -1;
    std::string type_name;
    std::string source_id;
    std::string container_dn;
    std::string naming_value;
  };
  SyncItem previous_sync_;
  // Declared last: its clean-up threads are joined before the rest goes.
  ReverseSync reverse_sync_;
};

}  // namespace nim::ldap

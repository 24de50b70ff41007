#pragma once
// The directory driver: keeps a general LDAP directory in step for one DSM.
// It writes the changes the host hands it (ExecCommand), reads objects for
// full synchronisations (LDAPIterator) and reports its connection state.
//
// Its parts: the interception of trigger messages (ObjectInterceptor, which
// also holds the agent-user store), the commands for call vectors
// (VectorCommands) and the hand-over to the reverse synchronisation
// (ReverseSyncHandover).
//
// Threads: the host calls in one call at a time; the driver's own threads
// (the trigger listener) come in beside it. Every use of the directory
// stores, the agent-user store, last_tid_, notification_pending_ and the
// hand-over's state is guarded by driver_lock_; the class mapping and the
// settings read at construction are read-only afterwards; the connection
// state is atomic. The trigger listener also holds driver_lock_ from the
// accept of a directory change until the agent has made it, so that a
// change from another store is checked against the directory with it.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/ldap_store.h"
#include "driver/class_mapping.h"
#include "driver/directory_reader.h"
#include "driver/ldap_object_node.h"
#include "protocol/ds_protocol.h"
#include "triggers/call_vector_trigger.h"
#include "vectors/reverse_sync.h"
#include "vectors/reverse_sync_handover.h"

namespace nim::ldap {

class ObjectInterceptor;
class TriggerConnector;
class VectorCommands;

class LDAPDriver : public nim::protocol::DSProtocol, public DirectoryReader {
 public:
  // Waits for the driver lock: host commands, and the trigger threads.
  struct LockTimeouts {
    std::chrono::milliseconds command{std::chrono::seconds(300)};
    std::chrono::milliseconds trigger{std::chrono::seconds(30)};
  };

  // Takes the store over; a failure to read the settings throws before
  // that, so the store is then still the caller's.
  LDAPDriver(const char* dsmId, nim::protocol::CWinConfigEx* config);
  ~LDAPDriver() override;

  void Connect() override;
  // The store stays bound: the host disconnects only to go away.
  void Disconnect() override {}
  nim::protocol::DSProtocolResult ExecCommand(const char* opType, nim::protocol::CNode* node, nim::protocol::CNode*& result, nim::protocol::CContext* context) override;
  nim::protocol::DSIterator* GetIterator(nim::protocol::CContext* context) override;
  // The trigger listener runs from construction on, whatever the host asks.
  void AttachAgent(nim::protocol::CContext*, int) override {}
  void DetachAgent() override {}
  void Listen(int) override {}
  // COMMIT, COMMIT_MODIFIED and REJECT answer the waiting agent;
  // REQUESTER_WAITS answers DS_SUCCESS while the agent of the change still
  // waits (the master's validation), else DS_FAILURE with `_message`.
  nim::protocol::DSProtocolResult ExecAgentCommand(const char* command, nim::protocol::CContext* context) override;
  // Connection and agent state are both the connection state; listening is 1.
  nim::protocol::DSProtocolStatus GetStatus() const override;

  bool IsMandatoryAttribute(const std::string& name) const;
  const std::vector<std::string>& MandatoryAttributes() const { return mandatory_attributes_; }
  bool TraceTriggers() const { return trace_triggers_; }
  // Whether [RIRuriz] asks for the trigger listener, and on which port.
  bool TriggersActive() const { return triggers_active_; }
  int TriggerPort() const { return trigger_port_; }
  // The listener for the trigger agent; null when [RIRuriz] turns it off
  // or its ports could not be opened.
  TriggerConnector* Connector() const { return connector_.get(); }

  const ClassMapping& GetClassMapping() const { return class_mapping_; }

  // A failure reported in the context (DSMErrType DSM) and the log.
  nim::protocol::DSProtocolResult Report(nim::protocol::CContext& context, int id, ...);

  // The write path of ADD (1), MODIFY (2) and DELETED (3).
  // A modify that kept values of the directory's answers
  // DS_SUCCESS_MODIFIED with them in *answer, when answer is given.
  nim::protocol::DSProtocolResult UpdateObject(nim::protocol::CNode* node, int operation, nim::protocol::CContext& context,
                                               nim::protocol::CNode** answer = nullptr);
  // Writes one node and its nested objects; with an empty container DN and
  // no store it works them out itself. A top-level modify from another store
  // puts the values of the directory it did not write over into *kept.
  nim::protocol::DSProtocolResult UpdateNode(nim::protocol::CNode* node, int operation, nim::protocol::CContext& context, const std::string& container_dn,
                              LDAPStore* store, LDAPValueMap* kept = nullptr);
  nim::protocol::DSProtocolResult TestObject(nim::protocol::CNode* node, nim::protocol::CContext& context);
  nim::protocol::DSProtocolResult QueryObject(nim::protocol::CNode* node, nim::protocol::CNode*& result, nim::protocol::CContext& context);
  // Warns when the add a look-up is made for finds an entry of its name
  // holding other values: the add is refused as existing, and this names it.
  void NameAddOverAnother(nim::protocol::CNode* add, nim::protocol::CNode* held);
  // Reads one entry into result (created when null); an LDAP result code,
  // -1 without a connection.
  int ReadEntryNode(const std::string& dn, const std::string& prefix, nim::protocol::CNode*& result);
  // The tree of the top-level object that holds the entry at dn, read from
  // the directory, with the entry at *path inside it; null when the entry
  // or one of its ancestors cannot be read or matches no definition.
  // result_code, when given, receives the result of reading the entry
  // itself. The caller holds the driver lock.
  LDAPObjectNode* ReadObjectByDN(const std::string& dn, std::string* path, int* result_code = nullptr);
  // The DNs one level below the static root of a type, in the server's
  // order; throws DSE_CONNECTION when the server is lost.
  std::vector<std::string> ListDNs(const std::string& type_name) override;

  // DirectoryReader, for the iterator: reads wait as long as commands.
  nim::protocol::CNode* ReadNode(const std::string& dn, int* result_code) override {
    return ReadObjectByDN(dn, nullptr, result_code);
  }
  std::timed_mutex& ReaderLock() override { return driver_lock_; }
  std::chrono::milliseconds ReaderLockTimeout() const override { return lock_timeouts_.command; }
  nim::protocol::DSProtocol* ReaderProtocol() override { return this; }

  // For the trigger path: the store bound as the changing user, the
  // transaction number of the last change it notified, and whether a
  // notification is pending.
  void SetAgentStore(std::unique_ptr<LDAPStore> store);
  // The store bound as the changing user; null before the first trigger.
  LDAPStore* AgentStore() const;
  void SetLastTransactionId(const std::string& tid) { last_tid_ = tid; }
  void SetNotificationPending(bool pending) { notification_pending_ = pending; }

  // Hands a written object to the reverse synchronisation (its phase from
  // the object's synchronisation marker); the caller holds the driver lock.
  // With vector_form only opTypeX marks a phase (call vectors carry no
  // MOD_STATE and no opTypeY).
  void HandOverToReverseSync(nim::protocol::CNode* node, int operation, nim::protocol::DSProtocolResult result, bool vector_form = false);
  ReverseSync& GetReverseSync() { return reverse_sync_; }
  // The trigger path's call-vector branch (ObjectInterceptor::InterceptVector).
  std::string InterceptVector(const VectorTriggerMessage& message, nim::protocol::CContext& context, const std::string& parent_dn);

  LDAPStore& Store() { return *store_; }
  void SetLockTimeouts(const LockTimeouts& timeouts) { lock_timeouts_ = timeouts; }
  // Owned by the driver; iterators take it around their reads.
  std::timed_mutex& DriverLock() { return driver_lock_; }
  std::chrono::milliseconds CommandLockTimeout() const { return lock_timeouts_.command; }
  std::chrono::milliseconds TriggerLockTimeout() const { return lock_timeouts_.trigger; }
  void SetVectorLockTimeout(std::chrono::milliseconds timeout);
  nim::protocol::CWinConfigEx& Config() { return GetConfig(); }
  // Notifies a change in the lines form (NotifyLines with MT_CHANGE).
  long NotifyChangeLines(const std::vector<std::string>& lines, nim::protocol::CContext& context);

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
  static Settings ReadSettings(nim::protocol::CWinConfigEx* config);
  LDAPDriver(const char* dsmId, nim::protocol::CWinConfigEx* config, Settings settings) noexcept;

  // The entry a test or query names: found type, container and DN, or a
  // reported failure.
  nim::protocol::DSProtocolResult LookupEntry(nim::protocol::CNode* node, nim::protocol::CContext& context, std::unique_ptr<LDAPEntry>* entry);
  void SetConnectionState(nim::protocol::DSProtocolStatus::ConnState state) { connection_state_ = state; }
  // A subtree a write deleted before writing, as it was read first.
  struct DeletedSubtree {
    LDAPStore* store;
    std::string root;
    std::vector<LDAPStore::StoredEntry> snapshot;
  };
  // Puts back what a delete-before-write removed, after the write failed:
  // each subtree as it was before, whatever was written into it since.
  void RestoreDeleted(const std::vector<DeletedSubtree>& deleted, const std::string& dn, nim::protocol::CContext& context);
  // What the leaves of one node give its write.
  struct NodeWrite {
    LDAPValueMap values;
    LDAPValueMap modifications;
    std::string container;
    bool skilled = false;
    // The node carries a synchronisation phase: a synchronisation's object.
    bool synchronising = false;
    // Subtrees removed before this node is written, put back if the write
    // (its nested objects included) fails.
    std::vector<DeletedSubtree> deleted;
  };
  // The steps of UpdateNode. The store a write goes through when the
  // caller names none: the changing user's for a trigger's own change.
  LDAPStore* StoreForWrite(nim::protocol::CContext& context);
  // Reads the node's leaves into the values and modifications to write;
  // a synchronisation's first object clears its prepended root first.
  void ReadLeaves(nim::protocol::CNode* node, const LDAPObjectDef& def, LDAPStore* store, nim::protocol::CContext& context, NodeWrite* write);
  void ClearBeforePrepend(LDAPStore* store, const std::string& parent, const std::string& built,
                          const std::string& name, NodeWrite* write);
  // Deletes an object that is re-created rather than modified; false when
  // the connection was lost.
  bool DeleteForRecreation(const std::string& dn, int* op, std::vector<DeletedSubtree>* deleted);
  // A change from another store that carries the value it replaces was
  // made against that value: when the directory holds another one now (the
  // directory's own change came first), it is refused, naming the entry, as
  // is one of an entry the directory no longer holds. With kept, a value the
  // change leaves as it was (no value it replaces, or the same) is taken out
  // of the entry where the directory holds another, which goes into *kept.
  std::optional<nim::protocol::DSProtocolResult> SettleChange(nim::protocol::CNode* node, const LDAPObjectDef& def,
                                                              LDAPEntry* entry, LDAPStore* store,
                                                              nim::protocol::CContext& context, LDAPValueMap* kept);
  // The values of the entry's attribute before a change; false, with an
  // error naming them, when they cannot be read.
  bool ReadHeld(LDAPStore* store, const std::string& dn, const std::string& attribute,
                std::vector<std::string>* held, bool* exists);
  // A plain change from another store that gives no value it replaces is
  // tied to the directory's entry by nothing but its name: where the
  // directory holds other values, it is refused as existing (an add of that
  // name is), naming them; nullopt when the entry holds every value the
  // change gives, or is not there.
  std::optional<nim::protocol::DSProtocolResult> RefuseUntied(nim::protocol::CNode* node, const LDAPObjectDef& def,
                                                              const std::string& dn, LDAPStore* store,
                                                              nim::protocol::CContext& context);
  // Writes the entry, an add becoming a modify (and back) by what the
  // directory holds.
  nim::protocol::DSProtocolResult WriteEntry(LDAPEntry& entry, const std::string& name, LDAPStore* store, nim::protocol::CContext& context,
                              int* op, std::vector<DeletedSubtree>* deleted);
  nim::protocol::DSProtocolResult UpdateNestedObjects(nim::protocol::CNode* node, int op, nim::protocol::CContext& context, const std::string& dn,
                                       LDAPStore* store);
  bool IsObjectNode(const nim::protocol::CNode* node) const;

  std::timed_mutex driver_lock_;
  ClassMapping class_mapping_;
  std::unique_ptr<LDAPStore> store_;
  std::string last_tid_;
  bool trace_triggers_ = false;
  bool notification_pending_ = false;
  bool triggers_active_ = true;
  int trigger_port_ = 31500;
  std::string trigger_address_;
  std::vector<std::string> agent_addresses_;
  std::chrono::milliseconds verdict_timeout_;
  std::unique_ptr<ObjectInterceptor> interceptor_;
  std::unique_ptr<VectorCommands> vector_commands_;
  // Last member: stopped first, so its threads never see a half-destroyed driver.
  std::unique_ptr<TriggerConnector> connector_;
  std::vector<std::string> mandatory_attributes_;
  std::atomic<nim::protocol::DSProtocolStatus::ConnState> connection_state_{nim::protocol::DSProtocolStatus::CONN_CLOSED};
  LockTimeouts lock_timeouts_;

  ReverseSyncHandover reverse_sync_handover_{class_mapping_, reverse_sync_};
  // Declared last: its clean-up threads are joined before the rest goes.
  ReverseSync reverse_sync_;
};

}  // namespace nim::ldap

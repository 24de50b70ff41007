#pragma once
// The DSM host's handle on its one driver: loads it through DSFactory, keeps
// the object-type policies of the configuration, lets one call at a time
// into the driver and reconnects once after a connection error.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "protocol/context.h"
#include "protocol/ds_protocol.h"
#include "protocol/dsm_rule_runner.h"

namespace nim::protocol {

class DSMIterator;

// How long a call waits for the driver lock before it gives up without
// calling the driver. The defaults are the system's; tests shorten them.
struct DriverLockTimeouts {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds disconnect{5000};
  std::chrono::milliseconds command{240000};
  std::chrono::milliseconds sync{30000};
  std::chrono::milliseconds agent{30000};
  std::chrono::milliseconds listen{30000};
  std::chrono::milliseconds agentCommand{30000};
  std::chrono::milliseconds listener{30000};
  std::chrono::milliseconds readObject{60000};
};

// Locks: sync_ (recursive, timed) lets one call at a time into the driver;
// a thread holding it may take it again (reconnection does). driver_mutex_
// guards the driver pointer for the calls that run without sync_ (status,
// capabilities): it is taken shared to use the driver, exclusively (always
// after sync_) to replace it. The policy sets, flags and time-outs are set
// while loading, before the host's threads use the wrapper.
//
// Notifications reach the listener under the driver's own listener lock,
// not sync_; a listener that calls back into the wrapper from there waits
// for the call in progress, at most for that call's time-out.
// Iterators handed out by a driver are released before it is replaced or
// unloaded.
class DSMProtocol {
 public:
  enum CmdType { CMD_ADD = 0, CMD_MODIFY = 1, CMD_DELETED = 2, CMD_SYNCH = 3, CMD_OTHER = 4 };

  DSMProtocol();
  DSMProtocol(const DSMProtocol&) = delete;
  DSMProtocol& operator=(const DSMProtocol&) = delete;
  ~DSMProtocol();

  // Loads the driver the configuration names; nonzero when one was created,
  // which then owns config (give each load a store of its own). A failed
  // load keeps the previous driver; the type policies and the refresher
  // option are read either way. storeKept, when given, tells whether config
  // is still the caller's (see DSFactory::GetProtocol).
  int LoadProtocol(CWinConfigEx* config, bool* storeKept = nullptr);
  // Over the INI file at path; the store is deleted when no driver was created.
  int LoadProtocol(const char* path);
  // Deletes the driver (and so its store). Waits for a call in progress.
  void UnloadProtocol();
  bool IsValidProtocol() const;

  // Driver calls. Without a driver they throw DSE_NO_DRIVER. A call that
  // cannot get the driver lock in time warns and does not reach the driver.
  // Connect and AttachAgent answer whether the connection (agent) is open.
  int Connect();
  // How many times a connection was made anew: Connect opened one that was
  // not open, or the reconnection after a connection error succeeded. A
  // caller that saw a connection error knows from it whether the session
  // has been made anew since.
  uint64_t SessionsOpened() const { return sessions_opened_.load(); }
  // How many times the driver, asked to connect, left the device
  // unconnected (a refused login or connection), also within the
  // reconnection after a connection error: a caller that saw a connection
  // error knows from it whether the device could be reached again since.
  uint64_t FailedConnects() const { return failed_connects_.load(); }
  void Disconnect();
  int AttachAgent(CContext* context, int listen);
  void DetachAgent();
  void Listen(int on);
  // DS_FAILURE when the driver is busy.
  DSProtocolResult ExecAgentCommand(const char* command, CContext* context);
  // These two do nothing without a driver.
  void AttachListener(DSProtocolListener* listener);
  void DetachListener(DSProtocolListener* listener);
  // Applies one change: `in` holds its change-descriptor lines, `opType` the
  // operation (empty: the descriptor's own). Lines of the object the store
  // answered with are appended to `out`; context may be null. DS_FAILURE
  // when the driver is busy. Retries once after a connection error.
  DSProtocolResult ExecCommand(const char* opType, const std::vector<std::string>& in, std::vector<std::string>& out,
                               CContext* context);
  // Asks the driver for an iterator and gives it to `iterator`; true when
  // the iterator now holds one, false when the driver has nothing to list.
  // Retries once after a connection error; a driver still busy after the
  // wait throws DSE_COMMAND.
  bool InitIterator(DSMIterator& iterator, CContext* context);

  // Without the driver lock. The unknown status, and no capabilities,
  // without a driver.
  DSProtocolStatus GetStatus() const;
  void GetCapabilities(CContext& capabilities) const;

  void setID(const char* id) { id_ = id != nullptr ? id : ""; }
  const std::string& getID() const { return id_; }
  void setRuleCapacity(bool on) { rules_ = on; }
  bool getRuleCapacity() const { return rules_; }
  bool IsRefresher() const { return refresher_; }
  // Whether an ADD of an existing object of the type may become a MODIFY,
  // and a MODIFY of a missing one an ADD.
  bool AddModifyOk(const std::string& typeName) const;
  bool ModifyAddOk(const std::string& typeName) const;

  void SetLockTimeouts(const DriverLockTimeouts& timeouts) { timeouts_ = timeouts; }
  const DriverLockTimeouts& LockTimeouts() const { return timeouts_; }

 private:
  friend class DSMIterator;

  // Holds the driver lock when it could be had within the wait; warns with
  // busyText when it could not.
  class DriverLock {
   public:
    DriverLock(DSMProtocol& wrapper, std::chrono::milliseconds wait, const char* busyText);
    explicit operator bool() const { return lock_.owns_lock(); }

   private:
    std::unique_lock<std::recursive_timed_mutex> lock_;
  };

  std::recursive_timed_mutex& GetSync() { return sync_; }
  void IfNullThrowError() const;
  // Replaces the driver (null: none); the old one is deleted after the locks
  // are released, so that its threads may still finish a notification.
  void SwapDriver(DSProtocol* driver);
  // After a connection error: reconnects, or throws. Called with sync_ held.
  void RetryConnection(const DSProtocolException& error);
  void ReadPolicies(CWinConfigEx& config);

  // The steps of ExecCommand, all with sync_ held. Trees handed out through
  // a CNode*& belong to the caller.
  DSProtocolResult HandleExecCommand(std::string& opType, CNode* node, CNode*& result, CContext* context);
  // The existence check and the ADD/MODIFY policies; false when the command
  // must not be written, with the answer in code.
  bool ExecCommandPrequery(CNode* node, CNode*& found, DSProtocolResult& code, CmdType& kind, std::string& opType);
  // Runs the head rule on the command; whether it ran.
  bool ExecCommandPrerule(CNode* node, CNode* found, bool& valueAdded);
  // What the store holds after the write beyond what was asked for; null
  // when nothing (or the object could not be read back).
  CNode* ExecCommandDifference(CNode* found, CNode* before, CNode* written);
  DSProtocolResult ExecCommandPassthrough(CmdType kind, std::string& opType, CNode* node, CNode*& result,
                                          CContext* context);

  // Runs one call into the driver. DSProtocolException passes; anything else
  // the driver throws becomes DSE_INTERNAL, so callers handle one kind.
  template <class Call>
  static auto Guarded(const char* name, Call&& call) -> decltype(call()) {
    try {
      return call();
    } catch (const DSProtocolException&) {
      throw;
    } catch (...) {
      ThrowInternal(name);
    }
  }
  [[noreturn]] static void ThrowInternal(const char* name);

  // The reconnection rule: a DSE_CONNECTION from the first try leads to one
  // RetryConnection and a second try; every other exception, and any from
  // the second try, reaches the caller.
  template <class Call>
  auto WithReconnect(const char* name, Call&& call) -> decltype(call()) {
    try {
      return Guarded(name, call);
    } catch (const DSProtocolException& error) {
      if (error.Code() != DSE_CONNECTION) throw;
      RetryConnection(error);
    }
    return Guarded(name, call);
  }

  std::string id_;
  bool rules_ = false;
  bool refresher_ = false;
  CContext add_modify_;
  CContext modify_add_;
  DriverLockTimeouts timeouts_;
  std::recursive_timed_mutex sync_;
  mutable std::shared_mutex driver_mutex_;
  std::atomic<uint64_t> sessions_opened_{0};
  std::atomic<uint64_t> failed_connects_{0};
  DSProtocol* driver_ = nullptr;  // owned; see the class comment for its locks
  DSMRuleRunner rule_runner_;     // used with sync_ held; starts the embedded interpreter
  // The context the driver got with the last pre-query; its "_message"
  // explains a pre-query that stopped a command. Used with sync_ held.
  CContext prequery_context_;
};

}  // namespace nim::protocol

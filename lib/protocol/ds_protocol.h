#pragma once
// The driver contract: every driver plug-in derives its driver from
// DSProtocol, hands out DSIterator objects for full synchronisations and
// reports to one DSProtocolListener. The DSM host reaches a driver only
// through DSMProtocol (dsm_protocol.h).
//
// What a driver author must keep to; the host relies on each rule.
//
// Plug-in entry. GetDSProtocol builds the driver and lets no exception
// escape: it answers null when the driver cannot be made, and the store is
// then still the caller's. A driver it returns owns the store.
//
// Commands (ExecCommand).
//  - "QUERY" answers DS_SUCCESS or DS_SUCCESS_MODIFIED with a new tree of the
//    object in `result` when the object exists, and DS_NOT_FOUND when it does
//    not. DS_NOT_FOUND is the only answer that means "missing": before an
//    ADD, MODIFY or SYNCH the host asks QUERY, and any other answer
//    (DS_FAILURE when the store could not be asked, DS_INDETERMINATE ...)
//    stops the command with that answer, nothing written. A driver that
//    cannot tell must not answer DS_NOT_FOUND: an ADD would follow.
//  - "TEST" answers DS_NOT_FOUND for an absent object; after a DELETED
//    answered DS_FAILURE the host asks TEST, and DS_NOT_FOUND makes the
//    delete a success.
//  - A failure the store reported goes into the context's "_message" (the
//    context of the call; the host's own pre-query context is carried over
//    to the command's), so that the source of the change learns why.
//  - Result trees (QUERY, DS_SUCCESS_MODIFIED) are new heap trees the caller
//    deletes; the command tree and the context stay the caller's.
//
// Lost device. A driver that finds its connection gone sets
// Status().ConnectionStatus(CONN_CLOSED) and announces MT_DEVICE_CLOSED
// through Notify (the host then enters deviceError); a lost agent sets the
// agent state and announces MT_AGENT_CLOSED. A command, iterator or agent
// call that fails because the connection is lost throws DSProtocolException
// with DSE_CONNECTION, never answers DS_FAILURE: the host then reconnects
// once (unless the state is CONN_CLOSED or CONN_INVALID) and repeats the
// call once. Other fatal conditions throw DSE_COMMAND or DSE_INTERNAL with a
// remark the host logs. Only DSProtocolException may leave a driver call.
//
// Notifications (Notify). The tree and the context are heap objects that
// belong to Notify from the call on, whether a listener takes them or not:
// without a listener Notify frees both and answers -1. The driver never
// touches them after the call. The lines form (NotifyLines) leaves lines and
// context with the caller.
//
// Locking. The host serialises every command, iterator and agent call under
// its own lock, so a driver sees one of them at a time; notifications come
// from the driver's own threads and are serialised by the listener lock,
// which is held while the listener runs. The listener may call back into
// the host, which may call the driver: a driver therefore never holds a lock
// of its own across Notify that its command, iterator or agent calls take.
// Status() is read from any thread. A driver stops and joins its own threads
// in its destructor, before the base detaches the listener.
//
// Iterators (GetIterator). The answer is a new iterator over the objects the
// context names ("type1", "type2" ...), or null when there is nothing to
// synchronise (the host then reports no records). The iterator stays valid
// until the host calls Release, exactly once; the host releases every
// iterator before it destroys the driver, so an iterator may point into its
// driver. A heap iterator deletes itself in OnRelease.
// ReadObject answers 0 when no object is left; a nonzero answer with no tree
// skips the object. A read that fails on a lost connection throws
// DSE_CONNECTION like a command.

#include <mutex>
#include <string>
#include <vector>

#include "protocol/change_node.h"
#include "protocol/context.h"
#include "protocol/ds_protocol_types.h"
#include "protocol/win_config.h"

namespace nim::protocol {

// Receives a driver's notifications. Both operations run in the notifying
// driver thread, under the driver's listener lock.
class DSProtocolListener {
 public:
  // A change that arrives as ready-made change-descriptor lines: `lines`
  // points to a std::vector<std::string>; lines and context stay the caller's.
  virtual long NotifyProtocolMessage(DSMessageType type, DSProtocolStatus status, const void* lines,
                                     CContext* context) = 0;
  // A change that arrives as a tree (null for connection and agent
  // messages); the listener takes over node and context, either may be null.
  virtual long NotifyProtocolMessage(DSMessageType type, DSProtocolStatus status, CNode* node,
                                     CContext* context) = 0;

 protected:
  // Listeners are never deleted through this interface.
  ~DSProtocolListener() = default;
};

// A driver's cursor over the objects of one full synchronisation.
class DSIterator {
 public:
  DSIterator() = default;
  DSIterator(const DSIterator&) = default;
  DSIterator& operator=(const DSIterator&) = default;
  virtual ~DSIterator() = default;

  // Stores a new tree for the current object in `object` (the caller deletes
  // it) and answers nonzero; answers 0 when no object is left.
  virtual int ReadObject(CNode*& object) = 0;
  // Moves to the next object; nonzero while objects remain.
  virtual int Skip() = 0;
  // Moves back to the first object; nonzero when there is one.
  virtual int Reset() = 0;

  // The host is done with the iterator; the driver decides in OnRelease
  // whether it is deleted.
  void Release() { OnRelease(); }

 protected:
  // A driver whose iterators live on the heap deletes them here.
  virtual void OnRelease() {}
};

// Base of every driver. The driver owns its configuration store. The
// listener pointer is guarded by listener_mutex_ (recursive: a listener may
// notify again from inside a notification); the status fields are atomic.
class DSProtocol {
 public:
  // The general section (DSM id, object types, DSM options) and the section
  // that names the driver plug-in.
  static constexpr const char* m_szCfgGeneral = "_Root_";
  static constexpr const char* m_szCfgProtocol = "_Protocol_";

  // Takes over config (a null one is replaced by an empty in-memory store);
  // a null id is kept as "<null>".
  DSProtocol(const char* dsmId, CWinConfigEx* config);
  DSProtocol(const DSProtocol&) = delete;
  DSProtocol& operator=(const DSProtocol&) = delete;
  // Detaches the listener, then deletes the configuration store. A driver
  // stops its own threads in its destructor, before this one runs.
  virtual ~DSProtocol();

  // Opens the store connection; success shows as CONN_OPEN in the status and
  // is announced as MT_DEVICE_OPENED. A lost or failed connection is thrown
  // as DSE_CONNECTION.
  virtual void Connect() = 0;
  // Closes the connection (CONN_CLOSED) and announces MT_DEVICE_CLOSED.
  virtual void Disconnect() = 0;
  // Executes one command ("ADD", "MODIFY", "DELETED", "QUERY", "TEST" or a
  // driver's own token) on the object node describes. For "QUERY" and for
  // DS_SUCCESS_MODIFIED the driver stores a new tree in result, which the
  // caller deletes. context may be null.
  virtual DSProtocolResult ExecCommand(const char* opType, CNode* node, CNode*& result, CContext* context) = 0;
  // A new iterator over the objects the context describes, or null.
  virtual DSIterator* GetIterator(CContext* context) = 0;
  // Attaches the change-notification agent (agent CONN_OPEN, MT_AGENT_OPENED);
  // a nonzero listen also starts delivery.
  virtual void AttachAgent(CContext* context, int listen) = 0;
  // Detaches the agent (agent CONN_CLOSED, MT_AGENT_CLOSED).
  virtual void DetachAgent() = 0;
  // Starts (nonzero) or stops (0) delivery and keeps the listening flag.
  virtual void Listen(int on) = 0;
  virtual DSProtocolResult ExecAgentCommand(const char* command, CContext* context) = 0;
  virtual DSProtocolStatus GetStatus() const { return status_; }
  // Enters the capability keys with the base values; drivers override it to
  // change them.
  virtual void GetCapabilities(CContext& capabilities);

  // Makes listener the listener, replacing any other.
  void AttachListener(DSProtocolListener* listener);
  // Clears the listener when it is `listener`; another one stays.
  void DetachListener(DSProtocolListener* listener);
  // Hands a notification to the listener and answers its result. node and
  // context (either may be null) belong to the call from then on: without a
  // listener they are deleted and the answer is -1. A driver allocates both
  // on the heap and does not touch them after the call.
  long Notify(DSMessageType type, CNode* node, CContext* context);

  const std::string& GetDSMID() const { return dsm_id_; }

 protected:
  // Drivers set their connection and agent state through this reference.
  DSProtocolStatus& Status() { return status_; }
  CWinConfigEx& GetConfig() { return *config_; }
  // The listener or null. A driver that builds change-descriptor lines
  // itself hands them over with NotifyLines, which holds the listener lock
  // across the call so that the listener cannot be detached meanwhile.
  DSProtocolListener* GetListener();
  // The lines form of Notify: lines and context stay the caller's; -1
  // without a listener.
  long NotifyLines(DSMessageType type, const std::vector<std::string>& lines, CContext* context);
  // A hook for derived drivers; the library never calls it.
  virtual void OnNotifyCapabilities(CContext& context) {}

 private:
  CWinConfigEx* config_;
  std::string dsm_id_;
  DSProtocolStatus status_{DSProtocolStatus::CONN_CLOSED, DSProtocolStatus::CONN_CLOSED, 0};
  std::recursive_mutex listener_mutex_;
  DSProtocolListener* listener_ = nullptr;  // guarded by listener_mutex_, not owned
};

}  // namespace nim::protocol

// The one entry point every driver plug-in exports under this plain name:
// a new driver built on the DSM id and the store, which it owns from then
// on; null when the driver could not be created, and then the store is
// still the caller's. It must not let an exception escape: once the store
// has been handed to a DSProtocol that failed, nobody could tell who owns it.
extern "C" {
typedef nim::protocol::DSProtocol* (*GetDSProtocolFunc)(const char* dsmId, nim::protocol::CWinConfigEx* config);
nim::protocol::DSProtocol* GetDSProtocol(const char* dsmId, nim::protocol::CWinConfigEx* config);
}

namespace nim::protocol {

// The name under which the entry point is looked up in a plug-in.
constexpr const char* kGetDSProtocolName = "GetDSProtocol";

}  // namespace nim::protocol

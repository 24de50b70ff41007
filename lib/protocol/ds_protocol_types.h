#pragma once
// Value types of the driver contract: command results, error codes,
// connection states, notification kinds and the driver exception.

#include <atomic>
#include <string>

namespace nim::protocol {

enum DSProtocolResult : int {
  DS_SUCCESS = 0,
  DS_SUCCESS_MODIFIED = 1,
  DS_NOT_FOUND = 2,
  DS_ALREADY_EXISTS = 3,
  DS_FAILURE = 4,
  DS_INDETERMINATE = 5,
  DS_IGNORED = 6,
};

enum DSErrorCode {
  DSE_CONNECTION = 0,
  DSE_COMMAND = 2,
  DSE_NO_DRIVER = 5,
  DSE_INTERNAL = 6,
};

enum DSMessageType {
  MT_DEVICE_OPENED = 0,
  MT_DEVICE_CLOSED = 1,
  MT_AGENT_OPENED = 2,
  MT_AGENT_CLOSED = 3,
  MT_CHANGE = 4,
  // Not a notification: the driver asks the host to drop a change it
  // notified and the host has not sent on yet. The context names it by
  // "clientNumber", "clientConnector" and "_tid"; the host answers 1 when it
  // dropped the change, 0 when the change is already on its way (or unknown).
  MT_WITHDRAW_CHANGE = 6,
  // Not a notification: the driver holds changes of its store that it has
  // not passed on ("_heldSince", the time stamp of the oldest in the
  // driver's form, and "_heldCount"), or, with "_heldSince" empty, holds
  // none any more. The host keeps the stamp so that a later run reads the
  // store's changes from there if this one ends first.
  MT_HELD_CHANGES = 7,
};

// State of a driver's store connection and of its change-notification agent.
// A driver's own threads change its status while host threads read it, so
// every field is atomic; a copy takes the fields one by one.
class DSProtocolStatus {
 public:
  enum ConnState { CONN_OPEN = 1, CONN_CLOSED = 4, CONN_INVALID = 8, CONN_UNKNOWN = 16 };

  DSProtocolStatus() = default;
  DSProtocolStatus(ConnState connection, ConnState agent, int listening)
      : connection_(connection), agent_(agent), listening_(listening) {}
  DSProtocolStatus(const DSProtocolStatus& other)
      : connection_(other.ConnectionStatus()), agent_(other.AgentStatus()), listening_(other.AgentListening()) {}
  DSProtocolStatus& operator=(const DSProtocolStatus& other) {
    connection_ = other.ConnectionStatus();
    agent_ = other.AgentStatus();
    listening_ = other.AgentListening();
    return *this;
  }

  ConnState ConnectionStatus() const { return connection_; }
  void ConnectionStatus(ConnState state) { connection_ = state; }
  ConnState AgentStatus() const { return agent_; }
  void AgentStatus(ConnState state) { agent_ = state; }
  void AgentStatus(ConnState state, int listening) {
    agent_ = state;
    listening_ = listening;
  }
  int AgentListening() const { return listening_; }
  void AgentListening(int listening) { listening_ = listening; }
  bool ConnectionOk() const { return connection_ == CONN_OPEN; }
  bool AgentOk() const { return agent_ == CONN_OPEN; }

 private:
  std::atomic<ConnState> connection_{CONN_UNKNOWN};
  std::atomic<ConnState> agent_{CONN_UNKNOWN};
  std::atomic<int> listening_{0};
};

class DSProtocol;

// Thrown by value, caught by reference.
class DSProtocolException {
 public:
  DSProtocolException(DSErrorCode code, const DSProtocolStatus& status, const char* remarks)
      : code_(code), status_(status), remarks_(remarks ? remarks : "") {}
  DSProtocolException(DSErrorCode code, const char* remarks)
      : DSProtocolException(code, DSProtocolStatus(), remarks) {}

  DSErrorCode Code() const { return code_; }
  DSProtocolStatus& Status() { return status_; }
  const DSProtocolStatus& Status() const { return status_; }
  const char* Remarks() const { return remarks_.c_str(); }

  // Throws with the driver's current status (the unknown status for a null
  // driver).
  [[noreturn]] static void Throw(DSProtocol* driver, DSErrorCode code, const char* remarks);
  // Throws with the unknown status.
  [[noreturn]] static void Throw(DSErrorCode code, const char* remarks) {
    throw DSProtocolException(code, remarks);
  }

 private:
  DSErrorCode code_;
  DSProtocolStatus status_;
  std::string remarks_;
};

}  // namespace nim::protocol

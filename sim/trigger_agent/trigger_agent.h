#pragma once
// A stand-in for the trigger agent, the outside service that keeps directory
// triggers: it serves the trigger protocol on a loopback port, keeps the
// triggers in memory, enforces login and transactions per connection, keeps
// a fetch position per connection, records every request it receives and
// injects the faults of its script.
//
// The agent's other role, connecting to a driver's listening port to send
// trigger messages for matching directory operations, is not part of this
// stand-in yet; it will read the triggers through store().

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_session.h"
#include "fault_script.h"
#include "trigger/socket.h"
#include "trigger_store.h"

namespace sim {

struct AgentOptions {
  int port = 0;  // 0: a free port, see TriggerAgent::port()
  std::string bind_address = "127.0.0.1";
  // When set, only this login is accepted; otherwise any login is.
  std::optional<std::string> user;
  std::optional<std::string> password;
  // When not empty, every request is appended to this file as one line:
  // connection, code and items, tab-separated, with passwords masked.
  std::string record_path;
  // When not empty, the committed triggers are loaded from this file at
  // start and saved to it at each commit.
  std::string database_path;
  std::vector<FaultRule> faults;
  // The requests kept for requests(): the newest, at most this many and
  // this many bytes of frames; older ones are dropped (the record file
  // keeps every one).
  size_t history_limit = 1000;
  size_t history_bytes = 16u << 20;
  // A connection that sends no complete request within this time is
  // closed, so silent peers do not hold threads.
  std::chrono::milliseconds read_timeout{30000};
};

// One request as the agent received it.
struct ReceivedRequest {
  int connection = 0;              // numbered from 1 in order of accept
  int code = -1;                   // -1 when the body held no number
  std::vector<std::string> items;  // every item after the code
  std::string frame;               // header and body, byte for byte
};

// Thread-safe. mutex_ guards requests_, requests_bytes_, code_counts_, total_count_,
// faults_, sessions_, next_connection_ and record_; stopping_ is read under
// it by waits. Each connection runs on a thread of its own, owned here and
// joined by stop().
class TriggerAgent {
 public:
  // Listens at once; raises IOException when the port cannot be bound and
  // std::runtime_error when the database cannot be loaded.
  explicit TriggerAgent(AgentOptions options);
  ~TriggerAgent();
  TriggerAgent(const TriggerAgent&) = delete;
  TriggerAgent& operator=(const TriggerAgent&) = delete;

  int port() const { return listener_.localPort(); }
  // Ends every connection and joins every thread; idempotent.
  void stop();

  void setFaults(std::vector<FaultRule> faults);
  // The newest requests, oldest first (bounded, see AgentOptions).
  std::vector<ReceivedRequest> requests() const;
  // The connections open now.
  size_t openConnections() const;
  TriggerStore& store() { return store_; }

 private:
  struct Session;
  void acceptLoop();
  void closeSilentConnections();
  void serve(Session& session);
  void converse(Session& session);
  void setWaiting(Session& session, bool waiting);
  void record(const ReceivedRequest& request, int& code_count, int& total_count);
  bool waitUnlessStopping(int milliseconds);

  const AgentOptions options_;
  TriggerStore store_;
  nim::trigger::ServerSocket listener_;
  std::thread accept_thread_;
  std::thread timeout_thread_;

  mutable std::mutex mutex_;
  std::condition_variable stop_signal_;
  bool stopping_ = false;
  std::vector<FaultRule> faults_;
  std::deque<ReceivedRequest> requests_;
  size_t requests_bytes_ = 0;
  std::map<int, int> code_counts_;
  int total_count_ = 0;
  int next_connection_ = 1;
  std::list<std::unique_ptr<Session>> sessions_;
  std::ofstream record_;
};

}  // namespace sim

#pragma once
// A small ONC RPC server over TCP for client tests: it serves one program
// with the versions it is given, records every call (version, procedure,
// argument bytes) and answers as scripted: a result, a reply one word
// short, nothing at all, the reply one byte per pace, or replies of another
// transaction id one per pace for as long as the client listens. Versions
// it lacks get the program-mismatch answer. One connection is served at a
// time.
#include <rpc/rpc.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "thread/worker_thread.h"

namespace nim::test {

class ScriptedRpcServer {
 public:
  enum class Answer { Result, OneWordShort, Silent, Drop, Drip, WrongId };
  struct Call {
    uint32_t version = 0;
    uint32_t procedure = 0;
    std::vector<uint8_t> arguments;
  };
  // The result bytes of an accepted call.
  using ResultMaker = std::function<std::vector<uint8_t>(const Call&)>;

  ScriptedRpcServer(uint32_t program, std::vector<uint32_t> versions);
  ~ScriptedRpcServer();

  // Listens on a free loopback port; false when it cannot.
  bool Start();
  int port() const { return port_; }

  void SetAnswer(Answer answer);
  void SetResultMaker(ResultMaker maker);
  // The pause between the bytes of a dripped reply and between the
  // replies of another id.
  void SetPace(int milliseconds);
  std::vector<Call> Calls();

 private:
  void Serve();
  void ServeConnection(int fd);
  bool ReadRecord(int fd, std::vector<uint8_t>* record);
  bool SendPaced(int fd, const std::vector<uint8_t>& framed, int pace_ms);
  std::vector<uint8_t> Reply(const Call& call, uint32_t xid, bool* send);

  const uint32_t program_;
  const std::vector<uint32_t> versions_;
  int listener_ = -1;
  int port_ = 0;
  std::mutex lock_;  // guards answer_, pace_ms_, maker_ and calls_
  Answer answer_ = Answer::Result;
  int pace_ms_ = 50;
  ResultMaker maker_;
  std::vector<Call> calls_;
  thread::WorkerThread worker_;
};

// A client handle for program and version on 127.0.0.1:port (no port
// mapper); null when it cannot connect.
CLIENT* ConnectRpcClient(int port, uint32_t program, uint32_t version);

}  // namespace nim::test

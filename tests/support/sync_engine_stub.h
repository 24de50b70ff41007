#pragma once
// A sync engine that answers from a script and reports every call it
// receives, for the administration service's tests. The program
// sync_engine_stub serves one in a process of its own, bound as "ZURA".

#include <omniORB4/CORBA.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include <change_flow.hh>
#include <sync_engine.hh>

namespace nim::test {

struct SyncEngineScript {
  bool init = true;
  bool router = true;  // false: GetRouter answers nil
  bool stop = true;
  bool ping = true;
  std::chrono::milliseconds ping_delay{0};
};

class SyncEngineStub : public POA_Nim::SyncEngine {
 public:
  // `router` is what GetRouter answers when the script allows one.
  SyncEngineStub(SyncEngineScript script, Nim::Router_ptr router);

  CORBA::Boolean Init(const Nim::SeqStr& config) override;
  CORBA::Boolean Run() override;
  CORBA::Boolean Pause() override;
  CORBA::Boolean Stop() override;
  CORBA::Boolean Sync() override;
  Nim::Router_ptr GetRouter() override;
  CORBA::Boolean PingSE() override;

  // Called with the operation's name and a detail (the first Init line).
  void OnCall(std::function<void(const std::string&, const std::string&)> report);

 private:
  void Report(const std::string& operation, const std::string& detail = std::string());

  const SyncEngineScript script_;
  Nim::Router_var router_;
  // As the real engine, it has a router to give only once initialised.
  std::atomic<bool> initialised_{false};
  std::mutex mutex_;  // guards report_
  std::function<void(const std::string&, const std::string&)> report_;
};

}  // namespace nim::test

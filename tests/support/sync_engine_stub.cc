/*
 * Reports each call before it answers from the fixed script, so the callback sees a call before
 * the caller has its reply. Init decides what GetRouter can give: until an Init that the script
 * lets succeed, GetRouter answers nil even when the script allows a router.
 */
#include "support/sync_engine_stub.h"

#include <thread>
#include <utility>

namespace nim::test {

// router_ releases what it holds, so it takes a duplicate and the caller keeps its own reference.
SyncEngineStub::SyncEngineStub(SyncEngineScript script, Nim::Router_ptr router)
    : script_(script), router_(Nim::Router::_duplicate(router)) {}

void SyncEngineStub::OnCall(std::function<void(const std::string&, const std::string&)> report) {
  std::lock_guard<std::mutex> lock(mutex_);
  report_ = std::move(report);
}

void SyncEngineStub::Report(const std::string& operation, const std::string& detail) {
  std::function<void(const std::string&, const std::string&)> report;
  {
    // The callback is copied under the lock and run outside it: a slow one does not block OnCall,
    // and one that calls OnCall itself does not deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    report = report_;
  }
  if (report) report(operation, detail);
}

CORBA::Boolean SyncEngineStub::Init(const Nim::SeqStr& config) {
  Report("Init", config.length() > 0 ? std::string(config[0].in()) : std::string());
  if (script_.init) initialised_.store(true);
  return script_.init;
}

CORBA::Boolean SyncEngineStub::Run() {
  Report("Run");
  return true;
}

CORBA::Boolean SyncEngineStub::Pause() {
  Report("Pause");
  return true;
}

CORBA::Boolean SyncEngineStub::Stop() {
  Report("Stop");
  return script_.stop;
}

CORBA::Boolean SyncEngineStub::Sync() {
  Report("Sync");
  return true;
}

Nim::Router_ptr SyncEngineStub::GetRouter() {
  Report("GetRouter");
  return script_.router && initialised_.load() ? Nim::Router::_duplicate(router_.in()) : Nim::Router::_nil();
}

CORBA::Boolean SyncEngineStub::PingSE() {
  Report("PingSE");
  if (script_.ping_delay.count() > 0) std::this_thread::sleep_for(script_.ping_delay);
  return script_.ping;
}

}  // namespace nim::test

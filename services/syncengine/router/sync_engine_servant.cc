/*
 * Takes configurations, keeps one router for the life of the servant and ends the server on
 * request. A configuration is parsed and checked before it is stored; the first accepted one
 * creates the router, later ones make it read the shared configuration again. Shutdown runs on a
 * thread of its own, so that Stop can answer first.
 */
#include "router/sync_engine_servant.h"

#include <thread>

#include "configtext/seq_str_lines.h"
#include "router/engine_config_check.h"

namespace nim::lumbra {

SyncEngine_i::SyncEngine_i(RouterLog& log, std::function<void()> shutdown, const RouterTimings& timings,
                           JournalPlace journal)
    : log_(log), shutdown_(std::move(shutdown)), timings_(timings), journal_(std::move(journal)) {}

SyncEngine_i::~SyncEngine_i() {
  // Joined before lock_ is taken: the shutdown callback may call StopRouter, which needs the same
  // lock.
  shutdown_thread_.Join();
  std::lock_guard<std::mutex> hold(lock_);
  if (router_.in() != nullptr) router_->Shutdown();
}

CORBA::Boolean SyncEngine_i::Init(const Nim::SeqStr& config) {
  CSeqStrLines lines(config);
  auto candidate = std::make_shared<const CIniConfig>(lines.Lines(), "GLOBAL");
  std::lock_guard<std::mutex> hold(lock_);
  if (!AcceptConfiguration(*candidate)) return false;
  // The router is handed config_ itself, so the new configuration has to be in place before Create
  // or reinitialize runs.
  config_.Set(std::move(candidate));
  if (router_.in() == nullptr) {
    // Transactions, registrations and queues live in the router: it is made
    // once and only re-initialised by later configurations.
    std::string journalFolder;
    // A folder given by the caller wins over the configuration's home. With the journal disabled
    // the name stays empty.
    if (journal_.enabled) {
      journalFolder = journal_.folder;
      std::shared_ptr<const CIniConfig> current = config_.Get();
      const CIniSection* home = current ? current->FindSection("ROUTERHOME") : nullptr;
      if (journalFolder.empty() && home != nullptr) home->GetValue("home", journalFolder);
    }
    router_ = router_i::Create(log_, config_, timings_, journalFolder);
  } else {
    router_->reinitialize();
  }
  // After a failed creation router_ is still null, so the next Init tries to create it again.
  if (router_.in() == nullptr) {
    log_.Log(kLogError, LoadText(22034));
    return false;
  }
  return true;
}

bool SyncEngine_i::AcceptConfiguration(const CIniConfig& candidate) {
  std::string reason;
  if (CheckEngineConfiguration(candidate, &reason)) return true;
  log_.Log(kLogError, reason);
  // Without a router there is no running configuration to fall back on, hence the different
  // message.
  if (router_.in() == nullptr) {
    log_.Log(kLogError, LoadText(22034));
  } else {
    log_.Log(kLogError, "Configuration refused; the running configuration stays in use.");
  }
  return false;
}

CORBA::Boolean SyncEngine_i::Pause() {
  std::this_thread::sleep_for(timings_.pauseWait);
  return false;
}

CORBA::Boolean SyncEngine_i::Stop() {
  log_.Log(kLogTrace, "SE shutting down as requested.");
  // A second Stop finds the thread started and changes nothing.
  shutdown_thread_.Start([this] {
    std::this_thread::sleep_for(timings_.shutdownDelay);
    if (shutdown_) shutdown_();
  });
  return true;
}

CORBA::Boolean SyncEngine_i::Sync() {
  log_.Log(kLogTrace, LoadText(22110));
  return false;
}

Nim::Router_ptr SyncEngine_i::GetRouter() {
  std::lock_guard<std::mutex> hold(lock_);
  if (router_.in() == nullptr) {
    log_.Log(kLogError, LoadText(22087));
    return Nim::Router::_nil();
  }
  // Activated in the root POA on first use; later calls answer the same
  // object.
  Nim::RouterController_var ref = router_->_this();
  // The local reference is released on return, so the caller gets one of its own to release.
  return Nim::Router::_duplicate(ref.in());
}

bool SyncEngine_i::StopRouter() {
  std::lock_guard<std::mutex> hold(lock_);
  // No router counts as stopped. The lock is held for the whole stop, so Init and GetRouter wait
  // for it.
  return router_.in() == nullptr || router_->Shutdown();
}

router_i* SyncEngine_i::router() {
  std::lock_guard<std::mutex> hold(lock_);
  // The pointer is borrowed: router_ keeps the ownership, and the lock covers only the reading of
  // it.
  return router_.in();
}

}  // namespace nim::lumbra

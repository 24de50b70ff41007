#pragma once
// The sync engine's configuration, replaced as a whole by each
// SyncEngine::Init while the pump may be reading it: readers take a shared
// snapshot, so a replacement never destroys an object in use.

#include <memory>
#include <mutex>

#include "configtext/ini_config.h"

namespace nim::lumbra {

// lock_ guards config_.
class EngineConfig {
 public:
  std::shared_ptr<const CIniConfig> Get() const {
    std::lock_guard<std::mutex> hold(lock_);
    return config_;
  }
  void Set(std::shared_ptr<const CIniConfig> config) {
    std::lock_guard<std::mutex> hold(lock_);
    config_ = std::move(config);
  }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<const CIniConfig> config_;
};

}  // namespace nim::lumbra

/*
 * Keeps one callback together with a tag for whoever installed it. Notifying calls a copy after
 * the lock is released, so the callback may itself install or clear one without deadlock.
 */
#include "driver/protocol_holder.h"

namespace nim::ldap {

void ProtocolHolder::SetDeviceClosedCallback(DeviceClosedCallback callback, const void* owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = std::move(callback);
  owner_ = owner;
}

void ProtocolHolder::Clear(const void* owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A driver going away late finds another owner here once its successor has installed a callback,
  // and leaves that one in place.
  if (owner_ != owner) return;
  callback_ = nullptr;
  owner_ = nullptr;
}

void ProtocolHolder::NotifyDeviceClosed() {
  DeviceClosedCallback callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback = callback_;
  }
  if (callback) callback();
}

ProtocolHolder& GetProtocolHolder() {
  static ProtocolHolder holder;
  return holder;
}

}  // namespace nim::ldap

/*
 * Keeps a single callback behind a mutex. Notifying calls a copy after unlocking, so the callback
 * may install another without deadlock.
 */
#include "protocol_holder.h"

void ProtocolHolder::SetDeviceClosedCallback(DeviceClosedCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = std::move(callback);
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

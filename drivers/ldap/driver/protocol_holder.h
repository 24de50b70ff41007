#pragma once
// The plug-in's link to its driver object, through which the directory
// store tells the driver that the connection to the directory is closed
// and could not be restored. The driver installs the callback when it is
// created and removes it when it goes away.

#include <functional>
#include <mutex>

namespace nim::ldap {

// Thread-safe: the callback is guarded by mutex_ and called outside it.
class ProtocolHolder {
 public:
  using DeviceClosedCallback = std::function<void()>;

  // owner tells whose callback it is, so that a driver going away removes
  // only its own (null: anyone's).
  void SetDeviceClosedCallback(DeviceClosedCallback callback, const void* owner = nullptr);
  void Clear() { SetDeviceClosedCallback(nullptr); }
  // Removes the callback when owner installed it.
  void Clear(const void* owner);
  // Tells the driver, when one is held, that the device connection closed.
  void NotifyDeviceClosed();

 private:
  std::mutex mutex_;
  DeviceClosedCallback callback_;
  const void* owner_ = nullptr;
};

// The plug-in-wide holder, created empty on first use.
ProtocolHolder& GetProtocolHolder();

}  // namespace nim::ldap

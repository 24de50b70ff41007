#pragma once
// The byte stream of a PBX session. A transport connects, sends, and hands
// every received chunk to one callback on its own receive thread; a lost
// connection reaches the callback once, without data.

#include <cstddef>
#include <mutex>

namespace nim::pbx {

class KorvTransport {
 public:
  // Takes (user value, data, length, code) and answers how many bytes it
  // consumed. Null data of length 0 means the connection was lost.
  using Callback = size_t (*)(void* user, const char* data, size_t length, int code);

  KorvTransport() = default;
  KorvTransport(const KorvTransport&) = delete;
  KorvTransport& operator=(const KorvTransport&) = delete;
  virtual ~KorvTransport() = default;

  // The lock that guards the bytes received but not yet consumed; null when
  // the transport keeps none.
  virtual std::mutex* GetLock() { return nullptr; }
  virtual bool Open() = 0;
  virtual bool Close() = 0;
  // Sends every byte; responseTimeoutMs (0: none) bounds the wait for the
  // answer, after which the connection is dropped as lost.
  virtual bool Send(const char* data, size_t length, int responseTimeoutMs) = 0;
  // Sends one byte at a time, with a pause after each; answers the
  // previous setting.
  virtual bool SetSlowSend(bool on) = 0;
  virtual bool IsSlowSend() = 0;
  virtual bool IsConnected() = 0;
  virtual void SetCallback(Callback callback, void* user) = 0;
  // With true, the response time-out is dropped: an idle session stays.
  virtual void ClearResponseTimeout(bool clear) = 0;
};

}  // namespace nim::pbx

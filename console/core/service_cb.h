#pragma once
// The console's callback servant. The administration service calls it on ORB
// threads; it only copies the arguments and hands them to the receiver on
// the receiver's (the GUI) thread by queued calls, which arrive in call order.

#include <QObject>
#include <QPointer>
#include <cstddef>
#include <string>

#include "admin_interfaces.h"

namespace nim::varnel {

struct DSMStateMsg {
  std::string dsmName;
  int32_t state = 0;  // the DSMState value, unchanged
};

struct SEStateMsg {
  std::string seName;
  bool running = false;
};

// The longest relayed text handed on whole, in bytes; a cut one is at
// most kRelayMarkRoom longer with its mark.
constexpr size_t kRelayTextLimit = 4096;
constexpr size_t kRelayMarkRoom = 64;

// The text cut to `limit` bytes (at a character's start) with a mark that
// says how much was left out; a shorter text unchanged. Reads no further
// than the limit unless the text is longer, whose rest it only counts.
std::string BoundRelayedText(const char* text, size_t limit = kRelayTextLimit);

// What the main view implements to hear the service.
class ServiceCBReceiver : public QObject {
 public:
  virtual void OnDSMState(const DSMStateMsg& msg) = 0;
  virtual void OnSEState(const SEStateMsg& msg) = 0;
  virtual void OnRelayMessage(const std::string& text) = 0;
};

class ServiceCB_i : public POA_Nim::ServiceCB {
 public:
  explicit ServiceCB_i(ServiceCBReceiver* receiver) : receiver_(receiver) {}

  void SetState(const char* dsmName, Nim::DSMState state) override;
  void SetSEState(const char* seName, CORBA::Boolean running) override;
  void RelayMessage(const char* message) override;

 private:
  // A receiver that has gone gets nothing more.
  QPointer<ServiceCBReceiver> receiver_;
};

}  // namespace nim::varnel

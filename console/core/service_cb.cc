#include "service_cb.h"

#include <QMetaObject>

namespace nim::varnel {
namespace {

template <typename Call>
void Post(const QPointer<ServiceCBReceiver>& receiver, Call call) {
  ServiceCBReceiver* target = receiver.data();
  if (!target) return;
  QMetaObject::invokeMethod(target, [target, call] { call(target); }, Qt::QueuedConnection);
}

}  // namespace

void ServiceCB_i::SetState(const char* dsmName, Nim::DSMState state) {
  if (!dsmName) return;
  DSMStateMsg msg{dsmName, static_cast<int32_t>(state)};
  Post(receiver_, [msg](ServiceCBReceiver* r) { r->OnDSMState(msg); });
}

void ServiceCB_i::SetSEState(const char* seName, CORBA::Boolean running) {
  if (!seName) return;
  SEStateMsg msg{seName, running != 0};
  Post(receiver_, [msg](ServiceCBReceiver* r) { r->OnSEState(msg); });
}

void ServiceCB_i::RelayMessage(const char* message) {
  if (!message) return;
  std::string text(message);
  Post(receiver_, [text](ServiceCBReceiver* r) { r->OnRelayMessage(text); });
}

}  // namespace nim::varnel

#include "service_cb.h"

#include <QMetaObject>
#include <cstring>

namespace nim::varnel {
namespace {

template <typename Call>
void Post(const QPointer<ServiceCBReceiver>& receiver, Call call) {
  ServiceCBReceiver* target = receiver.data();
  if (!target) return;
  QMetaObject::invokeMethod(target, [target, call] { call(target); }, Qt::QueuedConnection);
}

}  // namespace

std::string BoundRelayedText(const char* text, size_t limit) {
  if (!text) return std::string();
  // Only the head is read: a text of any length costs at most the limit.
  const size_t head = strnlen(text, limit + 1);
  if (head <= limit) return std::string(text, head);
  size_t cut = limit;
  // Never inside a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  const size_t rest = std::strlen(text + cut);
  return std::string(text, cut) + " [... " + std::to_string(rest) + " more bytes cut]";
}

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
  // Whoever holds the reference may send any length: only a bounded head
  // is copied and handed on.
  std::string text = BoundRelayedText(message);
  Post(receiver_, [text](ServiceCBReceiver* r) { r->OnRelayMessage(text); });
}

}  // namespace nim::varnel

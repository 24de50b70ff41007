/*
 * Base behaviour of a driver: it owns its configuration store and passes notifications to at most
 * one listener. Attaching, detaching and notifying share one lock, held for the whole listener
 * call. Once DetachListener returns on another thread, no notification sent from here is still
 * running in that listener.
 */
#include "protocol/ds_protocol.h"

#include <memory>

namespace nim::protocol {

void DSProtocolException::Throw(DSProtocol* driver, DSErrorCode code, const char* remarks) {
  throw DSProtocolException(code, driver != nullptr ? driver->GetStatus() : DSProtocolStatus(), remarks);
}

// The store must come from new, as the destructor deletes it. A null one is replaced by an empty
// store.
DSProtocol::DSProtocol(const char* dsmId, CWinConfigEx* config)
    : config_(config != nullptr ? config : new CWinConfigEx()), dsm_id_(dsmId != nullptr ? dsmId : "<null>") {}

DSProtocol::~DSProtocol() {
  {
    std::lock_guard<std::recursive_mutex> lock(listener_mutex_);
    listener_ = nullptr;
  }
  delete config_;
}

void DSProtocol::GetCapabilities(CContext& capabilities) {
  capabilities.Set("ActiveAgent", "0");
  capabilities.Set("ValueAddedDifferencing", "1");
  capabilities.Set("DynamicIterator", "1");
  capabilities.Set("AlwaysTestExistence", "1");
  capabilities.Set("RealTimeNotification", "1");
}

void DSProtocol::AttachListener(DSProtocolListener* listener) {
  std::lock_guard<std::recursive_mutex> lock(listener_mutex_);
  listener_ = listener;
}

void DSProtocol::DetachListener(DSProtocolListener* listener) {
  std::lock_guard<std::recursive_mutex> lock(listener_mutex_);
  // A late detach by a former listener must not remove the one that has since replaced it.
  if (listener_ == listener) listener_ = nullptr;
}

DSProtocolListener* DSProtocol::GetListener() {
  std::lock_guard<std::recursive_mutex> lock(listener_mutex_);
  return listener_;
}

long DSProtocol::Notify(DSMessageType type, CNode* node, CContext* context) {
  // The notification is ours from here: a driver has no way to know whether
  // a listener will take it, so without one it is freed here, not leaked.
  std::unique_ptr<CNode> owned_node(node);
  std::unique_ptr<CContext> owned_context(context);
  // The mutex is recursive, so a listener may attach or detach on this thread during its own call.
  std::lock_guard<std::recursive_mutex> lock(listener_mutex_);
  if (listener_ == nullptr) return -1;
  return listener_->NotifyProtocolMessage(type, GetStatus(), owned_node.release(), owned_context.release());
}

long DSProtocol::NotifyLines(DSMessageType type, const std::vector<std::string>& lines, CContext* context) {
  std::lock_guard<std::recursive_mutex> lock(listener_mutex_);
  if (listener_ == nullptr) return -1;
  // The listener gets the address of the caller's vector, not a copy, so it is valid only while
  // that vector lives.
  return listener_->NotifyProtocolMessage(type, GetStatus(), static_cast<const void*>(&lines), context);
}

}  // namespace nim::protocol

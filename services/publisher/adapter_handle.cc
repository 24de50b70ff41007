#include "publisher/adapter_handle.h"

namespace nim::pastrel {

void AdapterHandle::Set(XRZAdapter_i* adapter) {
  if (adapter == nullptr) return;
  // The handle keeps the servant alive as long as it may call it.
  adapter->_add_ref();
  std::lock_guard<std::mutex> hold(lock_);
  adapter_ = adapter;
}

PortableServer::Servant_var<XRZAdapter_i> AdapterHandle::Adapter() {
  std::lock_guard<std::mutex> hold(lock_);
  return adapter_;
}

bool AdapterHandle::HasAdapter() { return Adapter().in() != nullptr; }

bool AdapterHandle::Publish(std::vector<std::string> lines, std::string* failure) {
  PortableServer::Servant_var<XRZAdapter_i> adapter = Adapter();
  if (adapter.in() == nullptr) {
    if (failure != nullptr) *failure = "Pastrel has no adapter to hand it to";
    return false;
  }
  return adapter->Publish(lines, failure);
}

void AdapterHandle::Shutdown() {
  PortableServer::Servant_var<XRZAdapter_i> adapter = Adapter();
  if (adapter.in() == nullptr) return;
  // The delivery threads are asked to stop by the shutdown and joined when
  // the adapter goes: a delivery still waiting for a silent subscriber
  // does not hold the exit's answer.
  adapter->Shutdown();
}

}  // namespace nim::pastrel

#pragma once
// The DSM servant's link to the adapter servant: the rendered changes go
// through it, and the exit shuts the adapter down through it.

#include <mutex>
#include <string>
#include <vector>

#include "publisher/xrz_adapter_i.h"

namespace nim::pastrel {

// lock_ guards adapter_, which the server sets while the DSM may already be
// serving requests.
class AdapterHandle {
 public:
  // Keeps the adapter; a null adapter is ignored.
  void Set(XRZAdapter_i* adapter);
  // Hands the change to the adapter, when one is set; false, with the
  // reason, when the adapter could not keep it.
  bool Publish(std::vector<std::string> lines, std::string* failure = nullptr);
  // Sends disconnect to every subscriber, then ends the adapter's
  // delivery threads.
  void Shutdown();
  bool HasAdapter();

 private:
  PortableServer::Servant_var<XRZAdapter_i> Adapter();

  std::mutex lock_;
  PortableServer::Servant_var<XRZAdapter_i> adapter_;
};

}  // namespace nim::pastrel

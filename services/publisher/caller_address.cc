#include "publisher/caller_address.h"

#include <omniORB4/CORBA.h>
#include <omniORB4/omniInterceptors.h>

#include <mutex>

namespace nim::pastrel {

namespace {

thread_local std::string t_caller;
std::once_flag g_installed;

// Runs on the thread that then makes the upcall, for every request: the
// note is replaced before each one, so it never outlives its request's
// successor on the thread.
CORBA::Boolean NoteCaller(omni::omniInterceptors::serverReceiveRequest_T::info_T& info) {
  try {
    const char* peer = info.peeraddress();
    t_caller = peer != nullptr ? peer : "";
  } catch (...) {
    t_caller.clear();
  }
  return true;
}

}  // namespace

void InstallCallerAddressHook() {
  std::call_once(g_installed, [] { omniORB::getInterceptors()->serverReceiveRequest.add(NoteCaller); });
}

std::string CallerAddress() { return t_caller; }

std::string CallerHost(const std::string& address) {
  std::string rest = address;
  for (const char* scheme : {"giop:tcp:", "giop:ssl:"}) {
    if (rest.compare(0, std::string(scheme).size(), scheme) == 0) rest = rest.substr(std::string(scheme).size());
  }
  const size_t colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0) return rest;
  // An IPv6 address keeps its brackets; a colon inside them is no port.
  if (rest.front() == '[' && rest.find(']') > colon) return rest;
  return rest.substr(0, colon);
}

}  // namespace nim::pastrel

#include "orb/request_mark.h"

#include <omniORB4/CORBA.h>
#include <omniORB4/omniInterceptors.h>
// In this order: the server side's service contexts are read off GIOP_S.
#include <omniORB4/internal/giopStrand.h>
#include <omniORB4/internal/giopStream.h>
#include <omniORB4/internal/GIOP_S.h>

#include <atomic>
#include <mutex>

namespace nim::orb {
namespace {

// A vendor context id of this system's own ("NIM" and 1).
constexpr IOP::ServiceID kStateAgentMark = 0x4E494D01;

std::atomic<bool> g_marking{false};
std::once_flag g_sender_added;
std::once_flag g_reader_added;
thread_local bool t_marked = false;

CORBA::Boolean AddMark(omni::omniInterceptors::clientSendRequest_T::info_T& info) {
  if (!g_marking.load()) return true;
  const CORBA::ULong n = info.service_contexts.length();
  info.service_contexts.length(n + 1);
  info.service_contexts[n].context_id = kStateAgentMark;
  info.service_contexts[n].context_data.length(0);
  return true;
}

// Runs on the thread that then makes the upcall, for every request, so a
// note never outlives its request's successor on the thread.
CORBA::Boolean ReadMark(omni::omniInterceptors::serverReceiveRequest_T::info_T& info) {
  bool marked = false;
  try {
    const IOP::ServiceContextList& contexts = info.giop_s.service_contexts();
    for (CORBA::ULong i = 0; i < contexts.length(); ++i) marked |= contexts[i].context_id == kStateAgentMark;
  } catch (...) {
    marked = false;
  }
  t_marked = marked;
  return true;
}

}  // namespace

void MarkOutgoingRequests(bool on) {
  std::call_once(g_sender_added, [] { omniORB::getInterceptors()->clientSendRequest.add(AddMark); });
  g_marking.store(on);
}

void NoteIncomingMarks() {
  std::call_once(g_reader_added, [] { omniORB::getInterceptors()->serverReceiveRequest.add(ReadMark); });
}

bool ServingMarkedRequest() { return t_marked; }

}  // namespace nim::orb

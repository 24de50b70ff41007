/*
 * Writes a trace line for requests as the ORB reports them, using free functions registered as its
 * server-side hooks. Install stores the server in g_server and registers the hooks; each hook goes
 * through LogPoint, which reads the operation name, to LogRequest, which logs it. The hooks stay
 * registered after Remove, and a null g_server then makes them do nothing.
 */
#include "server/request_log.h"

#include <omniORB4/CORBA.h>
#include <omniORB4/omniInterceptors.h>

#include <atomic>
#include <mutex>
#include <string>

#include "server/corba_server.h"

namespace nim::server {
namespace {

std::atomic<CorbaServer*> g_server{nullptr};
std::once_flag g_hooks_added;

const char* TagOf(int point) {
  switch (point) {
    case RequestLogInterceptor::kReceiveRequest: return "IN: ";
    case RequestLogInterceptor::kSendReply: return "OUT: ";
    case RequestLogInterceptor::kSendException: return "EXCEPTION: ";
    case RequestLogInterceptor::kSendOther: return "OTHER: ";
    default: return "UNKNOWN: ";
  }
}

template <typename Info>
void LogPoint(Info& info, int point) {
  const char* operation = nullptr;
  try {
    // Reading the name can itself raise, so a failure is logged as an error line under the same
    // tag and LogRequest is skipped.
    operation = info.operation();
  } catch (const CORBA::Exception& ex) {
    CorbaServer* server = g_server.load();
    if (server == nullptr) return;
    const std::string text =
        std::string(TagOf(point)) + "CORBA Exception accessing ServiceRequestInfo->operation";
    try {
      server->LogException(text, ex);
    } catch (...) {
    }
    return;
  } catch (...) {
    CorbaServer* server = g_server.load();
    if (server == nullptr) return;
    try {
      server->Log(std::string(TagOf(point)) +
                      "<unknown exception accessing ServiceRequestInfo->operation>",
                  kError);
    } catch (...) {
    }
    return;
  }
  RequestLogInterceptor::LogRequest(operation, point);
}

CORBA::Boolean OnReceiveRequest(omni::omniInterceptors::serverReceiveRequest_T::info_T& info) {
  LogPoint(info, RequestLogInterceptor::kReceiveRequest);
  // True lets the ORB carry on with the request; the hook only observes.
  return true;
}

CORBA::Boolean OnSendReply(omni::omniInterceptors::serverSendReply_T::info_T& info) {
  LogPoint(info, RequestLogInterceptor::kSendReply);
  return true;
}

CORBA::Boolean OnSendException(omni::omniInterceptors::serverSendException_T::info_T& info) {
  LogPoint(info, RequestLogInterceptor::kSendException);
  return true;
}

}  // namespace

void RequestLogInterceptor::Install(CorbaServer* server) {
  g_server.store(server);
  // A later Install only changes the pointer: adding the hooks again would log every request
  // twice.
  std::call_once(g_hooks_added, [] {
    omni::omniInterceptors* hooks = omniORB::getInterceptors();
    hooks->serverReceiveRequest.add(OnReceiveRequest);
    hooks->serverSendReply.add(OnSendReply);
    hooks->serverSendException.add(OnSendException);
  });
}

void RequestLogInterceptor::Remove(CorbaServer* server) {
  CorbaServer* expected = server;
  // If server B was installed after A, Remove(A) finds B in the pointer and leaves it there. The
  // exchange overwrites its first argument on failure, hence the local copy.
  g_server.compare_exchange_strong(expected, nullptr);
}

void RequestLogInterceptor::LogRequest(const char* operation, int point) {
  CorbaServer* server = g_server.load();
  if (server == nullptr) return;
  try {
    server->Log(std::string(TagOf(point)) + (operation != nullptr ? operation : ""), kTrace);
  } catch (...) {
    // Logging must never change the outcome of a request.
  }
}

}  // namespace nim::server

#include "publisher/confirmed_update.h"

#include <omniORB4/CORBA.h>

#include <algorithm>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "orb/call_timeout.h"

namespace nim::pastrel {

namespace {

using Clock = std::chrono::steady_clock;

// Requests whose wait was given up while the call still ran, released once
// the call has ended. And every request sent with the subscriber it went
// to, until it is released: a call still under way at the exit has its
// connection cut, so that the ORB's end does not wait for it.
std::mutex g_abandoned_lock;
std::list<CORBA::Request_ptr> g_abandoned;
std::map<CORBA::Request_ptr, xrz::AdapterCB_var> g_held;

void Hold(CORBA::Request_ptr request, xrz::AdapterCB_ptr callback) {
  std::lock_guard<std::mutex> hold(g_abandoned_lock);
  g_held[request] = xrz::AdapterCB::_duplicate(callback);
}

void LetGo(CORBA::Request_ptr request) {
  std::lock_guard<std::mutex> hold(g_abandoned_lock);
  g_held.erase(request);
}

void Abandon(CORBA::Request_ptr request) {
  std::lock_guard<std::mutex> hold(g_abandoned_lock);
  g_abandoned.push_back(request);
}

}  // namespace

void ReleaseAnsweredRequests() {
  std::lock_guard<std::mutex> hold(g_abandoned_lock);
  for (auto it = g_abandoned.begin(); it != g_abandoned.end();) {
    bool done = true;
    try {
      done = (*it)->poll_response();
      if (done) (*it)->get_response();
    } catch (...) {
      done = true;
    }
    if (!done) {
      ++it;
      continue;
    }
    g_held.erase(*it);
    CORBA::release(*it);
    it = g_abandoned.erase(it);
  }
}

std::vector<xrz::AdapterCB_var> CallbacksWithRequestsHeld() {
  std::lock_guard<std::mutex> hold(g_abandoned_lock);
  std::vector<xrz::AdapterCB_var> callbacks;
  for (const auto& held : g_held) callbacks.push_back(xrz::AdapterCB::_duplicate(held.second.in()));
  return callbacks;
}

void AbandonRequest(CORBA::Request_ptr request) {
  if (!CORBA::is_nil(request)) Abandon(request);
}

Answer PollAnswer(CORBA::Request_ptr request, std::string* failure) {
  try {
    if (!request->poll_response()) return Answer::kRunning;
    request->get_response();
    CORBA::Environment_ptr environment = request->env();
    if (environment != nullptr && environment->exception() != nullptr) environment->exception()->_raise();
    return Answer::kTaken;
  } catch (const CORBA::SystemException& ex) {
    *failure = ex._name();
    // An exception the callback raised (completed YES or MAYBE, from its
    // ORB) is its answer; one that says it did not run, or that no answer
    // came (its connection closed), is not.
    const bool ran = ex.completed() != CORBA::COMPLETED_NO && CORBA::COMM_FAILURE::_downcast(&ex) == nullptr &&
                     CORBA::TRANSIENT::_downcast(&ex) == nullptr && CORBA::TIMEOUT::_downcast(&ex) == nullptr &&
                     CORBA::OBJECT_NOT_EXIST::_downcast(&ex) == nullptr;
    return ran ? Answer::kTaken : Answer::kFailed;
  } catch (...) {
    *failure = "unknown error";
    return Answer::kFailed;
  }
}

void ConfirmedUpdate(xrz::AdapterCB_ptr callback, const XRZData& data, std::chrono::milliseconds probe_every,
                     const std::function<bool()>& still_there, const std::function<bool()>& stopping,
                     CORBA::Request_ptr* unanswered) {
  if (CORBA::is_nil(callback)) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  ReleaseAnsweredRequests();
  // The ORB's dynamic invocation, with a response expected: the same
  // operation name and argument as the generated oneway stub sends. Sent
  // deferred, so that this thread can ask after the subscriber's process
  // while the callback runs. The call itself has no bound of the ORB's: a
  // bound there would end it while the callback still runs, and its change
  // would be sent again beside it. Its wait is bounded here instead, by the
  // probes and the stop; a call given up on is handed over, and ends when
  // the subscriber's process answers it, ends or closes the connection.
  CORBA::Request_var request = callback->_request("Update");
  request->add_in_arg() <<= data;
  request->set_return_type(CORBA::_tc_void);
  {
    orb::ScopedCallTimeout unbounded(std::chrono::milliseconds(0));
    request->send_deferred();
  }
  Hold(request.in(), callback);
  // Let go once answered here; a request handed over stays held until it
  // is released.
  struct Answered {
    CORBA::Request_ptr request;
    ~Answered() {
      if (!CORBA::is_nil(request)) LetGo(request);
    }
  } answered{request.in()};
  Clock::time_point probe_at = Clock::now() + probe_every;
  // Short pauses while a quick answer is likely, longer ones after.
  std::chrono::microseconds pause(20);
  while (!request->poll_response()) {
    const Clock::time_point now = Clock::now();
    if (stopping() || (now >= probe_at && !still_there())) {
      answered.request = CORBA::Request::_nil();
      if (unanswered != nullptr) {
        *unanswered = request._retn();
      } else {
        Abandon(request._retn());
      }
      throw CORBA::TIMEOUT(0, CORBA::COMPLETED_MAYBE);
    }
    if (now >= probe_at) probe_at = Clock::now() + probe_every;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
  request->get_response();
  // The ORB may keep a system exception in the request instead of raising it.
  CORBA::Environment_ptr environment = request->env();
  if (environment != nullptr && environment->exception() != nullptr) environment->exception()->_raise();
}

}  // namespace nim::pastrel

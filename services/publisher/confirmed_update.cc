#include "publisher/confirmed_update.h"

#include <omniORB4/CORBA.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "orb/call_timeout.h"
#include "publisher/xrz_adapter_i.h"
#include "thread/worker_thread.h"

namespace nim::pastrel {

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait for an answer asks whether to stop: a registration
// replaced or released, or the exit, ends its wait within this.
constexpr std::chrono::milliseconds kStopCheck{100};
// A thread that has had no call to run for this long ends.
constexpr std::chrono::seconds kThreadIdle{10};
// Calls under way at once, each on a call thread: one per delivery
// thread, and one given up on per registration.
constexpr size_t kMostCalls = XRZAdapter_i::kMaxDeliveryThreads + XRZAdapter_i::kRegistrations;

// One Update under way. The ORB's call blocks for as long as the callback
// runs, on a call thread, which tells its end on `ended`: the waiter
// sleeps until then, not polling. `lock` guards done and raised; the
// request is touched only by that thread until done, and by its holder
// after.
struct Call {
  CORBA::Request_var request;
  xrz::AdapterCB_var callback;
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  // What the call raised, or what the ORB kept in the request.
  std::unique_ptr<CORBA::Exception> raised;
};

// lock guards calls, abandoned, running, waiting and idle. Every request
// sent is in calls until it is released: a call still under way at the
// exit has its connection cut, so that the ORB's end does not wait for it.
// Made once and never destroyed, as are the threads the calls run on: a
// call to a process that stopped runs until its connection is cut or the
// process goes on, and the process may end meanwhile.
struct Registry {
  std::mutex lock;
  std::condition_variable calls_ended;
  std::map<CORBA::Request_ptr, std::shared_ptr<Call>> calls;
  // Requests whose wait was given up while the call still ran, released
  // once the call has ended.
  std::list<CORBA::Request_ptr> abandoned;
  // Calls handed over and not yet ended.
  size_t running = 0;
  // Calls handed over that no thread has taken yet, and the threads that
  // wait for one: a thread runs one call after the other, so that a burst
  // of changes does not start a thread for each.
  std::deque<std::shared_ptr<Call>> waiting;
  size_t idle = 0;
  std::condition_variable work;
  thread::WorkerGroup threads;
};

Registry& Calls() {
  static Registry* const registry = new Registry;
  return *registry;
}

void RunCall(const std::shared_ptr<Call>& call) {
  std::unique_ptr<CORBA::Exception> raised;
  try {
    // No bound of the ORB's: the call ends when the callback has returned,
    // the process ends, or its connection is cut.
    orb::ScopedCallTimeout unbounded(std::chrono::milliseconds(0));
    call->request->invoke();
    // The ORB may keep a system exception in the request instead of raising
    // it.
    CORBA::Environment_ptr environment = call->request->env();
    if (environment != nullptr && environment->exception() != nullptr) {
      raised.reset(CORBA::Exception::_duplicate(environment->exception()));
    }
  } catch (const CORBA::Exception& ex) {
    raised.reset(CORBA::Exception::_duplicate(&ex));
  } catch (...) {
    raised.reset(new CORBA::UNKNOWN(0, CORBA::COMPLETED_MAYBE));
  }
  {
    std::lock_guard<std::mutex> hold(call->lock);
    call->raised = std::move(raised);
    call->done = true;
  }
  call->ended.notify_all();
  Registry& registry = Calls();
  std::lock_guard<std::mutex> hold(registry.lock);
  --registry.running;
  registry.calls_ended.notify_all();
}

// Runs the calls handed over, one after the other; ends once none has come
// for kThreadIdle.
void CallThread() {
  Registry& registry = Calls();
  std::unique_lock<std::mutex> hold(registry.lock);
  for (;;) {
    ++registry.idle;
    const bool more =
        registry.work.wait_for(hold, kThreadIdle, [&registry] { return !registry.waiting.empty(); });
    --registry.idle;
    if (!more) return;
    const std::shared_ptr<Call> call = registry.waiting.front();
    registry.waiting.pop_front();
    hold.unlock();
    RunCall(call);
    hold.lock();
  }
}

std::shared_ptr<Call> Find(CORBA::Request_ptr request) {
  Registry& registry = Calls();
  std::lock_guard<std::mutex> hold(registry.lock);
  const auto it = registry.calls.find(request);
  return it == registry.calls.end() ? nullptr : it->second;
}

void LetGo(CORBA::Request_ptr request) {
  Registry& registry = Calls();
  std::lock_guard<std::mutex> hold(registry.lock);
  registry.calls.erase(request);
}

void Abandon(CORBA::Request_ptr request) {
  Registry& registry = Calls();
  std::lock_guard<std::mutex> hold(registry.lock);
  registry.abandoned.push_back(request);
}

// How an ended call stands: an exception the callback raised (completed
// YES or MAYBE, from its ORB) is its answer; one that says it did not run,
// or that no answer came (its connection closed), is not.
Answer Judge(const CORBA::Exception* raised, std::string* failure) {
  if (raised == nullptr) return Answer::kTaken;
  const auto* system = CORBA::SystemException::_downcast(raised);
  if (system == nullptr) {
    *failure = raised->_name();
    return Answer::kFailed;
  }
  *failure = system->_name();
  const bool ran = system->completed() != CORBA::COMPLETED_NO && CORBA::COMM_FAILURE::_downcast(system) == nullptr &&
                   CORBA::TRANSIENT::_downcast(system) == nullptr && CORBA::TIMEOUT::_downcast(system) == nullptr &&
                   CORBA::OBJECT_NOT_EXIST::_downcast(system) == nullptr;
  return ran ? Answer::kTaken : Answer::kFailed;
}

}  // namespace

void ReleaseAnsweredRequests() {
  Registry& registry = Calls();
  std::lock_guard<std::mutex> hold(registry.lock);
  for (auto it = registry.abandoned.begin(); it != registry.abandoned.end();) {
    const auto call = registry.calls.find(*it);
    bool done = true;
    if (call != registry.calls.end()) {
      std::lock_guard<std::mutex> ended(call->second->lock);
      done = call->second->done;
    }
    if (!done) {
      ++it;
      continue;
    }
    if (call != registry.calls.end()) registry.calls.erase(call);
    it = registry.abandoned.erase(it);
  }
}

std::vector<xrz::AdapterCB_var> CallbacksWithRequestsHeld() {
  Registry& registry = Calls();
  std::lock_guard<std::mutex> hold(registry.lock);
  std::vector<xrz::AdapterCB_var> callbacks;
  for (const auto& held : registry.calls) {
    std::lock_guard<std::mutex> ended(held.second->lock);
    if (!held.second->done) callbacks.push_back(xrz::AdapterCB::_duplicate(held.second->callback.in()));
  }
  return callbacks;
}

bool WaitForCallsToEnd(std::chrono::steady_clock::time_point until) {
  Registry& registry = Calls();
  std::unique_lock<std::mutex> hold(registry.lock);
  const bool ended = registry.calls_ended.wait_until(hold, until, [&registry] { return registry.running == 0; });
  hold.unlock();
  registry.threads.JoinFinished();
  return ended;
}

void AbandonRequest(CORBA::Request_ptr request) {
  if (!CORBA::is_nil(request)) Abandon(request);
}

Answer WaitForAnswer(CORBA::Request_ptr request, std::chrono::steady_clock::time_point until, std::string* failure) {
  const std::shared_ptr<Call> call = Find(request);
  if (!call) {
    *failure = "no such request";
    return Answer::kFailed;
  }
  std::unique_lock<std::mutex> hold(call->lock);
  if (!call->ended.wait_until(hold, until, [&call] { return call->done; })) return Answer::kRunning;
  return Judge(call->raised.get(), failure);
}

Answer PollAnswer(CORBA::Request_ptr request, std::string* failure) {
  return WaitForAnswer(request, Clock::now(), failure);
}

void ConfirmedUpdate(xrz::AdapterCB_ptr callback, const XRZData& data, std::chrono::milliseconds probe_every,
                     const std::function<bool()>& still_there, const std::function<bool()>& stopping,
                     CORBA::Request_ptr* unanswered) {
  if (CORBA::is_nil(callback)) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  ReleaseAnsweredRequests();
  // The ORB's dynamic invocation, with a response expected: the same
  // operation name and argument as the generated oneway stub sends. Run on
  // a call thread, so that this thread can ask after the
  // subscriber's process while the callback runs. The call itself has no
  // bound of the ORB's: a bound there would end it while the callback still
  // runs, and its change would be sent again beside it. Its wait is bounded
  // here instead, by the probes and the stop; a call given up on is handed
  // over, and ends when the subscriber's process answers it, ends or closes
  // the connection.
  auto call = std::make_shared<Call>();
  call->request = callback->_request("Update");
  call->request->add_in_arg() <<= data;
  call->request->set_return_type(CORBA::_tc_void);
  call->callback = xrz::AdapterCB::_duplicate(callback);
  const CORBA::Request_ptr key = call->request.in();
  Registry& registry = Calls();
  {
    // Calls given up on keep their threads until they end: past the bound
    // of threads, this change waits for one to end, up to one probe
    // interval, and is then not sent (TIMEOUT, not run): it stays kept and
    // goes again.
    std::unique_lock<std::mutex> hold(registry.lock);
    const Clock::time_point until = Clock::now() + probe_every;
    while (registry.running >= kMostCalls) {
      if (Clock::now() >= until || stopping()) throw CORBA::TIMEOUT(0, CORBA::COMPLETED_NO);
      registry.calls_ended.wait_for(hold, kStopCheck);
    }
    registry.calls[key] = call;
    ++registry.running;
    registry.waiting.push_back(call);
    // A thread more when the idle ones are all spoken for.
    bool started = registry.waiting.size() <= registry.idle;
    if (!started) {
      try {
        started = registry.threads.Start(CallThread);
      } catch (const std::system_error&) {
      }
    }
    if (!started) {
      registry.waiting.pop_back();
      registry.calls.erase(key);
      --registry.running;
      throw CORBA::NO_RESOURCES(0, CORBA::COMPLETED_NO);
    }
    registry.work.notify_one();
  }
  Clock::time_point probe_at = Clock::now() + probe_every;
  std::unique_lock<std::mutex> hold(call->lock);
  while (!call->done) {
    hold.unlock();
    const Clock::time_point now = Clock::now();
    const bool give_up = stopping() || (now >= probe_at && !still_there());
    if (now >= probe_at) probe_at = Clock::now() + probe_every;
    hold.lock();
    if (call->done) break;
    if (give_up) {
      hold.unlock();
      // Held until its call has ended: nothing is sent again meanwhile.
      if (unanswered != nullptr) {
        *unanswered = key;
      } else {
        Abandon(key);
      }
      throw CORBA::TIMEOUT(0, CORBA::COMPLETED_MAYBE);
    }
    call->ended.wait_until(hold, std::min(probe_at, Clock::now() + kStopCheck));
  }
  std::unique_ptr<CORBA::Exception> raised = std::move(call->raised);
  hold.unlock();
  LetGo(key);
  if (raised) raised->_raise();
}

}  // namespace nim::pastrel

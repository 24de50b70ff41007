#pragma once
// Update with the subscriber's answer. The operation is declared oneway, and
// outside applications serve it as such; sent through the ORB's dynamic
// invocation as a request that expects a response, the subscriber's ORB
// answers once the servant's Update has returned. The request's operation
// and argument are those of the oneway Update. A subscriber's ORB must answer
// such a request (omniORB, and with it Halvik, does).

#include <xrz_adapter.hh>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace nim::pastrel {

// Sends the change and waits for the subscriber's answer, however long its
// callback runs, as long as its process answers: each time `probe_every`
// passes without an answer, `still_there` is asked, and a false ends the
// wait with TIMEOUT; so does a true from `stopping`, which is asked every
// tenth of a second. The wait sleeps until the answer comes, whatever the
// number of calls under way. Calls under way are bounded (one per delivery
// thread and one given up on per registration): past that, the change waits
// up to `probe_every` for one to end, and is otherwise not sent (TIMEOUT,
// completed NO).
// The call has no bound of the ORB's, so that it is never ended while the
// callback may still run; the request is never sent twice, so nothing else
// goes to the subscriber while its callback runs. Raises what the call
// raised: a system exception when the request could not be delivered, the
// subscriber's process ended, or the subscriber's servant raised.
// When the wait ends so and `unanswered` is given, the request still under
// way is handed over there (the caller polls it with PollAnswer, and gives
// it to AbandonRequest when done with it), so that nothing is sent again
// while it may still run.
void ConfirmedUpdate(xrz::AdapterCB_ptr callback, const XRZData& data, std::chrono::milliseconds probe_every,
                     const std::function<bool()>& still_there, const std::function<bool()>& stopping,
                     CORBA::Request_ptr* unanswered = nullptr);

// How a request handed over stands: still under way; answered (the
// callback ran, whether it returned or raised); or ended without an answer
// that says so (its connection closed), `failure` saying how: its change is
// then sent again.
enum class Answer { kRunning, kTaken, kFailed };
Answer PollAnswer(CORBA::Request_ptr request, std::string* failure);
// The same, waiting until the call has ended or `until` has come.
Answer WaitForAnswer(CORBA::Request_ptr request, std::chrono::steady_clock::time_point until, std::string* failure);
// Takes a request handed over, and releases it once its call has ended.
void AbandonRequest(CORBA::Request_ptr request);

// Requests given up on while their answer was still due, released once it
// comes (or once the connection to the subscriber's process closes).
void ReleaseAnsweredRequests();

// The subscribers of the calls still under way.
std::vector<xrz::AdapterCB_var> CallbacksWithRequestsHeld();

// Waits until no call is under way any more (their connections cut, say),
// or until `until`; false when calls still run then.
bool WaitForCallsToEnd(std::chrono::steady_clock::time_point until);

}  // namespace nim::pastrel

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

namespace nim::pastrel {

// Sends the change and waits for its answer, within the calling thread's
// call time-out.
void ConfirmedUpdate(xrz::AdapterCB_ptr callback, const XRZData& data);

// Sends the change and waits for the subscriber's answer, however long its
// callback runs, as long as its process answers: each time `probe_every`
// passes without an answer, `still_there` is asked, and a false ends the
// wait with TIMEOUT; so do `longest` and a true from `stopping`, which is
// asked often. The request is never sent twice, so
// nothing else goes to the subscriber while its callback runs. Raises what
// the call raised: a system exception when the request could not be
// delivered, the subscriber's process ended, or the subscriber's servant
// raised.
void ConfirmedUpdate(xrz::AdapterCB_ptr callback, const XRZData& data, std::chrono::milliseconds probe_every,
                     std::chrono::milliseconds longest, const std::function<bool()>& still_there,
                     const std::function<bool()>& stopping);

// Requests given up on while their answer was still due, released once it
// comes (or at the latest when the process ends).
void ReleaseAnsweredRequests();

}  // namespace nim::pastrel

#pragma once
// Update with the subscriber's answer. The operation is declared oneway, and
// outside applications serve it as such; sent through the ORB's dynamic
// invocation as a request that expects a response, the subscriber's ORB
// answers once the servant's Update has returned. The request's operation
// and argument are those of the oneway Update. A subscriber's ORB must answer
// such a request (omniORB, and with it Halvik, does).

#include <xrz_adapter.hh>

namespace nim::pastrel {

// Raises what the call raised: a system exception when the request could
// not be delivered, the subscriber's process ended, the call's time-out ran
// out, or the subscriber's servant raised.
void ConfirmedUpdate(xrz::AdapterCB_ptr callback, const XRZData& data);

}  // namespace nim::pastrel

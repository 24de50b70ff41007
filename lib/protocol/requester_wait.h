#pragma once
// Between the router, a DSM host and its driver: a change whose requester
// waits for its verdict on a connection of the driver that reported it.

namespace nim::protocol {

// Names the listener whose connection the change's requester waits on; set
// by the driver that took the change (the directory's trigger listener).
constexpr const char* kRequesterConnectorKey = "clientConnector";
// Set to "1" by the router when it asks the source of such a change, as the
// master of its type, to validate it: the source answers whether the
// requester still waits, and applies nothing.
constexpr const char* kSourceValidationKey = "_sourceValidation";

}  // namespace nim::protocol

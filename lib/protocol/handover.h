#pragma once
// The handover of a device's change from its DSM host to the router: the
// context keys both sides read and the router's answers to a probe.

namespace nim::protocol {

// The host's id of a change it hands over: the router answers a change
// handed over again under an id it took as taken, and routes it once.
constexpr const char* kHandoverIdKey = "_handoverId";
// Asks the router whether it took the change handed over under the id this
// key names; nothing is routed, journalled or remembered. Notify answers
// kHandoverTaken or kHandoverNotTaken; an engine that does not know the
// question answers anything else, and the host then assumes nothing.
constexpr const char* kHandoverProbeKey = "_handoverProbe";
constexpr long kHandoverTaken = -2;
constexpr long kHandoverNotTaken = -3;

}  // namespace nim::protocol

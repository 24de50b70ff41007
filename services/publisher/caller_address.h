#pragma once
// The address of the connection the request in hand came in on, as the ORB
// accepted it ("giop:tcp:HOST:PORT"). Unlike the addresses written in the
// references a peer hands over, a peer cannot choose it: Pastrel keys its
// per-peer bounds on it.

#include <string>

namespace nim::pastrel {

// Makes the ORB note each request's connection for the thread that serves
// it; once per process, harmless when repeated.
void InstallCallerAddressHook();

// The connection of the request this thread serves; empty on a thread that
// serves none (a call from within the process).
std::string CallerAddress();

// The host part of a connection address ("giop:tcp:10.0.0.7:4120" gives
// "10.0.0.7", "giop:tcp:[::1]:4120" gives "[::1]"); the whole text when it
// has no port.
std::string CallerHost(const std::string& address);

}  // namespace nim::pastrel

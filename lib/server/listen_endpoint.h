#pragma once
// Where the system's servers listen. The managers act on every call without
// a login (only the console checks logins and rights), so an installation
// exposes them only to a network it trusts: it names the one address all
// its servers listen on as "ListenHost" in section "home" of "Ostrel.ini"
// in its root. Without it they listen on every interface, as the ORB does
// by default. An "-ORBendPoint" on a server's own command line, or the
// ORB's "ORBendPoint" environment variable, wins.

#include <string>
#include <vector>

namespace nim::server {

constexpr const char* kListenSettingsFile = "Ostrel.ini";

// The "ListenHost" of the settings file; empty when the file or the key is
// missing. False and a reason when it is set but is not a host name or
// address (a server must then not start listening everywhere).
bool ReadListenHost(const std::string& settings_path, std::string* host, std::string* error);

// The arguments with "-ORBendPoint giop:tcp:<host>:" added (a free port on
// that address) unless `host` is empty, or they or the environment name an
// endpoint already.
std::vector<std::string> WithListenHost(std::vector<std::string> args, const std::string& host);

// The installation's settings file.
std::string ListenSettingsPath();

}  // namespace nim::server

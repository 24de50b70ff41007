#pragma once
// Is a directory host worth connecting to? An ICMP echo through an
// unprivileged ping socket answers quickly for a host that is up; hosts and
// networks that drop ICMP (or machines where ping sockets are not permitted)
// are given a TCP connect to the service port instead, so a server that
// serves LDAP is never refused for want of an echo reply. The check can be
// turned off for sites that do not want the extra traffic.

#include <chrono>
#include <cstdint>
#include <string>

namespace nim::net {

enum class ReachabilityMode {
  kIcmpThenTcp,  // an echo reply, or else a TCP connect to the port
  kTcp,          // a TCP connect to the port only
  kOff,          // every host counts as reachable
};

struct ReachabilityOptions {
  ReachabilityMode mode = ReachabilityMode::kIcmpThenTcp;
  int echo_attempts = 3;
  std::chrono::milliseconds echo_timeout{1000};
  std::chrono::milliseconds connect_timeout{3000};
};

// "icmp", "tcp" or "off" in any case; false (and `mode` untouched) otherwise.
bool ParseReachabilityMode(const std::string& text, ReachabilityMode* mode);

// The last IPv4 address the resolver lists for host, in network order;
// false when the host has none.
bool ResolveIPv4(const std::string& host, uint32_t* address);

enum class EchoResult {
  kReply,        // an echo reply came back
  kTimedOut,     // no reply within the attempts
  kUnavailable,  // this process may not open a ping socket
  kError,        // the network reported the host unreachable, or a socket call failed
};

// Up to `attempts` echo requests of 64 bytes, each waiting `timeout`.
EchoResult IcmpEcho(uint32_t address, int attempts, std::chrono::milliseconds timeout);

// True when a TCP connection to address:port opens within timeout.
bool TcpConnects(uint32_t address, uint16_t port, std::chrono::milliseconds timeout);

// The check the options select, for the service at address:port.
bool IsReachable(uint32_t address, uint16_t port, const ReachabilityOptions& options);

}  // namespace nim::net

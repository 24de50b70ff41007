#pragma once
// Ends this process's own TCP connections to given peers, so that a call
// waiting on one for an answer that may never come (its peer stopped) ends
// with a broken connection. The descriptors stay open for their owner,
// which sees the connection closed and lets it go as it would any other.

#include <cstddef>
#include <string>
#include <vector>

namespace nim::net {

// Shuts down (both ways) every connected TCP socket of this process whose
// peer is one of `endpoints` ("host:port", the host a name or an address;
// an IPv6 address may be bracketed). The number of connections cut.
size_t CutConnectionsTo(const std::vector<std::string>& endpoints);

}  // namespace nim::net

#pragma once
// The one place where the directory library's result codes meet ours. The
// library reports its client-side failures as negative numbers (-1 server
// down, -11 connect error, ...); the driver's retry rules and its messages
// use the positive numbers of the same conditions (81 server down, 91
// connect error, ...). Every code the driver acts on passes through
// PortableResultCode first.

#include <string>

namespace nim::ldap::CCLDAP {

enum : int {
  kSuccess = 0,
  kOperationsError = 1,
  kNoSuchObject = 32,
  kInvalidDnSyntax = 34,
  kInsufficientAccess = 50,
  kNotAllowedOnNonLeaf = 66,
  kObjectClassViolation = 65,
  kServerDown = 81,
  kTimeout = 85,
  kConnectError = 91,
};

// -1 .. -17 of the library -> 81 .. 97; every other code unchanged.
int PortableResultCode(int library_code);
// The inverse, for handing a code back to the library.
int LibraryResultCode(int portable_code);
// The library's text for a code in either numbering.
std::string ResultCodeText(int code);
// True for the codes that mean the connection is gone (server down, connect error).
bool IsConnectionLost(int portable_code);

}  // namespace nim::ldap::CCLDAP

#include "client/ldap_result_code.h"

#include <ldap.h>

namespace nim::ldap::CCLDAP {
namespace {

// The library's client-side codes run from LDAP_SERVER_DOWN (-1) down to
// LDAP_REFERRAL_LIMIT_EXCEEDED (-17), in the order of the classic codes 0x51 .. 0x61.
constexpr int kFirstClientCode = 81;
constexpr int kClientCodes = 17;

}  // namespace

int PortableResultCode(int library_code) {
  if (library_code < 0 && library_code >= -kClientCodes) return kFirstClientCode - 1 - library_code;
  return library_code;
}

int LibraryResultCode(int portable_code) {
  if (portable_code >= kFirstClientCode && portable_code < kFirstClientCode + kClientCodes) {
    return kFirstClientCode - 1 - portable_code;
  }
  return portable_code;
}

std::string ResultCodeText(int code) {
  const char* text = ldap_err2string(LibraryResultCode(PortableResultCode(code)));
  return text ? text : "";
}

bool IsConnectionLost(int portable_code) {
  return portable_code == kServerDown || portable_code == kConnectError;
}

}  // namespace nim::ldap::CCLDAP

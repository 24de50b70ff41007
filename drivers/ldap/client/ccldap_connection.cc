#include "client/ccldap_connection.h"

#include <ldap.h>

#include <fstream>
#include <iterator>

#include "client/ldap_result_code.h"
#include "protocol/messenger.h"

using nim::protocol::ConvertMessage;
namespace msg = nim::protocol::msg;

namespace nim::ldap::CCLDAP {
namespace {

constexpr uint16_t kDefaultPort = 389;
constexpr uint16_t kDefaultSslPort = 636;

std::string WithDiagnostic(const std::string& text, const std::string& diagnostic) {
  if (diagnostic.empty() || diagnostic == text || diagnostic == "(unknown error code)") return text;
  return text + " (" + diagnostic + ")";
}

// The TLS layer takes a file without a single PEM certificate as an empty
// trust list, so such a file is refused here, before anything is opened.
bool HoldsPemCertificate(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.find("-----BEGIN CERTIFICATE-----") != std::string::npos;
}

}  // namespace

Connection::Connection(const std::string& host, bool use_ssl, const std::string& certificate_path,
                       int timeout_ms, int port)
    : host_(host), port_(port), use_ssl_(use_ssl), certificate_path_(certificate_path) {
  timeout_.tv_sec = timeout_ms / 1000;
  timeout_.tv_usec = (timeout_ms % 1000) * 1000;
}

Connection::~Connection() { Disconnect(); }

std::string Connection::Url() const {
  std::string url = use_ssl_ ? "ldaps://" : "ldap://";
  // A literal IPv6 address needs brackets to keep its colons apart from the port.
  url += host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  if (port_ > 0) url += ":" + std::to_string(port_);
  return url + "/";
}

uint16_t Connection::EffectivePort() const {
  if (port_ > 0 && port_ <= 65535) return static_cast<uint16_t>(port_);
  return use_ssl_ ? kDefaultSslPort : kDefaultPort;
}

LDAP* Connection::OpenHandle() {
  LDAP* handle = nullptr;
  if (ldap_initialize(&handle, Url().c_str()) != LDAP_SUCCESS || !handle) {
    ConvertMessage(msg::MSG_ERROR, "ldapssl_init error");
    return nullptr;
  }
  const int version = version_;
  const int off = 0;
  bool ok = ldap_set_option(handle, LDAP_OPT_PROTOCOL_VERSION, &version) == LDAP_OPT_SUCCESS &&
            ldap_set_option(handle, LDAP_OPT_REFERRALS, &off) == LDAP_OPT_SUCCESS;
  // Bounds on connecting and on synchronous calls: a server that stops
  // answering must not hold the driver lock forever.
  if (ok && (timeout_.tv_sec > 0 || timeout_.tv_usec > 0)) {
    ok = ldap_set_option(handle, LDAP_OPT_NETWORK_TIMEOUT, &timeout_) == LDAP_OPT_SUCCESS &&
         ldap_set_option(handle, LDAP_OPT_TIMEOUT, &timeout_) == LDAP_OPT_SUCCESS;
  }
  if (!ok) {
    ConvertMessage(msg::MSG_ERROR, "ldapssl_client_init error ");
    ldap_unbind_ext_s(handle, nullptr, nullptr);
    return nullptr;
  }
  if (use_ssl_) {
    const int demand = LDAP_OPT_X_TLS_DEMAND;
    if (ldap_set_option(handle, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) != LDAP_OPT_SUCCESS) {
      ConvertMessage(msg::MSG_ERROR, "ldapssl_client_init error ");
      ldap_unbind_ext_s(handle, nullptr, nullptr);
      return nullptr;
    }
    // The certificate file is checked when the handle's own TLS context is
    // made, before any connection is opened.
    const int is_server = 0;
    const int rc =
        (!certificate_path_.empty() &&
         (!HoldsPemCertificate(certificate_path_) ||
          ldap_set_option(handle, LDAP_OPT_X_TLS_CACERTFILE, certificate_path_.c_str()) != LDAP_OPT_SUCCESS))
            ? LDAP_OTHER
            : ldap_set_option(handle, LDAP_OPT_X_TLS_NEWCTX, &is_server);
    if (rc != LDAP_OPT_SUCCESS) {
      ConvertMessage(msg::MSG_ERROR, "ldapssl_add_trusted_cert error %s", certificate_path_.c_str());
      ldap_unbind_ext_s(handle, nullptr, nullptr);
      return nullptr;
    }
  }
  // Connecting now (with the TLS handshake) tells a refused certificate or
  // an unreachable server apart from refused credentials.
  const int rc = ldap_connect(handle);
  if (rc != LDAP_SUCCESS) {
    std::string diagnostic;
    LastResultCode(handle, &diagnostic);
    ConvertMessage(msg::MSG_ERROR, "%s", WithDiagnostic(ResultCodeText(rc), diagnostic).c_str());
    ldap_unbind_ext_s(handle, nullptr, nullptr);
    return nullptr;
  }
  return handle;
}

int Connection::Bind(LDAP* handle, const std::string& dn, const std::string& password, std::string* diagnostic) {
  berval credentials;
  credentials.bv_val = const_cast<char*>(password.c_str());
  credentials.bv_len = password.size();
  const int rc = PortableResultCode(
      ldap_sasl_bind_s(handle, dn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr));
  if (rc != kSuccess) LastResultCode(handle, diagnostic);
  return rc;
}

bool Connection::Connect(const std::string& bind_dn, const std::string& password, int version) {
  version_ = version;
  Disconnect();
  if (!Ping()) {
    connected_ = false;
    return false;
  }
  if (use_ssl_) {
    ConvertMessage(msg::MSG_INFO, "** DOREZ connection to LDAP will use SSL **");
  } else {
    ConvertMessage(msg::MSG_INFO, "NOT using SSL");
  }
  LDAP* handle = OpenHandle();
  if (!handle) {
    connected_ = false;
    return false;
  }
  std::string diagnostic;
  const int rc = Bind(handle, bind_dn, password, &diagnostic);
  if (rc != kSuccess) {
    ConvertMessage(msg::MSG_ERROR, "%s", WithDiagnostic(ResultCodeText(rc), diagnostic).c_str());
    ldap_unbind_ext_s(handle, nullptr, nullptr);
    connected_ = false;
    return false;
  }
  handle_ = handle;
  connected_ = true;
  bind_dn_ = bind_dn;
  password_ = password;
  bound_before_ = true;
  return true;
}

bool Connection::Rebind() {
  if (!bound_before_) return false;
  if (!Ping()) {
    connected_ = false;
    return false;
  }
  Disconnect();
  LDAP* handle = OpenHandle();
  if (!handle) return false;
  std::string diagnostic;
  const int rc = Bind(handle, bind_dn_, password_, &diagnostic);
  if (rc != kSuccess) {
    // A handle whose bind failed would go on as an anonymous session.
    ConvertMessage(msg::MSG_ERROR, "%s", WithDiagnostic(ResultCodeText(rc), diagnostic).c_str());
    ldap_unbind_ext_s(handle, nullptr, nullptr);
    return false;
  }
  handle_ = handle;
  return true;
}

bool Connection::Disconnect() {
  // The handle is released whatever the flag says: a rebind or a failed
  // ping leaves the flag false while a handle is still open.
  bool ok = true;
  if (handle_) {
    const int rc = PortableResultCode(ldap_unbind_ext_s(handle_, nullptr, nullptr));
    if (rc != kSuccess && connected_ && !IsConnectionLost(rc)) {
      ConvertMessage(msg::MSG_ERROR, "Error unbinding!");
      last_error_ = Error(rc, "Error while disconnecting (ldap_unbind())");
      ok = false;
    }
    handle_ = nullptr;
  }
  connected_ = false;
  return ok;
}

bool Connection::IsAlive() {
  connected_ = Ping();
  return connected_;
}

bool Connection::Ping() {
  using nim::net::ReachabilityMode;
  if (reachability_.mode == ReachabilityMode::kOff) return true;
  if (address_ == 0 && !ResolveAddress()) return false;
  if (reachability_.mode == ReachabilityMode::kIcmpThenTcp &&
      nim::net::IcmpEcho(address_, reachability_.echo_attempts, reachability_.echo_timeout) !=
          nim::net::EchoResult::kReply) {
    // A host that answers no echo but accepts the connection drops ICMP:
    // later checks go straight to the connect instead of waiting for
    // echoes that never come.
    if (!nim::net::TcpConnects(address_, EffectivePort(), reachability_.connect_timeout)) return false;
    reachability_.mode = ReachabilityMode::kTcp;
    ConvertMessage(msg::MSG_INFO, "No echo reply from %s: reachability is checked by connecting to port %u",
                   host_.c_str(), static_cast<unsigned>(EffectivePort()));
    return true;
  }
  return nim::net::IsReachable(address_, EffectivePort(), reachability_);
}

bool Connection::ResolveAddress() {
  uint32_t address = 0;
  if (!nim::net::ResolveIPv4(host_, &address)) {
    address_ = 0;
    ConvertMessage(msg::MSG_ERROR, "Error retrieving host address information");
    return false;
  }
  address_ = address;
  return true;
}

}  // namespace nim::ldap::CCLDAP

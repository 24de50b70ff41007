#pragma once
// One reconnectable, bound connection to a directory server. A check that
// the host is reachable comes before every connect and rebind, so a dead
// host costs a quick "no" instead of the library's connect time-out.
//
// Not thread-safe: the owner serialises its calls (the directory store is
// used under the driver lock).

#include <sys/time.h>

#include <cstdint>
#include <string>

#include "client/ccldap_error.h"
#include "net/reachability.h"

typedef struct ldap LDAP;

namespace nim::ldap::CCLDAP {

class Connection {
 public:
  // timeout_ms bounds connects, binds and searches; port 0 means the
  // library's default port (389, or 636 with SSL).
  Connection(const std::string& host, bool use_ssl, const std::string& certificate_path, int timeout_ms,
             int port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens a new handle and binds; false (with a message saying why) on any failure.
  bool Connect(const std::string& bind_dn, const std::string& password, int version);
  // A new handle bound with the remembered credentials; only a connection
  // that was bound before is rebound (never anonymously in place of a
  // failed first bind). The connected flag stays as the disconnect left it
  // (false) until the next IsAlive.
  bool Rebind();
  // Releases the handle; false when the library reported an error doing so.
  bool Disconnect();
  // The reachability check; its answer becomes the connected flag.
  bool IsAlive();
  bool Ping();
  bool ResolveAddress();

  LDAP* GetHandle() const { return handle_; }
  bool IsConnected() const { return connected_; }
  const Error& GetLastError() const { return last_error_; }
  const timeval& Timeout() const { return timeout_; }
  const std::string& DefaultBase() const { return default_base_; }
  void SetDefaultBase(const std::string& base) { default_base_ = base; }
  int SizeLimit() const { return size_limit_; }
  void SetSizeLimit(int limit) { size_limit_ = limit; }
  void SetReachability(const nim::net::ReachabilityOptions& options) { reachability_ = options; }
  const std::string& BindDn() const { return bind_dn_; }

 private:
  // A handle with the protocol version, time-outs and TLS settings applied,
  // connected (TLS handshake included) but not bound; null after logging why.
  LDAP* OpenHandle();
  // Simple bind; the result code in the portable numbering.
  int Bind(LDAP* handle, const std::string& dn, const std::string& password, std::string* diagnostic);
  std::string Url() const;
  uint16_t EffectivePort() const;

  LDAP* handle_ = nullptr;
  bool connected_ = false;
  timeval timeout_{};
  std::string host_;
  int port_ = 0;
  Error last_error_;
  bool use_ssl_ = false;
  std::string certificate_path_;
  std::string default_base_;
  int size_limit_ = -1;
  std::string bind_dn_;
  std::string password_;
  bool bound_before_ = false;
  int version_ = 3;
  uint32_t address_ = 0;  // network order; 0 until resolved
  nim::net::ReachabilityOptions reachability_;
};

}  // namespace nim::ldap::CCLDAP

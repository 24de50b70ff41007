#pragma once
// The browser's directory connection over OpenLDAP's libldap. The document
// talks to an `LdapConnection` and opens one through an `LdapConnector`, so
// that tests can put a recording or scripted layer in their place.

#include <memory>
#include <string>
#include <vector>

#include "settings.h"

namespace nim::ombrin {

struct LdapAttribute {
  std::string name;
  std::vector<std::string> values;  // empty when only types were asked for
};

struct LdapEntry {
  std::string dn;
  std::vector<LdapAttribute> attributes;
};

enum class SearchScope { kBase, kOneLevel, kSubtree };

// One open connection; closed (unbound) when the object goes. Every
// operation answers the result code in the classic numbering (81 server
// down, 91 connect error, ...).
class LdapConnection {
 public:
  virtual ~LdapConnection() = default;

  virtual int Bind(const std::string& dn, const std::string& password) = 0;
  // Entries received are kept also when the result is not success (a size
  // limit, code 4, still delivers the entries up to the limit).
  virtual int Search(const std::string& base, SearchScope scope, const std::string& filter,
                     const std::vector<std::string>& attributes, bool types_only,
                     std::vector<LdapEntry>* entries) = 0;
  virtual int Add(const std::string& dn, const std::vector<LdapAttribute>& attributes) = 0;
  // Replaces the values of each attribute given; no values removes it.
  virtual int Replace(const std::string& dn, const std::vector<LdapAttribute>& attributes) = 0;
  // Gives the entry a new RDN below the same parent, deleting the old RDN value.
  virtual int Rename(const std::string& dn, const std::string& new_rdn) = 0;
  virtual int Delete(const std::string& dn) = 0;

  // The last operation's result code and the server's additional text;
  // `has_diagnostic` false when the library holds no such text at all.
  virtual int LastResult(std::string* diagnostic, bool* has_diagnostic) const = 0;
};

// What opening a connection came to, by the step that failed.
enum class OpenStatus {
  kOk,
  kSslInitFailed,       // the TLS context could not be prepared
  kTrustedCertFailed,   // the certificate file could not be loaded
  kOpenFailed,          // nothing answered, or the TLS handshake failed
};

struct OpenResult {
  OpenStatus status = OpenStatus::kOpenFailed;
  int code = 0;  // the failing call's result, for the SSL messages
  std::unique_ptr<LdapConnection> connection;
};

class LdapConnector {
 public:
  virtual ~LdapConnector() = default;
  // Opens (and over SSL, completes the handshake of) a connection to the
  // session's host and port, not yet bound.
  virtual OpenResult Open(const SessionSettings& session) = 0;
};

// The connector over libldap. `network_timeout_ms` bounds connecting, so a
// host that drops packets does not hang the program; `operation_timeout_ms`
// bounds the wait for each operation's result (a server that stops
// answering gives the time-out result, 85).
class LibLdapConnector : public LdapConnector {
 public:
  explicit LibLdapConnector(int network_timeout_ms = 10000, int operation_timeout_ms = 60000)
      : network_timeout_ms_(network_timeout_ms), operation_timeout_ms_(operation_timeout_ms) {}
  OpenResult Open(const SessionSettings& session) override;

 private:
  int network_timeout_ms_;
  int operation_timeout_ms_;
};

// Makes protocol version 3 the library-wide default for connections opened
// afterwards. False when the library refused it.
bool SetDefaultProtocolVersion3();

// The text of a result code with the server's additional text: "LDAP is OK"
// for 0; otherwise the library's text, then ":\n" and the additional text
// when the library holds one, "(No LDAP Additional Info)" when it is empty.
std::string FormatErrorText(int code, const std::string& diagnostic, bool has_diagnostic);

}  // namespace nim::ombrin

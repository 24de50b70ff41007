#pragma once
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace nim::test {

// A private slapd on a free loopback port with an mdb database in a
// temporary folder. The suffix entry exists when the constructor returns.
class Slapd {
 public:
  struct Options {
    std::string suffix = "dc=example,dc=com";
    std::string root_dn = "cn=admin,dc=example,dc=com";
    std::string root_password = "secret";
    // Further schema files (absolute paths), after core, cosine and inetorgperson.
    std::vector<std::string> extra_schemas;
    // Also serve ldaps:// with a certificate issued by a throw-away CA.
    bool tls = false;
    // Access rules (slapd.conf "access" lines); the default lets everyone read.
    std::vector<std::string> acls;
    // Size and time limits (slapd.conf "limits" lines), for binds that are not the root DN.
    std::vector<std::string> limits;
  };

  Slapd();
  explicit Slapd(Options options);
  ~Slapd();

  int port() const { return port_; }
  std::string Url() const { return "ldap://127.0.0.1:" + std::to_string(port_) + "/"; }
  // With tls: the ldaps port and URL, the CA that issued the server's
  // certificate, and a CA that did not.
  int tls_port() const { return tls_port_; }
  std::string TlsUrl() const { return "ldaps://127.0.0.1:" + std::to_string(tls_port_) + "/"; }
  std::string CaFile() const { return dir_.File("ca.pem"); }
  std::string OtherCaFile() const { return dir_.File("other-ca.pem"); }
  const Options& options() const { return options_; }
  // The server's process id, for tests that pause it (SIGSTOP) to play a
  // server that stops answering; -1 while it is stopped.
  int pid() const;

  // Adds entries given as LDIF through ldapadd; throws with its output on failure.
  void Add(const std::string& ldif);
  // Runs ldapsearch under the root DN; answers its LDIF output (of the
  // attributes named, every user attribute when none is).
  std::string Search(const std::string& base, const std::string& filter = "(objectClass=*)",
                     const std::string& scope = "sub", const std::vector<std::string>& attributes = {});
  // Stops and restarts the server on the same port and database.
  void Stop();
  void Start();

 private:
  void WriteConfig();
  void MakeCertificates();
  Options options_;
  TempDir dir_;
  int port_;
  int tls_port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace nim::test

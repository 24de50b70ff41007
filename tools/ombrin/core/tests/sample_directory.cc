/*
 * Starts a slapd filled from one LDIF text, and wraps real LDAP connections so that a test can see
 * which searches were sent. RecordingConnector::Open lets its inner connector connect and puts a
 * RecordingConnection around the result, which forwards calls and logs searches on the way. The
 * log is a vector shared between the connector and its connections, so it outlives a closed
 * connection and gathers the searches of several in the order they were made.
 */
#include "sample_directory.h"

namespace nim::ombrin::test {
namespace {

// The blank line at the end closes the LDIF record, so results can simply be joined. `ou` must
// repeat the value in the first component of `dn`, because the directory expects an entry to hold
// its naming value.
std::string Unit(const std::string& dn, const std::string& ou) {
  return "dn: " + dn + "\nobjectClass: top\nobjectClass: organizationalUnit\nou: " + ou + "\n\n";
}

std::string Device(const std::string& dn, const std::string& cn) {
  return "dn: " + dn + "\nobjectClass: top\nobjectClass: device\ncn: " + cn + "\n\n";
}

class RecordingConnection : public LdapConnection {
 public:
  RecordingConnection(std::unique_ptr<LdapConnection> inner, std::shared_ptr<std::vector<SearchCall>> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  int Bind(const std::string& dn, const std::string& password) override { return inner_->Bind(dn, password); }
  int Search(const std::string& base, SearchScope scope, const std::string& filter,
             const std::vector<std::string>& attributes, bool types_only, std::vector<LdapEntry>* entries) override {
    // Logged before forwarding, so a search that fails is recorded too.
    log_->push_back({base, scope, filter, attributes, types_only});
    return inner_->Search(base, scope, filter, attributes, types_only, entries);
  }
  int Add(const std::string& dn, const std::vector<LdapAttribute>& attributes) override {
    return inner_->Add(dn, attributes);
  }
  int Replace(const std::string& dn, const std::vector<LdapAttribute>& attributes) override {
    return inner_->Replace(dn, attributes);
  }
  int Rename(const std::string& dn, const std::string& new_rdn) override { return inner_->Rename(dn, new_rdn); }
  int Delete(const std::string& dn) override { return inner_->Delete(dn); }
  int LastResult(std::string* diagnostic, bool* has_diagnostic) const override {
    return inner_->LastResult(diagnostic, has_diagnostic);
  }

 private:
  std::unique_ptr<LdapConnection> inner_;
  std::shared_ptr<std::vector<SearchCall>> log_;
};

}  // namespace

std::unique_ptr<nim::test::Slapd> StartSampleDirectory(int reader_size_limit) {
  nim::test::Slapd::Options options;
  options.suffix = "o=nimbrel";
  options.root_dn = "cn=admin,o=nimbrel";
  // With a limit of 3 the line reads: limits dn.exact="cn=reader,o=nimbrel" size=3. Zero or a
  // negative number adds no line.
  if (reader_size_limit > 0) {
    options.limits = {"limits dn.exact=\"" + std::string(kReaderDn) + "\" size=" + std::to_string(reader_size_limit)};
  }
  auto slapd = std::make_unique<nim::test::Slapd>(options);
  // Parents must come before their children in this text, since a server refuses an entry whose
  // parent does not exist yet.
  std::string ldif = Unit("ou=people,o=nimbrel", "people");
  ldif += "dn: cn=Ann Lee,ou=people,o=nimbrel\nobjectClass: top\nobjectClass: person\ncn: Ann Lee\nsn: Lee\n\n";
  ldif += Device("cn=desk-4101,cn=Ann Lee,ou=people,o=nimbrel", "desk-4101");
  ldif += "dn: cn=Bo Park,ou=people,o=nimbrel\nobjectClass: top\nobjectClass: person\ncn: Bo Park\nsn: Park\n\n";
  ldif += Unit("Ou=Stations,o=nimbrel", "Stations");
  ldif += Device("cn=4101,Ou=Stations,o=nimbrel", "4101");
  ldif += Device("cn=4102,Ou=Stations,o=nimbrel", "4102");
  ldif += Unit("ou=empty,o=nimbrel", "empty");
  ldif += Unit("ou=deep,o=nimbrel", "deep");
  ldif += Unit("ou=level2,ou=deep,o=nimbrel", "level2");
  ldif += Unit("ou=level3,ou=level2,ou=deep,o=nimbrel", "level3");
  ldif += Device("cn=target,ou=level3,ou=level2,ou=deep,o=nimbrel", "target");
  ldif += Unit("ou=numbers,o=nimbrel", "numbers");
  // The values lie on and around 10, 100 and 5000, so tests can tell inclusive from exclusive
  // bounds. As strings "100" sorts before "50", which shows up a comparison made on text.
  for (const char* n : {"10", "50", "100", "101", "4999", "5000", "6000"}) {
    ldif += Device("cn=" + std::string(n) + ",ou=numbers,o=nimbrel", n);
  }
  ldif += Device("cn=leaf-a,o=nimbrel", "leaf-a");
  ldif += "dn: " + std::string(kReaderDn) + "\nobjectClass: top\nobjectClass: person\ncn: reader\nsn: reader\n" +
          "userPassword: " + kReaderPassword + "\n\n";
  slapd->Add(ldif);
  return slapd;
}

OpenResult RecordingConnector::Open(const SessionSettings& session) {
  OpenResult result = inner_.Open(session);
  // A failed open carries no connection and must stay that way: a wrapper around null would look
  // like success and crash on its first call.
  if (result.connection) {
    result.connection = std::make_unique<RecordingConnection>(std::move(result.connection), searches);
  }
  return result;
}

}  // namespace nim::ombrin::test

#pragma once
// A private slapd holding a small directory for the browser's tests, and a
// connector that records every search the browser makes.

#include <memory>
#include <string>
#include <vector>

#include "ldap_connection.h"
#include "support/slapd.h"

namespace nim::ombrin::test {

// o=nimbrel with containers that have children (ou=people, Ou=Stations,
// ou=deep/ou=level2/ou=level3), one without (ou=empty), the numbered
// devices of ou=numbers and leaves at the top (cn=leaf-a, cn=reader).
// cn=reader (password "readerpw") may read at most `reader_size_limit`
// entries per search when it is not 0.
std::unique_ptr<nim::test::Slapd> StartSampleDirectory(int reader_size_limit = 0);
constexpr char kReaderDn[] = "cn=reader,o=nimbrel";
constexpr char kReaderPassword[] = "readerpw";

struct SearchCall {
  std::string base;
  SearchScope scope;
  std::string filter;
  std::vector<std::string> attributes;
  bool types_only;
};

// Opens real connections whose searches are recorded in `searches`.
class RecordingConnector : public LdapConnector {
 public:
  OpenResult Open(const SessionSettings& session) override;
  std::shared_ptr<std::vector<SearchCall>> searches = std::make_shared<std::vector<SearchCall>>();

 private:
  LibLdapConnector inner_{2000};
};

}  // namespace nim::ombrin::test

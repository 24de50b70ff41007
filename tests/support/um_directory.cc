#include "support/um_directory.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace nim::test {

std::string UmSystemFolder() { return NIMBREL_UM_SYSTEM; }

std::unique_ptr<Slapd> UmDirectory(const UmDirectoryOptions& options) {
  Slapd::Options slapd_options;
  slapd_options.suffix = kUmSuffix;
  slapd_options.root_dn = kUmRootDn;
  slapd_options.root_password = kUmRootPassword;
  slapd_options.extra_schemas = {UmSystemFolder() + "/um.schema"};
  slapd_options.extra_schemas.insert(slapd_options.extra_schemas.end(), options.extra_schemas.begin(),
                                     options.extra_schemas.end());
  slapd_options.tls = options.tls;
  slapd_options.acls = options.acls;
  auto slapd = std::make_unique<Slapd>(slapd_options);

  std::ifstream in(UmSystemFolder() + "/seed.ldif");
  if (!in) throw std::runtime_error("cannot read the messaging directory seed");
  // The seed's records without the suffix entry, which the server already holds.
  std::string ldif;
  std::string record;
  std::string line;
  auto flush = [&]() {
    if (!record.empty() && record.rfind("dn: " + std::string(kUmSuffix) + "\n", 0) != 0) ldif += record + "\n";
    record.clear();
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '#') continue;
    if (line.empty()) {
      flush();
    } else {
      record += line + "\n";
    }
  }
  flush();
  slapd->Add(ldif);
  return slapd;
}

}  // namespace nim::test

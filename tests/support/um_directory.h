#pragma once
// A private slapd serving the messaging directory of sim/um_system: its
// schema, the suffix "o=um" (root DN cn=admin,o=um, password "secret") and
// the seed (subscriber and class-of-service roots, the two sequence-number
// entries).

#include <memory>
#include <string>
#include <vector>

#include "support/slapd.h"

namespace nim::test {

inline constexpr char kUmSuffix[] = "o=um";
inline constexpr char kUmRootDn[] = "cn=admin,o=um";
inline constexpr char kUmRootPassword[] = "secret";
inline constexpr char kUmSubscriberRoot[] = "ou=subscribers,o=um";
inline constexpr char kUmCosRoot[] = "ou=cos,o=um";
inline constexpr char kUmSubscriberSequenceDn[] =
    "netid=0,ou=localhost,ou=messageserver,ou=Messaging,ou=Applications,o=um";
inline constexpr char kUmCosSequenceDn[] =
    "sysid=profile,ou=localhost,ou=messageserver,ou=Messaging,ou=Applications,o=um";

struct UmDirectoryOptions {
  bool tls = false;
  // slapd.conf "access" lines; the default lets everyone read.
  std::vector<std::string> acls;
  // Further schema files, loaded before the messaging directory's own.
  std::vector<std::string> extra_schemas;
};

std::unique_ptr<Slapd> UmDirectory(const UmDirectoryOptions& options = {});

// The folder with um.schema and seed.ldif.
std::string UmSystemFolder();

}  // namespace nim::test

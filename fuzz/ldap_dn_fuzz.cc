// DNs arrive in changes from other stores and in trigger messages: the
// splitting, joining and leading-attribute reading must hold for any text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/ldap_dn.h"

using namespace nim::ldap;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dn(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> rdns;
  if (CCLDAP::SplitDn(dn, &rdns)) {
    // What we join must parse again into the same RDNs.
    std::vector<std::string> again;
    if (!CCLDAP::SplitDn(CCLDAP::JoinRdns(rdns, 0), &again) || again != rdns) std::abort();
  }
  std::string parent;
  if (CCLDAP::ParentDn(dn, &parent) && rdns.size() < 2) std::abort();
  std::string type;
  std::string value;
  if (CCLDAP::LeadingAttribute(dn, &type, &value) && type.empty()) std::abort();
  return 0;
}

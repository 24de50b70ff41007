#pragma once
// DNs taken apart with the directory library's own parser, so escaped
// commas ("cn=Smith\, John"), quoted values and blanks around "=" are read
// as the directory reads them rather than cut at the first comma.

#include <string>
#include <vector>

namespace nim::ldap::CCLDAP {

// The RDNs of dn, leftmost first, each in the library's string form; false
// for a text that is not a DN (an empty DN has no RDNs and is valid).
bool SplitDn(const std::string& dn, std::vector<std::string>* rdns);

// RDNs from `first` to the end joined with ",".
std::string JoinRdns(const std::vector<std::string>& rdns, size_t first);

// The DN without its leftmost RDN; false when dn is not a DN or has fewer
// than two RDNs.
bool ParentDn(const std::string& dn, std::string* parent);

// Whether two texts name the same entry: both DNs, equal once normalised
// (spacing, escapes and letter case aside).
bool SameDn(const std::string& a, const std::string& b);

// Attribute type and (unescaped) value of the first element of the leftmost
// RDN; false when dn is not a DN or is empty.
bool LeadingAttribute(const std::string& dn, std::string* type, std::string* value);

}  // namespace nim::ldap::CCLDAP

namespace nim::ldap::CCLDAP {

// value escaped for use as an attribute value in a DN string.
std::string EscapeDnValue(const std::string& value);

}  // namespace nim::ldap::CCLDAP

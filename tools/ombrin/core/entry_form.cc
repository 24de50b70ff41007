/*
 * Turns attribute values and DNs into the rows and texts the entry dialogs edit, and back again,
 * without using a connection. ReadRow builds on PlainRow or AttributeRow and then records what was
 * read, asking IsEditableText whether the value counts as binary. SplitEntryName and BuildEntryDn
 * are counterparts: one takes a DN apart and unescapes its value, the other escapes the value and
 * joins the parts.
 */
#include "entry_form.h"

#include <cerrno>
#include <cstdlib>

#include "client/ldap_dn.h"
#include "text/ascii_case.h"
#include "text/utf8.h"

namespace nim::ombrin {

DetailRow PlainRow(const std::string& value, const std::string& name, const std::string& attribute) {
  DetailRow row;
  row.value = value;
  row.name = name;
  row.attribute = attribute;
  return row;
}

DetailRow AttributeRow(const std::string& attribute, const std::string& value) {
  DetailRow row;
  row.value = value;
  row.attribute = attribute;
  row.name = attribute == "uid" ? kUidShownName : attribute;
  return row;
}

DetailRow ReadRow(const std::string& attribute, const std::string& value) {
  DetailRow row = attribute.empty() ? PlainRow(value) : AttributeRow(attribute, value);
  row.read = true;
  row.original = value;
  row.binary = value != kNoAttr && !IsEditableText(value);
  return row;
}

bool IsEditableText(const std::string& value) {
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  const auto* end = p + value.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
      ++p;
      continue;
    }
    unsigned int code = 0;
    const size_t length = text::DecodeUtf8Sequence(p, end, &code);
    // A length of 0 means a malformed sequence; leaving here also keeps the loop from standing
    // still.
    if (length == 0) return false;
    // C1 control characters do not display either.
    if (code >= 0x80 && code < 0xa0) return false;
    p += length;
  }
  return true;
}

bool SplitEntryName(const std::string& dn, SplitEntryDn* split) {
  if (dn.find('=') == std::string::npos) return false;
  std::vector<std::string> rdns;
  if (!ldap::CCLDAP::SplitDn(dn, &rdns) || rdns.empty()) return false;
  if (!ldap::CCLDAP::LeadingAttribute(dn, &split->attribute, &split->value)) return false;
  // Joins from the second RDN on: "uid=a,ou=b,o=c" gives the parent "ou=b,o=c".
  split->parent = ldap::CCLDAP::JoinRdns(rdns, 1);
  return true;
}

std::string BuildEntryDn(const std::string& attribute, const std::string& value, const std::string& parent) {
  std::string dn = attribute + "=" + ldap::CCLDAP::EscapeDnValue(value);
  if (!parent.empty()) dn += "," + parent;
  return dn;
}

bool SameDn(const std::string& a, const std::string& b) {
  std::vector<std::string> left;
  std::vector<std::string> right;
  // One text that does not parse is enough to compare both as plain text.
  if (!ldap::CCLDAP::SplitDn(a, &left) || !ldap::CCLDAP::SplitDn(b, &right)) return text::IEquals(a, b);
  if (left.size() != right.size()) return false;
  for (size_t i = 0; i < left.size(); ++i) {
    if (!text::IEquals(left[i], right[i])) return false;
  }
  return true;
}

bool ReadDecimal(const std::string& text, long* number) {
  // Eighteen digits stay below the 64-bit limit of about 9.2e18. Leading zeros count towards the
  // 18. Where long has 32 bits, the errno check below catches the overflow.
  if (text.empty() || text.size() > 18) return false;
  for (char c : text) {
    // Also refuses the signs and leading blanks that strtol would accept.
    if (c < '0' || c > '9') return false;
  }
  errno = 0;
  *number = std::strtol(text.c_str(), nullptr, 10);
  return errno == 0;
}

}  // namespace nim::ombrin

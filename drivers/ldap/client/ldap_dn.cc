#include "client/ldap_dn.h"

#include <ldap.h>

#include <cctype>

namespace nim::ldap::CCLDAP {
namespace {

// Owns a parsed DN.
class ParsedDn {
 public:
  explicit ParsedDn(const std::string& text) {
    ok_ = ldap_str2dn(text.c_str(), &dn_, LDAP_DN_FORMAT_LDAP) == LDAP_SUCCESS;
  }
  ~ParsedDn() {
    if (dn_) ldap_dnfree(dn_);
  }
  ParsedDn(const ParsedDn&) = delete;
  ParsedDn& operator=(const ParsedDn&) = delete;
  bool ok() const { return ok_; }
  LDAPDN get() const { return dn_; }

 private:
  LDAPDN dn_ = nullptr;
  bool ok_ = false;
};

// The RDNs of a DN, each in LDAPv3 string form.
bool SplitOnce(const std::string& dn, std::vector<std::string>* rdns) {
  rdns->clear();
  ParsedDn parsed(dn);
  if (!parsed.ok()) return false;
  for (size_t i = 0; parsed.get() && parsed.get()[i]; ++i) {
    char* text = nullptr;
    if (ldap_rdn2str(parsed.get()[i], &text, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS || !text) {
      rdns->clear();
      return false;
    }
    rdns->emplace_back(text);
    ldap_memfree(text);
  }
  return true;
}

}  // namespace

bool SplitDn(const std::string& dn, std::vector<std::string>* rdns) {
  if (!SplitOnce(dn, rdns)) return false;
  // The lenient parser accepts texts (old-style values, a "#" that starts no
  // encoded value) whose rewritten form names another entry; a parent or
  // path built from such RDNs would be wrong, so the DN counts as malformed.
  std::vector<std::string> again;
  if (!SplitOnce(JoinRdns(*rdns, 0), &again) || again != *rdns) {
    rdns->clear();
    return false;
  }
  return true;
}

std::string JoinRdns(const std::vector<std::string>& rdns, size_t first) {
  std::string out;
  for (size_t i = first; i < rdns.size(); ++i) {
    if (!out.empty()) out += ',';
    out += rdns[i];
  }
  return out;
}

bool ParentDn(const std::string& dn, std::string* parent) {
  std::vector<std::string> rdns;
  if (!SplitDn(dn, &rdns) || rdns.size() < 2) return false;
  *parent = JoinRdns(rdns, 1);
  return true;
}

bool LeadingAttribute(const std::string& dn, std::string* type, std::string* value) {
  ParsedDn parsed(dn);
  if (!parsed.ok() || !parsed.get() || !parsed.get()[0] || !parsed.get()[0][0]) return false;
  const LDAPAVA* ava = parsed.get()[0][0];
  type->assign(ava->la_attr.bv_val, ava->la_attr.bv_len);
  value->assign(ava->la_value.bv_val, ava->la_value.bv_len);
  return true;
}

}  // namespace nim::ldap::CCLDAP

namespace nim::ldap::CCLDAP {

std::string EscapeDnValue(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    const bool edge_blank = c == ' ' && (i == 0 || i + 1 == value.size());
    const unsigned char u = static_cast<unsigned char>(c);
    // Control characters as hex pairs: the parser drops blanks of any kind
    // around a value, and NUL would end it.
    if (u < 0x20 || u == 0x7F) {
      static const char kHex[] = "0123456789ABCDEF";
      out += '\\';
      out += kHex[u >> 4];
      out += kHex[u & 0x0F];
      continue;
    }
    if (edge_blank || (c == '#' && i == 0) || c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' ||
        c == '>' || c == ';' || c == '=') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

bool SameDn(const std::string& a, const std::string& b) {
  std::vector<std::string> left;
  std::vector<std::string> right;
  if (!SplitDn(a, &left) || !SplitDn(b, &right) || left.size() != right.size()) return false;
  for (size_t i = 0; i < left.size(); ++i) {
    if (left[i].size() != right[i].size()) return false;
    for (size_t j = 0; j < left[i].size(); ++j) {
      if (std::tolower(static_cast<unsigned char>(left[i][j])) != std::tolower(static_cast<unsigned char>(right[i][j]))) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace nim::ldap::CCLDAP

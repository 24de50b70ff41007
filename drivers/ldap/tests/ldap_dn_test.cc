/*
 * Checks how DN strings are split into RDNs, joined again, and read for their parent and leading
 * attribute. One test runs a table of well-formed and malformed names through three functions; the
 * other follows escaped characters through a split and a join.
 */
#include "client/ldap_dn.h"

#include <gtest/gtest.h>

using namespace nim::ldap;

namespace nim::ldap::CCLDAP {
namespace {

TEST(DnTest, PartsAreFoundByTheDirectoryParser) {
  struct Case {
    const char* dn;
    bool valid;
    const char* parent;  // null: none
    const char* type;
    const char* value;
  } cases[] = {
      {"cn=u1,ou=a,o=test", true, "ou=a,o=test", "cn", "u1"},
      {"cn=Smith\\, John,ou=a,o=test", true, "ou=a,o=test", "cn", "Smith, John"},
      {"cn = Jones , ou = a , o = test", true, "ou=a,o=test", "cn", "Jones"},
      {"CN=\"Quoted, Name\",O=test", true, "O=test", "CN", "Quoted, Name"},
      {"o=test", true, nullptr, "o", "test"},
      {"no equals sign", false, nullptr, nullptr, nullptr},
      {"cn=a,,o=test", false, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    std::vector<std::string> rdns;
    EXPECT_EQ(c.valid, SplitDn(c.dn, &rdns)) << c.dn;
    std::string parent;
    // Validity alone doesn't decide this: "o=test" splits well but has no parent.
    EXPECT_EQ(c.parent != nullptr, ParentDn(c.dn, &parent)) << c.dn;
    if (c.parent) {
      EXPECT_EQ(c.parent, parent) << c.dn;
    }
    std::string type;
    std::string value;
    EXPECT_EQ(c.type != nullptr, LeadingAttribute(c.dn, &type, &value)) << c.dn;
    if (c.type) {
      EXPECT_EQ(c.type, type) << c.dn;
      EXPECT_EQ(c.value, value) << c.dn;
    }
  }
}

TEST(DnTest, EscapedRdnsSurviveSplittingAndJoining) {
  std::vector<std::string> rdns;
  ASSERT_TRUE(SplitDn("cn=Smith\\, John,ou=a\\+b,o=test", &rdns));
  ASSERT_EQ(3u, rdns.size());
  // The RDN comes back re-escaped in hex, not as a slice of the input: "\," becomes "\2C".
  EXPECT_EQ("cn=Smith\\2C John", rdns[0]);
  EXPECT_EQ("ou=a\\2Bb,o=test", JoinRdns(rdns, 1));
  std::string type;
  std::string value;
  ASSERT_TRUE(LeadingAttribute(JoinRdns(rdns, 0), &type, &value));
  EXPECT_EQ("Smith, John", value);
  // rdns still holds three entries here, so this also shows that a split replaces old contents.
  EXPECT_TRUE(SplitDn("", &rdns));
  EXPECT_TRUE(rdns.empty());
}

}  // namespace
}  // namespace nim::ldap::CCLDAP

/*
 * Runs one directory server through an add, a search and a restart, then repeats the search to
 * show that the entry was kept.
 */
#include <gtest/gtest.h>

#include "support/slapd.h"

namespace {

TEST(SlapdFixtureTest, ServesAddSearchAndSurvivesRestart) {
  nim::test::Slapd slapd;
  slapd.Add("dn: cn=Ann,dc=example,dc=com\nobjectClass: inetOrgPerson\ncn: Ann\nsn: Lee\n");
  EXPECT_NE(slapd.Search("dc=example,dc=com", "(cn=Ann)").find("sn: Lee"), std::string::npos);
  slapd.Stop();
  slapd.Start();
  EXPECT_NE(slapd.Search("dc=example,dc=com", "(cn=Ann)").find("sn: Lee"), std::string::npos);
  // This entry lies outside the suffix used above, and Add must report the refusal by throwing.
  EXPECT_THROW(slapd.Add("dn: cn=Bad,dc=nowhere\nobjectClass: person\ncn: Bad\nsn: B\n"), std::runtime_error);
}

}  // namespace

/*
 * Checks the directory fixture over TLS, then the proxy in front of a plain one, judging both by
 * the exit codes of ldapsearch processes.
 */
#include "support/tcp_proxy.h"

#include <gtest/gtest.h>

#include "support/slapd.h"

namespace {

TEST(SlapdFixtureTest, ServesLdapsWithItsCa) {
  nim::test::Slapd::Options opts;
  opts.tls = true;
  nim::test::Slapd slapd(opts);
  nim::test::ChildProcess ok({"ldapsearch", "-x", "-LLL", "-H", slapd.TlsUrl(), "-b",
                              "dc=example,dc=com", "-s", "base"},
                             {"LDAPTLS_CACERT=" + slapd.CaFile()});
  EXPECT_EQ(ok.Wait(std::chrono::seconds(20)), 0) << ok.Output();
  // The same query with another CA file, so the failure points at the certificate check and not at
  // the query.
  nim::test::ChildProcess bad({"ldapsearch", "-x", "-LLL", "-H", slapd.TlsUrl(), "-b",
                               "dc=example,dc=com", "-s", "base"},
                              {"LDAPTLS_CACERT=" + slapd.OtherCaFile()});
  EXPECT_NE(bad.Wait(std::chrono::seconds(20)), 0);
}

TEST(TcpProxyTest, RelaysAndRefuses) {
  nim::test::Slapd slapd;
  nim::test::TcpProxy proxy(slapd.port());
  const std::string url = "ldap://127.0.0.1:" + std::to_string(proxy.port()) + "/";
  auto search = [&] {
    nim::test::ChildProcess p({"ldapsearch", "-x", "-LLL", "-H", url, "-b", "dc=example,dc=com", "-s", "base"});
    return p.Wait(std::chrono::seconds(20));
  };
  EXPECT_EQ(search(), 0);
  proxy.SetRefuse(true);
  EXPECT_NE(search(), 0);
  proxy.SetRefuse(false);
  proxy.CutConnections();
  EXPECT_EQ(search(), 0);
  // Three searches, one connection each: the refused one counts too, since the proxy counts on
  // accept, before it refuses.
  EXPECT_EQ(proxy.accepted(), 3);
}

}  // namespace

/*
 * Exercises the directory connection against local servers: binding with and without TLS, refused
 * certificates and passwords, unreachable hosts, rebinding after a cut, and the mapping of result
 * codes. The connection tests share one server, while the echo test at the end starts its own.
 * Many checks read the recorded messages as well as the returned values, because the messages show
 * how far a connection attempt got.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "client/ccldap_connection.h"
#include "client/ldap_result_code.h"
#include "ldap_test_support.h"
#include "support/free_port.h"
#include "support/tcp_proxy.h"
#include "support/temp_dir.h"

using namespace nim::ldap;

namespace nim::test {
namespace {

using CCLDAP::Connection;

// Probing by a TCP connect keeps these tests independent of whether the machine permits or answers
// pings.
nim::net::ReachabilityOptions QuickTcpCheck() {
  nim::net::ReachabilityOptions options;
  options.mode = nim::net::ReachabilityMode::kTcp;
  options.connect_timeout = std::chrono::milliseconds(500);
  return options;
}

std::unique_ptr<Connection> MakeConnection(int port, bool ssl = false, const std::string& ca = "",
                                           const std::string& host = "127.0.0.1") {
  auto c = std::make_unique<Connection>(host, ssl, ca, 5000, port);
  c->SetReachability(QuickTcpCheck());
  return c;
}

// The server is started once for the suite, so a test that changed its state would affect the ones
// after it. messages_ belongs to the fixture object, which the framework creates anew for each
// test, so every test starts with an empty record.
class ConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { slapd_ = new Slapd(DirectoryOptions(/*tls=*/true)); }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }
  const std::string& RootDn() const { return slapd_->options().root_dn; }
  const std::string& Password() const { return slapd_->options().root_password; }

  static Slapd* slapd_;
  MessageRecord messages_;
};
Slapd* ConnectionTest::slapd_ = nullptr;

TEST_F(ConnectionTest, PlainAndTlsConnectionsBind) {
  auto plain = MakeConnection(slapd_->port());
  ASSERT_TRUE(plain->Connect(RootDn(), Password(), 3)) << messages_.All();
  EXPECT_TRUE(plain->IsConnected());
  EXPECT_NE(nullptr, plain->GetHandle());
  EXPECT_TRUE(messages_.Contains("NOT using SSL"));

  auto tls = MakeConnection(slapd_->tls_port(), true, slapd_->CaFile());
  ASSERT_TRUE(tls->Connect(RootDn(), Password(), 3)) << messages_.All();
  EXPECT_TRUE(messages_.Contains("** DOREZ connection to LDAP will use SSL **"));
  // Handle and flag are checked separately because they can differ: after a rebind there is a
  // handle while the flag is still false.
  EXPECT_TRUE(tls->Disconnect());
  EXPECT_EQ(nullptr, tls->GetHandle());
  EXPECT_FALSE(tls->IsConnected());
}

TEST_F(ConnectionTest, RefusedCertificatesFailBeforeAnyHandleIsKept) {
  // A CA that did not issue the server's certificate fails the handshake.
  auto wrong_ca = MakeConnection(slapd_->tls_port(), true, slapd_->OtherCaFile());
  EXPECT_FALSE(wrong_ca->Connect(RootDn(), Password(), 3));
  EXPECT_EQ(nullptr, wrong_ca->GetHandle());
  EXPECT_FALSE(wrong_ca->IsConnected());

  // A file the library cannot read as certificates fails before connecting.
  TempDir dir("ca");
  const std::string garbage = dir.Write("garbage.pem", "not a certificate\n");
  for (const std::string& file : {garbage, dir.File("missing.pem")}) {
    // Without this, the message from the first file would satisfy the check for the second.
    messages_.Clear();
    auto bad = MakeConnection(slapd_->tls_port(), true, file);
    EXPECT_FALSE(bad->Connect(RootDn(), Password(), 3)) << file;
    EXPECT_TRUE(messages_.Contains("ldapssl_add_trusted_cert error ")) << messages_.All();
    EXPECT_EQ(nullptr, bad->GetHandle());
  }
}

TEST_F(ConnectionTest, WrongPasswordAnswersFalseWithTheLibraryText) {
  auto c = MakeConnection(slapd_->port());
  EXPECT_FALSE(c->Connect(RootDn(), "wrong", 3));
  EXPECT_FALSE(c->IsConnected());
  EXPECT_EQ(nullptr, c->GetHandle());
  EXPECT_TRUE(messages_.Contains("Invalid credentials")) << messages_.All();
  // The check searches for the password itself, so the password used here must be a word that no
  // expected message contains.
  EXPECT_FALSE(messages_.Contains("wrong")) << "the password must not reach a message";
}

TEST_F(ConnectionTest, UnreachableOrUnknownHostsAreNotConnected) {
  auto closed = MakeConnection(FreeLoopbackPort());
  EXPECT_FALSE(closed->Connect(RootDn(), Password(), 3));
  EXPECT_FALSE(messages_.Contains("NOT using SSL")) << "no handle may be opened for an unreachable host";

  // The .invalid domain is reserved and never resolves, so this fails at the name lookup and not
  // at the connect, even though the port is a working one.
  auto unknown = MakeConnection(slapd_->port(), false, "", "no-such-host.invalid");
  EXPECT_FALSE(unknown->Connect(RootDn(), Password(), 3));
  EXPECT_TRUE(messages_.Contains("Error retrieving host address information"));
}

TEST_F(ConnectionTest, WithTheCheckOffOnlyTheLibraryDecides) {
  auto c = std::make_unique<Connection>("127.0.0.1", false, "", 5000, slapd_->port());
  nim::net::ReachabilityOptions off;
  off.mode = nim::net::ReachabilityMode::kOff;
  c->SetReachability(off);
  EXPECT_TRUE(c->Connect(RootDn(), Password(), 3));
  // With the check off, the liveness test too has to succeed without a probe.
  EXPECT_TRUE(c->IsAlive());
}

TEST_F(ConnectionTest, RebindOpensAFreshHandleAndLeavesTheFlagToIsAlive) {
  // The proxy lets the test break the connection without stopping the server that the other tests
  // share.
  TcpProxy proxy(slapd_->port());
  auto c = MakeConnection(proxy.port());
  ASSERT_TRUE(c->Connect(RootDn(), Password(), 3));
  proxy.CutConnections();
  ASSERT_TRUE(c->Rebind()) << messages_.All();
  // A successful rebind yields a usable handle but leaves the flag false; the IsAlive() call below
  // is what sets it to true.
  EXPECT_FALSE(c->IsConnected());
  EXPECT_NE(nullptr, c->GetHandle());
  EXPECT_TRUE(c->IsAlive());
  EXPECT_TRUE(c->IsConnected());
  // A second rebind releases the handle of the first although the flag was
  // false in between (the sanitizer's leak check sees a forgotten handle).
  ASSERT_TRUE(c->Rebind());
  // Cut connections alone do not make a rebind fail, as shown above; refusing new ones does. The
  // failed attempt must leave no handle behind.
  proxy.SetRefuse(true);
  proxy.CutConnections();
  EXPECT_FALSE(c->Rebind());
  EXPECT_EQ(nullptr, c->GetHandle());
}

// Library codes from -1 to -17 map to 80 minus the code: -5 gives 85 and -17 gives 97. Codes
// outside that range pass through unchanged, as 32, -18 and 81 do.
TEST(ResultCodeTest, ClientCodesOfTheLibraryMapToTheClassicNumbers) {
  struct Case {
    int library;
    int portable;
  } cases[] = {{0, 0}, {32, 32}, {-1, 81}, {-5, 85}, {-11, 91}, {-17, 97}, {-18, -18}, {81, 81}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.portable, CCLDAP::PortableResultCode(c.library)) << c.library;
    // The way back is checked only for codes that were really mapped. Case 81 has to be left out:
    // it stays 81 going forward, but 81 goes back to -1.
    if (c.library < 0 && c.library >= -17) {
      EXPECT_EQ(c.library, CCLDAP::LibraryResultCode(c.portable));
    }
  }
  // The test for a lost connection takes the mapped numbers, here 81 and 91, so the library codes
  // are converted first.
  EXPECT_TRUE(CCLDAP::IsConnectionLost(CCLDAP::PortableResultCode(-1)));
  EXPECT_TRUE(CCLDAP::IsConnectionLost(CCLDAP::PortableResultCode(-11)));
  // The text lookup accepts either form of a code, so -1 and 81 must give the same words.
  EXPECT_EQ(CCLDAP::ResultCodeText(-1), CCLDAP::ResultCodeText(81));
  EXPECT_NE(std::string::npos, CCLDAP::ResultCodeText(81).find("contact"));
}

}  // namespace
}  // namespace nim::test

namespace nim::test {
namespace {

TEST(ReachabilityFallbackTest, AHostWithoutEchoRepliesIsCheckedByConnectingFromThenOn) {
  Slapd slapd(DirectoryOptions());
  MessageRecord messages;
  // Where ping sockets are not permitted (as in most containers) the echo
  // fails as it does for a host that drops ICMP, while the LDAP port accepts.
  auto c = std::make_unique<CCLDAP::Connection>("127.0.0.1", false, "", 5000, slapd.port());
  nim::net::ReachabilityOptions options;
  // The mode is left at its default, so the echo is tried first; one short attempt keeps the wait
  // small where no reply comes.
  options.echo_attempts = 1;
  options.echo_timeout = std::chrono::milliseconds(50);
  options.connect_timeout = std::chrono::milliseconds(500);
  c->SetReachability(options);
  ASSERT_TRUE(c->Connect(slapd.options().root_dn, slapd.options().root_password, 3)) << messages.All();
  // Noted before the liveness checks, so it tells how the connect itself found the host.
  const bool echo_answered = !messages.Contains("No echo reply");
  EXPECT_TRUE(c->IsAlive());
  EXPECT_TRUE(c->IsAlive());
  // Whether or not echoes work here, the fallback was announced at most once.
  EXPECT_LE(messages.Count("No echo reply"), 1);
  // Skipping comes last, so the checks above have run in either case; the skip only reports that
  // the fallback was not exercised on this machine.
  if (echo_answered) GTEST_SKIP() << "this machine answers echoes on loopback";
}

}  // namespace
}  // namespace nim::test

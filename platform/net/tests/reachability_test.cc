/*
 * Checks mode parsing, IPv4 resolving, TCP connects, ICMP echo and the reachability decision that
 * combines them, using loopback sockets. Listener supplies a port that accepts connections, and
 * FreeLoopbackPort one where nothing is expected to listen. The cases share no sockets; each
 * builds what it needs.
 */
#include "net/reachability.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/free_port.h"

namespace nim::net {
namespace {

using std::chrono::milliseconds;

// Network byte order, the form sin_addr takes and the one the resolved addresses are compared in.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// A listening socket on a free loopback port, closed on destruction.
class Listener {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back. Nothing
  // calls accept: the kernel completes connections from the listen backlog, which is enough for a
  // connect to succeed.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = kLoopback;
    EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    EXPECT_EQ(0, ::listen(fd_, 4));
    socklen_t len = sizeof sa;
    EXPECT_EQ(0, ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len));
    port_ = ntohs(sa.sin_port);
  }
  ~Listener() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(ReachabilityTest, ModesParseInAnyCase) {
  struct Case {
    const char* text;
    bool ok;
    ReachabilityMode mode;
  } cases[] = {{"icmp", true, ReachabilityMode::kIcmpThenTcp},
               {"TCP", true, ReachabilityMode::kTcp},
               {"Off", true, ReachabilityMode::kOff},
               {"", false, ReachabilityMode::kIcmpThenTcp},
               {"ping", false, ReachabilityMode::kIcmpThenTcp}};
  for (const auto& c : cases) {
    // Starts at the value the rejected rows expect, so for "" and "ping" the check shows that a
    // failed parse does not switch the mode.
    ReachabilityMode mode = ReachabilityMode::kIcmpThenTcp;
    EXPECT_EQ(c.ok, ParseReachabilityMode(c.text, &mode)) << c.text;
    EXPECT_EQ(c.mode, mode) << c.text;
  }
}

TEST(ReachabilityTest, ResolvesNamesAndRejectsUnknownHosts) {
  uint32_t address = 0;
  ASSERT_TRUE(ResolveIPv4("127.0.0.1", &address));
  EXPECT_EQ(kLoopback, address);
  ASSERT_TRUE(ResolveIPv4("localhost", &address));
  EXPECT_EQ(kLoopback, address);
  // A marker value: both failed lookups must leave the output untouched. The .invalid domain is
  // reserved and never resolves.
  address = 7;
  EXPECT_FALSE(ResolveIPv4("no-such-host.invalid", &address));
  EXPECT_FALSE(ResolveIPv4("", &address));
  EXPECT_EQ(7u, address);
}

TEST(ReachabilityTest, TcpConnectSeesOpenAndClosedPorts) {
  Listener listener;
  EXPECT_TRUE(TcpConnects(kLoopback, listener.port(), milliseconds(500)));
  const int closed = test::FreeLoopbackPort();
  EXPECT_FALSE(TcpConnects(kLoopback, static_cast<uint16_t>(closed), milliseconds(500)));
}

TEST(ReachabilityTest, EachModeDecidesAsDocumented) {
  Listener listener;
  const auto closed = static_cast<uint16_t>(test::FreeLoopbackPort());
  ReachabilityOptions options;
  options.echo_attempts = 1;
  options.echo_timeout = milliseconds(200);
  options.connect_timeout = milliseconds(500);

  // The closed port is used on purpose: with checking off, even that must count as reachable.
  options.mode = ReachabilityMode::kOff;
  EXPECT_TRUE(IsReachable(kLoopback, closed, options));

  options.mode = ReachabilityMode::kTcp;
  EXPECT_TRUE(IsReachable(kLoopback, listener.port(), options));
  EXPECT_FALSE(IsReachable(kLoopback, closed, options));

  // Whether or not this machine lets us send echo requests, a server whose
  // port accepts is reachable.
  options.mode = ReachabilityMode::kIcmpThenTcp;
  EXPECT_TRUE(IsReachable(kLoopback, listener.port(), options));
}

TEST(ReachabilityTest, LoopbackAnswersEchoWhenPingSocketsArePermitted) {
  const EchoResult result = IcmpEcho(kLoopback, 2, milliseconds(500));
  // Whether ping sockets may be opened depends on the system's group settings, so a refusal skips
  // the test instead of failing it.
  if (result == EchoResult::kUnavailable) GTEST_SKIP() << "ping sockets are not permitted for this group";
  EXPECT_EQ(EchoResult::kReply, result);
}

}  // namespace
}  // namespace nim::net

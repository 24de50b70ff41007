/*
 * Opens real loopback connections and checks the results the socket helpers give back. The first
 * test follows bytes from an accepted peer to a waiting client, the second builds a listener step
 * by step from a bare socket, and the third checks how failures become numeric codes. Each test
 * makes its own sockets and shares no state with the others.
 */
#include "net/tcp_client.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "net/ipv4_socket.h"
#include "support/free_port.h"

namespace nim::net {
namespace {

TEST(TcpClientTest, ConnectsWithinItsTimeAndSeesWaitingBytes) {
  // Port 0 lets the system choose a free port, and local_port tells the client which one it was.
  const ListenResult listener = ListenTcp(0, "127.0.0.1");
  ASSERT_GE(listener.fd, 0);
  const ConnectResult client = ConnectTcpWithin("127.0.0.1", listener.local_port, 2000);
  ASSERT_GE(client.fd, 0) << client.error;
  int error = 0;
  int peer_port = 0;
  std::string peer;
  const int accepted = AcceptTcp(listener.fd, &error, &peer_port, &peer);
  ASSERT_GE(accepted, 0);
  ASSERT_EQ(SendSome(accepted, "hello", 5, &error), 5);
  // The count is taken only once the bytes have arrived; a read straight after the send could
  // still find none.
  ASSERT_GT(WaitReadable(client.fd, 2000), 0);
  EXPECT_EQ(BytesWaiting(client.fd, &error), 5);
  CloseDescriptor(accepted);
  CloseDescriptor(client.fd);
  CloseDescriptor(listener.fd);
}

TEST(TcpClientTest, ASocketBoundByItsOwnerListensOnTheLoopbackPortItWasGiven) {
  int error = 0;
  const int listener = NewTcpSocket(&error);
  ASSERT_GE(listener, 0) << error;
  ASSERT_EQ(BindIPv4(listener, LoopbackIPv4(), 0), 0);
  ASSERT_EQ(StartListening(listener, 16), 0);
  uint32_t address = 0;
  int port = 0;
  ASSERT_EQ(SocketLocalAddress(listener, &address, &port), 0);
  EXPECT_EQ(address, LoopbackIPv4());
  ASSERT_GT(port, 0);
  // Connections complete while nobody accepts them.
  const ConnectResult client = ConnectTcpWithin("127.0.0.1", port, 2000);
  EXPECT_GE(client.fd, 0) << client.error;
  CloseDescriptor(client.fd);
  CloseDescriptor(listener);
  // The error number is the return value itself, so 0 means success.
  EXPECT_EQ(StartListening(-1, 16), EBADF);
}

TEST(TcpClientTest, FailuresKeepTheirSocketCodes) {
  const ConnectResult refused = ConnectTcpWithin("127.0.0.1", nim::test::FreeLoopbackPort(), 2000);
  EXPECT_EQ(refused.fd, -1);
  EXPECT_EQ(SocketErrorCode(refused.error), 10061);
  // The .invalid domain is reserved and never resolves, so this fails before a connection is
  // tried.
  const ConnectResult unknown = ConnectTcpWithin("no-such-host.invalid", 23, 2000);
  EXPECT_TRUE(unknown.unresolved);
  EXPECT_EQ(SocketErrorCode(unknown.error), 10049);
  struct Case {
    int error;
    int code;
  };
  for (const Case& c : {Case{0, 0}, Case{ECONNRESET, 10054}, Case{ETIMEDOUT, 10060}, Case{ENETDOWN, 10050},
                        Case{ECONNABORTED, 10053}, Case{EPIPE, 10058}, Case{EMSGSIZE, 10040}}) {
    EXPECT_EQ(SocketErrorCode(c.error), c.code) << c.error;
  }
}

}  // namespace
}  // namespace nim::net

#include "net/connection_cut.h"

#include <gtest/gtest.h>

#include <string>

#include "net/tcp.h"

namespace nim::net {
namespace {

// A connection whose peer never answers, cut by naming the peer: a read
// waiting on it ends at once with the connection closed; a connection to
// another peer is left alone.
TEST(ConnectionCutTest, CutsOnlyTheConnectionsToThePeersNamed) {
  const ListenResult silent = ListenTcp(0, "127.0.0.1");
  const ListenResult other = ListenTcp(0, "127.0.0.1");
  ASSERT_GE(silent.fd, 0);
  ASSERT_GE(other.fd, 0);
  const ConnectResult to_silent = ConnectTcp("127.0.0.1", silent.local_port);
  const ConnectResult to_other = ConnectTcp("127.0.0.1", other.local_port);
  ASSERT_GE(to_silent.fd, 0);
  ASSERT_GE(to_other.fd, 0);

  EXPECT_EQ(CutConnectionsTo({"127.0.0.1:" + std::to_string(silent.local_port), "no-such-endpoint"}), 1u);
  ASSERT_GT(WaitReadable(to_silent.fd, 2000), 0);
  char byte = 0;
  int error = 0;
  EXPECT_EQ(ReceiveSome(to_silent.fd, &byte, 1, &error), 0);
  EXPECT_EQ(WaitReadable(to_other.fd, 0), 0);

  EXPECT_EQ(CutConnectionsTo({}), 0u);
  for (const int fd : {to_silent.fd, to_other.fd, silent.fd, other.fd}) CloseDescriptor(fd);
}

}  // namespace
}  // namespace nim::net

#include "net/rpc_tcp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include "net/ipv4_socket.h"
#include "net/tcp.h"
#include "support/free_port.h"
#include "support/full_listener.h"
#include "support/scripted_rpc_server.h"

namespace nim::net {
namespace {

using Clock = std::chrono::steady_clock;
using test::ScriptedRpcServer;

constexpr uint32_t kProgram = 400123;
constexpr long kDeadlineMs = 1000;
// Generous: the bound is the deadline, never the time a peer chooses.
constexpr long kLateMs = 2500;

long MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

CLIENT* ClientTo(int port) {
  int error = 0;
  const int fd = NewTcpSocket(&error);
  if (fd < 0) return nullptr;
  if (ConnectIPv4(fd, LoopbackIPv4(), port, 2000) != 0) {
    close(fd);
    return nullptr;
  }
  CLIENT* client = RpcClientOnSocket(fd, LoopbackIPv4(), port, kProgram, 1);
  if (client == nullptr) close(fd);
  return client;
}

std::vector<uint8_t> Answer42(const ScriptedRpcServer::Call&) { return {0, 0, 0, 42}; }

TEST(RpcTcpTest, CallsAnswerAndTakeTheHandlesTimeOut) {
  ScriptedRpcServer server(kProgram, {1});
  ASSERT_TRUE(server.Start());
  server.SetResultMaker(Answer42);
  CLIENT* client = ClientTo(server.port());
  ASSERT_NE(client, nullptr);
  SetRpcCallTimeout(client, 1500);
  timeval read_back{};
  ASSERT_TRUE(clnt_control(client, CLGET_TIMEOUT, reinterpret_cast<char*>(&read_back)));
  EXPECT_EQ(read_back.tv_sec, 1);
  EXPECT_EQ(read_back.tv_usec, 500000);
  for (uint32_t procedure : {3u, 4u}) {
    int value = 0;
    timeval ignored{60, 0};
    ASSERT_EQ(clnt_call(client, procedure, reinterpret_cast<xdrproc_t>(xdr_void), nullptr,
                        reinterpret_cast<xdrproc_t>(xdr_int), reinterpret_cast<caddr_t>(&value), ignored),
              RPC_SUCCESS);
    EXPECT_EQ(value, 42);
  }
  ASSERT_EQ(server.Calls().size(), 2u);
  EXPECT_EQ(server.Calls()[1].procedure, 4u);
  // A version the server lacks is refused with the version mismatch.
  uint32_t version = 7;
  ASSERT_TRUE(clnt_control(client, CLSET_VERS, reinterpret_cast<char*>(&version)));
  int value = 0;
  const timeval second{1, 0};
  EXPECT_EQ(clnt_call(client, 1, reinterpret_cast<xdrproc_t>(xdr_void), nullptr, reinterpret_cast<xdrproc_t>(xdr_int),
                      reinterpret_cast<caddr_t>(&value), second),
            RPC_PROGVERSMISMATCH);
  clnt_destroy(client);
}

// A peer that drips its reply, one that keeps answering with another
// transaction id, and one that never answers: each call ends at the one
// deadline of the call, however long the peer would go on.
TEST(RpcTcpTest, OneDeadlineBoundsTheWholeCall) {
  struct Case {
    const char* name;
    ScriptedRpcServer::Answer answer;
    int pace_ms;
  } cases[] = {
      {"drip", ScriptedRpcServer::Answer::Drip, 100},  // about 4 s for the whole reply
      {"wrong id", ScriptedRpcServer::Answer::WrongId, 200},
      {"silent", ScriptedRpcServer::Answer::Silent, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRpcServer server(kProgram, {1});
    ASSERT_TRUE(server.Start());
    server.SetResultMaker(Answer42);
    server.SetAnswer(c.answer);
    server.SetPace(c.pace_ms);
    CLIENT* client = ClientTo(server.port());
    ASSERT_NE(client, nullptr);
    SetRpcCallTimeout(client, kDeadlineMs);
    int value = 0;
    const auto start = Clock::now();
    const timeval minute{60, 0};
    const clnt_stat status = clnt_call(client, 1, reinterpret_cast<xdrproc_t>(xdr_void), nullptr,
                                       reinterpret_cast<xdrproc_t>(xdr_int), reinterpret_cast<caddr_t>(&value), minute);
    const long took = MillisecondsSince(start);
    EXPECT_EQ(status, RPC_TIMEDOUT);
    EXPECT_GE(took, kDeadlineMs - 50);
    EXPECT_LT(took, kLateMs);
    EXPECT_EQ(value, 0);
    clnt_destroy(client);
  }
}

TEST(RpcTcpTest, ConnectAndPortMapperAreBoundedWhenThePeerNeverAccepts) {
  test::FullListener full;
  ASSERT_NE(full.port(), 0);
  {
    int error = 0;
    const int fd = NewTcpSocket(&error);
    ASSERT_GE(fd, 0);
    const auto start = Clock::now();
    EXPECT_EQ(ConnectIPv4(fd, LoopbackIPv4(), full.port(), kDeadlineMs), ETIMEDOUT);
    const long took = MillisecondsSince(start);
    EXPECT_GE(took, kDeadlineMs - 50);
    EXPECT_LT(took, kLateMs);
    close(fd);
  }
  {
    const auto start = Clock::now();
    const PortLookup lookup = PortMapperGetPort(LoopbackIPv4(), full.port(), kProgram, 1, kDeadlineMs);
    EXPECT_FALSE(lookup.answered);
    EXPECT_LT(MillisecondsSince(start), kLateMs);
  }
  // A refused connection fails at once with its own error.
  int error = 0;
  const int fd = NewTcpSocket(&error);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ConnectIPv4(fd, LoopbackIPv4(), test::FreeLoopbackPort(), kDeadlineMs), ECONNREFUSED);
  close(fd);
}

TEST(RpcTcpTest, PortMapperAnswersThePort) {
  ScriptedRpcServer mapper(100000, {2});
  ASSERT_TRUE(mapper.Start());
  mapper.SetResultMaker([](const ScriptedRpcServer::Call&) { return std::vector<uint8_t>{0, 0, 0x1f, 0x90}; });
  const PortLookup lookup = PortMapperGetPort(LoopbackIPv4(), mapper.port(), kProgram, 1, kDeadlineMs);
  EXPECT_TRUE(lookup.answered);
  EXPECT_EQ(lookup.port, 8080);
  ASSERT_EQ(mapper.Calls().size(), 1u);
  EXPECT_EQ(mapper.Calls()[0].procedure, 3u);  // GETPORT
}

}  // namespace
}  // namespace nim::net

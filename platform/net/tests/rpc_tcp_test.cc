#include "net/rpc_tcp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "net/ipv4_socket.h"
#include "net/tcp.h"
#include "support/free_port.h"
#include "support/full_listener.h"
#include "support/scripted_rpc_server.h"
#include "net/tests/record_peer.h"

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

const xdrproc_t kNoArguments = reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));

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
    ASSERT_EQ(clnt_call(client, procedure, kNoArguments, nullptr,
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
  EXPECT_EQ(clnt_call(client, 1, kNoArguments, nullptr, reinterpret_cast<xdrproc_t>(xdr_int),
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
    const clnt_stat status = clnt_call(client, 1, kNoArguments, nullptr,
                                       reinterpret_cast<xdrproc_t>(xdr_int), reinterpret_cast<caddr_t>(&value), minute);
    const long took = MillisecondsSince(start);
    EXPECT_EQ(status, RPC_TIMEDOUT);
    EXPECT_GE(took, kDeadlineMs - 50);
    EXPECT_LT(took, kLateMs);
    EXPECT_EQ(value, 0);
    clnt_destroy(client);
  }
}

// One call answered 42 on the handle: its status and how long it took.
struct Outcome {
  clnt_stat status = RPC_FAILED;
  int value = 0;
  long took_ms = 0;
};

Outcome CallOnce(CLIENT* client) {
  Outcome outcome;
  const auto start = Clock::now();
  const timeval minute{60, 0};
  outcome.status = clnt_call(client, 1, kNoArguments, nullptr, reinterpret_cast<xdrproc_t>(xdr_int),
                             reinterpret_cast<caddr_t>(&outcome.value), minute);
  outcome.took_ms = MillisecondsSince(start);
  return outcome;
}

CLIENT* ClientOf(const test::RecordPeer& peer) {
  int error = 0;
  const int fd = NewTcpSocket(&error);
  if (fd < 0) return nullptr;
  if (ConnectIPv4(fd, peer.address(), peer.port(), 2000) != 0) {
    close(fd);
    return nullptr;
  }
  CLIENT* client = RpcClientOnSocket(fd, peer.address(), peer.port(), kProgram, 1);
  if (client == nullptr) {
    close(fd);
    return nullptr;
  }
  SetRpcCallTimeout(client, kDeadlineMs);
  return client;
}

using Pieces = std::vector<test::RecordPeer::Piece>;
using test::RecordPeer;

// A call that fails or ends part way, then two calls the peer answers at
// once: they succeed on the same handle, or the first fails on the broken
// handle without a word sent and a new connection answers both. Never a
// wait for the deadline after the call that went wrong: a call that waited
// for it would end timed out, never answered; and each call the peer
// answers is sent once.
// The body of a reply that rejects the RPC version: MSG_DENIED,
// RPC_MISMATCH, versions 2 to 2.
std::vector<uint8_t> Denial() { return {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 2}; }

TEST(RpcTcpTest, AfterACallThatWentWrongTheNextCallsAreAnsweredAtOnce) {
  struct Case {
    const char* name;
    RecordPeer::Plan plan;
    clnt_stat first;   // the status of the call that goes wrong
    bool breaks;       // whether it leaves the handle broken
  } cases[] = {
      {"two bytes of the record mark, the rest after the deadline",
       [](const std::vector<uint8_t>& reply) {
         const auto record = RecordPeer::Concat(RecordPeer::Mark(0x80000000u | reply.size()), reply);
         return Pieces{{0, RecordPeer::Slice(record, 0, 2)},
                       {static_cast<int>(kDeadlineMs) + 300, RecordPeer::Slice(record, 2, record.size())}};
       },
       RPC_TIMEDOUT, true},
      {"a reply cut mid-word",
       [](const std::vector<uint8_t>& reply) {
         return Pieces{{0, RecordPeer::Concat(RecordPeer::Mark(0x80000000u | reply.size()),
                                              RecordPeer::Slice(reply, 0, reply.size() - 2))}};
       },
       RPC_TIMEDOUT, true},
      {"a call never answered", [](const std::vector<uint8_t>&) { return Pieces{}; }, RPC_TIMEDOUT, true},
      {"an empty first fragment, then the reply",
       [](const std::vector<uint8_t>& reply) {
         return Pieces{{0, RecordPeer::Concat(RecordPeer::Concat(RecordPeer::Mark(0),
                                                                 RecordPeer::Mark(0x80000000u | reply.size())),
                                              reply)}};
       },
       RPC_SUCCESS, false},
      {"the reply, then an empty last fragment",
       [](const std::vector<uint8_t>& reply) {
         return Pieces{{0, RecordPeer::Concat(RecordPeer::Concat(RecordPeer::Mark(reply.size()), reply),
                                              RecordPeer::Mark(0x80000000u))}};
       },
       RPC_SUCCESS, false},
      {"the reply in fragments of one byte",
       [](const std::vector<uint8_t>& reply) {
         std::vector<uint8_t> record;
         for (size_t i = 0; i < reply.size(); ++i) {
           record = RecordPeer::Concat(record, RecordPeer::Mark((i + 1 == reply.size() ? 0x80000000u : 0u) | 1u));
           record.push_back(reply[i]);
         }
         return Pieces{{0, record}};
       },
       RPC_SUCCESS, false},
      {"a last fragment of 2^31-1 bytes holding one reply",
       [](const std::vector<uint8_t>& reply) {
         return Pieces{{0, RecordPeer::Concat(RecordPeer::Mark(0xFFFFFFFFu), reply)}};
       },
       RPC_SUCCESS, true},
      {"a first fragment of 2^31-1 bytes holding one reply",
       [](const std::vector<uint8_t>& reply) {
         return Pieces{{0, RecordPeer::Concat(RecordPeer::Mark(0x7FFFFFFFu), reply)}};
       },
       RPC_SUCCESS, true},
      {"a whole record one word shorter than the reply",
       [](const std::vector<uint8_t>& reply) {
         return Pieces{{0, RecordPeer::Concat(RecordPeer::Mark(0x80000000u | (reply.size() - 4)),
                                              RecordPeer::Slice(reply, 0, reply.size() - 4))}};
       },
       RPC_CANTDECODERES, true},
      {"a record mark one word shorter than the reply sent",
       [](const std::vector<uint8_t>& reply) {
         return Pieces{{0, RecordPeer::Concat(RecordPeer::Mark(0x80000000u | (reply.size() - 4)), reply)}};
       },
       RPC_CANTDECODERES, true},
      {"a record for this call that is no reply",
       [](const std::vector<uint8_t>& reply) {
         auto garbled = RecordPeer::Concat(RecordPeer::Slice(reply, 0, 4), {0, 0, 0, 7});
         garbled = RecordPeer::Concat(garbled, RecordPeer::Slice(reply, 8, reply.size()));
         return Pieces{{0, RecordPeer::Concat(RecordPeer::Mark(0x80000000u | garbled.size()), garbled)}};
       },
       RPC_CANTDECODERES, true},
      // A rejection carries no verifier where an accepted reply has one.
      {"the RPC version rejected",
       [](const std::vector<uint8_t>& reply) {
         const auto denied = RecordPeer::Concat(RecordPeer::Slice(reply, 0, 8), Denial());
         return Pieces{{0, RecordPeer::Concat(RecordPeer::Mark(0x80000000u | denied.size()), denied)}};
       },
       RPC_VERSMISMATCH, false},
      {"a rejection for another call, then the reply",
       [](const std::vector<uint8_t>& reply) {
         auto other = RecordPeer::Slice(reply, 0, 8);
         other[3] ^= 0x55;
         other = RecordPeer::Concat(other, Denial());
         return Pieces{{0, RecordPeer::Concat(RecordPeer::Concat(RecordPeer::Mark(0x80000000u | other.size()), other),
                                              RecordPeer::Concat(RecordPeer::Mark(0x80000000u | reply.size()), reply))}};
       },
       RPC_SUCCESS, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordPeer peer({0, 0, 0, 42});
    ASSERT_TRUE(peer.Start());
    peer.QueuePlan(c.plan);
    CLIENT* client = ClientOf(peer);
    ASSERT_NE(client, nullptr);
    const Outcome wrong = CallOnce(client);
    EXPECT_EQ(wrong.status, c.first);
    // The call ends at its deadline, never when the peer chooses.
    EXPECT_LT(wrong.took_ms, kLateMs);
    if (c.first == RPC_SUCCESS) {
      EXPECT_EQ(wrong.value, 42);
    }
    EXPECT_EQ(peer.Calls(), 1);
    EXPECT_EQ(RpcClientBroken(client), c.breaks);
    if (c.breaks) {
      const Outcome refused = CallOnce(client);
      EXPECT_EQ(refused.status, RPC_CANTSEND);
      EXPECT_EQ(peer.Calls(), 1) << "a call on a broken handle sent something";
      clnt_destroy(client);
      client = ClientOf(peer);
      ASSERT_NE(client, nullptr);
    }
    for (int i = 0; i < 2; ++i) {
      const Outcome next = CallOnce(client);
      EXPECT_EQ(next.status, RPC_SUCCESS) << i;
      EXPECT_EQ(next.value, 42) << i;
      EXPECT_EQ(peer.Calls(), 2 + i) << i;
    }
    EXPECT_FALSE(RpcClientBroken(client));
    clnt_destroy(client);
  }
}

// Threads that share a handle take turns: every call gets its own reply,
// and a call waiting for its turn past its deadline fails without harming
// the handle.
TEST(RpcTcpTest, CallsOfThreadsSharingAHandleTakeTurns) {
  RecordPeer peer({0, 0, 0, 42});
  ASSERT_TRUE(peer.Start());
  for (int i = 0; i < 12; ++i) {
    peer.QueuePlan([](const std::vector<uint8_t>& reply) {
      // Slow enough that the calls overlap.
      const auto record = RecordPeer::Concat(RecordPeer::Mark(0x80000000u | reply.size()), reply);
      return Pieces{{20, RecordPeer::Slice(record, 0, 6)}, {10, RecordPeer::Slice(record, 6, record.size())}};
    });
  }
  CLIENT* client = ClientOf(peer);
  ASSERT_NE(client, nullptr);
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        const Outcome o = CallOnce(client);
        if (o.status == RPC_SUCCESS && o.value == 42) ++answered;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(answered.load(), 12);
  EXPECT_EQ(peer.Calls(), 12);
  EXPECT_FALSE(RpcClientBroken(client));

  // A call that cannot get its turn within its deadline times out; the
  // call holding the handle goes on undisturbed.
  peer.QueuePlan([](const std::vector<uint8_t>& reply) {
    return Pieces{{static_cast<int>(kDeadlineMs) - 200,
                   RecordPeer::Concat(RecordPeer::Mark(0x80000000u | reply.size()), reply)}};
  });
  Outcome slow;
  std::atomic<bool> slow_answered{false};
  std::thread holder([&] {
    slow = CallOnce(client);
    slow_answered = true;
  });
  // The holder's request is out, so it holds the handle until its reply.
  for (int i = 0; i < 2000 && peer.Calls() < 13; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(peer.Calls(), 13);
  SetRpcCallTimeout(client, 300);
  const Outcome waiting = CallOnce(client);
  const bool ended_before_the_holder = !slow_answered;
  holder.join();
  EXPECT_EQ(waiting.status, RPC_TIMEDOUT);
  EXPECT_TRUE(ended_before_the_holder) << "the call waited for the holder's reply, past its own deadline";
  EXPECT_EQ(peer.Calls(), 13) << "the call that timed out waiting for its turn was sent";
  EXPECT_EQ(slow.status, RPC_SUCCESS);
  EXPECT_EQ(slow.value, 42);
  EXPECT_FALSE(RpcClientBroken(client));
  clnt_destroy(client);
}

// A call that waited for its turn behind a slow one still gets its whole
// time-out for its own reply: a reply that comes in two pieces, the second
// after more than the time-out's rest, is answered and the handle stays
// healthy.
TEST(RpcTcpTest, ACallThatWaitedItsTurnHasItsWholeTimeOutForItsReply) {
  constexpr int kHolderReplyMs = 700;
  constexpr int kSecondPieceMs = 600;
  RecordPeer peer({0, 0, 0, 42});
  ASSERT_TRUE(peer.Start());
  peer.QueuePlan([](const std::vector<uint8_t>& reply) {
    return Pieces{{kHolderReplyMs, RecordPeer::Concat(RecordPeer::Mark(0x80000000u | reply.size()), reply)}};
  });
  peer.QueuePlan([](const std::vector<uint8_t>& reply) {
    const auto record = RecordPeer::Concat(RecordPeer::Mark(0x80000000u | reply.size()), reply);
    return Pieces{{0, RecordPeer::Slice(record, 0, 10)}, {kSecondPieceMs, RecordPeer::Slice(record, 10, record.size())}};
  });
  CLIENT* client = ClientOf(peer);
  ASSERT_NE(client, nullptr);
  Outcome slow;
  std::thread holder([&] { slow = CallOnce(client); });
  // The holder's request is out, so it holds the handle until its reply.
  for (int i = 0; i < 200 && peer.Calls() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(peer.Calls(), 1);
  const Outcome waited = CallOnce(client);
  holder.join();
  EXPECT_EQ(slow.status, RPC_SUCCESS);
  EXPECT_EQ(waited.status, RPC_SUCCESS);
  EXPECT_EQ(waited.value, 42);
  // Its turn and its reply together took longer than one time-out.
  EXPECT_GT(waited.took_ms, kDeadlineMs);
  EXPECT_FALSE(RpcClientBroken(client));
  const Outcome next = CallOnce(client);
  EXPECT_EQ(next.status, RPC_SUCCESS);
  EXPECT_EQ(next.value, 42);
  clnt_destroy(client);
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

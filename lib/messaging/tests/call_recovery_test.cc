// A call of the messaging API that goes wrong part way never costs the
// calls after it their deadline: they are answered at once on the same
// connection, or fail at once and a new connection answers them. Counts a
// server sends beyond the entries its answer holds are refused. Calls of
// threads sharing one context take turns. All against an RPC peer of the
// test's own that writes its replies' record marking by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "messaging/access_keys.h"
#include "messaging/connect.h"
#include "messaging/distribution_lists.h"
#include "messaging/error_table.h"
#include "messaging/event_notification.h"
#include "messaging/fennor.h"
#include "messaging/protocol/vomax_clnt.h"
#include "messaging/subscriber_directory.h"
#include "net/ipv4_socket.h"
#include "net/rpc_tcp.h"
#include "net/tcp.h"
#include "net/tests/record_peer.h"

namespace nim::fennor {
namespace {

using Clock = std::chrono::steady_clock;
using test::RecordPeer;
using Pieces = std::vector<RecordPeer::Piece>;

// The connection's time-out, short so that the waits it bounds are quick.
constexpr long kTimeoutMs = 800;
constexpr int kNewMessages = 5;

long MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::vector<uint8_t> Words(const std::vector<int32_t>& values) {
  std::vector<uint8_t> bytes;
  for (int32_t v : values) RecordPeer::PutWord(&bytes, static_cast<uint32_t>(v));
  return bytes;
}

// Connects the context to the peer as connect leaves it: a version-4
// handle with the connection's time-out.
void Attach(ThreadData* context, const RecordPeer& peer) {
  int error = 0;
  const int fd = net::NewTcpSocket(&error);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(net::ConnectIPv4(fd, peer.address(), peer.port(), 2000), 0);
  context->client = net::RpcClientOnSocket(fd, peer.address(), peer.port(), vomax::kVomaxProgram, 4);
  ASSERT_NE(context->client, nullptr);
  net::SetRpcCallTimeout(context->client, kTimeoutMs);
  context->version = 4;
}

struct Timed {
  int result = 0;
  long took_ms = 0;
};

Timed CheckNewMessages(ThreadData* context) {
  const auto start = Clock::now();
  Timed t;
  t.result = T_vomax_check_new_messages(context, "4711");
  t.took_ms = MillisecondsSince(start);
  return t;
}

std::vector<uint8_t> Record(const std::vector<uint8_t>& reply) {
  return RecordPeer::Concat(RecordPeer::Mark(0x80000000u | static_cast<uint32_t>(reply.size())), reply);
}

// Each of the ways a call went wrong, then two calls the peer answers at
// once: both answered (a call that waited for its deadline would fail) and
// each sent once; on a connection given up, nothing more is sent on it.
TEST(CallRecoveryTest, AfterAPartialFailureTheNextCallsAreAnsweredAtOnce) {
  struct Case {
    const char* name;
    RecordPeer::Plan plan;
    bool first_answered;  // whether the call that went wrong still got its answer
    bool reconnect;       // whether the connection is given up after it
  } cases[] = {
      {"two bytes of the record mark, the rest after the time-out",
       [](const std::vector<uint8_t>& reply) {
         const auto record = Record(reply);
         return Pieces{{0, RecordPeer::Slice(record, 0, 2)},
                       {static_cast<int>(kTimeoutMs) + 400, RecordPeer::Slice(record, 2, record.size())}};
       },
       false, true},
      {"a reply cut mid-word",
       [](const std::vector<uint8_t>& reply) {
         return Pieces{{0, RecordPeer::Slice(Record(reply), 0, 4 + reply.size() - 2)}};
       },
       false, true},
      {"a call never answered", [](const std::vector<uint8_t>&) { return Pieces{}; }, false, true},
      {"a zero-length first fragment, then the reply",
       [](const std::vector<uint8_t>& reply) {
         return Pieces{{0, RecordPeer::Concat(RecordPeer::Mark(0), Record(reply))}};
       },
       true, false},
      {"a fragment mark of 2^31-1 holding one reply",
       [](const std::vector<uint8_t>& reply) {
         return Pieces{{0, RecordPeer::Concat(RecordPeer::Mark(0x7FFFFFFFu), reply)}};
       },
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordPeer peer(Words({0, kNewMessages}));
    ASSERT_TRUE(peer.Start("127.0.0.2"));
    peer.QueuePlan(c.plan);
    ThreadData* context = mallocThreadData();
    ASSERT_NE(context, nullptr);
    Attach(context, peer);

    const Timed wrong = CheckNewMessages(context);
    if (c.first_answered) {
      EXPECT_EQ(wrong.result, kNewMessages);
    } else {
      EXPECT_EQ(wrong.result, -1);
      EXPECT_EQ(context->last_error, ERR_COMM_FAIL);
      // It ends at its deadline, never when the peer chooses.
      EXPECT_LT(wrong.took_ms, 2 * kTimeoutMs);
    }
    EXPECT_EQ(peer.Calls(), 1);
    if (c.reconnect) {
      // The connection fails without a word sent, and so does its
      // disconnect; a new connection answers.
      const Timed refused = CheckNewMessages(context);
      EXPECT_EQ(refused.result, -1);
      EXPECT_EQ(context->last_error, ERR_COMM_FAIL);
      EXPECT_EQ(T_vomax_disconnect(context), -1);
      EXPECT_EQ(peer.Calls(), 1) << "a call or disconnect was sent on the connection given up";
      EXPECT_EQ(context->client, nullptr);
      Attach(context, peer);
    }
    for (int i = 0; i < 2; ++i) {
      const Timed next = CheckNewMessages(context);
      EXPECT_EQ(next.result, kNewMessages) << i << " " << context->last_error;
      EXPECT_EQ(peer.Calls(), 2 + i) << i;
    }
    EXPECT_EQ(peer.Connections(), c.reconnect ? 2 : 1);
    clnt_destroy(context->client);
    context->client = nullptr;
    freeThreadData(context);
  }
}

// Two threads calling on one context (the library's stream client used to
// serialise them) each get their own answers, none waits for a deadline.
TEST(CallRecoveryTest, ThreadsSharingAContextTakeTurns) {
  RecordPeer peer(Words({0, kNewMessages}));
  ASSERT_TRUE(peer.Start());
  for (int i = 0; i < 6; ++i) {
    peer.QueuePlan([](const std::vector<uint8_t>& reply) {
      const auto record = Record(reply);
      return Pieces{{10, RecordPeer::Slice(record, 0, 10)}, {10, RecordPeer::Slice(record, 10, record.size())}};
    });
  }
  ThreadData* context = mallocThreadData();
  Attach(context, peer);
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        if (CheckNewMessages(context).result == kNewMessages) ++answered;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Each answered: a call that waited for a deadline would have failed.
  EXPECT_EQ(answered.load(), 6);
  EXPECT_EQ(peer.Calls(), 6);
  clnt_destroy(context->client);
  context->client = nullptr;
  freeThreadData(context);
}

// A list's member count and the number of ids matched by name, beyond the
// entries their answers hold, are refused as a damaged answer; counts that
// fit pass.
TEST(CallRecoveryTest, CountsBeyondWhatArrivedAreRefused) {
  init_access_key_table();
  constexpr int kKey = 4242;
  ASSERT_GE(register_access_key(kKey), 0);
  // get_list_RESP: err_no, then list id (7 words), privacy, count, the
  // annotation (64 words) and 250 member ids.
  auto list_answer = [](int32_t count) {
    std::vector<int32_t> words(1 + 7 + 1 + 1 + 64 + 250, 0);
    words[9] = count;
    return Words(words);
  };
  // get_subscriber_id_by_name_RESP and its kin: err_no, the count, the
  // overflow flag and 16 ids.
  auto match_answer = [](int32_t count) {
    std::vector<int32_t> words(1 + 1 + 1 + 16, 0);
    words[1] = count;
    return Words(words);
  };
  // get_list_ids_RESP: err_no, the count, the overflow flag and 25 ids of 7.
  auto list_ids_answer = [](int32_t count) {
    std::vector<int32_t> words(1 + 1 + 1 + 25 * 7, 0);
    words[1] = count;
    return Words(words);
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> answer;
    std::function<int(ThreadData*)> call;
    bool refused;
  };
  API_DISTRIBUTION_LIST list{};
  API_SUBSCRIBER_MATCHES matches{};
  API_LIST_RECD_4 ids{};
  auto get_list = [&](ThreadData* c) { return T_vomax_get_list(c, kKey, 0, "L1", &list); };
  auto by_name = [&](ThreadData* c) { return T_vomax_get_subscriber_id_by_name(c, 0, "Ada", &matches); };
  auto by_ttname = [&](ThreadData* c) { return T_vomax_get_subscriber_id_by_ttname(c, 0, "232", &matches); };
  auto list_ids = [&](ThreadData* c) { return T_vomax_get_list_ids(c, kKey, 0, "", &ids); };
  const Case cases[] = {
      {"a list of 9999 members in a 250-member answer", list_answer(9999), get_list, true},
      {"a list of -1 members", list_answer(-1), get_list, true},
      {"a full list of 250 members", list_answer(250), get_list, false},
      {"1000 ids by name in a 16-id answer", match_answer(1000), by_name, true},
      {"16 ids by name", match_answer(16), by_name, false},
      {"17 ids by touch-tone name", match_answer(17), by_ttname, true},
      {"26 list ids in a 25-id answer", list_ids_answer(26), list_ids, true},
      {"25 list ids", list_ids_answer(25), list_ids, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordPeer peer(c.answer);
    ASSERT_TRUE(peer.Start());
    ThreadData* context = mallocThreadData();
    Attach(context, peer);
    const int result = c.call(context);
    if (c.refused) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(context->last_error, ERR_COMM_FAIL);
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(context->last_error, 0);
    }
    EXPECT_EQ(peer.Calls(), 1);
    clnt_destroy(context->client);
    context->client = nullptr;
    freeThreadData(context);
  }
  init_access_key_table();
}

}  // namespace
}  // namespace nim::fennor

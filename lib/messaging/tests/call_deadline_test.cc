// One deadline bounds a whole call of the messaging API: a server that
// trickles its reply, one that keeps answering with another transaction id
// and one that never answers each fail the call with ERR_COMM_FAIL once the
// connection's time-out has passed, however long they would go on.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "messaging/error_table.h"
#include "messaging/event_notification.h"
#include "messaging/fennor.h"
#include "messaging/protocol/vomax_clnt.h"
#include "net/ipv4_socket.h"
#include "net/rpc_tcp.h"
#include "support/scripted_rpc_server.h"

namespace nim::fennor {
namespace {

using test::ScriptedRpcServer;

constexpr long kTimeoutMs = 1000;

TEST(CallDeadlineTest, TricklingWrongAndSilentServersFailWithinTheTimeOut) {
  struct Case {
    const char* name;
    ScriptedRpcServer::Answer answer;
    int pace_ms;
  } cases[] = {
      {"a byte every 50 ms", ScriptedRpcServer::Answer::Drip, 50},
      {"another id every 200 ms", ScriptedRpcServer::Answer::WrongId, 200},
      {"no answer", ScriptedRpcServer::Answer::Silent, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRpcServer server(vomax::kVomaxProgram, {1, 2, 4});
    ASSERT_TRUE(server.Start());
    // The reply of a new-message count: err_no, return_code and 40 bytes
    // more, so that dripping it takes over two seconds.
    server.SetResultMaker([](const ScriptedRpcServer::Call&) { return std::vector<uint8_t>(48, 0); });
    server.SetAnswer(c.answer);
    server.SetPace(c.pace_ms);
    ThreadData* context = mallocThreadData();
    ASSERT_NE(context, nullptr);
    int error = 0;
    const int fd = net::NewTcpSocket(&error);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(net::ConnectIPv4(fd, net::LoopbackIPv4(), server.port(), 2000), 0);
    context->client = net::RpcClientOnSocket(fd, net::LoopbackIPv4(), server.port(), vomax::kVomaxProgram, 4);
    ASSERT_NE(context->client, nullptr);
    context->version = 4;
    net::SetRpcCallTimeout(context->client, kTimeoutMs);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(T_vomax_check_new_messages(context, "4711"), -1);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(context->last_error, ERR_COMM_FAIL);
    EXPECT_GE(took, kTimeoutMs - 50);
    EXPECT_LT(took, 2 * kTimeoutMs);
    EXPECT_EQ(server.Calls().size(), 1u);
    clnt_destroy(context->client);
    context->client = nullptr;
    freeThreadData(context);
  }
}

}  // namespace
}  // namespace nim::fennor

/*
 * Runs the client stubs against a scripted RPC server and checks what goes over the wire, what
 * comes back and what the API log records. The fixture opens a log in a temporary directory; each
 * test then calls Serve to start the server and connect a handle before it uses a stub. Failures
 * are provoked through the server's answer mode or its list of versions. The stub table itself is
 * checked without a server.
 */
#include "messaging/protocol/vomax_clnt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "messaging/api_log.h"
#include "support/scripted_rpc_server.h"
#include "support/temp_dir.h"

namespace nim::vomax {
namespace {

using test::ScriptedRpcServer;
using fennor::ApiLogSettings;
using fennor::ConfigureApiLog;
using fennor::api_log_open;

std::vector<uint8_t> Word(int32_t value) {
  // Made unsigned first, so that the narrowing casts take plain bytes, highest first: 0x01020304
  // gives 1, 2, 3, 4.
  uint32_t u = static_cast<uint32_t>(value);
  return {static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 8),
          static_cast<uint8_t>(u)};
}

// Answers every call with the response of its procedure's stub: all zero
// but the first word, which is 7.
std::vector<uint8_t> ResponseOf(const StubEntry& entry) {
  std::vector<uint8_t> bytes(WireSize(*entry.response), 0);
  // Words are big-endian, so the last byte of the first word holds its value. The 7 tells a
  // decoded response from an all-zero one.
  bytes[3] = 7;
  return bytes;
}

class StubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ApiLogSettings settings;
    settings.logfile_prefix = dir_.File("api");
    // The settings must be in place before the log is opened, so that it lands in this test's
    // directory.
    ConfigureApiLog(settings);
    api_log_open();
  }
  void TearDown() override {
    // Runs while server_ still exists, since members are destroyed only after TearDown. The handle
    // is null if Serve was not called or failed early.
    if (client_ != nullptr) clnt_destroy(client_);
    ConfigureApiLog(ApiLogSettings());
  }

  // The versions the server offers and the one the handle asks for are separate, so a test can
  // make them disagree. A failed assertion here leaves only this function; the test body goes on.
  void Serve(std::vector<uint32_t> versions, uint32_t client_version) {
    server_ = std::make_unique<ScriptedRpcServer>(kVomaxProgram, std::move(versions));
    ASSERT_TRUE(server_->Start());
    // Procedures with several layouts answer in the layout of the stub
    // being called.
    server_->SetResultMaker([this](const ScriptedRpcServer::Call& call) {
      // Without a stub set in calling_, the first table entry with the called procedure decides
      // the layout, which may be wrong for a procedure that several stubs share.
      if (calling_ != nullptr) return ResponseOf(*calling_);
      for (size_t i = 0; i < kStubCount; ++i) {
        if (kStubTable[i].procedure == call.procedure) return ResponseOf(kStubTable[i]);
      }
      return std::vector<uint8_t>();
    });
    client_ = test::ConnectRpcClient(server_->port(), kVomaxProgram, client_version);
    ASSERT_NE(client_, nullptr);
  }

  // The stub lines of the API log.
  std::vector<std::string> StubLogLines() {
    // The file name is the prefix set in SetUp followed by "1.txt".
    std::istringstream log(test::ReadFile(dir_.File("api1.txt")));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) {
      if (line.find("vomax_clnt") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  test::TempDir dir_;
  std::unique_ptr<ScriptedRpcServer> server_;
  CLIENT* client_ = nullptr;
  // Atomic, so that a result maker running on another thread can read it without a data race.
  std::atomic<const StubEntry*> calling_{nullptr};
};

TEST(StubTable, OneEntryPerStubAndNoOtherProcedure) {
  ASSERT_EQ(kStubCount, 116u);
  std::set<u_long> procedures;
  std::set<std::string> names;
  for (size_t i = 0; i < kStubCount; ++i) {
    const StubEntry& entry = kStubTable[i];
    procedures.insert(entry.procedure);
    // Names must be unique, but procedures need not be: 116 stubs share 92 procedure numbers.
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
    EXPECT_EQ(std::string(entry.name), std::string(entry.operation) + "_" + std::to_string(entry.generation));
    EXPECT_TRUE(entry.generation == 1 || entry.generation == 2 || entry.generation == 4) << entry.name;
    EXPECT_EQ(entry.connect, std::string(entry.operation) == "api_connect") << entry.name;
    std::string request = entry.request->name;
    std::string response = entry.response->name;
    EXPECT_EQ(request.substr(request.size() - 5), "_RQST") << entry.name;
    // Searched anywhere in the name and not only at its end, so a response type may carry a suffix
    // after _RESP.
    EXPECT_NE(response.find("_RESP"), std::string::npos) << entry.name;
  }
  // Numbers 1 to 95 without the three left out: a stub for one of those, or a gap elsewhere, fails
  // the comparison.
  std::set<u_long> expected;
  for (u_long p = 1; p <= 95; ++p) {
    if (p != 75 && p != 88 && p != 91) expected.insert(p);
  }
  EXPECT_EQ(procedures, expected);
  EXPECT_STREQ(kStubTable[0].name, "api_add_remote_subscriber_1");
  EXPECT_EQ(kStubTable[kStubCount - 1].procedure, 95u);
}

TEST_F(StubTest, LayoutOneStubSendsTheHandlesVersion) {
  Serve({1, 2, 4}, 4);
  logout_RQST request{};
  request.access_key = 0x01020304;
  logout_RESP result;
  // Filled with 0x55 so that the zero in return_code can only come from decoding the reply.
  std::memset(&result, 0x55, sizeof result);
  ASSERT_EQ(api_logout_1(&request, &result, client_), &result);
  EXPECT_EQ(result.err_no, 7);
  EXPECT_EQ(result.return_code, 0);
  std::vector<ScriptedRpcServer::Call> calls = server_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The version on the wire comes from the handle, not from the 1 in the stub's name.
  EXPECT_EQ(calls[0].version, 4u);
  EXPECT_EQ(calls[0].procedure, 39u);
  EXPECT_EQ(calls[0].arguments, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_TRUE(StubLogLines().empty());
}

TEST_F(StubTest, ReplyOneWordShortGivesNoResultAndOneLogLine) {
  Serve({1, 2, 4}, 4);
  server_->SetAnswer(ScriptedRpcServer::Answer::OneWordShort);
  logout_RQST request{};
  logout_RESP result{};
  EXPECT_EQ(api_logout_1(&request, &result, client_), nullptr);
  std::vector<std::string> lines = StubLogLines();
  ASSERT_EQ(lines.size(), 1u);
  // Status 2 is RPC_CANTDECODERES: the reply arrived, but the response ran out of bytes while
  // being decoded.
  EXPECT_NE(lines[0].find("vomax_clnt:api_logout - rc=2 WSAerrno=0x"), std::string::npos) << lines[0];
}

TEST_F(StubTest, MissingVersionGivesConnectTheNegatedStatus) {
  // The handle asks for version 4, which the server does not offer, so calls fail with
  // RPC_PROGVERSMISMATCH, status 9.
  Serve({1, 2}, 4);
  connect_RQST request{};
  request.version_nbr = 4;
  connect_RESP result;
  std::memset(&result, 0x55, sizeof result);
  // The connect stub returns its result even when the call fails, with the negated status in
  // err_no. Other stubs return null, as the logout below shows.
  ASSERT_EQ(api_connect_4(&request, &result, client_), &result);
  EXPECT_EQ(result.err_no, -9);
  ASSERT_EQ(StubLogLines().size(), 1u);
  EXPECT_NE(StubLogLines()[0].find("vomax_clnt:api_connect - rc=9 "), std::string::npos);

  logout_RQST logout{};
  logout_RESP logout_result{};
  EXPECT_EQ(api_logout_1(&logout, &logout_result, client_), nullptr);
  EXPECT_EQ(StubLogLines().size(), 2u);
}

TEST_F(StubTest, SilentServerTimesOutOnTheHandlesTimeOut) {
  Serve({1, 2, 4}, 4);
  server_->SetAnswer(ScriptedRpcServer::Answer::Silent);
  // 200 milliseconds. Once set on the handle, this time-out takes the place of the one passed with
  // each call, which keeps the test short.
  timeval shortened{0, 200 * 1000};
  ASSERT_TRUE(clnt_control(client_, CLSET_TIMEOUT, reinterpret_cast<char*>(&shortened)));
  connect_RQST request{};
  connect_RESP result{};
  ASSERT_EQ(api_connect_4(&request, &result, client_), &result);
  // RPC_TIMEDOUT is 5, so connect reports -5.
  EXPECT_EQ(result.err_no, -5);
  logout_RQST logout{};
  logout_RESP logout_result{};
  EXPECT_EQ(api_logout_1(&logout, &logout_result, client_), nullptr);
  rpc_err error{};
  // Reads the error of the handle's latest call, which is the logout.
  clnt_geterr(client_, &error);
  EXPECT_EQ(error.re_status, RPC_TIMEDOUT);
  EXPECT_EQ(StubLogLines().size(), 2u);
}

// The server goes away in the middle of a call.
TEST_F(StubTest, ConnectionClosedDuringTheCallGivesNoResult) {
  Serve({1, 2, 4}, 4);
  server_->SetAnswer(ScriptedRpcServer::Answer::Drop);
  logout_RQST logout{};
  logout_RESP logout_result{};
  EXPECT_EQ(api_logout_1(&logout, &logout_result, client_), nullptr);
  std::vector<std::string> lines = StubLogLines();
  ASSERT_EQ(lines.size(), 1u);
  // Status 4 is RPC_CANTRECV: the request went out, but the connection ended before a reply came.
  EXPECT_NE(lines[0].find("vomax_clnt:api_logout - rc=4 "), std::string::npos) << lines[0];

  // The first handle's connection was dropped, so the connect stub needs a fresh one. The fixture
  // does not own this handle, hence the clnt_destroy at the end.
  CLIENT* second = test::ConnectRpcClient(server_->port(), kVomaxProgram, 4);
  ASSERT_NE(second, nullptr);
  connect_RQST request{};
  connect_RESP result{};
  EXPECT_EQ(api_connect_4(&request, &result, second), &result);
  EXPECT_EQ(result.err_no, -static_cast<int32_t>(RPC_CANTRECV));
  clnt_destroy(second);
}

// Every stub sends its own procedure with its request's full size, and
// decodes its response whole.
TEST_F(StubTest, EveryStubCallsItsProcedure) {
  // Version 2 is used for all stubs, whatever their generation, so the version check below is the
  // same for each.
  Serve({1, 2, 4}, 2);
  for (size_t i = 0; i < kStubCount; ++i) {
    const StubEntry& entry = kStubTable[i];
    SCOPED_TRACE(entry.name);
    std::vector<char> request(entry.request->memory_size, 0);
    std::vector<char> result(entry.response->memory_size, 0x55);
    // Must be set before the call, because stubs that share a procedure can expect responses of
    // different sizes.
    calling_ = &entry;
    ASSERT_EQ(CallStub(entry, request.data(), result.data(), client_), result.data());
    std::vector<ScriptedRpcServer::Call> calls = server_->Calls();
    // The server keeps its calls for the whole test, so one more than the loop index shows that
    // the stub made exactly one call.
    ASSERT_EQ(calls.size(), i + 1);
    EXPECT_EQ(calls.back().procedure, entry.procedure);
    EXPECT_EQ(calls.back().version, 2u);
    EXPECT_EQ(calls.back().arguments.size(), WireSize(*entry.request));
    int32_t first;
    std::memcpy(&first, result.data(), 4);
    EXPECT_EQ(first, 7);
  }
  EXPECT_TRUE(StubLogLines().empty());
}

// A request filled in reused memory sends zeros after the text's end.
TEST_F(StubTest, RequestInReusedMemorySendsZerosAfterTheText) {
  Serve({1, 2, 4}, 4);
  check_new_messages_RQST request;
  // After the copy below, the bytes behind the terminator still hold 0xAA, which must not appear
  // in the arguments.
  std::memset(&request, 0xAA, sizeof request);
  std::strcpy(request.extension, "12345");
  check_new_messages_RESP result{};
  ASSERT_NE(api_check_new_messages_1(&request, &result, client_), nullptr);
  std::vector<uint8_t> expected;
  // The 11 positions of the text travel as 11 words: five digits, then six zeros that include the
  // terminator.
  for (int i = 0; i < 11; ++i) {
    std::vector<uint8_t> word = Word(i < 5 ? '1' + i : 0);
    expected.insert(expected.end(), word.begin(), word.end());
  }
  ASSERT_EQ(server_->Calls().size(), 1u);
  EXPECT_EQ(server_->Calls()[0].arguments, expected);
}

}  // namespace
}  // namespace nim::vomax

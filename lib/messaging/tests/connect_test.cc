/*
 * Runs connect, disconnect, logout and the last-error call of the messaging client against servers
 * living in the test process. Typically a test scripts the server with text commands, makes a call
 * on the fixture's context_, then compares the return code and last_error with what the server
 * recorded (connections, decoded requests, port mapper lookups) or with the log file. The port
 * range, host cache, resolver, timings, log settings and access keys are kept outside the context
 * and outlast a test, so the fixture sets or resets them around each one. A context carries one
 * connection at a time, so a second successful connect on it needs a disconnect first.
 */
#include "messaging/connect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "messaging/access_keys.h"
#include "messaging/api_log.h"
#include "messaging/error_table.h"
#include "messaging/logout.h"
#include "messaging/transport.h"
#include "net/ipv4_socket.h"
#include "net/tcp.h"
#include "support/free_port.h"
#include "support/full_listener.h"
#include "support/scripted_rpc_server.h"
#include "support/temp_dir.h"
#include "session_fixture.h"
#include "support/voicemail_server.h"
#include "thread/worker_thread.h"

namespace nim::fennor {
namespace {

using vmsim::Profile;

// Matches by prefix, so a caller can leave out a varying tail such as a port number. A text
// shorter than start does not match, and an empty list gives false.
bool HasText(const std::vector<std::string>& texts, const std::string& start) {
  for (const std::string& t : texts) {
    if (t.compare(0, start.size(), start) == 0) return true;
  }
  return false;
}

// Each test gets a port range of its own and a fresh host cache; the waits
// of connect are short so that time-outs cost milliseconds.
class ConnectTest : public ::testing::Test {
 protected:
  // The parallel test makes 1 + 8 * 20 = 161 connects, so 300 ports leave it room without
  // depending on quick reuse of a port.
  static constexpr int kRangeSize = 300;
  void SetUp() override {
    CurrentContext();
    init_access_key_table();
    first_port_ = test::FreeConsecutiveLoopbackPorts(kRangeSize);
    ASSERT_NE(first_port_, 0);
    // Both ends belong to the range: with first_port_ 20000 it runs from 20000 to 20299.
    SetClientPortRange(first_port_, first_port_ + kRangeSize - 1);
    ClearHostCache();
    SetConnectTimings(ConnectTimings{2000, 1});
    context_ = mallocThreadData();
  }
  // A test may end while still connected, so the connection is closed before its context is freed.
  // The result is ignored, because a server that was local to the test body is already gone by
  // then. The remaining calls put process-wide settings back, so that the next test does not
  // inherit a stub resolver, short time-outs or a log path in a deleted directory.
  void TearDown() override {
    if (context_->client != nullptr) T_vomax_disconnect(context_);
    freeThreadData(context_);
    SetHostResolver(nullptr);
    ClearHostCache();
    SetConnectTimings(ConnectTimings{});
    ConfigureApiLog(ApiLogSettings());
    init_access_key_table();
  }
  // The tests read back only api1.txt under this prefix, so the line limit is set far above what
  // one test writes. The directory has to outlive the reading of the log.
  void LogTo(const test::TempDir& dir) {
    ApiLogSettings settings;
    settings.logfile_prefix = dir.path() + "/api";
    settings.logfile_maxlines = "100000";
    ConfigureApiLog(settings);
  }
  int first_port_ = 0;
  ThreadData* context_ = nullptr;
  API_VERSION version_{};
};

// The server profile to run and the outcome expected from it. Connections counts the successful
// last attempt too, so a server accepted at once has 1.
struct NegotiationCase {
  Profile profile;
  size_t connections;  // one per attempt
  uint32_t version;
  int minor;
  int issue;
};

class NegotiationTest : public ConnectTest, public ::testing::WithParamInterface<NegotiationCase> {};

// The attempts run in a fixed order: version 4 in the long layout, version 4 in the short layout,
// version 2, version 1. The number of connections therefore tells how far down the list the client
// had to go.
TEST_P(NegotiationTest, FallsBackThroughLayoutsAndVersionsOnFreshConnections) {
  const NegotiationCase c = GetParam();
  test::TempDir dir;
  LogTo(dir);
  test::VoicemailServerFixture vm(c.profile);
  ASSERT_EQ(T_vomax_connect(context_, "127.0.0.1", &version_), 0) << context_->last_error;
  // Each refused version is one failure line of the connect stub with the
  // transport's version-mismatch status.
  int refused = 0;
  for (const std::string& t : LogTexts(dir.path() + "/api1.txt")) refused += t.find("api_connect - rc=9 ") != std::string::npos;
  // Version 1 is reached after three mismatches (4 long, 4 short, 2) and version 2 after two. The
  // short layout of version 4 gives none, although it needs two connections: that server speaks
  // version 4 and turns down the long request in another way.
  const int expected_refusals = c.version == 4 ? 0 : c.version == 2 ? 2 : 3;
  EXPECT_EQ(refused, expected_refusals);
  EXPECT_EQ(vm->ConnectionPeerPorts().size(), c.connections);
  EXPECT_EQ(context_->version, c.version);
  EXPECT_EQ(context_->version_minor, c.minor);
  EXPECT_EQ(context_->version_issue, c.issue);
  EXPECT_STREQ(version_.client_library, kClientLibraryVersion);
  EXPECT_EQ(std::string(version_.server), std::string("VOMAX vmsim ") + vmsim::ProfileName(c.profile));
  // Every refused attempt went out on a connection of its own; only the
  // last attempt's connect request was decoded by the server.
  size_t connects = 0;
  for (const vmsim::Request& r : vm->Requests()) connects += r.procedure == 10;
  // For kG4Short both layouts arrive as a version 4 connect request, hence 2. A version mismatch
  // is refused before the request is recorded, so the other profiles show only the accepted one.
  EXPECT_EQ(connects, c.profile == Profile::kG4Short ? 2u : 1u);
}

// Read kG2 as an example: 3 connections (4 long, 4 short, 2), final version 2, with minor and
// issue left at 0. Only the servers that take the long layout report a minor and an issue number.
INSTANTIATE_TEST_SUITE_P(Profiles, NegotiationTest,
                         ::testing::Values(NegotiationCase{Profile::kG44, 1, 4, 4, 2},
                                           NegotiationCase{Profile::kG43, 1, 4, 3, 2},
                                           NegotiationCase{Profile::kG4Short, 2, 4, 0, 0},
                                           NegotiationCase{Profile::kG2, 3, 2, 0, 0},
                                           NegotiationCase{Profile::kG1, 4, 1, 0, 0}));

// Versions 2 and 1 are switched on so that they too reach the server's request handling instead of
// ending as a transport mismatch. The error left behind must then be the one from the server's
// answer, not a general connect failure.
TEST_F(ConnectTest, ServerRefusingEveryVersionLeavesItsOwnError) {
  test::VoicemailServerFixture vm(Profile::kG44);
  vm->Command("accept 2");
  vm->Command("accept 1");
  vm->Command("answer 10 10 0");
  EXPECT_EQ(T_vomax_connect(context_, "127.0.0.1", &version_), -1);
  EXPECT_EQ(context_->last_error, ERR_BAD_VERSION);
  EXPECT_EQ(context_->client, nullptr);
  // 4 long, 4 short, 2, 1: each refused by the server's own answer.
  EXPECT_EQ(vm->ConnectionPeerPorts().size(), 4u);
  // All four attempts are recorded here because the server decoded each one. The two 4s are the
  // long and the short layout.
  std::vector<uint32_t> versions;
  for (const vmsim::Request& r : vm->Requests()) versions.push_back(r.version);
  EXPECT_EQ(versions, (std::vector<uint32_t>{4, 4, 2, 1}));
}

// Time-outs have a retry count apart from the version fallback: the same request is sent again on
// a new connection, and the version stays 4.
TEST_F(ConnectTest, ThreeTimeOutsAreRetriedAndAFourthGivesConnectFailure) {
  SetConnectTimings(ConnectTimings{150, 1});
  {
    test::VoicemailServerFixture vm(Profile::kG44);
    // The first three connect answers come after 400 ms, well past the 150 ms time-out, and the
    // fourth comes at once. That makes 3 + 1 = 4 connections.
    vm->Command("delay 10 400 3");
    ASSERT_EQ(T_vomax_connect(context_, "127.0.0.1", &version_), 0) << context_->last_error;
    EXPECT_EQ(vm->ConnectionPeerPorts().size(), 4u);
    EXPECT_EQ(context_->version, 4u);
    // The context must be free again before the second half, or its connect would be refused as
    // already connected.
    ASSERT_EQ(T_vomax_disconnect(context_), 0);
  }
  test::VoicemailServerFixture vm(Profile::kG44);
  vm->Command("delay 10 400 4");
  EXPECT_EQ(T_vomax_connect(context_, "127.0.0.1", &version_), -1);
  EXPECT_EQ(context_->last_error, ERR_CONNECT);
  // Again 4 connections, but now the last one timed out as well. The count shows that no fifth
  // attempt is made.
  EXPECT_EQ(vm->ConnectionPeerPorts().size(), 4u);
  EXPECT_EQ(context_->client, nullptr);
}

TEST_F(ConnectTest, BadArgumentsAndASecondConnectNeverReachTheNetwork) {
  test::VoicemailServerFixture vm(Profile::kG44);
  const std::string too_long(65, 'a');
  for (const char* host : {"12345", too_long.c_str(), "", static_cast<const char*>(nullptr)}) {
    // Cleared in each round, so that an error left by the previous host cannot satisfy the check.
    context_->last_error = 0;
    EXPECT_EQ(T_vomax_connect(context_, host, &version_), -1) << (host ? host : "null");
    EXPECT_EQ(context_->last_error, ERR_INV_ARG) << (host ? host : "null");
  }
  // Without a version record there is nowhere to put the answer.
  EXPECT_EQ(T_vomax_connect(context_, "127.0.0.1", nullptr), -1);
  EXPECT_EQ(context_->last_error, ERR_INV_ARG);
  EXPECT_TRUE(vm->ConnectionPeerPorts().empty());
  // With no mapper lookup and no connection recorded, the arguments must have been turned down
  // before any network work.
  EXPECT_EQ(vm->MapperLookups(), 0);

  ASSERT_EQ(T_vomax_connect(context_, "127.0.0.1", &version_), 0);
  // Both counts are taken after the good connect, so that any traffic caused by the refused second
  // connect would show as a difference.
  const size_t connections = vm->ConnectionPeerPorts().size();
  const int lookups = vm->MapperLookups();
  EXPECT_EQ(T_vomax_connect(context_, "127.0.0.1", &version_), -1);
  EXPECT_EQ(context_->last_error, ERR_ALR_CONN);
  EXPECT_EQ(vm->ConnectionPeerPorts().size(), connections);
  EXPECT_EQ(vm->MapperLookups(), lookups);
  EXPECT_EQ(T_vomax_connect(nullptr, "127.0.0.1", &version_), -1);
}

// The .invalid domain is reserved and does not resolve, so the first call fails at name lookup.
// The second gets past that step and fails at the port mapper, yet both end with the same error
// code.
TEST_F(ConnectTest, UnknownHostAndUnregisteredProgramAreClientSystemErrors) {
  EXPECT_EQ(T_vomax_connect(context_, "no-such-host.invalid", &version_), -1);
  EXPECT_EQ(context_->last_error, ERR_CLIENT_SYSTEM);

  test::VoicemailServerFixture vm(Profile::kG44);
  vm->Command("mapper off");
  EXPECT_EQ(T_vomax_connect(context_, "localhost", &version_), -1);
  EXPECT_EQ(context_->last_error, ERR_CLIENT_SYSTEM);
  // ERR_CLIENT_SYSTEM covers several causes, so the creation status is needed to tell the
  // unregistered program apart. The lookup count shows that the mapper was really asked.
  EXPECT_EQ(LastCreationError().status, 15);
  EXPECT_GE(vm->MapperLookups(), 1);
  EXPECT_TRUE(vm->ConnectionPeerPorts().empty());
}

TEST_F(ConnectTest, NoPortMapperIsAClientSystemError) {
  // Nothing listens on this port, so the lookup is refused at once and does not have to wait for a
  // time-out.
  const int silent = test::FreeLoopbackPort();
  setenv("NIMBREL_PORTMAPPER_PORT", std::to_string(silent).c_str(), 1);
  EXPECT_EQ(T_vomax_connect(context_, "localhost", &version_), -1);
  EXPECT_EQ(context_->last_error, ERR_CLIENT_SYSTEM);
  // The variable belongs to the whole process and would misdirect later tests. The checks before
  // this line are EXPECTs, so a failure cannot skip the removal.
  unsetenv("NIMBREL_PORTMAPPER_PORT");
}

// A server whose host never completes the handshake (here a listener with
// a full queue): the port mapper's connect and the server's connect each
// end at the handle's time-out, and connect fails as without a connection.
TEST_F(ConnectTest, APeerThatNeverAcceptsFailsWithinTheTimeOut) {
  SetConnectTimings(ConnectTimings{1000, 1});
  test::FullListener full;
  ASSERT_NE(full.port(), 0);
  // 100000 is the standard program number of the port mapper, and 2 is its version.
  test::ScriptedRpcServer mapper(100000, {2});
  ASSERT_TRUE(mapper.Start());
  const int port = full.port();
  mapper.SetResultMaker([port](const test::ScriptedRpcServer::Call&) {
    // The answer is the port as a 32-bit big-endian number: port 40000 (0x9C40) becomes the bytes
    // 0, 0, 0x9C, 0x40.
    return std::vector<uint8_t>{0, 0, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  });
  // In the first round the mapper answers and sends the client to the full listener, so the
  // server's connect hangs. In the second round the full listener stands in the mapper's place,
  // and the lookup itself hangs.
  for (int mapper_port : {mapper.port(), full.port()}) {
    SCOPED_TRACE(mapper_port == full.port() ? "port mapper never accepts" : "server never accepts");
    setenv("NIMBREL_PORTMAPPER_PORT", std::to_string(mapper_port).c_str(), 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(T_vomax_connect(context_, "127.0.0.1", &version_), -1);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(context_->last_error, ERR_CLIENT_SYSTEM);
    // At most two handles are tried (by the name found, then as given).
    EXPECT_LT(took, 4000);
    EXPECT_EQ(context_->client, nullptr);
  }
  unsetenv("NIMBREL_PORTMAPPER_PORT");
}

TEST_F(ConnectTest, PortsAreHandedOutInTurnFromTheRange) {
  const int p = test::FreeConsecutiveLoopbackPorts(3);
  ASSERT_NE(p, 0);
  SetClientPortRange(p, p + 2);
  // Binds a new socket, reports its port and closes it again. The close matters: it frees the
  // port, so a later call can be given the same one.
  auto bind_one = [](int* port) {
    int error = 0;
    const int fd = net::NewTcpSocket(&error);
    FenlibEventAddress address{};
    address.family = net::kIPv4Family;
    address.address = net::LoopbackIPv4();
    const int rc = bind_reserved_port(fd, &address);
    int bound = 0;
    // The chosen port comes back in address in network byte order, so its two bytes are swapped
    // before use: on a little-endian host 0x409C becomes 0x9C40, or 40000. The socket's own local
    // address serves as the independent check.
    net::SocketLocalAddress(fd, nullptr, &bound);
    *port = ((address.port & 0xFF) << 8) | (address.port >> 8);
    EXPECT_EQ(*port, bound);
    net::CloseDescriptor(fd);
    return rc;
  };
  std::vector<int> got;
  for (int i = 0; i < 3; ++i) {
    int port = 0;
    ASSERT_EQ(bind_one(&port), 0);
    got.push_back(port);
  }
  // The turn goes back to P after P+1. The last port of the range is not part of the plain turn;
  // it is reached by searching on from a port in use, as the second half shows.
  EXPECT_EQ(got, (std::vector<int>{p, p + 1, p}));

  // With P+1 held the second bind moves on to the end of the range.
  SetClientPortRange(p, p + 2);
  // Setting the range again has restarted the turn at P. The listener keeps P+1 busy, so the
  // second bind has to search on.
  net::ListenResult held = net::ListenTcp(p + 1, "127.0.0.1");
  ASSERT_GE(held.fd, 0);
  int first = 0, second = 0;
  ASSERT_EQ(bind_one(&first), 0);
  ASSERT_EQ(bind_one(&second), 0);
  EXPECT_EQ(first, p);
  EXPECT_EQ(second, p + 2);
  net::CloseDescriptor(held.fd);
}

// The kG2 profile is used because it takes three connections, so the ports of the refused attempts
// are checked along with the final one.
TEST_F(ConnectTest, EveryConnectionComesFromThePortRange) {
  test::VoicemailServerFixture vm(Profile::kG2);
  ASSERT_EQ(T_vomax_connect(context_, "127.0.0.1", &version_), 0);
  const std::vector<int> ports = vm->ConnectionPeerPorts();
  ASSERT_EQ(ports.size(), 3u);
  for (int port : ports) {
    EXPECT_GE(port, first_port_);
    EXPECT_LT(port, first_port_ + kRangeSize);
  }
}

// The stub resolver counts its calls. The second connect has to take the address from the host
// cache, which a disconnect must leave intact.
TEST_F(ConnectTest, TwoConnectsToOneNameResolveItOnce) {
  std::atomic<int> lookups{0};
  SetHostResolver([&lookups](const char*) {
    ++lookups;
    net::HostAddress found;
    found.status = net::LookupStatus::kOk;
    found.address = net::LoopbackIPv4();
    return found;
  });
  test::VoicemailServerFixture vm(Profile::kG44);
  // A server that says it is not local is not resolved again by the check.
  vm->Command("islocal 1");
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(T_vomax_connect(context_, "voicemail.example", &version_), 0);
    ASSERT_EQ(T_vomax_disconnect(context_), 0);
  }
  EXPECT_EQ(lookups.load(), 1);
}

// The local-server check resolves the server's name on every connect, and
// this host's own name and "localhost" once: a slow resolver costs one
// wait per process, not one per connect.
TEST_F(ConnectTest, TheLocalCheckResolvesThisHostsOwnNamesOnce) {
  std::mutex lock;
  std::map<std::string, int> lookups;
  // Every name resolves to loopback here, so the server's address agrees with this host's and the
  // check can come out as local.
  SetHostResolver([&](const char* name) {
    {
      std::lock_guard<std::mutex> hold(lock);
      ++lookups[name];
    }
    net::HostAddress found;
    found.status = net::LookupStatus::kOk;
    found.address = net::LoopbackIPv4();
    return found;
  });
  test::VoicemailServerFixture vm(Profile::kG44);
  // 0 is the server's answer for a local client and 1 the answer for one that is not, as
  // server_local shows in these tests.
  vm->Command("islocal 0");
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(T_vomax_connect(context_, "voicemail.example", &version_), 0);
    EXPECT_EQ(context_->server_local, 1u);
    ASSERT_EQ(T_vomax_disconnect(context_), 0);
  }
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_EQ(lookups["localhost"], 1);
  // When the host has no name, or is itself called "localhost", there is no separate count to
  // check.
  if (!CachedHostName().empty() && CachedHostName() != "localhost") {
    EXPECT_EQ(lookups[CachedHostName()], 1);
  }
  // The handle's cache serves the name after the first connect; the check
  // asks for it each time.
  EXPECT_EQ(lookups["voicemail.example"], 4);
}

TEST_F(ConnectTest, LocalServerCheckAndTheSuccessLines) {
  test::TempDir dir;
  LogTo(dir);
  test::VoicemailServerFixture vm(Profile::kG44);
  vm->Command("islocal 0");
  ASSERT_EQ(T_vomax_connect(context_, "localhost", &version_), 0);
  EXPECT_EQ(context_->server_local, 1u);
  // Read before the disconnect, so that the last text in the log is still the closing line of
  // connect.
  const std::vector<std::string> texts = LogTexts(dir.path() + "/api1.txt");
  EXPECT_TRUE(HasText(texts, "  connect local ip & port - ip addr 127.0.0.1 port ")) << testing::PrintToString(texts);
  EXPECT_TRUE(HasText(texts, "  connect server ip & port - ip addr 127.0.0.1 port " + std::to_string(vm.rpc_port())));
  EXPECT_TRUE(HasText(texts, std::string("  client lib =  ") + kClientLibraryVersion));
  EXPECT_TRUE(HasText(texts, "  server     =  VOMAX vmsim G4.4"));
  EXPECT_EQ(texts.back(), "succeeded 0(0x0)");
  ASSERT_EQ(T_vomax_disconnect(context_), 0);

  // The host is still "localhost", but the server now says no. A matching address alone does not
  // make the server local.
  vm->Command("islocal 1");
  ASSERT_EQ(T_vomax_connect(context_, "localhost", &version_), 0);
  EXPECT_EQ(context_->server_local, 0u);
}

// A server of this version cannot answer the local check. That must not fail the connect: the
// server counts as not local, and the log gets a single line about it.
TEST_F(ConnectTest, OlderServerFailsTheLocalCheckWithOneLine) {
  test::TempDir dir;
  LogTo(dir);
  test::VoicemailServerFixture vm(Profile::kG2);
  ASSERT_EQ(T_vomax_connect(context_, "localhost", &version_), 0);
  EXPECT_EQ(context_->server_local, 0u);
  int failures = 0;
  for (const std::string& t : LogTexts(dir.path() + "/api1.txt")) failures += t.find("api_islocalok") != std::string::npos;
  EXPECT_EQ(failures, 1);
}

TEST_F(ConnectTest, DisconnectWithoutAndAfterALostConnection) {
  EXPECT_EQ(T_vomax_disconnect(context_), -1);
  EXPECT_EQ(context_->last_error, ERR_NOT_CONN);

  test::VoicemailServerFixture vm(Profile::kG43);
  ASSERT_EQ(T_vomax_connect(context_, "127.0.0.1", &version_), 0);
  EXPECT_EQ(vm->Command("drop"), "ok");
  EXPECT_EQ(T_vomax_disconnect(context_), -1);
  EXPECT_EQ(context_->last_error, ERR_COMM_FAIL);
  // The handle is released even though the call failed, so the context can connect again. The
  // version fields keep the values of the lost connection.
  EXPECT_EQ(context_->client, nullptr);
  EXPECT_EQ(context_->version, 4u);
  EXPECT_EQ(context_->version_minor, 3);
  EXPECT_EQ(context_->version_issue, 2);
}

TEST_F(ConnectTest, LogoutForgetsTheKeyOnAnyAnswerAndKeepsItWithoutOne) {
  test::VoicemailServerFixture vm(Profile::kG44);
  ASSERT_EQ(T_vomax_connect(context_, "127.0.0.1", &version_), 0);

  register_access_key(4242);
  // The server answers the logout with a failure. Any answer, even this one, makes the client
  // forget the key.
  vm->Command("answer 39 30 -1 1");
  EXPECT_EQ(T_vomax_logout(context_, 4242), -1);
  EXPECT_EQ(context_->last_error, ERR_NO_LOGIN);
  const size_t requests = vm->Requests().size();
  // The key is gone from the local table, so this call ends there with ERR_ACC_PERM. The unchanged
  // request count shows that nothing was sent.
  EXPECT_EQ(T_vomax_logout(context_, 4242), -1);
  EXPECT_EQ(context_->last_error, ERR_ACC_PERM);
  EXPECT_EQ(vm->Requests().size(), requests);

  register_access_key(4343);
  vm->Command("drop 39 1");
  EXPECT_EQ(T_vomax_logout(context_, 4343), -1);
  EXPECT_EQ(context_->last_error, ERR_COMM_FAIL);
  // The connection broke before an answer came, so the client cannot know whether the server ended
  // the login, and the key stays valid.
  EXPECT_EQ(check_access_key(4343), 0);

  EXPECT_EQ(T_vomax_logout(context_, 0), -1);
  EXPECT_EQ(context_->last_error, ERR_INV_ARG);
}

TEST_F(ConnectTest, LastErrorIsHandedOverOnce) {
  EXPECT_EQ(T_vomax_disconnect(context_), -1);
  // A value that no call here returns, so a call that reports success without writing its output
  // would be noticed.
  int error = -7;
  EXPECT_EQ(T_vomax_get_last_error(context_, &error), 0);
  EXPECT_EQ(error, ERR_NOT_CONN);
  EXPECT_EQ(T_vomax_get_last_error(context_, &error), 0);
  EXPECT_EQ(error, 0);
  // The failure was also noted outside context_: that context has already been emptied, yet a null
  // context still yields the error.
  EXPECT_EQ(T_vomax_get_last_error(nullptr, &error), 0);
  EXPECT_EQ(error, ERR_NOT_CONN);
  // A missing output pointer keeps the error for a later call.
  context_->last_error = ERR_RANGE;
  EXPECT_EQ(T_vomax_get_last_error(context_, nullptr), -1);
  EXPECT_EQ(context_->last_error, ERR_RANGE);
}

TEST_F(ConnectTest, ParallelCyclesLeaveNoDescriptorOpen) {
  test::VoicemailServerFixture vm(Profile::kG44);
  // Warm up what the first connect makes once per process.
  ASSERT_EQ(T_vomax_connect(context_, "127.0.0.1", &version_), 0);
  ASSERT_EQ(T_vomax_disconnect(context_), 0);
  // The stand-in in this process closes its side once it sees the end.
  auto server_side_closed = [&vm] {
    for (int i = 0; i < 300 && vm->OpenConnections() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return vm->OpenConnections() == 0;
  };
  ASSERT_TRUE(server_side_closed());
  // Client and server ends are both descriptors of this process, so the baseline is valid only
  // once the server has closed its side too.
  const int before = net::OpenDescriptorCount();
  std::atomic<int> failures{0};
  {
    thread::WorkerGroup threads;
    for (int t = 0; t < 8; ++t) {
      threads.Start([&failures] {
        // Each thread has a context of its own, since a context holds a single connection and its
        // last error.
        ThreadData* mine = mallocThreadData();
        API_VERSION version{};
        for (int i = 0; i < 20; ++i) {
          // A failed connect skips the disconnect, so a cycle adds at most one to the count shared
          // by the threads.
          if (T_vomax_connect(mine, "127.0.0.1", &version) != 0 || T_vomax_disconnect(mine) != 0) ++failures;
        }
        freeThreadData(mine);
      });
    }
    threads.StopAndJoin();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(server_side_closed());
  // The stand-in's threads in this process may still hold a descriptor for a
  // moment after the last close; a leak stays.
  for (int i = 0; i < 300 && net::OpenDescriptorCount() != before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(net::OpenDescriptorCount(), before);
}

}  // namespace
}  // namespace nim::fennor

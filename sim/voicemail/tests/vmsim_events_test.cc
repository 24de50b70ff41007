#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "messaging/error_table.h"
#include "messaging/protocol/vomax_clnt.h"
#include "net/datagram.h"
#include "net/ipv4_socket.h"
#include "net/tcp.h"
#include "support/scripted_rpc_server.h"
#include "vmsim.h"

namespace nim::vmsim {
namespace {

// Reads four bytes, highest first, whatever the host's byte order: 00 00 00 05 gives 5. The caller
// must have checked that four bytes are there.
uint32_t Word(const uint8_t* at) {
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}

// A stand-in with an administrator's session and an event socket of the
// test registered for administration events on every mailbox.
class VmsimEvents : public ::testing::Test {
 protected:
  // The server must be started before its port can be asked for, and the login must succeed before
  // key_ means anything. A failed ASSERT leaves early, yet TearDown still runs, so it tests
  // client_ and socket_ against their initial values.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.Start(&error)) << error;
    client_ = test::ConnectRpcClient(server_.rpc_port(), vomax::kVomaxProgram, 4);
    ASSERT_NE(client_, nullptr);
    admin_login_RQST login{};
    std::strcpy(login.login_id, "sysadm");
    admin_login_RESP session{};
    ASSERT_NE(vomax::api_admin_login_1(&login, &session, client_), nullptr);
    key_ = session.return_code;
    socket_ = net::NewUdpSocket(nullptr);
    ASSERT_GE(socket_, 0);
    // Port 0 lets the system choose a free port; the next call reads the choice back into port_.
    ASSERT_EQ(net::BindIPv4(socket_, net::LoopbackIPv4(), 0), 0);
    ASSERT_EQ(net::SocketLocalAddress(socket_, nullptr, &port_), 0);
  }
  void TearDown() override {
    if (client_ != nullptr) clnt_destroy(client_);
    if (socket_ >= 0) net::CloseDescriptor(socket_);
    server_.Stop();
  }
  register_event_notification_RESP Register(int flag, const char* mailbox) {
    register_event_notification_RQST request{};
    request.access_key = key_;
    request.notification_flag = static_cast<char>(flag);
    const uint32_t loopback = net::LoopbackIPv4();
    std::memcpy(request.inet_address, &loopback, 4);
    // The port is written bytewise, high byte first, so it is in network order on any host: 5000
    // (0x1388) becomes 0x13, 0x88.
    auto* port = reinterpret_cast<uint8_t*>(&request.inet_port);
    port[0] = static_cast<uint8_t>(port_ >> 8);
    port[1] = static_cast<uint8_t>(port_);
    if (mailbox != nullptr) {
      request.event_mbox_list.nbr_mailboxes = 1;
      std::strcpy(request.event_mbox_list.mbox_list[0].mbox, mailbox);
    }
    register_event_notification_RESP reply{};
    EXPECT_NE(vomax::api_register_event_notification_4(&request, &reply, client_), nullptr);
    return reply;
  }
  // The next datagram on the test's socket; empty after five seconds.
  std::vector<uint8_t> Next() {
    // Larger than the 44 bytes the tests expect, so a datagram that is somewhat too long fails the
    // size check instead of being cut to fit.
    std::vector<uint8_t> datagram(64);
    if (net::WaitReadable(socket_, 5000) <= 0) return {};
    const long n = net::ReceiveDatagram(socket_, datagram.data(), datagram.size(), nullptr);
    datagram.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return datagram;
  }

  VoicemailServer server_{ServerOptions{}};
  CLIENT* client_ = nullptr;
  int32_t key_ = 0;
  int socket_ = -1;
  int port_ = 0;
};

// Another client's rename is what the next administration read gives,
// even after a read has built the record; the control port names where
// administration events go.
TEST_F(VmsimEvents, ARenameIsReadBackAndTheListenersAreNamed) {
  ASSERT_EQ(Register(4, "*").err_no, 0);
  EXPECT_EQ(server_.Command("listeners"), "127.0.0.1:" + std::to_string(port_));
  ASSERT_EQ(server_.Command("subscriber add 4711 Ada Lovelace"), "ok");
  const int32_t sid = server_.Subscribers().back().sid;
  auto read_name = [&] {
    get_admin_data_RQST request{};
    request.access_key = key_;
    request.data_type = 3;
    request.data_id = sid;
    auto reply = std::make_unique<get_admin_data_4_RESP>();
    EXPECT_NE(vomax::api_get_admin_data_4(&request, reply.get(), client_), nullptr);
    EXPECT_EQ(reply->err_no, 0);
    // Bounded by the field's size, because a name that fills the field need not end in a zero
    // byte.
    return std::string(reply->return_data.subscriber_data.username,
                       strnlen(reply->return_data.subscriber_data.username,
                               sizeof reply->return_data.subscriber_data.username));
  };
  EXPECT_EQ(read_name(), "Ada Lovelace");
  ASSERT_EQ(server_.Command("subscriber change 4711 Ada King"), "ok");
  EXPECT_EQ(read_name(), "Ada King");
}

// The steps depend on each other: every change sends one datagram, and Next() must take it before
// the following change is checked. As read here, byte 4 tells a subscriber (1) from a class of
// service (2), and the word at 40 tells add (1), delete (2) and change (3).
TEST_F(VmsimEvents, ChangesReachTheRegistrationsInTheDriversLayout) {
  // A refresh needs a registration to refresh.
  EXPECT_EQ(Register(3, nullptr).err_no, fennor::ERR_NO_REFRESH);
  ASSERT_EQ(Register(4, "*").err_no, 0);
  EXPECT_EQ(Register(3, nullptr).err_no, 0);
  // Still one: the refresh renewed the registration and did not add a second.
  EXPECT_EQ(server_.Command("registrations"), "1");

  ASSERT_EQ(server_.Command("subscriber add 4711 Ada Lovelace"), "ok");
  std::vector<uint8_t> d = Next();
  ASSERT_EQ(d.size(), 44u);
  EXPECT_EQ(d[0], 2);
  EXPECT_EQ(d[4], 1);
  EXPECT_EQ(d[5], 0);  // no session made the change: no tag
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d[24])), "4711");
  // Kept for the delete event below, when the table no longer has the row to compare with.
  const uint32_t sid = Word(&d[36]);
  EXPECT_EQ(static_cast<int32_t>(sid), server_.Subscribers().back().sid);
  EXPECT_EQ(Word(&d[40]), 1u);
  EXPECT_EQ(server_.Subscribers().back().name, "Ada Lovelace");

  ASSERT_EQ(server_.Command("subscriber change 4711"), "ok");
  d = Next();
  ASSERT_EQ(d.size(), 44u);
  EXPECT_EQ(Word(&d[40]), 3u);
  ASSERT_EQ(server_.Command("cos 5"), "ok");
  d = Next();
  ASSERT_EQ(d.size(), 44u);
  EXPECT_EQ(d[4], 2);
  // For a class of service, offset 24 holds a binary number where a subscriber event has the
  // mailbox as text.
  EXPECT_EQ(Word(&d[24]), 5u);
  ASSERT_EQ(server_.Command("subscriber delete 4711"), "ok");
  d = Next();
  ASSERT_EQ(d.size(), 44u);
  EXPECT_EQ(Word(&d[36]), sid);
  EXPECT_EQ(Word(&d[40]), 2u);
  EXPECT_TRUE(server_.Subscribers().empty());

  // Administration events only: a new message is not sent here.
  ASSERT_EQ(server_.Command("mailbox 4711 2"), "ok");
  // Add, change, cos and delete make four; the mailbox command added none.
  EXPECT_EQ(server_.Command("events"), "4");

  for (const char* bad : {"subscriber change 9999", "subscriber rename 4711", "cos 12", "mailbox 4711", "queue Remy"}) {
    // rfind with position 0 is a prefix test: the answer must begin with "error".
    EXPECT_EQ(server_.Command(bad).rfind("error", 0), 0u) << bad;
  }

  // The session's end takes its registrations with it.
  logout_RQST logout{key_};
  logout_RESP out{};
  ASSERT_NE(vomax::api_logout_1(&logout, &out, client_), nullptr);
  EXPECT_EQ(server_.Command("registrations"), "0");
  // The command still succeeds, but with no registration left the event count stays at four.
  ASSERT_EQ(server_.Command("cos 5"), "ok");
  EXPECT_EQ(server_.Command("events"), "4");
}

}  // namespace
}  // namespace nim::vmsim

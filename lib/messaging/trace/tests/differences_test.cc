// Where the trace build behaves otherwise than Fennor, against the
// stand-in program.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "mailslot/mailslot.h"
#include "messaging/access_keys.h"
#include "messaging/admin_data.h"
#include "messaging/api_log.h"
#include "messaging/connect.h"
#include "messaging/convert_format.h"
#include "messaging/error_table.h"
#include "messaging/event_notification.h"
#include "messaging/message_headers.h"
#include "messaging/subscriber_admin.h"
#include "messaging/transport.h"
#include "net/datagram.h"
#include "net/ipv4_socket.h"
#include "net/tcp.h"
#include "support/free_port.h"
#include "support/temp_dir.h"
#include "support/vmsim_process.h"

namespace nim::fennor {
namespace {

// Checks the trace build's own behaviour through a session object that starts a server program,
// points host lookup, ports and environment at it, connects and logs in, and undoes all of it at
// the end. The tests share process-wide state, namely the key table, host cache, resolver and API
// log settings, so whatever changes it must also put it back. Events travel as real datagrams to
// the socket that registration opens, which is why registration comes before any event check. The
// assertion here allows nothing after the event socket but padding smaller than the structure's
// alignment.
static_assert(sizeof(ThreadData) < offsetof(ThreadData, event_socket) + sizeof(int) + alignof(ThreadData),
              "the trace build's context ends with the event socket");
// The event test passes a plain byte buffer as this record and expects bytes 48 and up to stay
// untouched, so its numbers hold only for this size.
static_assert(sizeof(FenlibEventRecord) == 48);

// A context of the trace build connected to a stand-in program of the
// profile, logged in as an administrator.
class TraceBuildSession {
 public:
  // The order matters: resolver, port range and mapper port must be set before the connect uses
  // them. A constructor cannot use gtest's fatal assertions, so failure is only remembered and
  // each test asks ready() first.
  explicit TraceBuildSession(const std::string& profile) : vm_(VMSIM_PROGRAM, profile) {
    // The first call in the process sets up the key table once. Getting that over with now keeps
    // it from happening later, when it would wipe the key of this session's login.
    CurrentContext();
    init_access_key_table();
    // Answers every name with the loopback address, so no test depends on name lookup. The cache
    // is cleared afterwards because an earlier result would bypass this resolver.
    SetHostResolver([](const char*) {
      net::HostAddress loopback;
      loopback.status = net::LookupStatus::kOk;
      loopback.address = net::LoopbackIPv4();
      return loopback;
    });
    ClearHostCache();
    const int first = test::FreeConsecutiveLoopbackPorts(20);
    // Both ends are included, which makes exactly the twenty ports found free: first to first +
    // 19.
    SetClientPortRange(first, first + 19);
    setenv("NIMBREL_PORTMAPPER_PORT", std::to_string(vm_.mapper_port()).c_str(), 1);
    context_ = mallocThreadData();
    API_VERSION version{};
    connected_ = T_vomax_connect(context_, "127.0.0.1", &version) == 0;
    key_ = connected_ ? T_vomax_admin_login(context_, "sysadm", "secret", nullptr) : -1;
  }
  // Disconnects whenever a client exists, even if the login failed, and does so before the context
  // is freed. The rest returns the process-wide settings to their state without a session, so that
  // the next test starts clean.
  ~TraceBuildSession() {
    if (context_->client != nullptr) T_vomax_disconnect(context_);
    freeThreadData(context_);
    unsetenv("NIMBREL_PORTMAPPER_PORT");
    init_access_key_table();
    SetHostResolver(nullptr);
    ClearHostCache();
  }
  bool ready() const { return connected_ && key_ > 0; }
  ThreadData* context() { return context_; }
  int key() const { return key_; }
  const test::VmsimProcess& vm() const { return vm_; }

 private:
  // Declared first, so it is destroyed last: the server program is still running while the
  // destructor disconnects from it.
  test::VmsimProcess vm_;
  ThreadData* context_ = nullptr;
  bool connected_ = false;
  int key_ = -1;
};

// Builds the mailbox list in local storage, so the list is valid only during the call. With
// with_list false a null list is passed, whatever boxes holds.
int Register(ThreadData* context, int key, std::vector<std::string> boxes, bool with_list, int kind) {
  std::vector<mbox> entries(boxes.size());
  // The entries start out zeroed and at most size - 1 characters are copied, so each one ends with
  // a terminator even if the name is too long.
  for (size_t i = 0; i < boxes.size(); ++i) std::strncpy(entries[i].mbox, boxes[i].c_str(), sizeof entries[i].mbox - 1);
  FenlibEventMailboxList list{static_cast<int32_t>(entries.size()), entries.data()};
  short data = 0;
  return T_vomax_register_event_notification(context, key, with_list ? &list : nullptr, kind, &data);
}

// Sends the datagram to the context's event socket and checks events until
// it arrives.
bool SendAndCheckEvent(ThreadData* context, const uint8_t* datagram, size_t size, uint8_t* record) {
  // The port is stored in network byte order. Reading it byte by byte works on any machine: 0x1F
  // and 0x90 give 8080.
  const auto* port_bytes = reinterpret_cast<const uint8_t*>(&context->event_addr.port);
  const int port = (port_bytes[0] << 8) | port_bytes[1];
  int error = 0;
  const int sender = net::NewUdpSocket(&error);
  if (sender < 0) return false;
  const long sent = net::SendDatagram(sender, net::LoopbackIPv4(), port, datagram, size, &error);
  net::CloseDescriptor(sender);
  if (sent != static_cast<long>(size)) return false;
  // Up to 500 tries 10 ms apart, about five seconds. A failed check counts as "not there yet", so
  // a lasting error also ends in false and the caller prints last_error.
  for (int i = 0; i < 500; ++i) {
    if (T_vomax_check_event(context, reinterpret_cast<FenlibEventRecord*>(record)) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Runs a table of registrations and conversions against one session. The source file really
// exists, so a refused conversion cannot be put down to a missing input.
TEST(TraceBuildDifferences, RegistrationAndConversionRules) {
  TraceBuildSession session("G4.3");
  ASSERT_TRUE(session.ready());
  ThreadData* context = session.context();
  const int key = session.key();
  struct Case {
    const char* what;
    std::function<int()> call;
    int error;  // 0: the call succeeds
  };
  test::TempDir dir;
  const std::string source = dir.path() + "/in.vox";
  std::FILE* f = std::fopen(source.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("voice", f);
  std::fclose(f);
  const std::string target = dir.path() + "/out.wav";
  const std::vector<Case> cases = {
      {"kind 6", [&] { return Register(context, key, {"4711"}, true, 6); }, ERR_INV_ARG},
      {"kind 3 without a list", [&] { return Register(context, key, {}, false, 3); }, ERR_INV_ARG},
      {"kind 5 without a list", [&] { return Register(context, key, {}, false, 5); }, ERR_INV_ARG},
      {"two digits", [&] { return Register(context, key, {"47"}, true, 1); }, ERR_INV_ARG},
      {"kind 4 on a server of minor version 3", [&] { return Register(context, key, {"4711", "4712"}, true, 4); }, 0},
      {"all mailboxes", [&] { return Register(context, key, {"*"}, true, 1); }, 0},
      {"target format 13",
       [&] { return T_vomax_convert_format(context, key, 2, source.c_str(), 1, target.c_str(), 13); },
       ERR_NO_SUPPORT},
      {"source format 13",
       [&] { return T_vomax_convert_format(context, key, 1, source.c_str(), 13, target.c_str(), 1); },
       ERR_NO_SUPPORT},
      {"local conversion to format 14",
       [&] { return T_vomax_convert_format(context, key, 2, source.c_str(), 1, target.c_str(), 14); },
       ERR_NO_SUPPORT},
      {"local conversion with a negative key",
       [&] { return T_vomax_convert_format(context, -1, 2, source.c_str(), 1, target.c_str(), 2); }, ERR_INV_ARG},
      {"server conversion with key 0",
       [&] { return T_vomax_convert_format(context, 0, 1, source.c_str(), 1, target.c_str(), 2); }, ERR_INV_ARG},
      {"server conversion with an unknown key",
       [&] { return T_vomax_convert_format(context, key + 1000, 1, source.c_str(), 1, target.c_str(), 2); },
       ERR_ACC_PERM},
  };
  for (const Case& c : cases) {
    context->last_error = 0;
    const int result = c.call();
    if (c.error == 0) {
      // Success is any result from 0 up, not only 0.
      EXPECT_GE(result, 0) << c.what << " error " << context->last_error;
    } else {
      EXPECT_EQ(result, -1) << c.what;
      EXPECT_EQ(context->last_error, c.error) << c.what;
    }
  }
  // A local conversion needs a connection in this build.
  ThreadData* unconnected = mallocThreadData();
  // The arguments match a plain local conversion and the key is a valid one, so the missing
  // connection is the only thing wrong.
  EXPECT_EQ(T_vomax_convert_format(unconnected, key, 2, source.c_str(), 1, target.c_str(), 2), -1);
  EXPECT_EQ(unconnected->last_error, ERR_NOT_CONN);
  freeThreadData(unconnected);
}

// Sends 30 bytes and looks at each stretch of the record: 0 to 19 as received, 20 to 23 turned
// into host order, 24 to 29 as received, 30 to 47 zero, and nothing written from 48 on.
TEST(TraceBuildDifferences, CheckEventHandsOverFortyEightBytes) {
  TraceBuildSession session("G4.3");
  ASSERT_TRUE(session.ready());
  ThreadData* context = session.context();
  ASSERT_GE(Register(context, session.key(), {"4711"}, true, 1), 0) << context->last_error;
  ASSERT_NE(context->event_socket, -1);
  // A mailbox event for a mailbox nobody logged into, 30 bytes long.
  uint8_t datagram[30] = {1, 0, 0, 0, '9', '9', '9', '9'};
  const uint8_t count[4] = {0x00, 0x00, 0x00, 0x05};
  const uint8_t update[4] = {0x12, 0x34, 0x56, 0x78};
  std::memcpy(datagram + 16, count, 4);
  std::memcpy(datagram + 20, update, 4);
  // Marks the last byte sent, so a copy that ends one byte early is noticed.
  datagram[29] = 0x7F;
  uint8_t record[52];
  // The fill shows both kinds of error: a byte below 48 that was left alone, and one of the last
  // four that was overwritten.
  std::memset(record, 0xEE, sizeof record);
  ASSERT_TRUE(SendAndCheckEvent(context, datagram, sizeof datagram, record)) << context->last_error;
  EXPECT_EQ(0, std::memcmp(record, datagram, 16));
  EXPECT_EQ(0, std::memcmp(record + 16, count, 4)) << "bytes 16-19 as received";
  int32_t converted = 0;
  std::memcpy(&converted, record + 20, 4);
  EXPECT_EQ(converted, 0x12345678);
  EXPECT_EQ(0, std::memcmp(record + 24, datagram + 24, 6));
  for (int i = 30; i < 48; ++i) EXPECT_EQ(record[i], 0) << i;
  for (int i = 48; i < 52; ++i) EXPECT_EQ(record[i], 0xEE) << "written past 48 bytes at " << i;
  // There was one datagram and it has been handed over, so a further check must find nothing.
  EXPECT_EQ(T_vomax_check_event(context, reinterpret_cast<FenlibEventRecord*>(record)), -1);
  EXPECT_EQ(context->last_error, ERR_NO_MORE);
}

// On a server below version 4, reads a first block whose answer is scripted with error 32, then
// asks for the next one. The request count has to rise, which shows that the end is not remembered
// locally.
TEST(TraceBuildDifferences, ANextHeaderBlockAfterTheEndAsksTheServerAgain) {
  TraceBuildSession session("G2");
  ASSERT_TRUE(session.ready());
  ThreadData* context = session.context();
  ASSERT_LT(context->version, 4u);
  ASSERT_EQ(session.vm().Control("answer 27 32 0"), "ok");
  auto block = std::make_unique<API_MESSAGE_HEADER_BLOCK_4>();
  ASSERT_EQ(T_vomax_get_message_header_block(context, session.key(), 1, API_FIRST_MESSAGE, 0, API_FULL_HEADER,
                                             block.get()),
            0)
      << context->last_error;
  const int before = std::atoi(session.vm().Control("requests").c_str());
  // The result does not matter here, only that the call reached the server.
  T_vomax_get_message_header_block(context, session.key(), 1, API_NEXT_MESSAGE, 0, API_FULL_HEADER, block.get());
  EXPECT_EQ(std::atoi(session.vm().Control("requests").c_str()), before + 1);
}

// Tries both orders. While another writer has the mailslot the log stays inactive, and once the
// log has it no other writer gets in, in either sharing mode.
TEST(TraceBuildDifferences, TheApiLogHoldsItsMailslotAlone) {
  test::TempDir dir;
  const std::string path = mailslot::MailslotPath(dir.path(), "fenlib432");
  mailslot::MailslotReader reader;
  ASSERT_TRUE(reader.Create(path, false));
  mailslot::MailslotWriter other;
  ASSERT_TRUE(other.OpenExisting(path));
  ApiLogSettings settings;
  settings.mailslot_path = path;
  ConfigureApiLog(settings);
  api_log_open_mailslot();
  EXPECT_FALSE(api_log_is_active()) << "opened while another writer holds the mailslot";
  other.Close();
  api_log_open_mailslot();
  ASSERT_TRUE(api_log_is_active());
  EXPECT_FALSE(other.OpenExisting(path));
  EXPECT_FALSE(other.OpenExisting(path, mailslot::WriterSharing::kExclusive));
  // Going back to empty settings makes the log let go of the mailslot, which the last open
  // confirms.
  ConfigureApiLog(ApiLogSettings());
  EXPECT_TRUE(other.OpenExisting(path));
}

TEST(TraceBuildDifferences, TheApiLogCarriesTheTraceBuildsOwnLines) {
  test::TempDir dir;
  ApiLogSettings settings;
  settings.logfile_prefix = dir.path() + "/api";
  settings.logfile_maxlines = "100000";
  // Set before the session starts, so that the connect and login are logged too and the absent
  // lines are searched for in a log that covers them.
  ConfigureApiLog(settings);
  {
    TraceBuildSession session("G4.3");
    ASSERT_TRUE(session.ready());
    ThreadData* context = session.context();
    auto data = std::make_unique<API_ADMIN_DATA_4>();
    for (unsigned char kind : {1, 2}) {
      EXPECT_EQ(T_vomax_get_admin_data(context, session.key(), kind, 0, data.get()), 0) << context->last_error;
    }
    ASSERT_GE(Register(context, session.key(), {"4711"}, true, 1), 0) << context->last_error;
    const uint8_t event[24] = {1, 0, 0, 0, '4', '7', '1', '1'};
    uint8_t record[48];
    ASSERT_TRUE(SendAndCheckEvent(context, event, sizeof event, record));
    // A failed call reports on standard error only.
    ASSERT_EQ(session.vm().Control("drop 9 1"), "ok");
    testing::internal::CaptureStderr();
    EXPECT_EQ(T_vomax_check_new_messages(context, "4711"), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("vomax_clnt:api_check_new_messages - rc="), std::string::npos);
  }
  // Done after the session has ended and before the file is read, so the log also holds the
  // disconnect and is no longer being written.
  ConfigureApiLog(ApiLogSettings());
  std::ifstream in(dir.path() + "/api1.txt");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An empty log would pass every check for absent text, so it is ruled out first.
  ASSERT_FALSE(log.empty());
  for (const char* present : {"  fax prefix ", "  mailbox ", "  event type   num new messages", "  last_update"}) {
    EXPECT_NE(log.find(present), std::string::npos) << present;
  }
  // The last entry is the prefix just found on standard error; here it must not appear, which
  // shows that the report went to one place only.
  for (const char* absent : {"API_SYSTEM_DATA", "tm_sec", "bindresvport", "connect local ip", "connect server ip",
                             "check event client ip addr", "vomax_clnt"}) {
    EXPECT_EQ(log.find(absent), std::string::npos) << absent;
  }
}

}  // namespace
}  // namespace nim::fennor

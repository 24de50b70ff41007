#include "messaging/event_notification.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "messaging/error_table.h"
#include "messaging/subscriber_updates.h"
#include "net/datagram.h"
#include "net/ipv4_socket.h"
#include "net/tcp.h"
#include "stand_in_session.h"
#include "support/socket_buffer.h"

namespace nim::fennor {
namespace {

using vmsim::Profile;

// The port is stored in network order, and reading it by bytes gives the same number on any host:
// 0x1F, 0x90 is 31 * 256 + 144 = 8080.
int PortOf(const FenlibEventAddress& address) {
  const auto* b = reinterpret_cast<const uint8_t*>(&address.port);
  return (b[0] << 8) | b[1];
}

// Reads a number that the library leaves in network order, such as the one at byte 16 of a mailbox
// event: 0, 0, 0, 3 give 3.
uint32_t NetworkWord(const uint8_t* at) {
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}

// The pointer looks into the event itself, so it must not be kept longer than the event.
const uint8_t* Bytes(const FenlibEventRecord& event) { return reinterpret_cast<const uint8_t*>(&event); }

// A caller's list of mailboxes.
struct Mailboxes {
  // A count of -1 stands for the number of entries; another value lets a test state a count that
  // disagrees with the list, such as 0 for one entry. Each mbox starts zeroed, so a shorter entry
  // is terminated, and one longer than the field is cut to it.
  explicit Mailboxes(std::vector<std::string> entries, int count = -1) : storage(entries.size()) {
    for (size_t i = 0; i < entries.size(); ++i) {
      std::memcpy(storage[i].mbox, entries[i].data(), std::min(entries[i].size(), sizeof storage[i].mbox));
    }
    list.nbr_mailboxes = count >= 0 ? count : static_cast<int32_t>(entries.size());
    // The list borrows `storage`, so the object has to outlive the calls that are given &list.
    list.mbox_list = storage.data();
  }
  std::vector<mbox> storage;
  FenlibEventMailboxList list{};
};

class EventTest : public StandInSession {
 protected:
  // Polls until an event comes or five seconds pass: 0 with the event, or
  // -1 with the context's error when none came (or another failure).
  static int NextEvent(ThreadData* context, FenlibEventRecord* event) {
    // The steady clock keeps the limit at five seconds even if the system time is set meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      const int rc = T_vomax_check_event(context, event);
      // ERR_NO_MORE is the one error worth another try, and it also follows a datagram that was
      // taken and dropped. Another error, such as a report of lost events, goes back to the test
      // at once.
      if (rc == 0 || context->last_error != ERR_NO_MORE || std::chrono::steady_clock::now() > deadline) return rc;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  int Register(ThreadData* context, int key, const FenlibEventMailboxList* list, int flag) {
    // The preset lets a test tell an output that was never touched (99) from one that was set to
    // 0.
    output_ = 99;
    return T_vomax_register_event_notification(context, key, list, flag, &output_);
  }
  short output_ = 0;  // what the last registration left in its output
  // Decodes the latest request of procedure 64 as the server recorded it, so the tests see what
  // was really sent. If there is none, the test fails and the struct stays zeroed.
  register_event_notification_RQST LastRegistration() {
    register_event_notification_RQST sent{};
    EXPECT_TRUE(LastRequest(64, vomax::register_event_notification_RQST_descriptor, &sent));
    return sent;
  }
};

TEST_F(EventTest, RegistrationListsAndFlagsFollowTheRules) {
  Open(Profile::kG44);
  // "12" is too short to be an entry, yet the list is accepted: with "*" in first place, one entry
  // goes out and the second is blank.
  const Mailboxes star_first({"*", "12"});
  ASSERT_EQ(Register(context_, key_, &star_first.list, 4), 0) << context_->last_error;
  EXPECT_EQ(output_, 0);
  register_event_notification_RQST sent = LastRegistration();
  EXPECT_EQ(sent.event_mbox_list.nbr_mailboxes, 1);
  EXPECT_STREQ(sent.event_mbox_list.mbox_list[0].mbox, "*");
  EXPECT_EQ(sent.event_mbox_list.mbox_list[1].mbox[0], '\0');
  EXPECT_EQ(sent.notification_flag, 4);
  EXPECT_EQ(sent.access_key, key_);
  const int port = PortOf(context_->event_addr);
  EXPECT_GE(port, first_port_);
  EXPECT_LT(port, first_port_ + kRangeSize);
  EXPECT_EQ(context_->event_addr.family, net::kIPv4Family);
  // Both sides hold the address in network order, so the bytes are compared as they are.
  EXPECT_EQ(std::memcmp(sent.inet_address, &context_->event_addr.address, 4), 0);
  EXPECT_EQ(context_->event_addr.address, net::LoopbackIPv4());

  // A second registration reuses the socket: same address and port.
  const int socket = context_->event_socket;
  const Mailboxes two({"4711", "1234567890"});
  ASSERT_EQ(Register(context_, key_, &two.list, 0), 0);
  sent = LastRegistration();
  EXPECT_EQ(context_->event_socket, socket);
  EXPECT_EQ(sent.event_mbox_list.nbr_mailboxes, 2);
  EXPECT_STREQ(sent.event_mbox_list.mbox_list[1].mbox, "1234567890");
  EXPECT_EQ(std::memcmp(sent.inet_address, &context_->event_addr.address, 4), 0);
  EXPECT_EQ(std::memcmp(&sent.inet_port, &context_->event_addr.port, 2), 0);
  EXPECT_EQ(PortOf(context_->event_addr), port);

  // No list: a refresh of the administration events sends a count of 0.
  ASSERT_EQ(Register(context_, key_, nullptr, 3), 0) << context_->last_error;
  EXPECT_EQ(LastRegistration().event_mbox_list.nbr_mailboxes, 0);

  const Mailboxes empty_count({"4711"}, 0), too_many(std::vector<std::string>(51, "4711")), short_entry({"12"});
  const Mailboxes eleven({"12345678901"}), star_second({"4711", "*"}), letter({"47a1"}), blank({""});
  struct Refusal {
    const char* what;
    std::function<int()> call;
    int error;
  };
  // The calls hold references to the lists above, which must therefore live until the loop below
  // has run.
  const std::vector<Refusal> refusals = {
      {"count 0", [&] { return Register(context_, key_, &empty_count.list, 0); }, ERR_INV_ARG},
      {"count 51", [&] { return Register(context_, key_, &too_many.list, 0); }, ERR_INV_ARG},
      {"entry of 2 digits", [&] { return Register(context_, key_, &short_entry.list, 0); }, ERR_INV_ARG},
      {"entry of 11 digits", [&] { return Register(context_, key_, &eleven.list, 0); }, ERR_INV_ARG},
      {"\"*\" second", [&] { return Register(context_, key_, &star_second.list, 0); }, ERR_INV_ARG},
      {"entry with a letter", [&] { return Register(context_, key_, &letter.list, 0); }, ERR_INV_ARG},
      {"empty entry", [&] { return Register(context_, key_, &blank.list, 0); }, ERR_INV_ARG},
      {"flag 6 with a list", [&] { return Register(context_, key_, &two.list, 6); }, ERR_INV_ARG},
      {"flag 7", [&] { return Register(context_, key_, &two.list, 7); }, ERR_INV_ARG},
      {"flag 0 without a list", [&] { return Register(context_, key_, nullptr, 0); }, ERR_INV_ARG},
      {"flag 4 without a list", [&] { return Register(context_, key_, nullptr, 4); }, ERR_INV_ARG},
      {"null output", [&] { return T_vomax_register_event_notification(context_, key_, &two.list, 0, nullptr); }, ERR_INV_ARG},
      {"negative key", [&] { return Register(context_, -5, &two.list, 0); }, ERR_INV_ARG},
      {"a key no login gave", [&] { return Register(context_, 999999, &two.list, 0); }, ERR_ACC_PERM},
      {"17-character tag", [&] { return T_vomax_put_event_tag(context_, key_, "12345678901234567"); }, ERR_INV_ARG},
      {"null tag", [&] { return T_vomax_put_event_tag(context_, key_, nullptr); }, ERR_INV_ARG},
      {"empty client type", [&] { return T_vomax_register_client(context_, ""); }, ERR_INV_ARG},
      {"65-character client type", [&] { return T_vomax_register_client(context_, std::string(65, 't').c_str()); }, ERR_INV_ARG},
  };
  const size_t before = RequestCount();
  for (const Refusal& r : refusals) {
    // Cleared first, so that a call failing without setting last_error cannot pass on the code of
    // the row before.
    context_->last_error = 0;
    EXPECT_EQ(r.call(), -1) << r.what;
    EXPECT_EQ(context_->last_error, r.error) << r.what;
  }
  EXPECT_EQ(RequestCount(), before);
  // A failure after the output was looked at leaves it 0.
  EXPECT_EQ(output_, 0);

  // Key 0 registers without a login; a tag of 16 characters goes out whole.
  EXPECT_EQ(Register(context_, 0, &two.list, 0), 0);
  ASSERT_EQ(T_vomax_put_event_tag(context_, key_, "ABCDEFGHIJKLMNOP"), 0);
  put_event_tag_RQST tag{};
  ASSERT_TRUE(LastRequest(95, vomax::put_event_tag_RQST_descriptor, &tag));
  // Sixteen characters fill appl_tag and leave no room for a terminator, so the string is built
  // with an explicit length.
  EXPECT_EQ(std::string(tag.appl_tag, sizeof tag.appl_tag), "ABCDEFGHIJKLMNOP");
  ASSERT_EQ(T_vomax_register_client(context_, "voice-mail driver"), 0);
  EXPECT_NE(LastJournalLine("register_client_4_RQST").find("type=\"voice-mail driver\""), std::string::npos);
}

TEST_F(EventTest, NewerFlagsNeedMinorVersionFour) {
  Open(Profile::kG43);
  const Mailboxes star({"*"});
  const size_t before = RequestCount();
  // Flag 4 is invalid without a list and flag 6 with one, so each flag is given the form that
  // suits it; otherwise ERR_INV_ARG could hide the version check.
  for (int flag : {3, 4, 5, 6}) {
    EXPECT_EQ(Register(context_, key_, flag == 4 ? &star.list : nullptr, flag), -1) << flag;
    EXPECT_EQ(context_->last_error, ERR_NOT_IMPL) << flag;
    // The version is checked before the output is touched, unlike the key in the test before,
    // which was refused after the output had become 0.
    EXPECT_EQ(output_, 99) << flag;
  }
  EXPECT_EQ(RequestCount(), before);
  EXPECT_EQ(context_->event_socket, -1);
  EXPECT_EQ(Register(context_, key_, &star.list, 0), 0) << context_->last_error;
  EXPECT_EQ(LastRegistration().notification_flag, 0);
}

TEST_F(EventTest, OneMailboxFormRegistersTheFirstTenDigitsOnTheThreadsContext) {
  Open(Profile::kG44);
  // A success leaves none of these values, so a thread that returns early after a failed connect
  // shows up as rc -2.
  int rc = -2, error = -1;
  short out = 7;
  // A thread of its own, whose context (and event socket) ends with it.
  std::thread caller([&] {
    API_VERSION version{};
    if (vomax_connect("127.0.0.1", &version) != 0) return;
    rc = VB_mailbox_event_notification(key_, "12345678901234", 0, &out);
    // The context belongs to the calling thread, so its error has to be copied out here, before
    // the disconnect and the end of the thread.
    error = CurrentContext()->last_error;
    vomax_disconnect();
  });
  caller.join();
  ASSERT_EQ(rc, 0) << error;
  EXPECT_EQ(out, 0);
  const register_event_notification_RQST sent = LastRegistration();
  EXPECT_EQ(sent.event_mbox_list.nbr_mailboxes, 1);
  EXPECT_STREQ(sent.event_mbox_list.mbox_list[0].mbox, "1234567890");
  EXPECT_NE(ApiLogText().find("VB_mailbox_event_notification"), std::string::npos);
}

TEST_F(EventTest, AnotherClientsChangesArriveOnceWithItsTag) {
  Open(Profile::kG44);
  const Mailboxes star({"*"});
  ASSERT_EQ(Register(context_, key_, &star.list, 4), 0) << context_->last_error;
  ThreadData* other = Connect();
  const int other_key = T_vomax_admin_login(other, "sysadm", "secret", nullptr);
  ASSERT_GT(other_key, 0);
  // The tag has to be set before the change is made, so that the event of that change can carry
  // it.
  ASSERT_EQ(T_vomax_put_event_tag(other, other_key, "provisioning"), 0);
  const int sid = T_vomax_add_subscriber(other, other_key, "4711", nullptr, "Ada", "1234", 0, 3);
  ASSERT_GT(sid, 0);

  FenlibEventRecord event;
  // With the record filled beforehand, the zero bytes checked below must have come from the event.
  std::memset(&event, 0xEE, sizeof event);
  ASSERT_EQ(NextEvent(context_, &event), 0) << context_->last_error;
  EXPECT_EQ(context_->last_error, 0);
  EXPECT_EQ(event.event_type, 2);
  EXPECT_EQ(event.u.admin_event.admin_type, 1);
  EXPECT_STREQ(event.u.admin_event.appl_tag, "provisioning");
  EXPECT_EQ(event.u.admin_event.sid, sid);
  EXPECT_EQ(event.u.admin_event.change_type, 1);
  // Bytes 24 to 35 hold the extension as it came.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Bytes(event) + 24), 12), std::string("4711\0\0\0\0\0\0\0\0", 12));
  EXPECT_EQ(T_vomax_check_event(context_, &event), -1);
  EXPECT_EQ(context_->last_error, ERR_NO_MORE);

  // Deleted by the other client, and a class of service changed on the server.
  ASSERT_EQ(T_vomax_delete_subscriber(other, other_key, sid), 0);
  ASSERT_EQ((*vm_)->Command("cos 7"), "ok");
  // Both changes were made before this poll, so the socket holds two events, which must come out
  // in the order made: first the deletion, then class of service 7.
  ASSERT_EQ(NextEvent(context_, &event), 0);
  EXPECT_EQ(event.u.admin_event.change_type, 2);
  ASSERT_EQ(NextEvent(context_, &event), 0);
  EXPECT_EQ(event.event_type, 2);
  EXPECT_EQ(event.u.admin_event.admin_type, 2);
  EXPECT_EQ(event.u.admin_event.what.cos.cos_number, 7);
  // This change came from a command to the server and not from a client with a tag, hence the
  // empty one.
  EXPECT_EQ(event.u.admin_event.appl_tag[0], '\0');
  EXPECT_EQ(T_vomax_check_event(context_, &event), -1);
  EXPECT_EQ(context_->last_error, ERR_NO_MORE);
}

// A hundred changes made while the client does not poll (a listener
// pauses between its polls) wait in the event socket, none lost, in order.
TEST_F(EventTest, ABurstMadeWhileNobodyPollsIsHeldWhole) {
  Open(Profile::kG44);
  const Mailboxes star({"*"});
  ASSERT_EQ(Register(context_, key_, &star.list, 4), 0) << context_->last_error;
  constexpr int kBurst = 100;
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_EQ((*vm_)->Command("subscriber add " + std::to_string(5000 + i) + " Burst"), "ok") << i;
  }
  // The server counts what it sent, so an event missing below was lost on the client's side and
  // not left unsent.
  ASSERT_EQ((*vm_)->EventDatagramsSent(), kBurst);
  FenlibEventRecord event{};
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_EQ(NextEvent(context_, &event), 0) << "event " << i << ": error " << context_->last_error;
    // The extensions run from 5000 to 5099, so a lost or reordered event shows as a mismatch at
    // its own index.
    EXPECT_STREQ(event.u.admin_event.what.extension, std::to_string(5000 + i).c_str());
  }
  EXPECT_EQ(T_vomax_check_event(context_, &event), -1);
  EXPECT_EQ(context_->last_error, ERR_NO_MORE);
}

// Bursts larger than the event socket holds, made while nobody polls: the
// check fails before it takes an event, naming how many the socket
// dropped since the last check; then those held come out, the first of the
// burst first, and the loss is told only once.
TEST_F(EventTest, EventsTheSocketDroppedAreToldWithTheirCount) {
  Open(Profile::kG44);
  const Mailboxes star({"*"});
  ASSERT_EQ(Register(context_, key_, &star.list, 4), 0) << context_->last_error;
  // The least the system grants holds a few datagrams.
  ASSERT_TRUE(test::AskReceiveBuffer(context_->event_socket, 1));
  constexpr int kBurst = 100;
  unsigned in_all = 0;
  // The second round shows that the loss is counted afresh while the total goes on: if the rounds
  // lost 90 and 92, say, they would report 90 of 90 and then 92 of 182.
  for (const int first : {5000, 6000}) {
    SCOPED_TRACE(first);
    const int sent = (*vm_)->EventDatagramsSent();
    for (int i = 0; i < kBurst; ++i) {
      ASSERT_EQ((*vm_)->Command("subscriber add " + std::to_string(first + i) + " Burst"), "ok") << i;
    }
    ASSERT_EQ((*vm_)->EventDatagramsSent(), sent + kBurst);
    FenlibEventRecord event;
    std::memset(&event, 0xEE, sizeof event);
    ASSERT_EQ(T_vomax_check_event(context_, &event), -1);
    EXPECT_EQ(context_->last_error, ERR_CLIENT_SYSTEM);
    EXPECT_EQ(Bytes(event)[0], 0xEE) << "no event is taken with the loss";
    unsigned lost = 0;
    unsigned total = 0;
    const std::string detail = ErrorDetail();
    // The suppressed %*[^(] skips the wording up to the parenthesis and does not count as a match,
    // so 2 means that both numbers were read.
    ASSERT_EQ(std::sscanf(detail.c_str(), "%u event datagrams were dropped: %*[^(](%u dropped on the socket in all)",
                          &lost, &total),
              2)
        << detail;
    ASSERT_GT(lost, 0u);
    // At least one event must have been held, or the loop below would have nothing to read.
    ASSERT_LT(lost, static_cast<unsigned>(kBurst));
    in_all += lost;
    EXPECT_EQ(total, in_all);
    // A full socket turns newcomers away and keeps what it has, so the survivors are the start of
    // the burst: with 93 lost, the 7 left are 5000 to 5006.
    for (int i = 0; i < kBurst - static_cast<int>(lost); ++i) {
      ASSERT_EQ(T_vomax_check_event(context_, &event), 0) << "event " << i << ": error " << context_->last_error;
      EXPECT_STREQ(event.u.admin_event.what.extension, std::to_string(first + i).c_str());
    }
    EXPECT_EQ(T_vomax_check_event(context_, &event), -1);
    EXPECT_EQ(context_->last_error, ERR_NO_MORE);
  }
}

TEST_F(EventTest, MailboxEventsCountOnlyForTheLoggedInSubscriber) {
  Open(Profile::kG44);
  AddSubscriber("4711", "1234");
  AddSubscriber("4712", "9");
  ThreadData* subscriber = Connect();
  // The login ties the context to mailbox 4711. The registration for "*" brings in events of other
  // mailboxes too, and it is the check that drops them.
  const int key = T_vomax_subscriber_login(subscriber, "4711", "1234", nullptr, 0, nullptr);
  ASSERT_GT(key, 0) << subscriber->last_error;
  const Mailboxes star({"*"});
  ASSERT_EQ(Register(subscriber, key, &star.list, 0), 0) << subscriber->last_error;
  const uint32_t before = static_cast<uint32_t>(std::time(nullptr));
  ASSERT_EQ((*vm_)->Command("mailbox 4712 2"), "ok");
  ASSERT_EQ((*vm_)->Command("mailbox 4711 3"), "ok");
  EXPECT_EQ((*vm_)->EventDatagramsSent(), 2);

  FenlibEventRecord event;
  std::memset(&event, 0xEE, sizeof event);
  // The first datagram, for 4712, is taken and dropped; the buffer stays.
  EXPECT_EQ(T_vomax_check_event(subscriber, &event), -1);
  // ERR_NO_MORE does not prove that the socket is empty: this call was spent on the datagram for
  // 4712, and the one for 4711 still waits for the next call.
  EXPECT_EQ(subscriber->last_error, ERR_NO_MORE);
  EXPECT_EQ(Bytes(event)[0], 0xEE);
  ASSERT_EQ(NextEvent(subscriber, &event), 0) << subscriber->last_error;
  EXPECT_EQ(event.event_type, 1);
  EXPECT_STREQ(event.u.mailbox_event.mailbox, "4711");
  // The count stays in network order in the record, while last_update is converted; one is
  // therefore read through NetworkWord and the other as a plain field.
  EXPECT_EQ(NetworkWord(Bytes(event) + 16), 3u);
  const uint32_t last_update = static_cast<uint32_t>(event.u.mailbox_event.last_update);
  // Accepts a stamp from five seconds before the noted time to an hour after it. The 5 is added on
  // the left so that nothing is subtracted from an unsigned value.
  EXPECT_GE(last_update + 5, before);
  EXPECT_LE(last_update, before + 3600);
  EXPECT_EQ(T_vomax_check_event(subscriber, &event), -1);
  EXPECT_EQ(subscriber->last_error, ERR_NO_MORE);
}

// Datagrams made by hand: which numbers are turned to host order.
TEST_F(EventTest, EachKindOfEventConvertsItsOwnNumbersOnly) {
  Open(Profile::kG44);
  const Mailboxes star({"*"});
  ASSERT_EQ(Register(context_, key_, &star.list, 4), 0);
  // A mailbox event is passed on only for the context's own extension, so it is set by hand to
  // match the mailbox datagram below.
  std::strcpy(context_->extension, "4711");
  const int sender = net::NewUdpSocket(nullptr);
  ASSERT_GE(sender, 0);
  auto word = [](uint8_t* at, uint32_t v) {
    // Writes the highest byte first: 1700000000 is 0x6553F100 and goes out as 65 53 F1 00.
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  // Eight different bytes, so that a swap of any word among them shows.
  const uint8_t pattern[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* what;
    std::function<void(uint8_t*)> make;
    std::function<void(const FenlibEventRecord&)> check;
  };
  const std::vector<Case> cases = {
      {"class of service",
       [&](uint8_t* d) {
         d[0] = 2, d[4] = 2;
         // Bytes 24 to 31 are two numbers here but text in a mailbox administration event, whose
         // numbers are at 36 to 43. The conversion therefore has to look at the event and admin
         // types first; going by offset alone would garble one of the two.
         word(d + 24, 7), word(d + 28, 3);
         std::memcpy(d + 36, pattern, 8);
       },
       [&](const FenlibEventRecord& e) {
         EXPECT_EQ(e.u.admin_event.what.cos.cos_number, 7);
         EXPECT_EQ(e.u.admin_event.what.cos.cos_change_type, 3);
         EXPECT_EQ(std::memcmp(Bytes(e) + 36, pattern, 8), 0);
       }},
      {"mailbox administration",
       [&](uint8_t* d) {
         d[0] = 2, d[4] = 1;
         std::memcpy(d + 24, pattern, 8);
         word(d + 36, 42), word(d + 40, 2);
       },
       [&](const FenlibEventRecord& e) {
         EXPECT_EQ(std::memcmp(Bytes(e) + 24, pattern, 8), 0);
         EXPECT_EQ(e.u.admin_event.sid, 42);
         EXPECT_EQ(e.u.admin_event.change_type, 2);
       }},
      {"mailbox",
       [&](uint8_t* d) {
         d[0] = 1;
         std::memcpy(d + 4, "4711", 4);
         // Both words are sent in network order, but only the second is converted: the 3 stays as
         // it came, while the time becomes a host number.
         word(d + 16, 3), word(d + 20, 1700000000);
         std::memcpy(d + 36, pattern, 8);
       },
       [&](const FenlibEventRecord& e) {
         EXPECT_EQ(NetworkWord(Bytes(e) + 16), 3u);
         EXPECT_EQ(e.u.mailbox_event.last_update, 1700000000);
         EXPECT_EQ(std::memcmp(Bytes(e) + 36, pattern, 8), 0);
       }},
  };
  for (const Case& c : cases) {
    uint8_t datagram[44] = {};
    c.make(datagram);
    int error = 0;
    ASSERT_EQ(net::SendDatagram(sender, net::LoopbackIPv4(), PortOf(context_->event_addr), datagram, sizeof datagram, &error), 44);
    FenlibEventRecord event{};
    ASSERT_EQ(NextEvent(context_, &event), 0) << c.what;
    c.check(event);
  }
  // A mailbox without a terminator is not the subscriber's, and is dropped.
  uint8_t unterminated[44] = {1};
  // Twelve digits fill bytes 4 to 15, right up to the count at 16, so a comparison must stop at
  // the end of the field and not look for a zero byte.
  std::memset(unterminated + 4, '7', 12);
  int error = 0;
  ASSERT_EQ(net::SendDatagram(sender, net::LoopbackIPv4(), PortOf(context_->event_addr), unterminated, 44, &error), 44);
  FenlibEventRecord event{};
  // Without the pause ERR_NO_MORE could simply mean that the datagram had not arrived yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(T_vomax_check_event(context_, &event), -1);
  EXPECT_EQ(context_->last_error, ERR_NO_MORE);
  net::CloseDescriptor(sender);
}

// A server on several networks sends its events from whichever of its
// addresses the route takes: here the stand-in is reached at 127.0.0.1 and
// sends from 127.0.0.2 and 127.0.0.3, all of them this computer. Its events
// arrive, also after a disconnect (only the event socket matters). A
// sender that is not the server's host is dropped, and the API log says so.
TEST_F(EventTest, EventsArriveFromAnyAddressOfTheServersHost) {
  Open(Profile::kG44);
  const Mailboxes star({"*"});
  ASSERT_EQ(Register(context_, key_, &star.list, 4), 0);
  auto sender_at = [](const char* address) {
    const int fd = net::NewUdpSocket(nullptr);
    EXPECT_GE(fd, 0);
    // Port 0 lets the system pick a free one; the test is about the sender's address.
    EXPECT_EQ(net::BindIPv4(fd, net::ParseDottedAddress(address), 0), 0) << address;
    return fd;
  };
  const int second = sender_at("127.0.0.2");
  const int third = sender_at("127.0.0.3");
  // Each sending has a sid of its own (21, 31, 32, 33), so a check shows which datagram it took.
  // The lambda returns nothing because ASSERT_EQ contains a plain return.
  auto send_admin_event = [&](int from, int32_t sid) {
    uint8_t datagram[44] = {2};
    datagram[4] = 1;  // a mailbox administration event
    for (int i = 0; i < 4; ++i) datagram[36 + i] = static_cast<uint8_t>(sid >> (24 - 8 * i));
    int error = 0;
    ASSERT_EQ(net::SendDatagram(from, context_->event_addr.address, PortOf(context_->event_addr), datagram,
                                sizeof datagram, &error),
              44);
  };
  for (const auto& [from, sid] : {std::pair<int, int32_t>{second, 21}, {third, 31}}) {
    send_admin_event(from, sid);
    FenlibEventRecord event{};
    ASSERT_EQ(NextEvent(context_, &event), 0) << context_->last_error;
    EXPECT_EQ(event.u.admin_event.sid, sid);
  }

  // The event socket and its address have to survive the disconnect: send_admin_event still takes
  // its destination from context_->event_addr.
  ASSERT_EQ(T_vomax_disconnect(context_), 0);
  send_admin_event(third, 32);
  FenlibEventRecord event{};
  ASSERT_EQ(NextEvent(context_, &event), 0) << context_->last_error;
  EXPECT_EQ(event.u.admin_event.sid, 32);

  // A server elsewhere (a documentation address; nothing is sent there).
  NoteEventServer(context_, {"192.0.2.1"});
  send_admin_event(third, 33);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::memset(&event, 0xEE, sizeof event);
  EXPECT_EQ(T_vomax_check_event(context_, &event), -1);
  EXPECT_EQ(context_->last_error, ERR_NO_MORE);
  EXPECT_EQ(Bytes(event)[0], 0xEE);
  EXPECT_NE(ApiLogText().find("dropped event from 127.0.0.3"), std::string::npos);
  net::CloseDescriptor(second);
  net::CloseDescriptor(third);
}

TEST_F(EventTest, PollingNeedsANewerServerASocketAndABuffer) {
  Open(Profile::kG2);
  // With a socket in place, a missing registration cannot be the cause of the refusal, which
  // leaves the server's version.
  context_->event_socket = net::NewUdpSocket(nullptr);
  ASSERT_GE(context_->event_socket, 0);
  FenlibEventRecord event;
  std::memset(&event, 0xEE, sizeof event);
  EXPECT_EQ(T_vomax_check_event(context_, &event), -1);
  EXPECT_EQ(context_->last_error, ERR_NOT_IMPL);
  const Mailboxes star({"*"});
  EXPECT_EQ(Register(context_, key_, &star.list, 0), -1);
  EXPECT_EQ(context_->last_error, ERR_NOT_IMPL);

  ThreadData* newer = mallocThreadData();
  // Setting the version by hand passes the version check without a connection. Each step after it
  // removes one obstacle: no socket, then no buffer, until just an empty socket is left.
  newer->version = 4;
  EXPECT_EQ(T_vomax_check_event(newer, &event), -1);
  EXPECT_EQ(newer->last_error, ERR_NO_REGISTRATION);
  newer->event_socket = net::NewUdpSocket(nullptr);
  EXPECT_EQ(T_vomax_check_event(newer, nullptr), -1);
  EXPECT_EQ(newer->last_error, ERR_INV_ARG);
  EXPECT_EQ(T_vomax_check_event(newer, &event), -1);
  EXPECT_EQ(newer->last_error, ERR_NO_MORE);
  EXPECT_EQ(Bytes(event)[0], 0xEE);
  freeThreadData(newer);
  EXPECT_EQ(T_vomax_check_event(nullptr, &event), -1);
}

TEST_F(EventTest, AFullPortRangeLeavesNoHalfMadeSocket) {
  Open(Profile::kG44);
  // Three consecutive ports whose datagram sides the test can hold.
  int first = 0;
  std::vector<int> held;
  // A port reported free may still have its datagram side in use, so a set held only in part is
  // released and another tried, up to 20 times.
  for (int attempt = 0; attempt < 20 && held.size() < 3; ++attempt) {
    for (int fd : held) net::CloseDescriptor(fd);
    held.clear();
    first = test::FreeConsecutiveLoopbackPorts(3);
    ASSERT_NE(first, 0);
    for (int port = first; port < first + 3; ++port) {
      const int fd = net::NewUdpSocket(nullptr);
      ASSERT_GE(fd, 0);
      if (net::BindIPv4(fd, net::LoopbackIPv4(), port) != 0) {
        net::CloseDescriptor(fd);
        break;
      }
      held.push_back(fd);
    }
  }
  ASSERT_EQ(held.size(), 3u);
  // The range includes both ends, so it consists of exactly the three ports held here.
  SetClientPortRange(first, first + 2);
  const Mailboxes star({"*"});
  const size_t before = RequestCount();
  EXPECT_EQ(Register(context_, key_, &star.list, 4), -1);
  EXPECT_EQ(context_->last_error, ERR_CLIENT_SYSTEM);
  // The failure must leave -1 here, since a later registration reuses a socket that is already
  // set.
  EXPECT_EQ(context_->event_socket, -1);
  EXPECT_EQ(RequestCount(), before);

  // With the middle port free the library has to pass over the first one: in a range of 40000 to
  // 40002 it must settle on 40001.
  net::CloseDescriptor(held[1]);
  ASSERT_EQ(Register(context_, key_, &star.list, 4), 0) << context_->last_error;
  EXPECT_NE(context_->event_socket, -1);
  EXPECT_EQ(PortOf(context_->event_addr), first + 1);
  const register_event_notification_RQST sent = LastRegistration();
  EXPECT_EQ(std::memcmp(&sent.inet_port, &context_->event_addr.port, 2), 0);
  net::CloseDescriptor(held[0]);
  net::CloseDescriptor(held[2]);
}

TEST_F(EventTest, NewMessagesAreCountedByTheServer) {
  Open(Profile::kG44);
  AddSubscriber("4711", "1234");
  (*vm_)->SetNewMessages("4711", 5);
  const size_t before = RequestCount();
  // Too short, with a letter, and too long: the client itself refuses these, so the request count
  // does not move.
  for (const char* refused : {"12", "12a4", "12345678901"}) {
    EXPECT_EQ(T_vomax_check_new_messages(context_, refused), -1) << refused;
    EXPECT_EQ(context_->last_error, ERR_INV_ARG) << refused;
  }
  EXPECT_EQ(T_vomax_check_new_messages(context_, nullptr), -1);
  EXPECT_EQ(RequestCount(), before);
  // Success returns the count itself, so a caller has to test for -1 and not for a nonzero result.
  EXPECT_EQ(T_vomax_check_new_messages(context_, "4711"), 5);
  EXPECT_EQ(context_->last_error, 0);
  // 9999 is well formed and passes the client's check, so it takes the server to find that there
  // is no such mailbox.
  EXPECT_EQ(T_vomax_check_new_messages(context_, "9999"), -1);
  EXPECT_EQ(context_->last_error, ERR_NO_EXT);
}

}  // namespace
}  // namespace nim::fennor

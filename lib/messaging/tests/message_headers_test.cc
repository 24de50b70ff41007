// Message headers one at a time and in blocks: the newest servers' own
// blocks, the walk built from one-header calls on older servers, and the
// older layout lifted to the newest.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "messaging/error_table.h"
#include "messaging/message_headers.h"
#include "session_fixture.h"

namespace nim::fennor {
namespace {

using vmsim::Profile;

// Fills only the newest layout; a test that reads the older one has to set m.older itself. Primary
// media is 3, so a 1 read back shows that the value wasn't simply copied from here.
vmsim::MailboxMessage Message(int32_t id, char category = 1) {
  vmsim::MailboxMessage m;
  m.header.msg_id = id;
  m.header.service = 1;
  m.header.category = category;
  m.header.primary_media = 3;
  std::snprintf(m.header.annotation, sizeof m.header.annotation, "message %d", id);
  return m;
}

// Month and year are the same for every caller, so the day alone tells which of a message's
// several times ended up in a header field.
API_TM Time(int mday) {
  API_TM t{};
  t.tm_mday = mday;
  t.tm_mon = 2;
  t.tm_year = 126;
  return t;
}

class MessageHeadersTest : public SessionTest {
 protected:
  void AddMessages(int mailbox_type, int count, int first_id = 1) {
    for (int i = 0; i < count; ++i) server().AddMailboxMessage(mailbox_type, Message(first_id + i));
  }
  // Every call writes into the same full_ and passes order 0. What is read from the block belongs
  // to the latest call, so a test must check one block before asking for the next.
  int Block(int mailbox_type, int operation, int header_type) {
    return T_vomax_get_message_header_block(context_, key_, mailbox_type, operation, 0, header_type, full_.get());
  }
  std::unique_ptr<API_MESSAGE_HEADER_BLOCK_4> full_ = std::make_unique<API_MESSAGE_HEADER_BLOCK_4>();
};

TEST_F(MessageHeadersTest, OlderServerWalkFillsBlocksAndRemembersTheEnd) {
  Open(Profile::kG2);
  // 25 messages against a block that holds 20, so the walk needs one full block and one partial
  // one.
  AddMessages(3, 25);
  ASSERT_EQ(Block(3, API_FIRST_MESSAGE, API_FULL_HEADER), 0);
  EXPECT_EQ(full_->nbr_headers, 20);
  EXPECT_EQ(full_->overflow, 1);
  EXPECT_EQ(full_->header_type, API_FULL_HEADER);
  EXPECT_EQ(context_->last_error, 0);
  EXPECT_EQ(full_->full_header[0].msg_id, 1);
  EXPECT_EQ(full_->full_header[19].msg_id, 20);
  EXPECT_STREQ(full_->full_header[19].annotation, "message 20");
  EXPECT_EQ(full_->full_header[0].primary_media, 1);
  // One request per header and none beyond the twentieth. The overflow of 1 is therefore reported
  // without asking for message 21: the block filled up before the server said there was no more.
  EXPECT_EQ(JournalOf(27).size(), 20u);

  ASSERT_EQ(Block(3, API_NEXT_MESSAGE, API_FULL_HEADER), 0);
  // Messages 21 to 25. The walk then meets the server's "no more" answer, but since headers were
  // found the call still returns 0, with ERR_NO_MORE left in last_error.
  EXPECT_EQ(full_->nbr_headers, 5);
  EXPECT_EQ(full_->overflow, 0);
  EXPECT_EQ(full_->full_header[4].msg_id, 25);
  EXPECT_EQ(context_->last_error, ERR_NO_MORE);

  const size_t asked = RequestCount();
  // The end of the walk is remembered on the client, so asking for more fails at once and the
  // request count stays as it was.
  EXPECT_EQ(Block(3, API_NEXT_MESSAGE, API_FULL_HEADER), -1);
  EXPECT_EQ(context_->last_error, ERR_NO_MORE);
  EXPECT_EQ(RequestCount(), asked);

  // 20, then 5 and the answer that says there is no more.
  const size_t restart = Sent<get_message_header_RQST>(27).size();
  EXPECT_EQ(restart, 26u);
  // Starting again from the first message must clear the remembered end, otherwise this call would
  // fail like the one before.
  ASSERT_EQ(Block(3, API_FIRST_MESSAGE, API_FULL_HEADER), 0);
  EXPECT_EQ(full_->nbr_headers, 20);
  EXPECT_EQ(full_->full_header[0].msg_id, 1);
  EXPECT_EQ(context_->last_error, 0);
  // The first call of a walk starts the server's cursor again.
  const auto sent = Sent<get_message_header_RQST>(27);
  ASSERT_EQ(sent.size(), restart + 20);
  EXPECT_EQ(sent[0]->next_message, 0);
  // Request 20 is the first of the second block, yet it still says next_message 1: a new block
  // continues the walk and must not rewind the server's cursor. Only the first request of each
  // walk sends 0.
  EXPECT_EQ(sent[20]->next_message, 1);
  EXPECT_EQ(sent[restart]->next_message, 0);
  EXPECT_EQ(sent[restart + 1]->next_message, 1);
}

TEST_F(MessageHeadersTest, OlderServerSummariesNegateIdsAndCarryTheirType) {
  Open(Profile::kG2);
  // Ids 40 to 42 in mailbox type 1, which must come back as -40 to -42.
  AddMessages(1, 3, 40);
  auto sums = std::make_unique<API_MESSAGE_HEADER_BLOCK_SUMS_4>();
  ASSERT_EQ(T_vomax_get_message_header_block(context_, key_, 1, API_FIRST_MESSAGE, 0, API_MAX_HEADER_SUMS, sums.get()),
            0);
  EXPECT_EQ(sums->nbr_headers, 3);
  EXPECT_EQ(sums->overflow, 0);
  // Reads the header type as the raw byte at offset 5, the same place where the newest server's
  // full block is checked, so both block layouts must agree there.
  EXPECT_EQ(reinterpret_cast<const char*>(sums.get())[5], 2);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sums->header_sum[i].msg_id, -(40 + i));
    EXPECT_EQ(sums->header_sum[i].primary_media, 1);
    EXPECT_EQ(sums->header_sum[i].mailbox_type, 1);
  }
  // All three headers fit, so the walk ran on to the server's end answer. The call succeeds even
  // though last_error is set.
  EXPECT_EQ(context_->last_error, ERR_NO_MORE);
  const std::vector<std::string> log = ApiLogTexts();
  // The log must show the header type by its constant name, not as the number 2.
  EXPECT_NE(std::find(log.begin(), log.end(), "  header_type = API_MAX_HEADER_SUMS"), log.end())
      << ::testing::PrintToString(log);
}

TEST_F(MessageHeadersTest, NewestServerBlocksNegateIdsOfMailboxTypesOneAndTwo) {
  Open(Profile::kG44);
  AddMessages(1, 3, 10);
  AddMessages(0, 2, 20);
  // Mailbox type 1 turns ids 10 to 12 into -10 to -12, while the same call on type 0 below leaves
  // 20 and 21 positive. Callers can tell the two kinds apart by sign alone.
  ASSERT_EQ(Block(1, API_FIRST_MESSAGE, API_FULL_HEADER), 0);
  ASSERT_EQ(full_->nbr_headers, 3);
  EXPECT_EQ(reinterpret_cast<const char*>(full_.get())[5], API_FULL_HEADER);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(full_->full_header[i].msg_id, -(10 + i));
  EXPECT_EQ(full_->full_header[0].primary_media, 3);
  ASSERT_EQ(Block(0, API_FIRST_MESSAGE, API_FULL_HEADER), 0);
  ASSERT_EQ(full_->nbr_headers, 2);
  EXPECT_EQ(full_->full_header[0].msg_id, 20);
  EXPECT_EQ(full_->full_header[1].msg_id, 21);
  // The server fills a whole block per request, so two blocks cost two requests, against one per
  // header on the older servers.
  EXPECT_EQ(JournalOf(60).size(), 2u);

  auto sums = std::make_unique<API_MESSAGE_HEADER_BLOCK_SUMS_4>();
  ASSERT_EQ(T_vomax_get_message_header_block(context_, key_, 1, API_FIRST_MESSAGE, 1, API_MAX_HEADER_SUMS, sums.get()),
            0);
  EXPECT_EQ(sums->nbr_headers, 3);
  EXPECT_EQ(sums->header_sum[2].msg_id, -12);
  // Summaries have a request number of their own, 73, where full headers use 60.
  EXPECT_EQ(JournalOf(73).size(), 1u);

  API_MESSAGE_HEADER header{};
  ASSERT_EQ(T_vomax_get_message_header(context_, key_, 1, -11, 0, &header), 0) << context_->last_error;
  EXPECT_EQ(header.msg_id, -11);
  const auto sent = Sent<get_message_header_4_RQST>(27);
  ASSERT_EQ(sent.size(), 1u);
  // A single read sends the negative id as it is. This differs from T_vomax_delete_message, which
  // sends the magnitude and a separate type.
  EXPECT_EQ(sent[0]->message_id, -11);
}

TEST_F(MessageHeadersTest, BadArgumentsAreRefusedWithoutARequest) {
  Open(Profile::kG44);
  AddMessages(3, 1);
  API_MESSAGE_HEADER header{};
  // Each call has one bad argument and is otherwise usable, and the label names it. The mailbox 0
  // row depends on a pair of values, since id -1 is accepted for mailbox 3 at the end.
  struct Case {
    const char* what;
    std::function<int()> call;
  } cases[] = {
      {"mailbox 0, id -1", [&] { return T_vomax_get_message_header(context_, key_, 0, -1, 0, &header); }},
      {"mailbox 6", [&] { return T_vomax_get_message_header(context_, key_, 6, 1, 0, &header); }},
      {"order 2", [&] { return T_vomax_get_message_header(context_, key_, 3, 1, 2, &header); }},
      {"no header", [&] { return T_vomax_get_message_header(context_, key_, 3, 1, 0, nullptr); }},
      {"operation 2", [&] { return T_vomax_get_message_header_block(context_, key_, 3, 2, 0, 1, full_.get()); }},
      {"header type 3", [&] { return T_vomax_get_message_header_block(context_, key_, 3, 0, 0, 3, full_.get()); }},
      {"block order 2", [&] { return T_vomax_get_message_header_block(context_, key_, 3, 0, 2, 1, full_.get()); }},
      {"no block", [&] { return T_vomax_get_message_header_block(context_, key_, 3, 0, 0, 1, nullptr); }},
  };
  // Taken after Open, whose own requests would otherwise be counted.
  const size_t before = RequestCount();
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_EQ(context_->last_error, ERR_INV_ARG) << c.what;
  }
  EXPECT_EQ(RequestCount(), before);
  // Another mailbox type with id -1 is sent.
  EXPECT_EQ(T_vomax_get_message_header(context_, key_, 3, -1, 0, &header), 0) << context_->last_error;
  // Exactly one more request, which shows that the count does move when a call is accepted.
  EXPECT_EQ(RequestCount(), before + 1);
}

TEST_F(MessageHeadersTest, OlderHeaderIsLiftedByCategoryAndMailboxType) {
  Open(Profile::kG1);
  vmsim::MailboxMessage m = Message(5, 4);
  m.older.msg_id = 5;
  m.older.mailbox_type = 3;
  m.older.category = 4;
  // The four times have days 1 to 4, so the header shows which two were chosen. For this message
  // of category 4 they must be orig_time, day 2, and acc_time, day 3.
  m.older.del_time = Time(1);
  m.older.orig_time = Time(2);
  m.older.acc_time = Time(3);
  m.older.sch_time = Time(4);
  m.older.audio_sec = 17;
  m.older.recipient.type = 2;
  m.older.recipient.subscriber.sub_type = 1;
  m.older.recipient.subscriber.subscriber_id = 77;
  std::strcpy(m.older.recipient.subscriber.local_sub.username, "Ann Example");
  server().AddMailboxMessage(3, m);
  vmsim::MailboxMessage sent = Message(6);
  sent.older.msg_id = 6;
  // In mailbox type 0 the first time comes from del_time, day 9, and the second from acc_time, day
  // 8. Only the originator is filled in, so the name and id in the lifted header must come from
  // there.
  sent.older.del_time = Time(9);
  sent.older.acc_time = Time(8);
  sent.older.originator.sub_type = 1;
  sent.older.originator.subscriber_id = 12;
  std::strcpy(sent.older.originator.local_sub.username, "Bob Sender");
  server().AddMailboxMessage(0, sent);

  API_MESSAGE_HEADER header;
  // Without this fill, a zero in the file name could be whatever happened to be in memory, and the
  // check that it was cleared would prove nothing.
  std::memset(&header, 0x5a, sizeof header);
  ASSERT_EQ(T_vomax_get_message_header(context_, key_, 3, 0, 0, &header), 0) << context_->last_error;
  EXPECT_EQ(header.msg_id, 5);
  EXPECT_EQ(header.msg_time1.tm_mday, 2);
  EXPECT_EQ(header.msg_time2.tm_mday, 3);
  EXPECT_EQ(header.primary_media, 1);
  EXPECT_EQ(header.audio_sec, 17);
  EXPECT_EQ(header.recipient.msg_recipient_type, 2);
  EXPECT_EQ(header.recipient.sid, 77);
  EXPECT_STREQ(header.recipient.recipient.name, "Ann Example");
  EXPECT_EQ(header.filename[0], 0);  // cleared, not left as it was
  EXPECT_EQ(Sent<get_message_header_RQST>(27)[0]->next_message, 0);

  ASSERT_EQ(T_vomax_get_message_header(context_, key_, 0, 0, 0, &header), 0) << context_->last_error;
  EXPECT_EQ(header.msg_id, 6);
  // The older message's recipient was never filled in, yet the lifted header has type 2, id 12 and
  // the originator's name in its recipient fields.
  EXPECT_EQ(header.recipient.msg_recipient_type, 2);
  EXPECT_EQ(header.recipient.sid, 12);
  EXPECT_STREQ(header.recipient.recipient.name, "Bob Sender");
  EXPECT_EQ(header.msg_time1.tm_mday, 9);
  EXPECT_EQ(header.msg_time2.tm_mday, 8);
  const std::vector<std::string> log = ApiLogTexts();
  // The caller passed id 0, so the 6 in the log, written in decimal and hex, is the id that came
  // back.
  EXPECT_NE(std::find(log.begin(), log.end(), "  msg_id  6(0x6)"), log.end()) << ::testing::PrintToString(log);
}

}  // namespace
}  // namespace nim::fennor

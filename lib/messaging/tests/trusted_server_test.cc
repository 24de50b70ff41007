/*
 * Exercises the calls a trusted server uses: login, locking a mailbox, delivering and syncing
 * messages, working the queue and logging errors. Tests open a profile, log in through the
 * fixture's helper and pass the resulting key on, then compare results with the simulator's
 * requests, journal and sessions. Order matters in the mailbox work, because delivery needs a lock
 * held under the same key and unlocking ends it. Other tests cover what happens to a key when the
 * login is repeated, the key table is full or the server reports no login.
 */
#include "messaging/trusted_server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "messaging/error_table.h"
#include "messaging/event_notification.h"
#include "stand_in_session.h"

namespace nim::fennor {
namespace {

using vmsim::Profile;

// A name as long as its field is copied without a terminator, which lets a test present an
// overlong originator. The address is cut one byte short, so its final zero survives.
API_RECIPIENT_ADDR Originator(const std::string& name, const std::string& address = "300@M3") {
  API_RECIPIENT_ADDR o{};
  std::memcpy(o.name, name.data(), std::min(name.size(), sizeof o.name));
  std::memcpy(o.address, address.data(), std::min(address.size(), sizeof o.address - 1));
  return o;
}

class TrustedServerTest : public StandInSession {
 protected:
  // The identity is fixed and just the relogin flag varies, so a second call counts as the same
  // server logging in again.
  int Login(ThreadData* context, int relogin) {
    return T_vomax_server_login(context, "cdd-gateway", "cross-domain", "pw", "ext", relogin);
  }
};

TEST_F(TrustedServerTest, BadArgumentsAreRefusedWithoutARequest) {
  Open(Profile::kG44);
  // A real key is used so that the rows below are refused for the argument they name and not for
  // the key.
  const int key = Login(context_, 0);
  ASSERT_GT(key, 0) << context_->last_error;
  const std::string login65(65, 'l'), event51(51, 'e');
  const API_RECIPIENT_ADDR tab = Originator("A\tda"), high = Originator("Ren\x80"), long_name = Originator(std::string(30, 'n'));
  // The fields run second, minute, hour, day, month, year. Year 115 and month 11 are accepted in
  // the lock test, so 116 and 12 are the first values past the range.
  API_TM year116{0, 0, 12, 1, 0, 116, 0, 0, 0};
  API_TM month12{0, 0, 12, 1, 12, 100, 0, 0, 0};
  // No error field is needed, since the rows here share ERR_INV_ARG. The key and context are
  // captured by the lambdas.
  struct Refusal {
    const char* what;
    std::function<int()> call;
  };
  const std::vector<Refusal> refusals = {
      {"65-character login id", [&] { return T_vomax_server_login(context_, login65.c_str(), nullptr, nullptr, nullptr, 0); }},
      {"empty login id", [&] { return T_vomax_server_login(context_, "", nullptr, nullptr, nullptr, 0); }},
      {"16-character password", [&] { return T_vomax_server_login(context_, "gw", nullptr, "1234567890123456", nullptr, 0); }},
      {"lock \"12\"", [&] { return T_vomax_server_lock_mailbox(context_, key, "12", 1); }},
      {"lock \"12a4\"", [&] { return T_vomax_server_lock_mailbox(context_, key, "12a4", 1); }},
      {"lock status 4", [&] { return T_vomax_server_lock_mailbox(context_, key, "4711", 4); }},
      {"unlock status 0", [&] { return T_vomax_server_unlock_mailbox(context_, key, 0); }},
      {"sync in year 116", [&] { return T_vomax_server_sync_message(context_, key, 1, nullptr, &year116, 0, 1, 1, 0); }},
      {"sync in month 12", [&] { return T_vomax_server_sync_message(context_, key, 1, nullptr, &month12, 0, 1, 1, 0); }},
      {"sync category 4", [&] { return T_vomax_server_sync_message(context_, key, 4, nullptr, nullptr, 0, 1, 1, 0); }},
      {"originator with a tab", [&] { return T_vomax_server_sync_message(context_, key, 1, &tab, nullptr, 0, 1, 1, 0); }},
      {"originator with 0x80", [&] { return T_vomax_server_deliver_message(context_, key, &high, 0, 1, 1, 0); }},
      {"30-character originator", [&] { return T_vomax_server_deliver_message(context_, key, &long_name, 0, 1, 1, 0); }},
      {"privacy 3", [&] { return T_vomax_server_deliver_message(context_, key, nullptr, 0, 3, 1, 0); }},
      {"primary media 5", [&] { return T_vomax_server_deliver_message(context_, key, nullptr, 0, 1, 5, 0); }},
      {"read queue into nothing", [&] { return T_vomax_server_read_queue(context_, key, nullptr); }},
      {"queue message 0", [&] { return T_vomax_server_update_queue(context_, key, 0, 1); }},
      {"queue status 5", [&] { return T_vomax_server_update_queue(context_, key, 1, 5); }},
      {"51-character event text", [&] { return T_vomax_server_log_error(context_, key, 1, 2, event51.c_str()); }},
      {"no event text", [&] { return T_vomax_server_log_error(context_, key, 1, 2, nullptr); }},
  };
  // Taken after the login, whose own request would otherwise upset the comparison.
  const size_t before = RequestCount();
  for (const Refusal& r : refusals) {
    context_->last_error = 0;
    EXPECT_EQ(r.call(), -1) << r.what;
    EXPECT_EQ(context_->last_error, ERR_INV_ARG) << r.what;
  }
  EXPECT_EQ(RequestCount(), before);
  EXPECT_NE(ApiLogText().find("delvtime is outta range"), std::string::npos);

  // Only the low byte of a one-byte argument counts: 0x101 is status 1.
  EXPECT_EQ(T_vomax_server_lock_mailbox(context_, key, "1234567890", 0x101), -1);
  // No mailbox has this number, so ERR_NO_EXT is the server's answer and shows that the request
  // passed the local checks.
  EXPECT_EQ(context_->last_error, ERR_NO_EXT);
  server_lock_mailbox_RQST lock{};
  ASSERT_TRUE(LastRequest(66, vomax::server_lock_mailbox_RQST_descriptor, &lock));
  EXPECT_STREQ(lock.mailbox, "1234567890");
  // 0x101 is 257, and its low byte is 1. The wide value is therefore cut down before the range
  // check, or it would have been refused like status 4.
  EXPECT_EQ(lock.server_status, 1);
}

TEST_F(TrustedServerTest, OlderServersHaveNoTrustedServers) {
  Open(Profile::kG2);
  const size_t before = RequestCount();
  EXPECT_EQ(Login(context_, 0), -1);
  EXPECT_EQ(context_->last_error, ERR_NOT_IMPL);
  // The server profile is checked before a request is made, so the call fails with ERR_NOT_IMPL
  // even though key_ comes from no trusted login.
  EXPECT_EQ(T_vomax_server_lock_mailbox(context_, key_, "4711", 1), -1);
  EXPECT_EQ(context_->last_error, ERR_NOT_IMPL);
  EXPECT_EQ(RequestCount(), before);
}

TEST_F(TrustedServerTest, LoginProtectsThePasswordsAndTellsTheServerThisHost) {
  Open(Profile::kG44);
  const int first = Login(context_, 0);
  ASSERT_GT(first, 0) << context_->last_error;
  EXPECT_EQ(check_access_key(first), 0);
  const std::string journal = LastJournalLine("server_login_RQST");
  // The journal shows both passwords as the server decoded them, which proves they arrived intact,
  // while the local log must show asterisks in their place.
  EXPECT_NE(journal.find("passwd=\"pw\""), std::string::npos) << journal;
  EXPECT_NE(journal.find("ext_security=\"ext\""), std::string::npos) << journal;
  EXPECT_NE(LastJournalLine("trusted login").find("server_ip_address=\"127.0.0.1\""), std::string::npos);
  const std::string log = ApiLogText();
  EXPECT_NE(log.find("  cdd-gateway cross-domain **** **** relogin=0"), std::string::npos);
  // The spaces around the text limit the search to a separate word, so pw inside a longer word
  // would not count.
  EXPECT_EQ(log.find(" pw "), std::string::npos);
  EXPECT_EQ(log.find(" ext "), std::string::npos);

  // A second login of the same identity must ask for the relogin; then the
  // new key replaces the old one in the table.
  EXPECT_EQ(Login(context_, 0), -1);
  EXPECT_EQ(context_->last_error, ERR_NO_RELOGIN);
  const int second = Login(context_, 1);
  ASSERT_GT(second, 0) << context_->last_error;
  EXPECT_NE(second, first);
  // The old key has to leave the table, or calls could go on using an identity the server has
  // already replaced.
  EXPECT_NE(check_access_key(first), 0);
  EXPECT_EQ(check_access_key(second), 0);
  EXPECT_EQ(T_vomax_server_unlock_mailbox(context_, first, 1), -1);
  EXPECT_EQ(context_->last_error, ERR_ACC_PERM);
}

TEST_F(TrustedServerTest, AKeyTheTableCannotHoldIsLoggedOutAgain) {
  Open(Profile::kG44);
  // Registers keys until the table turns one away, so the test does not depend on the number of
  // slots. The loop body is empty because the condition does the work.
  for (int32_t k = 1; register_access_key(500000 + k) >= 0; ++k) {
  }
  const int sessions = (*vm_)->SessionCount();
  EXPECT_EQ(Login(context_, 0), -1);
  EXPECT_EQ(context_->last_error, ERR_APP_DATA);
  // Procedure 39 is the logout. As the last request sent, it shows that the login was undone after
  // its key could not be stored.
  EXPECT_EQ((*vm_)->Requests().back().procedure, 39u);
  EXPECT_EQ((*vm_)->SessionCount(), sessions);
}

TEST_F(TrustedServerTest, MailboxWorkRunsUnderALock) {
  Open(Profile::kG44);
  // The subscriber must exist before the lock, since locking an unknown mailbox gives ERR_NO_EXT.
  AddSubscriber("4711", "1234");
  const int key = Login(context_, 0);
  ASSERT_GT(key, 0);
  const API_RECIPIENT_ADDR from = Originator("Gateway M3");
  EXPECT_EQ(T_vomax_server_deliver_message(context_, key, &from, 0, 1, 1, 0), -1);
  EXPECT_EQ(context_->last_error, ERR_NO_LOCK);
  ASSERT_EQ(T_vomax_server_lock_mailbox(context_, key, "4711", 1), 0) << context_->last_error;
  // Locks do not nest: a second lock fails even for the same mailbox under the same key.
  EXPECT_EQ(T_vomax_server_lock_mailbox(context_, key, "4711", 1), -1);
  EXPECT_EQ(context_->last_error, ERR_ALR_LOCKED);
  EXPECT_EQ((*vm_)->LockedMailbox(key), "4711");

  const int delivered = T_vomax_server_deliver_message(context_, key, &from, 1, 2, 1, 0);
  EXPECT_GT(delivered, 0) << context_->last_error;
  server_deliver_message_RQST deliver{};
  ASSERT_TRUE(LastRequest(65, vomax::server_deliver_message_RQST_descriptor, &deliver));
  EXPECT_STREQ(deliver.originator.name, "Gateway M3");
  EXPECT_EQ(deliver.priority, 1);
  EXPECT_EQ(deliver.privacy, 2);

  // Without a time the request's time is all zero.
  EXPECT_GT(T_vomax_server_sync_message(context_, key, 2, nullptr, nullptr, 0, 1, 1, 0), 0);
  server_sync_message_RQST sync{};
  ASSERT_TRUE(LastRequest(70, vomax::server_sync_message_RQST_descriptor, &sync));
  const API_TM zero{};
  // Compares the whole structure, so a stray value in one of the last three fields would be caught
  // as well as a wrong date.
  EXPECT_EQ(std::memcmp(&sync.msg_delv_time, &zero, sizeof zero), 0);
  EXPECT_EQ(sync.originator.name[0], '\0');
  EXPECT_NE(ApiLogText().find("delvtime: 00/00/00 00:00:00 from "), std::string::npos);
  // Written to the log as 11/24/115 09:15:30, so month and year appear as stored, with no offset
  // added.
  const API_TM when{30, 15, 9, 24, 11, 115, 0, 0, 0};
  EXPECT_GT(T_vomax_server_sync_message(context_, key, 1, &from, &when, 0, 1, 1, 0), 0);
  ASSERT_TRUE(LastRequest(70, vomax::server_sync_message_RQST_descriptor, &sync));
  EXPECT_EQ(std::memcmp(&sync.msg_delv_time, &when, sizeof when), 0);
  EXPECT_NE(ApiLogText().find("delvtime: 11/24/115 09:15:30 from Gateway M3"), std::string::npos);
  // One delivery and two syncs make three. The delivery refused for lack of a lock is not counted.
  EXPECT_EQ(T_vomax_check_new_messages(context_, "4711"), 3);

  // The queue: read, mark delivered, then nothing is left.
  const int msg_id = std::stoi((*vm_)->Command("queue Remy 300@M3 hello"));
  API_CDD_MESSAGE queued{};
  ASSERT_EQ(T_vomax_server_read_queue(context_, key, &queued), 0) << context_->last_error;
  EXPECT_STREQ(queued.originator.name, "Remy");
  EXPECT_STREQ(queued.message_header.annotation, "hello");
  // Reading does not take the message off the queue, so a second read succeeds too. It goes once
  // its status is set to 3, after which the queue reports ERR_NO_MORE.
  EXPECT_EQ(T_vomax_server_read_queue(context_, key, &queued), 0);
  EXPECT_EQ(T_vomax_server_update_queue(context_, key, msg_id, 3), 0);
  EXPECT_EQ(T_vomax_server_read_queue(context_, key, &queued), -1);
  EXPECT_EQ(context_->last_error, ERR_NO_MORE);
  EXPECT_EQ(T_vomax_server_log_error(context_, key, 17, 4, "delivery to M3 failed"), 0);
  EXPECT_NE(LastJournalLine("server_log_error_RQST").find("event_str=\"delivery to M3 failed\""), std::string::npos);

  ASSERT_EQ(T_vomax_server_unlock_mailbox(context_, key, 1), 0);
  // The first unlock released the mailbox, so repeating it fails with ERR_NO_LOCK, the same code a
  // delivery without a lock gets.
  EXPECT_EQ(T_vomax_server_unlock_mailbox(context_, key, 1), -1);
  EXPECT_EQ(context_->last_error, ERR_NO_LOCK);
}

// The forced answers give the procedure, the error and the return code in that order, so the
// server's reply can be chosen without setting up the state that would cause it.
TEST_F(TrustedServerTest, ServerAnswersKeepOrDropTheKeyAsEachOperationSays) {
  Open(Profile::kG44);
  const int key = Login(context_, 0);
  ASSERT_GT(key, 0);
  // Unlock, update-queue and sync keep the key after "no login".
  ASSERT_EQ((*vm_)->Command("answer 71 30 -1 1"), "ok");
  EXPECT_EQ(T_vomax_server_unlock_mailbox(context_, key, 1), -1);
  EXPECT_EQ(context_->last_error, ERR_NO_LOGIN);
  ASSERT_EQ((*vm_)->Command("answer 72 30 -1 1"), "ok");
  // Message 5 was not queued, which does not matter because the answer is already fixed.
  EXPECT_EQ(T_vomax_server_update_queue(context_, key, 5, 2), -1);
  EXPECT_EQ(context_->last_error, ERR_NO_LOGIN);
  EXPECT_EQ(check_access_key(key), 0);

  // Sync hands back the server's return code whatever its error.
  ASSERT_EQ((*vm_)->Command("answer 70 62 17 1"), "ok");
  // The 17 comes back although last_error is set, so a caller of sync cannot take a positive
  // result alone as success.
  EXPECT_EQ(T_vomax_server_sync_message(context_, key, 1, nullptr, nullptr, 0, 1, 1, 0), 17);
  EXPECT_EQ(context_->last_error, ERR_NO_SUPPORT);
  ASSERT_EQ((*vm_)->Command("answer 70 30 -1 1"), "ok");
  EXPECT_EQ(T_vomax_server_sync_message(context_, key, 1, nullptr, nullptr, 0, 1, 1, 0), -1);
  EXPECT_EQ(check_access_key(key), 0);

  // Lock follows the frame: "no login" ends the key here too.
  ASSERT_EQ((*vm_)->Command("answer 66 30 -1 1"), "ok");
  EXPECT_EQ(T_vomax_server_lock_mailbox(context_, key, "4711", 1), -1);
  // This check comes last because the key is gone afterwards and could not serve the calls above.
  EXPECT_NE(check_access_key(key), 0);
}

}  // namespace
}  // namespace nim::fennor

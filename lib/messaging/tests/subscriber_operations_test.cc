/*
 * Drives the T_vomax subscriber, list and directory calls against a simulated voicemail server and
 * checks both ends of the exchange. Each test opens a server profile first, seeds the simulator
 * through vm_ where it needs data, and makes calls with context_ and key_. The return value and
 * context_->last_error show what the caller sees, while the simulator's journal and request list
 * show what was sent. Comparing the request count before and after tells a refusal made locally
 * from one the server gave. The profiles matter because older servers lack some calls and send
 * directory entries in an older layout.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "messaging/access_keys.h"
#include "messaging/api_log.h"
#include "messaging/connect.h"
#include "messaging/des.h"
#include "messaging/distribution_lists.h"
#include "messaging/error_table.h"
#include "messaging/subscriber_admin.h"
#include "messaging/subscriber_directory.h"
#include "messaging/transport.h"
#include "support/temp_dir.h"
#include "session_fixture.h"
#include "support/voicemail_server.h"

namespace nim::fennor {
namespace {

using vmsim::Profile;

// Leaves the other fields at their defaults, so a test sets name, machine or number itself when
// the kind of subscriber needs them.
vmsim::Subscriber Kind(int sub_type, const std::string& extension) {
  vmsim::Subscriber s;
  s.sub_type = sub_type;
  s.extension = extension;
  return s;
}

// Both helpers look back over everything the simulator has recorded and return the newest match,
// so call them straight after the operation being checked, before a later one of the same kind
// replaces its record.
class OperationsTest : public SessionTest {
 protected:
  // Keeps overwriting the result while walking the requests in order, so the last one sent wins.
  // An empty vector means the procedure was not requested.
  std::vector<uint8_t> LastRequestBytes(uint32_t procedure) {
    std::vector<uint8_t> bytes;
    for (const vmsim::Request& r : (*vm_)->Requests()) {
      if (r.procedure == procedure) bytes = r.arguments;
    }
    return bytes;
  }
  // Matches by substring and returns an empty string when nothing fits, so a test that searches
  // the result for a non-empty text fails instead of passing by accident.
  std::string LastJournalLine(const std::string& part) {
    std::string found;
    for (const std::string& line : (*vm_)->Journal()) {
      if (line.find(part) != std::string::npos) found = line;
    }
    return found;
  }
};

// The password is checked from two sides: the journal must show it readable after the server has
// decoded it, and the raw request bytes must not contain it.
TEST_F(OperationsTest, AddedSubscriberIsFoundByNumberAndItsPasswordNeverTravelsInClear) {
  Open(Profile::kG44);
  const int sid = T_vomax_add_subscriber(context_, key_, "4711", nullptr, "Ada", "1234", 0, 3);
  ASSERT_GT(sid, 0) << context_->last_error;
  EXPECT_EQ(T_vomax_get_subscriber_id_by_number(context_, key_, "4711"), sid);
  // The lookup takes key 0 as well as a session key and must give the same id for both.
  EXPECT_EQ(T_vomax_get_subscriber_id_by_number(context_, 0, "4711"), sid);

  EXPECT_NE(LastJournalLine("add_subscriber_RQST").find("passwd=\"1234\""), std::string::npos)
      << LastJournalLine("add_subscriber_RQST");
  const std::vector<uint8_t> sent = LastRequestBytes(2);
  // des_key, access_key, extension, msg_extension, username: the password's place.
  constexpr size_t kPasswordAt = 8 + 4 + 11 * 4 + 11 * 4 + 30 * 4;
  // Strings travel as one 4-byte word per character, so the password starts at 8 + 4 + 44 + 44 +
  // 120 = 220. Its 16 bytes and two more words bring the request to 244 bytes.
  ASSERT_EQ(sent.size(), kPasswordAt + 16 + 4 + 4);
  // Searches for the digits as adjacent bytes and as big-endian words, one character to a word.
  // The literal is split so that \0 followed by 1 is not read as one octal escape, and the length
  // 13 is given because the string constructor would otherwise stop at the first zero byte.
  for (const std::string& clear : {std::string("1234"), std::string("\0\0\0" "1\0\0\0" "2\0\0\0" "3", 13)}) {
    EXPECT_EQ(std::search(sent.begin(), sent.end(), clear.begin(), clear.end()), sent.end());
  }
  const vmsim::Subscriber added = (*vm_)->Subscribers().back();
  EXPECT_EQ(added.cos, 3);
  EXPECT_EQ(added.password, "1234");

  // An empty password: 16 zero bytes, encrypted under the call's key.
  ASSERT_GT(T_vomax_add_subscriber(context_, key_, "4712", "", "Bob", "", 15, 11), 0);
  EXPECT_NE(LastJournalLine("add_subscriber_RQST").find("passwd=\"\""), std::string::npos);
  // The second add is now the newest request of procedure 2, so this picks up the empty password
  // and not the earlier 1234.
  const std::vector<uint8_t> empty = LastRequestBytes(2);
  uint8_t field[16];
  std::memcpy(field, empty.data() + kPasswordAt, 16);
  EXPECT_NE(std::vector<uint8_t>(field, field + 16), std::vector<uint8_t>(16, 0));
  // Decrypts the copy in place. The request begins with its 8-byte des_key field, so the start of
  // the buffer serves as the key argument.
  des_decrypt_field(field, 16, empty.data());
  EXPECT_EQ(std::vector<uint8_t>(field, field + 16), std::vector<uint8_t>(16, 0));
}

// One row of the refusal table. The call receives the context and key as parameters so that a row
// can ignore the session key and pass its own, as the rows for a negative and an unknown key do.
struct Refusal {
  const char* what;
  std::function<int(ThreadData*, int)> call;
  int error;
};

TEST_F(OperationsTest, BadArgumentsAreRefusedWithoutARequest) {
  Open(Profile::kG44);
  // These lengths are just too long for their fields once a terminator is counted: the extension
  // field has 11 places and the username field 30. A 24-character delivery number is accepted
  // elsewhere, so 25 is the first length refused.
  const std::string digits11(11, '1'), text30(30, 'a'), login16(16, 'a'), number25(25, '5'), digits30(30, '1');
  // Passed as the address in rows where the list id, the address type or their combination already
  // decides the refusal, so its content has no bearing on the expected error.
  const char one_byte = 0;
  const int32_t ids[1] = {1};
  API_SUBSCRIBER_BLOCK block{};
  API_SUBSCRIBER_MATCHES matches{};
  API_DISTRIBUTION_LIST list{};
  // Most rows expect ERR_INV_ARG, but three have codes of their own: a two-digit number is
  // ERR_NO_ENTRY, a two-step address for a list other than TMPLST is ERR_INV_ADDR, and an
  // unregistered key is ERR_ACC_PERM. Numeric limits are probed just outside the range: community
  // 15 and class 11 are accepted in the add test, 16 and 12 are refused here.
  const std::vector<Refusal> refusals = {
      {"11-digit extension", [&](ThreadData* c, int k) { return T_vomax_add_subscriber(c, k, digits11.c_str(), nullptr, "Ada", "1", 0, 0); }, ERR_INV_ARG},
      {"class of service 12", [](ThreadData* c, int k) { return T_vomax_add_subscriber(c, k, "4711", nullptr, "Ada", "1", 0, 12); }, ERR_INV_ARG},
      {"community 16", [](ThreadData* c, int k) { return T_vomax_add_subscriber(c, k, "4711", nullptr, "Ada", "1", 16, 0); }, ERR_INV_ARG},
      {"username with a tab", [](ThreadData* c, int k) { return T_vomax_add_subscriber(c, k, "4711", nullptr, "A\tda", "1", 0, 0); }, ERR_INV_ARG},
      {"username with 0xE9", [](ThreadData* c, int k) { return T_vomax_add_subscriber(c, k, "4711", nullptr, "Ren\xE9", "1", 0, 0); }, ERR_INV_ARG},
      {"30-character username", [&](ThreadData* c, int k) { return T_vomax_add_subscriber(c, k, "4711", nullptr, text30.c_str(), "1", 0, 0); }, ERR_INV_ARG},
      {"password with a letter", [](ThreadData* c, int k) { return T_vomax_add_subscriber(c, k, "4711", nullptr, "Ada", "12a", 0, 0); }, ERR_INV_ARG},
      {"16-character login id", [&](ThreadData* c, int) { return T_vomax_admin_login(c, login16.c_str(), "pw", nullptr); }, ERR_INV_ARG},
      {"list id with a letter", [](ThreadData* c, int k) { return T_vomax_create_list(c, k, "12a", 1, nullptr); }, ERR_INV_ARG},
      {"7-character list id", [](ThreadData* c, int k) { return T_vomax_create_list(c, k, "1234567", 1, nullptr); }, ERR_INV_ARG},
      {"7-character list id read", [&](ThreadData* c, int k) { return T_vomax_get_list(c, k, 0, "1234567", &list); }, ERR_INV_ARG},
      {"block of 0", [&](ThreadData* c, int k) { return T_vomax_get_subscriber_directory_block(c, k, 0, ids, &block); }, ERR_INV_ARG},
      {"block of 26", [&](ThreadData* c, int k) { return T_vomax_get_subscriber_directory_block(c, k, 26, ids, &block); }, ERR_INV_ARG},
      {"30-character number", [&](ThreadData* c, int k) { return T_vomax_get_subscriber_id_by_number(c, k, digits30.c_str()); }, ERR_INV_ARG},
      {"30-character name", [&](ThreadData* c, int k) { return T_vomax_get_subscriber_id_by_name(c, k, text30.c_str(), &matches); }, ERR_INV_ARG},
      {"touch-tone name with a letter", [&](ThreadData* c, int k) { return T_vomax_get_subscriber_id_by_ttname(c, k, "23a", &matches); }, ERR_INV_ARG},
      {"two-digit number", [](ThreadData* c, int k) { return T_vomax_get_subscriber_id_by_number(c, k, "12"); }, ERR_NO_ENTRY},
      {"two-step address off TMPLST", [&](ThreadData* c, int k) { return T_vomax_add_to_list(c, k, "123", 4, &one_byte); }, ERR_INV_ADDR},
      {"address type 6", [&](ThreadData* c, int k) { return T_vomax_add_to_list(c, k, "123", 6, &one_byte); }, ERR_INV_ARG},
      {"25-character delivery number", [&](ThreadData* c, int k) { return T_vomax_add_to_list(c, k, "123", 3, number25.c_str()); }, ERR_INV_ARG},
      {"remote with number and address", [](ThreadData* c, int k) { return T_vomax_add_remote_subscriber(c, k, "5551234", "Remy", "300@M3", "M3"); }, ERR_INV_ARG},
      {"remote address without a route", [](ThreadData* c, int k) { return T_vomax_add_remote_subscriber(c, k, nullptr, "Remy", "300@M3", nullptr); }, ERR_INV_ARG},
      {"subscriber id 0 deleted", [](ThreadData* c, int k) { return T_vomax_delete_subscriber(c, k, 0); }, ERR_INV_ARG},
      {"negative key", [&](ThreadData* c, int) { return T_vomax_get_subscriber_directory_entry(c, -1, 1, nullptr); }, ERR_INV_ARG},
      {"a key no login gave", [](ThreadData* c, int) { return T_vomax_delete_list(c, 999999, "1"); }, ERR_ACC_PERM},
  };
  // Counted after Open, so that requests made while opening the session do not enter the
  // comparison.
  const size_t before = RequestCount();
  for (const Refusal& r : refusals) {
    // Without this reset, a row that failed to set its error could pass on the code left by the
    // row before it.
    context_->last_error = 0;
    EXPECT_EQ(r.call(context_, key_), -1) << r.what;
    EXPECT_EQ(context_->last_error, r.error) << r.what;
  }
  EXPECT_EQ(RequestCount(), before);

  // Deleting a list has no digit rule: the same id goes out.
  EXPECT_EQ(T_vomax_delete_list(context_, key_, "12a"), -1);
  EXPECT_EQ(context_->last_error, ERR_NOT_EXIST);
  // The count rises by exactly one, which shows that ERR_NOT_EXIST came from the server and not
  // from a local check.
  EXPECT_EQ(RequestCount(), before + 1);
  EXPECT_NE(LastJournalLine("delete_list_RQST").find("list_id=\"12a\""), std::string::npos);
}

TEST_F(OperationsTest, OlderServerRefusesAddressesLocally) {
  Open(Profile::kG2);
  API_RECIPIENT_ADDR recipient{};
  std::strcpy(recipient.name, "Remy");
  std::strcpy(recipient.address, "300@M3");
  const size_t before = RequestCount();
  // Address type 5 takes an API_RECIPIENT_ADDR. The refusal depends on the server profile, so the
  // structure is filled with a plausible name and address to keep other checks from deciding the
  // result.
  EXPECT_EQ(T_vomax_add_to_list(context_, key_, "123", 5, &recipient), -1);
  EXPECT_EQ(context_->last_error, ERR_NO_SUPPORT);
  EXPECT_EQ(T_vomax_add_remote_subscriber(context_, key_, nullptr, "Remy", "300@M3", "M3"), -1);
  // The same limitation has a different code in each call: ERR_NO_SUPPORT when adding to a list,
  // ERR_INV_ARG when adding a remote subscriber.
  EXPECT_EQ(context_->last_error, ERR_INV_ARG);
  EXPECT_EQ(RequestCount(), before);
  // A remote subscriber by number goes out in the older layout.
  const int sid = T_vomax_add_remote_subscriber(context_, key_, "5551234", "Remy", nullptr, nullptr);
  EXPECT_GT(sid, 0);
  EXPECT_EQ(T_vomax_get_subscriber_id_by_number(context_, key_, "5551234"), sid);
}

TEST_F(OperationsTest, ListsAreCreatedFilledReadAndDeleted) {
  Open(Profile::kG44);
  const int ada = T_vomax_add_subscriber(context_, key_, "4711", nullptr, "Ada", "1", 0, 0);
  ASSERT_EQ(T_vomax_create_list(context_, key_, "123", 2, "team"), 0);
  // The address argument is read according to its type: type 1 takes a pointer to a 32-bit
  // subscriber id, type 3 a number as text. Hence the id is copied into an int32_t whose address
  // can be passed.
  const int32_t sid = ada;
  EXPECT_EQ(T_vomax_add_to_list(context_, key_, "123", 1, &sid), 0);
  EXPECT_EQ(T_vomax_add_to_list(context_, key_, "123", 3, "4711"), 0);
  // A 24-character delivery number still fits with its terminator.
  EXPECT_EQ(T_vomax_add_to_list(context_, key_, "123", 3, std::string(24, '9').c_str()), -1);
  EXPECT_EQ(context_->last_error, ERR_BAD_NUMBER);
  // The journal must hold the full 24 characters, which shows that ERR_BAD_NUMBER was the server's
  // verdict on a number that arrived uncut.
  EXPECT_NE(LastJournalLine("add_to_list_4_RQST").find("delivery_number=\"" + std::string(24, '9') + "\""),
            std::string::npos);
  // Type 4 is refused locally for list 123 but passes that check for TMPLST, so this call gets as
  // far as the server and fails there.
  API_AMIS_TWO_STEP_DATA amis{};
  std::strcpy(amis.remote_number, "5550001");
  EXPECT_EQ(T_vomax_create_list(context_, key_, "1", 1, nullptr), 0);
  EXPECT_EQ(T_vomax_add_to_list(context_, key_, "TMPLST", 4, &amis), -1);  // sent: the server has no such list
  EXPECT_EQ(context_->last_error, ERR_NOT_EXIST);

  API_DISTRIBUTION_LIST list{};
  ASSERT_EQ(T_vomax_get_list(context_, key_, 0, "123", &list), 0) << context_->last_error;
  EXPECT_STREQ(list.list_id, "123");
  EXPECT_EQ(list.privacy, 2);
  // Ada was added once by id and once by number, and the list keeps both entries. The delivery
  // number that failed left nothing behind, so the count stays at 2.
  EXPECT_EQ(list.count, 2);
  EXPECT_EQ(list.sid[0], ada);
  EXPECT_EQ(list.sid[1], ada);
  EXPECT_STREQ(list.annotation, "team");
  // A subscriber id of 0 is accepted when reading a list, but a negative one is an invalid
  // argument.
  EXPECT_EQ(T_vomax_get_list(context_, key_, -1, "123", &list), -1);
  EXPECT_EQ(context_->last_error, ERR_INV_ARG);

  EXPECT_EQ(T_vomax_delete_list(context_, key_, "123"), 0);
  EXPECT_EQ(T_vomax_get_list(context_, key_, 0, "123", &list), -1);
  EXPECT_EQ(context_->last_error, ERR_NOT_EXIST);
  EXPECT_EQ(T_vomax_delete_subscriber(context_, key_, ada), 0);
  EXPECT_EQ(T_vomax_get_subscriber_id_by_number(context_, key_, "4711"), -1);
  EXPECT_EQ(T_vomax_change_password(context_, key_, "9876"), 0);
  EXPECT_NE(LastJournalLine("change_password_RQST").find("passwd=\"9876\""), std::string::npos);
}

// Thirty lists are enough to overflow one answer: the first call returns 25 ids with overflow set,
// and a second one starting at L26 returns the remaining 5 with it clear.
TEST_F(OperationsTest, ListIdsComeTwentyFiveAtATimeAtTheirPlaces) {
  Open(Profile::kG44);
  const int32_t owner = (*vm_)->AddSubscriber(Kind(1, "4711"));
  for (int i = 1; i <= 30; ++i) {
    char id[8];
    // Zero padding makes text order agree with number order, so the expected id at each place can
    // be built from the loop index.
    std::snprintf(id, sizeof id, "L%02d", i);
    vmsim::DistributionList list;
    list.owner = owner;
    list.id = id;
    (*vm_)->AddList(list);
  }
  API_LIST_RECD_4 ids{};
  ASSERT_EQ(T_vomax_get_list_ids(context_, key_, owner, nullptr, &ids), 0) << context_->last_error;
  EXPECT_NE(LastJournalLine("get_list_ids_RQST").find("start_list=\"\""), std::string::npos);
  EXPECT_EQ(ids.nbr_lists, 25);
  EXPECT_EQ(ids.overflow, 1);
  // Reads the ids at raw byte offsets to pin the layout of the structure, not just its members.
  // The first id sits at byte 5 and they follow at steps of 7, so the 25th is at 5 + 7 * 24 = 173.
  const char* base = reinterpret_cast<const char*>(&ids);
  for (int i = 0; i < 25; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "L%02d", i + 1);
    EXPECT_STREQ(base + 5 + 7 * i, id);
  }
  // The start id is included in the answer: L26 to L30 makes five.
  ASSERT_EQ(T_vomax_get_list_ids(context_, key_, owner, "L26", &ids), 0);
  EXPECT_EQ(ids.nbr_lists, 5);
  EXPECT_EQ(ids.overflow, 0);
  // Seven characters leave no room for a terminator in a 7-byte id, so the start id is refused.
  EXPECT_EQ(T_vomax_get_list_ids(context_, key_, owner, "L123456", &ids), -1);
  EXPECT_EQ(context_->last_error, ERR_INV_ARG);
}

TEST_F(OperationsTest, MailboxesArePagedAfterTheLastExtension) {
  Open(Profile::kG44);
  for (int i = 0; i < 600; ++i) (*vm_)->AddSubscriber(Kind(1, std::to_string(20000 + i)));
  API_MAILBOX_LIST page{};
  std::vector<int> sizes;
  std::string last;
  // Pages until an answer holds fewer than 250 entries. Had the total been an exact multiple of
  // 250, one more call would return an empty page, and the check on nbr_entries keeps the index
  // from becoming -1 then.
  do {
    ASSERT_EQ(T_vomax_get_local_subscriber_list(context_, key_, last.c_str(), &page), 0) << context_->last_error;
    sizes.push_back(page.nbr_entries);
    if (page.nbr_entries > 0) last = page.mailbox_list[page.nbr_entries - 1].extension;
  } while (page.nbr_entries == 250);
  EXPECT_EQ(sizes, (std::vector<int>{250, 250, 100}));
  EXPECT_EQ(last, "20599");
  std::vector<std::string> starts;
  for (const std::string& line : (*vm_)->Journal()) {
    // The position is computed for each journal line but used just for list requests. On other
    // lines it may be npos, which substr would reject with an exception.
    const size_t at = line.find("last_extension=");
    if (line.find("get_local_subscriber_list_RQST") != std::string::npos) starts.push_back(line.substr(at));
  }
  // The extension passed in is excluded from the answer: after 20249 the next page starts at
  // 20250, so the pages neither overlap nor skip a mailbox.
  EXPECT_EQ(starts, (std::vector<std::string>{"last_extension=\"\"", "last_extension=\"20249\"",
                                              "last_extension=\"20499\""}));
  // An empty string means start from the beginning, but a null pointer is an invalid argument.
  EXPECT_EQ(T_vomax_get_local_subscriber_list(context_, key_, nullptr, &page), -1);
  EXPECT_EQ(context_->last_error, ERR_INV_ARG);
}

// A count beyond the entries an answer holds is a damaged answer, never a
// count handed on: the mailbox list holds 250, the directory block 25.
TEST_F(OperationsTest, CountsBeyondWhatArrivedAreRefused) {
  // Two profiles run in one test because the directory block arrives in different layouts, and the
  // count check has to hold for both. Close at the end of the pass finishes one session before the
  // next Open.
  for (Profile profile : {Profile::kG44, Profile::kG2}) {
    Open(profile);
    const int32_t sid = (*vm_)->AddSubscriber(Kind(1, "4711"));
    const int32_t ids[1] = {sid};
    // Names the answer field to overwrite and the count to put there. The values 251 and 26 are
    // one past what the structures hold, the large ones would run far beyond them, and the
    // negative ones would slip past a check of the upper limit alone.
    struct Case {
      const char* what;
      uint32_t procedure;
      const char* field;
      int32_t count;
    } cases[] = {
        {"list of 100,000", 94, "nbr_entries", 100000},
        {"list of 251", 94, "nbr_entries", 251},
        {"list of -1", 94, "nbr_entries", -1},
        {"block of 1,000", 29, "nbr_subscribers", 1000},
        {"block of 26", 29, "nbr_subscribers", 26},
        {"block of -3", 29, "nbr_subscribers", -3},
    };
    for (const Case& c : cases) {
      if (profile != Profile::kG44 && c.procedure == 94) continue;  // the list is the newest servers' only
      SCOPED_TRACE(c.what);
      (*vm_)->OverrideNextAnswer(c.procedure, c.field, c.count);
      int result = 0;
      if (c.procedure == 94) {
        API_MAILBOX_LIST page{};
        result = T_vomax_get_local_subscriber_list(context_, key_, "", &page);
      } else {
        API_SUBSCRIBER_BLOCK block{};
        result = T_vomax_get_subscriber_directory_block(context_, key_, 1, ids, &block);
      }
      EXPECT_EQ(result, -1);
      EXPECT_EQ(context_->last_error, ERR_COMM_FAIL);
    }
    // The full counts still pass.
    API_SUBSCRIBER_BLOCK block{};
    // Runs with the same context and key as the damaged answers, so it also shows that
    // ERR_COMM_FAIL did not end the session.
    ASSERT_EQ(T_vomax_get_subscriber_directory_block(context_, key_, 1, ids, &block), 0) << context_->last_error;
    EXPECT_EQ(block.nbr_subscribers, 1);
    Close();
  }
}

// Key -5 would be an invalid argument on its own. Getting ERR_NOT_IMPL shows that the server
// profile is checked before the key.
TEST_F(OperationsTest, OlderServerHasNoMailboxListEvenForABadKey) {
  Open(Profile::kG2);
  API_MAILBOX_LIST page{};
  EXPECT_EQ(T_vomax_get_local_subscriber_list(context_, -5, "", &page), -1);
  EXPECT_EQ(context_->last_error, ERR_NOT_IMPL);
}

TEST_F(OperationsTest, UnknownNumberIsMinusOneWithNoError) {
  Open(Profile::kG44);
  EXPECT_EQ(T_vomax_get_subscriber_id_by_number(context_, key_, "99999"), -1);
  // A caller has to read last_error to tell an unknown number from a failed call, since both
  // return -1.
  EXPECT_EQ(context_->last_error, 0);
  const std::vector<std::string> texts = LogTexts(dir_.path() + "/api1.txt");
  ASSERT_GE(texts.size(), 2u);
  // The log still records the call as failed, followed by the table's text for error 0, so the
  // last two entries are compared.
  EXPECT_EQ(texts[texts.size() - 2], "failed -1(0xffffffff)");
  EXPECT_EQ(texts.back(), "ERR_0 0th placeholder");
  // Another server error is that error.
  (*vm_)->Command("answer 33 30 5 1");
  // The forced answer carries error 30 and return code 5. The call returns -1 and not 5, so a
  // server error overrides the returned value.
  EXPECT_EQ(T_vomax_get_subscriber_id_by_number(context_, key_, "99999"), -1);
  EXPECT_EQ(context_->last_error, ERR_NO_LOGIN);
  // ERR_NO_LOGIN also drops the key from the local table; check_access_key gives 0 just for a key
  // that is still held.
  EXPECT_NE(check_access_key(key_), 0);
}

TEST_F(OperationsTest, LookupsByNameTouchToneAndAddress) {
  Open(Profile::kG44);
  vmsim::Subscriber ada = Kind(1, "4711");
  ada.name = "Ada Lovelace";
  ada.ttname = "232";
  const int32_t sid = (*vm_)->AddSubscriber(ada);
  API_SUBSCRIBER_MATCHES matches{};
  // Searching for ada finds Ada Lovelace, so the match ignores case and a part of the name is
  // enough. Key 0 is accepted here too.
  ASSERT_EQ(T_vomax_get_subscriber_id_by_name(context_, 0, "ada", &matches), 0);
  EXPECT_EQ(matches.nbr_subscribers_matched, 1);
  EXPECT_EQ(matches.subscriber_id[0], sid);
  // Clears the earlier match, because the same subscriber is expected again and a stale id would
  // otherwise satisfy the check.
  matches = API_SUBSCRIBER_MATCHES{};
  ASSERT_EQ(T_vomax_get_subscriber_id_by_ttname(context_, key_, "23", &matches), 0);
  EXPECT_EQ(matches.subscriber_id[0], sid);
  API_RECIPIENT_ADDR address{};
  std::strcpy(address.address, "4711");
  matches = API_SUBSCRIBER_MATCHES{};
  ASSERT_EQ(T_vomax_get_subscriber_id_by_address(context_, key_, &address, &matches), 0);
  EXPECT_EQ(matches.subscriber_id[0], sid);
}

TEST_F(OperationsTest, FullKeyTableLogsTheNewSessionOutAgain) {
  Open(Profile::kG44);
  // Registers kAccessKeySlots - 1 keys, which together with the session's own key fill the table,
  // so the next login succeeds on the server but has nowhere to store its key.
  for (int32_t k = 1; k < kAccessKeySlots; ++k) ASSERT_GE(register_access_key(k), 0);
  const int sessions = (*vm_)->SessionCount();
  EXPECT_EQ(T_vomax_admin_login(context_, "sysadm", "secret", nullptr), -1);
  EXPECT_EQ(context_->last_error, ERR_APP_DATA);
  // The server had opened a session for the login, so an unchanged count means it was closed again
  // and not left orphaned.
  EXPECT_EQ((*vm_)->SessionCount(), sessions);
  const std::vector<std::string> journal = (*vm_)->Journal();
  ASSERT_GE(journal.size(), 2u);
  EXPECT_NE(journal[journal.size() - 2].find("p4 admin_login_RQST"), std::string::npos);
  EXPECT_NE(journal.back().find("p39 logout_RQST"), std::string::npos);
}

// The older directory entry of each kind of subscriber, lifted into the
// newest layout: what the kind does not carry keeps its value.
TEST_F(OperationsTest, OlderEntriesAreLiftedByKind) {
  Open(Profile::kG1);
  auto add = [this](int type, const char* ext, const char* name, const char* number, const char* machine,
                    const char* machine_number, const char* mailbox) {
    vmsim::Subscriber s = Kind(type, ext);
    s.name = name;
    s.number = number;
    s.machine = machine;
    s.machine_number = machine_number;
    s.mailbox = mailbox;
    // Just type 1 is given a message extension, while voice_name is 1 for each kind. A 0 or 9 in
    // the expected column therefore comes from the lifting and not from the seeded data.
    s.msg_extension = type == 1 ? "4799" : "";
    s.voice_name = 1;
    return (*vm_)->AddSubscriber(s);
  };
  struct Case {
    int32_t sid;
    const char* name;
    const char* address;
    const char* route;
    const char* msg_extension;
    char voice_name;
  };
  // The address is built according to kind. Types 3 and 4 join extension and machine, so 300 and
  // M3 give 300@M3; types 5 and 6 join mailbox and machine number, giving mbox5@5550005. Type 7
  // leaves the preset fields alone, down to the 9 in voice_name.
  const std::vector<Case> cases = {
      {add(1, "4711", "Ada", "", "", "", ""), "Ada", "4711", "keep", "4799", 1},
      {add(2, "", "Bob", "5551234", "", "", ""), "keep", "5551234", "keep", "", 0},
      {add(3, "300", "Remy", "", "M3", "", ""), "Remy", "300@M3", "M3", "", 1},
      {add(4, "400", "Kim", "", "M4", "", ""), "keep", "400@M4", "M4", "", 0},
      {add(5, "", "Amy", "", "M5", "5550005", "mbox5"), "keep", "mbox5@5550005", "M5", "", 0},
      {add(6, "", "Uno", "", "", "5550006", "mbox6"), "keep", "mbox6@5550006", "keep", "", 0},
      {add(7, "700", "Zed", "", "M7", "", ""), "keep", "keep", "keep", "keep", 9},
  };
  for (const Case& c : cases) {
    // Prefilled with recognisable values so that a field left untouched can be told from one set
    // to empty or zero.
    API_SUBSCRIBER_ENTRY entry{};
    std::strcpy(entry.subscriber.name, "keep");
    std::strcpy(entry.subscriber.address, "keep");
    std::strcpy(entry.subscriber.machine_route, "keep");
    std::strcpy(entry.msg_extension, "keep");
    entry.voice_name = 9;
    ASSERT_EQ(T_vomax_get_subscriber_directory_entry(context_, 0, c.sid, &entry), 0) << c.sid;
    EXPECT_EQ(entry.subscriber_id, c.sid);
    EXPECT_STREQ(entry.subscriber.name, c.name) << c.sid;
    EXPECT_STREQ(entry.subscriber.address, c.address) << c.sid;
    EXPECT_STREQ(entry.subscriber.machine_route, c.route) << c.sid;
    EXPECT_STREQ(entry.msg_extension, c.msg_extension) << c.sid;
    EXPECT_EQ(entry.voice_name, c.voice_name) << c.sid;
  }

  // A block of three sends the three ids and 22 zeros and lifts each entry.
  const int32_t ids[3] = {cases[0].sid, cases[2].sid, cases[4].sid};
  API_SUBSCRIBER_BLOCK block{};
  ASSERT_EQ(T_vomax_get_subscriber_directory_block(context_, key_, 3, ids, &block), 0);
  const std::vector<uint8_t> sent = LastRequestBytes(29);
  ASSERT_EQ(sent.size(), 4u + 4u + 25u * 4u);
  // Rebuilds a big-endian word. The bytes are widened to uint32_t before shifting, since a top
  // byte of 128 or more would overflow a signed int.
  auto word = [&sent](size_t i) {
    return static_cast<int32_t>((uint32_t{sent[i * 4]} << 24) | (uint32_t{sent[i * 4 + 1]} << 16) |
                                (uint32_t{sent[i * 4 + 2]} << 8) | sent[i * 4 + 3]);
  };
  EXPECT_EQ(word(1), 3);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(word(2 + i), i < 3 ? ids[i] : 0) << i;
  EXPECT_EQ(block.nbr_subscribers, 3);
  EXPECT_STREQ(block.sub_entry[0].subscriber.address, "4711");
  EXPECT_STREQ(block.sub_entry[1].subscriber.address, "300@M3");
  EXPECT_STREQ(block.sub_entry[2].subscriber.address, "mbox5@5550005");
}

// Here the address arrives already joined as 300@M3, and the entry type is kept, so the result
// must match what the older layout yields after lifting.
TEST_F(OperationsTest, NewestServerSendsEntriesAsTheyAre) {
  Open(Profile::kG44);
  vmsim::Subscriber remy = Kind(3, "300");
  remy.name = "Remy";
  remy.machine = "M3";
  const int32_t sid = (*vm_)->AddSubscriber(remy);
  API_SUBSCRIBER_ENTRY entry{};
  ASSERT_EQ(T_vomax_get_subscriber_directory_entry(context_, key_, sid, &entry), 0);
  EXPECT_EQ(entry.sub_type, 3);
  EXPECT_STREQ(entry.subscriber.address, "300@M3");
  EXPECT_EQ(T_vomax_get_subscriber_directory_entry(context_, key_, 0, &entry), -1);
  EXPECT_EQ(context_->last_error, ERR_INV_ARG);
}

}  // namespace
}  // namespace nim::fennor

// Administration data, subscriber updates and status reads against the
// stand-in in each server generation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "messaging/access_keys.h"
#include "messaging/admin_data.h"
#include "messaging/api_log.h"
#include "messaging/connect.h"
#include "messaging/error_table.h"
#include "messaging/protocol/record_coding.h"
#include "messaging/record_generations.h"
#include "messaging/status_reads.h"
#include "messaging/subscriber_admin.h"
#include "messaging/subscriber_updates.h"
#include "messaging/transport.h"
#include "support/temp_dir.h"
#include "session_fixture.h"
#include "support/voicemail_server.h"
#include "vmsim_fields.h"

namespace nim::fennor {
namespace {

using vmsim::Profile;

using vmsim::Put;
using vmsim::Text;

// Field by field, as the wire carries them (padding between fields is
// nobody's data).
template <typename T>
bool SameRecord(const T& a, const T& b) {
  // Both records are encoded with the same descriptor and their wire bytes compared. A record that
  // cannot be encoded counts as different, so a failed encode never passes for a match.
  std::vector<uint8_t> wire_a, wire_b;
  return vomax::EncodeRecord(DescriptorOf<T>(), &a, &wire_a) && vomax::EncodeRecord(DescriptorOf<T>(), &b, &wire_b) &&
         wire_a == wire_b;
}

class AdminOperationsTest : public SessionTest {
 protected:
  // Needs at least one request on record, since back() on an empty list is undefined. Call it
  // right after the operation under test, because a later request replaces the answer.
  uint32_t LastProcedure() { return (*vm_)->Requests().back().procedure; }
  // A plain substring search over each journal line, so pass enough of the text to be
  // unmistakable.
  bool JournalHas(const std::string& part) {
    for (const std::string& line : (*vm_)->Journal()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // The returned id is what the tests pass on as subscriber id. The name is made from the
  // extension, \"Sub 4711\" for 4711.
  int32_t AddSubscriber(const std::string& extension, const std::string& password, int cos) {
    vmsim::Subscriber s;
    s.extension = extension;
    s.name = "Sub " + extension;
    s.password = password;
    s.cos = cos;
    return (*vm_)->AddSubscriber(s);
  }
};

// What a server generation can carry. The flags build on each other: newest implies has_4_0, which
// implies has_2, so one flag is enough to choose an expected value.
struct Generation {
  Profile profile;
  bool newest;     // G4.4
  bool has_4_0;    // G4.3 and G4.4
  bool has_2;      // all but G1
  // The procedure number an administration read must use: 89 on the newest server, 21 on the three
  // others.
  uint32_t read_procedure;
};
// Oldest first. A new generation needs its own row here, or the tests that loop over this table
// will not cover it.
const Generation kGenerations[] = {
    {Profile::kG1, false, false, false, 21},
    {Profile::kG2, false, false, true, 21},
    {Profile::kG43, false, true, true, 21},
    {Profile::kG44, true, true, true, 89},
};

// The same state is given to each server and read back record by record. A field the older layout
// lacks must arrive as a fixed filler, which is -1, 0 or an empty text depending on the field, and
// not as leftover memory.
TEST_F(AdminOperationsTest, ReadsLiftEveryGenerationToTheNewestLayout) {
  for (const Generation& g : kGenerations) {
    SCOPED_TRACE(vmsim::ProfileName(g.profile));
    Open(g.profile);
    // Admin() is taken as a working copy here: the changes reach the server only with SetAdmin
    // below, so every field has to be set before that call.
    vmsim::AdminState state = (*vm_)->Admin();
    state.system.max_len = 120;
    state.system.login_retries = 3;
    state.system.fax_allowed = 1;
    state.system.ts_timeout = 9;
    state.system.api_message_xfer = 1;
    state.system.api_delv_ca_msg = 2;
    Put(state.system.fax_server_name, "faxsrv");
    Put(state.system.fax_prefix, "9");
    // A reference into the copy, so these settings travel with the same SetAdmin. Entry 4 is also
    // the class given to the subscriber below, which lets one set of values check both the
    // subscriber read and the class read.
    API_CLASS_OF_SVC_DATA& gold = state.cos[4];
    Put(gold.name, "gold");
    gold.fax_auth = 1;
    gold.ts_auth = 1;
    gold.max_space = 500;
    (*vm_)->SetAdmin(state);
    const int32_t sid = AddSubscriber("4711", "1234", 4);

    API_TM clock{};
    ASSERT_EQ(T_vomax_get_admin_data(context_, key_, 1, 0, &clock), 0) << context_->last_error;
    EXPECT_EQ(LastProcedure(), g.read_procedure);
    // The clock is compared as raw bytes in every generation, so it must come through without any
    // conversion of its fields.
    EXPECT_EQ(std::memcmp(&clock, &state.clock, sizeof clock), 0);

    API_SYS_DATA system{};
    ASSERT_EQ(T_vomax_get_admin_data(context_, key_, 2, 0, &system), 0) << context_->last_error;
    EXPECT_EQ(system.max_len, 120);
    // The filler for login_retries is -1, so a caller can tell \"not reported\" from a real count.
    // The fax fields below use 0 and empty text instead.
    EXPECT_EQ(system.login_retries, g.newest ? 3 : -1);
    EXPECT_EQ(Text(system.fax_server_name), g.newest ? "faxsrv" : "");
    EXPECT_EQ(Text(system.fax_prefix), g.has_2 ? "9" : "");
    EXPECT_EQ(system.fax_allowed, g.has_2 ? 1 : 0);
    EXPECT_EQ(system.ts_timeout, g.has_4_0 ? 9 : 0);
    // Generations 1 and 2 carry their own value past the 4.0 layout; 4.0
    // has none and takes the message-transfer setting.
    EXPECT_EQ(system.api_delv_ca_msg, g.has_4_0 && !g.newest ? 1 : 2);

    API_SUBSCR_DATA subscriber{};
    ASSERT_EQ(T_vomax_get_admin_data(context_, key_, 3, sid, &subscriber), 0) << context_->last_error;
    EXPECT_EQ(Text(subscriber.ext), "4711");
    EXPECT_EQ(subscriber.class_svc, 4);
    const int32_t* accessed = &subscriber.last_accessed.tm_sec;
    const int32_t* received = &subscriber.last_received.tm_sec;
    for (int i = 0; i < 9; ++i) {
      EXPECT_EQ(accessed[i], g.newest ? (&state.clock.tm_sec)[i] : -1) << i;
      EXPECT_EQ(received[i], g.newest ? (&state.clock.tm_sec)[i] : -1) << i;
    }
    EXPECT_EQ(subscriber.fax_auto_prt, g.has_2 ? 1 : 0);
    EXPECT_EQ(Text(subscriber.misc2), g.newest ? "m2" : "");
    // The class limits come embedded in the subscriber record and must be those of class 4.
    // max_space exists in each generation, while the class name is filled only by the newest.
    EXPECT_EQ(subscriber.class_svc_data.max_space, 500);
    EXPECT_EQ(Text(subscriber.class_svc_data.name), g.newest ? "gold" : "");

    API_CLASS_OF_SVC_DATA cos{};
    ASSERT_EQ(T_vomax_get_admin_data(context_, key_, 5, 4, &cos), 0) << context_->last_error;
    EXPECT_EQ(cos.max_space, 500);
    EXPECT_EQ(cos.fax_auth, g.has_2 ? 1 : 0);
    EXPECT_EQ(cos.ts_auth, g.has_4_0 ? 1 : 0);
    EXPECT_EQ(Text(cos.name), g.newest ? "gold" : "");
    Close();
  }
}

// Calls the lift directly, without a server. The target starts as all 0xFF, so a zero found
// afterwards was written by the lift and is not just an untouched field. The value 7 in
// api_message_xfer must turn up in api_delv_ca_msg.
TEST_F(AdminOperationsTest, LiftClearsTheKeyAndTakesTheTransferSettingFromTheLastOlderLayout) {
  auto older = std::make_unique<API_ADMIN_DATA_4_0>();
  std::memset(older.get(), 0, sizeof *older);
  older->system_data.api_message_xfer = 7;
  auto lifted = std::make_unique<API_ADMIN_DATA_4>();
  std::memset(lifted.get(), 0xFF, sizeof *lifted);
  LiftAdminData(*older, lifted.get());
  EXPECT_EQ(std::string(lifted->des_key, 8), std::string(8, '\0'));
  EXPECT_EQ(lifted->system_data.api_delv_ca_msg, 7);
  EXPECT_EQ(lifted->system_data.cad_allowed, 0);
  EXPECT_EQ(Text(lifted->subscriber_data.misc4), "");
}

// A call with bad arguments must fail inside the library with the right error and leave the
// server's request count alone.
TEST_F(AdminOperationsTest, ReadArgumentsAreCheckedBeforeAnythingIsSent) {
  Open(Profile::kG43);
  struct Case {
    // 0 in this column stands for the fixture's logged-in key and is replaced in the loop; other
    // values are passed as they are. A row therefore cannot test key 0 itself, which is done after
    // the loop.
    int key;
    unsigned char type;
    int id;
    bool record;
    int error;
  };
  // For type 5 the ids 12 and -1 lie just outside the range; 11 is accepted further down. A
  // negative key is an argument error, while 424242 is well formed but not registered and gives
  // ERR_ACC_PERM.
  const Case cases[] = {
      {0, 4, 0, true, ERR_INV_ARG},        {0, 5, 12, true, ERR_INV_ARG},  {0, 5, -1, true, ERR_INV_ARG},
      {0, 6, 0, true, ERR_NO_SUPPORT},     {-1, 2, 0, true, ERR_INV_ARG},  {424242, 2, 0, true, ERR_ACC_PERM},
      {0, 2, -1, true, ERR_INV_ARG},       {0, 2, 0, false, ERR_INV_ARG},  {0, 7, 0, true, ERR_INV_ARG},
  };
  auto record = std::make_unique<API_SUBSCR_DATA>();
  const size_t before = RequestCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int{c.type} << " id " << c.id << " key " << c.key);
    const int key = c.key == 0 ? key_ : c.key;
    EXPECT_EQ(T_vomax_get_admin_data(context_, key, c.type, c.id, c.record ? record.get() : nullptr), -1);
    EXPECT_EQ(context_->last_error, c.error);
  }
  EXPECT_EQ(RequestCount(), before);

  API_CLASS_OF_SVC_DATA cos{};
  // The highest class id that is accepted. Together with the clock read below it makes the two
  // requests counted afterwards.
  EXPECT_EQ(T_vomax_get_admin_data(context_, key_, 5, 11, &cos), 0) << context_->last_error;
  // Key 0 needs no login.
  API_TM clock{};
  EXPECT_EQ(T_vomax_get_admin_data(context_, 0, 1, 0, &clock), 0) << context_->last_error;
  EXPECT_EQ(RequestCount(), before + 2);
  // A server error leaves the caller's record as it was.
  std::memset(record.get(), 0x5A, sizeof *record);
  // Id 999 passes the local checks, so this time the refusal comes from the server. The 0x5A
  // pattern must survive, which means the answer may be copied to the caller only after it is
  // known to be a success.
  EXPECT_EQ(T_vomax_get_admin_data(context_, key_, 3, 999, record.get()), -1);
  EXPECT_EQ(context_->last_error, ERR_NOT_EXIST);
  EXPECT_EQ(static_cast<unsigned char>(record->ext[0]), 0x5A);
}

TEST_F(AdminOperationsTest, TrustedServerPasswordIsProtectedBothWays) {
  Open(Profile::kG44);
  API_TRUSTED_SVR_DATA_UPDATE update{};
  Put(update.ts_name, "gateway");
  Put(update.passwd, "pa55word!x");  // ten characters: one block and a tail
  update.keep_alive = 30;
  // A value that success never produces, so the later check for 0 proves that the call wrote the
  // output.
  int16_t refused = -7;
  ASSERT_EQ(T_vomax_put_admin_data(context_, key_, 6, &update, &refused), 0) << context_->last_error;
  EXPECT_EQ(LastProcedure(), 92u);
  EXPECT_EQ(refused, 0);
  EXPECT_TRUE(JournalHas("trusted_svr_data_update passwd=\"pa55word!x\""));
  const std::vector<uint8_t> sent = (*vm_)->Requests().back().arguments;
  // Looks for \"a5\" from the password as it would appear unprotected, with each character in four
  // bytes: 00 00 00 61 00 00 00 35. The explicit length 7 keeps the zero bytes, and the \"5\" is
  // added separately because \"\\05\" would be read as a single octal escape.
  const std::string clear_word = std::string("\0\0\0a\0\0\0", 7) + "5";
  // search returns the end of the range when nothing matches, so equality here means that the
  // clear sequence was not sent.
  EXPECT_EQ(std::search(sent.begin(), sent.end(), clear_word.begin(), clear_word.end()), sent.end());

  API_TRUSTED_SVR_DATA read{};
  ASSERT_EQ(T_vomax_get_admin_data(context_, key_, 6, 0, &read), 0) << context_->last_error;
  EXPECT_EQ(LastProcedure(), 89u);
  EXPECT_EQ(Text(read.ts_name), "gateway");
  EXPECT_EQ(Text(read.passwd), "pa55word!x");
  EXPECT_EQ(read.keep_alive, 30);

  // An all-zero password is not decrypted.
  Put(update.passwd, "");
  ASSERT_EQ(T_vomax_put_admin_data(context_, key_, 6, &update, &refused), 0);
  ASSERT_EQ(T_vomax_get_admin_data(context_, key_, 6, 0, &read), 0);
  EXPECT_EQ(std::string(read.passwd, 11), std::string(11, '\0'));
}

// Two refusals that must stay distinct: type 6 is valid but this server has no such data
// (ERR_NOT_IMPL), while type 7 does not exist at all (ERR_INV_ARG). Neither may cost a request.
TEST_F(AdminOperationsTest, TrustedServerDataCannotBeWrittenToOlderServers) {
  Open(Profile::kG2);
  API_TRUSTED_SVR_DATA_UPDATE update{};
  int16_t refused = 0;
  const size_t before = RequestCount();
  EXPECT_EQ(T_vomax_put_admin_data(context_, key_, 6, &update, &refused), -1);
  EXPECT_EQ(context_->last_error, ERR_NOT_IMPL);
  EXPECT_EQ(T_vomax_put_admin_data(context_, key_, 7, &update, &refused), -1);
  EXPECT_EQ(context_->last_error, ERR_INV_ARG);
  // A missing record is an argument error even for type 2, which this server does support.
  EXPECT_EQ(T_vomax_put_admin_data(context_, key_, 2, nullptr, &refused), -1);
  EXPECT_EQ(context_->last_error, ERR_INV_ARG);
  EXPECT_EQ(RequestCount(), before);
}

// The function takes the server's version, the record type and the position the server sent. Only
// types 4 and 5 from servers before 4.4 are translated: from a 4.0 server type 4 position 7
// becomes 5, and type 5 position 14 becomes 21. A 4.4 server's 7 stays 7, as do types 2 and 3.
TEST(RenumberDataPtr, OlderPositionsLandInTheNewestNumbering) {
  struct Case {
    uint32_t version;
    int32_t minor;
    unsigned char type;
    int16_t sent;
    int16_t expected;
  };
  // Zero and negative values are no positions and pass through unchanged. The two tables end at
  // different places: type 4 still translates 44 to 53 but leaves 45 alone, and type 5 leaves 35
  // alone.
  const Case cases[] = {
      {4, 0, 4, 7, 5},    {4, 0, 4, 5, 8},    {4, 0, 4, 9, 14},  {4, 0, 4, 11, 19}, {4, 0, 4, 12, 21},
      {4, 0, 5, 14, 21},  {4, 0, 5, 1, 1},    {1, 0, 4, 10, 21}, {2, 0, 4, 11, 21}, {1, 0, 4, 7, 5},
      {2, 0, 5, 14, 21},  {4, 4, 4, 7, 7},    {4, 0, 2, 7, 7},   {4, 0, 3, 7, 7},   {4, 0, 4, 0, 0},
      {4, 0, 4, -3, -3},  {4, 0, 4, 44, 53},  // the last place of the table
      {4, 0, 4, 45, 45},  {4, 0, 5, 35, 35},  {1, 0, 4, 43, 43},  // past the table: as sent
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RenumberDataPtr(c.version, c.minor, c.type, c.sent), c.expected)
        << "version " << c.version << "." << c.minor << " type " << int{c.type} << " sent " << c.sent;
  }
}

// One update is written and read back in each generation. What the server's layout cannot hold is
// dropped without an error, so the put succeeds everywhere and only the read shows what was lost.
TEST_F(AdminOperationsTest, SubscriberWrittenOnEachGenerationReadsBackWhatItKeeps) {
  for (const Generation& g : kGenerations) {
    SCOPED_TRACE(vmsim::ProfileName(g.profile));
    Open(g.profile);
    const int32_t sid = AddSubscriber("4711", "1234", 2);
    // Starts at zero because the whole record is sent: a field that is not set here is an empty or
    // zero value and not a request to keep the old one.
    API_ADMIN_SUB_DATA_UPDATE update{};
    update.sid = sid;
    Put(update.ext, "5001");
    // Longer than twenty characters on purpose; each generation must return it uncut.
    Put(update.username, "A name longer than twenty");
    Put(update.misc, "m1");
    Put(update.misc2, "w2");
    Put(update.dest_ext, "77");
    update.class_svc = 4;
    update.community = 3;
    update.fax_auto_prt = 0;
    update.sw_loc = 9;
    Put(update.class_svc_data.name, "Gold Plus");
    update.class_svc_data.max_space = 800;
    update.class_svc_data.fax_auth = 1;
    int16_t refused = -7;
    ASSERT_EQ(T_vomax_put_admin_data(context_, key_, 4, &update, &refused), 0) << context_->last_error;
    // The newest server takes the update through procedure 92, the older ones through 42.
    EXPECT_EQ(LastProcedure(), g.newest ? 92u : 42u);
    EXPECT_EQ(refused, 0);

    API_SUBSCR_DATA read{};
    ASSERT_EQ(T_vomax_get_admin_data(context_, key_, 3, sid, &read), 0) << context_->last_error;
    EXPECT_EQ(Text(read.ext), "5001");
    EXPECT_EQ(Text(read.username), "A name longer than twenty");
    EXPECT_EQ(Text(read.misc), "m1");
    EXPECT_EQ(Text(read.dest_ext), "77");
    EXPECT_EQ(read.class_svc, 4);
    EXPECT_EQ(read.class_svc_data.max_space, 800);
    // Written by generation 2 and later (the stand-in's mailbox starts with 1).
    EXPECT_EQ(read.fax_auto_prt, 0);
    EXPECT_EQ(read.class_svc_data.fax_auth, g.has_2 ? 1 : 0);
    EXPECT_EQ(read.sw_loc, g.has_4_0 ? 9 : 0);
    // The community is lost before the newest generation: the 3 written above reads back as 0 even
    // on G4.3, although sw_loc is kept there.
    EXPECT_EQ(read.community, g.newest ? 3 : 0);
    EXPECT_EQ(Text(read.misc2), g.newest ? "w2" : "");
    EXPECT_EQ(Text(read.class_svc_data.name), g.newest ? "Gold Plus" : "");

    // The server names the refused class of service in its own numbering;
    // the caller sees the newest one.
    update.class_svc = 12;
    EXPECT_EQ(T_vomax_put_admin_data(context_, key_, 4, &update, &refused), -1);
    // The same 5 is expected from all four servers. An older one counts differently, and the
    // renumbering test above shows its 7 becoming 5, so this fails if the translation is skipped
    // or also applied to the newest server.
    EXPECT_EQ(refused, 5);
    EXPECT_EQ(context_->last_error, ERR_INV_ARG);
    Close();
  }
}

// The oldest layout has no place for login_retries. The 2 asked for must be dropped and the
// server's 6 must stay, while the fields that the layout does have, such as hold_intvl, take
// effect.
TEST_F(AdminOperationsTest, SystemAndClassOfServiceWritesKeepWhatTheOlderLayoutLacks) {
  Open(Profile::kG1);
  vmsim::AdminState state = (*vm_)->Admin();
  state.system.login_retries = 6;
  (*vm_)->SetAdmin(state);
  API_SYS_DATA_UPDATE update{};
  update.login_retries = 2;
  update.hold_intvl = 40;
  update.pt_end.clock_hour = 18;
  int16_t refused = 0;
  ASSERT_EQ(T_vomax_put_admin_data(context_, key_, 2, &update, &refused), 0) << context_->last_error;
  const vmsim::AdminState after = (*vm_)->Admin();
  EXPECT_EQ(after.system.hold_intvl, 40);
  EXPECT_EQ(after.system.pt_end.clock_hour, 18);
  EXPECT_EQ(after.system.login_retries, 6);

  API_ADMIN_COS_DATA_UPDATE cos{};
  // class_svc selects the entry to be changed, here the server's cos[7]; the limits themselves
  // travel in class_svc_data.
  cos.class_svc = 7;
  cos.class_svc_data.max_space = 90;
  ASSERT_EQ(T_vomax_put_admin_data(context_, key_, 5, &cos, &refused), 0) << context_->last_error;
  EXPECT_EQ((*vm_)->Admin().cos[7].max_space, 90);
}

// Every refused row must be stopped locally with ERR_INV_ARG. The first row is the only one that
// reaches the server.
TEST_F(AdminOperationsTest, UpdateSubscriberChecksItsArguments) {
  Open(Profile::kG44);
  const int32_t sid = AddSubscriber("4711", "1234", 2);
  struct Case {
    const char* number;
    const char* password;
    int community;
    int cos;
    int result;
  };
  // The limits from both sides: class 12 passes and 13 fails, and community 16 is too high. A
  // password is digits or exactly \"e\", so \"e1\" fails, and sixteen digits are one too many. The
  // number must be present and hold digits only.
  const Case cases[] = {
      {"4712", "e", 1, 12, 0},         {"4712", "e1", 1, 3, -1},  {"4712", "1234", 1, 13, -1},
      {"4712", "1234", 16, 3, -1},     {"47a2", "1234", 1, 3, -1}, {nullptr, "1234", 1, 3, -1},
      {"4712", nullptr, 1, 3, -1},     {"4712", "1234567890123456", 1, 3, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.password ? c.password : "(null)") << " cos " << c.cos << " community "
                                    << c.community);
    // Counted anew for each row because the successful first row sends a request of its own.
    const size_t before = RequestCount();
    EXPECT_EQ(T_vomax_update_subscriber(context_, key_, sid, c.number, "", "New Name", c.password, c.community, c.cos),
              c.result);
    if (c.result == -1) {
      EXPECT_EQ(context_->last_error, ERR_INV_ARG);
      EXPECT_EQ(RequestCount(), before);
    }
  }
  // back() is the subscriber added above, being the last one added. The refused rows sent nothing,
  // so it still shows the values of the first row.
  const vmsim::Subscriber changed = (*vm_)->Subscribers().back();
  EXPECT_EQ(changed.extension, "4712");
  EXPECT_EQ(changed.password, "e");
  EXPECT_EQ(changed.cos, 12);
  EXPECT_EQ(T_vomax_update_subscriber(context_, key_, 0, "4712", "", "N", "1", 1, 1), -1);
  // Id 777 is acceptable in form, so the server is asked and answers ERR_NOT_EXIST.
  EXPECT_EQ(T_vomax_update_subscriber(context_, key_, 777, "4712", "", "N", "1", 1, 1), -1);
  EXPECT_EQ(context_->last_error, ERR_NOT_EXIST);
}

// A login has effects on both sides: the server opens a session and the library records the key
// locally. A relogin must keep the two in step by dropping the old key as well.
TEST_F(AdminOperationsTest, SubscriberLoginRecordsItsKeyAndReloginDropsTheOldOne) {
  Open(Profile::kG44);
  AddSubscriber("4711", "1234", 2);
  const size_t before = RequestCount();
  // relogin other than 0 or 1, an empty extension and a password with a letter are each refused
  // before anything is sent. The null status pointer is allowed.
  EXPECT_EQ(T_vomax_subscriber_login(context_, "4711", "1234", nullptr, 2, nullptr), -1);
  EXPECT_EQ(context_->last_error, ERR_INV_ARG);
  EXPECT_EQ(T_vomax_subscriber_login(context_, "", "1234", nullptr, 0, nullptr), -1);
  EXPECT_EQ(T_vomax_subscriber_login(context_, "4711", "12a", nullptr, 0, nullptr), -1);
  EXPECT_EQ(RequestCount(), before);

  // Starts at a value other than 0, so the check below shows that the status was really written.
  char status = 0x7F;
  const int first = T_vomax_subscriber_login(context_, "4711", "1234", nullptr, 0, &status);
  ASSERT_GT(first, 0) << context_->last_error;
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Text(context_->extension), "4711");
  EXPECT_EQ(check_access_key(first), 0);

  // Changes the password and replaces the session in one call. Afterwards the first key fails its
  // check, the second passes and the server holds 5678, which is why the last login with 1234 is
  // refused.
  const int second = T_vomax_subscriber_login(context_, "4711", "1234", "5678", 1, nullptr);
  ASSERT_GT(second, 0) << context_->last_error;
  EXPECT_NE(check_access_key(first), 0);
  EXPECT_EQ(check_access_key(second), 0);
  EXPECT_EQ((*vm_)->Subscribers().back().password, "5678");

  EXPECT_EQ(T_vomax_subscriber_login(context_, "4711", "1234", nullptr, 0, nullptr), -1);
  EXPECT_EQ(context_->last_error, 3);  // the server refuses the old password
}

// The key can be recorded only after the server has already opened the session. When the table has
// no room, the library must close that session again, or it would stay open with nobody holding
// its key.
TEST_F(AdminOperationsTest, LoginThatTheFullKeyTableCannotHoldIsLoggedOutAgain) {
  Open(Profile::kG44);
  AddSubscriber("4711", "1234", 2);
  // Fills the table until registering returns a negative value. The loop does all its work in the
  // condition, so the body is empty.
  for (int32_t key = 50000; register_access_key(key) >= 0; ++key) {
  }
  // Taken before the attempt, so an equal count afterwards shows that no session is left behind.
  const int sessions = (*vm_)->SessionCount();
  EXPECT_EQ(T_vomax_subscriber_login(context_, "4711", "1234", nullptr, 0, nullptr), -1);
  EXPECT_EQ(context_->last_error, ERR_APP_DATA);
  // The last request must be the logout, procedure 39, and not the login.
  EXPECT_EQ((*vm_)->Requests().back().procedure, 39u);
  EXPECT_EQ((*vm_)->SessionCount(), sessions);
}

// Fixes the order of the checks. Key 424242 with a null output gives ERR_INV_ARG, and the same key
// with a valid output gives ERR_ACC_PERM, so the pointer has to be tested first.
TEST_F(AdminOperationsTest, ReserveSpaceRefusesAMissingOutputBeforeTheKey) {
  Open(Profile::kG44);
  const size_t before = RequestCount();
  EXPECT_EQ(T_vomax_reserve_space(context_, -5, nullptr), -1);
  EXPECT_EQ(context_->last_error, ERR_INV_ARG);
  EXPECT_EQ(T_vomax_reserve_space(context_, 424242, nullptr), -1);
  EXPECT_EQ(context_->last_error, ERR_INV_ARG);
  int space = 0;
  EXPECT_EQ(T_vomax_reserve_space(context_, 424242, &space), -1);
  EXPECT_EQ(context_->last_error, ERR_ACC_PERM);
  EXPECT_EQ(RequestCount(), before);
  EXPECT_EQ(T_vomax_reserve_space(context_, key_, &space), 0) << context_->last_error;
  EXPECT_EQ(space, 3600);
}

// An older server does not report five of the counters. They must read as -1, because 0 would look
// like an empty mailbox.
TEST_F(AdminOperationsTest, MailboxStatusOfOlderServersShowsWhatTheyDoNotCountAsMinusOne) {
  struct Case {
    Profile profile;
    uint32_t procedure;
    bool counts;        // the five newer counters
    // Has its own column because it does not follow the counters: G4.3 lacks the five counters but
    // still delivers the 99, while G1 and G2 give 0.
    int32_t last_update;
  };
  const Case cases[] = {
      {Profile::kG1, 25, false, 0}, {Profile::kG2, 25, false, 0}, {Profile::kG43, 25, false, 99}, {Profile::kG44, 90, true, 99}};
  for (const Case& c : cases) {
    SCOPED_TRACE(vmsim::ProfileName(c.profile));
    Open(c.profile);
    vmsim::AdminState state = (*vm_)->Admin();
    API_MAILBOX_STATUS& m = state.mailbox;
    // The message counts all differ, so a counter copied into the wrong field shows up in the
    // checks below.
    m = {5, 1, 7, 2, 8, 3, 4, 6, 9, 10, 11, 'Y', 20, 99};
    (*vm_)->SetAdmin(state);
    API_MAILBOX_STATUS read{};
    ASSERT_EQ(T_vomax_get_mailbox_status(context_, key_, &read), 0) << context_->last_error;
    EXPECT_EQ(LastProcedure(), c.procedure);
    if (c.counts) {
      EXPECT_TRUE(SameRecord(read, m));
    } else {
      for (int32_t v : {read.num_unopened_msgs, read.pri_unopened_msgs, read.num_old_msgs, read.pri_old_msgs,
                        read.num_voice_msgs}) {
        EXPECT_EQ(v, -1);
      }
    }
    EXPECT_EQ(read.num_new_msgs, 5);
    EXPECT_EQ(read.num_binary_msgs, 11);
    EXPECT_EQ(read.log_annc, 'Y');
    EXPECT_EQ(read.pct_used, 20);
    EXPECT_EQ(read.last_update, c.last_update);
    Close();
  }
}

// The older table has fewer and shorter entries. What it lacks must be cleared in the caller's
// record, both the later entries and the newer fields of those that are filled.
TEST_F(AdminOperationsTest, SessionDataOfAnOlderServerFillsOnlyTheFirstThirtyTwoEntries) {
  Open(Profile::kG1);
  // These two logins and the fixture's own make the three active connections expected below. The
  // server's table is read only after them.
  ASSERT_GT(T_vomax_admin_login(context_, "sysadm", "secret", nullptr), 0);
  ASSERT_GT(T_vomax_admin_login(context_, "sysadm", "secret", nullptr), 0);
  const API_SESSIONS sent = (*vm_)->SessionTable();
  auto read = std::make_unique<API_SESSIONS>();
  // The pattern makes untouched memory visible: the zeros checked at the end can only come from
  // the call itself.
  std::memset(read.get(), 0x5A, sizeof *read);
  const size_t before = RequestCount();
  EXPECT_EQ(T_vomax_get_session_data(context_, key_, nullptr), -1);
  EXPECT_EQ(RequestCount(), before);
  ASSERT_EQ(T_vomax_get_session_data(context_, key_, read.get()), 0) << context_->last_error;
  EXPECT_EQ(read->active_connections, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(read->api_sessions[i].access_key, sent.api_sessions[i].access_key);
    EXPECT_EQ(read->api_sessions[i].start_time, sent.api_sessions[i].start_time);
    EXPECT_EQ(read->api_sessions[i].last_access_time, sent.api_sessions[i].last_access_time);
    EXPECT_EQ(read->api_sessions[i].current_time, sent.api_sessions[i].current_time);
    EXPECT_NE(read->api_sessions[i].current_time, 0);
    // Fields past the first nine are not in the older entry.
    EXPECT_EQ(Text(read->api_sessions[i].appl_tag), "");
  }
  // The 96 entries after the first 32 are compared with zeros in one go.
  const std::vector<char> zero(sizeof(API_SESSION_DATA) * 96, 0);
  EXPECT_EQ(std::memcmp(&read->api_sessions[32], zero.data(), zero.size()), 0);
}

// The older counters sit at other positions than in the newest record, so copying by position
// would shift them. Counters the old server does not have must be 0.
TEST_F(AdminOperationsTest, UsageOfAnOlderServerCopiesCountersByName) {
  Open(Profile::kG1);
  vmsim::AdminState state = (*vm_)->Admin();
  int32_t* counters = reinterpret_cast<int32_t*>(&state.usage);
  // Treats the record as an array of 32-bit counters and numbers them from 1, so each has its own
  // value and none is 0. A 0 in the result therefore means \"not delivered\".
  for (size_t i = 0; i < sizeof state.usage / 4; ++i) counters[i] = static_cast<int32_t>(i + 1);
  (*vm_)->SetAdmin(state);
  API_USAGE_DATA read{};
  ASSERT_EQ(T_vomax_get_usage_data(context_, key_, &read), 0) << context_->last_error;
  EXPECT_EQ(read.vomax_check_event, 0);
  EXPECT_EQ(read.vomax_get_property, 0);
  EXPECT_EQ(read.vomax_put_event_tag, 0);
  EXPECT_EQ(read.vomax_deliver_ca_message, state.usage.vomax_deliver_ca_message);
  EXPECT_EQ(read.blocked_login_requests, 1);
}

// Uses the newest server, where both records must come back equal field by field.
TEST_F(AdminOperationsTest, OutcallAndVoicePortAreCopied) {
  Open(Profile::kG44);
  vmsim::AdminState state = (*vm_)->Admin();
  state.outcall.oc_state = '1';
  state.outcall.oc_stop = 86399;
  Put(state.outcall.oc_dial, "0049*#");
  state.port.play_state = 2;
  state.port.message_length = 4321;
  (*vm_)->SetAdmin(state);
  API_OUTCALL_DATA outcall{};
  ASSERT_EQ(T_vomax_get_outcall_data(context_, key_, &outcall), 0) << context_->last_error;
  EXPECT_TRUE(SameRecord(outcall, state.outcall));
  API_PORT_STATUS port{};
  ASSERT_EQ(T_vomax_get_voice_port_status(context_, key_, &port), 0) << context_->last_error;
  EXPECT_TRUE(SameRecord(port, state.port));
  // Key 0 is refused here, unlike in the clock read of T_vomax_get_admin_data.
  EXPECT_EQ(T_vomax_get_voice_port_status(context_, 0, &port), -1);
  EXPECT_EQ(context_->last_error, ERR_INV_ARG);
}

// The fourth argument chooses the direction: 1 stores the address, 0 reads it, and 2 is refused.
// The same buffer argument serves as input or output.
TEST_F(AdminOperationsTest, EmailAddressIsStoredAndReadAndSuccessIsTheReturnCodes) {
  Open(Profile::kG44);
  const int32_t sid = AddSubscriber("4711", "1234", 2);
  char address[65] = "ada@example.org";
  // One character over the limit: a 65-byte buffer holds 64 characters and the closing zero. The
  // array below has 66 bytes so that the text itself is properly ended.
  const std::string too_long(65, 'a');
  char long_address[66];
  Put(long_address, too_long);
  const size_t before = RequestCount();
  EXPECT_EQ(T_vomax_get_update_email_address(context_, key_, sid, 2, address), -1);
  EXPECT_EQ(context_->last_error, ERR_INV_ARG);
  EXPECT_EQ(T_vomax_get_update_email_address(context_, key_, sid, 1, long_address), -1);
  EXPECT_EQ(context_->last_error, ERR_INV_ARG);
  EXPECT_EQ(T_vomax_get_update_email_address(context_, key_, 0, 0, address), -1);
  EXPECT_EQ(RequestCount(), before);

  ASSERT_EQ(T_vomax_get_update_email_address(context_, key_, sid, 1, address), 0) << context_->last_error;
  char read[65] = "";
  ASSERT_EQ(T_vomax_get_update_email_address(context_, key_, sid, 0, read), 0) << context_->last_error;
  EXPECT_EQ(std::string(read), "ada@example.org");

  (*vm_)->Command("answer 84 0 5 1");
  // Marks the buffer, so the last check shows that a failed read leaves it alone. This failure
  // comes with last_error 0, so only the -1 tells the caller about it.
  std::strcpy(read, "untouched");
  EXPECT_EQ(T_vomax_get_update_email_address(context_, key_, sid, 0, read), -1);
  EXPECT_EQ(context_->last_error, 0);
  EXPECT_EQ(std::string(read), "untouched");
}

// Successful reads also write their values to the log. The expected texts fix the format: flags as
// TRUE or FALSE, numbers as decimal with hexadecimal behind, such as 77(0x4d).
TEST_F(AdminOperationsTest, SuccessfulReadsTraceWhatTheyRead) {
  Open(Profile::kG43);
  vmsim::AdminState state = (*vm_)->Admin();
  state.system.fax_allowed = 1;
  Put(state.system.fax_csi, "CSI-1");
  state.mailbox.num_new_msgs = 4;
  state.mailbox.pri_new_msgs = 2;
  state.mailbox.last_update = 77;
  (*vm_)->SetAdmin(state);
  API_SYS_DATA system{};
  ASSERT_EQ(T_vomax_get_admin_data(context_, key_, 2, 0, &system), 0);
  API_MAILBOX_STATUS status{};
  ASSERT_EQ(T_vomax_get_mailbox_status(context_, key_, &status), 0);
  // Read while logging is still on, so the lines must already be in the file when the calls
  // return.
  std::ifstream in(dir_.path() + "/api1.txt");
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* line : {"API_SYSTEM_DATA fax csi  CSI-1", "API_SYSTEM_DATA fax_allowed  TRUE",
                           "API_SYSTEM_DATA fax_extd_dial_active  FALSE", "new-msgs priority-msgs 4(0x4) 2(0x2)",
                           "last_update  77(0x4d)"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// Encrypted bytes can have any value, so these arrays must be coded at full length. Treated as
// text, the key would end after its first byte and the password after 0x9c.
TEST(KeyMaterialOnTheWire, ZeroBytesInsideKeysAndPasswordsTravel) {
  auto update = std::make_unique<API_ADMIN_UPDATE_4>();
  std::memset(update.get(), 0, sizeof *update);
  const char key[8] = {1, 0, 3, 4, 5, 6, 7, 8};
  // Zeros stand alone and in a pair, with data after them, and the first byte is above 0x7F, so
  // sign extension would show as well.
  const char passwd[11] = {'\x9c', 0, 'a', 'b', 0, 0, 'c', 1, 2, 3, 4};
  std::memcpy(update->des_key, key, 8);
  std::memcpy(update->trusted_svr_data_update.passwd, passwd, 11);
  Put(update->trusted_svr_data_update.ts_name, "gw");
  std::vector<uint8_t> wire;
  ASSERT_TRUE(vomax::EncodeRecord(vomax::API_ADMIN_UPDATE_4_descriptor, update.get(), &wire));
  auto decoded = std::make_unique<API_ADMIN_UPDATE_4>();
  ASSERT_TRUE(vomax::DecodeRecord(vomax::API_ADMIN_UPDATE_4_descriptor, wire.data(), wire.size(), decoded.get()));
  EXPECT_EQ(std::memcmp(decoded->des_key, key, 8), 0);
  EXPECT_EQ(std::memcmp(decoded->trusted_svr_data_update.passwd, passwd, 11), 0);
}

}  // namespace
}  // namespace nim::fennor

// Message delivery (the delivery time, the ids handed out negated, the
// older servers' draft used up), removal, and call-answer deliveries: in
// chunks into a slot on older servers (the mu-law voice through the
// outside converter, never through a shell), and after a call-answer
// login with one upload per component on the newest.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "messaging/component_upload.h"
#include "messaging/error_table.h"
#include "messaging/greetings.h"
#include "messaging/message_components.h"
#include "messaging/message_delivery.h"
#include "messaging/message_writes.h"
#include "upload_fixture.h"

namespace nim::fennor {
namespace {

using vmsim::Profile;

class MessageDeliveryTest : public UploadTest {
 protected:
  // Restores state that outlives a test object: environment variables belong to the process, and
  // SetMulawConverter takes no context. GoogleTest runs TearDown even after a failed ASSERT, so a
  // converter or exit code set by one test doesn't carry into the next.
  void TearDown() override {
    unsetenv("CNV_MULAW_RECORD");
    unsetenv("CNV_MULAW_EXIT");
    SetMulawConverter("cnv_mulaw");
    UploadTest::TearDown();
  }
  // Fixes priority at 1, privacy at 2, media at 1 and partial delivery at 0, so a test varies only
  // the time, the ids and the file cabinet flag. Tests of the media and partial checks have to
  // call the function directly.
  int Deliver(int key, const API_TM* when, int* ids, int file_cabinet = 0) {
    return T_vomax_deliver_message(context_, key, when, 1, 2, file_cabinet, 1, 0, ids);
  }
};

TEST_F(MessageDeliveryTest, DeliveryTimeIsCheckedAndSentAsGivenOrAsZeros) {
  OpenRemote(Profile::kG44);
  const int key = SubscriberLogin("2001");
  ASSERT_GT(key, 0);
  int ids[2] = {};
  // 23:30:00 on 31 December 2015, with months counted from 0 and the year written in full. Hour,
  // day and month stand at the top of their ranges, so a single step up leaves the range.
  const API_TM good{0, 30, 23, 31, 11, 2015, 0, 0, 0};
  struct Case {
    const char* what;
    API_TM when;
  };
  // Every row starts as a copy of the good time and has one field spoiled below, so a refusal can
  // only come from that field. The good time itself is accepted further down, which rules out a
  // check that refuses everything.
  Case bad[] = {{"month 12", good}, {"hour 24", good}, {"year 2016", good}, {"second 60", good}, {"day 0", good}};
  bad[0].when.tm_mon = 12;
  bad[1].when.tm_hour = 24;
  bad[2].when.tm_year = 2016;
  bad[3].when.tm_sec = 60;
  bad[4].when.tm_mday = 0;
  for (const Case& c : bad) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Deliver(key, &c.when, ids), -1);
    EXPECT_EQ(context_->last_error, ERR_INV_ARG);
  }
  // Has to come before the valid deliveries, because the journal keeps growing. Being empty here
  // shows that all five bad times were refused on the client without a request 20.
  EXPECT_TRUE(JournalOf(20).empty());
  // Media and partial delivery only count on this generation.
  EXPECT_EQ(T_vomax_deliver_message(context_, key, nullptr, 1, 2, 0, 5, 0, ids), -1);
  EXPECT_EQ(context_->last_error, ERR_INV_ARG);

  ASSERT_EQ(Deliver(key, nullptr, ids), 0) << context_->last_error;
  ASSERT_EQ(Deliver(key, &good, ids), 0) << context_->last_error;
  const auto sent = Sent<deliver_message_4_RQST>(20);
  ASSERT_EQ(sent.size(), 2u);
  // A null time goes out as an all-zero structure. The memcmp covers the whole structure, so the
  // fields after the year must also be zero in the first request and unchanged in the second.
  const API_TM zero{};
  EXPECT_EQ(std::memcmp(&sent[0]->msg_delv_time, &zero, sizeof zero), 0);
  EXPECT_EQ(std::memcmp(&sent[1]->msg_delv_time, &good, sizeof good), 0);
  EXPECT_EQ(sent[1]->privacy, 2);
  EXPECT_EQ(sent[1]->priority, 1);
}

TEST_F(MessageDeliveryTest, IdsComeBackNegatedAndAreNeededBeforeTheKey) {
  OpenRemote(Profile::kG44);
  const int key = SubscriberLogin("2001");
  // No ids: refused before the key, which is not even held.
  EXPECT_EQ(Deliver(999, nullptr, nullptr), -1);
  EXPECT_EQ(context_->last_error, ERR_INV_ARG);
  // The unknown key 999 is used again, now with room for the ids. The error changes from
  // ERR_INV_ARG to ERR_ACC_PERM, which proves that the ids are checked first and the key second.
  int ids[2] = {};
  EXPECT_EQ(Deliver(999, nullptr, ids), -1);
  EXPECT_EQ(context_->last_error, ERR_ACC_PERM);

  // Both overrides change fields of the next answer to request 20, so known positive numbers reach
  // the client: 17 must come out as -17 in ids[0] and 18 as -18 in ids[1].
  server().OverrideNextAnswer(20, "delivered_msg", 17);
  server().OverrideNextAnswer(20, "file_cabinet", 18);
  ASSERT_EQ(Deliver(key, nullptr, ids), 0) << context_->last_error;
  EXPECT_EQ(ids[0], -17);
  EXPECT_EQ(ids[1], -18);
}

TEST_F(MessageDeliveryTest, ADeliveredMessageIsReadBackAndItsCopyRemoved) {
  OpenRemote(Profile::kG44);
  const int key = SubscriberLogin("2001");
  const Bytes voice = Pattern(12000);
  ASSERT_EQ(T_vomax_put_message_component(context_, key, 0, Write("v.vox", voice).c_str(), 1, 1, 0, nullptr, 0), 0)
      << context_->last_error;
  // The voice and this annotation are written under message id 0, before any delivered message
  // exists. The delivery below picks them up, so id 0 here means the message still being composed.
  ASSERT_EQ(T_vomax_put_annotation(context_, key, 0, "from a test"), 0) << context_->last_error;
  int ids[2] = {};
  // The file cabinet flag of 1 asks for a second copy, so both ids must be set: ids[0] for the
  // delivered message and ids[1] for the cabinet copy.
  ASSERT_EQ(Deliver(key, nullptr, ids, 1), 0) << context_->last_error;
  ASSERT_LT(ids[0], 0);
  ASSERT_LT(ids[1], 0);
  const vmsim::DeliveryState d = server().Delivery();
  ASSERT_EQ(d.delivered.size(), 1u);
  EXPECT_EQ(d.delivered[0].annotation, "from a test");

  char name[300];
  std::snprintf(name, sizeof name, "%s", dir_.File("back.vox").c_str());
  ASSERT_EQ(T_vomax_get_message_component(context_, key, 0, name, ids[0], 1, 1, nullptr), 0) << context_->last_error;
  EXPECT_EQ(ReadBytes(name), voice);

  // The file cabinet's copy is named by its negated id.
  ASSERT_EQ(T_vomax_delete_message(context_, key, ids[1]), 0) << context_->last_error;
  // Id 0 isn't refused on the client. The request still goes out, which is why two deletes are
  // counted below, and the call then returns -1.
  EXPECT_EQ(T_vomax_delete_message(context_, key, 0), -1);
  const auto deletes = Sent<delete_message_RQST>(17);
  ASSERT_EQ(deletes.size(), 2u);
  // The sign is split off before sending: a negative id becomes its magnitude with msg_type 1,
  // while id 0 goes out with msg_type 0.
  EXPECT_EQ(deletes[0]->msg_id, -ids[1]);
  EXPECT_EQ(deletes[0]->msg_type, 1);
  EXPECT_EQ(deletes[1]->msg_id, 0);
  EXPECT_EQ(deletes[1]->msg_type, 0);
  // Box 2 is empty and box 1 still holds its message, so removing the cabinet copy left the
  // delivered one alone.
  EXPECT_EQ(server().Mailbox().boxes[2].size(), 0u);
  EXPECT_EQ(server().Mailbox().boxes[1].size(), 1u);
}

TEST_F(MessageDeliveryTest, DeleteSendsTheMagnitudeWithTheFileCabinetFlag) {
  OpenRemote(Profile::kG44);
  // No message 17 was added, so the server's refusal comes back as ERR_NO_MSG. The request still
  // has to be right: -17 leaves as id 17 with type 1.
  EXPECT_EQ(T_vomax_delete_message(context_, key_, -17), -1);
  EXPECT_EQ(context_->last_error, ERR_NO_MSG);
  const auto sent = Sent<delete_message_RQST>(17);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->msg_id, 17);
  EXPECT_EQ(sent[0]->msg_type, 1);
}

TEST_F(MessageDeliveryTest, OlderServerTakesTheDraftOnce) {
  OpenRemote(Profile::kG2);
  const int key = SubscriberLogin("2001");
  ASSERT_GT(key, 0);
  ASSERT_EQ(T_vomax_put_annotation(context_, key, 0, "reply text"), 0);
  // Id 42 given here reappears as reply_msg_id in the delivery, along with operation 1. On this
  // generation the annotation and the reply travel inside the delivery request itself.
  ASSERT_EQ(T_vomax_install_message_component(context_, key, 42, 1, 1), 0);
  int ids[2] = {};
  // Media and partial delivery are not looked at on this generation.
  ASSERT_EQ(T_vomax_deliver_message(context_, key, nullptr, 0, 1, 0, 9, 7, ids), 0) << context_->last_error;
  // The second delivery must go out with an empty annotation, reply id 0 and operation 0. If the
  // first one didn't use the draft up, the reply text would be attached to an unrelated message.
  ASSERT_EQ(Deliver(key, nullptr, ids), 0) << context_->last_error;
  const auto sent = Sent<deliver_message_RQST>(20);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_STREQ(sent[0]->annotation, "reply text");
  EXPECT_EQ(sent[0]->reply_msg_id, 42);
  EXPECT_EQ(sent[0]->operation, 1);
  EXPECT_STREQ(sent[1]->annotation, "");
  EXPECT_EQ(sent[1]->reply_msg_id, 0);
  EXPECT_EQ(sent[1]->operation, 0);
}

class CallAnswerTest : public MessageDeliveryTest {
 protected:
  // A call-answer delivery names its recipient by extension, so the mailbox has to exist on the
  // server first. Without it the newest server refuses the call-answer login, as the 9999 case at
  // the end shows.
  void OpenWithMailbox(Profile profile) {
    OpenRemote(profile);
    vmsim::Subscriber s;
    s.extension = "2001";
    s.name = "Mailbox";
    server().AddSubscriber(s);
  }
  // An empty fax or text name leaves that component out, and fax format 9 is accepted with no fax.
  // The caller is always 3001 and the annotation "call", which the tests look for on the server.
  int DeliverCa(const std::string& voice, int voice_format, const std::string& fax = "", int fax_format = 9,
                const std::string& text = "", const char* extension = "2001") {
    return T_vomax_deliver_ca_message(context_, extension, "3001", "call", 1, 0, 1, voice.c_str(), voice_format,
                                      fax.c_str(), fax_format, 2, text.c_str(), 6, 6, nullptr, nullptr);
  }
};

TEST_F(CallAnswerTest, OlderServerGetsChunksIntoOneSlot) {
  OpenWithMailbox(Profile::kG2);
  // Exactly two chunks of 8192 bytes. A component ends with a chunk that isn't full, so a length
  // that divides evenly needs an extra empty chunk to mark its end.
  const Bytes voice = Pattern(16384);
  const Bytes text = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_EQ(DeliverCa(Write("v.vox", voice), 1, "", 9, Write("t.txt", text)), 0) << context_->last_error;
  const auto chunks = Sent<deliver_ca_message_RQST>(19);
  ASSERT_EQ(chunks.size(), 4u);
  // The 16384 bytes of voice go as 8192, 8192 and 0, and the 5 bytes of text as one short chunk.
  // first_block is set where a component begins, at 0 and 3, and only the last chunk of the whole
  // message asks for delivery.
  const int32_t counts[] = {8192, 8192, 0, 5};
  const int components[] = {1, 1, 1, 3};
  for (size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(chunks[i]->nbr_bytes, counts[i]);
    EXPECT_EQ(chunks[i]->component, components[i]);
    EXPECT_EQ(chunks[i]->first_block, i == 0 || i == 3 ? 1 : 0);
    EXPECT_EQ(chunks[i]->deliver_message_now, i == 3 ? 1 : 0);
    // The first chunk asks for a slot with -1. The server gives out slot 0, and every later chunk
    // must name it, or the text would not join the voice.
    EXPECT_EQ(chunks[i]->delivery_slot, i == 0 ? -1 : 0);
  }
  const vmsim::DeliveryState d = server().Delivery();
  ASSERT_EQ(d.delivered.size(), 1u);
  EXPECT_EQ(d.delivered[0].mailbox, "2001");
  EXPECT_EQ(d.delivered[0].reply_extension, "3001");
  EXPECT_EQ(d.delivered[0].components.at(1), voice);
  EXPECT_EQ(d.delivered[0].components.at(3), text);

  // The voice alone: its empty last chunk delivers.
  ASSERT_EQ(DeliverCa(dir_.File("v.vox"), 1), 0) << context_->last_error;
  const auto alone = Sent<deliver_ca_message_RQST>(19);
  // The journal still holds the first call's four chunks. The second call adds three, 8192, 8192
  // and 0, so its last one has index 6.
  ASSERT_EQ(alone.size(), 7u);
  EXPECT_EQ(alone[6]->nbr_bytes, 0);
  EXPECT_EQ(alone[6]->deliver_message_now, 1);
}

TEST_F(CallAnswerTest, ArgumentsAreCheckedInOrderBeforeAnythingIsSent) {
  OpenWithMailbox(Profile::kG2);
  const std::string voice = Write("v.vox", Pattern(100));
  const std::string long_name(257, 'v');
  struct Case {
    const char* what;
    std::string voice;
    int voice_format;
    int fax_format;
    const char* extension;
    int error;
  };
  // The early rows are wrong in several arguments at once, so the error tells which check ran
  // first. Row one also has a bad voice format, fax format and extension, yet must report
  // ERR_INV_FILE. Each later row repairs what the rows before it tested.
  const Case cases[] = {
      {"long voice name first", long_name, 6, 3, "x", ERR_INV_FILE},
      {"voice format", voice, 6, 3, "x", ERR_NO_SUPPORT},
      {"fax format", voice, 1, 3, "x", ERR_NO_SUPPORT},
      {"extension", voice, 1, 9, "20a1", ERR_INV_ARG},
      {"extension of 11", voice, 1, 9, "12345678901", ERR_INV_ARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DeliverCa(c.voice, c.voice_format, voice, c.fax_format, "", c.extension), -1);
    EXPECT_EQ(context_->last_error, c.error);
  }
  // Calls the function directly because the helper can pass neither null strings nor a 3 where it
  // has a fixed 1.
  EXPECT_EQ(T_vomax_deliver_ca_message(context_, "2001", nullptr, nullptr, 3, 0, 1, voice.c_str(), 1, nullptr, 0, 0,
                                       nullptr, 0, 0, nullptr, nullptr),
            -1);
  EXPECT_EQ(context_->last_error, ERR_INV_ARG);
  EXPECT_TRUE(JournalOf(19).empty());
}

TEST_F(CallAnswerTest, AMissingLaterFileAbortsTheHeldSlotOnce) {
  OpenWithMailbox(Profile::kG2);
  // 9000 bytes of voice go as 8192 and 808, and the short second chunk already ends the component.
  // The missing fax is noticed only after that, so the third request on the wire is the abort.
  EXPECT_EQ(DeliverCa(Write("v.vox", Pattern(9000)), 1, dir_.File("missing.fax")), -1);
  EXPECT_EQ(context_->last_error, ERR_INV_FILE);
  const auto sent = Sent<deliver_ca_message_RQST>(19);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2]->abort_request, 1);
  // The abort has to name the slot the server gave out, not -1. That is what lets the server drop
  // the half-built message and leave no slot occupied.
  EXPECT_EQ(sent[2]->delivery_slot, 0);
  const vmsim::DeliveryState d = server().Delivery();
  EXPECT_EQ(d.aborts, 1);
  EXPECT_TRUE(d.delivered.empty());
  EXPECT_TRUE(d.slots.empty());

  // A missing voice file: no slot yet, nothing to abort.
  EXPECT_EQ(DeliverCa(dir_.File("missing.vox"), 1), -1);
  EXPECT_EQ(context_->last_error, ERR_INV_FILE);
  EXPECT_EQ(Sent<deliver_ca_message_RQST>(19).size(), 3u);
}

TEST_F(CallAnswerTest, MulawVoiceReachesTheConverterAsItsInputNeverThroughAShell) {
  OpenWithMailbox(Profile::kG2);
  SetMulawConverter(CNV_MULAW_PROGRAM);
  const std::string record = dir_.File("cnv.record");
  setenv("CNV_MULAW_RECORD", record.c_str(), 1);
  const Bytes tone = Tone(16000, 8000);
  // The file name holds characters a shell would act on: a command line built from it would run
  // "touch x" and leave a file named x. The two existence checks below look for that file in the
  // test directory and in the working directory.
  const std::string hostile = Write("a;touch x;$(id).ul", tone);
  ASSERT_EQ(DeliverCa(hostile, 4), 0) << context_->last_error;
  // The record shows one argument, -c, and 16000 bytes on standard input. The converter gets the
  // voice as its input and never sees the file name.
  EXPECT_EQ(test::ReadFile(record), "run 1\n2:-c\nstdin 16000\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.File("x")));
  EXPECT_FALSE(std::filesystem::exists("x"));
  const vmsim::DeliveryState d = server().Delivery();
  ASSERT_EQ(d.delivered.size(), 1u);
  // What gets delivered is the converter's output for this file, not the mu-law bytes that were
  // read from it.
  EXPECT_EQ(d.delivered[0].components.at(1), Converted(hostile, 4));

  // Format 5 runs it without options.
  std::remove(record.c_str());
  ASSERT_EQ(DeliverCa(hostile, 5), 0) << context_->last_error;
  // The old record was removed first, so this text comes from the second run alone: no arguments,
  // and the same 16000 bytes of input.
  EXPECT_EQ(test::ReadFile(record), "run 0\nstdin 16000\n");

  // A converter that fails, or none at all, fails the voice before a chunk.
  const size_t chunks = Sent<deliver_ca_message_RQST>(19).size();
  // The exit code stays set for the rest of the test. Conversion has to finish before the first
  // chunk is sent, so a failed one leaves no slot on the server to abort.
  setenv("CNV_MULAW_EXIT", "3", 1);
  EXPECT_EQ(DeliverCa(hostile, 4), -1);
  EXPECT_EQ(context_->last_error, ERR_INV_FILE);
  SetMulawConverter(dir_.File("no-such-converter"));
  EXPECT_EQ(DeliverCa(hostile, 4), -1);
  EXPECT_EQ(context_->last_error, ERR_INV_FILE);
  EXPECT_EQ(Sent<deliver_ca_message_RQST>(19).size(), chunks);
}

TEST_F(CallAnswerTest, NewestServerLogsInUploadsEachComponentAndDelivers) {
  OpenWithMailbox(Profile::kG44);
  const Bytes voice = Pattern(10000);
  const Bytes text = {'h', 'i'};
  ASSERT_EQ(DeliverCa(Write("v.vox", voice), 1, "", 9, Write("t.txt", text)), 0) << context_->last_error;
  std::vector<std::string> order;
  for (const std::string& line : server().Journal()) {
    if (line.find(" p68 ") != std::string::npos || line.find(" p44 ") != std::string::npos ||
        line.find(" p19 ") != std::string::npos) {
      // Searching from position 4 skips the space after the version, so a line beginning "v4 p68 "
      // is cut to "v4 p68" and the rest of the entry doesn't matter.
      order.push_back(line.substr(0, line.find(' ', 4)));
    }
  }
  // The first 68 is the fixture's own login and the second the call-answer login. The components
  // have to follow that login, and the delivery comes last because it carries no component data
  // itself.
  EXPECT_EQ(order, (std::vector<std::string>{"v4 p68", "v4 p68", "v4 p44", "v4 p44", "v4 p44", "v4 p19"}));
  bool ca_login = false;
  for (const std::string& line : JournalOf(68)) ca_login |= line.find("server_ip_address=\"CA\"") != std::string::npos;
  EXPECT_TRUE(ca_login);
  const auto delivery = Sent<deliver_ca_message_4_RQST>(19);
  ASSERT_EQ(delivery.size(), 1u);
  EXPECT_EQ(delivery[0]->abort_request, 0);
  EXPECT_STREQ(delivery[0]->annotation, "call");
  // The delivery goes out under an access key that passes check_access_key. The abort in the next
  // test must carry one as well.
  EXPECT_NE(check_access_key(delivery[0]->access_key), 0);
  const vmsim::DeliveryState d = server().Delivery();
  ASSERT_EQ(d.delivered.size(), 1u);
  EXPECT_EQ(d.delivered[0].mailbox, "2001");
  EXPECT_EQ(d.delivered[0].components.at(1), voice);
  EXPECT_EQ(d.delivered[0].components.at(3), text);
}

TEST_F(CallAnswerTest, NewestServerAbortsOnceWhenAnUploadFails) {
  OpenWithMailbox(Profile::kG44);
  // The voice file is good and the fax file missing, so the failure comes after the call-answer
  // login. From then on an abort is owed to the server.
  EXPECT_EQ(DeliverCa(Write("v.vox", Pattern(5000)), 1, dir_.File("missing.fax")), -1);
  EXPECT_EQ(context_->last_error, ERR_INV_FILE);
  const auto sent = Sent<deliver_ca_message_4_RQST>(19);
  ASSERT_EQ(sent.size(), 1u);
  // The abort uses the same request 19 as a delivery, with abort_request set. Exactly one may be
  // sent, and the server counts one abort and no delivered message.
  EXPECT_EQ(sent[0]->abort_request, 1);
  EXPECT_NE(check_access_key(sent[0]->access_key), 0);
  EXPECT_EQ(server().Delivery().aborts, 1);
  EXPECT_TRUE(server().Delivery().delivered.empty());
  // The server ended the call-answer session with the abort.
  EXPECT_EQ(server().SessionCount(), 1);

  // A mailbox the server does not know refuses the login: nothing follows.
  EXPECT_EQ(DeliverCa(dir_.File("v.vox"), 1, "", 9, "", "9999"), -1);
  // The login was refused, so there is no call-answer session and nothing to abort. The count
  // below stays at the one request from the first half.
  EXPECT_EQ(context_->last_error, ERR_NO_MBOX);
  EXPECT_EQ(Sent<deliver_ca_message_4_RQST>(19).size(), 1u);
}

}  // namespace
}  // namespace nim::fennor

// The voice port, play and record, greetings and voiced names against the
// stand-in, and the local refusals of every operation of the voice port,
// greetings, message writes and properties.
#include <chrono>
#include <functional>
#include <string>

#include "messaging/error_table.h"
#include "process/signals.h"
#include "messaging/greetings.h"
#include "messaging/message_properties.h"
#include "messaging/message_writes.h"
#include "messaging/voice_port.h"
#include "session_fixture.h"
#include "support/mailslot_recorder.h"

namespace nim::fennor {
namespace {

using namespace std::chrono_literals;
using vmsim::Profile;

// Calls the voice operations through a logged-in context and judges each call from three sides:
// the return value with the context's last_error, the requests the simulated server counted or
// journaled, and the state that server holds for ports, messages and names. Tables of bad calls
// run through one helper that requires the request count to stand still. The other tests are short
// stories in which order matters, because the port, play, recording or key left by one call
// decides the answer to the next. A test that covers several server profiles closes its session
// before opening the next.
struct Refusal {
  const char* what;
  std::function<int(ThreadData*, int)> call;
  int error;
};

// Runs each case against the same context and key. The request counter comes in as a function
// because it must be read twice per case, before and after the call. A case passes only when the
// call returns -1, sets the expected error and leaves the count unchanged.
void ExpectRefusedLocally(ThreadData* context, int key, const std::vector<Refusal>& cases,
                          const std::function<size_t()>& requests) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = requests();
    // Cleared for each case, since neighbouring cases often expect the same code. Without this, a
    // call that returned -1 but set no error would pass on the value left by the case before it.
    context->last_error = 0;
    EXPECT_EQ(c.call(context, key), -1);
    EXPECT_EQ(context->last_error, c.error);
    // The server could answer with the same error code, so the return value and last_error alone
    // do not show where the refusal came from. Only the unchanged count does.
    EXPECT_EQ(requests(), before);
  }
}

// Uses the kG44 profile because a kG2 server has some of these operations refused for its age
// alone, with ERR_NOT_IMPL. The second half sends values that sit just inside the same limits, so
// a check that became too strict fails here as well as one that became too loose.
TEST_F(SessionTest, BadArgumentsAreRefusedWithoutARequest) {
  Open(Profile::kG44);
  // Each string is one character past what is accepted: 60 digits pass as a destination further
  // down, and an annotation of 63 characters is installed in the greetings test.
  const std::string d61(61, '1'), a64(64, 'a'), n128(128, 'p');
  FenlibPropertyRecord long_name{};
  // Copies 128 characters and no terminator, so the name has no zero in its first 128 bytes.
  std::memcpy(long_name.name, n128.data(), n128.size());
  FenlibPropertyRecord prop{};
  std::strcpy(prop.name, "colour");
  // The -1 is the fault the "which 3" case looks for. good_id carries 0 instead, so the cases
  // using it are refused for another argument.
  API_PROPERTY_ID id{-1, "colour"};
  API_PROPERTY_ID good_id{0, "colour"};
  FenlibPropertyBlock block{};
  char value[16] = {};
  int bytes = 0;
  // Only the middle entry is out of range. A map may hold 0 for no particular greeting number and
  // goes up to 9, as the accepted map {1, 9, 0} in the greetings test shows.
  const short bad_map[3] = {0, 10, 1};
  // Three rows expect something other than ERR_INV_ARG: the negative offset, operation 4 on type
  // 2, and the unknown key. The lambdas that capture by reference use the locals above, which must
  // therefore outlive the run over the table. A new row belongs here only if the call is refused
  // before a request is built.
  const std::vector<Refusal> cases = {
      {"destination of 61", [&](ThreadData* c, int k) { return T_vomax_connect_voice_port(c, k, d61.c_str()); }, ERR_INV_ARG},
      {"destination with a blank", [](ThreadData* c, int k) { return T_vomax_connect_voice_port(c, k, "12 3"); }, ERR_INV_ARG},
      {"empty destination", [](ThreadData* c, int k) { return T_vomax_connect_voice_port(c, k, ""); }, ERR_INV_ARG},
      {"no destination", [](ThreadData* c, int k) { return T_vomax_connect_voice_port(c, k, nullptr); }, ERR_INV_ARG},
      {"delta 0", [](ThreadData* c, int k) { return T_vomax_change_play_position(c, k, 0); }, ERR_INV_ARG},
      {"play rate -1", [](ThreadData* c, int k) { return T_vomax_change_play_speed(c, k, -1); }, ERR_INV_ARG},
      {"delete greeting 0", [](ThreadData* c, int k) { return T_vomax_delete_greeting(c, k, 0); }, ERR_INV_ARG},
      {"delete greeting 10", [](ThreadData* c, int k) { return T_vomax_delete_greeting(c, k, 10); }, ERR_INV_ARG},
      {"install greeting 0", [](ThreadData* c, int k) { return T_vomax_install_greeting(c, k, 0, "x"); }, ERR_INV_ARG},
      {"install greeting 10", [](ThreadData* c, int k) { return T_vomax_install_greeting(c, k, 10, "x"); }, ERR_INV_ARG},
      {"greeting annotation of 64", [&](ThreadData* c, int k) { return T_vomax_install_greeting(c, k, 1, a64.c_str()); }, ERR_INV_ARG},
      {"retrieve greeting 0", [](ThreadData* c, int k) { return T_vomax_retrieve_greeting(c, k, 0, nullptr); }, ERR_INV_ARG},
      {"retrieve greeting 10", [](ThreadData* c, int k) { return T_vomax_retrieve_greeting(c, k, 10, nullptr); }, ERR_INV_ARG},
      {"retrieve name of 0", [](ThreadData* c, int k) { return T_vomax_retrieve_name(c, k, 0, 0, nullptr); }, ERR_INV_ARG},
      {"retrieve name prompt 2", [](ThreadData* c, int k) { return T_vomax_retrieve_name(c, k, 1, 2, nullptr); }, ERR_INV_ARG},
      {"install name of 0", [](ThreadData* c, int k) { return T_vomax_install_name(c, k, 0); }, ERR_INV_ARG},
      {"no greeting map", [](ThreadData* c, int k) { return T_vomax_get_greeting_map(c, k, nullptr); }, ERR_INV_ARG},
      {"annotation of 64", [&](ThreadData* c, int k) { return T_vomax_put_annotation(c, k, 7, a64.c_str()); }, ERR_INV_ARG},
      {"no annotation", [](ThreadData* c, int k) { return T_vomax_put_annotation(c, k, 7, nullptr); }, ERR_INV_ARG},
      {"component 5", [](ThreadData* c, int k) { return T_vomax_install_message_component(c, k, 7, 5, 0); }, ERR_INV_ARG},
      {"component operation 3", [](ThreadData* c, int k) { return T_vomax_install_message_component(c, k, 7, 1, 3); }, ERR_INV_ARG},
      {"component of message 0", [](ThreadData* c, int k) { return T_vomax_install_message_component(c, k, 0, 1, 0); }, ERR_INV_ARG},
      {"pause 2", [](ThreadData* c, int k) { return T_vomax_play_message(c, k, 7, 2); }, ERR_INV_ARG},
      {"transfer to 11 digits", [](ThreadData* c, int k) { return T_vomax_transfer(c, k, "12345678901"); }, ERR_INV_ARG},
      {"transfer to a star", [](ThreadData* c, int k) { return T_vomax_transfer(c, k, "12*"); }, ERR_INV_ARG},
      {"property name of 128", [&](ThreadData* c, int k) { return T_vomax_put_message_property(c, k, 7, 1, &long_name, 0, 1, value, 1, nullptr); }, ERR_INV_ARG},
      {"negative total", [&](ThreadData* c, int k) { return T_vomax_put_message_property(c, k, 7, 1, &prop, 0, -5, value, 1, nullptr); }, ERR_INV_ARG},
      {"negative offset", [&](ThreadData* c, int k) { return T_vomax_put_message_property(c, k, 7, 1, &prop, -1, 1, value, 1, nullptr); }, ERR_INV_OFFSET},
      {"put without value", [&](ThreadData* c, int k) { return T_vomax_put_message_property(c, k, 7, 1, &prop, 0, 1, nullptr, 1, nullptr); }, ERR_INV_ARG},
      {"put operation 4 on type 2", [&](ThreadData* c, int k) { return T_vomax_put_property(c, k, 2, 9, 4, &prop, 0, 0, nullptr, 1, nullptr); }, ERR_NO_PERM},
      {"put negative total", [&](ThreadData* c, int k) { return T_vomax_put_property(c, k, 3, 7, 1, &prop, 0, -1, value, 1, nullptr); }, ERR_INV_ARG},
      {"which 3 with instance -1", [&](ThreadData* c, int k) { return T_vomax_get_property(c, k, 3, 7, 3, &id, 0, 16, value, &bytes, &prop); }, ERR_INV_ARG},
      {"which 2 without a name", [&](ThreadData* c, int k) {
         API_PROPERTY_ID empty{0, ""};
         return T_vomax_get_property(c, k, 3, 7, 2, &empty, 0, 16, value, &bytes, &prop);
       }, ERR_INV_ARG},
      {"read into no value", [&](ThreadData* c, int k) { return T_vomax_get_property(c, k, 3, 7, 1, &good_id, 0, 16, nullptr, &bytes, &prop); }, ERR_INV_ARG},
      {"object type 5", [&](ThreadData* c, int k) { return T_vomax_get_property(c, k, 5, 7, 1, &good_id, 0, 0, nullptr, nullptr, &prop); }, ERR_INV_ARG},
      {"block operation 3", [&](ThreadData* c, int k) { return T_vomax_get_message_property_block(c, k, 7, 3, nullptr, &block); }, ERR_INV_ARG},
      {"block operation 2 without seed", [&](ThreadData* c, int k) { return T_vomax_get_message_property_block(c, k, 7, 2, nullptr, &block); }, ERR_INV_ARG},
      {"install property of message 0", [&](ThreadData* c, int k) { return T_vomax_install_message_property(c, k, 0, &good_id, 1); }, ERR_INV_ARG},
      {"install properties operation 5", [](ThreadData* c, int k) { return T_vomax_install_message_properties(c, k, 7, 5); }, ERR_INV_ARG},
      {"broadcast service #", [](ThreadData* c, int k) { return T_vomax_put_broadcast(c, k, '#', 0, 0, 10); }, ERR_INV_ARG},
      {"retention 366", [](ThreadData* c, int k) { return T_vomax_put_broadcast(c, k, '$', 0, 0, 366); }, ERR_INV_ARG},
      {"dial with a comma", [](ThreadData* c, int k) { return T_vomax_put_outcall_data(c, k, '1', 'a', 0, 60, "12,3"); }, ERR_INV_ARG},
      {"outcall stop 86400", [](ThreadData* c, int k) { return T_vomax_put_outcall_data(c, k, '1', 'a', 0, 86400, nullptr); }, ERR_INV_ARG},
      {"outcall state 3", [](ThreadData* c, int k) { return T_vomax_put_outcall_data(c, k, '3', 'a', 0, 60, nullptr); }, ERR_INV_ARG},
      {"print to ! after a digit", [](ThreadData* c, int k) { return T_vomax_print_message(c, k, 7, "5!1"); }, ERR_INV_ARG},
      {"greeting map number 10", [&](ThreadData* c, int k) { return T_vomax_put_greeting_map(c, k, 1, bad_map); }, ERR_INV_ARG},
      {"call type 7", [](ThreadData* c, int k) {
         // These three numbers all lie within 0 to 9, so the map gives no ground for refusal and
         // call type 7 has to be the reason.
         const short map[3] = {1, 2, 3};
         return T_vomax_put_greeting_map(c, k, 7, map);
       }, ERR_INV_ARG},
      {"status 4", [](ThreadData* c, int k) { return T_vomax_update_message_status(c, k, 7, 4); }, ERR_INV_ARG},
      {"status of message 0", [](ThreadData* c, int k) { return T_vomax_update_message_status(c, k, 0, 1); }, ERR_INV_ARG},
      {"list id of 7", [](ThreadData* c, int k) { return T_vomax_remove_from_list(c, k, "1234567", 3); }, ERR_INV_ARG},
      {"remove subscriber 0", [](ThreadData* c, int k) { return T_vomax_remove_from_list(c, k, "12", 0); }, ERR_INV_ARG},
      {"unknown key", [](ThreadData* c, int k) { return T_vomax_play_prompt(c, k + 77); }, ERR_ACC_PERM},
  };
  // The lambda lends the fixture's counter to a free function, which has no fixture object to ask.
  ExpectRefusedLocally(context_, key_, cases, [this] { return RequestCount(); });

  // The edges that pass go out.
  const std::string d60(60, '9');
  // Gives the print case a message 7 to name.
  server().AddMessage(7, 100);
  // Each call is the near neighbour of a refused one: 60 digits against 61, a rate of 0 against
  // -1, greeting 9 against 10, a stop of 86399 against 86400, and an exclamation mark in front of
  // the digits instead of after one.
  const std::vector<std::pair<const char*, std::function<int()>>> sent = {
      {"60 digits", [&] { return T_vomax_connect_voice_port(context_, key_, d60.c_str()); }},
      {"star digit hash", [&] { return T_vomax_connect_voice_port(context_, key_, "*1#"); }},
      {"delta -10", [&] { return T_vomax_change_play_position(context_, key_, -10); }},
      {"rate 0", [&] { return T_vomax_change_play_speed(context_, key_, 0); }},
      {"greeting 9", [&] { return T_vomax_delete_greeting(context_, key_, 9); }},
      {"print after !", [&] { return T_vomax_print_message(context_, key_, 7, "!123"); }},
      {"dial of stars and hashes", [&] { return T_vomax_put_outcall_data(context_, key_, '2', 'r', 0, 86399, "*12#"); }},
  };
  for (const auto& [what, call] : sent) {
    SCOPED_TRACE(what);
    const size_t before = RequestCount();
    // The result is dropped on purpose. What the server thinks of the call, for instance changing
    // the play position while nothing plays, does not matter here; passing the local checks does.
    call();
    EXPECT_EQ(RequestCount(), before + 1);
  }
  // Request 11 is the connect. Only the two accepted destinations appear, so the four refused ones
  // (61 digits, a blank, empty, null) left no trace on the server. The first entry is the 60-digit
  // one because it was sent first, and reading it back as a string shows that the request field
  // holds all 60 digits and still ends with a terminator.
  ASSERT_EQ(Sent<connect_voice_port_RQST>(11).size(), 2u);
  EXPECT_EQ(std::string(Sent<connect_voice_port_RQST>(11)[0]->destination_nbr), d60);
}

// The arguments here are ones a newer server would not be refused for, so the server's age is the
// cause. The code differs by operation: properties and printing give ERR_NOT_IMPL, while the two
// broadcast services give ERR_INV_ARG. No message 7 is added, since no call gets as far as the
// server.
TEST_F(SessionTest, OlderServersRefusePropertiesAndBroadcastsLocally) {
  Open(Profile::kG2);
  const API_PROPERTY_ID id{0, "colour"};
  const std::vector<Refusal> cases = {
      {"install property", [&](ThreadData* c, int k) { return T_vomax_install_message_property(c, k, 7, &id, 1); }, ERR_NOT_IMPL},
      {"install properties", [](ThreadData* c, int k) { return T_vomax_install_message_properties(c, k, 7, 1); }, ERR_NOT_IMPL},
      {"print", [](ThreadData* c, int k) { return T_vomax_print_message(c, k, 7, nullptr); }, ERR_NOT_IMPL},
      {"broadcast $", [](ThreadData* c, int k) { return T_vomax_put_broadcast(c, k, '$', 1, 1, 0); }, ERR_INV_ARG},
      {"broadcast %", [](ThreadData* c, int k) { return T_vomax_put_broadcast(c, k, '%', 0, 0, 365); }, ERR_INV_ARG},
  };
  ExpectRefusedLocally(context_, key_, cases, [this] { return RequestCount(); });
}

// Plays the same message paused twice on both profiles and compares the requests. The newer server
// gets one request per call with the pause in it; the older one gets plays, stops and a single
// change of position across the two calls. The port must end up the same either way.
TEST_F(SessionTest, PauseIsEmulatedWithPlayStopAndABackToStartOnOlderServers) {
  for (const Profile profile : {Profile::kG2, Profile::kG44}) {
    SCOPED_TRACE(vmsim::ProfileName(profile));
    Open(profile);
    server().AddMessage(7, 500);
    ASSERT_EQ(T_vomax_connect_voice_port(context_, key_, "4711"), 0) << context_->last_error;
    // Taken after the connect, so that the connect request is not part of the compared list.
    const size_t before = server().Journal().size();
    ASSERT_EQ(T_vomax_play_message(context_, key_, 7, 1), 0) << context_->last_error;
    ASSERT_EQ(T_vomax_play_message(context_, key_, 7, 1), 0) << context_->last_error;
    std::vector<std::string> sent;
    const std::vector<std::string> journal = server().Journal();
    // Cuts a journal line down to version and procedure. The search starts at index 4, past the
    // blank at index 2, so it finds the blank after the procedure number: a line starting "v2 p5 "
    // gives "v2 p5", and one starting "v2 p40 " gives "v2 p40". A line without a further blank is
    // kept whole.
    for (size_t i = before; i < journal.size(); ++i) sent.push_back(journal[i].substr(0, journal[i].find(" ", 4)));
    if (profile == Profile::kG2) {
      EXPECT_EQ(sent, (std::vector<std::string>{"v2 p40", "v2 p52", "v2 p5", "v2 p40", "v2 p52"}));
      // The third request is the move back. Its delta is far larger than any position reached
      // here, so it lands on the start whatever was played in the meantime; the port's position is
      // checked to be 0 afterwards.
      EXPECT_NE(journal[before + 2].find("delta=-9999"), std::string::npos) << journal[before + 2];
    } else {
      EXPECT_EQ(sent, (std::vector<std::string>{"v4 p40", "v4 p40"}));
      for (const auto& request : Sent<play_message_4_RQST>(40)) EXPECT_EQ(request->pause, 1);
    }
    // Ports are kept by access key. From here on the checks are common to both profiles: the
    // message is loaded, stopped and at its start, which is what a paused play means to the
    // caller.
    const vmsim::VoicePort port = server().Messaging().ports[key_];
    EXPECT_EQ(port.msg_id, 7);
    EXPECT_FALSE(port.playing);
    EXPECT_EQ(port.position, 0);
    Close();
  }
}

// The emulated pause is several requests behind one call, so it can fail halfway. The test breaks
// it at the play and then at the stop, and checks each time that the following step was not sent
// and that the error of the failed step is the one reported.
TEST_F(SessionTest, EmulatedPauseStopsAtTheFirstErrorAndAnErrorIsTheLastError) {
  Open(Profile::kG2);
  server().AddMessage(7, 500);
  // No port connected: the play fails and nothing follows it.
  EXPECT_EQ(T_vomax_play_message(context_, key_, 7, 1), -1);
  EXPECT_EQ(context_->last_error, ERR_NO_PORT);
  // Procedure 52 is the stop. None in the journal means the failed play ended the sequence.
  EXPECT_EQ(JournalOf(52).size(), 0u);
  // The stop's lost login ends the steps and forgets the key.
  ASSERT_EQ(T_vomax_connect_voice_port(context_, key_, "4711"), 0);
  server().AddMessage(8, 500);
  // Scripts the server's answer to the stop as error 30 with result -1. The play before it is left
  // to succeed, so the failure falls in the middle of the steps.
  server().Command("answer 52 30 -1 1");
  EXPECT_EQ(T_vomax_play_message(context_, key_, 8, 1), -1);
  EXPECT_EQ(context_->last_error, ERR_NO_LOGIN);
  // Procedure 5 is the move back to the start, which must not follow a failed stop.
  EXPECT_EQ(JournalOf(5).size(), 0u);
  // A non-zero answer means the key is no longer accepted, so later calls with it need a new
  // login.
  EXPECT_NE(check_access_key(key_), 0);
}

// Checks silence by comparing counts before and after the two stops, then makes an ordinary logged
// call to show that the log was able to write all along. Without that last step the test would
// also pass with a log that had simply stopped working.
TEST_F(SessionTest, StopPlayWritesNothingToTheLogAndLeavesTheMailslotClosed) {
  const std::string slot = dir_.path() + "/mailslot/fenlib432";
  // Made before the session opens, so that the slot already has a reader when the log first wants
  // to write to it.
  test::MailslotRecorder recorder(slot);
  ASSERT_TRUE(recorder.Made());
  Open(Profile::kG44, slot);
  server().AddMessage(7, 500);
  ASSERT_EQ(T_vomax_connect_voice_port(context_, key_, "4711"), 0);
  ASSERT_EQ(T_vomax_play_message(context_, key_, 7, 0), 0);
  ConfigureApiLog(ApiLogSettings{dir_.path() + "/api", "100000", slot});  // closes the mailslot
  // Opens the log again after the new settings. Both baselines are read after this step, so lines
  // caused by the reconfiguration do not count against the stops.
  api_log_open();
  const long formatted = ApiLogFormattedLines();
  const size_t messages = recorder.Messages().size();
  EXPECT_EQ(T_vomax_stop_play(context_, key_), 0);
  EXPECT_EQ(T_vomax_stop_play(context_, key_), -1);  // nothing plays: a failure, also silent
  EXPECT_EQ(context_->last_error, ERR_NO_PLAY);
  EXPECT_EQ(ApiLogFormattedLines(), formatted);
  // Both stops reached the server, including the one that failed. ERR_NO_PLAY is thus the server's
  // answer and not a local refusal.
  EXPECT_EQ(JournalOf(52).size(), 2u);
  // The next logged operation opens the mailslot and writes there.
  EXPECT_EQ(T_vomax_change_play_volume(context_, key_, 3), 0);
  // Messages arrive at the recorder in their own time, so the test waits up to five seconds for
  // two more than the count taken before the stops.
  EXPECT_TRUE(recorder.WaitForCount(messages + 2, 5s));
  EXPECT_GT(ApiLogFormattedLines(), formatted);
}

// Walks one port through its life: refused before the connect, connected once, playing, recording,
// and gone after a transfer. Each refusal is tried at the point where the state forbids the call,
// so moving a line changes the expected error.
TEST_F(SessionTest, VoicePortPlaysRecordsAndHangsUp) {
  Open(Profile::kG44);
  server().AddMessage(7, 500);
  EXPECT_EQ(T_vomax_play_prompt(context_, key_), -1);
  EXPECT_EQ(context_->last_error, ERR_NO_PORT);
  ASSERT_EQ(T_vomax_connect_voice_port(context_, key_, "*4711#"), 0);
  // A second connect with the same key is refused while the first port stands. The destination
  // checked later is still the first one.
  EXPECT_EQ(T_vomax_connect_voice_port(context_, key_, "4711"), -1);
  EXPECT_EQ(context_->last_error, ERR_PORT_CONN);
  ASSERT_EQ(T_vomax_play_message(context_, key_, 7, 0), 0);
  EXPECT_EQ(T_vomax_change_play_position(context_, key_, 120), 0);
  EXPECT_EQ(T_vomax_change_play_speed(context_, key_, 3), 0);
  EXPECT_EQ(T_vomax_change_play_volume(context_, key_, -2), 0);
  // This is a copy of the server's record, not a view of it. Later changes do not show in it,
  // which is why it is read again after the transfer.
  vmsim::VoicePort port = server().Messaging().ports[key_];
  EXPECT_EQ(port.destination, "*4711#");
  EXPECT_EQ(port.position, 120);
  EXPECT_EQ(port.play_rate, 3);
  EXPECT_EQ(port.volume, -2);
  EXPECT_EQ(T_vomax_stop_record(context_, key_), -1);
  EXPECT_EQ(context_->last_error, ERR_NO_RECORD);
  EXPECT_EQ(T_vomax_start_record(context_, key_), 0);
  EXPECT_EQ(T_vomax_stop_record(context_, key_), 0);
  EXPECT_GT(server().Messaging().ports[key_].recorded, 0);
  // Ten digits is the longest number accepted; eleven are refused locally. A transfer also ends
  // the connection, so the disconnect that follows finds no port.
  EXPECT_EQ(T_vomax_transfer(context_, key_, "0123456789"), 0);
  port = server().Messaging().ports[key_];
  EXPECT_FALSE(port.connected);
  EXPECT_EQ(port.transferred_to, "0123456789");
  EXPECT_EQ(T_vomax_disconnect_voice_port(context_, key_), -1);
  EXPECT_EQ(context_->last_error, ERR_NO_PORT);
  // The log shows the operation's lines.
  const std::vector<std::string> log = ApiLogTexts();
  // The search compares whole lines, so leading blanks and spacing are part of what is checked.
  // Numbers appear in decimal and hexadecimal, as in 7(0x7).
  EXPECT_NE(std::find(log.begin(), log.end(), "  destination  *4711#"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "  xfer dest  0123456789"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "  msg_id  pause  7(0x7) 0(0x0)"), log.end());
}

// Writing to a connection the other side has closed raises SIGPIPE, whose default action ends the
// process. The calls have to turn that into a plain ERR_COMM_FAIL, and they have to do so
// repeatedly, with the connection already known to be broken.
TEST_F(SessionTest, CallsToAServerThatWentAwayFailWithoutEndingTheProgram) {
  Open(Profile::kG44);
  server().Stop();
  // The first write may still reach the closed connection; the next one
  // meets a broken pipe, which must not end this process.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(T_vomax_play_prompt(context_, key_), -1);
    EXPECT_EQ(context_->last_error, ERR_COMM_FAIL);
    EXPECT_EQ(T_vomax_stop_play(context_, key_), -1);
  }
  // A signal that was only held back would still strike once it is unblocked, so none may be left
  // pending after the calls.
  EXPECT_FALSE(process::BrokenPipePending());
}

// Follows greetings 1 and 9, the two ends of the range, from recording to deletion under a
// subscriber's own key. Each installation takes a fresh recording, made on the connected port, and
// the map may only be read back after both are in place.
TEST_F(SessionTest, GreetingsAreRecordedInstalledMappedRetrievedAndDeleted) {
  Open(Profile::kG44);
  int32_t sid = 0;
  const int key = SubscriberLogin("4711", &sid);
  ASSERT_GT(key, 0) << context_->last_error;
  ASSERT_EQ(T_vomax_connect_voice_port(context_, key, "4711"), 0);
  EXPECT_EQ(T_vomax_install_greeting(context_, key, 2, "day"), -1);  // nothing recorded yet
  EXPECT_EQ(context_->last_error, ERR_NO_VOICE);
  ASSERT_EQ(T_vomax_start_record(context_, key), 0);
  ASSERT_EQ(T_vomax_stop_record(context_, key), 0);
  // A null annotation is allowed and travels as an empty field, as the next check reads from the
  // request itself.
  ASSERT_EQ(T_vomax_install_greeting(context_, key, 9, nullptr), 0) << context_->last_error;
  EXPECT_EQ(std::string(Sent<install_greeting_RQST>(37).back()->annotation), "");
  // The longest annotation accepted, one short of the refused 64. It must come back uncut from the
  // map.
  const std::string a63(63, 'n');
  ASSERT_EQ(T_vomax_start_record(context_, key), 0);
  ASSERT_EQ(T_vomax_stop_record(context_, key), 0);
  ASSERT_EQ(T_vomax_install_greeting(context_, key, 1, a63.c_str()), 0) << context_->last_error;
  const short map[3] = {1, 9, 0};
  ASSERT_EQ(T_vomax_put_greeting_map(context_, key, 2, map), 0) << context_->last_error;

  API_SUBSCRIBER_GREETING_MAP_4 got{};
  ASSERT_EQ(T_vomax_get_greeting_map(context_, key, &got), 0) << context_->last_error;
  EXPECT_EQ(got.call_type, 2);
  EXPECT_EQ(got.grtg_map[0], 1);
  EXPECT_EQ(got.grtg_map[1], 9);
  // The ids are indexed by greeting number minus one: greeting 1 is at 0 and greeting 9 at 8.
  // Index 4 stands for greeting 5, which was not installed and so has id 0.
  EXPECT_NE(got.greeting_ids[0], 0);
  EXPECT_NE(got.greeting_ids[8], 0);
  EXPECT_EQ(got.greeting_ids[4], 0);
  EXPECT_EQ(std::string(got.annotation_1), a63);

  // Starts at -1 so that a size the call failed to store cannot be mistaken for a length.
  int size = -1;
  ASSERT_EQ(T_vomax_retrieve_greeting(context_, key, 1, &size), 0);
  EXPECT_EQ(size, got.greeting_lengths[0]);
  ASSERT_EQ(T_vomax_delete_greeting(context_, key, 1), 0);
  EXPECT_EQ(T_vomax_retrieve_greeting(context_, key, 1, &size), -1);
  EXPECT_EQ(context_->last_error, ERR_NOT_EXIST);
  // A map the server refuses leaves the caller's record alone.
  server().Command("answer 22 23 0 1");
  API_SUBSCRIBER_GREETING_MAP_4 untouched{};
  // A marker that is neither the 0 of an empty record nor the 2 the server holds, so overwriting
  // the record in either way would show.
  untouched.call_type = 5;
  // The scripted answer carries error 23 with result 0. The call still returns -1, so the error
  // decides and not the result.
  EXPECT_EQ(T_vomax_get_greeting_map(context_, key, &untouched), -1);
  EXPECT_EQ(untouched.call_type, 5);
}

// Records and installs a name on two older profiles, then reads its size back. The scripted
// failure comes last because it costs the key that the earlier steps need.
TEST_F(SessionTest, RetrievedSizesByGenerationAndAFailedNameInstallation) {
  for (const Profile profile : {Profile::kG1, Profile::kG2}) {
    SCOPED_TRACE(vmsim::ProfileName(profile));
    Open(profile);
    int32_t sid = 0;
    const int key = SubscriberLogin("4711", &sid);
    ASSERT_GT(key, 0);
    ASSERT_EQ(T_vomax_connect_voice_port(context_, key, "4711"), 0);
    ASSERT_EQ(T_vomax_start_record(context_, key), 0);
    ASSERT_EQ(T_vomax_stop_record(context_, key), 0);
    ASSERT_EQ(T_vomax_install_name(context_, key, sid), 0) << context_->last_error;
    int size = -1;
    ASSERT_EQ(T_vomax_retrieve_name(context_, key, sid, 1, &size), 0) << context_->last_error;
    // On kG1 the size is reported as 0, and since the variable started at -1 that 0 was really
    // stored. On kG2 it is the length the server keeps for the subscriber.
    EXPECT_EQ(size, profile == Profile::kG1 ? 0 : server().Messaging().names[sid]);
    EXPECT_EQ(T_vomax_retrieve_name(context_, key, sid, 0, nullptr), 0);
    // An answer of error 30 with -1: -1, error 30, and the key is gone.
    server().Command("answer 38 30 -1 1");
    EXPECT_EQ(T_vomax_install_name(context_, key, sid), -1);
    EXPECT_EQ(context_->last_error, ERR_NO_LOGIN);
    EXPECT_NE(check_access_key(key), 0);
    Close();
  }
}

// Where a value is kept depends on the server's generation. On kG1 the component stays in a draft
// held under the access key, on kG2 so does the annotation for message 0, and on kG44 both go out
// as requests. Counting requests tells the two ways apart.
TEST_F(SessionTest, OlderServersKeepComponentAndAnnotationInTheKeysDraft) {
  Open(Profile::kG1);
  const size_t before = RequestCount();
  EXPECT_EQ(T_vomax_install_message_component(context_, key_, 41, 1, 0), 0);
  // The second call replaces the first one's entry; the draft then names message 42 and no longer
  // 41.
  EXPECT_EQ(T_vomax_install_message_component(context_, key_, 42, 2, 2), 0);
  EXPECT_EQ(RequestCount(), before);
  DeliveryDraft draft;
  ASSERT_TRUE(take_draft(key_, draft));
  EXPECT_EQ(draft.reply_msg_id, 42);
  EXPECT_EQ(draft.operation, 2);
  EXPECT_EQ(T_vomax_install_message_component(context_, key_, 41, 1, 0), 0);
  ASSERT_TRUE(take_draft(key_, draft));
  EXPECT_EQ(draft.reply_msg_id, 41);
  // The draft does not always hold the operation as given: 0 with component 1 becomes 3 here,
  // while 2 with component 2 stayed 2 above.
  EXPECT_EQ(draft.operation, 3);
  Close();

  Open(Profile::kG2);
  const size_t first = RequestCount();
  // Message 0 stands for the message still to be written, so there is nothing on the server to
  // annotate yet and the text waits in the draft.
  EXPECT_EQ(T_vomax_put_annotation(context_, key_, 0, "call me"), 0);
  EXPECT_EQ(RequestCount(), first);
  ASSERT_TRUE(take_draft(key_, draft));
  EXPECT_EQ(draft.annotation, "call me");
  // A message of its own gets the older request.
  server().AddMessage(9, 10);
  EXPECT_EQ(T_vomax_put_annotation(context_, key_, 9, "later"), 0);
  EXPECT_EQ(server().Messaging().messages[9].annotation, "later");
  Close();

  Open(Profile::kG44);
  server().AddMessage(9, 10);
  EXPECT_EQ(T_vomax_install_message_component(context_, key_, 9, 3, 0), 0);
  EXPECT_EQ(server().Messaging().messages[9].installed_components,
            (std::vector<std::pair<int, int>>{{3, 0}}));
  EXPECT_EQ(T_vomax_put_annotation(context_, key_, 0, "next"), 0);
  // The same call with message 0 on the newer server: the annotation is now held there, under the
  // access key, and not in the local draft.
  EXPECT_EQ(server().Messaging().draft_annotations[key_], "next");
  // Version 4 answers an error with -1.
  EXPECT_EQ(T_vomax_install_message_component(context_, key_, 10, 1, 1), -1);
  // Only message 9 was added, so the error comes from message 10 being unknown to the server.
  EXPECT_EQ(context_->last_error, ERR_NOT_EXIST);
}

}  // namespace
}  // namespace nim::fennor

// The switch session against the stand-in: the login dialogues, the reply
// path, losses and bad settings.
#include "session/korv_connector.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "driver/korv_messages.h"
#include "pbx_stand_in.h"
#include "pbx_test_support.h"
#include "session/debug_logger.h"
#include "support/temp_dir.h"
#include "support/this_process.h"

using nim::protocol::CWinConfigEx;
using nim::protocol::DSE_CONNECTION;
using nim::protocol::DSProtocolException;
using nim::protocol::DSProtocolStatus;
using nim::protocol::MT_DEVICE_CLOSED;
namespace msg = nim::protocol::msg;

namespace nim::pbx {
namespace {

using nim::sim::PbxScript;
using nim::sim::PbxStandIn;
using nim::test::MessageRecord;
using std::chrono::milliseconds;

// Shortens the waits so that even the failing dialogues end quickly; only the byte pause is left
// to the test. The idle wait also sets how soon a closed peer is noticed, since the transport
// looks twice, one idle wait apart, before it calls the connection lost.
KorvTimings Fast(milliseconds bytePause = milliseconds(2)) {
  KorvTimings t;
  t.transport.byte_pause = bytePause;
  t.transport.idle_wait = milliseconds(100);
  t.transport.connect_timeout = milliseconds(2000);
  t.ready_wait = milliseconds(300);
  t.logoff_pause = milliseconds(10);
  return t;
}

// Each line holds section, name and value separated by tabs. The extra lines come after the
// defaults, and tests use them to give a name a second time, such as ZEPL t3 after ZEPL 3, relying
// on the later value to count.
std::unique_ptr<CWinConfigEx> SessionConfig(int port, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> lines = {"_connection_\tServer\t127.0.0.1",  "_connection_\tPort\t" + std::to_string(port),
                                    "_connection_\tLogin\tadmin",       "_connection_\tPassword\tsecret",
                                    "_connection_\tPromptTimeout\t2000", "_connection_\tZEPL\t3",
                                    "_variables_\tDSID\tPBX1"};
  for (const auto& line : extra) lines.push_back("_connection_\t" + line);
  return nim::test::ConfigFrom(lines);
}

// Collects reply text until a line "t" ends it.
class CollectingSink : public nim::dsdriver::ReplySink {
 public:
  // Runs on the transport's receive thread while the test reads the results on its own, hence the
  // mutex. A null text reports a loss and ends the command. Otherwise the result is the number of
  // bytes taken, and 0 leaves the text to be offered again.
  size_t OnReply(const char* text, size_t length, bool& done) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (text == nullptr) {
      lost_ = true;
      done = true;
      return 0;
    }
    if (!consume_) return 0;
    if (whole_) {
      // Takes the reply only once it is complete, as a parser of whole
      // records would.
      const std::string offered(text, length);
      if (offered.find("\nt\n") == std::string::npos) return 0;
      // Assigned and not appended: nothing was taken from the earlier offers, so this one holds
      // the reply from its start.
      text_ = offered;
      done = true;
      return length;
    }
    text_.append(text, length);
    done = text_.find("\nt\n") != std::string::npos;
    return length;
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  bool Lost() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lost_;
  }
  // Set these before the command is sent, because the receive thread reads them and the test
  // writes them without the lock.
  bool consume_ = true;
  bool whole_ = false;

 private:
  std::mutex mutex_;
  std::string text_;
  bool lost_ = false;
};

// Polls every 10 ms until the condition holds or the limit has passed. The last call gives it one
// more chance when the final sleep ran past the limit.
template <class Predicate>
bool Eventually(Predicate predicate, milliseconds limit = milliseconds(5000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (predicate()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return predicate();
}

struct Session {
  explicit Session(const PbxScript& script, const std::vector<std::string>& extra = {},
                   const KorvTimings& timings = Fast())
      : stand_in(script), owner({"phone"}), config(SessionConfig(stand_in.Port(), extra)) {
    owner.driver->AttachListener(&listener);
    connector = std::make_unique<KorvConnector>(owner.driver.get(), config.get(), "_connection_", timings);
  }
  ~Session() {
    // The connector ends while the listener is still attached and the driver and config still
    // exist, as closing may still use them.
    connector.reset();
    owner.driver->DetachListener(&listener);
  }
  bool Connect() { return connector->Connect(); }

  PbxStandIn stand_in;
  nim::test::ScriptedDriver owner;
  nim::test::RecordingListener listener;
  std::unique_ptr<CWinConfigEx> config;
  std::unique_ptr<KorvConnector> connector;
};

TEST(KorvConnectorTest, LoginDialogues) {
  struct Row {
    const char* name;
    PbxScript script;
    std::vector<std::string> settings;
    bool logged_in;
    int connections;
    std::vector<const char*> messages;
  };
  PbxScript plain;
  PbxScript negotiation;
  negotiation.negotiation = true;
  PbxScript device;
  device.switch_id = "SW1";
  PbxScript challenge;
  challenge.challenge = true;
  challenge.vlk_key = "12345670123456701234";
  PbxScript incorrect;
  incorrect.reject_login_text = "Login INCORRECT";
  PbxScript confirm;
  confirm.password_confirm = true;
  PbxScript lac;
  lac.lac_answer = "lac-reply";
  PbxScript silent;
  silent.silent_prompt = true;
  const Row rows[] = {
      {"plain", plain, {}, true, 1, {}},
      {"negotiation", negotiation, {}, true, 1, {}},
      {"device", device, {"TrevoSwitchID\tSW1"}, true, 1, {"...switch ID submitted."}},
      {"wrong device", device, {"TrevoSwitchID\tSW9"}, false, 1, {"Trevo keeps asking for Device"}},
      {"challenge", challenge, {"yek\t12345670123456701234"}, true, 1, {"...response submitted."}},
      {"incorrect", incorrect, {"Retries\t2"}, false, 1, {"Login admin was rejected!"}},
      {"confirmation", confirm, {}, true, 1, {"Attempting password confirm", "Password Confirm successful"}},
      {"lac", lac, {"LACAnswer\tlac-reply"}, true, 1, {}},
      {"silence", silent, {"Retries\t2", "PromptTimeout\t200"}, false, 3, {"Timeout waiting for login prompt"}},
  };
  for (const Row& row : rows) {
    // Declared before the session, so it outlives it and is there for the whole dialogue.
    MessageRecord messages;
    Session session(row.script, row.settings);
    EXPECT_EQ(session.Connect(), row.logged_in) << row.name << "\n" << messages.All();
    EXPECT_EQ(session.connector->GetState() == KorvConnector::kReady, row.logged_in) << row.name;
    EXPECT_EQ(session.stand_in.Connections(), row.connections) << row.name;
    for (const char* text : row.messages) EXPECT_GE(messages.Count(text), 1) << row.name << ": " << text;
    if (row.logged_in) {
      // The terminal type follows from the ZEPL setting, which SessionConfig sets to 3.
      EXPECT_EQ(session.stand_in.TerminalType(), "zepl3") << row.name;
    }
    // Secrets never reach the log.
    EXPECT_EQ(messages.All().find("secret"), std::string::npos) << row.name;
    // Only the first 16 of the key's 20 digits are searched for, so a key that was logged cut
    // short is found too.
    EXPECT_EQ(messages.All().find("1234567012345670"), std::string::npos) << row.name;
    EXPECT_EQ(messages.All().find("lac-reply"), std::string::npos) << row.name;
  }
}

TEST(KorvConnectorTest, TheDialogueIsTypedAtTheBytePace) {
  Session session(PbxScript(), {}, Fast(milliseconds(25)));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(session.Connect());
  const auto took = std::chrono::steady_clock::now() - start;
  const auto bytes = session.stand_in.Received();
  // The user name and its \r alone make 6 bytes, so there are at least five pauses of 25 ms, or
  // 125 ms, to measure.
  ASSERT_GE(bytes.size(), 6u);
  // Each byte typed waits the pace after the one before. Arrival times
  // are the stand-in's and a loaded machine may deliver two bytes at
  // once, so the pace is measured where it is kept: the dialogue cannot
  // have taken less than a pace per byte after the first.
  EXPECT_GE(took, milliseconds(25) * static_cast<int>(bytes.size() - 1));
  EXPECT_EQ(session.stand_in.ReceivedText().substr(0, 6), "admin\r");
}

TEST(KorvConnectorTest, CiphersMustHaveThirtyDigits) {
  for (const char* cipher : {"12345678901234567890123456789", "1234567890123456789012345678901"}) {
    MessageRecord messages;
    auto config = SessionConfig(23, {std::string("Cipher\t") + cipher});
    try {
      KorvConnector connector(nullptr, config.get(), "_connection_", Fast());
      ADD_FAILURE() << cipher;
    } catch (const DSProtocolException& e) {
      EXPECT_EQ(e.Code(), DSE_CONNECTION);
      EXPECT_EQ(std::string(e.Remarks()).find(cipher), std::string::npos);
    }
    EXPECT_EQ(messages.Count("Illegal cipher value", msg::MSG_ERROR), 1);
  }
  // A key that deciphers to a leading zero byte counts as absent.
  PbxScript challenge;
  challenge.challenge = true;
  challenge.vlk_key = "76543210765432107654";
  Session session(challenge, {"yek\t76543210765432107654", "Cipher\t00112233445566778899aabbccddee"});
  EXPECT_TRUE(session.Connect());
}

TEST(KorvConnectorTest, RepliesReachTheSinkWithoutEchoOrDoubledLineEnds) {
  // The switch echoes what was typed and repeats the command before its
  // reply; with a typed (slow) session the echo is removed.
  PbxScript script;
  script.replies["clist station"] = "clist station\r\nd8005ff00 4711\r\nt\r\n";
  // With t3 one "clist station" line is left, the one in the scripted reply; with 3 the echo stays
  // as well, which makes two. In both cases each \r\n reaches the sink as a single \n.
  for (const char* zepl : {"t3", "3"}) {
    Session session(script, {std::string("ZEPL\t") + zepl});
    ASSERT_TRUE(session.Connect());
    CollectingSink sink;
    // Taking the reply only when complete also shows that refused text is offered again from its
    // beginning, together with what came later.
    sink.whole_ = true;
    ASSERT_TRUE(session.connector->SendCommand(&sink, "clist station\rt\r"));
    // SendCommand returns before the reply has arrived, so the text is read only once the
    // connector is ready again.
    ASSERT_TRUE(Eventually([&] { return session.connector->GetState() == KorvConnector::kReady; }));
    EXPECT_EQ(sink.Text(), std::string(zepl) == "t3" ? "clist station\nd8005ff00 4711\nt\n"
                                                      : "clist station\nclist station\nd8005ff00 4711\nt\n")
        << zepl;
  }
  Session session(script);
  ASSERT_TRUE(session.Connect());
  CollectingSink sink;
  ASSERT_TRUE(session.connector->SendCommand(&sink, "clist station\rt\r"));
  ASSERT_TRUE(Eventually([&] { return session.connector->GetState() == KorvConnector::kReady; }));
  EXPECT_EQ(session.stand_in.Commands(), std::vector<std::string>{"clist station"});

  session.connector->Logout();
  EXPECT_TRUE(Eventually([&] { return session.stand_in.Commands().size() == 2; }));
  EXPECT_EQ(session.stand_in.Commands().back(), "clogoff");
}

// The reply is held back for 1500 ms, which keeps the session busy while the test feeds in data by
// hand. One chunk ends in \r and the next starts with \n; the pair must give one line end, so
// "a\r" and "\nb\r\n" become "a\nb\n". The second command waits the 300 ms of ready_wait from
// Fast, well short of the reply, and is then refused.
TEST(KorvConnectorTest, SplitLineEndsBecomeOneAndABusySessionRefusesTheNextCommand) {
  PbxScript script;
  script.reply_delay = milliseconds(1500);
  Session session(script);
  ASSERT_TRUE(session.Connect());
  CollectingSink sink;
  ASSERT_TRUE(session.connector->SendCommand(&sink, "cdisplay x\rt\r"));
  KorvConnector::OnTransportData(session.connector.get(), "a\r", 2, 0);
  KorvConnector::OnTransportData(session.connector.get(), "\nb\r\n", 4, 0);
  EXPECT_EQ(sink.Text(), "a\nb\n");
  MessageRecord messages;
  CollectingSink other;
  EXPECT_FALSE(session.connector->SendCommand(&other, "cdisplay y\rt\r"));
  EXPECT_EQ(messages.Count("Timeout waiting to get connection ready."), 1);
}

// A session can die in mid-reply because the switch stays silent past the 300 ms of
// ResponseTimeout, because it reports the end of its VQT session, or because it drops the
// connection. The result must be the same each time: the sink hears of a loss, an error is logged,
// the listener gets a single MT_DEVICE_CLOSED, and the connector is failed and no longer open.
TEST(KorvConnectorTest, LossesEndTheCommandAndCloseTheDevice) {
  struct Row {
    const char* name;
    PbxScript script;
    const char* message;
  };
  PbxScript silent;
  silent.silent_mid_reply = true;
  PbxScript standby;
  standby.vqt_terminated = true;
  PbxScript dropped;
  dropped.drop_mid_reply = true;
  const Row rows[] = {
      {"silence", silent, "Required maximum timeout on response was exceeded!"},
      {"standby", standby, "VQT session has unexpectedly terminated"},
      {"drop", dropped, "Connection dropped by the network."},
  };
  for (const Row& row : rows) {
    MessageRecord messages;
    Session session(row.script, {"ResponseTimeout\t300"});
    ASSERT_TRUE(session.Connect()) << row.name;
    CollectingSink sink;
    ASSERT_TRUE(session.connector->SendCommand(&sink, "cdisplay x\rt\r"));
    EXPECT_TRUE(Eventually([&] { return sink.Lost(); })) << row.name;
    EXPECT_GE(messages.Count(row.message, msg::MSG_ERROR), 1) << row.name << "\n" << messages.All();
    // The event may come later than the sink's loss, so it gets a wait of its own. Comparing the
    // whole list then also catches a second event that is already there.
    EXPECT_TRUE(Eventually([&] { return !session.listener.Types().empty(); })) << row.name;
    EXPECT_EQ(session.listener.Types(), std::vector<int>{MT_DEVICE_CLOSED}) << row.name;
    EXPECT_EQ(session.owner.driver->GetStatus().ConnectionStatus(), DSProtocolStatus::CONN_CLOSED);
    EXPECT_EQ(session.connector->GetState(), KorvConnector::kFailed);
    EXPECT_FALSE(session.connector->IsOpen());
  }
}

// The 500 ms of quiet are more than twice the response timeout and about five idle cycles. The
// session must survive them, because the timeout counts only while a reply is due.
TEST(KorvConnectorTest, AnIdleSessionStaysOpenUntilThePeerCloses) {
  Session session(PbxScript(), {"ResponseTimeout\t200"});
  ASSERT_TRUE(session.Connect());
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_TRUE(session.connector->Transport()->IsConnected());
  EXPECT_TRUE(session.listener.Types().empty());
  session.stand_in.Drop();
  // Two idle cycles of 100 ms see it.
  EXPECT_TRUE(Eventually([&] { return !session.listener.Types().empty(); }, milliseconds(1000)));
}

// The sink takes nothing, so an endless reply can only pile up, and the session must end as lost
// instead of growing without bound. The limit is 20 s and not the usual 5 s because much text has
// to arrive first.
TEST(KorvConnectorTest, TextNobodyConsumesHitsTheCap) {
  PbxScript script;
  script.endless_reply = true;
  Session session(script);
  ASSERT_TRUE(session.Connect());
  CollectingSink sink;
  sink.consume_ = false;
  ASSERT_TRUE(session.connector->SendCommand(&sink, "clist station\rt\r"));
  EXPECT_TRUE(Eventually([&] { return sink.Lost(); }, milliseconds(20000)));
}

// The type Serial leaves the connector without a transport: it can be built, but Connect and Login
// each fail with a message of their own. The second connector gets a host under .invalid, a domain
// reserved so that it does not resolve.
TEST(KorvConnectorTest, BadSettings) {
  MessageRecord messages;
  auto serial = SessionConfig(23, {"Type\tSerial"});
  KorvConnector no_transport(nullptr, serial.get(), "_connection_", Fast());
  EXPECT_FALSE(no_transport.Connect());
  EXPECT_FALSE(no_transport.Login());
  EXPECT_EQ(messages.Count("Failed to connect: uninitialized."), 1);
  EXPECT_EQ(messages.Count("Failed to log in: uninitialized."), 1);

  auto unknown = nim::test::ConfigFrom({"_connection_\tServer\tno-such-host.invalid"});
  KorvConnector unresolved(nullptr, unknown.get(), "_connection_", Fast());
  EXPECT_FALSE(unresolved.Open());
  EXPECT_EQ(messages.Count("Invalid network (IP) address."), 1);
  // The config has no Port entry, so the transport falls back to 23. The unchecked cast holds only
  // because a config without a Type gives a TelnetTransport.
  EXPECT_EQ(static_cast<TelnetTransport*>(unresolved.Transport())->Port(), 23);
}

// Without a transport nothing else feeds the connector, so the test passes the bytes in itself
// after ForceState has put it into the login dialogue. Dropping c8 and 80 leaves "Login: ", which
// is recognised as the prompt; the second chunk consists only of such bytes, so nothing is
// collected.
TEST(KorvConnectorTest, BytesAboveAsciiAreDroppedFromTheDialogue) {
  auto serial = SessionConfig(23, {"Type\tSerial"});
  KorvConnector connector(nullptr, serial.get(), "_connection_", Fast());
  connector.ForceState(KorvConnector::kAwaitLogin, nullptr);
  KorvConnector::OnTransportData(&connector, "Lo\xc8gin\x80: ", 10, 0);
  // The prompt was recognised, so the collected text was emptied.
  EXPECT_EQ(connector.BufferedBytes(), 0u);
  EXPECT_EQ(connector.GetState(), KorvConnector::kAwaitLogin);
  KorvConnector::OnTransportData(&connector, "\xff\xfe", 2, 0);
  EXPECT_EQ(connector.BufferedBytes(), 0u);
}

TEST(KorvConnectorTest, TwentyOpenCloseCyclesLeaveNoThreadBehind) {
  auto threads = nim::test::ThreadCount;
  Session session{PbxScript()};
  const auto before = threads();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(session.connector->Open()) << i;
    session.connector->Close();
  }
  // The stand-in serves each session on a thread of its own, which ends
  // once it sees the close (on a busy machine, seconds later).
  for (int i = 0; i < 2000 && threads() > before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LE(threads(), before);
}

// The name passed with the first entry settles the file name: the second entry says "other", yet
// the file keeps PBX1.
TEST(DebugLoggerTest, EntriesAreDatedAndFollowedByTwoEmptyLines) {
  nim::test::TempDir dir;
  DebugLogger logger("", dir.path());
  logger.Write("first", "PBX1");
  logger.Write("second", "other");
  EXPECT_EQ(logger.FilePath(), dir.path() + "/ssh_busy_debug_PBX1.txt");
  // Opened as binary so that no platform changes the \r\n pairs that are checked below.
  std::ifstream file(logger.FilePath(), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // A space and three \r\n follow the text: the first ends its line and the other two are the
  // empty lines.
  const size_t first = text.find("   first \r\n\r\n\r\n");
  const size_t second = text.find("   second \r\n\r\n\r\n");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, second);
  // The time stands before the text on a 12-hour clock, so either AM or PM may appear, depending
  // on when the test runs.
  EXPECT_TRUE(text.find(" AM   first") != std::string::npos || text.find(" PM   first") != std::string::npos) << text;
  // The first line break of the file is the one after an entry's closing space, so the date and
  // the text share one line.
  EXPECT_EQ(text.find("\r\n"), text.find(" \r\n") + 1);
}

}  // namespace
}  // namespace nim::pbx

// Commands and replies of an object handler over a real session with the
// switch stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "driver/korv_driver.h"
#include "driver/korv_object_handler.h"
#include "framework/ds_driver_iterator.h"
#include "pbx_stand_in.h"
#include "pbx_test_support.h"
#include "session/korv_connector.h"

using nim::dsdriver::DSDriverIterator;
using nim::protocol::CNode;
using nim::protocol::CNodeList;

namespace nim::pbx {
namespace {

using nim::sim::PbxScript;
using nim::sim::PbxStandIn;
using std::chrono::milliseconds;

// The pauses shrink to milliseconds so a session runs quickly, while the connect and ready waits
// stay at two seconds because they are upper limits that a good run never reaches.
KorvTimings Fast() {
  KorvTimings t;
  t.transport.byte_pause = milliseconds(1);
  t.transport.idle_wait = milliseconds(100);
  t.transport.connect_timeout = milliseconds(2000);
  t.ready_wait = milliseconds(2000);
  t.logoff_pause = milliseconds(10);
  return t;
}

// Each line is a section, a key and a value parted by tabs. Entry1 ties korvExtension to 8003ff00
// and Entry2 ties korvName to 8005ff00; the f lines in the scripted replies and in the expected
// change command rest on these two entries.
std::vector<std::string> Lines(int port) {
  return {"_ROOT_\tType1\tkorvathStation",
          "_connection_\tServer\t127.0.0.1",
          "_connection_\tPort\t" + std::to_string(port),
          "_connection_\tLogin\tadmin",
          "_connection_\tPassword\tsecret",
          "_connection_\tPromptTimeout\t2000",
          // A typed session: the connector removes the stand-in's echo.
          "_connection_\tZEPL\tt3",
          "_variables_\tDSID\tPBX1",
          "korvathStation\tKeys\tkorvExtension",
          "korvathStation\tZEPLName\tstation",
          "korvathStation\tEntry1\t,korvExtension,,8003ff00,K R,,",
          "korvathStation\tEntry2\t,korvName,,8005ff00,,,"};
}

// The parser sees only the echo line of every reply, as a switch that
// stops after it would leave it.
class EchoOnlyHandler : public KorvObjectHandler {
 public:
  using KorvObjectHandler::KorvObjectHandler;
  long ParseReply(const char* text, size_t length, CNode** out, std::vector<uint32_t>& ids, int* fieldCount,
                  int entry) override {
    // Finds the end of the first line. A text without a line feed is kept whole.
    size_t line = 0;
    while (line < length && text[line] != '\n') ++line;
    // Only the length handed on is shortened, so the real parser runs unchanged and the buffer
    // stays as it was received.
    if (cut_) length = line;
    return KorvObjectHandler::ParseReply(text, length, out, ids, fieldCount, entry);
  }
  // Read in the receive thread, so it may change only between commands, when no reply is under
  // way.
  bool cut_ = true;
};

struct Session {
  explicit Session(const PbxScript& script)
      : stand_in(script),
        config(nim::test::ConfigFrom(Lines(stand_in.Port()))),
        driver(std::make_unique<KorvDriver>("PBX1", nim::test::ConfigFrom(Lines(stand_in.Port())).release(),
                                            kDriverName)),
        connector(std::make_unique<KorvConnector>(driver.get(), config.get(), "_connection_", Fast())) {}
  // The connector goes first because it was given plain pointers to the driver and to config.
  ~Session() { connector.reset(); }

  KorvObjectHandler* Station() {
    // Null when the handler found is of another type.
    return dynamic_cast<KorvObjectHandler*>(driver->FindObjectHandler("korvathStation", false));
  }
  // Sends one command and waits for its reply, as an operation does.
  bool Run(KorvObjectHandler* handler, const std::string& command, int mode, DSDriverIterator* it) {
    // The iterator is attached and the event taken before the command goes out, so a fast reply
    // finds both in place. A true result says only that the reply ended; whether the command
    // succeeded stands in the iterator's status.
    handler->BeginIteration(it, mode);
    auto event = KorvObjectHandler::ReplyCompleteEvent();
    const bool sent = connector->SendCommand(handler, command);
    const bool replied = sent && event->Wait(milliseconds(5000));
    // Also done after a failed send or a time-out, since the iterator is the caller's local and
    // may be gone soon after.
    handler->EndIteration(true);
    return replied;
  }

  PbxStandIn stand_in;
  std::unique_ptr<nim::protocol::CWinConfigEx> config;
  std::unique_ptr<KorvDriver> driver;
  std::unique_ptr<KorvConnector> connector;
};

// A reply the parser refuses must end the command with status 1 instead of leaving Run to time
// out, and the same connection must serve the next command.
TEST(ZeplSessionTest, ParserFailuresFailTheCommandAndFreeTheSession) {
  PbxScript script;
  // Here the second f line comes after data has begun, which the parser refuses. The other two
  // replies name both fields on one f line and give both values on one d line.
  script.replies["cdisplay station 1234"] = "cdisplay station 1234\r\nf8003\r\nd1234\r\nf8005\r\ndx\r\nt\r\n";
  script.replies["cdisplay station 1235"] = "cdisplay station 1235\r\nf8003\t8005\r\nd1235\tLobby\r\nt\r\n";
  script.replies["cdisplay station 1236"] = "cdisplay station 1236\r\nf8003\t8005\r\nd1236\tHall\r\nt\r\n";
  Session s(script);
  ASSERT_TRUE(s.connector->Connect());
  nim::test::MessageRecord messages;

  DSDriverIterator mixed(s.driver.get());
  ASSERT_TRUE(s.Run(s.Station(), "cdisplay station 1234\rt\r", kModeDisplay, &mixed));
  EXPECT_EQ(mixed.GetStatus(), 1);
  EXPECT_NE(mixed.GetMessage().find("Field ID lines are mixed with data lines"), std::string::npos);
  // The value 1234 was read before the fault showed, yet no half-filled node may reach the caller.
  EXPECT_EQ(mixed.NodeCount(), 0u);

  DSDriverIterator next(s.driver.get());
  ASSERT_TRUE(s.Run(s.Station(), "cdisplay station 1235\rt\r", kModeDisplay, &next));
  EXPECT_EQ(next.GetStatus(), 0) << next.GetMessage();
  ASSERT_EQ(next.NodeCount(), 1u);
  // Values pair with fields by position: Lobby is second on the d line, as 8005 is on the f line,
  // and so becomes korvName.
  EXPECT_EQ(next.TakeNode(0, false)->GetValue("korvName"), "Lobby");

  // The real parser raising on an echo line alone, in the receive thread.
  auto config = nim::test::ConfigFrom(Lines(s.stand_in.Port()));
  // This handler is made by the test and passed straight to the connector, not looked up in the
  // driver. It asks for station 1235, whose reply was accepted above, so the cut alone accounts
  // for the failure.
  EchoOnlyHandler echoOnly(s.driver.get(), config.get(), "korvathStation");
  DSDriverIterator alone(s.driver.get());
  ASSERT_TRUE(s.Run(&echoOnly, "cdisplay station 1235\rt\r", kModeDisplay, &alone));
  EXPECT_EQ(alone.GetStatus(), 1);
  EXPECT_NE(alone.GetMessage().find("command line only!"), std::string::npos) << alone.GetMessage();
  echoOnly.cut_ = false;
  DSDriverIterator after(s.driver.get());
  ASSERT_TRUE(s.Run(&echoOnly, "cdisplay station 1236\rt\r", kModeDisplay, &after));
  EXPECT_EQ(after.GetStatus(), 0);
  ASSERT_EQ(after.NodeCount(), 1u);
  EXPECT_EQ(after.TakeNode(0, false)->GetValue("korvName"), "Hall");
  // A reconnect after either failure would have made this 2.
  EXPECT_EQ(s.stand_in.Connections(), 1) << "the session was never lost";
}

TEST(ZeplSessionTest, OnlyCommandsThatKeepTheirLinesAreSent) {
  PbxScript script;
  script.default_reply = "cch station 1234\r\nt\r\n";
  Session s(script);
  ASSERT_TRUE(s.connector->Connect());
  struct Case {
    const char* name;
    std::string key;
    std::string attribute;
    std::string value;
  };
  // The first value would end its own command with a t line and start a second one that removes
  // station 1000. The others hold a tab or a line feed, which would break up the lines of the
  // command.
  const Case refused[] = {
      {"injected command", "1234", "korvName", "x\rt\rcremove station 1000"},
      {"tab in the key", "12\t34", "korvName", "x"},
      {"line feed in a value", "1234", "korvName", "a\nb"},
  };
  for (const Case& c : refused) {
    auto node = std::make_unique<CNodeList>(nullptr, "korvathStation", nullptr, 0);
    node->SetValue(c.attribute, c.value);
    DSDriverIterator it(s.driver.get());
    std::string command;
    // A command that does get built is still run, so a refusal may come from the building or from
    // the sending; either must leave status 1.
    if (s.Station()->BuildCommand(command, c.key, node.get(), nim::protocol::NODE_OP_MODIFY, &it) == 1)
      s.Run(s.Station(), command, kModeChange, &it);
    EXPECT_EQ(it.GetStatus(), 1) << c.name;
  }
  // The status alone would not show that nothing had gone out before the refusal.
  EXPECT_TRUE(s.stand_in.Commands().empty()) << "the switch received a command";

  // Both kinds of quotes, a two-byte and a three-byte UTF-8 character must arrive byte for byte,
  // so the checks above may not refuse or alter ordinary text.
  const std::string value = "Lobby \"Main\" 'East' Caf\xc3\xa9 \xe2\x82\xac 1";
  auto node = std::make_unique<CNodeList>(nullptr, "korvathStation", nullptr, 0);
  node->SetValue("korvName", value);
  DSDriverIterator it(s.driver.get());
  std::string command;
  ASSERT_EQ(s.Station()->BuildCommand(command, "1234", node.get(), nim::protocol::NODE_OP_MODIFY, &it), 1);
  ASSERT_TRUE(s.Run(s.Station(), command, kModeChange, &it));
  EXPECT_EQ(it.GetStatus(), 0) << it.GetMessage();
  const std::vector<std::string> commands = s.stand_in.Commands();
  ASSERT_EQ(commands.size(), 1u);
  // The key stands in the command line, the f line carries the full field ID of Entry2 and the d
  // line the value, each parted by a carriage return.
  EXPECT_EQ(commands[0], "cch station 1234\rf8005ff00\rd" + value);
}

}  // namespace
}  // namespace nim::pbx

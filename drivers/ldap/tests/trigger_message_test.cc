/*
 * Checks how a trigger frame is parsed from a socket and which frames are refused. Each test sends
 * bytes, built by the agent helpers or by hand, into one end of a connected pair and constructs a
 * TriggerMessage on the other end; parsing happens in that constructor, so a refusal shows as an
 * IOException. Sending has to come first, because writing and reading share one thread and the
 * constructor reads what already waits in the socket. Bytes placed behind a frame show whether the
 * parser stops where the body ends.
 */
#include "triggers/trigger_message.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "trigger/exceptions.h"
#include "net/tcp.h"
#include "trigger/socket.h"
#include "trigger_frame.h"

using nim::trigger::EVENT_AFTER;
using nim::trigger::EVENT_BEFORE;
using nim::trigger::EVENT_FAILED;
using nim::trigger::EventType;
using nim::trigger::IOException;
using nim::trigger::OP_ADD;
using nim::trigger::OP_DELETE;
using nim::trigger::OP_MODIFY;
using nim::trigger::OP_MODRDN;
using nim::trigger::OP_SEARCH;
using nim::trigger::OperationType;
using nim::trigger::SCOPE_SUBTREE;
using nim::trigger::Socket;

using namespace nim::ldap;

namespace nim::test {
namespace {

using agent::TriggerChange;

// A connected pair: the reader's end, and the agent's end as a descriptor.
struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_TRUE(nim::net::MakeSocketPair(fds, false));
    reader = Socket(fds[0]);
    agent = fds[1];
  }
  // After CloseAgent the member is -1, so the real descriptor is closed once only, and not again
  // when the system may have given its number to something else.
  ~SocketPair() {
    nim::net::CloseDescriptor(agent);
  }
  void Send(const std::string& bytes) {
    int error = 0;
    ASSERT_EQ(nim::net::SendSome(agent, bytes.data(), bytes.size(), &error), long(bytes.size()));
  }
  void CloseAgent() {
    nim::net::CloseDescriptor(agent);
    agent = -1;
  }
  // What is left unread on the reader's side, the agent having closed.
  std::string Rest() {
    // Closing comes first, so that the loop ends: with the agent's end still open, receive would
    // wait for more bytes instead of returning 0.
    CloseAgent();
    std::string rest;
    char buffer[256];
    for (size_t n; (n = reader.receive(buffer, sizeof buffer)) > 0;) rest.append(buffer, n);
    return rest;
  }
  Socket reader;
  int agent = -1;
};

// The two attributes hold the awkward shapes: an empty list beside a list with one empty value,
// and a value with a NUL inside. That value needs the explicit length 3, as a plain literal would
// end after "a".
TriggerChange SampleChange() {
  TriggerChange change;
  change.dn = "cn=u9,ou=people,o=test";
  change.operation = "modify";
  change.user = "cn=u,o=test";
  change.password = "pw";
  change.attributes = {
      {"description", 2, {}, {""}},
      {"telephoneNumber", 0, {"1"}, {std::string("a\0b", 3)}},
  };
  return change;
}

TEST(TriggerMessage, ReadsFieldsAndLengthCountedValues) {
  SocketPair pair;
  pair.Send(agent::BuildTriggerFrame(SampleChange()) + "NEXT");
  TriggerMessage message(pair.reader);
  EXPECT_STREQ(message.dn(), "cn=u9,ou=people,o=test");
  EXPECT_EQ(message.when(), EVENT_BEFORE);
  EXPECT_EQ(message.operation(), OP_MODIFY);
  EXPECT_EQ(message.scope(), SCOPE_SUBTREE);
  EXPECT_STREQ(message.user(), "cn=u,o=test");
  EXPECT_STREQ(message.password(), "pw");
  const auto& attributes = message.attributes();
  // Two attributes were sent; the third item, with a null name, closes the list. Value lists are
  // closed the same way by an item with null data, so one value gives a size of 2.
  ASSERT_EQ(attributes.size(), 3u);
  EXPECT_EQ(attributes[2].name, nullptr);

  EXPECT_STREQ(attributes[0].name, "description");
  EXPECT_EQ(attributes[0].modType, 2);
  ASSERT_EQ(attributes[0].oldValues.size(), 1u) << "an empty list holds only its closing item";
  EXPECT_EQ(attributes[0].oldValues[0].data, nullptr);
  ASSERT_EQ(attributes[0].newValues.size(), 2u);
  EXPECT_EQ(attributes[0].newValues[0].length, 0u);
  EXPECT_EQ(attributes[0].newValues[0].view(), "");

  EXPECT_EQ(attributes[1].oldValues[0].view(), "1");
  EXPECT_EQ(attributes[1].newValues[0].view(), std::string("a\0b", 3)) << "the length decides where a value ends";
  EXPECT_EQ(pair.Rest(), "NEXT") << "nothing beyond the body is read";
}

TEST(TriggerMessage, DecodesWordsExactly) {
  const struct {
    const char* operation;
    const char* when;
    OperationType op;
    EventType event;
  } cases[] = {
      {"add", "after", OP_ADD, EVENT_AFTER},   {"delete", "before", OP_DELETE, EVENT_BEFORE},
      {"modrdn", "x", OP_MODRDN, EVENT_FAILED}, {"rename", "before", OP_SEARCH, EVENT_BEFORE},
      {"ADD", "Before", OP_SEARCH, EVENT_FAILED},
  };
  // Words are matched with their case. An unknown operation falls back to OP_SEARCH and an unknown
  // time to EVENT_FAILED, each independent of the other: "rename" with "before" still gives
  // EVENT_BEFORE.
  for (const auto& c : cases) {
    TriggerChange change = SampleChange();
    change.operation = c.operation;
    change.when = c.when;
    SocketPair pair;
    pair.Send(agent::BuildTriggerFrame(change));
    TriggerMessage message(pair.reader);
    EXPECT_EQ(message.operation(), c.op) << c.operation;
    EXPECT_EQ(message.when(), c.event) << c.when;
  }
}

TEST(TriggerMessage, RefusesMalformedFramesWithoutReadingPastTheBody) {
  const std::string tail = "TAIL";
  const struct {
    const char* name;
    agent::Malformed kind;
  } cases[] = {
      {"huge length", agent::Malformed::kHugeLength},
      {"field without terminator", agent::Malformed::kNoTerminator},
      {"256-character user", agent::Malformed::kLongUser},
      {"value past the body", agent::Malformed::kValuePastBody},
  };
  for (const auto& c : cases) {
    SocketPair pair;
    pair.Send(agent::BuildMalformedFrame(SampleChange(), c.kind) + tail);
    EXPECT_THROW(TriggerMessage message(pair.reader), IOException) << c.name;
    // For the huge length only the refusal is checked. In the other cases the tail must remain
    // whole, so that a refused frame does not eat into the one behind it.
    if (c.kind != agent::Malformed::kHugeLength) {
      EXPECT_EQ(pair.Rest(), tail) << c.name;
    }
  }
}

// Texts each followed by its NUL, as the agent writes fields.
std::string Fields(std::initializer_list<const char*> fields) {
  std::string out;
  for (const char* f : fields) {
    out += f;
    // Appending a C string leaves its terminator out, so it is added here. An empty text therefore
    // becomes a single NUL byte and still counts as a field.
    out.push_back('\0');
  }
  return out;
}

TEST(TriggerMessage, RefusesCountsAndLengthsTheBodyCannotHold) {
  // The head is well formed and stops where the attribute count is due, so the first text of each
  // case is that count. "1", "cn", "2", "5000" reads as one attribute, its name, its modification
  // type and 5000 announced values.
  const std::string head = Fields({"t", "dn=x", "before", "add", "", "base", "", "u", "p", "0", ""});
  const struct {
    const char* name;
    std::string rest;
  } cases[] = {
      {"attribute count beyond the body", Fields({"999999"})},
      {"negative attribute count", Fields({"-1"})},
      {"value count beyond the body", Fields({"1", "cn", "2", "5000"})},
      {"negative value length", Fields({"1", "cn", "2", "1", "-5", "x"})},
      {"number out of range", Fields({"99999999999999999999999"})},
      {"record cut short", Fields({"1", "cn", "2", "0"})},
  };
  for (const auto& c : cases) {
    const std::string body = head + c.rest;
    SocketPair pair;
    // The length field is right for the body, so a refusal comes from the counts inside it.
    pair.Send(agent::LengthField(body.size()) + body);
    EXPECT_THROW(TriggerMessage message(pair.reader), IOException) << c.name;
  }
}

TEST(TriggerMessage, ShortBodyFailsOnceTheAgentCloses) {
  SocketPair pair;
  pair.Send(agent::BuildMalformedFrame(SampleChange(), agent::Malformed::kShortBody));
  // Without the close the constructor would go on waiting for the missing bytes; the end of the
  // stream turns the wait into an exception.
  pair.CloseAgent();
  try {
    TriggerMessage message(pair.reader);
    FAIL() << "a short body was accepted";
  } catch (const IOException& e) {
    EXPECT_NE(e.text.find("to read: remaining: 100"), std::string::npos) << e.text;
    EXPECT_STREQ(e.file, "extended_trigger");
  }
}

TEST(TriggerMessage, LengthFieldFollowsAtoi) {
  TriggerChange change = SampleChange();
  const std::string framed = agent::BuildTriggerFrame(change);
  // The length field takes up the first ten bytes of a frame, and the body follows directly.
  const std::string body = framed.substr(10);
  std::string field = "  " + std::to_string(body.size());
  // A body of 150 bytes would give "  150xxxxx": the leading blanks are skipped and the number
  // read is 150.
  field.resize(10, 'x');  // the number ends at the first non-digit
  SocketPair pair;
  pair.Send(field + body);
  TriggerMessage message(pair.reader);
  EXPECT_STREQ(message.dn(), change.dn.c_str());
  message.Clear();
  // A cleared message gives an empty text, not a null pointer, and its attribute list loses even
  // the closing item.
  EXPECT_STREQ(message.dn(), "");
  EXPECT_TRUE(message.attributes().empty());
}

}  // namespace
}  // namespace nim::test

// The trigger protocol's items, words, records and frames, checked byte for
// byte against what the protocol defines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trigger/exceptions.h"
#include "trigger/kwep_reply.h"
#include "trigger/message_buffer.h"
#include "trigger/message_reader.h"
#include "trigger/trigger_words.h"

using nim::trigger::EVENT_AFTER;
using nim::trigger::EVENT_BEFORE;
using nim::trigger::EVENT_FAILED;
using nim::trigger::EventType;
using nim::trigger::eventTypeFromName;
using nim::trigger::eventTypeName;
using nim::trigger::IOException;
using nim::trigger::KwepReply;
using nim::trigger::MemoryException;
using nim::trigger::MessageBuffer;
using nim::trigger::MessageReader;
using nim::trigger::OP_ADD;
using nim::trigger::OP_DELETE;
using nim::trigger::OP_MODIFY;
using nim::trigger::OP_MODRDN;
using nim::trigger::OP_SEARCH;
using nim::trigger::operationFromName;
using nim::trigger::operationName;
using nim::trigger::OperationType;
using nim::trigger::Scope;
using nim::trigger::SCOPE_BASE;
using nim::trigger::SCOPE_ONE_LEVEL;
using nim::trigger::SCOPE_SUBTREE;
using nim::trigger::SCOPE_TYPE;
using nim::trigger::scopeFromName;
using nim::trigger::scopeName;
using nim::trigger::Trigger;

using namespace std::string_literals;

namespace {

// Skips the header, so items can be checked whether or not finish has filled in the length.
std::string bodyOf(const MessageBuffer& buffer) {
  return std::string(buffer.data() + MessageBuffer::kHeaderSize,
                     buffer.size() - MessageBuffer::kHeaderSize);
}

TEST(MessageBuffer, WritesLengthDigitsThenZeroBytes) {
  MessageBuffer buffer;
  // The item "1" and its zero byte make a body of 2, hence the header "2" followed by nine zero
  // bytes.
  buffer.appendNumber(1);
  buffer.finish();
  EXPECT_EQ(std::string(buffer.data(), buffer.size()), "2"s + std::string(9, '\0') + "1\0"s);
}

TEST(MessageBuffer, ItemsAndLists) {
  MessageBuffer buffer;
  buffer.appendString("");
  buffer.appendString(static_cast<const char*>(nullptr));
  buffer.appendNumber(-42);
  buffer.appendNumber(0);
  buffer.appendList({});
  buffer.appendList({"cn", "mail"});
  // An octal escape takes up to three digits, so "\0000" is a zero byte and then the character 0.
  // The items read: two empty texts, "-42", "0", "0" as the count of the empty list, then "2",
  // "cn" and "mail".
  EXPECT_EQ(bodyOf(buffer), "\0\0-42\0000\0000\0002\0cn\0mail\0"s);
}

TEST(MessageBuffer, GrowsByDoublingAndKeepsContent) {
  MessageBuffer buffer;
  EXPECT_EQ(buffer.capacity(), 4096u);
  const std::string big(10000, 'x');
  buffer.appendString("head");
  buffer.appendString(big);
  buffer.finish();
  // The header and "head" with its zero byte take 15 bytes; 10000 more need 10015, so 4096 doubles
  // to 8192 and then to 16384.
  EXPECT_EQ(buffer.capacity(), 16384u);
  EXPECT_EQ(bodyOf(buffer), "head\0"s + big + "\0"s);
  // The body is 5 bytes for "head" and 10001 for the long text.
  EXPECT_EQ(std::string(buffer.data(), 5), "10006");
}

// The s suffix matters: as a plain literal the text would reach the const char* overload, which
// stops at the zero byte and sees only "a".
TEST(MessageBuffer, RefusesTextHoldingNul) {
  MessageBuffer buffer;
  // An inner 0x00 would shift every later item for the agent.
  EXPECT_THROW(buffer.appendString("a\0b"s), IOException);
}

struct NumberCase {
  std::string item;
  int value;
};

TEST(MessageReader, NumbersReadLikeAtoi) {
  // The lowest int is written as a subtraction because 2147483648 does not fit an int before the
  // minus sign is applied.
  const NumberCase cases[] = {{"0", 0},     {"17", 17},        {"-3", -3},
                              {" 12", 12},  {"+5", 5},         {"12ab", 12},
                              {"abc", 0},   {"", 0},           {"2147483647", 2147483647},
                              {"-2147483648", -2147483647 - 1}};
  for (const NumberCase& c : cases) {
    const std::string body = c.item + '\0';
    MessageReader reader(body.data(), body.size());
    EXPECT_EQ(reader.nextNumber(), c.value) << "item '" << c.item << "'";
    // The whole item is consumed even where the digits end early, as in "12ab", so the next read
    // starts at the next item.
    EXPECT_TRUE(reader.atEnd());
  }
}

TEST(MessageReader, OutOfRangeNumberIsInvalid) {
  // The first two lie one past each end of the int range. 2147483648 passes the check inside the
  // digit loop, which has to admit it for the lowest int, and is refused by the final range check.
  // The third is refused in the loop, before its value could overflow a long long.
  for (const std::string item : {"2147483648", "-2147483649", "99999999999999999999999"}) {
    const std::string body = item + '\0';
    MessageReader reader(body.data(), body.size());
    EXPECT_THROW(reader.nextNumber(), IOException) << item;
  }
}

TEST(MessageReader, ListCountBeyondItemsIsInvalidWithoutHugeAllocation) {
  // The first read yields "a" and the second finds the body used up, so the announced count never
  // turns into storage.
  const std::string body = "2000000000\0a\0"s;
  MessageReader reader(body.data(), body.size());
  try {
    reader.nextList();
    FAIL() << "no exception";
  } catch (const IOException& e) {
    EXPECT_EQ(e.text, "Invalid msg");
    EXPECT_STREQ(e.file, "msg");
  }
}

TEST(TriggerWords, EveryValueHasItsWordBothWays) {
  const std::vector<std::pair<EventType, std::string>> events = {
      {EVENT_BEFORE, "before"}, {EVENT_AFTER, "after"}, {EVENT_FAILED, "failed"}};
  const std::vector<std::pair<OperationType, std::string>> operations = {
      {OP_ADD, "add"}, {OP_DELETE, "delete"}, {OP_MODIFY, "modify"}, {OP_MODRDN, "modrdn"},
      {OP_SEARCH, "search"}};
  const std::vector<std::pair<Scope, std::string>> scopes = {{SCOPE_SUBTREE, "subtree"},
                                                             {SCOPE_ONE_LEVEL, "one_level"},
                                                             {SCOPE_BASE, "base"},
                                                             {SCOPE_TYPE, "type"}};
  for (const auto& [value, word] : events) {
    EXPECT_EQ(eventTypeName(value), word);
    EXPECT_EQ(eventTypeFromName(word), value);
  }
  for (const auto& [value, word] : operations) {
    EXPECT_EQ(operationName(value), word);
    EXPECT_EQ(operationFromName(word), value);
  }
  for (const auto& [value, word] : scopes) {
    EXPECT_EQ(scopeName(value), word);
    EXPECT_EQ(scopeFromName(word), value);
  }
}

// Runs f and returns the text of the IOException it raises. The fallback string makes a missing
// exception show up as a mismatch in the caller's comparison; exceptions of another type pass
// through and fail the test.
template <typename F>
std::string translationFailure(F f) {
  try {
    f();
  } catch (const IOException& e) {
    EXPECT_STREQ(e.file, "msg");
    EXPECT_EQ(e.error, 0);
    return e.text;
  }
  return "no exception";
}

TEST(TriggerWords, UnknownWordsAndValuesRaiseTheirTranslationText) {
  // Differs from the accepted word only in its capital, so this pins matching to exact case.
  EXPECT_EQ(translationFailure([] { eventTypeFromName("Before"); }), "when translation");
  EXPECT_EQ(translationFailure([] { eventTypeName(static_cast<EventType>(3)); }), "when translation");
  EXPECT_EQ(translationFailure([] { operationFromName("ADD"); }), "op translation");
  EXPECT_EQ(translationFailure([] { operationName(static_cast<OperationType>(-1)); }),
            "op translation");
  EXPECT_EQ(translationFailure([] { scopeFromName("tree"); }), "scope translation");
  EXPECT_EQ(translationFailure([] { scopeName(static_cast<Scope>(4)); }), "scope translation");
}

// A well-formed record: the fourteen items in protocol order.
const std::string kRecord =
    "after\0cn=a,o=x\0modify\0dsm.example\0notify\0" "31500\0T1\0some data\0one_level\0"
    "7\0" "2\0mail\0cn\0" "1\0sn\0(objectClass=*)\0a description\0"s;

TEST(KwepReply, StatusOneCarriesAFullTrigger) {
  // kRecord is split into several literals wherever a digit follows a zero byte: "\0" joined
  // directly to "31500" would be read as the octal escape \031 and then "500".
  const std::string body = "1\0"s + kRecord;
  MessageReader reader(body.data(), body.size());
  KwepReply reply;
  reply.decode(reader);
  ASSERT_EQ(reply.status, 1);
  // Fatal on purpose, since the next line dereferences the pointer.
  ASSERT_TRUE(reply.trigger);
  const Trigger& t = *reply.trigger;
  EXPECT_EQ(t.event, EVENT_AFTER);
  EXPECT_EQ(t.dn, "cn=a,o=x");
  EXPECT_EQ(t.operation, OP_MODIFY);
  EXPECT_STREQ(t.action.host, "dsm.example");
  EXPECT_STREQ(t.action.name, "notify");
  EXPECT_EQ(t.action.port, 31500);
  EXPECT_EQ(t.name, "T1");
  EXPECT_STREQ(t.action.data, "some data");
  EXPECT_EQ(t.scope, SCOPE_ONE_LEVEL);
  EXPECT_EQ(t.option, 7);
  // In the record this is the count "2" followed by its two strings, while the next list is "1"
  // and "sn"; a miscounted list would shift every item after it.
  EXPECT_EQ(t.monitoredFields, (std::vector<std::string>{"mail", "cn"}));
  EXPECT_EQ(t.fieldsOfInterest, (std::vector<std::string>{"sn"}));
  EXPECT_EQ(t.filter, "(objectClass=*)");
  EXPECT_EQ(t.description, "a description");
  // Nothing is left over, so the decoder took all fourteen items.
  EXPECT_TRUE(reader.atEnd());
}

struct StatusCase {
  std::string name;
  std::string body;
  int status;
  std::string text;
};

TEST(KwepReply, StatusesWithoutTrigger) {
  // Any status other than 0 and 1 is followed by a text, negative ones included. "2\0\0" holds a
  // status and an empty text, which is valid, unlike a body that ends right after the status.
  const StatusCase cases[] = {
      {"done", "0\0"s, 0, ""},
      {"agent error", "7\0dup\0"s, 7, "dup"},
      {"negative with text", "-1\0gone\0"s, -1, "gone"},
      {"error with empty text", "2\0\0"s, 2, ""},
  };
  for (const StatusCase& c : cases) {
    MessageReader reader(c.body.data(), c.body.size());
    KwepReply reply;
    reply.decode(reader);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.errorText, c.text) << c.name;
    EXPECT_FALSE(reply.trigger) << c.name;
  }
}

struct MalformedCase {
  std::string name;
  std::string body;
  std::string text;
};

TEST(KwepReply, MalformedBodiesRaiseIOException) {
  std::string no_nul_at_end = "1\0"s + kRecord;
  // Removes the zero byte that ends the description, so thirteen items decode and the last one has
  // no end within the body.
  no_nul_at_end.pop_back();
  std::string tree_scope = "1\0"s + kRecord;
  // Swaps one word and leaves the zero bytes alone, so the framing stays valid and the failure
  // must come from translating the word. The next two edits work the same way.
  tree_scope.replace(tree_scope.find("one_level"), 9, "tree");
  std::string upper_op = "1\0"s + kRecord;
  upper_op.replace(upper_op.find("modify"), 6, "MODIFY");
  std::string bad_event = "1\0"s + kRecord;
  bad_event.replace(bad_event.find("after"), 5, "later");
  // A std::string's size leaves out its own terminator, so the body "0" really has no zero byte
  // within the bounds given to the reader.
  const MalformedCase cases[] = {
      {"empty body", "", "Invalid msg"},
      {"status without NUL", "0", "Invalid msg"},
      {"item without NUL", no_nul_at_end, "Invalid msg"},
      {"record cut short", "1\0after\0cn=a\0"s, "Invalid msg"},
      {"negative status without text", "-1\0"s, "Invalid msg"},
      {"error status without text", "7\0"s, "Invalid msg"},
      {"scope word tree", tree_scope, "scope translation"},
      {"operation in capitals", upper_op, "op translation"},
      {"unknown event", bad_event, "when translation"},
  };
  for (const MalformedCase& c : cases) {
    MessageReader reader(c.body.data(), c.body.size());
    KwepReply reply;
    try {
      reply.decode(reader);
      // Non-fatal, so the remaining cases still run.
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const IOException& e) {
      EXPECT_EQ(e.text, c.text) << c.name;
      EXPECT_STREQ(e.file, "msg") << c.name;
    }
  }
}

TEST(KwepReply, ActionTextTooLongForItsFieldRaises) {
  std::string body = "1\0"s + kRecord;
  // The long host is still a well-formed item, so reading it succeeds and the exception expected
  // is MemoryException, not the IOException of a malformed body.
  body.replace(body.find("dsm.example"), 11, std::string(256, 'h'));
  MessageReader reader(body.data(), body.size());
  KwepReply reply;
  EXPECT_THROW(reply.decode(reader), MemoryException);
}

}  // namespace

// The value classes callers fill in and read directly, and the exception
// lines the console shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "trigger/action.h"
#include "trigger/authorization.h"
#include "trigger/exceptions.h"
#include "trigger/kwep_request.h"
#include "trigger/message_buffer.h"
#include "trigger/trigger.h"

using nim::trigger::Action;
using nim::trigger::Authorization;
using nim::trigger::EVENT_AFTER;
using nim::trigger::Exception;
using nim::trigger::IOException;
using nim::trigger::KWEP_CREATE_TRIGGER;
using nim::trigger::KwepRequest;
using nim::trigger::MemoryException;
using nim::trigger::MessageBuffer;
using nim::trigger::OP_ADD;
using nim::trigger::SCOPE_SUBTREE;
using nim::trigger::Trigger;
using nim::trigger::TriggerDBException;

using namespace std::string_literals;

namespace {

// Text members that are not given hold an empty string, so readers can use them without a null
// check.
TEST(Action, DefaultsAndPartialConstruction) {
  const Action empty;
  EXPECT_STREQ(empty.host, "");
  EXPECT_STREQ(empty.name, "");
  EXPECT_STREQ(empty.data, "");
  EXPECT_EQ(empty.port, 0);

  const Action host_only("dsm1", 31500);
  EXPECT_STREQ(host_only.host, "dsm1");
  EXPECT_EQ(host_only.port, 31500);
  EXPECT_STREQ(host_only.name, "");
  EXPECT_STREQ(host_only.data, "");

  // Null is accepted for data and name and stored as empty text. Note the order of the arguments:
  // data comes before name.
  const Action null_extras("dsm1", 1, nullptr, nullptr);
  EXPECT_STREQ(null_extras.data, "");
  EXPECT_STREQ(null_extras.name, "");

  const Action full("dsm1", 2, "payload", "notify");
  EXPECT_STREQ(full.data, "payload");
  EXPECT_STREQ(full.name, "notify");
}

// The limit is checked on host, data and name alike. 255 characters are kept whole, and 256 raise
// instead of being cut.
TEST(Action, TextLimitIs255Characters) {
  const std::string fits(255, 'h');
  const std::string too_long(256, 'h');
  EXPECT_STREQ(Action(fits.c_str(), 1).host, fits.c_str());
  EXPECT_STREQ(Action("h", 1, fits.c_str(), fits.c_str()).name, fits.c_str());
  // Returns the file text of the exception, or "no exception", so one comparison checks both that
  // it was raised and where it says it came from.
  const auto raises = [](auto make) {
    try {
      make();
    } catch (const MemoryException& e) {
      return std::string(e.file);
    }
    return std::string("no exception");
  };
  EXPECT_EQ(raises([&] { Action(too_long.c_str(), 1); }), "impTrigger");
  EXPECT_EQ(raises([&] { Action("h", 1, too_long.c_str()); }), "impTrigger");
  EXPECT_EQ(raises([&] { Action("h", 1, "", too_long.c_str()); }), "impTrigger");
  // Unlike data and name, the host is required: null raises here instead of becoming empty text.
  EXPECT_EQ(raises([] { Action(nullptr, 1); }), "impTrigger");
}

TEST(Authorization, CopiesWithinLimitAndRefusesLonger) {
  const Authorization empty;
  EXPECT_STREQ(empty.user, "");
  EXPECT_STREQ(empty.password, "");
  const std::string fits(255, 'u');
  // Exactly at the limit for the user, and a null password that is stored as empty text.
  const Authorization full(fits.c_str(), nullptr);
  EXPECT_STREQ(full.user, fits.c_str());
  EXPECT_STREQ(full.password, "");
  // A cut password would log in as somebody else's mistake: refuse it.
  EXPECT_THROW(Authorization("admin", std::string(256, 'p').c_str()), MemoryException);
}

// Leaves out filter, description, lists, option and the extra action texts, so tests can see their
// defaults.
Trigger sampleTrigger() {
  return Trigger("T1", OP_ADD, EVENT_AFTER, Action("dsm1", 31500), SCOPE_SUBTREE, "o=x");
}

TEST(Trigger, ConstructorDefaults) {
  const Trigger t = sampleTrigger();
  EXPECT_EQ(t.name, "T1");
  EXPECT_EQ(t.dn, "o=x");
  EXPECT_EQ(t.filter, "");
  EXPECT_EQ(t.description, "");
  EXPECT_TRUE(t.fieldsOfInterest.empty());
  EXPECT_TRUE(t.monitoredFields.empty());
  // The constructor takes no option argument, so callers who need another value set the member
  // afterwards.
  EXPECT_EQ(t.option, 0);
  EXPECT_STREQ(t.action.host, "dsm1");
}

// Each call replaces the list and does not add to it. The form without a count stops at the first
// null, while the counted form reads exactly that many entries.
TEST(Trigger, FieldListsCopyUpToNullOrCount) {
  Trigger t = sampleTrigger();
  std::string first = "mail";
  const char* fields[] = {first.c_str(), "cn", nullptr};
  t.addTriggerFieldsOfInterest(fields);
  first[0] = 'X';  // the trigger holds its own copy
  EXPECT_EQ(t.fieldsOfInterest, (std::vector<std::string>{"mail", "cn"}));

  // The null in the middle does not end a counted list; it is kept as an empty string, so the
  // three entries stay three.
  const char* counted[] = {"sn", nullptr, "ou"};
  t.addTriggerMonitoredFields(counted, 3);
  EXPECT_EQ(t.monitoredFields, (std::vector<std::string>{"sn", "", "ou"}));
  t.addTriggerMonitoredFields(counted, 1);
  EXPECT_EQ(t.monitoredFields, (std::vector<std::string>{"sn"}));
  // A negative count copies nothing, and because the list is replaced, the earlier "sn" is gone.
  t.addTriggerMonitoredFields(counted, -1);
  EXPECT_TRUE(t.monitoredFields.empty());

  // A list whose first entry is null counts as empty and clears the "mail" and "cn" set above.
  const char* only_null[] = {nullptr};
  t.addTriggerFieldsOfInterest(only_null);
  EXPECT_TRUE(t.fieldsOfInterest.empty());
}

// Strings and lists are held by value, so a copy shares nothing with its source and either may be
// changed or released first.
TEST(Trigger, CopiesAreIndependent) {
  Trigger original = sampleTrigger();
  original.addTriggerDescription("first");
  Trigger copy = original;
  copy.addTriggerDescription("second");
  copy.monitoredFields.push_back("cn");
  EXPECT_EQ(original.description, "first");
  EXPECT_TRUE(original.monitoredFields.empty());
  original.release();  // releasing one copy leaves the other whole
  EXPECT_EQ(copy.description, "second");
}

TEST(Trigger, RecordOfATriggerWithoutFieldListsSendsTwoZeroCounts) {
  Trigger t = sampleTrigger();
  // A null filter is stored as empty text and is sent as an empty item; the item is not left out.
  t.addTriggerFilter(nullptr);
  KwepRequest request(KWEP_CREATE_TRIGGER);
  // The request refers to the trigger by pointer, so the trigger has to outlive the call to
  // encode.
  request.trigger = &t;
  MessageBuffer buffer;
  request.encode(buffer);
  // Skips the length header and compares the body alone. The split literals matter here too: "\0"
  // directly before 31500 would be read as the octal escape \031.
  EXPECT_EQ(std::string(buffer.data() + MessageBuffer::kHeaderSize,
                        buffer.size() - MessageBuffer::kHeaderSize),
            "3\0after\0o=x\0add\0dsm1\0\0" "31500\0T1\0\0subtree\0" "0\0" "0\0" "0\0\0\0"s);
}

// The members of Action are public arrays, so a caller can overwrite them after the constructor
// has checked the length. encode therefore has to check again.
TEST(Trigger, UnterminatedActionFieldIsRefusedWhenSent) {
  Trigger t = sampleTrigger();
  // Fills the array to its last byte and leaves no 0x00, so reading it as a C string would run
  // past its end.
  std::fill(std::begin(t.action.data), std::end(t.action.data), 'd');
  KwepRequest request(KWEP_CREATE_TRIGGER);
  request.trigger = &t;
  MessageBuffer buffer;
  EXPECT_THROW(request.encode(buffer), MemoryException);
}

TEST(Exceptions, PrintLines) {
  struct Case {
    std::function<void()> print;
    std::string line;
  };
  // Constructor arguments run file, line, code, text, while the printed line puts code and text
  // first. An empty text leaves two spaces after the colon, as in the IOException line.
  const Case cases[] = {
      {[] { Exception("msg", 3).print(); }, "Exception: file=msg line=3\n"},
      {[] { IOException("windows", 9, 104, "").print(); }, "IOException(104):  file=windows line=9\n"},
      {[] { TriggerDBException("msg", 12, 7, "dup").print(); },
       "TriggerDBException(7): dup file=msg line=12\n"},
      {[] { MemoryException("impTrigger", 5).print(); },
       "MemoryException:  file=impTrigger line=5\n"},
  };
  for (const Case& c : cases) {
    // The lines go to stderr. Each capture has to be fetched before the next one begins, so both
    // calls stay inside the loop.
    testing::internal::CaptureStderr();
    c.print();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
}

}  // namespace

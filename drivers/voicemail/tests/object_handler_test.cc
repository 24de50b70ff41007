/*
 * Exercises the subscriber type's handler on in-memory data; no test here calls Connect.
 * Configuration lines go into a driver, whose constructor reads the type's section and builds the
 * handler that the tests then fetch from it. From there data takes two paths: configured entries
 * fill missing attributes of a node, and a subscriber record is turned into a node and a node back
 * into an update record. The handler is reached through the driver, so each test keeps the driver
 * alive while it uses the handler.
 */
#include "driver/vomax_object_handler.h"

#include <gtest/gtest.h>

#include <cstring>

#include "driver/vomax_driver.h"
#include "protocol/change_node.h"
#include "voicemail_test_support.h"

using nim::protocol::CNode;
using nim::protocol::CNodeList;
using nim::protocol::DSE_INTERNAL;
using nim::protocol::DSProtocolException;
using nim::protocol::kNodeStatusOk;
namespace msg = nim::protocol::msg;

namespace nim::voicemail {
namespace {

using test::ConfigFrom;

// A driver over a store with the subscriber type whose section holds
// `lines` ("key\tvalue").
std::unique_ptr<VomaxDriver> DriverWithType(const std::vector<std::string>& lines) {
  // Type1 under _ROOT_ names the section to read, and each given line is put into that section by
  // prefixing the type name and a tab.
  std::vector<std::string> all = {std::string("_ROOT_\tType1\t") + kSubscriberType};
  for (const auto& line : lines) all.push_back(std::string(kSubscriberType) + "\t" + line);
  auto config = ConfigFrom(all);
  // The constructor throws on a bad definition. Until it returns, the unique_ptr still owns the
  // store and frees it on that path; releasing it earlier would leak it, and not releasing it
  // afterwards would delete it twice.
  auto driver = std::make_unique<VomaxDriver>("VM1", config.get(), kDriverName);
  config.release();  // the driver adopted it
  return driver;
}

// Gives null when the type is not found or its handler is of another class, since dynamic_cast
// passes null through.
VomaxObjectHandler* Handler(VomaxDriver& driver) {
  return dynamic_cast<VomaxObjectHandler*>(driver.FindObjectHandler(kSubscriberType, false));
}

// Tells a missing attribute from one that is present but empty, which the returned string alone
// cannot do: the answer comes from the status. `value` is written in both cases.
bool Has(CNode& node, const char* name, std::string* value = nullptr) {
  int status = kNodeStatusOk;
  std::string v = node.GetValue(name, &status);
  if (value) *value = v;
  return status == kNodeStatusOk;
}

// Fills a fixed-width field whose size is deduced from the array. The rest is zeroed, so whole
// fields can be compared with memcmp; a text of N or more characters is cut at N and leaves no
// terminating NUL.
template <size_t N>
void Put(char (&field)[N], const char* text) {
  std::memset(field, 0, N);
  std::memcpy(field, text, std::min(N, std::strlen(text)));
}

// The values are chosen to expose mistakes in conversion: the four misc texts differ, so swapped
// fields show up, community is negative, sw_loc does not fit in one byte, and the dial number has
// leading zeros that would vanish if it were treated as a number.
API_SUBSCR_DATA SampleRecord() {
  API_SUBSCR_DATA r{};
  Put(r.ext, "4711");
  Put(r.ext2, "4712");
  Put(r.username, "Mary Smith");
  r.class_svc = 12;
  r.community = -3;
  Put(r.misc, "m1");
  Put(r.misc2, "m2");
  Put(r.misc3, "m3");
  Put(r.misc4, "m4");
  Put(r.dest_ext, "4700");
  r.fax_auto_prt = 1;
  Put(r.fax_prt_dial, "0049301234567");
  r.fax_del_auto = 0;
  r.sw_loc = 300;
  r.class_svc_data.max_rec = 77;
  return r;
}

TEST(VomaxObjectHandlerTest, SectionGivesNamesAndEntries) {
  // In an entry line the second comma-separated field is the attribute name, the fourth its flag
  // and the fifth its default. The numbering may have gaps, but ten missing numbers in a row end
  // the scan.
  auto driver = DriverWithType({"NativeName\tsubscriber", "Key\tsolvyExtension", "ExtraEntry1\t,solvyDsm,,CANT,%DSID%",
                                "ExtraEntry11\t,solvyLate,,KEY,x", "ExtraEntry22\t,solvyNever,,KEY,x"});
  VomaxObjectHandler* handler = Handler(*driver);
  ASSERT_NE(handler, nullptr);
  // Index 0 is the type name and index 1 the NativeName; an index past the last name or key gives
  // an empty string.
  EXPECT_EQ(handler->GetName(0), kSubscriberType);
  EXPECT_EQ(handler->GetName(1), "subscriber");
  EXPECT_EQ(handler->GetName(2), "");
  EXPECT_EQ(handler->GetKeyAttribute(0), "solvyExtension");
  EXPECT_EQ(handler->GetKeyAttribute(1), "");
  EXPECT_EQ(driver->FindObjectHandler("subscriber", true), handler);  // the native name is the alias
  ASSERT_EQ(handler->Entries().size(), 2u);  // nine misses before 11, ten before 22
  EXPECT_EQ(handler->Entries()[1]->name, "solvyLate");
}

TEST(VomaxObjectHandlerTest, BadDefinitionsStopTheDriverWithCode6) {
  struct Case {
    std::vector<std::string> lines;
    const char* text;
  };
  // Duplicates are found by name even if the flags differ, a number is skipped between them, or
  // one name is quoted, as quotes are not part of the name. An unknown flag and a line without the
  // comma-separated fields both count as bad format.
  const Case cases[] = {
      {{"ExtraEntry1\t,a,,KEY,", "ExtraEntry2\t,a,,REQ,"},
       "Error reading object solvaneSubscriber definition: duplicate name a used for ExtraEntry2"},
      {{"ExtraEntry1\t,a,,KEY,", "ExtraEntry3\t,\"a\",,KEY,"},
       "Error reading object solvaneSubscriber definition: duplicate name a used for ExtraEntry3"},
      {{"ExtraEntry1\t,a,,FOO,"}, "Error reading object solvaneSubscriber definition: bad format of Entry1 setting"},
      {{"ExtraEntry4\tnone"}, "Error reading object solvaneSubscriber definition: bad format of Entry4 setting"},
  };
  for (const Case& c : cases) {
    // A fresh collector for each case, in place before the driver is built, so the count of one
    // below covers this case's message alone.
    test::Messages messages;
    try {
      DriverWithType(c.lines);
      ADD_FAILURE() << c.text;
    } catch (const DSProtocolException& e) {
      EXPECT_EQ(e.Code(), DSE_INTERNAL);
      EXPECT_STREQ(e.Remarks(), c.text);
    }
    EXPECT_EQ(messages.Count(c.text, msg::MSG_ERROR), 1) << c.text;
  }
}

TEST(VomaxObjectHandlerTest, ApplyEntriesFillsFromRequestNodeOrDefault) {
  // One entry for each way of treating empty values: CANT_BE_EMPTY and KEY refuse them, REQ and 0
  // accept them. %DSID% in a default is replaced by the driver's id, here VM1.
  auto driver = DriverWithType({"ExtraEntry1\t,solvyDsm,,CANT_BE_EMPTY,%DSID%", "ExtraEntry2\t,solvyKey,,KEY,",
                                "ExtraEntry3\t,solvyPlain,,REQ,fallback", "ExtraEntry4\t,solvyBlank,,0,"});
  VomaxObjectHandler* handler = Handler(*driver);

  {  // nothing anywhere: defaults; an empty default never sets a KEY attribute
    CNodeList target(nullptr, "t", nullptr, 0);
    handler->ApplyEntries(&target, nullptr);
    std::string v;
    EXPECT_TRUE(Has(target, "solvyDsm", &v));
    EXPECT_EQ(v, "VM1");
    EXPECT_FALSE(Has(target, "solvyKey"));
    EXPECT_TRUE(Has(target, "solvyPlain", &v));
    EXPECT_EQ(v, "fallback");
    EXPECT_TRUE(Has(target, "solvyBlank", &v));  // plain entries take the empty value
    EXPECT_EQ(v, "");
  }
  {  // empty values of entries that refuse them fall back to the default
    CNodeList target(nullptr, "t", nullptr, 0);
    CNodeList request(nullptr, "r", nullptr, 0);
    request.SetValue("solvyDsm", "");
    request.SetValue("solvyKey", "");
    request.SetValue("solvyPlain", "");
    // solvyDsm is refused as empty and becomes VM1. solvyKey is refused too, but its default is
    // also empty, so the attribute stays absent.
    handler->ApplyEntries(&target, &request);
    std::string v;
    EXPECT_TRUE(Has(target, "solvyDsm", &v));
    EXPECT_EQ(v, "VM1");
    EXPECT_FALSE(Has(target, "solvyKey"));
    EXPECT_TRUE(Has(target, "solvyPlain", &v));
    EXPECT_EQ(v, "");  // present in the request, so no default
  }
  {  // the request wins over the node, the node over the default
    CNodeList target(nullptr, "t", nullptr, 0);
    target.SetValue("solvyDsm", "node");
    target.SetValue("solvyKey", "node-key");
    target.SetValue("solvyPlain", "node-plain");
    CNodeList request(nullptr, "r", nullptr, 0);
    request.SetValue("solvyKey", "req-key");
    // Only solvyKey is in the request, so it replaces the node's value; the other two keep what
    // the node already had, and no default is used.
    handler->ApplyEntries(&target, &request);
    EXPECT_EQ(target.GetValue("solvyDsm"), "node");
    EXPECT_EQ(target.GetValue("solvyKey"), "req-key");
    EXPECT_EQ(target.GetValue("solvyPlain"), "node-plain");
  }
}

TEST(VomaxObjectHandlerTest, RecordRoundTripKeepsAllFields) {
  auto driver = DriverWithType({});
  VomaxObjectHandler* handler = Handler(*driver);
  API_SUBSCR_DATA record = SampleRecord();
  // With no NUL in the field, reading must stop at its width of 11, or the text would run on into
  // the bytes that follow.
  std::memcpy(record.ext, "12345678901", 11);  // all of the width, no NUL
  CNodeList node(nullptr, kSubscriberType, nullptr, 0);
  handler->RecordToNode(42, record, &node, nullptr);
  EXPECT_EQ(node.GetValue("solvySubscriberid"), "42");
  EXPECT_EQ(node.GetValue("solvyExtension"), "12345678901");
  EXPECT_EQ(node.GetValue("solvyName"), "Mary Smith");
  EXPECT_EQ(node.GetValue("solvyCommunityid"), "-3");
  EXPECT_EQ(node.GetValue("solvySwitchnumber"), "300");
  EXPECT_EQ(node.GetValue("solvyFaxautoprintnumber"), "0049301234567");

  // Back from the node onto an empty record: every field returns.
  API_SUBSCR_DATA blank{};
  // NodeToUpdate starts from the record it is given. The class of service data is supplied through
  // that record, which is where the 77 expected at the end comes from.
  blank.class_svc_data = record.class_svc_data;
  API_ADMIN_SUB_DATA_UPDATE update{};
  std::string error;
  ASSERT_TRUE(handler->NodeToUpdate(42, &update, blank, &node, true, &error)) << error;
  EXPECT_EQ(update.sid, 42);
  // Raw bytes are compared over the full width because this field has no terminator; for the
  // shorter texts below it also proves that the padding is zero.
  EXPECT_EQ(0, std::memcmp(update.ext, record.ext, 11));
  EXPECT_EQ(0, std::memcmp(update.ext2, record.ext2, 11));
  EXPECT_EQ(0, std::memcmp(update.username, record.username, 30));
  EXPECT_EQ(update.class_svc, record.class_svc);
  EXPECT_EQ(update.community, record.community);
  EXPECT_EQ(0, std::memcmp(update.misc, record.misc, 12));
  EXPECT_EQ(0, std::memcmp(update.misc2, record.misc2, 12));
  EXPECT_EQ(0, std::memcmp(update.misc3, record.misc3, 12));
  EXPECT_EQ(0, std::memcmp(update.misc4, record.misc4, 12));
  EXPECT_EQ(0, std::memcmp(update.dest_ext, record.dest_ext, 11));
  EXPECT_EQ(update.fax_auto_prt, record.fax_auto_prt);
  EXPECT_EQ(0, std::memcmp(update.fax_prt_dial, record.fax_prt_dial, 25));
  EXPECT_EQ(update.fax_del_auto, record.fax_del_auto);
  EXPECT_EQ(update.sw_loc, record.sw_loc);
  EXPECT_EQ(update.class_svc_data.max_rec, 77);
}

TEST(VomaxObjectHandlerTest, UpdateAppliesOnlyRealChanges) {
  auto driver = DriverWithType({});
  VomaxObjectHandler* handler = Handler(*driver);
  const API_SUBSCR_DATA record = SampleRecord();
  CNodeList request(nullptr, kSubscriberType, nullptr, 0);
  // Each value tests one rule: a name differing only in case is no change, a single blank clears a
  // text, an empty number leaves the old one, and blanks around a number are ignored, so " 5 "
  // gives 5.
  request.SetValue("solvyName", "MARY SMITH");
  request.SetValue("solvyMiscellaneous2", " ");
  request.SetValue("solvySubscriberid", "999");
  request.SetValue("solvyCos", "");
  request.SetValue("solvyCommunityid", " 5 ");
  API_ADMIN_SUB_DATA_UPDATE update{};
  std::string error;
  ASSERT_TRUE(handler->NodeToUpdate(42, &update, record, &request, true, &error)) << error;
  EXPECT_EQ(update.sid, 42);  // the node's id is never written
  EXPECT_STREQ(update.username, "Mary Smith");
  // All 12 bytes are checked; a string comparison would stop at the first NUL and miss leftovers
  // of "m2".
  EXPECT_EQ(std::string(update.misc2, 12), std::string(12, '\0'));
  EXPECT_EQ(update.class_svc, 12);
  EXPECT_EQ(update.community, 5);

  // Now the name really differs. Without the flag the call still succeeds but keeps the record's
  // name, so a caller gets no error for a name that was not applied.
  request.SetValue("solvyName", "Anne Jones");
  ASSERT_TRUE(handler->NodeToUpdate(42, &update, record, &request, false, &error));
  EXPECT_STREQ(update.username, "Mary Smith");  // without the with-name flag
  ASSERT_TRUE(handler->NodeToUpdate(42, &update, record, &request, true, &error));
  EXPECT_STREQ(update.username, "Anne Jones");
}

TEST(VomaxObjectHandlerTest, ValuesThatDoNotFitAreRefused) {
  auto driver = DriverWithType({});
  VomaxObjectHandler* handler = Handler(*driver);
  const API_SUBSCR_DATA record = SampleRecord();
  struct Case {
    const char* attribute;
    std::string value;
    const char* text;
  };
  // Texts are one character over their width, and numbers lie outside the field's range, have
  // trailing characters or overflow any integer type. The last text is only a fragment, which
  // suffices because the check searches for it within the error.
  const Case cases[] = {
      {"solvyName", std::string(31, 'n'), "The value of solvyName is longer than 30 characters"},
      {"solvyExtension", "123456789012", "The value of solvyExtension is longer than 11 characters"},
      {"solvyCos", "300", "The value '300' of solvyCos is not a decimal number from -128 to 127"},
      {"solvyCos", "abc", "The value 'abc' of solvyCos is not a decimal number from -128 to 127"},
      {"solvyCos", "12x", "The value '12x' of solvyCos is not a decimal number from -128 to 127"},
      {"solvySwitchnumber", "40000", "The value '40000' of solvySwitchnumber is not a decimal number from -32768 to 32767"},
      {"solvyFaxdeleteafterprint", "99999999999999999999", "of solvyFaxdeleteafterprint is not a decimal number"},
  };
  for (const Case& c : cases) {
    CNodeList request(nullptr, kSubscriberType, nullptr, 0);
    request.SetValue(c.attribute, c.value.c_str());
    API_ADMIN_SUB_DATA_UPDATE update{};
    // A marker that a successful call would overwrite with 42; finding it unchanged shows that a
    // refused value leaves the id untouched.
    update.sid = -7;
    std::string error;
    EXPECT_FALSE(handler->NodeToUpdate(42, &update, record, &request, true, &error)) << c.attribute;
    EXPECT_NE(error.find(c.text), std::string::npos) << error;
    EXPECT_EQ(update.sid, -7);  // the caller's record is left as it was
  }
  // The limits themselves fit.
  CNodeList request(nullptr, kSubscriberType, nullptr, 0);
  // Thirty characters fill the name completely with no room for a NUL, so the check below reads
  // exactly 30 bytes instead of treating the field as a C string.
  request.SetValue("solvyName", std::string(30, 'n').c_str());
  request.SetValue("solvyCos", "-128");
  request.SetValue("solvySwitchnumber", "32767");
  API_ADMIN_SUB_DATA_UPDATE update{};
  std::string error;
  ASSERT_TRUE(handler->NodeToUpdate(42, &update, record, &request, true, &error)) << error;
  EXPECT_EQ(std::string(update.username, 30), std::string(30, 'n'));
  EXPECT_EQ(update.class_svc, -128);
  EXPECT_EQ(update.sw_loc, 32767);
}

// The mark is the text "true" in the Replicate attribute. Setting it needs neither a driver nor a
// handler object, as the function is static.
TEST(VomaxObjectHandlerTest, ReplicateMark) {
  CNodeList node(nullptr, "n", nullptr, 0);
  VomaxObjectHandler::SetReplicate(&node);
  EXPECT_EQ(node.GetValue("Replicate"), "true");
}

}  // namespace
}  // namespace nim::voicemail

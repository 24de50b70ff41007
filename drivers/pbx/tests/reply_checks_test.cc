/*
 * Checks how the object handlers read the switch's replies, using literal texts and fixture files
 * instead of a connection. Each test builds a driver over an in-memory store, takes one handler
 * from it, sets the handler's state (a kept listing, a current key or the consume switch) and
 * calls one parsing method. The replies are lines told apart by their first letter, with "f"
 * before field ids and "d" before data, and tabs between the fields. The settings passed to the
 * driver decide which field id ends the header and how many fields a record has.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/korv_driver.h"
#include "driver/korv_object_handler.h"
#include "pbx_test_support.h"

namespace nim::pbx {
namespace {

using nim::test::PbxFixture;

// The handlers are reached through raw pointers that the tests do not delete, so a handler is used
// only while the driver it came from is held here.
class ReplyChecksTest : public ::testing::Test {
 protected:
  // Takes "key<TAB>value" lines and puts the type's section before each. The store is released to
  // the driver, which takes it as a raw pointer. The cast gives null when the type is unknown or
  // has another handler class, so callers check the result before using it.
  KorvObjectHandler* Make(const std::vector<std::string>& lines) {
    std::vector<std::string> all = {"_ROOT_\tType1\tkorvathAuthCodes", "korvathAuthCodes\tZEPLName\tauth"};
    for (const auto& line : lines) all.push_back("korvathAuthCodes\t" + line);
    driver_ = std::make_unique<KorvDriver>("PBX1", nim::test::ConfigFrom(all).release(), kDriverName);
    return dynamic_cast<KorvObjectHandler*>(driver_->FindObjectHandler("korvathAuthCodes", false));
  }
  // Listing the keys uses up the kept listing: the flag is cleared and the text emptied. It is
  // therefore stored afresh for each call, and the returned count can be compared with a list that
  // started empty.
  std::vector<std::string> Keys(KorvObjectHandler* handler, const std::string& listing, int kind) {
    handler->RepeatedEntries().has_listing = true;
    handler->RepeatedEntries().listing = listing;
    std::vector<std::string> keys;
    const int added = handler->ListEntryKeys(keys, kind);
    EXPECT_EQ(added, static_cast<int>(keys.size()));
    EXPECT_FALSE(handler->RepeatedEntries().has_listing);
    EXPECT_TRUE(handler->RepeatedEntries().listing.empty());
    return keys;
  }
  std::unique_ptr<KorvDriver> driver_;
};

using KeyList = std::vector<std::string>;

TEST_F(ReplyChecksTest, EntryKeysByListingKind) {
  KorvObjectHandler* handler = Make({"NumberFields\t3", "LastFIDlist\t8005ff00", "GetListGetKeyFirst\ttrue"});
  ASSERT_NE(handler, nullptr);
  const std::string codes = PbxFixture("auth_codes_list.txt");
  for (int kind : {0, 5, 7}) EXPECT_EQ(Keys(handler, codes, kind), (KeyList{"1234", "5678"})) << kind;
  // A "d" of the echo or of a field id opens no record.
  EXPECT_EQ(Keys(handler, "clist auth-code\nf000dff00\nd42\t1\nn\nt\n", 0), KeyList{"42"});

  // Kind 1 takes the first field of each "d" line, here "9" and "94".
  const std::string analysis = "clist aar analysis\nd9\t7\t7\t1\taar\t\tn\nd94\t4\t4\t3\taar\t\ty\nt\n";
  EXPECT_EQ(Keys(handler, analysis, 1), (KeyList{"9", "94"}));
  // Only the letter that opens the line is removed, so "d1d2" gives the key "1d2" with its inner
  // letter intact.
  const std::string digits = "clist aar digit-conversion\nd12\t5\t5\t2\t4711\tn\tn\tn\nd1d2\t7\t7\t0\t\ty\ty\tn\nt\n";
  EXPECT_EQ(Keys(handler, digits, 3), (KeyList{"12", "1d2"}));
  // Kind 6: the rows follow the anchor's field-id line, each spanning
  // NumberFields separators.
  EXPECT_EQ(Keys(handler, "clist x\nf8005ff00\nd1\ta\tb\nd2\tc\td\nt\n", 6), (KeyList{"1", "2"}));
  // Without the line of the LastFIDlist id there is no place to start counting, so the data line
  // is not taken as a row. An unknown kind and an empty listing also give no keys.
  EXPECT_TRUE(Keys(handler, "clist x\nd1\n", 6).empty());
  EXPECT_TRUE(Keys(handler, analysis, 42).empty());
  EXPECT_TRUE(Keys(handler, "", 1).empty());
}

TEST_F(ReplyChecksTest, QualifiedEntryKeysSkipTheIgnoredEntries) {
  KorvObjectHandler* handler =
      Make({"NumberFieldsInList\t3", "LastFIDlist\t8005ff00", "ExtraZEPLCommand\tlocation",
            "ModSwitchIgnoreData\tspare d2\t77\tz spare"});
  ASSERT_NE(handler, nullptr);
  // Each entry: its qualifier (the location), its key, a value; the key
  // is the second field. The third entry is one the type ignores.
  const std::string listing = "clist x\nf8003ff00\t8004ff00\t8005ff00\nd1\t10\ta\nd1\t11\tb\nd2\t77\tz\nd2\t12\tcarol\nt\n";
  // The result is the second field, the word of ExtraZEPLCommand and the first field: "d1", "10"
  // becomes "10 location 1". The record "d2", "77", "z" stands literally inside
  // ModSwitchIgnoreData and is left out, while the next one with the same qualifier is kept.
  EXPECT_EQ(Keys(handler, listing, 9), (KeyList{"10 location 1", "11 location 1", "12 location 2"}));
  // A second page: the scan goes on after the page's own field ids.
  const std::string pages = "clist x\nf8003ff00\t8004ff00\t8005ff00\nd1\t10\talice\nt\nf8003ff00\t8004ff00\t8005ff00\nd3\t30\tquentin\nt\n";
  EXPECT_EQ(Keys(handler, pages, 9), (KeyList{"10 location 1", "30 location 3"}));
  EXPECT_TRUE(Keys(handler, "clist x\nd1\t10\ta\nt\n", 9).empty());
  EXPECT_TRUE(Keys(handler, "", 9).empty());
}

TEST_F(ReplyChecksTest, RepliesBelongToTheirKey) {
  KorvObjectHandler* handler = Make({"LastFID\t8005ff00", "QuerySpecialTABcount\t2"});
  ASSERT_NE(handler, nullptr);
  handler->SetCurrentKey("1234");
  // The echoed command names the key too, but it does not count: the next reply echoes 1234,
  // carries data of 5678 and is rejected.
  const std::string display = "cdisplay auth 1234\nf8003ff00\t8004ff00\nd1234\t3\nt\n";
  EXPECT_EQ(handler->IsReplyForKey(display, 5), 1);
  EXPECT_EQ(handler->IsReplyForKey("cdisplay auth 1234\nd5678\t3\nt\n", 5), 0);
  // An error line after matching data still makes the reply unusable.
  EXPECT_EQ(handler->IsReplyForKey(display + "eError encountered, can't complete request\n", 5), 0);
  // The mode sets where the key is looked for: after one tab in mode 0, and after two in mode 4,
  // in line with QuerySpecialTABcount.
  EXPECT_EQ(handler->IsReplyForKey("d0\t1234\t7\n", 0), 1);
  EXPECT_EQ(handler->IsReplyForKey("d0\t1\t1234\t7\n", 4), 1);
  EXPECT_EQ(handler->IsReplyForKey(display, 42), 0);
  // With no current key the operation key is compared instead.
  handler->SetCurrentKey("");
  handler->SetOperationKey("1234");
  EXPECT_EQ(handler->IsReplyForKey(display, 5), 1);

  handler->SetOperationKey("");
  handler->SetCurrentKey("2001 1");
  const std::string mapping = "cdisplay off-pbx 2001\nf0001ff00\t8005ff00\ndA\t2001\tx\nt\n";
  EXPECT_EQ(handler->IsReplyForKey(mapping, 6), 1);
  // The echo still holds 2001, but the row is cut after its first field, so there is no key to
  // compare.
  EXPECT_EQ(handler->IsReplyForKey("cdisplay off-pbx 2001\nf8005ff00\ndA\nt", 6), 0);
}

TEST_F(ReplyChecksTest, ConsumingRemovesTheParsedEntry) {
  KorvObjectHandler* handler = Make({"LastFID\t8004ff00", "ConfigAllFormatEndEntryUseN\ttrue"});
  ASSERT_NE(handler, nullptr);
  std::string reply = PbxFixture("auth_codes_list.txt");
  // With consumption off the call reports success and leaves the text alone; the next call still
  // finds the entry of 1234 to remove.
  EXPECT_EQ(handler->ConsumeFirstEntry(reply), 1) << "consumption off";
  handler->SetConsumeEntries(true);
  EXPECT_EQ(handler->ConsumeFirstEntry(reply), 1);
  // The echo and the field ids stay, so the shortened text can be parsed again as a reply of its
  // own. The entry goes together with the "n" line that closes it, and 0 is returned once no entry
  // is left.
  EXPECT_EQ(reply, "clist auth\nf8003ff00\t8004ff00\nd5678\t12\nn\nt\n");
  EXPECT_EQ(handler->ConsumeFirstEntry(reply), 1);
  EXPECT_EQ(reply, "clist auth\nf8003ff00\t8004ff00\nt\n");
  EXPECT_EQ(handler->ConsumeFirstEntry(reply), 0);
  std::string none = "clist auth\n";
  EXPECT_EQ(handler->ConsumeFirstEntry(none), 0);
}

}  // namespace
}  // namespace nim::pbx

#include "driver/korv_station_handler.h"

namespace nim::pbx {
namespace {

// A single space, not an empty string, stands for an address that the reply does not give.
TEST(StationStatusTest, SetEndAddressesFromTheStatusReply) {
  auto driver = std::make_unique<KorvDriver>(
      "PBX1", nim::test::ConfigFrom({"_ROOT_\tType1\tkorvathStation", "korvathStation\tZEPLName\tstation"}).release(),
      kDriverName);
  auto* station = dynamic_cast<KorvStationHandler*>(driver->FindObjectHandler("korvathStation", false));
  ASSERT_NE(station, nullptr);
  struct Case {
    std::string reply;
    const char* ip;
    const char* mac;
  };
  const Case cases[] = {
      // The MAC column holds a short value first; the MAC-shaped one after it counts.
      {nim::test::PbxFixture("station_status.txt"), "192.168.10.21", "00:1a:2b:3c:4d:5e"},
      {"cstatus sta 1234\r\nf8003ff00\t6e00ff00\r\nd1234\t00:1a:2b:3c:4d:5e\r\nt\r\n", " ", "00:1a:2b:3c:4d:5e"},
      {"cstatus sta 1234\nf8003ff00\t6603ff00\t6e00ff00\nd1234\t\tshort\nt\n", " ", " "},
      {"cstatus sta 1234\nf8003ff00\t6603ff00\nd1234\nt\n", " ", " "},
      {"cstatus sta 1234", " ", " "},
      {"", " ", " "},
  };
  // One handler parses all the replies in turn, so each must overwrite the values of the one
  // before: the third case expects a space right after the second has set a MAC. Parsing returns 1
  // even for a row without values, a bare echo or no text at all.
  for (const Case& c : cases) {
    EXPECT_EQ(station->ParseStatusReply(c.reply.data(), c.reply.size()), 1);
    EXPECT_EQ(station->IpValue(), c.ip) << c.reply;
    EXPECT_EQ(station->MacValue(), c.mac) << c.reply;
  }
}

}  // namespace
}  // namespace nim::pbx

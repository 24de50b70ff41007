/*
 * Checks how a handler deals with numbered rows, without a switch: the AAR and ARS routing tables
 * first, then types whose repeated entries are described by settings. In one direction a change
 * command is rewritten in place so that its field ids name the wanted row, which is the last two
 * hex digits of an id. In the other a value is looked up in a listing kept earlier, by ordinal,
 * key and attribute. Commands end their lines with CR and listings with LF. A lookup needs the
 * listing stored first, and a renumbering that goes ahead drops the stored display reply.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "driver/korv_driver.h"
#include "driver/korv_object_handler.h"
#include "pbx_test_support.h"

using nim::protocol::CNodeList;

namespace nim::pbx {
namespace {

using nim::test::PbxFixture;

// One handler of an AAR type serves all the tests. It keeps the analysis and the digit table apart
// by kind, and it also answers for the attributes of the ARS tables.
class RoutingTableTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests use handler_ without
  // checking it again.
  void SetUp() override {
    driver_ = std::make_unique<KorvDriver>(
        "PBX1",
        nim::test::ConfigFrom({"_ROOT_\tType1\tkorvathAARAnalysis", "korvathAARAnalysis\tZEPLName\taar analysis"})
            .release(),
        kDriverName);
    handler_ = dynamic_cast<KorvObjectHandler*>(driver_->FindObjectHandler("korvathAARAnalysis", false));
    ASSERT_NE(handler_, nullptr);
  }

  // A change node carrying the row number `counter`.
  static std::unique_ptr<CNodeList> Change(const char* counter) {
    auto node = std::make_unique<CNodeList>(nullptr, "korvathAARAnalysis", nullptr, 0);
    node->SetValue("korvAARAnalysisDialedString", "9");
    // A null counter leaves the attribute out altogether, which the handler accepts like row 1,
    // unlike a text that is no number.
    if (counter != nullptr) node->SetValue("korvRepeatCounter", counter);
    return node;
  }

  // The flag is set along with the text because the two are judged apart: no kept listing gives
  // "\x01", while a kept but empty one gives an empty value.
  void Keep(RoutingTableKind kind, const std::string& listing) {
    handler_->RoutingTable(kind).has_listing = true;
    handler_->RoutingTable(kind).listing = listing;
  }

  std::unique_ptr<KorvDriver> driver_;
  KorvObjectHandler* handler_ = nullptr;
};

// The first id follows the line's "f" directly, so "fca38ff01" holds the id ca38ff01. Two of the
// ids to be renumbered, 807fff00 and 0002ff00, end in 00 here, so the handler cannot go by the
// ending 01 alone.
const char kAnalysisChange[] =
    "cch aar analysis 9\rfca38ff01\t0004ff01\t807fff00\t8fe0ff01\t0002ff00\t0003ff01\t8081ff01\t8080ff01\t0001ff00\r"
    "d9\t7\t7\t1\taar\t\tn\tx\ty\rt\r";
const char kDigitChange[] =
    "cch aar digit-conversion 12\rf0001ff01\t8080ff01\t8081ff01\t8fe1ff01\t0002ff01\t0fa1ff01\t0fa2ff01\t4a39ff01\r"
    "d12\t5\t5\t2\t4711\tn\tn\tn\rt\r";

// The result is 1 when the change goes ahead, 0 when there is nothing to send for the row, and -1
// when the counter is refused. Refused are 256, which does not fit two hex digits, a text that is
// no number, and a negative one.
TEST_F(RoutingTableTest, RepeatCounterRenumbersTheRowsFieldIds) {
  struct Case {
    const char* counter;
    int result;
    const char* command;  // null: checked id by id below
  };
  const Case cases[] = {
      {nullptr, 1, kAnalysisChange},
      {"1", 1, kAnalysisChange},
      {"0", 0, kAnalysisChange},
      {"2", 1, nullptr},
      {"256", -1, kAnalysisChange},
      {"x3", -1, kAnalysisChange},
      {"-1", -1, kAnalysisChange},
  };
  for (const Case& c : cases) {
    std::string command = kAnalysisChange;
    // Set again in each round, because a successful call empties it and the check at the end of
    // the loop needs to see whether this call did.
    handler_->RoutingTable(RoutingTableKind::kAnalysis).display_reply = "kept";
    std::string refusal;
    auto node = Change(c.counter);
    EXPECT_EQ(handler_->RenumberAnalysisFields(command, node.get(), &refusal), c.result)
        << (c.counter ? c.counter : "none");
    // A refused counter must leave the command as it was and be quoted in the refusal, so that the
    // message says which value was wrong.
    if (c.result == -1) {
      EXPECT_EQ(command, c.command);
      EXPECT_NE(refusal.find(c.counter), std::string::npos) << refusal;
      continue;
    }
    EXPECT_TRUE(refusal.empty());
    if (c.command == nullptr) {
      // Every listed id ends in 02; the unlisted 0001ff00 is left alone.
      for (const char* id : {"ca38ff02", "0004ff02", "807fff02", "8fe0ff02", "0002ff02", "0003ff02", "8081ff02",
                             "8080ff02", "0001ff00"}) {
        EXPECT_NE(command.find(id), std::string::npos) << id << " in " << command;
      }
      // No id may keep the old row, or one command would address two rows at once.
      EXPECT_EQ(command.find("ff01"), std::string::npos) << command;
    } else {
      EXPECT_EQ(command, c.command) << (c.counter ? c.counter : "none");
    }
    // The display reply is dropped only when the change goes ahead.
    EXPECT_EQ(handler_->RoutingTable(RoutingTableKind::kAnalysis).display_reply.empty(), c.result == 1);
  }
  // The text of the last counter is remembered even though that counter was refused.
  EXPECT_EQ(handler_->RepeatCounterText(), "-1");
}

TEST_F(RoutingTableTest, CounterThreeAndTheDigitTable) {
  std::string command = kAnalysisChange;
  auto node = Change("3");
  ASSERT_EQ(handler_->RenumberAnalysisFields(command, node.get()), 1);
  // The tab is part of the searched text, which shows that the id kept its length and its
  // separator.
  EXPECT_NE(command.find("ca38ff03\t"), std::string::npos);
  EXPECT_NE(command.find("807fff03\t"), std::string::npos);
  EXPECT_EQ(handler_->RepeatCounterText(), "3");

  // 255 is the last row two hex digits name; the digit table has its own ids.
  std::string digit = kDigitChange;
  auto last = Change("255");
  ASSERT_EQ(handler_->RenumberDigitFields(digit, last.get()), 1);
  // 255 is ff in hex, so 0001ff01 becomes 0001ffff.
  for (const char* id : {"0001ffff", "8080ffff", "8081ffff", "8fe1ffff", "0002ffff", "0fa1ffff", "0fa2ffff",
                         "4a39ffff"}) {
    EXPECT_NE(digit.find(id), std::string::npos) << id << " in " << digit;
  }
  // The analysis ids are not the digit table's: 0002ff00 is no digit id.
  std::string mixed = "f0002ff00\t0001ff01\r";
  auto two = Change("2");
  ASSERT_EQ(handler_->RenumberDigitFields(mixed, two.get()), 1);
  EXPECT_EQ(mixed, "f0002ff00\t0001ff02\r");
}

TEST_F(RoutingTableTest, RowsOfTheKeptListings) {
  // Before any listing is kept the answer is "\x01", which a caller can tell from the empty value
  // of a row that was not found.
  EXPECT_EQ(handler_->FindAnalysisValue(2, "9", "korvAARAnalysisRoutePattrn"), "\x01");
  EXPECT_EQ(handler_->FindDigitValue(2, "12", "korvAARDigitMin"), "\x01");
  Keep(RoutingTableKind::kAnalysis, PbxFixture("aar_analysis.txt"));
  Keep(RoutingTableKind::kDigit, PbxFixture("aar_digit_conversion.txt"));

  struct Case {
    bool digit;
    int ordinal;
    const char* key;
    const char* attribute;
    const char* value;
  };
  // The key 9 has two rows, at ordinals 2 and 3, so the ordinal picks the row and the key then has
  // to confirm it. A wrong key or an ordinal past the last row gives an empty value. Attribute
  // names are matched without regard to case.
  const Case cases[] = {
      {false, 1, "9", "korvAARAnalysisRoutePattrn", ""},  // the header is ordinal 1 and never a row
      {false, 2, "9", "korvAARAnalysisRoutePattrn", "1"},
      {false, 2, "9", "korvaaranalysisdialedstring", "9"},
      {false, 3, "9", "korvAARAnalysisTotalMax", "10"},
      {false, 3, "9", "korvAARAnalysisCallType", "udp"},  // a "d" inside a value stays
      {false, 3, "9", "korvAARAnalysisNodeNumber", ""},
      {false, 4, "94", "korvAARAnalysisANIReq", "y"},
      {false, 4, "9", "korvAARAnalysisANIReq", ""},  // the key must match too
      {false, 5, "94", "korvAARAnalysisANIReq", ""},
      {false, 2, "9", "korvUnknown", "n"},  // no position: the last field
      {true, 2, "12", "korvAARDigitReplacementString", "4711"},  // the pattern reads d12 in the line
      {true, 3, "12", "korvAARDigitNet", "y"},
      {true, 3, "12", "korvAARDigitANIReq", "n"},
      {true, 1, "12", "korvAARDigitMin", ""},
  };
  for (const Case& c : cases) {
    const std::string value = c.digit ? handler_->FindDigitValue(c.ordinal, c.key, c.attribute)
                                      : handler_->FindAnalysisValue(c.ordinal, c.key, c.attribute);
    EXPECT_EQ(value, c.value) << c.ordinal << " " << c.key << " " << c.attribute;
  }

  // The ARS variants count one more header separator.
  Keep(RoutingTableKind::kAnalysis, PbxFixture("ars_analysis.txt"));
  EXPECT_EQ(handler_->FindAnalysisValue(3, "011", "korvARSAnalysisCallType"), "intl");
  EXPECT_EQ(handler_->FindAnalysisValue(2, "0", "korvARSAnalysisTotalMax"), "17");
  Keep(RoutingTableKind::kDigit, PbxFixture("ars_digit_conversion.txt"));
  EXPECT_EQ(handler_->FindDigitValue(2, "1", "korvARSDigitConv"), "y");

  // A listing without the anchor, or cut right after it, has no rows.
  Keep(RoutingTableKind::kAnalysis, "clist aar analysis\nfca38ff1e");
  EXPECT_EQ(handler_->FindAnalysisValue(2, "9", "korvAARAnalysisCallType"), "");
  Keep(RoutingTableKind::kAnalysis, "");
  EXPECT_EQ(handler_->FindAnalysisValue(2, "9", "korvAARAnalysisCallType"), "");
}

TEST_F(RoutingTableTest, KeysAndValuesLoseOnlyTheLineMarker) {
  struct Case {
    const char* row;
    const char* value;
  };
  // The first field of a row opens a line of the reply.
  const Case firsts[] = {{"ddeny\tx", "deny"}, {"dnode\tx", "node"}, {"d12\tx", "12"},
                         {"dd12\tx", "d12"},    {"nx\tx", "x"},       {"12\tx", "12"}};
  for (const Case& c : firsts) {
    EXPECT_EQ(KorvObjectHandler::AnalysisValueAt("korvAARAnalysisDialedString", c.row), c.value) << c.row;
    EXPECT_EQ(KorvObjectHandler::RowKey(c.row, 1), c.value) << c.row;
  }
  // A field inside a line keeps its letters; one after an LF opens a line.
  EXPECT_EQ(KorvObjectHandler::DigitValueAt("korvARSDigitDel", "d1\t2\t3\tdd\tx"), "dd");
  // An LF separates fields just as a tab does here: "d7" is the second field, and it loses its
  // marker because it opens a line.
  EXPECT_EQ(KorvObjectHandler::DigitValueAt("korvARSDigitMin", "d1\nd7\tx"), "7");
  // A row shorter than the position gives its last field.
  EXPECT_EQ(KorvObjectHandler::AnalysisValueAt("korvAARAnalysisTotalMin", "d1"), "1");
  EXPECT_EQ(KorvObjectHandler::AnalysisValueAt("korvAARAnalysisTotalMin", ""), "");
}

// Mode 1 takes the first field and mode 0 the second. In both the field must be closed by a tab,
// so "9" alone and "a", "b" without a closing tab give no key.
TEST(RowKeyTest, Modes) {
  struct Case {
    const char* row;
    int mode;
    const char* key;
  };
  // Mode 1 skips one leading tab or LF but not two. In mode 0 only tabs bound the field, so an LF
  // stays inside the key and just the "d" after it is dropped: "x", LF, "d5" becomes "x", LF, "5".
  const Case cases[] = {
      {"d9\t7\t7", 1, "9"},   {"\t9\t7", 1, "9"},    {"\t\t9\t7", 1, ""},  {"9", 1, ""},
      {"\nd9\t7", 1, "9"},    {"", 1, ""},           {"a\tb\tc", 0, "b"},  {"a\tb", 0, ""},
      {"a\tx\nd5\tc", 0, "x\n5"}, {"a\tdd\tc", 0, "dd"}, {"", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(KorvObjectHandler::RowKey(c.row, c.mode), c.key) << c.row << " " << c.mode;
}

}  // namespace
}  // namespace nim::pbx

namespace nim::pbx {
namespace {

// A driver with one type of repeated entries described by `lines`.
class RepeatedEntryTest : public ::testing::Test {
 protected:
  // Adds the type's section to each "key<TAB>value" line and builds a new driver. The previous
  // driver is destroyed by the assignment, so a handler from an earlier call must not be used
  // afterwards.
  KorvObjectHandler* Make(const std::vector<std::string>& lines) {
    std::vector<std::string> all = {"_ROOT_\tType1\tkorvathAuthCode", "korvathAuthCode\tZEPLName\tauthorization-code"};
    for (const auto& line : lines) all.push_back("korvathAuthCode\t" + line);
    driver_ = std::make_unique<KorvDriver>("PBX1", nim::test::ConfigFrom(all).release(), kDriverName);
    return dynamic_cast<KorvObjectHandler*>(driver_->FindObjectHandler("korvathAuthCode", false));
  }
  std::unique_ptr<KorvDriver> driver_;
};

TEST_F(RepeatedEntryTest, PositionsFollowTheFieldList) {
  // A comma at the end of the list must not add a position. The name "C" still finds the third
  // field, so case does not matter here either.
  for (const char* list : {"a,b,c", "a,b,c,"}) {
    KorvObjectHandler* handler = Make({std::string("FieldList0\t") + list});
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler->EntryValueAt("C", "d1\t2\t3\t4"), "3") << list;
    EXPECT_EQ(handler->EntryValueAt("a", "d1\t2\t3\t4"), "1") << list;
    EXPECT_EQ(handler->EntryValueAt("zz", "d1\t2\t3\t4"), "4") << list;  // unknown: the last field
  }
  // Fields outside the table, and fields a display leaves empty before the
  // attribute, move it to the left.
  KorvObjectHandler* handler = Make({"FieldList0\tx,a,b,c", "NumberFieldsNotInTable\t1",
                                     "NameFieldsNotPopOnDisp\ta", "NumberFieldsNotPopOnDisp\t1"});
  // In the list "c" is fourth. One place goes for the field outside the table and one for "a",
  // which the display leaves out before it, so the second field is read. For "a" only the first
  // deduction applies: second becomes first.
  EXPECT_EQ(handler->EntryValueAt("c", "d1\t2\t3\t4"), "2");
  EXPECT_EQ(handler->EntryValueAt("a", "d1\t2\t3\t4"), "1");
  // With this setting the field outside the table is not deducted, and "c" is read from its listed
  // place, the fourth.
  handler = Make({"FieldList0\tx,a,b,c", "NumberFieldsNotInTable\t1", "RepeatIgnoreNumFieldsNotInTable\ttrue"});
  EXPECT_EQ(handler->EntryValueAt("c", "d1\t2\t3\t4"), "4");
}

TEST_F(RepeatedEntryTest, EntriesOfTheKeptListing) {
  KorvObjectHandler* handler =
      Make({"FieldList0\tkorvAuthCode,korvCOR,korvNote", "NumberFields\t3", "LastFID\t8005ff00"});
  ASSERT_NE(handler, nullptr);
  // As with the routing tables, "\x01" means that no listing is kept.
  EXPECT_EQ(handler->FindEntryValue(2, "1234", "korvCOR"), "\x01");
  handler->RepeatedEntries().has_listing = true;
  handler->RepeatedEntries().listing = PbxFixture("authorization_codes.txt");
  struct Case {
    int ordinal;
    const char* key;
    const char* attribute;
    const char* value;
  };
  // Ordinal 1 is the header, so the first entry is 2. Values such as "deny", "node" and "1d2" keep
  // their letters because they do not open a line. The last two cases show a key that belongs to
  // another entry and an ordinal past the end.
  const Case cases[] = {
      {1, "1234", "korvCOR", ""},      {2, "1234", "korvCOR", "3"},   {2, "1234", "korvNote", "deny"},
      {3, "5678", "korvNote", "node"}, {3, "5678", "korvCOR", "12"},  {4, "2001", "korvnote", "1d2"},
      {3, "1234", "korvCOR", ""},      {9, "5678", "korvCOR", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(handler->FindEntryValue(c.ordinal, c.key, c.attribute), c.value) << c.ordinal << " " << c.key;
  }
}

TEST_F(RepeatedEntryTest, RenumberingCoversEveryListedIdTheLastIncluded) {
  KorvObjectHandler* handler = Make({"FIDList0\t8003ff01", "FIDList1\t8004ff01"});
  auto node = std::make_unique<CNodeList>(nullptr, "korvathAuthCode", nullptr, 0);
  node->SetValue("korvRepeatCounter", "2");
  // The two ids come from two separate settings, FIDList0 and FIDList1, so both lists have to be
  // read for the whole line to be renumbered.
  std::string command = "cch authorization-code 1\rf8003ff01\t8004ff01\rd1\t2\rt\r";
  handler->RepeatedEntries().display_reply = "kept";
  ASSERT_EQ(handler->RenumberEntryFields(command, node.get()), 1);
  EXPECT_EQ(command, "cch authorization-code 1\rf8003ff02\t8004ff02\rd1\t2\rt\r");
  EXPECT_TRUE(handler->RepeatedEntries().display_reply.empty());
  for (const char* bad : {"256", "two"}) {
    node->SetValue("korvRepeatCounter", bad);
    std::string refusal;
    // A fresh command for each bad counter, to show that a refusal leaves it untouched.
    std::string unchanged = "f8003ff01\r";
    EXPECT_EQ(handler->RenumberEntryFields(unchanged, node.get(), &refusal), -1) << bad;
    EXPECT_EQ(unchanged, "f8003ff01\r");
    EXPECT_FALSE(refusal.empty());
  }
  node->SetValue("korvRepeatCounter", "0");
  EXPECT_EQ(handler->RenumberEntryFields(command, node.get()), 0);
}

// The last argument of MakeEntryChange selects the case: 0 applies the settings for an addition
// and 1 those for a deletion.
TEST_F(RepeatedEntryTest, AddAndDeleteBecomeChangesOfOneEntry) {
  const std::vector<std::string> base = {"FIDList0\t8003ff01,8004ff01", "NumberFields\t2", "LastFID\t8004ff01",
                                         "AddSwitchSwapFID0\t8003ff01,8013ff01"};
  const std::string display = "cdisp authorization-code\nf8003ff01\t8004ff01\nd1\t2\nd3\t4\nt\n";
  const std::string add = "cch authorization-code\rf8003ff01\t8004ff01\rd9\t9\rt\r";
  struct Case {
    const char* instanceNum;
    const char* command;
  };
  // The display below holds two entries of two fields, so the added one is number 3 and the ids
  // end in 03. LDAPfindFIDInstanceNum replaces that number, here by 7. In both cases 8003 is also
  // swapped for 8013, as AddSwitchSwapFID0 asks.
  const Case cases[] = {
      {nullptr, "cch authorization-code\rf8013ff03\t8004ff03\rd9\t9\rt\r"},
      {"7", "cch authorization-code\rf8013ff07\t8004ff07\rd9\t9\rt\r"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines = base;
    if (c.instanceNum != nullptr) lines.push_back(std::string("LDAPfindFIDInstanceNum\t") + c.instanceNum);
    KorvObjectHandler* handler = Make(lines);
    // Set before the call because the entries are counted in it, and on each new handler because
    // Make starts with an empty one.
    handler->RepeatedEntries().display_reply = display;
    std::string command = add;
    ASSERT_EQ(handler->MakeEntryChange(command, "1", 0), 1);
    EXPECT_EQ(command, c.command);
  }
  // The data line is searched from after the command's words.
  KorvObjectHandler* handler = Make({"FIDList0\t8003ff05,8004ff05", "NumberFields\t3",
                                     "DeleteAsEmptySpecDstart\t24", "DeleteAsEmptySpecIgnoreFids\t8006ff00",
                                     "DeleteSwitchSwapFID0\t8004ff05,8014ff05"});
  // "cch authorization-code 1" is 24 characters long, the value of DeleteAsEmptySpecDstart. A
  // search from the start would stop at the "d" of "code" and blank out the command itself.
  std::string command = "cch authorization-code 1\rf8003ff05\t8006ff00\t8004ff05\rd1\t2\t3\rt\r";
  ASSERT_EQ(handler->MakeEntryChange(command, "1", 1), 1);
  // The ignored id 8006ff00 is gone from the id line, 8004 is swapped for 8014, and the data line
  // holds one blank and a tab for each of the two ids left, which empties the entry.
  EXPECT_EQ(command, "cch authorization-code 1\rf8003ff01\t8014ff01\rd \t \t\rt\r");
}

}  // namespace
}  // namespace nim::pbx

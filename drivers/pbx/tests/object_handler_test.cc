/*
 * Builds KorvDriver objects from configuration lines held in memory and checks what the handlers
 * made of them: settings, attribute tables, lookup names, list commands and test paths. In the
 * usual course DriverWithType writes the lines and hands the store to the driver, and Handler then
 * fetches the type's handler for inspection. Attribute lookups are checked in both directions,
 * from path to field id and back. The handlers also share a live count and two events across the
 * process, so a driver must be gone before the tests that expect a count of zero.
 */
#include "driver/korv_object_handler.h"

#include <gtest/gtest.h>

#include "driver/korv_driver.h"
#include "driver/korv_station_handler.h"
#include "pbx_test_support.h"

using nim::protocol::CNode;
using nim::protocol::CWinConfigEx;
using nim::protocol::DSE_INTERNAL;
using nim::protocol::DSProtocolException;
using nim::protocol::DSProtocolStatus;
namespace msg = nim::protocol::msg;

namespace nim::pbx {
namespace {

using nim::test::ConfigFrom;

// A driver over a store with one type "thing" whose section holds `lines`
// ("key\tvalue").
std::unique_ptr<KorvDriver> DriverWithType(const std::vector<std::string>& lines,
                                           const std::string& type = "thing") {
  // The type is registered under `_ROOT_` and each line gets its section in front, so
  // "MaxStaticID\t42" becomes "thing\tMaxStaticID\t42".
  std::vector<std::string> all = {"_ROOT_\tType1\t" + type};
  for (const auto& line : lines) all.push_back(type + "\t" + line);
  return std::make_unique<KorvDriver>("PBX1", ConfigFrom(all).release(), kDriverName);
}

// `false` looks the handler up by its configured type name, `true` by its ZEPL name. The cast
// gives null for an unknown type as well as for a handler of another class.
KorvObjectHandler* Handler(KorvDriver& driver, const std::string& type = "thing") {
  return dynamic_cast<KorvObjectHandler*>(driver.FindObjectHandler(type.c_str(), false));
}

TEST(KorvObjectHandlerTest, ListCommandsAreCompletedToZepl) {
  struct Case {
    const char* value;
    const char* command;
  };
  // The rule is more than a look at the first letter: "change" already starts with "c" and still
  // gets the prefix, while "clist" is left alone. The "\rt\r" ending is added just where it is
  // missing, and an empty command stays empty.
  const Case cases[] = {
      {"list station", "clist station\rt\r"},
      {"clist station", "clist station\rt\r"},
      {"change station\rt\r", "cchange station\rt\r"},
      {"clist station\rt\r", "clist station\rt\r"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(KorvObjectHandler::NormaliseListCommand(c.value), c.command) << c.value;
  auto driver = DriverWithType({"ListCommand\tlist station"});
  EXPECT_EQ(Handler(*driver)->ListCommand(), "clist station\rt\r");
}

TEST(KorvObjectHandlerTest, TestPathsTakeTheFirstInstance) {
  // The quoted "xx" turns into "%d" in the pattern, to be filled with a number later, and into 1
  // in the instance path.
  auto driver = DriverWithType({"TestByDisplay\tkorvButtons\"xx\".korvType"});
  EXPECT_EQ(Handler(*driver)->TestPathPattern(), "korvButtons\"%d\".korvType");
  EXPECT_EQ(Handler(*driver)->TestInstancePath(), "korvButtons\"1\".korvType");
  std::string pattern, instance;
  // The bracketed form behaves differently: pattern and instance both get "[1 ]", blank included,
  // which is how the template node spells a first instance.
  KorvObjectHandler::RewriteTestPath("korvButtons[xx].korvType", &pattern, &instance);
  EXPECT_EQ(pattern, "korvButtons[1 ].korvType");
  EXPECT_EQ(instance, "korvButtons[1 ].korvType");
  KorvObjectHandler::RewriteTestPath("korvName", &pattern, &instance);
  EXPECT_EQ(pattern, "korvName");
  EXPECT_EQ(instance, "korvName");
}

TEST(KorvObjectHandlerTest, SettingsSeriesFlagsAndKeys) {
  // FIDList2 is missing, so the series ends after FIDList1 and 8004ff00 is not joined. "TRUE" in
  // capitals counts as true, whereas "yes" and "1" do not.
  auto driver = DriverWithType({"FIDList0\t8001ff00", "FIDList1\t8002ff00", "FIDList3\t8004ff00",
                                "FieldList0\tname", "AddSwitchSwapFID0\ta", "AddSwitchSwapFID1\tb",
                                "ListAsDisplay\tTRUE", "ListKeyDataOnly\tyes", "ZEPLaddAsChange\t1",
                                "SyncEntryNumberingCap\t100000000", "SyncEntryNumberingGroupEnd1\tx",
                                "Keys\tkorvExtension, korvPort", "MaxStaticID\t42", "SingleObject\ttrue",
                                "TestAsDisplay\tfalse", "UseCount1InTest\ttrue"});
  const KorvObjectHandler* handler = Handler(*driver);
  const KorvTypeSettings& s = handler->Settings();
  EXPECT_EQ(s.FIDList, "8001ff00,8002ff00");
  EXPECT_EQ(s.FieldList, "name");
  EXPECT_EQ(s.AddSwitchSwapFID, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(s.ListAsDisplay);
  EXPECT_FALSE(s.ListKeyDataOnly);
  EXPECT_FALSE(s.ZEPLaddAsChange);
  // SyncEntryNumbering is not switched on here, so the group ends stay unread despite the huge
  // cap.
  EXPECT_TRUE(s.SyncEntryNumberingGroupEnd.empty());
  EXPECT_EQ(s.MaxStaticID, 42);
  // A single object is always tested by display; the count test is then
  // never read.
  EXPECT_TRUE(s.TestAsDisplay);
  EXPECT_FALSE(s.UseCount1InTest);
  // Key numbers start at 1, the blank after the comma is dropped, and a number past the last key
  // gives an empty name.
  EXPECT_EQ(handler->GetKeyName(1), "korvExtension");
  EXPECT_EQ(handler->GetKeyName(2), "korvPort");
  EXPECT_EQ(handler->GetKeyName(3), "");

  // With numbering on, the cap of 2 bounds the series: "x" and "y" are read and "z" is not.
  auto numbered = DriverWithType({"SyncEntryNumbering\ttrue", "SyncEntryNumberingCap\t2",
                                  "SyncEntryNumberingGroupEnd1\tx", "SyncEntryNumberingGroupEnd2\ty",
                                  "SyncEntryNumberingGroupEnd3\tz"});
  EXPECT_EQ(Handler(*numbered)->Settings().SyncEntryNumberingGroupEnd, (std::vector<std::string>{"x", "y"}));
}

TEST(KorvObjectHandlerTest, EntriesFillTheTables) {
  // Entry2 and Entry3 give the same path two field numbers, split by interval; Entry5 and Entry6
  // share field number 0c01, one with a fixed index and one with "xx".
  auto driver = DriverWithType({
      "Entry1\t,korvExtension,,8005ff00,K R,,",
      "Entry2\t,\"korvMembers[xx].korvMemberExt\",,6101ffxx,\"$EMPTY_IF('') $INTERVAL(8)\",,",
      "Entry3\t,\"korvMembers[xx].korvMemberExt\",,6102ffxx,\"$INTERVAL(8,16)\",,",
      "Entry4\t,korvLabel,,0000,,,",
      "Entry5\t,korvFirstButton,,0c01ff02,,,",
      "Entry6\t,\"korvButtons[xx]\",,0c01ffxx,,,",
      "ExtraEntry1\t,\"korvIP[xx]\",,000ffxx,,,",
  });
  KorvObjectHandler* handler = Handler(*driver);
  CNode* members = handler->TemplateNode()->GetChildPtr("korvMembers[1 ].korvMemberExt", nullptr);
  ASSERT_NE(members, nullptr);
  // The template node's owner slot holds the attribute definition. The cast is unchecked, so it
  // suits only nodes that an entry created.
  auto* first = static_cast<const KorvAttributeDef*>(members->GetOwner());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first->IntervalNext(), nullptr);
  EXPECT_EQ(first->IntervalNext()->FieldNumber(), 0x6102u);
  // Index 12 lies beyond the first interval, which ends at 8, so the chain moves on to the second
  // definition. Its "xx" becomes 0c, the hexadecimal form of 12, giving 6102ff0c.
  EXPECT_EQ(first->FieldIdFromPathChain("korvMembers[12].korvMemberExt", false), 0x6102ff0cu);
  EXPECT_EQ(handler->TemplateNode()->GetValue("korvMembers[1 ].###13Colapse"), "y");
  EXPECT_TRUE(handler->HasCollapsibleGroups());
  EXPECT_FALSE(handler->Settings().DeleteAsEmpty);

  EXPECT_EQ(handler->RequiredList().size(), 1u);
  EXPECT_EQ(handler->RequiredList()[0]->Path(), "korvExtension");
  ASSERT_EQ(handler->NoFieldList().size(), 2u);
  EXPECT_EQ(handler->NoFieldList()[0]->Path(), "korvLabel");
  EXPECT_NE(handler->TemplateNode()->GetChildPtr("korvIP[1 ]", nullptr), nullptr);
  EXPECT_EQ(handler->FieldNumberMap().count(0x0c01), 1u);

  const KorvAttributeDef* chosen = nullptr;
  // Both definitions of 0c01 could match index 2, and the fixed one wins. Index 3 falls to the
  // indexed one, whose path comes back with the number filled in.
  EXPECT_EQ(handler->FindAttributeByFid(0x0c01ff02, &chosen), "korvFirstButton");
  EXPECT_EQ(handler->FindAttributeByFid(0x0c01ff03, &chosen), "korvButtons[3]");
  // `chosen` still points at the indexed definition from the call before, so this also proves that
  // a failed lookup resets it to null.
  EXPECT_EQ(handler->FindAttributeByFid(0x0999ff00, &chosen), "");
  EXPECT_EQ(chosen, nullptr);
}

TEST(KorvObjectHandlerTest, ScansStopAfterTenMissingNumbers) {
  // An entry with an empty value counts as missing: Entry1 to Entry10 make ten in a row, and
  // Entry11 is never reached. The extra entries are counted separately, so ExtraEntry3 is still
  // found.
  auto entries = DriverWithType({"Entry11\t,korvLate,,8001ff00,,,", "Entry10\t", "ExtraEntry3\t,korvX,,0000,,,"});
  EXPECT_EQ(Handler(*entries)->TemplateNode()->GetChildPtr("korvLate", nullptr), nullptr);
  EXPECT_NE(Handler(*entries)->TemplateNode()->GetChildPtr("korvX", nullptr), nullptr);

  // The ten must be consecutive. Type5 to Type13 are nine gaps, so Type14 is read; Type15 to
  // Type24 are ten, so Type25 is not.
  auto types = std::make_unique<KorvDriver>(
      "PBX1", ConfigFrom({"_ROOT_\tType4\tlate", "_ROOT_\tType14\tlater", "_ROOT_\tType25\tnever"}).release(),
      kDriverName);
  EXPECT_NE(types->FindObjectHandler("late", false), nullptr);
  EXPECT_NE(types->FindObjectHandler("later", false), nullptr);
  EXPECT_EQ(types->FindObjectHandler("never", false), nullptr);
}

TEST(KorvObjectHandlerTest, ZeplNamesEndAtARepeatedName) {
  // Repeats are recognised without regard to case, so "STA" repeats "sta" and ends the series
  // before "extra". The lookup itself does distinguish case, which is why "STA" finds nothing.
  auto driver = DriverWithType({"ZEPLName\tstation", "ZEPLName1\tsta", "ZEPLName2\tSTA", "ZEPLName3\textra"},
                               kStationType);
  auto* station = driver->FindObjectHandler(kStationType, false);
  ASSERT_NE(dynamic_cast<KorvStationHandler*>(station), nullptr);
  EXPECT_EQ(driver->FindObjectHandler("station", true), station);
  EXPECT_EQ(driver->FindObjectHandler("sta", true), station);
  EXPECT_EQ(driver->FindObjectHandler("STA", true), nullptr);
  EXPECT_EQ(driver->FindObjectHandler("extra", true), nullptr);
  EXPECT_EQ(station->GetName(6), "");

  // The type name counts as a name already taken: "THING" repeats "thing", and the series ends
  // before its first entry.
  auto same_as_type = DriverWithType({"ZEPLName\tTHING", "ZEPLName1\tother"});
  EXPECT_EQ(same_as_type->FindObjectHandler("THING", true), nullptr);
  EXPECT_EQ(same_as_type->FindObjectHandler("other", true), nullptr);
}

TEST(KorvObjectHandlerTest, ModuleEventsLiveUntilTheLastHandlerGoes) {
  ASSERT_EQ(KorvObjectHandler::LiveHandlers(), 0);
  auto first = DriverWithType({}, "one");
  // This copy is kept to compare identity later. The two events start out opposite: no reply has
  // completed yet, and no own change is pending.
  auto reply = KorvObjectHandler::ReplyCompleteEvent();
  ASSERT_NE(reply, nullptr);
  EXPECT_FALSE(reply->IsSet());
  EXPECT_TRUE(KorvObjectHandler::NoOwnChangePendingEvent()->IsSet());
  auto second = DriverWithType({}, "two");
  EXPECT_EQ(KorvObjectHandler::LiveHandlers(), 2);
  first.reset();
  // The handler left; the other one still waits on the same events.
  EXPECT_EQ(KorvObjectHandler::ReplyCompleteEvent(), reply);
  reply->Set();
  EXPECT_TRUE(KorvObjectHandler::ReplyCompleteEvent()->Wait(std::chrono::milliseconds(1)));
  second.reset();
  EXPECT_EQ(KorvObjectHandler::LiveHandlers(), 0);
  EXPECT_EQ(KorvObjectHandler::ReplyCompleteEvent(), nullptr);
  EXPECT_EQ(KorvObjectHandler::NoOwnChangePendingEvent(), nullptr);
}

TEST(KorvObjectHandlerTest, ABadEntryFreesWhatWasBuiltAndKeepsTheStore) {
  nim::test::MessageRecord messages;
  // "good" and the first two entries of "bad" are built before $FOO(1) is rejected, so there is
  // something to free when the constructor throws.
  auto config = ConfigFrom({"_ROOT_\tType1\tgood", "_ROOT_\tType2\tbad", "good\tEntry1\t,korvA,,8001ff00,,,",
                            "bad\tEntry1\t,korvA,,8001ff00,,,", "bad\tEntry2\t,\"korvB[xx]\",,0c01ffxx,,,",
                            "bad\tEntry3\t,korvC,,8003ff00,$FOO(1),,"});
  try {
    // get() and not release(): the constructor is expected to throw, and the test has to keep the
    // store to read it afterwards.
    KorvDriver driver("PBX1", config.get(), kDriverName);
    FAIL() << "the bad entry was accepted";
  } catch (const DSProtocolException& e) {
    EXPECT_EQ(e.Code(), DSE_INTERNAL);
    EXPECT_EQ(e.Status().ConnectionStatus(), DSProtocolStatus::CONN_UNKNOWN);
    EXPECT_STREQ(e.Remarks(), "Error reading object bad definition: bad format of Entry3 setting");
  }
  EXPECT_EQ(messages.Count("bad format of Entry3", msg::MSG_ERROR), 1) << messages.All();
  EXPECT_EQ(KorvObjectHandler::LiveHandlers(), 0);
  // The store is still ours and whole.
  EXPECT_EQ(config->GetString("_ROOT_", "Type1", ""), "good");
}

TEST(KorvObjectHandlerTest, TheSampleConfigurationRoundTripsEveryEntry) {
  auto config = std::make_unique<CWinConfigEx>((std::string(NIMBREL_PBX_SAMPLES) + "/pbx_dsm.cfg").c_str(), 2);
  KorvDriver driver("PBX1", config.release(), kDriverName);
  // Counts the definitions visited, so that the check at the end fails if the sample yields hardly
  // any and the loops pass without testing much.
  int checked = 0;
  for (const char* type : {"korvathStation", "korvathHuntGroup", "korvathAnnouncement"}) {
    auto* handler = Handler(driver, type);
    ASSERT_NE(handler, nullptr) << type;
    for (const auto& [number, head] : handler->FieldNumberMap()) {
      // The map holds one chain head per field number; definitions that share the number hang
      // behind it.
      for (const KorvAttributeDef* def = head.get(); def != nullptr; def = def->SameFieldNext()) {
        bool round_trip = false;
        // One index that maps there and back is enough. A definition may not accept every index,
        // and another definition of the same number may answer first for some.
        for (int index = 0; index < 40 && !round_trip; ++index) {
          std::string path = def->Path();
          for (size_t at; (at = path.find("%d")) != std::string::npos;) path.replace(at, 2, std::to_string(index));
          const uint32_t id = def->FieldIdFromPath(path);
          // Zero means that this definition has no field id for the path at this index.
          if (id == 0) continue;
          const KorvAttributeDef* found = nullptr;
          const std::string back = handler->FindAttributeByFid(id, &found);
          // Both halves matter: the lookup must return this very definition, not a neighbour in
          // the chain, and rebuild the same path.
          round_trip = found == def && back == path;
        }
        EXPECT_TRUE(round_trip) << type << " " << def->Path();
        ++checked;
      }
    }
  }
  EXPECT_GE(checked, 15);
  EXPECT_NE(dynamic_cast<KorvStationHandler*>(driver.FindObjectHandler("korvathStation", false)), nullptr);
  EXPECT_EQ(driver.FindObjectHandler("hunt-group", true), driver.FindObjectHandler("korvathHuntGroup", false));
}

}  // namespace
}  // namespace nim::pbx

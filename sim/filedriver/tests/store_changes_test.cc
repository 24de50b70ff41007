// What the file driver offers of its store: adds, changes and removals
// against the objects that had their verdict, and the lines it skips.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_store.h"
#include "store_changes.h"

namespace nim::sim {
namespace {

// Goes through ReadSnapshot so that ids and lines take the form the comparison expects. A
// malformed line would silently be missing from the map.
ObjectMap Objects(const std::vector<std::string>& lines) { return ReadSnapshot(lines).objects; }

// "OP type key" of each change, in order.
std::vector<std::string> Summary(const std::vector<StoreChange>& changes) {
  std::vector<std::string> out;
  for (const StoreChange& change : changes) out.push_back(change.op + " " + change.id.first + " " + change.id.second);
  return out;
}

// Each row gives the file, the acknowledged objects and the waiting offers. The first row lists
// the same two objects in opposite order and expects nothing, since the maps sort them by id.
TEST(ChangesToOfferTest, AddsChangesAndRemovalsAgainstTheAcknowledgedObjects) {
  const std::string ada = "contact.cn=Ada|contact.tel=4001";
  const std::string ada2 = "contact.cn=Ada|contact.tel=4002";
  const std::string bob = "contact.cn=Bob|contact.tel=4003";
  // `offered` is written as a map, not as file lines, because a waiting delete has an empty line
  // and no file line could produce that entry.
  const struct {
    const char* name;
    std::vector<std::string> file;
    std::vector<std::string> acknowledged;
    ObjectMap offered;
    std::vector<std::string> expected;
  } cases[] = {
      {"nothing new", {ada, bob}, {bob, ada}, {}, {}},
      {"a new line is an add", {ada, bob}, {ada}, {}, {"ADD contact Bob"}},
      {"a changed line is a modify", {ada2}, {ada}, {}, {"MODIFY contact Ada"}},
      {"a removed line is a delete", {bob}, {ada, bob}, {}, {"DELETED contact Ada"}},
      {"an offer waiting for its verdict is not made twice", {ada, bob}, {}, {{{"contact", "Ada"}, ada}},
       {"ADD contact Bob"}},
      {"a delete waiting for its verdict neither", {}, {ada}, {{{"contact", "Ada"}, ""}}, {}},
      {"a line changed again while the first change waits", {ada2}, {}, {{{"contact", "Ada"}, ada}},
       {"ADD contact Ada"}},
      {"everything new after a restart that lost the offers", {ada, bob}, {}, {}, {"ADD contact Ada", "ADD contact Bob"}},
  };
  // All rows share one expectation, so the row's name is printed to tell which one failed.
  for (const auto& c : cases) {
    EXPECT_EQ(Summary(ChangesToOffer(Objects(c.file), Objects(c.acknowledged), c.offered)), c.expected) << c.name;
  }
}

// Covers the descriptor lines themselves, which the summaries of the test above leave out.
TEST(ChangesToOfferTest, SendsTheObjectWithItsOperation) {
  const std::vector<StoreChange> changes = ChangesToOffer(
      Objects({"contact.cn=Ada|contact.tel=4002"}), Objects({"contact.cn=Ada|contact.tel=4001", "contact.cn=Bob"}), {});
  // Stops the test on a wrong count, as the elements are indexed next. Objects in the file come
  // before removed ones, so Ada's change is 0 and Bob's is 1.
  ASSERT_EQ(changes.size(), 2u);
  // opType goes in front and the attributes keep the order of the file line.
  EXPECT_EQ(changes[0].lines, (ObjectLines{"contact.opType=MODIFY", "contact.cn=Ada", "contact.tel=4002"}));
  EXPECT_EQ(changes[0].line, "contact.cn=Ada|contact.tel=4002");
  // A delete names the object by its cn and carries what it held, for maps.
  EXPECT_EQ(changes[1].lines, (ObjectLines{"contact.opType=DELETED", "contact.cn=Bob"}));
  EXPECT_EQ(changes[1].line, "");
}

// The name a change travels with brings its verdict back to the object and
// line it was for; other names are not taken for one.
TEST(OfferNameTest, NamesTheChangeAndNothingElse) {
  // Gives one change of each operation: Ada is modified, Joe added and Bob deleted. Joe's cn
  // contains a semicolon, a space and a second '=', and must come back whole: only the first '='
  // ends the attribute name.
  const std::vector<StoreChange> changes = ChangesToOffer(
      Objects({"contact.cn=Ada|contact.tel=4002", "contact.cn=Joe; Smith=x|contact.tel=7"}),
      Objects({"contact.cn=Ada|contact.tel=4001", "contact.cn=Bob"}), {});
  ASSERT_EQ(changes.size(), 3u);
  for (const StoreChange& change : changes) {
    StoreChange back;
    // `lines` is not compared below, because parsing leaves it empty.
    ASSERT_TRUE(ParseOfferName(OfferName(change), &back)) << OfferName(change);
    EXPECT_EQ(back.op, change.op);
    EXPECT_EQ(back.id, change.id);
    EXPECT_EQ(back.line, change.line);
  }
  // Fields joined as a name joins them.
  const auto name_of = [](std::vector<std::string> fields) {
    std::string name;
    // Puts a separator before each field but the first, so five fields give the four separators a
    // name needs.
    for (size_t i = 0; i < fields.size(); ++i) name += (i == 0 ? "" : "\x1f") + fields[i];
    return name;
  };
  // The first three have too few separators. The others have all five fields and break one rule
  // each: no type, an add without a line, an unknown operation, a delete with a line, a wrong
  // prefix.
  const std::vector<std::string> others = {
      "",
      "7",
      name_of({"store", "ADD", "contact", "Ada"}),
      name_of({"store", "ADD", "", "Ada", "x"}),
      name_of({"store", "ADD", "contact", "Ada", ""}),
      name_of({"store", "PUT", "contact", "Ada", "x"}),
      name_of({"store", "DELETED", "contact", "Ada", "x"}),
      name_of({"other", "ADD", "contact", "Ada", "x"}),
  };
  StoreChange ignored;
  for (const std::string& name : others) EXPECT_FALSE(ParseOfferName(name, &ignored)) << name;
}

TEST(ReadSnapshotTest, SkipsMalformedLinesNamingLineAndReason) {
  const std::vector<std::string> file = {
      "contact.cn=Ada|contact.tel=4001",
      "",
      "no type here",
      "contact.tel=4009",
      "contact.cn=Eve|phone.ext=1",
      "contact.cn=Joe|contact.tel",
      "contact.cn=Ada|contact.tel=4005",
      "contact.opType=ADD|contact.cn=Kim",
  };
  const StoreSnapshot snapshot = ReadSnapshot(file);
  EXPECT_EQ(snapshot.objects, (ObjectMap{{{"contact", "Ada"}, "contact.cn=Ada|contact.tel=4001"},
                                         {{"contact", "Kim"}, "contact.cn=Kim"}}));
  std::vector<size_t> numbers;
  for (const MalformedLine& line : snapshot.malformed) {
    numbers.push_back(line.number);
    // Numbers count from 1 and the vector from 0.
    EXPECT_EQ(line.text, file[line.number - 1]);
    EXPECT_FALSE(line.why.empty()) << line.text;
  }
  // The numbers begin at 3 because the blank line is counted though not reported.
  EXPECT_EQ(numbers, (std::vector<size_t>{3, 4, 5, 6, 7}));
  EXPECT_NE(snapshot.malformed[1].why.find("cn"), std::string::npos) << snapshot.malformed[1].why;
  EXPECT_NE(snapshot.malformed[4].why.find("earlier line"), std::string::npos) << snapshot.malformed[4].why;
}

}  // namespace
}  // namespace nim::sim

namespace nim::sim {
namespace {

// A removal that names no cn finds the objects of its type that hold every
// value it names: one to remove, none, or several to refuse.
TEST(FindObjectsLikeTest, FindsObjectsOfTheTypeHoldingEveryNamedValue) {
  // The expected values are positions in this list, from 0. 4002 is held by the contact at 1 and
  // the phone at 2, 4003 by the phones at 3 and 4, and 4005 by those at 5 and 6, of which only 6
  // has a `via`.
  const std::vector<std::string> file = {"phone.cn=Ada|phone.ext=4001", "contact.cn=Bob|contact.ext=4002",
                                         "phone.cn=Bob|phone.ext=4002", "phone.cn=Cy|phone.ext=4003",
                                         "phone.cn=Di|phone.ext=4003", "phone.cn=Ed|phone.ext=4005",
                                         "phone.cn=Front Desk|phone.ext=4005|phone.via=switch"};
  const struct {
    const char* name;
    std::string type;
    ObjectLines named;
    std::vector<size_t> expected;
  } cases[] = {
      {"one phone", "phone", {"phone.opType=DELETED", "phone.ext=4001"}, {0}},
      {"another type's object with the number is not a phone", "phone", {"phone.ext=4002"}, {2}},
      {"two phones share the number", "phone", {"phone.ext=4003"}, {3, 4}},
      {"no object has the number", "phone", {"phone.ext=4999"}, {}},
      {"the type is matched without case", "PHONE", {"phone.ext=4001"}, {0}},
      {"an empty value names nothing", "phone", {"phone.cn=", "phone.ext=4001"}, {0}},
      {"the switch's phone, not the person's with its number", "phone", {"phone.ext=4005", "phone.via=switch"}, {6}},
      {"no phone of the switch has the number", "phone", {"phone.ext=4001", "phone.via=switch"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For 4005 with via=switch, Ed at 5 has the number but no `via`; that reads as empty, differs
    // from "switch" and leaves only 6. In the row with the empty cn, that line is passed over;
    // compared as a value it would rule out Ada.
    EXPECT_EQ(FindObjectsLike(file, c.type, c.named), c.expected);
  }
}

}  // namespace
}  // namespace nim::sim

namespace nim::sim {
namespace {

// Changes pass through WithoutOpType before merging. Otherwise "phone.ext.oldValue" and
// "phone.opType" would match no stored name and be added to the object as attributes.
TEST(MergeObjectTest, AValueTakenAwayIsEmptiedAndOldValuesAreNotKept) {
  const ObjectLines stored = {"phone.cn=Nick Nonum", "phone.ext=4951", "phone.via=directory"};
  // The emptied number stays in its place as "phone.ext=", and `via`, which the change does not
  // mention, is kept.
  EXPECT_EQ(MergeObject(stored, WithoutOpType({"phone.cn=Nick Nonum", "phone.ext=", "phone.ext.oldValue=4951",
                                               "phone.opType=MODIFY"})),
            (ObjectLines{"phone.cn=Nick Nonum", "phone.ext=", "phone.via=directory"}));
  // Starts again from the same `stored`, since merging works on a copy, and expects 4952 in place
  // of 4951.
  EXPECT_EQ(MergeObject(stored, WithoutOpType({"phone.cn=Nick Nonum", "phone.ext=4952", "phone.ext.oldValue=4951"})),
            (ObjectLines{"phone.cn=Nick Nonum", "phone.ext=4952", "phone.via=directory"}));
}

}  // namespace
}  // namespace nim::sim

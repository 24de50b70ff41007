/*
 * Checks how configuration sections become LDAP object definitions, and how those build parent
 * DNs, name new entries and get matched by object class. A further group covers splitting a long
 * name into hex parts and joining it again. No server is involved: StaffDefinition and
 * MappingConfig fill in-memory configurations. Refusals show up as an empty string or a null
 * pointer, and often as a message too, so tests that look at messages create their MessageRecord
 * before the calls they check.
 */
#include <gtest/gtest.h>

#include "client/ldap_entry.h"
#include "driver/class_mapping.h"
#include "driver/object_definition.h"
#include "driver/vdn_native_name.h"
#include "ldap_test_support.h"
#include "protocol/win_config.h"

using nim::protocol::CWinConfigEx;

using namespace nim::ldap;

namespace nim::test {
namespace {

using Segment = LDAPObjectDef::RootSegment;
using Segments = std::vector<Segment>;

// An 's' segment holds literal text, an 'a' or 'A' segment an attribute name without its
// delimiters. A doubled "&" becomes a literal segment of its own and is not merged with its
// neighbours, so "cn=a&&b,o=x" yields three segments.
TEST(RootTemplate, ParsesIntoSegments) {
  const struct {
    const char* root;
    Segments segments;
  } cases[] = {
      {"", {}},
      {"ou=people,o=test", {{'s', "ou=people,o=test"}}},
      {"&a(dept)&,ou=people,o=test", {{'a', "dept"}, {'s', ",ou=people,o=test"}}},
      {"&a(site)&,&A[dept]&,o=x", {{'a', "site"}, {'s', ","}, {'A', "dept"}, {'s', ",o=x"}}},
      // Without a closing "&" the name runs to the end, delimiters and all.
      {"o=x,&adept", {{'s', "o=x,"}, {'a', "dept"}}},
      {"cn=a&&b,o=x", {{'s', "cn=a"}, {'s', "&"}, {'s', "b,o=x"}}},
      // A doubled "&" at the very end is dropped with the rest shorter than three.
      {"o=x&&", {{'s', "o=x"}}},
      {"o=x&a", {{'s', "o=x"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(LDAPObjectDef::ParseRoot(c.root), c.segments) << c.root;
}

// Defines a type with three attributes whose root depends on dept; prepend adds one more level
// built from site.
LDAPObjectDef StaffDefinition(bool prepend = false) {
  auto config = std::make_unique<CWinConfigEx>(nullptr, 2);
  config->PutString("staff", "AttrNumber", "3");
  config->PutString("staff", "Attr1", "cn");
  config->PutString("staff", "Attr2", "sn");
  config->PutString("staff", "Attr3", "dept");
  config->PutString("staff", "ClassChain", "top,person");
  config->PutString("staff", "DNAttr", "cn");
  config->PutString("staff", "Root", "&a(dept)&,ou=people,o=test");
  if (prepend) {
    config->PutString("staff", "FrSw_prependRoot", "TRUE");
    config->PutString("staff", "FrSw_prependRootAttr", "site");
    config->PutString("staff", "FrSw_prependRootName", "pbx-");
  }
  // Load returns null without AttrNumber, ClassChain or DNAttr, so those three keys must stay
  // above for this dereference. The definition is returned by value and outlives the
  // configuration.
  return *LDAPObjectDef::Load(*config, "staff");
}

TEST(BuildRootDN, FillsAttributesAndFailsWhenOneIsMissing) {
  MessageRecord messages;
  const LDAPObjectDef staff = StaffDefinition();
  // The key matches dept regardless of case, and the template turns the value into an "ou=" level.
  // The comma inside the value is escaped, or it would split the name into two levels.
  EXPECT_EQ(staff.BuildRootDN({{"DEPT", "Sales, North"}}), "ou=Sales\\, North,ou=people,o=test");
  // Writing without the level would put the entry one level too high.
  EXPECT_EQ(staff.BuildRootDN({{"cn", "x"}}), "");
  EXPECT_TRUE(messages.Contains("Couldn't find value for the root attribute dept"));
  // An empty value counts as missing.
  EXPECT_EQ(staff.BuildRootDN({{"dept", ""}}), "");

  const LDAPObjectDef prepended = StaffDefinition(true);
  // The new level goes in front of the whole root: "pbx-" plus site 7 gives ou=pbx-7.
  EXPECT_EQ(prepended.BuildRootDN({{"dept", "Sales"}, {"site", "7"}}), "ou=pbx-7,ou=Sales,ou=people,o=test");
  // A missing site only drops the prepended level, whereas a missing dept fails the whole DN.
  EXPECT_EQ(prepended.BuildRootDN({{"dept", "Sales"}}), "ou=Sales,ou=people,o=test");
}

TEST(CreateEntry, NamesTheEntryAndRefusesAnEmptyNamingValue) {
  MessageRecord messages;
  const LDAPObjectDef staff = StaffDefinition();
  // Neither Replicate nor pager is an attribute of staff. Both stay out of the entry, but only
  // pager is reported.
  auto entry = staff.CreateEntry({{"cn", "Ann"}, {"sn", "Lee"}, {"Replicate", "true"}, {"pager", "1"}},
                                 "ou=Sales,ou=people,o=test");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->GetDN(), "cn=Ann,ou=Sales,ou=people,o=test");
  EXPECT_EQ(entry->GetModifications(false), (LDAPValueMap{{"cn", "Ann"}, {"sn", "Lee"}}));
  EXPECT_TRUE(messages.Contains("Attribute not found: pager"));
  EXPECT_FALSE(messages.Contains("Attribute not found: Replicate"));
  // Passing true adds the object classes, taken from ClassChain; the map compared above for false
  // holds the mapped attributes alone.
  EXPECT_EQ(entry->GetModifications(true).at("objectclass"), "top,person");

  EXPECT_EQ(staff.CreateEntry({{"cn", ""}, {"sn", "Lee"}}, "o=test"), nullptr);
  EXPECT_TRUE(messages.Contains("Object was not created.DN attribute is empty: cn=''"));
  // Without its naming attribute an entry has no DN to be written at.
  EXPECT_EQ(staff.CreateEntry({{"sn", "Lee"}}, "o=test"), nullptr);
}

TEST(CreateEntry, EscapesTheNamingValue) {
  const LDAPObjectDef staff = StaffDefinition();
  auto entry = staff.CreateEntry({{"cn", "Lee, Ann"}}, "o=test");
  ASSERT_TRUE(entry);
  // The escaped comma keeps "Lee, Ann" a single naming value; unescaped, " Ann" would read as a
  // separate part of the DN.
  EXPECT_EQ(entry->GetDN(), "cn=Lee\\, Ann,o=test");
}

// Five class numbers of which two load: number 2 is a gap, number 5 an empty last entry, and
// "broken" lacks a key that Load needs.
std::unique_ptr<CWinConfigEx> MappingConfig() {
  auto config = std::make_unique<CWinConfigEx>(nullptr, 2);
  config->PutInt("Classes", "ClassNumber", 5);
  config->PutString("Classes", "Class1", "person");
  config->PutString("Classes", "Class2", "");
  config->PutString("Classes", "Class3", "employee");
  config->PutString("Classes", "Class4", "broken");
  config->PutString("Classes", "Class5", "");
  // The chains share top and person and differ in the third class, which lets the matching test
  // produce both a clear winner and a tie.
  const char* chains[][2] = {{"person", "top,person,organizationalPerson"}, {"employee", "top,person,inetOrgPerson"}};
  for (const auto& [type, chain] : chains) {
    config->PutString(type, "AttrNumber", "1");
    config->PutString(type, "Attr1", "cn");
    config->PutString(type, "ClassChain", chain);
    config->PutString(type, "DNAttr", "cn");
  }
  config->PutString("broken", "ClassChain", "top,device");  // no AttrNumber
  config->PutString("broken", "DNAttr", "cn");
  config->PutString("Ignored", "Attr1", "userPassword");
  // This empty key ends the ignored list, so seeAlso after it is not picked up.
  config->PutString("Ignored", "Attr2", "");
  config->PutString("Ignored", "Attr3", "seeAlso");
  return config;
}

TEST(ClassMapping, LoadsMappedTypesAndReportsAGapInTheList) {
  MessageRecord messages;
  ClassMapping mapping;
  mapping.Load(*MappingConfig());
  EXPECT_EQ(mapping.size(), 2u);
  EXPECT_NE(mapping.FindClass("EMPLOYEE"), nullptr);
  EXPECT_EQ(mapping.FindClass("broken"), nullptr);
  // Exactly one report is expected: the gap at number 2 has filled numbers after it, unlike number
  // 5.
  EXPECT_EQ(messages.Count("An entry for class number 2 is missing"), 1) << messages.All();
  EXPECT_FALSE(messages.Contains("class number 5")) << "the last number may be empty";
  EXPECT_TRUE(mapping.IsIgnored("USERPASSWORD"));
  EXPECT_FALSE(mapping.IsIgnored("seeAlso")) << "the list ends at its first empty key";

  // Each pass writes two of the three keys, leaves out the one called missing, and expects Load to
  // refuse the type.
  for (const char* missing : {"AttrNumber", "ClassChain", "DNAttr"}) {
    CWinConfigEx config(nullptr, 2);
    for (const char* key : {"AttrNumber", "ClassChain", "DNAttr"}) {
      if (std::string(key) != missing) config.PutString("person", key, key == std::string("AttrNumber") ? "1" : "top,person");
    }
    EXPECT_EQ(LDAPObjectDef::Load(config, "person"), nullptr) << "without " << missing;
  }
}

TEST(ClassMapping, MatchesTheTypeWithMostClasses) {
  MessageRecord messages;
  ClassMapping mapping;
  mapping.Load(*MappingConfig());
  std::string type;
  // All three classes are in employee's chain but only top and person are in person's, so employee
  // wins three to two.
  EXPECT_EQ(mapping.MatchClasses({"top", "person", "inetOrgPerson"}, &type)->TypeName(), "employee");
  EXPECT_EQ(type, "employee");
  EXPECT_EQ(mapping.MatchClasses({"top"}, &type), nullptr) << "one class is not enough";
  // Fewer matches is not a tie, so person loses without a message.
  EXPECT_FALSE(messages.Contains("duplicate"));

  // Both match two classes: the first in type order stays, the other is logged.
  EXPECT_EQ(mapping.MatchClasses({"TOP", "Person"}, &type)->TypeName(), "employee");
  EXPECT_TRUE(messages.Contains("The duplicate class match found person")) << messages.All();
}

TEST(VDNNativeName, RoundTripsAFullNameAndCutsOnlyBetweenCharacters) {
  // 27 three-byte characters: 81 bytes, all that the five parts hold.
  std::string name;
  for (int i = 0; i < 27; ++i) name += "\xE2\x82\xAC";
  ASSERT_EQ(name.size(), 81u);
  std::array<std::string, VDNNativeName::kParts> parts;
  VDNNativeName::SplitToParts(name, parts);
  // 81 bytes make 162 hex digits: 36 in the first part and 18 in the last, leaving 108 for the
  // three between.
  EXPECT_EQ(parts[0].size(), 36u);
  EXPECT_EQ(parts[4].size(), 18u);
  EXPECT_EQ(parts[0].substr(0, 6), "E282AC");
  VDNNativeName joined;
  // AppendPart counts parts from 1, the array from 0.
  for (int i = 0; i < VDNNativeName::kParts; ++i) joined.AppendPart(i + 1, parts[i]);
  joined.ConvertHexToUtf8();
  EXPECT_EQ(joined.Converted(), name);

  // One more character does not fit: it is left out whole.
  VDNNativeName::SplitToParts(name + "\xE2\x82\xAC", parts);
  VDNNativeName longer;
  for (int i = 0; i < VDNNativeName::kParts; ++i) longer.AppendPart(i + 1, parts[i]);
  longer.ConvertHexToUtf8();
  EXPECT_EQ(longer.Converted(), name);

  // 80 ASCII bytes then a two-byte character that would straddle the limit.
  const std::string straddling = std::string(80, 'a') + "\xC3\xA9";
  // 82 bytes in all: a plain cut at 81 would keep \xC3 without its second byte, so the cut falls
  // back to 80.
  VDNNativeName::SplitToParts(straddling, parts);
  VDNNativeName cut;
  for (int i = 0; i < VDNNativeName::kParts; ++i) cut.AppendPart(i + 1, parts[i]);
  cut.ConvertHexToUtf8();
  EXPECT_EQ(cut.Converted(), std::string(80, 'a'));

  VDNNativeName::SplitToParts("Ab", parts);
  EXPECT_EQ(parts[0], "4162");
  // parts still holds digits from the previous split, so this also checks that SplitToParts clears
  // the parts it does not need.
  for (int i = 1; i < VDNNativeName::kParts; ++i) EXPECT_EQ(parts[i], "");
}

TEST(VDNNativeName, ConversionStopsAtABlankAndKeepsTheOldTextOnBadDigits) {
  VDNNativeName name;
  // 41 and 42 are "A" and "B"; the blank ends the conversion, so 43 and 44 never become "CD".
  name.AppendPart(1, "4142 4344");
  name.ConvertHexToUtf8();
  EXPECT_EQ(name.Converted(), "AB");
  VDNNativeName bad;
  bad.AppendPart(1, "41");
  bad.ConvertHexToUtf8();
  // The digits are now 41 followed by 4G. G is no hex digit, so the second conversion fails and
  // the "A" from the first one stays.
  bad.AppendPart(2, "4G");
  bad.ConvertHexToUtf8();
  EXPECT_EQ(bad.Converted(), "A");
  // Part numbers end at five; asking for a sixth gives an empty string.
  EXPECT_EQ(bad.GetPart(6), "");
}

}  // namespace
}  // namespace nim::test

/*
 * Checks CTypeSchema against small schema files written for the purpose, and lastly against the
 * sample file. The tests follow one path: INI text is loaded into definitions, which are then
 * looked up by exact type name or matched against an entry's object classes. Much of what they pin
 * down is order and counting: where a numbered list ends, which definition wins a tie, and in what
 * order naming attributes come out.
 */
#include "type_schema.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace nim::ombrin {
namespace {

class TypeSchemaTest : public ::testing::Test {
 protected:
  // Writes the same file name each time, so a second Load in a test replaces both the file and the
  // schema. Pointers obtained from FindClass or MatchClass before it are then dangling and must be
  // fetched again.
  void Load(const std::string& text) { schema_.LoadSchema(dir_.Write("schema.ini", text)); }
  test::TempDir dir_{"ombrin-schema"};
  CTypeSchema schema_;
};

// Class3 is empty, so Class4 is never read although its section is complete; in the same way the
// empty Attr3 hides mail.
TEST_F(TypeSchemaTest, ReadsDefinitionsAndStopsListsAtTheFirstGap) {
  Load(
      "[Classes]\nClass1=Person\nClass2=Unit\nClass3=\nClass4=Ignored\n"
      "[Person]\nClassChain=top,person,inetOrgPerson\nDNAttr=cn\nAttr1=cn\nAttr2=sn\nAttr3=\nAttr4=mail\n"
      "[Unit]\nClassChain=top,organizationalUnit,\nDNAttr=ou\nRoot=1\n"
      "[Ignored]\nClassChain=top,device\nDNAttr=cn\n");
  EXPECT_EQ(schema_.TypeNames(), (std::vector<std::string>{"Person", "Unit"}));
  EXPECT_EQ(schema_.RootTypes(), (std::vector<std::string>{"Unit"}));
  const CLDAPObjDef* person = schema_.FindClass("Person");
  ASSERT_NE(person, nullptr);
  EXPECT_EQ(person->naming_attribute, "cn");
  EXPECT_EQ(person->attributes, (std::vector<std::string>{"cn", "sn"}));
  EXPECT_EQ(person->class_chain, (std::vector<std::string>{"top", "person", "inetOrgPerson"}));
  // A trailing comma leaves no empty piece.
  ASSERT_NE(schema_.FindClass("Unit"), nullptr);
  EXPECT_EQ(schema_.FindClass("Unit")->class_chain, (std::vector<std::string>{"top", "organizationalUnit"}));
  EXPECT_EQ(schema_.FindClass("person"), nullptr) << "type names match with case";
  EXPECT_EQ(schema_.FindClass("Ignored"), nullptr);
}

TEST_F(TypeSchemaTest, ClassChainPiecesAreTakenExactlyAsWritten) {
  Load(
      "[Classes]\nClass1=Tight\nClass2=Spaced\nClass3=Single\n"
      "[Tight]\nClassChain=top,person\nDNAttr=cn\n"
      "[Spaced]\nClassChain=top, person\nDNAttr=cn\n"
      "[Single]\nClassChain=person\nDNAttr=cn\n");
  ASSERT_NE(schema_.FindClass("Spaced"), nullptr);
  // The blank after the comma stays in the piece, which therefore cannot equal the object class
  // "person".
  EXPECT_EQ(schema_.FindClass("Spaced")->class_chain, (std::vector<std::string>{"top", " person"}));

  // Tight shares two classes, ignoring case. Spaced shares only top and Single only person, so
  // neither reaches the minimum of two.
  const CLDAPObjDef* match = schema_.MatchClass({"top", "Person"});
  ASSERT_NE(match, nullptr);
  EXPECT_EQ(match->name, "Tight");

  // Without the tight type, a blank-led piece and a one-class chain never apply.
  Load(
      "[Classes]\nClass1=Spaced\nClass2=Single\n"
      "[Spaced]\nClassChain=top, person\nDNAttr=cn\n"
      "[Single]\nClassChain=person\nDNAttr=cn\n");
  // Both remaining types stop at a count of one: Spaced matches just top, and the chain of Single
  // has only one piece to offer.
  EXPECT_EQ(schema_.MatchClass({"top", "person"}), nullptr);
  EXPECT_EQ(schema_.MatchClass({"person"}), nullptr);
}

TEST_F(TypeSchemaTest, EqualCountsGoToTheNameFirstInByteOrder) {
  // "b" is listed first and "B" is lower in the file, but upper case sorts first.
  Load(
      "[Classes]\nClass1=beta\nClass2=Zeta\nClass3=alpha\n"
      "[beta]\nClassChain=top,person\nDNAttr=cn\n"
      "[Zeta]\nClassChain=top,person\nDNAttr=uid\n"
      "[alpha]\nClassChain=top,person\nDNAttr=sn\n");
  const CLDAPObjDef* match = schema_.MatchClass({"TOP", "PERSON"});
  ASSERT_NE(match, nullptr);
  // All three types count two. Definitions are visited as Zeta, alpha, beta, because "Z" is a
  // lower byte than "a", and a later equal count does not replace the first.
  EXPECT_EQ(match->name, "Zeta");

  // A strictly greater count wins over the order.
  Load(
      "[Classes]\nClass1=Aa\nClass2=Zz\n"
      "[Aa]\nClassChain=top,person\nDNAttr=cn\n"
      "[Zz]\nClassChain=top,person,organizationalPerson\nDNAttr=cn\n");
  match = schema_.MatchClass({"top", "person", "organizationalPerson"});
  ASSERT_NE(match, nullptr);
  // Aa is visited first with a count of two, then Zz replaces it with three.
  EXPECT_EQ(match->name, "Zz");
}

// A definition needs both a class chain and a naming attribute. Types lacking either one stay in
// TypeNames but cannot be found, so the name list may be longer than size().
TEST_F(TypeSchemaTest, ASectionWithoutNamingAttributeIsListedButUndefined) {
  Load(
      "[Classes]\nClass1=NoName\nClass2=NoChain\nClass3=Person\n"
      "[NoName]\nClassChain=top,person\n"
      "[NoChain]\nDNAttr=cn\n"
      "[Person]\nClassChain=top,person\nDNAttr=cn\n");
  EXPECT_EQ(schema_.TypeNames(), (std::vector<std::string>{"NoName", "NoChain", "Person"}));
  EXPECT_EQ(schema_.FindClass("NoName"), nullptr);
  EXPECT_EQ(schema_.FindClass("NoChain"), nullptr);
  EXPECT_EQ(schema_.size(), 1u);
}

TEST_F(TypeSchemaTest, NamingAttributesAreDistinctWithoutRegardToCase) {
  Load(
      "[Classes]\nClass1=Person\nClass2=Station\nClass3=Unit\nClass4=Person\n"
      "[Person]\nClassChain=top,person\nDNAttr=cn\n"
      "[Station]\nClassChain=top,device\nDNAttr=CN\n"
      "[Unit]\nClassChain=top,organizationalUnit\nDNAttr=ou\n");
  EXPECT_EQ(schema_.size(), 3u) << "a type listed twice is stored once";
  std::vector<std::string> names{"OU"};
  schema_.NamingAttributes(&names);
  // Definitions are visited as Person, Station, Unit: cn is appended, CN equals it apart from
  // case, and ou equals the OU the caller passed in. Names already in the list keep their place
  // and spelling.
  EXPECT_EQ(names, (std::vector<std::string>{"OU", "cn"}));
}

TEST_F(TypeSchemaTest, LongValuesAreCutAt1024Characters) {
  // "top,person," has 11 characters, so the chain is 1100 long. It is cut to 1024 before it is
  // split, which leaves 1024 - 11 = 1013 for the last piece.
  const std::string chain = "top,person," + std::string(1100 - 11, 'x');
  Load("[Classes]\nClass1=Long\n[Long]\nClassChain=" + chain + "\nDNAttr=cn\nAttr1=" + std::string(1100, 'a') + "\n");
  const CLDAPObjDef* def = schema_.FindClass("Long");
  ASSERT_NE(def, nullptr);
  ASSERT_EQ(def->attributes.size(), 1u);
  EXPECT_EQ(def->attributes[0].size(), 1024u);
  EXPECT_EQ(def->class_chain.back().size(), 1024u - 11);
}

TEST_F(TypeSchemaTest, AMissingFileGivesAnEmptySchema) {
  // A filled schema comes first, so the checks below show that a failed load also discards the old
  // content.
  Load("[Classes]\nClass1=Person\n[Person]\nClassChain=top,person\nDNAttr=cn\n");
  ASSERT_FALSE(schema_.empty());
  schema_.LoadSchema(dir_.File("absent.ini"));
  EXPECT_TRUE(schema_.empty());
  EXPECT_TRUE(schema_.TypeNames().empty());
  EXPECT_EQ(schema_.MatchClass({"top", "person"}), nullptr);
}

TEST_F(TypeSchemaTest, TheSampleFileDescribesTheDriversClasses) {
  // OMBRIN_SAMPLES must be defined by the build as a string literal naming the samples directory.
  schema_.LoadSchema(std::string(OMBRIN_SAMPLES) + "/ombrin_schema.ini");
  const CLDAPObjDef* person = schema_.MatchClass({"top", "person", "organizationalPerson", "inetOrgPerson"});
  ASSERT_NE(person, nullptr);
  EXPECT_EQ(person->name, "Person");
  const CLDAPObjDef* station = schema_.MatchClass({"top", "device", "korvathStation"});
  ASSERT_NE(station, nullptr);
  EXPECT_EQ(station->name, "Station");
  std::vector<std::string> names;
  schema_.NamingAttributes(&names);
  // The order follows the byte order of the type names that own these attributes, so renaming a
  // type in the sample can change it.
  EXPECT_EQ(names, (std::vector<std::string>{"cn", "gwou", "ou", "korvVectorNumber"}));
}

}  // namespace
}  // namespace nim::ombrin

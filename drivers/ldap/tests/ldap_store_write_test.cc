/*
 * Tests the writes, deletes, reads and access tests of LDAPStore against a real slapd. Entries are
 * built from a class definition, a DN and values, passed to the store, and the outcome is then
 * checked through ldapsearch, independently of the store. The slapd is shared by the whole suite
 * and its entries stay from test to test, so tests use names of their own or clean up. Two
 * accounts take part: the driver's, which the access rules do not hold back, and a writer, whom
 * they keep from certain subtrees.
 */
#include <gtest/gtest.h>

#include "client/ldap_result_code.h"
#include "client/ldap_store.h"
#include "ldap_test_support.h"

using nim::protocol::CContext;
using nim::protocol::DS_ALREADY_EXISTS;
using nim::protocol::DS_FAILURE;
using nim::protocol::DS_INDETERMINATE;
using nim::protocol::DS_SUCCESS;

using namespace nim::ldap;

namespace nim::test {
namespace {

const char* const kWriter = "cn=writer,o=test";
const char* const kWriterPassword = "writerpw";

// slapd applies the first rule whose target matches, so the narrow subtrees must stand before the
// rule for everything else; placed last, they would never be reached. Passwords can be used to
// bind but not be read.
Slapd::Options WithAcls() {
  Slapd::Options options = DirectoryOptions();
  options.acls = {
      "access to attrs=userPassword by anonymous auth by * none",
      "access to dn.subtree=\"ou=locked,o=test\" by * read",
      // The writer may make entries here, but not remove them.
      std::string("access to dn.subtree=\"ou=addonly,o=test\" by dn.exact=\"") + kWriter + "\" =arscx by * read",
      std::string("access to * by dn.exact=\"") + kWriter + "\" write by * read",
  };
  return options;
}

// The slapd belongs to the suite, while the store, the message record and the definitions are made
// new for each test. A test may therefore replace store_ without affecting the next.
class StoreWriteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Started once for the suite, with the writer's account, one entry in the read-only part and
    // the empty ou=addonly.
    slapd_ = new Slapd(WithAcls());
    slapd_->Add(std::string("dn: ") + kWriter + "\nobjectClass: person\ncn: writer\nsn: writer\nuserPassword: " +
                kWriterPassword +
                "\n\n"
                "dn: ou=locked,o=test\nobjectClass: organizationalUnit\nou: locked\n\n"
                "dn: cn=kept,ou=locked,o=test\nobjectClass: person\ncn: kept\nsn: kept\n\n"
                "dn: ou=addonly,o=test\nobjectClass: organizationalUnit\nou: addonly\n");
  }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }
  void SetUp() override {
    store_ = ConnectedStore(*slapd_, slapd_->port());
    // The blanks after the commas are intended: station_ has its chain without them, and both
    // forms have to work.
    person_.SetClassChain("top, person, organizationalPerson, inetOrgPerson");
    person_.SetDNAttr("cn");
    station_.SetClassChain("top,person,organizationalPerson,inetOrgPerson,korvathStation");
    station_.SetDNAttr("cn");
    plain_.SetClassChain("top,person");
    plain_.SetDNAttr("cn");
  }
  // Builds an entry that refers to the definition given, so the definition must outlive it. Empty
  // values are passed on as they are; what becomes of them is decided by the write.
  LDAPEntry Entry(const LDAPObjectDef& def, const std::string& dn,
                  std::initializer_list<std::pair<const char*, const char*>> values) {
    LDAPEntry entry(&def);
    entry.SetDN(dn);
    for (const auto& [name, value] : values) entry.AddValue(name, value);
    return entry;
  }
  std::string Read(const std::string& dn) { return slapd_->Search(dn, "(objectClass=*)", "base"); }
  // ldapsearch also prints why nothing came back; only an entry starts with "dn: ".
  bool Has(const std::string& dn) { return Read(dn).find("dn: ") != std::string::npos; }

  static Slapd* slapd_;
  MessageRecord messages_;
  std::unique_ptr<LDAPStore> store_;
  LDAPObjectDef person_{"user"};
  LDAPObjectDef station_{"station"};
  LDAPObjectDef plain_{"plain"};
};
Slapd* StoreWriteTest::slapd_ = nullptr;

TEST_F(StoreWriteTest, AddCreatesMissingParentsThenRefusesADuplicate) {
  // Neither ou=a nor ou=b exists, so the add has to create both, the upper one first. The empty
  // mail must not be sent, as it would leave the entry with a value nobody gave.
  LDAPEntry entry = Entry(person_, "cn=u1,ou=a,ou=b,o=test", {{"cn", "u1"}, {"sn", "One"}, {"mail", ""}});
  CContext context;
  ASSERT_EQ(DS_SUCCESS, store_->Execute(&entry, LDAPStore::kAdd, context)) << messages_.All();
  EXPECT_NE(std::string::npos, Read("ou=b,o=test").find("objectClass: organizationalUnit"));
  EXPECT_NE(std::string::npos, Read("ou=a,ou=b,o=test").find("objectClass: organizationalUnit"));
  const std::string added = Read("cn=u1,ou=a,ou=b,o=test");
  for (const char* line : {"objectClass: top", "objectClass: person", "objectClass: organizationalPerson",
                           "objectClass: inetOrgPerson", "sn: One"}) {
    EXPECT_NE(std::string::npos, added.find(line)) << line << "\n" << added;
  }
  EXPECT_EQ(std::string::npos, added.find("mail:")) << "an empty value is no value";

  CContext again;
  // The same entry again: an existing one gets its own result and not the general DS_FAILURE, so a
  // caller can tell the two apart.
  EXPECT_EQ(DS_ALREADY_EXISTS, store_->Execute(&entry, LDAPStore::kAdd, again));
  EXPECT_EQ("LDAP", again.Get("DSMErrType"));
  EXPECT_EQ("Gateway DSM cannot add the object: Object cn=u1,ou=a,ou=b,o=test already exists ",
            again.Get("_message"));

  // Without any values there is nothing to write. The add must fail before it reaches the
  // directory, which the last check of this test confirms.
  LDAPEntry empty = Entry(person_, "cn=u2,ou=a,ou=b,o=test", {});
  CContext none;
  EXPECT_EQ(DS_FAILURE, store_->Execute(&empty, LDAPStore::kAdd, none));
  EXPECT_EQ("LDAP", none.Get("DSMErrType"));
  EXPECT_EQ("No attributes were defined - operation failed", none.Get("_message"));
  EXPECT_TRUE(messages_.Contains("No attributes were defined - operation failed [_AddObject()]"));
  EXPECT_FALSE(Has("cn=u2,ou=a,ou=b,o=test"));
}

TEST_F(StoreWriteTest, AddKeepsABlankOnlyWhereTheSchemaRequiresAValue) {
  // sn is required by person: an empty sn is written as one blank.
  LDAPEntry entry = Entry(person_, "cn=blank,o=test", {{"cn", "blank"}, {"sn", ""}, {"description", ""}});
  CContext context;
  ASSERT_EQ(DS_SUCCESS, store_->_AddObject(&entry, context)) << messages_.All();
  const std::string added = Read("cn=blank,o=test");
  // ldapsearch prints a value that starts with a blank in base64, so a single blank appears as
  // "sn:: IA==". description is optional, and its empty value is left out altogether.
  EXPECT_NE(std::string::npos, added.find("sn:: IA==")) << added;
  EXPECT_EQ(std::string::npos, added.find("description:")) << added;
}

TEST_F(StoreWriteTest, ParentsAreFoundWithTheDnParser) {
  // The classes of created levels follow their naming attribute; an escaped
  // comma stays inside its value.
  EXPECT_TRUE(store_->CreateEntryPath("gwou=g1,dc=d1,o=test"));
  EXPECT_NE(std::string::npos, Read("dc=d1,o=test").find("objectClass: domain"));
  EXPECT_NE(std::string::npos, Read("gwou=g1,dc=d1,o=test").find("objectClass: gwou"));

  // Blanks around the equals signs and commas are not part of the names, and the escaped commas do
  // not split them. Cutting at every comma would see a level " East" that does not exist.
  LDAPEntry entry = Entry(person_, "cn = Smith\\, John , ou = Sales\\, East , o=test", {{"sn", "Smith"}});
  CContext context;
  ASSERT_EQ(DS_SUCCESS, store_->_AddObject(&entry, context)) << messages_.All();
  // The attribute holds the plain value "Sales, East"; the backslash belongs to the written DN
  // only.
  EXPECT_NE(std::string::npos, Read("ou=Sales\\, East,o=test").find("ou: Sales, East"));
  EXPECT_TRUE(Has("cn=Smith\\, John,ou=Sales\\, East,o=test"));
  // o=nowhere lies outside the suffix o=test, so no level of this path can be created, and the
  // call must say so.
  EXPECT_FALSE(store_->CreateEntryPath("ou=x,o=nowhere"));
}

TEST_F(StoreWriteTest, ModifyFormsTreatNamingAttributeClassesAndRemovals) {
  // The entry carries a class and a value, korvathStation and korvid, that person_ does not know,
  // so that the two forms of modify can be told apart by what they leave.
  slapd_->Add(
      "dn: cn=m1,o=test\nobjectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\n"
      "objectClass: inetOrgPerson\nobjectClass: korvathStation\ncn: m1\nsn: One\ndescription: old\n"
      "korvid: 17\n");
  // Strict: object classes stay as they are; the naming attribute is never replaced.
  store_ = ConnectedStore(*slapd_, slapd_->port(), "STRICT");
  // cn is given a different value on purpose. It names the entry, and replacing it in a modify
  // would contradict the DN, so it has to be left out while sn is still changed. Emptying the
  // absent telephoneNumber must not make the modify fail.
  LDAPEntry strict = Entry(station_, "cn=m1,o=test", {{"cn", "renamed"}, {"sn", "Two"}, {"telephoneNumber", ""}});
  CContext context;
  ASSERT_EQ(DS_SUCCESS, store_->Execute(&strict, LDAPStore::kModify, context)) << messages_.All();
  std::string now = Read("cn=m1,o=test");
  EXPECT_NE(std::string::npos, now.find("sn: Two"));
  EXPECT_NE(std::string::npos, now.find("objectClass: korvathStation"));
  EXPECT_EQ(std::string::npos, now.find("renamed"));

  // Normal: the class chain replaces the classes; emptied attributes are
  // removed, a required one keeps a blank.
  store_ = ConnectedStore(*slapd_, slapd_->port(), "normal");
  // The chain of person_ ends at inetOrgPerson, so replacing the classes drops korvathStation. Of
  // the three emptied values description and korvid go, while sn is required and becomes one
  // blank.
  LDAPEntry normal = Entry(person_, "cn=m1,o=test", {{"description", ""}, {"korvid", ""}, {"sn", ""}});
  ASSERT_EQ(DS_SUCCESS, store_->Execute(&normal, LDAPStore::kModify, context))
      << messages_.All() << context.PrintString();
  now = Read("cn=m1,o=test");
  EXPECT_EQ(std::string::npos, now.find("korvathStation")) << now;
  EXPECT_EQ(std::string::npos, now.find("description")) << now;
  EXPECT_EQ(std::string::npos, now.find("korvid")) << now;
  EXPECT_NE(std::string::npos, now.find("sn:: IA==")) << now;

  // Attribute names are compared without regard to case, so "CN" is still the naming attribute.
  // Once it is left out nothing remains to be written, and that counts as a failure.
  LDAPEntry only_name = Entry(person_, "cn=m1,o=test", {{"CN", "m1"}});
  EXPECT_EQ(DS_FAILURE, store_->Execute(&only_name, LDAPStore::kModify, context));
  EXPECT_TRUE(messages_.Contains("No attribute data available!"));
}

TEST_F(StoreWriteTest, ModifyOfAnOrganisationalUnitIsSkippedAndLogged) {
  slapd_->Add("dn: ou=unit,o=test\nobjectClass: organizationalUnit\nou: unit\n");
  // The second spelling differs in case and in blanks, so the unit must be recognised from the
  // parsed DN and not from the start of the text.
  for (const char* dn : {"ou=unit,o=test", "OU = unit,o=test"}) {
    messages_.Clear();
    LDAPEntry entry = Entry(person_, dn, {{"description", "changed"}});
    CContext context;
    // A skip is answered with success, so the message and the unchanged entry are what show that
    // nothing was written.
    EXPECT_EQ(DS_SUCCESS, store_->_ModifyObject(&entry, context));
    EXPECT_TRUE(messages_.Contains("skipped")) << dn << "\n" << messages_.All();
  }
  EXPECT_EQ(std::string::npos, Read("ou=unit,o=test").find("changed"));
}

TEST_F(StoreWriteTest, DeletesReportWhatHappened) {
  // Two like trees, three levels deep, one for each way of deleting. LDAP refuses to delete an
  // entry that still has children, so a removal has to work from the leaves up.
  slapd_->Add(
      "dn: ou=tree,o=test\nobjectClass: organizationalUnit\nou: tree\n\n"
      "dn: ou=mid,ou=tree,o=test\nobjectClass: organizationalUnit\nou: mid\n\n"
      "dn: cn=leaf,ou=mid,ou=tree,o=test\nobjectClass: person\ncn: leaf\nsn: leaf\n\n"
      "dn: ou=tree2,o=test\nobjectClass: organizationalUnit\nou: tree2\n\n"
      "dn: ou=mid,ou=tree2,o=test\nobjectClass: organizationalUnit\nou: mid\n\n"
      "dn: cn=leaf,ou=mid,ou=tree2,o=test\nobjectClass: person\ncn: leaf\nsn: leaf\n");
  EXPECT_TRUE(store_->DeleteTree("ou=tree,o=test"));
  EXPECT_FALSE(Has("ou=tree,o=test"));
  // DeleteTree and Execute answer differently for a missing entry: DeleteTree returns false, while
  // the kDelete further down returns DS_SUCCESS, since the wanted state is already there.
  EXPECT_FALSE(store_->DeleteTree("ou=tree,o=test")) << "nothing to remove is not a removal";

  LDAPEntry subtree = Entry(person_, "ou=tree2,o=test", {});
  CContext context;
  EXPECT_EQ(DS_SUCCESS, store_->Execute(&subtree, LDAPStore::kDelete, context));
  EXPECT_FALSE(Has("ou=tree2,o=test"));
  EXPECT_EQ(DS_SUCCESS, store_->Execute(&subtree, LDAPStore::kDelete, context)) << "a missing entry is deleted";

  // An empty DN must be refused before any delete is sent; the type DSM, unlike LDAP, marks an
  // error found on this side.
  LDAPEntry no_dn = Entry(person_, "", {});
  EXPECT_EQ(DS_FAILURE, store_->Execute(&no_dn, LDAPStore::kDelete, context));
  EXPECT_EQ("DSM", context.Get("DSMErrType"));
  EXPECT_EQ("An attempt to delete the object with empty DN.", context.Get("_message"));

  // The access rules keep ou=locked from the writer: its removal fails and says so.
  LDAPStore writer(*store_, kWriter, kWriterPassword);
  LDAPEntry locked = Entry(person_, "ou=locked,o=test", {});
  CContext refused;
  EXPECT_EQ(DS_FAILURE, writer.Execute(&locked, LDAPStore::kDelete, refused));
  // Deleting one entry reports a refusal as -1, in contrast to the 0 of a delete that worked.
  EXPECT_EQ(-1, writer.DeleteByDN("cn=kept,ou=locked,o=test"));
  EXPECT_TRUE(Has("cn=kept,ou=locked,o=test"));
  EXPECT_TRUE(messages_.Contains("Delete failed: Insufficient access")) << messages_.All();
}

TEST_F(StoreWriteTest, ReadEntryAndAccessTests) {
  slapd_->Add("dn: cn=r1,o=test\nobjectClass: person\ncn: r1\nsn: Reader\n");
  std::vector<std::string> classes, names, values;
  ASSERT_TRUE(store_->ReadEntry("cn=r1,o=test", classes, names, values));
  EXPECT_EQ((std::vector<std::string>{"person"}), classes);
  // names and values run in parallel: the value of an attribute stands at the same position as its
  // name. The sizes are checked first because the index below relies on it.
  ASSERT_EQ(names.size(), values.size());
  const auto sn = std::find(names.begin(), names.end(), "sn");
  ASSERT_NE(names.end(), sn);
  EXPECT_EQ("Reader", values[sn - names.begin()]);
  EXPECT_FALSE(store_->ReadEntry("cn=none,o=test", classes, names, values));

  LDAPStore writer(*store_, kWriter, kWriterPassword);
  LDAPEntry probe = Entry(person_, "cn=probe,o=test", {{"sn", "p"}});
  CContext context;
  // The second argument is the kind of change tested: 1 for an add, 2 for a modify, 3 for a
  // delete. The add is tried out with a real entry, which has to be gone again afterwards.
  EXPECT_TRUE(writer.TestAccess(&probe, 1, context));
  EXPECT_FALSE(Has("cn=probe,o=test")) << "the access test removes its entry again";
  LDAPEntry locked = Entry(person_, "cn=probe,ou=locked,o=test", {{"sn", "p"}});
  EXPECT_FALSE(writer.TestAccess(&locked, 1, context));
  // cn=kept is a plain person, so plain_ is used: its chain does not ask for classes that the
  // entry lacks, and a refusal comes from the access rules.
  LDAPEntry kept = Entry(plain_, "cn=kept,ou=locked,o=test", {{"sn", "x"}});
  EXPECT_FALSE(writer.TestAccess(&kept, 2, context));
  EXPECT_TRUE(store_->TestAccess(&kept, 3, context));
  // 4 is no known kind, and even the driver's account is refused for it.
  EXPECT_FALSE(store_->TestAccess(&kept, 4, context));
}

// A user let make entries he may not remove: the add's test entry goes
// through the driver's own account, so that the user's own add finds the
// place free; where nothing can remove it, the change is refused.
TEST_F(StoreWriteTest, AnAddTestEntryTheUserMayNotRemoveIsRemovedByTheDriver) {
  const std::string dn = "cn=probe,ou=addonly,o=test";
  LDAPStore writer(*store_, kWriter, kWriterPassword);
  LDAPEntry probe = Entry(person_, dn, {{"sn", "p"}});
  CContext removed;
  // The fourth argument is the store to fall back on when the user's own account cannot remove the
  // test entry. Here the writer may add but not delete, so the driver's store does it.
  EXPECT_TRUE(writer.TestAccess(&probe, 1, removed, store_.get())) << messages_.All();
  EXPECT_FALSE(Has(dn)) << "the driver's account removes the test's entry";

  CContext left;
  // The same test without a second store. The add itself works, but the entry stays, and the
  // user's real add would then meet a duplicate; so the answer is no, with the reason in the
  // context.
  EXPECT_FALSE(writer.TestAccess(&probe, 1, left));
  EXPECT_EQ("Access test entry " + dn + " could not be removed again; the change is not passed on",
            left.Get("_message"));
  EXPECT_TRUE(Has(dn));
  // The slapd is shared, so the entry left behind is removed here through the driver's account.
  EXPECT_EQ(0, store_->DeleteByDN(dn));
}

// The entry built from a change carries only what the change names (here
// one of a person's three numbers): testing whether the user may make it
// must leave every value where it was, whatever the answer.
TEST_F(StoreWriteTest, AnAccessTestChangesNothingInTheDirectory) {
  slapd_->Add("dn: cn=tri,o=test\nobjectClass: inetOrgPerson\ncn: tri\nsn: Nums\n"
              "telephoneNumber: 5621\ntelephoneNumber: 5622\ntelephoneNumber: 5623\n");
  // The whole entry as text is the reference, so a change to any of its values or classes shows
  // up.
  const std::string before = Read("cn=tri,o=test");
  LDAPStore writer(*store_, kWriter, kWriterPassword);
  struct Case {
    const char* what;
    LDAPStore* store;
    LDAPEntry entry;
    int kind;
    bool allowed;
  };
  // The cases name just 5623, one of the three numbers. If the test of a modify really replaced
  // the attribute, 5621 and 5622 would be lost; if the test of a removal really deleted, the entry
  // would be gone.
  Case cases[] = {
      {"a modify the writer may make", &writer, Entry(person_, "cn=tri,o=test", {{"telephoneNumber", "5623"}}), 2,
       true},
      {"a removal of an entry still there", &writer, Entry(person_, "cn=tri,o=test", {{"telephoneNumber", "5623"}}),
       3, true},
      {"an add of an entry that is there", &writer, Entry(person_, "cn=tri,o=test", {{"sn", "Nums"}}), 1, false},
      {"a modify in a part the writer may only read", &writer,
       Entry(plain_, "cn=kept,ou=locked,o=test", {{"sn", "changed"}}), 2, false},
      {"a modify of an entry the directory does not hold", &writer,
       Entry(person_, "cn=nobody,o=test", {{"telephoneNumber", "5623"}}), 2, false},
      {"a modify that names a value the entry lacks", &writer,
       Entry(person_, "cn=tri,o=test", {{"mail", "tri@example.org"}}), 2, true},
  };
  for (Case& c : cases) {
    CContext context;
    EXPECT_EQ(c.allowed, c.store->TestAccess(&c.entry, c.kind, context)) << c.what << "\n" << messages_.All();
    // Checked after each case and not once at the end, so that a failure names the case that
    // changed the entry.
    EXPECT_EQ(before, Read("cn=tri,o=test")) << c.what;
  }
  // Two of the cases aim at other entries, which the comparison above does not cover: one must
  // keep its value, and the other must not have come into being.
  EXPECT_NE(std::string::npos, Read("cn=kept,ou=locked,o=test").find("sn: kept"));
  EXPECT_FALSE(Has("cn=nobody,o=test"));
}

TEST_F(StoreWriteTest, TheSchemaHoldsCallVectorsAndStationData) {
  // A vector entry with its binary step value, as the call-vector store writes it.
  slapd_->Add(
      "dn: ou=vectors,o=test\nobjectClass: organizationalUnit\nou: vectors\n\n"
      "dn: korvVectorNumber=12,ou=vectors,o=test\nobjectClass: korvathvectorcall\nobjectClass: top\n"
      "korvVectorNumber: 12\nkorvVectorName: night\nkorvVectorSteps:: AAAAAf8=\n");
  std::vector<std::string> classes, names, values;
  ASSERT_TRUE(store_->ReadEntry("korvVectorNumber=12,ou=vectors,o=test", classes, names, values));
  EXPECT_EQ((std::vector<std::string>{"korvathvectorcall", "top"}), classes);
  const auto steps = std::find(names.begin(), names.end(), "korvVectorSteps");
  ASSERT_NE(names.end(), steps);
  // The length is given because the value starts with zero bytes; without it the string would end
  // at the first one and be empty. It shows that ReadEntry returns binary values at full length.
  EXPECT_EQ(std::string("\0\0\0\1\xff", 5), values[steps - names.begin()]);

  // slapd refuses attributes that the classes of an entry do not allow, so a successful add shows
  // that the loaded schema knows these and accepts them for the station_ chain.
  LDAPEntry station = Entry(station_, "cn=s1,o=test",
                            {{"sn", "s"}, {"korvid", "4711"}, {"korvVDNNativeName1", "414243"}, {"korvskill", "y"}});
  CContext context;
  EXPECT_EQ(DS_SUCCESS, store_->_AddObject(&station, context)) << messages_.All();
}

TEST_F(StoreWriteTest, OperationsNeedAConnectionAndAKnownKind) {
  // Made without a connection. Execute has to notice this itself and describe it in the context,
  // before it tries to reach a server.
  LDAPStore unconnected;
  LDAPEntry entry = Entry(person_, "cn=x,o=test", {{"sn", "x"}});
  CContext context;
  EXPECT_EQ(DS_FAILURE, unconnected.Execute(&entry, LDAPStore::kAdd, context));
  EXPECT_EQ("DSM", context.Get("DSMErrType"));
  EXPECT_EQ("Attempt to perform operation in disconnected state failed.", context.Get("_message"));
  // This store is connected, so the result comes from the unknown operation 9 alone: it is neither
  // a success nor a failure.
  EXPECT_EQ(DS_INDETERMINATE, store_->Execute(&entry, 9, context));
}

}  // namespace
}  // namespace nim::test

/*
 * Drives a document against a sample directory server and checks what the tree, the list, the
 * prompter and the result chooser hold afterwards. BrowserFixture attaches in-memory controls
 * before Start; a test then connects and issues commands directly on the document. The recording
 * connector logs the searches, so tests can count them and inspect the base, scope and filter that
 * were sent. DNs built from tree items have a space after each comma, while those in the list keep
 * the server's spelling, so the two forms must not be compared as plain strings.
 */
#include <gtest/gtest.h>

#include "doc_test_support.h"
#include "ldap_doc.h"
#include "recording_prompter.h"
#include "sample_directory.h"
#include "search_filter.h"
#include "support/temp_dir.h"

namespace nim::ombrin {
namespace {

// A document with in-memory controls, connected to the sample directory
// through a recording connector.
class BrowserFixture {
 public:
  // The INI file is written while doc_ is being initialised, so its path can be passed straight to
  // the document. With with_schema false the file has no SchemaDefFile key and the document gets
  // no class definitions.
  explicit BrowserFixture(int reader_size_limit = 0, bool with_schema = true)
      : slapd_(test::StartSampleDirectory(reader_size_limit)),
        doc_(prompter_, connector_,
             dir_.Write("Ombrin.INI",
                        std::string("[ListImages]\nClass1Type=organizationalUnit\nClass1Image=3\nClass2Type=device\n"
                                    "Class2Image=4\n") +
                            (with_schema ? "[General]\nSchemaDefFile=" + std::string(OMBRIN_SAMPLES) + "/ombrin_schema.ini\n" : ""))) {
    doc_.SetControls(&tree_, &list_);
    doc_.SetResultChooser(&chooser_);
    doc_.Start();
  }

  // Starts from a fresh SessionSettings, so the base is the default o=nimbrel and SSL is off; only
  // the port, user and password are set here.
  bool Connect(const std::string& user = "cn=admin,o=nimbrel", const std::string& password = "secret") {
    SessionSettings session;
    session.port = slapd_->port();
    session.user = user;
    session.password = password;
    return doc_.Connect(SessionForm(session));
  }

  std::vector<std::string> ChildTexts(TreeItem item) const {
    std::vector<std::string> texts;
    for (TreeItem child : tree_.Children(item)) texts.push_back(tree_.Text(child));
    return texts;
  }
  std::vector<std::string> ListTexts() const {
    std::vector<std::string> texts;
    for (const auto& item : list_.items()) texts.push_back(item.text);
    return texts;
  }
  // Tests take this count before a command and use it afterwards as an index, to reach the first
  // search that command made.
  size_t Searches() const { return connector_.searches->size(); }

  // Answers the result dialog in code. With pick at -1, or beyond the offered list, it declines
  // like a cancelled dialog; otherwise it returns the DN at that index. The offer is recorded in
  // both cases.
  class RecordingChooser : public SearchResultChooser {
   public:
    bool Choose(const std::vector<std::string>& dns, int count, std::string* chosen) override {
      offered = dns;
      shown_count = count;
      ++calls;
      if (pick < 0 || pick >= static_cast<int>(dns.size())) return false;
      *chosen = dns[pick];
      return true;
    }
    std::vector<std::string> offered;
    int shown_count = -1;
    int calls = 0;
    int pick = -1;
  };

  // The order of these members matters: doc_ comes last, so it is built after the directory,
  // prompter and connector it is given, and destroyed before the controls and the server it works
  // with.
  std::unique_ptr<nim::test::Slapd> slapd_;
  nim::test::TempDir dir_{"ombrin-tree"};
  test::RecordingPrompter prompter_;
  test::RecordingConnector connector_;
  MemoryTreeControl tree_;
  MemoryListControl list_;
  RecordingChooser chooser_;
  CLDAPDoc doc_;
};

TEST(OmbrinDirectoryTreeTest, ShowsContainersWithChildrenAndListsTheBase) {
  BrowserFixture f;
  ASSERT_TRUE(f.Connect()) << ::testing::PrintToString(f.prompter_.messages);
  EXPECT_TRUE(f.prompter_.messages.empty()) << ::testing::PrintToString(f.prompter_.messages);

  const TreeItem root = f.tree_.Root();
  EXPECT_EQ(f.tree_.Text(root), "o=nimbrel");
  EXPECT_EQ(f.tree_.Image(root), kImageFolder);
  EXPECT_EQ(f.tree_.Selected(), root);
  EXPECT_TRUE(f.tree_.IsExpanded(root));
  // Sorted without regard to case; ou=empty and the leaves are gone. The
  // library's parser writes attribute types in lower case.
  EXPECT_EQ(f.ChildTexts(root), (std::vector<std::string>{"ou=deep", "ou=numbers", "ou=people", "ou=Stations"}));
  const TreeItem people = f.tree_.Find({"o=nimbrel", "ou=people"});
  const TreeItem stations = f.tree_.Find({"o=nimbrel", "ou=Stations"});
  EXPECT_EQ(f.tree_.Image(people), 3) << "an ou entry takes its class image";
  EXPECT_EQ(f.tree_.Image(stations), 3) << "Ou= is an ou entry too";
  EXPECT_EQ(f.ChildTexts(people), (std::vector<std::string>{"cn=Ann Lee", "cn=Bo Park"}))
      << "one level ahead of what is open";
  EXPECT_EQ(f.tree_.Image(f.tree_.Find({"o=nimbrel", "ou=people", "cn=Ann Lee"})), kImageBlueBall);
  // The DN is put together from the item texts up to the root, joined by a comma and a space.
  EXPECT_EQ(f.doc_.ItemDN(f.tree_.Find({"o=nimbrel", "ou=people", "cn=Ann Lee"})),
            "cn=Ann Lee, ou=people, o=nimbrel");

  // The list: every entry below the base in server order, asked for objectclass only.
  std::vector<LdapEntry> server_order;
  ASSERT_EQ(f.doc_.connection()->Search("o=nimbrel", SearchScope::kOneLevel, "(objectclass=*)", {"objectclass"},
                                        false, &server_order),
            0);
  // The list holds all 7 entries below the base, while the tree root has only 4 children: ou=empty
  // and the leaves appear in the list alone.
  ASSERT_EQ(f.list_.items().size(), 7u);
  for (size_t i = 0; i < server_order.size(); ++i) {
    const MemoryListControl::Item& item = f.list_.items()[i];
    EXPECT_EQ(item.dn, server_order[i].dn);
    // The sample spells one container "Ou=", so both spellings must count as ou entries here.
    const bool ou = item.dn.rfind("ou=", 0) == 0 || item.dn.rfind("Ou=", 0) == 0;
    EXPECT_EQ(item.image, ou ? 3 : kImageBlueBall) << item.dn;
    if (item.dn == "Ou=Stations,o=nimbrel") {
      EXPECT_EQ(item.text, "Stations");
    }
    if (item.dn == "cn=leaf-a,o=nimbrel") {
      EXPECT_EQ(item.text, "leaf-a");
    }
  }
  EXPECT_EQ(f.list_.Selected(), 0);
  const test::SearchCall& listing = f.connector_.searches->back();
  EXPECT_EQ(listing.base, "o=nimbrel");
  EXPECT_EQ(listing.scope, SearchScope::kOneLevel);
  EXPECT_EQ(listing.attributes, (std::vector<std::string>{"objectclass"}));

  // A cn= entry gets the blue ball whatever its classes (device maps to 4).
  f.tree_.Select(stations);
  // An empty DN lists the container selected in the tree, here ou=Stations.
  f.doc_.ListEntries("");
  EXPECT_EQ(f.ListTexts(), (std::vector<std::string>{"4101", "4102"}));
  EXPECT_EQ(f.list_.items()[0].image, kImageBlueBall);
  EXPECT_EQ(f.list_.items()[0].dn.rfind("cn=4101,", 0), 0u);
  // The fixture's INI file maps device to image 4. It has no line for person, which therefore
  // gives 0.
  EXPECT_EQ(f.doc_.ClassImage({"top", "device"}), 4);
  EXPECT_EQ(f.doc_.ClassImage({"person"}), 0);

  // An existing container without entries gives an empty list and no message. A base that does not
  // exist gives the placeholder row and one error.
  f.doc_.ListEntries("ou=empty,o=nimbrel");
  EXPECT_EQ(f.ListTexts(), (std::vector<std::string>{}));
  f.doc_.ListEntries("ou=absent,o=nimbrel");
  EXPECT_EQ(f.ListTexts(), (std::vector<std::string>{"No entries found"}));
  EXPECT_EQ(f.prompter_.messages.size(), 1u);
  EXPECT_EQ(f.prompter_.messages.back().rfind("E:No such object", 0), 0u) << f.prompter_.messages.back();
}

// After connecting, ou=people already shows both children, though nobody has looked below them.
// The first expansion makes 2 searches, one per child, and then drops cn=Bo Park because nothing
// was found under it.
TEST(OmbrinDirectoryTreeTest, TheFirstExpansionReadsOneLevelBelowEachChildOnce) {
  BrowserFixture f;
  ASSERT_TRUE(f.Connect());
  // Connecting: the base, one level below each of its 7 entries, and the list.
  EXPECT_EQ(f.Searches(), 1u + 7u + 1u);
  const TreeItem people = f.tree_.Find({"o=nimbrel", "ou=people"});

  const size_t before = f.Searches();
  f.doc_.ExpandItem(people);
  ASSERT_EQ(f.Searches(), before + 2);
  EXPECT_EQ((*f.connector_.searches)[before].base, "cn=Ann Lee, ou=people, o=nimbrel");
  EXPECT_EQ((*f.connector_.searches)[before + 1].base, "cn=Bo Park, ou=people, o=nimbrel");
  EXPECT_EQ(f.ChildTexts(people), (std::vector<std::string>{"cn=Ann Lee"})) << "a child without children goes";
  EXPECT_TRUE(f.tree_.IsExpanded(people));

  f.doc_.ExpandItem(people);
  EXPECT_EQ(f.Searches(), before + 2) << "a second expansion reads nothing";
}

// A leaf has no tree item, so going to an entry selects its parent in the tree and the entry
// itself in the list. A DN outside the base ends at the root.
TEST(OmbrinDirectoryTreeTest, GoToEntryWalksDownToTheEntry) {
  BrowserFixture f;
  ASSERT_TRUE(f.Connect());
  f.doc_.GoToEntry("cn=target,ou=level3,ou=level2,ou=deep,o=nimbrel");
  const TreeItem level3 = f.tree_.Find({"o=nimbrel", "ou=deep", "ou=level2", "ou=level3"});
  ASSERT_NE(level3, kNoItem);
  EXPECT_EQ(f.tree_.Selected(), level3);
  EXPECT_TRUE(f.tree_.IsExpanded(f.tree_.Find({"o=nimbrel", "ou=deep"})));
  EXPECT_EQ(f.ListTexts(), (std::vector<std::string>{"target"}));
  EXPECT_EQ(f.list_.Selected(), 0);
  EXPECT_TRUE(f.list_.focused());

  // An entry of the list selected in the tree's current container.
  f.doc_.GoToEntry("cn=Bo Park,ou=people,o=nimbrel");
  EXPECT_EQ(f.tree_.Selected(), f.tree_.Find({"o=nimbrel", "ou=people"}));
  EXPECT_EQ(f.ListTexts(), (std::vector<std::string>{"Ann Lee", "Bo Park"}));
  // Bo Park is the second row of ou=people, hence index 1.
  EXPECT_EQ(f.list_.Selected(), 1);

  f.doc_.GoToEntry("cn=x,ou=a,o=elsewhere");
  EXPECT_EQ(f.tree_.Selected(), f.tree_.Root());
}

// Binds as the reader account with a limit of 3 entries. The partial result must still be used:
// the list shows the 3 entries received and the tree root keeps children.
TEST(OmbrinDirectoryTreeTest, ASizeLimitShowsItsMessageAndKeepsTheEntriesReceived) {
  BrowserFixture f(3);
  ASSERT_TRUE(f.Connect(test::kReaderDn, test::kReaderPassword));
  ASSERT_FALSE(f.prompter_.messages.empty());
  EXPECT_EQ(f.prompter_.messages[0].rfind("E:Size limit exceeded", 0), 0u) << f.prompter_.messages[0];
  EXPECT_EQ(f.list_.Count(), 3);
  EXPECT_NE(f.ListTexts()[0], "No entries found");
  EXPECT_FALSE(f.tree_.Children(f.tree_.Root()).empty());
}

TEST(OmbrinDirectoryTreeTest, RefreshShowsAContainerAddedMeanwhile) {
  BrowserFixture f;
  ASSERT_TRUE(f.Connect());
  // The container is added directly on the server, so the tree can't know it before OnRefresh. It
  // needs the child cn=inside, because the tree leaves out containers without children.
  f.slapd_->Add("dn: ou=late,o=nimbrel\nobjectClass: organizationalUnit\nou: late\n\n"
                "dn: cn=inside,ou=late,o=nimbrel\nobjectClass: device\ncn: inside\n");
  EXPECT_EQ(f.tree_.Find({"o=nimbrel", "ou=late"}), kNoItem);
  f.doc_.OnRefresh();
  EXPECT_NE(f.tree_.Find({"o=nimbrel", "ou=late"}), kNoItem);
  EXPECT_EQ(f.tree_.Selected(), f.tree_.Root());
}

// The server is asked only which entries have a cn; the comparison with 5000 is made afterwards on
// the number in each RDN, and only entries that pass are offered.
TEST(OmbrinSearchEntriesTest, NumberOperatorsKeepTheEntriesThatPass) {
  BrowserFixture f;
  ASSERT_TRUE(f.Connect());
  f.tree_.Select(f.tree_.Find({"o=nimbrel", "ou=numbers"}));

  f.doc_.OnGo("cn", kLessThan, "5000");
  EXPECT_EQ(f.chooser_.calls, 1);
  EXPECT_EQ(f.chooser_.offered, (std::vector<std::string>{"cn=10,ou=numbers,o=nimbrel", "cn=50,ou=numbers,o=nimbrel",
                                                          "cn=100,ou=numbers,o=nimbrel", "cn=101,ou=numbers,o=nimbrel",
                                                          "cn=4999,ou=numbers,o=nimbrel"}));
  EXPECT_EQ(f.chooser_.shown_count, 5);
  const test::SearchCall& search = f.connector_.searches->back();
  EXPECT_EQ(search.base, "ou=numbers, o=nimbrel");
  EXPECT_EQ(search.scope, SearchScope::kSubtree);
  EXPECT_TRUE(search.types_only);
  EXPECT_EQ(search.filter, "(|(cn=*))");

  // Index 2 is the third entry offered by the next search, cn=100.
  f.chooser_.pick = 2;
  // Both bounds belong to the range: 10 and 100 are kept, 101 is dropped.
  f.doc_.OnGo("cn", kRange, "10,100");
  EXPECT_EQ(f.chooser_.offered, (std::vector<std::string>{"cn=10,ou=numbers,o=nimbrel", "cn=50,ou=numbers,o=nimbrel",
                                                          "cn=100,ou=numbers,o=nimbrel"}));
  EXPECT_EQ(f.chooser_.shown_count, 3);
  // "Go To" went to the chosen entry.
  ASSERT_GE(f.list_.Selected(), 0);
  EXPECT_EQ(f.list_.Text(f.list_.Selected()), "100");
  EXPECT_TRUE(f.prompter_.messages.empty()) << ::testing::PrintToString(f.prompter_.messages);

  // One number without a comma is no range, so the warning appears.
  f.doc_.OnGo("cn", kRange, "100");
  EXPECT_EQ(f.prompter_.messages, (std::vector<std::string>{std::string("W:") + kRangeWarning}));
}

// The only hit is cn=target. Its RDN does not begin with a number and counts as 0, so it fails
// "greater than 5" and passes "less than 5".
TEST(OmbrinSearchEntriesTest, ASingleHitGoesToItsEntryOnlyWhenItPasses) {
  BrowserFixture f;
  ASSERT_TRUE(f.Connect());
  f.tree_.Select(f.tree_.Find({"o=nimbrel", "ou=deep"}));
  f.doc_.OnGo("cn", kGreaterThan, "5");
  EXPECT_EQ(f.prompter_.messages, (std::vector<std::string>{"I:Entry not found!"}));
  // A hit that fails the number test must not move the selection.
  EXPECT_EQ(f.tree_.Selected(), f.tree_.Find({"o=nimbrel", "ou=deep"}));

  f.prompter_.messages.clear();
  f.doc_.OnGo("cn", kLessThan, "5");
  EXPECT_TRUE(f.prompter_.messages.empty());
  EXPECT_EQ(f.tree_.Text(f.tree_.Selected()), "ou=level3");
  EXPECT_EQ(f.list_.Text(f.list_.Selected()), "target");
  // A single hit leaves nothing to choose, so the chooser is not called in either search.
  EXPECT_EQ(f.chooser_.calls, 0);

  f.doc_.OnGo("cn", kEquals, "nobody");
  EXPECT_EQ(f.prompter_.messages, (std::vector<std::string>{"I:Entry not found!"}));
}

TEST(OmbrinSearchEntriesTest, AllSearchesTheNamingAttributes) {
  BrowserFixture f;
  ASSERT_TRUE(f.Connect());
  // The sample schema's naming attributes find the people by name.
  const size_t before = f.Searches();
  f.doc_.OnGo("<ALL>", kContains, "Bo");
  // The command's first search is the one to check. Going to the entry found can add more
  // searches, so back() might return a different one.
  ASSERT_GT(f.Searches(), before);
  EXPECT_EQ((*f.connector_.searches)[before].filter, "(|(cn=Bo*)(gwou=Bo*)(ou=Bo*)(korvVectorNumber=Bo*))");
  EXPECT_EQ(f.tree_.Text(f.tree_.Selected()), "ou=people");
  EXPECT_EQ(f.list_.Text(f.list_.Selected()), "Bo Park");
  EXPECT_TRUE(f.prompter_.messages.empty());

  // Without class definitions the filter is empty, and what the server
  // makes of it is shown: OpenLDAP reads "(|)" as the filter that is never
  // true (RFC 4526), so nothing is found.
  BrowserFixture bare(0, false);
  ASSERT_TRUE(bare.Connect());
  // Cleared so that the comparison at the end sees only what the search itself reports.
  bare.prompter_.messages.clear();
  const size_t bare_before = bare.Searches();
  bare.doc_.OnGo("<ALL>", kContains, "Bo");
  // Without a hit there is no entry to go to, so exactly one search is made.
  ASSERT_EQ(bare.Searches(), bare_before + 1);
  EXPECT_EQ(bare.connector_.searches->back().filter, "(|)");
  EXPECT_EQ(bare.prompter_.messages, (std::vector<std::string>{"I:Entry not found!"}));
}

}  // namespace
}  // namespace nim::ombrin

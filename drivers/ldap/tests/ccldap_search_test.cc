/*
 * Checks sorted and unsorted directory searches, the attribute list a search asks for, what
 * happens when the connection is lost, and how an empty message behaves. The search tests share
 * one directory server, filled once with four people, but each test reaches it through its own
 * proxy and bound connection, so it can break its line without harming the next test. A search is
 * configured, executed and then walked with NextEntry until that returns false; the message given
 * to that last call then carries the result code of the search. The message test at the end needs
 * no server.
 */
#include "client/ccldap_search.h"

#include <gtest/gtest.h>

#include "client/ldap_result_code.h"
#include "ldap_test_support.h"
#include "support/tcp_proxy.h"

using namespace nim::ldap;

namespace nim::test {
namespace {

using CCLDAP::Message;
using CCLDAP::Search;

class SearchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    slapd_ = new Slapd(DirectoryOptions());
    std::string ldif = "dn: ou=people,o=test\nobjectClass: organizationalUnit\nou: people\n\n";
    for (const char* name : {"delta", "Alpha", "charlie", "bravo"}) {
      ldif += std::string("dn: cn=") + name + ",ou=people,o=test\nobjectClass: person\ncn: " + name +
              "\nsn: " + name + "\n\n";
    }
    slapd_->Add(ldif);
  }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }
  void SetUp() override {
    proxy_ = std::make_unique<TcpProxy>(slapd_->port());
    connection_ = std::make_unique<CCLDAP::Connection>("127.0.0.1", false, "", 5000, proxy_->port());
    nim::net::ReachabilityOptions reach;
    reach.mode = nim::net::ReachabilityMode::kTcp;
    connection_->SetReachability(reach);
    // A failed bind is fatal here, and gtest then skips the test body, so the tests can take a
    // bound connection for granted.
    ASSERT_TRUE(connection_->Connect(slapd_->options().root_dn, slapd_->options().root_password, 3));
  }
  // Takes the first cn value of each entry. An entry without cn is still counted, as "(no cn)", so
  // the size of the list is the number of entries. An Error thrown by NextEntry passes through to
  // the caller.
  std::vector<std::string> Walk(Search& search, Message* last = nullptr) {
    std::vector<std::string> names;
    Message m;
    while (search.NextEntry(m)) {
      const auto values = m.Values("cn");
      names.push_back(values.empty() ? "(no cn)" : values[0]);
    }
    if (last) *last = m;
    return names;
  }

  static Slapd* slapd_;
  MessageRecord messages_;
  // Members are destroyed in reverse order, so the connection goes while its proxy still exists.
  std::unique_ptr<TcpProxy> proxy_;
  std::unique_ptr<CCLDAP::Connection> connection_;
};
Slapd* SearchTest::slapd_ = nullptr;

TEST_F(SearchTest, SortedWalkOrdersWithoutRegardToCase) {
  Search search(*connection_);
  search.SetBase("ou=people,o=test");
  search.SetScope(Search::kOneLevel);
  search.SetSortAttributes(" cn ");
  search.Execute();
  Message last;
  EXPECT_EQ((std::vector<std::string>{"Alpha", "bravo", "charlie", "delta"}), Walk(search, &last));
  EXPECT_EQ(0, last.GetError().Code());
  Message after;
  EXPECT_FALSE(search.NextEntry(after)) << "a finished search stays finished";
}

TEST_F(SearchTest, UnsortedWalkReturnsEveryEntryAndEndsWithTheResult) {
  Search search(*connection_);
  search.SetBase("ou=people,o=test");
  search.SetScope(Search::kOneLevel);
  search.SetAttributeMode(Search::kAllAndNamed);
  search.Execute();
  auto names = Walk(search);
  // The server may return the entries in any order. Sorting by byte value puts "Alpha" first,
  // since A (65) is below b (98).
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"Alpha", "bravo", "charlie", "delta"}), names);

  Search missing(*connection_);
  missing.SetBase("ou=nobody,o=test");
  missing.Execute();
  Message last;
  // A base that does not exist throws nothing: the walk is empty and only the final message tells
  // why.
  EXPECT_TRUE(Walk(missing, &last).empty());
  EXPECT_EQ(CCLDAP::kNoSuchObject, last.GetError().Code());
}

TEST_F(SearchTest, AttributeModesDecideWhatIsAskedFor) {
  struct Case {
    int mode;
    std::vector<std::string> named;
    std::string sort;
    bool all;
    std::vector<std::string> expected;
  } cases[] = {
      {Search::kNamedOnly, {}, "", false, {"1.1"}},
      {Search::kNamedOnly, {"sn"}, "cn, sn", false, {"sn", "cn"}},
      {Search::kAllAndNamed, {}, "cn", true, {}},
      {Search::kAllAndNamed, {"sn"}, "", false, {"*", "sn"}},
      {Search::kNone, {"sn"}, "cn", false, {"1.1"}},
  };
  // "1.1" is LDAP's way to ask for no attributes. Sort attributes are added to a named list unless
  // already there: "sn" with sort "cn, sn" gives sn, cn. With all attributes requested and none
  // named, the list stays empty and the flag is set instead.
  for (const auto& c : cases) {
    Search search(*connection_);
    search.SetAttributeMode(c.mode);
    search.SetSortAttributes(c.sort);
    search.Attributes() = c.named;
    bool all = false;
    EXPECT_EQ(c.expected, search.BuildAttributeList(&all)) << c.mode << " " << c.sort;
    EXPECT_EQ(c.all, all) << c.mode << " " << c.sort;
  }

  // Mode 1 without names brings entries without attributes.
  Search bare(*connection_);
  bare.SetBase("cn=bravo,ou=people,o=test");
  bare.SetScope(Search::kBase);
  bare.Execute();
  Message m;
  ASSERT_TRUE(bare.NextEntry(m));
  EXPECT_TRUE(m.Values("cn").empty());
  // The DN belongs to the entry itself and is no attribute, so it arrives even when none is
  // requested.
  EXPECT_EQ("cn=bravo,ou=people,o=test", m.GetDN(true));
}

TEST_F(SearchTest, ADroppedServerThrowsOnceThenTheNextSearchRebinds) {
  // Cut after SetUp has bound, so the search starts on a connection the library still takes for
  // live.
  proxy_->CutConnections();
  Search search(*connection_);
  search.SetBase("ou=people,o=test");
  search.SetScope(Search::kOneLevel);
  // The request still leaves; the dropped connection shows when the answer is read.
  search.Execute();
  try {
    Walk(search);
    ADD_FAILURE() << "a dropped server must not end the walk quietly";
  } catch (const CCLDAP::Error& e) {
    EXPECT_EQ(CCLDAP::kServerDown, e.Code()) << e.Message();
  }
  // The library now knows the connection is gone: the next request fails
  // at once, and one rebind carries it.
  Search again(*connection_);
  again.SetBase("ou=people,o=test");
  again.SetScope(Search::kOneLevel);
  ASSERT_NO_THROW(again.Execute());
  // One level below the base leaves out ou=people itself, hence four.
  EXPECT_EQ(4u, Walk(again).size());
}

TEST_F(SearchTest, AServerThatStaysDownThrows) {
  proxy_->SetRefuse(true);
  proxy_->CutConnections();
  Search search(*connection_);
  search.SetBase("o=test");
  // Both calls belong to the statement, because the failure may show in either of them.
  EXPECT_THROW(
      {
        search.Execute();
        Message m;
        search.NextEntry(m);
      },
      CCLDAP::Error);
}

}  // namespace
}  // namespace nim::test

namespace nim::ldap::CCLDAP {
namespace {

TEST(MessageTest, MisusedBuffersAndEmptyMessagesAreReportedNotCrashed) {
  nim::test::MessageRecord messages;
  Message m;
  EXPECT_EQ(0, m.GetError().Code());
  EXPECT_FALSE(m.IsValid());
  EXPECT_FALSE(m.FirstMessage(Message::kSearchEntry));
  EXPECT_EQ(-1, m.CurrentType());
  EXPECT_THROW(m.GetDN(false), Error);
  EXPECT_THROW(m.SortEntries("cn"), Error);

  m.UnlockBuffer();
  EXPECT_TRUE(messages.Contains("called with no matching call to LockBuffer()"));
  ASSERT_NE(nullptr, m.LockBuffer(nullptr));
  // The refused second lock leaves the first in force, so the unlock below still has its match.
  EXPECT_EQ(nullptr, m.LockBuffer(nullptr));
  EXPECT_TRUE(messages.Contains("attempt to lock message buffer already locked."));
  m.UnlockBuffer();  // nothing written: nothing attached
  EXPECT_EQ(-1, m.CurrentType());
}

}  // namespace
}  // namespace nim::ldap::CCLDAP

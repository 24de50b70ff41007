/*
 * Tests how the driver lists and reads a directory for a synchronisation. GetIterator takes the
 * requested types from a context and lists the DNs below their static roots; ReadObject then
 * fetches the tree of the current entry, and Skip moves on. The trees belong to the caller, while
 * the iterator is given back with Release. IteratorTest runs against a small slapd and covers
 * order, deleted entries and a lost server. ListingLimitTest uses 620 people and a server with a
 * chosen result code to show that a listing cut at a limit throws instead of looking complete.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "driver/ldap_iterator.h"
#include "ldap_driver_test_support.h"
#include "limited_directory.h"

using nim::protocol::CContext;
using nim::protocol::CNode;
using nim::protocol::CWinConfigEx;
using nim::protocol::DSE_COMMAND;
using nim::protocol::DSE_CONNECTION;
using nim::protocol::DSIterator;
using nim::protocol::DSProtocolException;
using nim::protocol::NODE_OP_NONE;

using namespace nim::ldap;

namespace nim::test {
namespace {

// Each test gets its own slapd and a connected driver, so a test may delete entries or stop the
// server without touching the others.
class IteratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    slapd_ = std::make_unique<Slapd>(DirectoryOptions());
    // The parents come before their children, as slapd refuses an entry whose parent is missing.
    // The staff entry s1 lies below a container named by its ou, so that a listing of users can be
    // seen to leave it out.
    std::string ldif =
        "dn: ou=people,o=test\nobjectClass: organizationalUnit\nou: people\n\n"
        "dn: ou=staff,o=test\nobjectClass: organizationalUnit\nou: staff\n\n"
        "dn: ou=Sales,ou=staff,o=test\nobjectClass: organizationalUnit\nou: Sales\n\n"
        "dn: cn=s1,ou=Sales,ou=staff,o=test\nobjectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\ncn: s1\nsn: S\n\n";
    for (const char* cn : {"u1", "u2", "u3"}) {
      ldif += std::string("dn: cn=") + cn + ",ou=people,o=test\nobjectClass: top\nobjectClass: person\nobjectClass: inetOrgPerson\ncn: " + cn +
              "\nsn: S" + cn + "\n\n";
    }
    // The device hangs below the user u2, not below ou=people directly, which makes it a nested
    // object of that user's tree.
    ldif += "dn: cn=desk,cn=u2,ou=people,o=test\nobjectClass: top\nobjectClass: device\ncn: desk\nserialNumber: 7\n";
    slapd_->Add(ldif);
    // release() hands the raw configuration to the driver; nothing in the fixture deletes it
    // afterwards.
    driver_ = std::make_unique<LDAPDriver>("LDAPTEST", DriverConfig(*slapd_).release());
    driver_->Connect();
    // A fatal failure in SetUp keeps the test body from running, so the tests can count on a
    // connection.
    ASSERT_TRUE(driver_->GetStatus().ConnectionOk()) << messages_.All();
  }

  // Reads every object the way the host does, one ReadObject and Skip at a time.
  std::vector<std::unique_ptr<CNode>> ReadAll(DSIterator* iterator) {
    // Collects trees until ReadObject returns something other than 1 or Skip returns 0. The
    // iterator is left at its end and still has to be released by the caller.
    std::vector<std::unique_ptr<CNode>> trees;
    CNode* node = nullptr;
    while (iterator->ReadObject(node) == 1) {
      // The vector takes ownership of the tree, and node is cleared so that the next read does not
      // start with a pointer that is owned elsewhere.
      trees.emplace_back(node);
      node = nullptr;
      if (!iterator->Skip()) break;
    }
    return trees;
  }

  MessageRecord messages_;
  std::unique_ptr<Slapd> slapd_;
  std::unique_ptr<LDAPDriver> driver_;
};

TEST_F(IteratorTest, ListsOneTreePerEntryBelowTheStaticRootsOfTheRequestedTypes) {
  // Types are asked for under the keys type1, type2 and so on, and reading stops at the first
  // missing number. With type4 absent, type5 has no effect.
  CContext request;
  request.Set("type1", "user");
  request.Set("type2", "device");  // no static root: nothing of its own
  request.Set("type3", "staff");   // its root is no static search base
  request.Set("type5", "staff");   // after the gap: never read
  DSIterator* iterator = nullptr;
  try {
    iterator = driver_->GetIterator(&request);
  } catch (const DSProtocolException& e) {
    // An exception would end the test without the driver's messages, so it is caught and reported
    // along with them.
    FAIL() << e.Remarks() << messages_.All();
  }
  ASSERT_NE(iterator, nullptr);
  std::vector<std::string> sn;
  for (const auto& tree : ReadAll(iterator)) {
    EXPECT_EQ(tree->GetOpType(), NODE_OP_NONE);
    // Joins type and surname, so one comparison checks both: u1 becomes "user:Su1".
    sn.push_back(tree->GetName() + ":" + tree->GetValue("sn"));
  }
  iterator->Release();
  // A directory promises no order for its search results, so the names are sorted before they are
  // compared.
  std::sort(sn.begin(), sn.end());
  EXPECT_EQ(sn, (std::vector<std::string>{"user:Su1", "user:Su2", "user:Su3"}));
}

TEST_F(IteratorTest, ATreeHoldsTheNestedObjectsOfItsEntry) {
  std::string path;
  // Asking for the nested device returns the tree of the user above it, with path telling where in
  // that tree the device sits. The value below is therefore read as
  // device<cn:"desk">.serialNumber, while sn is read at the root.
  std::unique_ptr<CNode> tree(driver_->ReadObjectByDN("cn=desk,cn=u2,ou=people,o=test", &path));
  ASSERT_NE(tree, nullptr) << messages_.All();
  EXPECT_EQ(path, "device<cn:\"desk\">");
  EXPECT_EQ(tree->GetValue("sn"), "Su2");
  EXPECT_EQ(tree->GetValue(path + ".serialNumber"), "7");
}

TEST_F(IteratorTest, ReadsStayOnAnEntryUntilSkippedAndPassOverDeletedOnes) {
  CContext request;
  request.Set("type1", "user");
  // The cast reaches DNs(), which shows the listing as it was made, before any entry is read.
  auto* iterator = static_cast<LDAPIterator*>(driver_->GetIterator(&request));
  ASSERT_EQ(iterator->DNs().size(), 3u);
  CNode* first = nullptr;
  CNode* again = nullptr;
  ASSERT_EQ(iterator->ReadObject(first), 1);
  // Without a Skip the second read returns the same entry, but as a separate tree, so both are
  // deleted.
  ASSERT_EQ(iterator->ReadObject(again), 1);
  EXPECT_EQ(first->GetValue("cn"), again->GetValue("cn"));
  delete first;
  delete again;

  // The entry after the current one goes away after the listing.
  ASSERT_EQ(driver_->Store().DeleteByDN(iterator->DNs()[1]), 0);
  iterator->Skip();
  const auto rest = ReadAll(iterator);
  EXPECT_EQ(rest.size(), 1u);
  CNode* none = nullptr;
  // Past the last entry both calls keep answering 0, so a caller may ask again.
  EXPECT_EQ(iterator->ReadObject(none), 0);
  EXPECT_EQ(iterator->Skip(), 0);
  iterator->Release();
}

TEST_F(IteratorTest, ALostServerFailsTheSynchronisationInsteadOfEndingIt) {
  CContext request;
  request.Set("type1", "user");
  DSIterator* iterator = driver_->GetIterator(&request);
  CNode* first = nullptr;
  ASSERT_EQ(iterator->ReadObject(first), 1);
  delete first;
  iterator->Skip();
  // Stopped in the middle of a listing, with two entries still unread. Returning 0 here would look
  // like a normal end, and the host would take a part of the directory for the whole.
  slapd_->Stop();
  CNode* next = nullptr;
  try {
    iterator->ReadObject(next);
    ADD_FAILURE() << "a read without a server ended the synchronisation";
  } catch (const DSProtocolException& e) {
    EXPECT_EQ(e.Code(), DSE_CONNECTION);
  }
  iterator->Release();
  // GetIterator searches at once, so without a server it throws already, before any read.
  EXPECT_THROW(driver_->GetIterator(&request), DSProtocolException);

  // Back on the same port, the host's reconnection makes the reads work again.
  slapd_->Start();
  driver_->Connect();
  // The failed iterator was released, so reading starts over with a new listing.
  DSIterator* again = driver_->GetIterator(&request);
  CNode* node = nullptr;
  EXPECT_EQ(again->ReadObject(node), 1);
  delete node;
  again->Release();
}

// A request without type1 still yields a valid iterator, which is simply at its end from the
// start.
TEST_F(IteratorTest, AnEmptyRequestReadsNothing) {
  CContext request;
  DSIterator* iterator = driver_->GetIterator(&request);
  CNode* node = nullptr;
  EXPECT_EQ(iterator->ReadObject(node), 0);
  EXPECT_EQ(iterator->Reset(), 0);
  iterator->Release();
}

// A listing cut at a server limit is a failed synchronisation, never a
// short one: the host sends no end for it.
class ListingLimitTest : public ::testing::Test {
 protected:
  static constexpr int kPeople = 620;

  // Readers bound as themselves: slapd's size limit of 500 binds them, and
  // the limits rules decide whether they may page past it.
  static std::unique_ptr<Slapd> LimitedSlapd() {
    Slapd::Options options = DirectoryOptions();
    options.limits = {
        "limits dn.exact=\"cn=pager,o=test\" size=500 size.prtotal=unlimited",
        "limits dn.exact=\"cn=nopaging,o=test\" size=500 size.prtotal=disabled",
        "limits dn.exact=\"cn=plain,o=test\" size=500",
    };
    auto slapd = std::make_unique<Slapd>(options);
    std::string ldif = "dn: ou=people,o=test\nobjectClass: organizationalUnit\nou: people\n\n";
    for (const char* reader : {"pager", "nopaging", "plain"}) {
      ldif += std::string("dn: cn=") + reader + ",o=test\nobjectClass: person\ncn: " + reader +
              "\nsn: r\nuserPassword: pw\n\n";
    }
    for (int i = 0; i < kPeople; ++i) {
      const std::string cn = "p" + std::to_string(i);
      ldif += "dn: cn=" + cn + ",ou=people,o=test\nobjectClass: top\nobjectClass: person\nobjectClass: " +
              "inetOrgPerson\ncn: " + cn + "\nsn: S\n\n";
    }
    slapd->Add(ldif);
    return slapd;
  }

  // Takes the port apart from the slapd, so that a test can use the slapd's configuration and yet
  // connect to another server. The account and the password pw match the readers added by
  // LimitedSlapd.
  static std::unique_ptr<LDAPDriver> DriverAs(const Slapd& slapd, int port, const std::string& user) {
    std::unique_ptr<CWinConfigEx> config = DriverConfig(slapd);
    config->PutInt("Connection", "Port", port);
    config->PutString("Connection", "User", user.c_str());
    config->PutString("Connection", "Password", "pw");
    auto driver = std::make_unique<LDAPDriver>("LDAPTEST", config.release());
    driver->Connect();
    // The function returns a value, which rules out ASSERT; a failed connection is recorded and
    // the driver is returned all the same.
    EXPECT_TRUE(driver->GetStatus().ConnectionOk()) << RecordedMessages();
    return driver;
  }

  // The listing's failure text, or "" when it listed.
  static std::string ListFailure(LDAPDriver& driver, size_t* listed) {
    CContext request;
    request.Set("type1", "user");
    try {
      auto* iterator = static_cast<LDAPIterator*>(driver.GetIterator(&request));
      *listed = iterator->DNs().size();
      iterator->Release();
      return "";
    } catch (const DSProtocolException& e) {
      EXPECT_EQ(e.Code(), DSE_COMMAND) << "a limit is no lost connection: no reconnection helps";
      return e.Remarks();
    }
  }

  MessageRecord messages_;
};

TEST_F(ListingLimitTest, PagesCarryAListingPastTheSizeLimitAndAnyLimitThatEndsItFailsIt) {
  auto slapd = LimitedSlapd();
  size_t listed = 0;
  auto pager = DriverAs(*slapd, slapd->port(), "cn=pager,o=test");
  EXPECT_EQ(ListFailure(*pager, &listed), "") << messages_.All();
  EXPECT_EQ(listed, static_cast<size_t>(kPeople)) << "every entry, in pages";

  // Paging refused outright (adminLimitExceeded), or allowed only up to the
  // size limit (sizeLimitExceeded on the third page).
  const struct {
    const char* reader;
    // The opening bracket ends the number, so the code is compared as a whole.
    const char* code;
  } refused[] = {{"cn=nopaging,o=test", "LDAP result 11 ("}, {"cn=plain,o=test", "LDAP result 4 ("}};
  for (const auto& r : refused) {
    auto driver = DriverAs(*slapd, slapd->port(), r.reader);
    const std::string failure = ListFailure(*driver, &listed);
    EXPECT_NE(failure.find("Listing of type user below ou=people,o=test ended with " + std::string(r.code)),
              std::string::npos)
        << r.reader << ": " << failure;
    EXPECT_TRUE(messages_.Contains("the synchronisation is not complete")) << r.reader;
  }
}

TEST_F(ListingLimitTest, AServerThatEndsASearchAtALimitAfterEntriesFailsTheListing) {
  // DriverAs needs a slapd to build the configuration from, while the port passed to it leads to
  // the LimitedDirectory.
  Slapd slapd(DirectoryOptions());  // only for the driver's configuration
  const struct {
    int code;
    const char* text;
  } cases[] = {{3, "LDAP result 3 (Time limit exceeded): stand-in limit after 300 entries"},
               {4, "LDAP result 4 (Size limit exceeded)"},
               {11, "LDAP result 11 (Administrative limit exceeded)"}};
  for (const auto& c : cases) {
    // Sends 300 entries and then ends the search with the given code. The entries already received
    // must not turn the failure into a short success.
    LimitedDirectory directory(300, c.code);
    auto driver = DriverAs(slapd, directory.port(), "cn=anyone,o=test");
    size_t listed = 0;
    const std::string failure = ListFailure(*driver, &listed);
    EXPECT_NE(failure.find(c.text), std::string::npos) << c.code << ": " << failure;
    // Shows that the driver did search this server, so the failure is not one from before the
    // search.
    EXPECT_GE(directory.searches(), 1);
  }
  // The same server ending well lists everything it sent.
  LimitedDirectory complete(300, 0);
  auto driver = DriverAs(slapd, complete.port(), "cn=anyone,o=test");
  size_t listed = 0;
  // Counterpart to the cases above: with the same 300 entries and result 0 there is no failure, so
  // it is the code that decides.
  EXPECT_EQ(ListFailure(*driver, &listed), "");
  EXPECT_EQ(listed, 300u);
}

}  // namespace
}  // namespace nim::test

#include <gtest/gtest.h>

#include <algorithm>

#include "ldap_driver_test_support.h"
#include "ldap_iterator.h"

namespace nim::test {
namespace {

class IteratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    slapd_ = std::make_unique<Slapd>(DirectoryOptions());
    std::string ldif =
        "dn: ou=people,o=test\nobjectClass: organizationalUnit\nou: people\n\n"
        "dn: ou=staff,o=test\nobjectClass: organizationalUnit\nou: staff\n\n"
        "dn: ou=Sales,ou=staff,o=test\nobjectClass: organizationalUnit\nou: Sales\n\n"
        "dn: cn=s1,ou=Sales,ou=staff,o=test\nobjectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\ncn: s1\nsn: S\n\n";
    for (const char* cn : {"u1", "u2", "u3"}) {
      ldif += std::string("dn: cn=") + cn + ",ou=people,o=test\nobjectClass: top\nobjectClass: person\nobjectClass: inetOrgPerson\ncn: " + cn +
              "\nsn: S" + cn + "\n\n";
    }
    ldif += "dn: cn=desk,cn=u2,ou=people,o=test\nobjectClass: top\nobjectClass: device\ncn: desk\nserialNumber: 7\n";
    slapd_->Add(ldif);
    driver_ = std::make_unique<LDAPDriver>("LDAPTEST", DriverConfig(*slapd_).release());
    driver_->Connect();
    ASSERT_TRUE(driver_->GetStatus().ConnectionOk()) << messages_.All();
  }

  // Reads every object the way the host does, one ReadObject and Skip at a time.
  std::vector<std::unique_ptr<CNode>> ReadAll(DSIterator* iterator) {
    std::vector<std::unique_ptr<CNode>> trees;
    CNode* node = nullptr;
    while (iterator->ReadObject(node) == 1) {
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
  CContext request;
  request.Set("type1", "user");
  request.Set("type2", "device");  // no static root: nothing of its own
  request.Set("type3", "staff");   // its root is no static search base
  request.Set("type5", "staff");   // after the gap: never read
  DSIterator* iterator = driver_->GetIterator(&request);
  ASSERT_NE(iterator, nullptr);
  std::vector<std::string> sn;
  for (const auto& tree : ReadAll(iterator)) {
    EXPECT_EQ(tree->GetOpType(), NODE_OP_NONE);
    sn.push_back(tree->GetName() + ":" + tree->GetValue("sn"));
  }
  iterator->Release();
  std::sort(sn.begin(), sn.end());
  EXPECT_EQ(sn, (std::vector<std::string>{"user:Su1", "user:Su2", "user:Su3"}));
}

TEST_F(IteratorTest, ATreeHoldsTheNestedObjectsOfItsEntry) {
  std::string path;
  std::unique_ptr<CNode> tree(driver_->ReadObjectByDN("cn=desk,cn=u2,ou=people,o=test", &path));
  ASSERT_NE(tree, nullptr) << messages_.All();
  EXPECT_EQ(path, "device<cn:\"desk\">");
  EXPECT_EQ(tree->GetValue("sn"), "Su2");
  EXPECT_EQ(tree->GetValue(path + ".serialNumber"), "7");
}

TEST_F(IteratorTest, ReadsStayOnAnEntryUntilSkippedAndPassOverDeletedOnes) {
  CContext request;
  request.Set("type1", "user");
  auto* iterator = static_cast<LDAPIterator*>(driver_->GetIterator(&request));
  ASSERT_EQ(iterator->DNs().size(), 3u);
  CNode* first = nullptr;
  CNode* again = nullptr;
  ASSERT_EQ(iterator->ReadObject(first), 1);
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
  slapd_->Stop();
  CNode* next = nullptr;
  try {
    iterator->ReadObject(next);
    ADD_FAILURE() << "a read without a server ended the synchronisation";
  } catch (const DSProtocolException& e) {
    EXPECT_EQ(e.Code(), DSE_CONNECTION);
  }
  iterator->Release();
  EXPECT_THROW(driver_->GetIterator(&request), DSProtocolException);

  // Back on the same port, the host's reconnection makes the reads work again.
  slapd_->Start();
  driver_->Connect();
  DSIterator* again = driver_->GetIterator(&request);
  CNode* node = nullptr;
  EXPECT_EQ(again->ReadObject(node), 1);
  delete node;
  again->Release();
}

TEST_F(IteratorTest, AnEmptyRequestReadsNothing) {
  CContext request;
  DSIterator* iterator = driver_->GetIterator(&request);
  CNode* node = nullptr;
  EXPECT_EQ(iterator->ReadObject(node), 0);
  EXPECT_EQ(iterator->Reset(), 0);
  iterator->Release();
}

}  // namespace
}  // namespace nim::test

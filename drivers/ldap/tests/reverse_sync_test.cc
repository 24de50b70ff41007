#include "vectors/reverse_sync.h"

#include <gtest/gtest.h>

#include <future>

#include "ldap_driver_test_support.h"

using nim::protocol::CContext;
using nim::protocol::CNode;
using nim::protocol::CWinConfigEx;
using nim::protocol::DS_SUCCESS;

using namespace nim::ldap;

namespace nim::test {
namespace {

// Five lines under ou=pbx1, one of them with a subordinate, and an entry
// without the naming attribute.
class ReverseSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    slapd_ = std::make_unique<Slapd>(DirectoryOptions());
    std::string ldif =
        "dn: ou=lines,o=test\nobjectClass: organizationalUnit\nou: lines\n\n"
        "dn: ou=pbx1,ou=lines,o=test\nobjectClass: organizationalUnit\nou: pbx1\n\n"
        "dn: ou=other,ou=pbx1,ou=lines,o=test\nobjectClass: organizationalUnit\nou: other\n\n";
    for (int i = 1; i <= 5; ++i) {
      ldif += "dn: cn=" + std::to_string(i) +
              ",ou=pbx1,ou=lines,o=test\nobjectClass: device\ncn: " + std::to_string(i) + "\n\n";
    }
    ldif += "dn: cn=phone,cn=5,ou=pbx1,ou=lines,o=test\nobjectClass: device\ncn: phone\n";
    slapd_->Add(ldif);
    config_ = StoreConfig(*slapd_, slapd_->port());
  }

  void Feed(ReverseSync& sync, int phase, const std::string& naming) {
    sync.SetTypeName("line");
    sync.SetSourceId("1");
    sync.SetContainerDN("ou=pbx1,ou=lines,o=test");
    sync.SetNamingValue(naming);
    sync.SetPhase(phase);
    sync.OnSyncEnd(*config_);
  }
  std::string Listed() { return slapd_->Search("ou=pbx1,ou=lines,o=test", "(objectClass=*)", "one"); }
  bool Has(const std::string& rdn) { return HasEntry(*slapd_, rdn + ",ou=pbx1,ou=lines,o=test"); }

  MessageRecord messages_;
  std::unique_ptr<Slapd> slapd_;
  std::unique_ptr<CWinConfigEx> config_;
};

TEST_F(ReverseSyncTest, AProperEndDeletesWhatWasNotSynchronised) {
  ReverseSync sync;
  Feed(sync, ReverseSync::kBegin, "cn=1");
  // Written differently from the directory, still the same entry.
  Feed(sync, ReverseSync::kInProgress, "CN=2");
  EXPECT_EQ(sync.Recorded("line@1"), (std::set<std::string>{"cn=1", "cn=2"}));
  Feed(sync, ReverseSync::kEnd, "cn=3");
  sync.WaitForCleanups();

  for (const char* kept : {"cn=1", "cn=2", "cn=3", "ou=other"}) EXPECT_TRUE(Has(kept)) << kept << messages_.All();
  for (const char* gone : {"cn=4", "cn=5"}) EXPECT_FALSE(Has(gone)) << gone;
  EXPECT_TRUE(messages_.Contains("REVERSE SYNC STARTED for line@1 SUCCESSFULLY"));
  EXPECT_TRUE(messages_.Contains("TOTAL OUT-OF-SYNC ENTRIES: 2 \nTOTAL ENTRIES DELETED: 2 \n")) << messages_.All();
  EXPECT_TRUE(messages_.Contains("NOT DELETED SUCCESSFULLY: N/A"));
  EXPECT_TRUE(sync.Recorded("line@1").empty()) << "the key goes when its clean-up is over";
}

TEST_F(ReverseSyncTest, EntriesNamedDifferentlyOrEscapedAreKept) {
  slapd_->Add("dn: cn=a\\2Cb,ou=pbx1,ou=lines,o=test\nobjectClass: device\ncn: a,b\n");
  ReverseSync sync;
  for (int i = 1; i <= 5; ++i)
    Feed(sync, i == 1 ? ReverseSync::kBegin : ReverseSync::kInProgress, "cn=" + std::to_string(i));
  Feed(sync, ReverseSync::kEnd, "cn=A,B");
  sync.WaitForCleanups();
  EXPECT_TRUE(Has("cn=a\\2Cb")) << messages_.All();
  EXPECT_TRUE(messages_.Contains("TOTAL OUT-OF-SYNC ENTRIES: 0 ")) << messages_.All();
}

TEST_F(ReverseSyncTest, AnInterruptedOrEmptySynchronisationDeletesNothing) {
  const std::string before = Listed();
  {
    ReverseSync sync;
    Feed(sync, ReverseSync::kBegin, "cn=1");
    // The source moved on to another type before this one's last object.
    Feed(sync, ReverseSync::kMovedOn, "cn=1");
    EXPECT_TRUE(sync.Recorded("line@1").empty());
    // It reports no objects of the type, without permission to empty it.
    Feed(sync, ReverseSync::kNoObjects, "cn=1");
    sync.WaitForCleanups();
  }
  EXPECT_EQ(Listed(), before) << messages_.All();
  EXPECT_TRUE(messages_.Contains("no entries are deleted"));

  config_->PutInt("Connection", "RSAllowEmptySource", 1);
  ReverseSync sync;
  Feed(sync, ReverseSync::kNoObjects, "cn=1");
  sync.WaitForCleanups();
  EXPECT_FALSE(HasEntry(*slapd_, "ou=pbx1,ou=lines,o=test")) << messages_.All();
  EXPECT_TRUE(messages_.Contains("Objects from root ou=pbx1,ou=lines,o=test deleted succesfully"));
}

TEST_F(ReverseSyncTest, ABindFailureNamesThePortAndDeletesNothing) {
  const struct {
    int rsriruriz;
    bool ssl;
    int port;
  } cases[] = {{0, false, -1}, {1, false, 4000}};
  for (const auto& c : cases) {
    messages_.Clear();
    config_->PutString("Connection", "Password", "wrong");
    config_->PutInt("Connection", "RSRIRuriz", c.rsriruriz);
    const int port = c.port < 0 ? slapd_->port() : c.port;
    ReverseSync sync;
    Feed(sync, ReverseSync::kBegin, "cn=1");
    Feed(sync, ReverseSync::kEnd, "cn=1");
    sync.WaitForCleanups();
    EXPECT_TRUE(messages_.Contains("Could not bind to LDAP on port " + std::to_string(port) + ".")) << messages_.All();
    EXPECT_TRUE(Has("cn=5"));
  }
}

TEST_F(ReverseSyncTest, ANewSynchronisationKeepsItsRecordWhileAnOldCleanupEnds) {
  ReverseSync sync;
  // The clean-up binds and searches first, so the new record is normally
  // made while it runs.
  Feed(sync, ReverseSync::kBegin, "cn=1");
  Feed(sync, ReverseSync::kEnd, "cn=1");
  Feed(sync, ReverseSync::kBegin, "cn=2");
  sync.WaitForCleanups();
  // Whichever came first, the record of the synchronisation that began last survives.
  EXPECT_EQ(sync.Recorded("line@1"), (std::set<std::string>{"cn=2"}));
}

}  // namespace
}  // namespace nim::test

namespace nim::test {
namespace {

// The driver's commands feed the reverse synchronisation from the objects'
// synchronisation markers.
class DriverReverseSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    slapd_ = std::make_unique<Slapd>(DirectoryOptions());
    std::string ldif = "dn: ou=people,o=test\nobjectClass: organizationalUnit\nou: people\n\n";
    for (const char* cn : {"a", "b", "c", "d", "e"}) {
      ldif += std::string("dn: cn=") + cn +
              ",ou=people,o=test\nobjectClass: top\nobjectClass: person\nobjectClass: "
              "organizationalPerson\nobjectClass: inetOrgPerson\ncn: " +
              cn + "\nsn: x\n\n";
    }
    slapd_->Add(ldif);
    driver_ = std::make_unique<LDAPDriver>("LDAPTEST", DriverConfig(*slapd_).release());
    driver_->Connect();
    ASSERT_TRUE(driver_->GetStatus().ConnectionOk()) << messages_.All();
  }
  // An object of the source pbx9; without a marker a change outside any synchronisation.
  void Send(const char* type, const char* cn, const char* marker, const char* op = "ADD") {
    LDAPObjectNode node(type);
    node.SetValue("cn", cn);
    node.SetValue("sn", "synchronised");
    node.SetValue("ou", "staffers");
    node.SetValue("korvid", "pbx9");
    if (marker) node.SetValue("opTypeX", marker);
    CNode* result = nullptr;
    CContext context;
    EXPECT_EQ(driver_->ExecCommand(op, &node, result, &context), DS_SUCCESS) << cn << messages_.All();
    delete result;
  }
  bool Has(const char* cn) { return HasEntry(*slapd_, std::string("cn=") + cn + ",ou=people,o=test"); }

  MessageRecord messages_;
  std::unique_ptr<Slapd> slapd_;
  std::unique_ptr<LDAPDriver> driver_;
};

TEST_F(DriverReverseSyncTest, AFullSynchronisationRemovesTheRest) {
  Send("user", "a", "SYNC_BEGIN");
  Send("user", "B", "SYNC_IN_PROGRESS");
  Send("user", "c", "SYNC_END");
  driver_->GetReverseSync().WaitForCleanups();
  for (const char* kept : {"a", "b", "c"}) EXPECT_TRUE(Has(kept)) << kept << messages_.All();
  for (const char* gone : {"d", "e"}) EXPECT_FALSE(Has(gone)) << gone;
  EXPECT_TRUE(messages_.Contains("REVERSE SYNC STARTED for user@pbx9 SUCCESSFULLY"));
}

TEST_F(DriverReverseSyncTest, ASourceThatMovesOnToAnotherTypeDeletesNothing) {
  Send("user", "a", "SYNC_BEGIN");
  Send("staff", "s1", "SYNC_IN_PROGRESS");
  driver_->GetReverseSync().WaitForCleanups();
  for (const char* kept : {"a", "b", "c", "d", "e"}) EXPECT_TRUE(Has(kept)) << kept << messages_.All();
  EXPECT_FALSE(messages_.Contains("REVERSE SYNC STARTED"));
}

// A reload of the driver in the middle of a synchronisation: the new driver
// sees the rest and the end, but not the beginning.
TEST_F(DriverReverseSyncTest, AnEndWhoseBeginningThisDriverDidNotSeeDeletesNothing) {
  Send("user", "a", "SYNC_BEGIN");
  driver_.reset();
  driver_ = std::make_unique<LDAPDriver>("LDAPTEST", DriverConfig(*slapd_).release());
  driver_->Connect();
  Send("user", "b", "SYNC_IN_PROGRESS");
  Send("user", "c", "SYNC_END");
  driver_->GetReverseSync().WaitForCleanups();
  for (const char* kept : {"a", "b", "c", "d", "e"}) EXPECT_TRUE(Has(kept)) << kept << messages_.All();
  EXPECT_TRUE(messages_.Contains("the beginning of the synchronisation was not seen by this driver"));

  // The next synchronisation that this driver sees whole cleans up again.
  Send("user", "a", "SYNC_BEGIN");
  Send("user", "c", "SYNC_END");
  driver_->GetReverseSync().WaitForCleanups();
  for (const char* gone : {"b", "d", "e"}) EXPECT_FALSE(Has(gone)) << gone << messages_.All();
  EXPECT_TRUE(Has("a") && Has("c"));
}

// What the source writes after the end, while that end's clean-up runs (held
// here between its bind and its listing), is not deleted by it.
TEST_F(DriverReverseSyncTest, EntriesWrittenAfterTheEndSurviveItsCleanup) {
  slapd_->Add(
      "dn: cn=g,ou=people,o=test\nobjectClass: top\nobjectClass: person\nobjectClass: "
      "organizationalPerson\nobjectClass: inetOrgPerson\ncn: g\nsn: x\n");
  std::promise<void> bound, release;
  std::shared_future<void> released = release.get_future().share();
  driver_->GetReverseSync().SetBeforeListing([&] {
    bound.set_value();
    released.wait();
  });
  Send("user", "a", "SYNC_BEGIN");
  Send("user", "b", "SYNC_END");
  ASSERT_EQ(bound.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready) << messages_.All();

  // A plain add of an entry that exists, one of a new entry, a modify
  // without marker, and the first object of the next synchronisation.
  Send("user", "c", nullptr);
  Send("user", "new", nullptr);
  Send("user", "d", nullptr, "MODIFY");
  Send("user", "e", "SYNC_BEGIN");
  release.set_value();
  driver_->GetReverseSync().WaitForCleanups();

  for (const char* kept : {"a", "b", "c", "new", "d", "e"}) EXPECT_TRUE(Has(kept)) << kept << messages_.All();
  EXPECT_FALSE(Has("g")) << "what the source no longer holds still goes";
  EXPECT_TRUE(messages_.Contains("TOTAL ENTRIES DELETED: 1 ")) << messages_.All();
  EXPECT_EQ(driver_->GetReverseSync().Recorded("user@pbx9"), (std::set<std::string>{"cn=e"}))
      << "the next synchronisation's record outlives the old clean-up";
}

// A source that moves on to another type begins that type's record there,
// so the type that ends the synchronisation is cleaned up.
TEST_F(DriverReverseSyncTest, TheTypeThatEndsASynchronisationOfSeveralTypesIsCleanedUp) {
  slapd_->Add(
      "dn: ou=staff,o=test\nobjectClass: organizationalUnit\nou: staff\n\n"
      "dn: ou=staffers,ou=staff,o=test\nobjectClass: organizationalUnit\nou: staffers\n\n"
      "dn: cn=s9,ou=staffers,ou=staff,o=test\nobjectClass: top\nobjectClass: person\nobjectClass: "
      "organizationalPerson\ncn: s9\nsn: x\n");
  Send("user", "a", "SYNC_BEGIN");
  Send("staff", "s1", "SYNC_IN_PROGRESS");
  Send("staff", "s2", "SYNC_END");
  driver_->GetReverseSync().WaitForCleanups();
  EXPECT_FALSE(HasEntry(*slapd_, "cn=s9,ou=staffers,ou=staff,o=test")) << messages_.All();
  EXPECT_TRUE(HasEntry(*slapd_, "cn=s1,ou=staffers,ou=staff,o=test"));
  for (const char* kept : {"a", "b", "c", "d", "e"}) EXPECT_TRUE(Has(kept)) << "the first type ended early";
}

}  // namespace
}  // namespace nim::test

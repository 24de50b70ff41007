/*
 * Drives TslMsgStore against a running slapd and judges it twice: by what the directory then
 * holds, read through the server helper instead of the store, and by the messages recorded on the
 * way. Writes go in as an LDAPEntry through Apply, whose number and context tell how they ended;
 * reads, existence checks and subtree replacement are called on the store directly. The main
 * fixture shares one server across its tests and does not clear it, so tests keep to their own
 * mailbox numbers or containers. Outage tests own a server, and the rule and settings tests need
 * none.
 */
#include "store/tsl_msg_store.h"

#include <gtest/gtest.h>
#include <ldap.h>

#include "client/ccldap_message.h"
#include "client/ccldap_search.h"
#include "client/ldap_entry.h"
#include "driver/protocol_holder.h"
#include "ldap_test_support.h"
#include "store/password_protection.h"
#include "support/people_directory.h"
#include "support/um_directory.h"
#include "um_store_test_support.h"

using nim::protocol::CContext;
using nim::protocol::CWinConfigEx;

using namespace nim::test;
using nim::ldap::LDAPEntry;
using nim::um::TslMsgStore;

namespace {

// Encrypts under the same root password the tests expect the store to use, so stored bytes can be
// compared directly; that works because equal input gives equal output. EXPECT is used because
// ASSERT cannot stand in a function that returns a value.
std::string StoredPassword(const std::string& plain) {
  std::string stored;
  EXPECT_EQ(nim::um::EncryptPassword(kUmRootPassword, plain, &stored), nim::um::PasswordResult::kOk);
  return stored;
}

// The mailbox goes in unescaped, so it must hold no DN special characters. "1001" with
// "ou=cos,o=um" gives "MailboxNumber=1001,ou=cos,o=um".
std::string SubscriberDn(const std::string& mailbox, const std::string& root = kUmSubscriberRoot) {
  return "MailboxNumber=" + mailbox + "," + root;
}

// The server lives for the whole suite, while the definition, store and message record are new for
// each test. An entry left by one test is still there for the next, so a new test needs names of
// its own.
class TslMsgStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    UmDirectoryOptions options;
    // Gives the server a TLS port beside the plain one. SetUp connects to the plain port; the
    // certificate test is the one that uses the other.
    options.tls = true;
    // Ownership moves to a raw static pointer, which TearDownTestSuite must delete; nothing else
    // frees the server.
    slapd_ = UmDirectory(options).release();
  }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }
  void SetUp() override {
    definition_ = SubscriberDefinition();
    // A new store per test drops strict mode or a pending binary password that an earlier test may
    // have set.
    store_ = UmStore(*slapd_, slapd_->port());
  }

  // An entry of the subscriber type with the values given.
  std::unique_ptr<LDAPEntry> Entry(const std::string& dn,
                                   std::initializer_list<std::pair<std::string, std::string>> values) {
    auto entry = std::make_unique<LDAPEntry>(definition_.get());
    entry->SetDN(dn);
    // Values are added just as given: "a,b" goes in as one value, and splitting it is left to the
    // store.
    for (const auto& [name, value] : values) entry->AddValue(name, value);
    return entry;
  }
  // Starts from an empty context, so an error text from an earlier call cannot be mistaken for
  // this one's. The context is copied out on failure too. The results the tests expect are 0 for
  // done, 3 for already there, 4 for refused and 5 for an unknown operation.
  int Apply(LDAPEntry* entry, int operation, CContext* context_out = nullptr) {
    CContext context;
    const int result = store_->Apply(entry, operation, context);
    if (context_out) *context_out = context;
    return result;
  }
  // Asks the server, not the store, so a write is not checked by the code that made it. An
  // attribute that is absent compares equal to an empty list.
  std::vector<std::string> Values(const std::string& dn, const std::string& attribute) {
    return AttributeValues(*slapd_, dn, attribute);
  }

  static Slapd* slapd_;
  // Declared before the store, so it is built first and destroyed last and outlives the store that
  // writes to it.
  MessageRecord messages_;
  std::unique_ptr<nim::ldap::LDAPObjectDef> definition_;
  std::unique_ptr<TslMsgStore> store_;
};

Slapd* TslMsgStoreTest::slapd_ = nullptr;

using Strings = std::vector<std::string>;

TEST_F(TslMsgStoreTest, AddWritesTheEntryWithBlanksPasswordAndSplitValues) {
  // Neither ou=north nor ou=region is added beforehand. LDAP refuses an entry without a parent, so
  // the add can succeed only once both exist.
  const std::string dn = SubscriberDn("1001", "ou=north,ou=region,o=um");
  auto entry = Entry(dn, {{"MailboxNumber", "1001"}, {"nodeID", "01"}, {"description", ""},
                          {"password", "1234"}, {"secondext", "a,b"}, {"cn", "Ada"}});
  ASSERT_EQ(Apply(entry.get(), TslMsgStore::kAdd), 0) << messages_.All();
  // The missing containers were made on the way.
  EXPECT_EQ(Values("ou=region,o=um", "ou"), Strings({"region"}));
  // An LDAP text value may not be empty, so an empty string is stored as one blank.
  EXPECT_EQ(Values(dn, "description"), Strings({" "}));
  EXPECT_EQ(Values(dn, "secondext"), Strings({"a", "b"}));
  EXPECT_EQ(Values(dn, "objectClass"), Strings({"umSubscriber"}));
  EXPECT_EQ(Values(dn, "password"), Strings({StoredPassword("1234")}));
  // 17 bytes are one 16-byte cipher block and a closing zero byte; the malformed-password test
  // relies on the same layout.
  EXPECT_EQ(StoredPassword("1234").size(), 17u);

  // On an add "-1" is an ordinary value and is stored. On a modify the same text removes the
  // attribute, as the modify test shows.
  auto minus_one = Entry(SubscriberDn("1002"), {{"MailboxNumber", "1002"}, {"nodeID", "0"}, {"secondext", "-1"}});
  ASSERT_EQ(Apply(minus_one.get(), TslMsgStore::kAdd), 0) << messages_.All();
  EXPECT_EQ(Values(SubscriberDn("1002"), "secondext"), Strings({"-1"}));
  // The plain password must not reach the messages, even when the add succeeds.
  EXPECT_FALSE(messages_.Contains("1234"));
}

TEST_F(TslMsgStoreTest, AddOfAnExistingEntryAnswersThreeAndChangesNothing) {
  const std::string dn = SubscriberDn("1101");
  // Put in through the server, so the store first meets the entry when it tries to add it.
  slapd_->Add("dn: " + dn + "\nobjectClass: umSubscriber\nMailboxNumber: 1101\ncn: Before\n");
  auto entry = Entry(dn, {{"MailboxNumber", "1101"}, {"cn", "After"}});
  CContext context;
  EXPECT_EQ(Apply(entry.get(), TslMsgStore::kAdd, &context), 3);
  EXPECT_EQ(std::string(context.Get("DSMErrType", "")), "LDAP");
  // The whole text is compared, including the blank at its end.
  EXPECT_EQ(std::string(context.Get("_message", "")),
            "Gateway DSM cannot add the object: Object " + dn + " already exists ");
  EXPECT_EQ(Values(dn, "cn"), Strings({"Before"}));
}

TEST_F(TslMsgStoreTest, AddRefusals) {
  CContext context;
  // With no comma the DN has no parent part, and the add is refused although cn is there to write.
  auto no_comma = Entry("MailboxNumber=1", {{"MailboxNumber", "1"}, {"cn", "x"}});
  EXPECT_EQ(Apply(no_comma.get(), TslMsgStore::kAdd), 4);

  // The naming attribute alone does not count as something to write.
  auto only_name = Entry(SubscriberDn("1201"), {{"MailboxNumber", "1201"}});
  EXPECT_EQ(Apply(only_name.get(), TslMsgStore::kAdd, &context), 4);
  EXPECT_EQ(std::string(context.Get("_message", "")), "No attributes were defined - operation failed");
  EXPECT_EQ(std::string(context.Get("DSMErrType", "")), "LDAP");
  // The logged text carries the function name in brackets; the text in the context does not.
  EXPECT_TRUE(messages_.Contains("No attributes were defined - operation failed [_AddObject()]"));

  // A password that does not fit the one block is refused, named but never shown.
  auto long_password = Entry(SubscriberDn("1202"), {{"MailboxNumber", "1202"}, {"password", "12345678901234567"}});
  EXPECT_EQ(Apply(long_password.get(), TslMsgStore::kAdd, &context), 4);
  // Both refusals return 4, but this one is typed DSM and the one for missing attributes LDAP, so
  // the number alone does not tell them apart.
  EXPECT_EQ(std::string(context.Get("DSMErrType", "")), "DSM");
  const std::string text = context.Get("_message", "");
  EXPECT_NE(text.find("password"), std::string::npos);
  EXPECT_EQ(text.find("12345678901234567"), std::string::npos);
  EXPECT_FALSE(messages_.Contains("12345678901234567"));
  EXPECT_FALSE(DirectoryHasEntry(*slapd_, SubscriberDn("1202")));
}

TEST_F(TslMsgStoreTest, ModifyReplacesValuesAsTheAttributeKindSays) {
  const std::string dn = SubscriberDn("1301");
  // Starts with two values, so the first case shows that "x,y" replaces p and q instead of joining
  // them.
  slapd_->Add("dn: " + dn + "\nobjectClass: umSubscriber\nMailboxNumber: 1301\ncn: Old\nsecondext: p\nsecondext: q\n");
  struct Case {
    std::string secondext;
    Strings expected;
  };
  // Order matters, as each case starts from what the last one left. The three that clear the
  // attribute, "", " " and "-1", each follow one that filled it, so the removal can be seen.
  const Case cases[] = {{"x,y", {"x", "y"}}, {"", {}}, {"u", {"u"}}, {" ", {}}, {"v,w", {"v", "w"}}, {"-1", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE("secondext '" + c.secondext + "'");
    auto entry = Entry(dn, {{"MailboxNumber", "1301"}, {"secondext", c.secondext}, {"cn", ""}});
    ASSERT_EQ(Apply(entry.get(), TslMsgStore::kModify), 0) << messages_.All();
    EXPECT_EQ(Values(dn, "secondext"), c.expected);
    // cn is not multi-valued, so an empty value becomes a blank here, where it removes secondext.
    EXPECT_EQ(Values(dn, "cn"), Strings({" "}));
  }
  auto with_password = Entry(dn, {{"MailboxNumber", "1301"}, {"password", "9876"}});
  ASSERT_EQ(Apply(with_password.get(), TslMsgStore::kModify), 0);
  EXPECT_EQ(Values(dn, "password"), Strings({StoredPassword("9876")}));
  EXPECT_EQ(Values(dn, "objectClass"), Strings({"umSubscriber"}));
}

TEST_F(TslMsgStoreTest, ModifyOfAnEntryNamedByLowerCaseOuIsSkippedWithAWarning) {
  slapd_->Add("dn: ou=skip,o=um\nobjectClass: organizationalUnit\nou: skip\ndescription: old\n"
              "\ndn: OU=upper,o=um\nobjectClass: organizationalUnit\nou: upper\ndescription: old\n");
  nim::ldap::LDAPObjectDef unit("unit");
  unit.SetDNAttr("ou");
  unit.SetClassChain("organizationalUnit");
  // Both entries share this definition, so the spelling of the DN is all that decides which one is
  // written.
  LDAPEntry lower(&unit);
  lower.SetDN("ou=skip,o=um");
  lower.AddValue("description", "new");
  // A skipped modify still answers 0; the unchanged description and the message naming the DN are
  // the signs of it.
  EXPECT_EQ(Apply(&lower, TslMsgStore::kModify), 0);
  EXPECT_EQ(Values("ou=skip,o=um", "description"), Strings({"old"}));
  EXPECT_TRUE(messages_.Contains("ou=skip,o=um")) << messages_.All();

  LDAPEntry upper(&unit);
  // Only the case of "OU" differs from the skipped form. The read below may use "ou=upper" because
  // the server compares DNs without regard to case.
  upper.SetDN("OU=upper,o=um");
  upper.AddValue("description", "new");
  EXPECT_EQ(Apply(&upper, TslMsgStore::kModify), 0) << messages_.All();
  EXPECT_EQ(Values("ou=upper,o=um", "description"), Strings({"new"}));
}

TEST_F(TslMsgStoreTest, StrictModifyWritesOneValueEachAndLeavesClassesAlone) {
  const std::string dn = SubscriberDn("1401");
  // The second class is not part of the subscriber definition, so a modify that rewrote
  // objectClass would lose it.
  slapd_->Add("dn: " + dn + "\nobjectClass: umSubscriber\nobjectClass: extensibleObject\nMailboxNumber: 1401\n");
  UmStoreSettings strict;
  strict.modtype = "STRICT";
  // Replaces the fixture's store, so Apply now goes through the strict one.
  store_ = UmStore(*slapd_, slapd_->port(), strict);
  auto entry = Entry(dn, {{"MailboxNumber", "1401"}, {"secondext", "a,b"}, {"password", "5555"}, {"cn", ""}});
  ASSERT_EQ(Apply(entry.get(), TslMsgStore::kModify), 0) << messages_.All();
  // Strict mode does not split: "a,b" stays one value, where the ordinary modify makes two. Blanks
  // and password encryption work as before.
  EXPECT_EQ(Values(dn, "secondext"), Strings({"a,b"}));
  EXPECT_EQ(Values(dn, "cn"), Strings({" "}));
  EXPECT_EQ(Values(dn, "password"), Strings({StoredPassword("5555")}));
  EXPECT_EQ(Values(dn, "objectClass"), Strings({"umSubscriber", "extensibleObject"}));
}

TEST_F(TslMsgStoreTest, SetBinaryPasswordIsWrittenOnceAsIs) {
  const std::string stored = StoredPassword("4242");
  // 16 bytes lack the closing zero byte and are turned down; the full 17 are accepted.
  EXPECT_FALSE(store_->SetBinaryPassword(stored.substr(0, 16)));
  ASSERT_TRUE(store_->SetBinaryPassword(stored));
  const std::string dn = SubscriberDn("1501");
  // The entry still names a password, but its value gives way to the bytes set above.
  auto entry = Entry(dn, {{"MailboxNumber", "1501"}, {"password", "ignored"}});
  ASSERT_EQ(Apply(entry.get(), TslMsgStore::kAdd), 0) << messages_.All();
  EXPECT_EQ(Values(dn, "password"), Strings({stored}));
  // Used once: the next write enciphers its own value.
  auto next = Entry(SubscriberDn("1502"), {{"MailboxNumber", "1502"}, {"password", "1"}});
  ASSERT_EQ(Apply(next.get(), TslMsgStore::kAdd), 0);
  EXPECT_EQ(Values(SubscriberDn("1502"), "password"), Strings({StoredPassword("1")}));
}

TEST_F(TslMsgStoreTest, SearchesFindOnlyEntriesOfTheMessagingSystem) {
  // The restriction is (|(cos=*)(nodeid=0*)). Mailbox 1 fails because its nodeID starts with 1, 2
  // passes on "0abc", 3 passes on cos alone, and 4 has neither.
  slapd_->Add(
      "dn: ou=scope,o=um\nobjectClass: organizationalUnit\nou: scope\n\n"
      "dn: MailboxNumber=1,ou=scope,o=um\nobjectClass: umSubscriber\nMailboxNumber: 1\nnodeID: 1\n\n"
      "dn: MailboxNumber=2,ou=scope,o=um\nobjectClass: umSubscriber\nMailboxNumber: 2\nnodeID: 0abc\n\n"
      "dn: MailboxNumber=3,ou=scope,o=um\nobjectClass: umSubscriber\nMailboxNumber: 3\ncos: gold\n\n"
      "dn: MailboxNumber=4,ou=scope,o=um\nobjectClass: umSubscriber\nMailboxNumber: 4\n");
  // The loop variable is a std::string so that the comparisons below look at text, not pointers.
  // The last filter has no parentheses and must work as well.
  for (const std::string filter : {"(objectclass=*)", "(MailboxNumber=1)", "MailboxNumber=*"}) {
    SCOPED_TRACE(filter);
    for (const auto& [mailbox, found] :
         std::vector<std::pair<std::string, bool>>{{"1", false}, {"2", true}, {"3", true}, {"4", false}}) {
      nim::ldap::CCLDAP::Search search(*store_->GetConnection());
      search.SetFilter(filter);
      nim::ldap::CCLDAP::Message message;
      CContext context;
      int code = -1;
      const bool exists = store_->Exists(message, search, "MailboxNumber=" + mailbox + ",ou=scope,o=um", context,
                                         &code, LDAP_SCOPE_BASE, nim::ldap::CCLDAP::Search::kNone);
      // The filter for mailbox 1 matches just the entry the restriction shuts out, so it finds
      // nothing for any of the four.
      EXPECT_EQ(exists, found && filter != "(MailboxNumber=1)") << mailbox;
    }
    // A listing under the same restriction.
    nim::ldap::CCLDAP::Search listing(*store_->GetConnection());
    // Exists applies the restriction itself; a search built by hand has to be given it.
    listing.SetRestriction(store_->SearchRestriction());
    listing.SetFilter(filter);
    listing.SetBase("ou=scope,o=um");
    // One level leaves out ou=scope itself and lists its direct children.
    listing.SetScope(LDAP_SCOPE_ONELEVEL);
    listing.Execute();
    Strings dns;
    nim::ldap::CCLDAP::Message entry;
    while (listing.NextEntry(entry)) dns.push_back(entry.GetDN(false));
    EXPECT_EQ(dns, filter == "(MailboxNumber=1)" ? Strings{}
                                                 : Strings({"MailboxNumber=2,ou=scope,o=um", "MailboxNumber=3,ou=scope,o=um"}));
  }
}

TEST_F(TslMsgStoreTest, ReadEntryJoinsValuesAndHandsBackThePasswordBytes) {
  const std::string dn = SubscriberDn("1601");
  auto entry = Entry(dn, {{"MailboxNumber", "1601"}, {"nodeID", "0"}, {"secondext", "a,b"}, {"password", "77"}});
  ASSERT_EQ(Apply(entry.get(), TslMsgStore::kAdd), 0);
  TslMsgStore::ReadResult read;
  ASSERT_TRUE(store_->ReadEntry(dn, &read));
  EXPECT_EQ(read.classes, Strings({"umSubscriber"}));
  std::map<std::string, std::string> values;
  // Names and values are parallel lists: the value at an index belongs to the name at that index.
  for (size_t i = 0; i < read.names.size(); ++i) values[read.names[i]] = read.values[i];
  EXPECT_EQ(values["secondext"], "a,b");
  // The password is kept out of the ordinary values and comes back only as raw bytes, which
  // PlainPassword then decrypts.
  EXPECT_EQ(values.count("password"), 0u);
  ASSERT_TRUE(read.password_bytes.has_value());
  EXPECT_EQ(store_->PlainPassword(dn, *read.password_bytes), "77");

  // SearchFirst takes the first of several entries only.
  TslMsgStore::ReadResult first;
  // No other test here uses a mailbox starting with 16, so the match is the entry just read and
  // the name counts agree. Another such mailbox could upset this.
  ASSERT_TRUE(store_->SearchFirst(kUmSubscriberRoot, "(MailboxNumber=16*)", &first));
  EXPECT_EQ(first.names.size(), read.names.size());
  EXPECT_FALSE(store_->SearchFirst(kUmSubscriberRoot, "(MailboxNumber=nobody)", &first));
  EXPECT_FALSE(store_->ReadEntry(SubscriberDn("nobody"), &first));
  EXPECT_FALSE(messages_.Contains("77"));
}

TEST_F(TslMsgStoreTest, MalformedStoredPasswordsAreNotDecrypted) {
  const std::string good = StoredPassword("1234");
  std::string no_zero = good;
  no_zero.back() = '\x01';
  // In turn: empty, one byte short, one byte too long, and the right length with a last byte that
  // is not zero.
  const std::string cases[] = {"", good.substr(0, 16), good + "x", no_zero};
  for (const auto& stored : cases) {
    // Cleared for each case; otherwise the DN logged by the first would satisfy the check for the
    // rest.
    messages_.Clear();
    EXPECT_FALSE(store_->PlainPassword("MailboxNumber=x,o=um", stored).has_value());
    EXPECT_TRUE(messages_.Contains("MailboxNumber=x,o=um")) << stored.size();
  }
}

TEST_F(TslMsgStoreTest, ApplyUnboundAndUnknownOperations) {
  // Never connected, so Apply has to refuse before it reaches a server.
  auto unbound = UmStore(*slapd_, slapd_->port(), {}, /*connect=*/false);
  auto entry = Entry(SubscriberDn("1701"), {{"MailboxNumber", "1701"}, {"cn", "x"}});
  CContext context;
  EXPECT_EQ(unbound->Apply(entry.get(), TslMsgStore::kAdd, context), 4);
  EXPECT_EQ(std::string(context.Get("_message", "")), "Attempt to perform operation in disconnected state failed.");
  EXPECT_EQ(std::string(context.Get("DSMErrType", "")), "DSM");
  // 7 is not an operation the store knows. This call uses the fixture's connected store, so the 5
  // does not come from a missing connection.
  EXPECT_EQ(Apply(entry.get(), 7), 5);
  EXPECT_FALSE(DirectoryHasEntry(*slapd_, SubscriberDn("1701")));
}

TEST_F(TslMsgStoreTest, TlsConnectsWithTheRightCaOnlyAndTheHookRunsPerGoodConnect) {
  UmStoreSettings settings;
  settings.ssl = true;
  settings.certificate = slapd_->CaFile();
  auto store = UmStore(*slapd_, slapd_->tls_port(), settings, /*connect=*/false);
  int hooked = 0;
  store->SetConnectHook([&] { ++hooked; });
  ASSERT_TRUE(store->Connect()) << messages_.All();
  // A second Connect on a connected store succeeds and runs the hook again, hence the count of 2.
  EXPECT_TRUE(store->Connect());
  EXPECT_EQ(hooked, 2);
  EXPECT_TRUE(store->EntryExists(kUmSubscriberRoot, nullptr, LDAP_SCOPE_BASE));

  // This CA did not sign the server's certificate, so verification fails. The second store's hook
  // raises the same counter, which must therefore stay at 2.
  settings.certificate = slapd_->OtherCaFile();
  auto wrong = UmStore(*slapd_, slapd_->tls_port(), settings, /*connect=*/false);
  wrong->SetConnectHook([&] { ++hooked; });
  messages_.Clear();
  EXPECT_FALSE(wrong->Connect());
  EXPECT_TRUE(messages_.Contains("*** Connect to LDAP Failed: ***"));
  EXPECT_EQ(hooked, 2);
}

TEST_F(TslMsgStoreTest, ReplaceIfExistsDeletesTheSubtreeDepthFirstAndHandsItBack) {
  slapd_->Add(
      "dn: ou=tree,o=um\nobjectClass: organizationalUnit\nou: tree\n\n"
      "dn: ou=branch,ou=tree,o=um\nobjectClass: organizationalUnit\nou: branch\n\n"
      "dn: MailboxNumber=9,ou=branch,ou=tree,o=um\nobjectClass: umSubscriber\nMailboxNumber: 9\n");
  CContext context;
  std::vector<TslMsgStore::StoredEntry> snapshot;
  // LDAP deletes only entries without children, so the mailbox must go first, then the branch,
  // then the top.
  ASSERT_EQ(store_->ReplaceIfExists("ou=tree,o=um", context, &snapshot), 0) << messages_.All();
  ASSERT_EQ(snapshot.size(), 3u);
  EXPECT_FALSE(DirectoryHasEntry(*slapd_, "ou=tree,o=um"));
  const std::string log = messages_.All();
  const size_t leaf = log.find("zapping node: MailboxNumber=9,ou=branch,ou=tree,o=um");
  const size_t branch = log.find("zapping node: ou=branch,ou=tree,o=um");
  const size_t top = log.find("zapping node: ou=tree,o=um");
  // Checking the top alone is enough: a missing leaf or branch line gives npos, the largest
  // size_t, and one of the comparisons below then fails.
  ASSERT_NE(top, std::string::npos) << log;
  EXPECT_LT(leaf, branch);
  EXPECT_LT(branch, top);
  // What it handed back puts the subtree back.
  EXPECT_TRUE(store_->RestoreSubtree("ou=tree,o=um", snapshot));
  EXPECT_TRUE(DirectoryHasEntry(*slapd_, "MailboxNumber=9,ou=branch,ou=tree,o=um"));

  // Nothing to replace counts as success, and the three entries left from the first call are
  // cleared from the snapshot.
  EXPECT_EQ(store_->ReplaceIfExists("ou=absent,o=um", context, &snapshot), 0);
  EXPECT_TRUE(snapshot.empty());
}

TEST(TslMsgStoreRules, MultiValuedNamesAreWholeNamesWithoutRegardToCase) {
  // Builds a store from configuration alone, without a connection. The configuration is destroyed
  // when the lambda returns, so the checks depend on what the store took from it.
  auto slapd_free_config = [](const std::string& multival) {
    auto config = std::make_unique<CWinConfigEx>(nullptr, 2);
    config->PutString("_variables_", "MULTIVAL", multival.c_str());
    auto store = std::make_unique<TslMsgStore>();
    store->ReadConfig(*config);
    return store;
  };
  auto one = slapd_free_config("secondext");
  EXPECT_TRUE(one->IsMultiValued("secondext"));
  EXPECT_TRUE(one->IsMultiValued("SecondExt"));
  // "ext" and "second" are both parts of "secondext"; a plain substring search would wrongly
  // accept them.
  EXPECT_FALSE(one->IsMultiValued("ext"));
  EXPECT_FALSE(one->IsMultiValued("second"));
  auto two = slapd_free_config("secondext, faxList");
  EXPECT_TRUE(two->IsMultiValued("secondext"));
  EXPECT_TRUE(two->IsMultiValued("faxlist"));
  EXPECT_FALSE(two->IsMultiValued("fax"));
  // Semicolons and blanks separate names just as commas do.
  auto separators = slapd_free_config("a;b c");
  EXPECT_TRUE(separators->IsMultiValued("a") && separators->IsMultiValued("b") && separators->IsMultiValued("C"));

  EXPECT_EQ(TslMsgStore::SplitValues("a,b"), Strings({"a", "b"}));
  // Empty pieces and repeats are dropped and first appearances keep their order: a, "", b, a, ""
  // becomes a, b. An LDAP attribute cannot hold the same value twice.
  EXPECT_EQ(TslMsgStore::SplitValues("a,,b,a,"), Strings({"a", "b"}));
  EXPECT_EQ(TslMsgStore::SplitValues(""), Strings{});
}

TEST(TslMsgStoreConfig, ReadsTheMessagingSettings) {
  auto config = std::make_unique<CWinConfigEx>(nullptr, 2);
  config->PutString("_variables_", "QUILLOSYNC", "5");
  config->PutString("_variables_", "QUILLOSUBDN", kUmSubscriberSequenceDn);
  config->PutString("_variables_", "QUILLOCOSDN", kUmCosSequenceDn);
  config->PutString("vomaxSub", "Root", "ou=subscribers,o=um");
  config->PutString("vomaxCos", "Root", "ou=cos,o=um");
  // Written "Strict" here and "STRICT" in the strict modify test; both must switch the mode on.
  config->PutString("_Root_", "modtype", "Strict");
  TslMsgStore store;
  store.ReadConfig(*config);
  EXPECT_EQ(store.PollMinutes(), 5);
  EXPECT_EQ(store.SubscriberSequenceDn(), kUmSubscriberSequenceDn);
  EXPECT_EQ(store.CosSequenceDn(), kUmCosSequenceDn);
  EXPECT_EQ(store.SubscriberRoot(), "ou=subscribers,o=um");
  EXPECT_EQ(store.CosRoot(), "ou=cos,o=um");
  EXPECT_TRUE(store.StrictModify());
  EXPECT_EQ(store.SearchRestriction(), "(|(cos=*)(nodeid=0*))");
}

// Each test has its own server: these stop it.
class TslMsgStoreOutageTest : public ::testing::Test {
 protected:
  // The unique_ptr ends the server with each test, so one that was stopped cannot affect the next.
  void SetUp() override { slapd_ = UmDirectory(); }
  MessageRecord messages_;
  std::unique_ptr<Slapd> slapd_;
};

TEST_F(TslMsgStoreOutageTest, EntryExistsRebindsAfterARestartAndFailsWhileDown) {
  auto store = UmStore(*slapd_, slapd_->port());
  EXPECT_TRUE(store->EntryExists(kUmSubscriberRoot, nullptr, LDAP_SCOPE_BASE));
  // The restart cuts the connection while the store still holds it. The next check has to notice,
  // bind again and repeat the search to answer true.
  slapd_->Stop();
  slapd_->Start();
  messages_.Clear();
  int code = -1;
  EXPECT_TRUE(store->EntryExists(kUmSubscriberRoot, &code, LDAP_SCOPE_BASE));
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(messages_.Contains("LDAP CONNECT FAILURE: Attempting Rebind()"));
  EXPECT_TRUE(messages_.Contains("LDAP REBIND SUCCESSFUL"));
  EXPECT_FALSE(store->EntryExists("ou=absent,o=um", &code, LDAP_SCOPE_BASE));
  // 32 is LDAP's noSuchObject: the server answered and the entry is absent, unlike the failure
  // below, where no server answers.
  EXPECT_EQ(code, 32);

  slapd_->Stop();
  messages_.Clear();
  EXPECT_FALSE(store->EntryExists(kUmSubscriberRoot, &code, LDAP_SCOPE_BASE));
  EXPECT_TRUE(messages_.Contains("LDAP REBIND FAILED")) << messages_.All();
  slapd_->Start();
}

TEST_F(TslMsgStoreOutageTest, ExistsWhoseReconnectionFailsNotifiesOnce) {
  UmStoreSettings settings;
  settings.reachability = "off";  // the search, not the reachability check, finds the server gone
  auto store = UmStore(*slapd_, slapd_->port(), settings);
  int closed = 0;
  // The callback holds a reference to a local and is registered under this fixture's address, so
  // it must be cleared before the test returns. Use EXPECT in between: a failing ASSERT would
  // leave early and skip the Clear.
  nim::ldap::GetProtocolHolder().SetDeviceClosedCallback([&] { ++closed; }, this);
  slapd_->Stop();
  // Built from the connection object that was bound before the stop, so the loss shows up only
  // when the search runs.
  nim::ldap::CCLDAP::Search search(*store->GetConnection());
  nim::ldap::CCLDAP::Message message;
  CContext context;
  int code = 0;
  EXPECT_FALSE(store->Exists(message, search, kUmSubscriberRoot, context, &code, LDAP_SCOPE_BASE,
                             nim::ldap::CCLDAP::Search::kNone));
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(messages_.Contains("Connect Failed in Exists():")) << messages_.All();
  nim::ldap::GetProtocolHolder().Clear(this);
  slapd_->Start();
}

TEST_F(TslMsgStoreOutageTest, AnUndeletableChildFailsTheReplace) {
  // Stops the default server first; the access rules are given as start options, so a new one is
  // needed.
  slapd_.reset();
  UmDirectoryOptions options;
  // slapd takes the first rule that matches, so order counts. The password rule lets the writer
  // bind, the rule for mailbox 8 makes it read-only, and the general rule after it gives the
  // writer everything else.
  options.acls = {
      "access to attrs=userPassword by self write by anonymous auth by * none",
      "access to dn.exact=\"MailboxNumber=8,ou=keep,o=um\" by * read",
      "access to * by dn.exact=\"cn=writer,o=um\" write by * read",
  };
  slapd_ = UmDirectory(options);
  slapd_->Add(
      "dn: cn=writer,o=um\nobjectClass: person\ncn: writer\nsn: W\nuserPassword: wpw\n\n"
      "dn: ou=keep,o=um\nobjectClass: organizationalUnit\nou: keep\n\n"
      "dn: MailboxNumber=7,ou=keep,o=um\nobjectClass: umSubscriber\nMailboxNumber: 7\n\n"
      "dn: MailboxNumber=8,ou=keep,o=um\nobjectClass: umSubscriber\nMailboxNumber: 8\n");
  UmStoreSettings settings;
  // Binds as an ordinary entry, because slapd does not apply access rules to its root DN.
  settings.user = "cn=writer,o=um";
  settings.password = "wpw";
  auto store = UmStore(*slapd_, slapd_->port(), settings);
  CContext context;
  std::vector<TslMsgStore::StoredEntry> snapshot;
  // Mailbox 8 cannot be deleted, so ou=keep still has a child and cannot go either; the replace
  // reports -1.
  EXPECT_EQ(store->ReplaceIfExists("ou=keep,o=um", context, &snapshot), -1);
  EXPECT_TRUE(DirectoryHasEntry(*slapd_, "MailboxNumber=8,ou=keep,o=um"));
  EXPECT_TRUE(messages_.Contains("Delete failed: ")) << messages_.All();
}

}  // namespace

// The plug-in in the DSM host: the host's servant and processor load
// libtrellum.so by the configuration and attach to a fake router, which
// sends a change into the directory and receives a full synchronisation of
// a directory of 1,000 entries.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <string>
#include <vector>

#include "support/dsm_fixture.h"
#include "dsmhost/dsm_processor.h"
#include "support/slapd.h"
#include "support/temp_dir.h"

using nim::protocol::CContext;
using nim::protocol::kContextSeparator;

namespace nim::dsmhost::test {
namespace {

using namespace std::chrono_literals;
using Op = nim::test::FakeRouter::Operation;

// Sizes both the directory and the expected number of notifications, so the two cannot drift
// apart.
constexpr int kEntries = 1000;

// Runs the real processor between a fake router and a private slapd. SetUp prepares the processor
// and the directory; a test then calls InitializeDriver and AttachRouter, in that order, before it
// sends a change or asks for a synchronisation.
class LdapHostTest : public DsmFixture {
 protected:
  // The base fixture comes first, then the processor with its shortened timings, then a slapd that
  // holds no more than ou=people. No driver is connected yet, so a test can still replace the
  // processor or the slapd.
  void SetUp() override {
    DsmFixture::SetUp();
    timings_ = FastProcessorTimings(folder_.path());
    UseRealProcessor(timings_);

    nim::test::Slapd::Options options;
    options.suffix = "o=test";
    options.root_dn = "cn=admin,o=test";
    options.extra_schemas = {NIMBREL_LDAP_SCHEMA};
    slapd_ = std::make_unique<nim::test::Slapd>(options);
    slapd_->Add("dn: ou=people,o=test\nobjectClass: organizationalUnit\nou: people\n");
  }

  // Builds one LDIF text and adds it in a single call. The blank line after each record separates
  // it from the next; count = 2 gives cn=user0 with sn S0 and cn=user1 with sn S1. ou=people must
  // already exist.
  void AddPeople(int count) {
    std::string ldif;
    for (int i = 0; i < count; ++i) {
      const std::string cn = "user" + std::to_string(i);
      ldif += "dn: cn=" + cn + ",ou=people,o=test\nobjectClass: top\nobjectClass: person\nobjectClass: " +
              "organizationalPerson\nobjectClass: inetOrgPerson\ncn: " + cn + "\nsn: S" + std::to_string(i) + "\n\n";
    }
    slapd_->Add(ldif);
  }

  // Initialises the host with a configuration for the slapd that slapd_ holds at the time of the
  // call, so a test that replaces slapd_ must do so first. The default account is the root DN,
  // which slapd's size limits do not bind; other accounts need an entry with a password.
  CORBA::Boolean InitializeDriver(const std::string& user = "cn=admin,o=test", const std::string& password = "secret") {
    const std::vector<std::string> lines = {
        "[_Root_]", "DSMID=LDAPHOST", "Name=Directory", "[_Protocol_]", "Driver=trellum",
        "[_Subscriptions_]", "user=*", "[Connection]", "Server=127.0.0.1",
        "Port=" + std::to_string(slapd_->port()), "User=" + user, "Password=" + password, "Reachability=tcp",
        "[RIRuriz]", "Active=no", "[Classes]", "ClassNumber=1", "Class1=user", "[user]", "AttrNumber=2",
        "Attr1=cn", "Attr2=sn", "ClassChain=top,person,organizationalPerson,inetOrgPerson", "DNAttr=cn",
        "Root=ou=people,o=test"};
    return Initialize(lines);
  }

  // Members are destroyed in reverse order, so the slapd goes before the folder whose path the
  // timings were made from.
  nim::test::TempDir folder_;
  ProcessorTimings timings_;
  std::unique_ptr<nim::test::Slapd> slapd_;
};

TEST_F(LdapHostTest, AnAddFromTheRouterCreatesTheEntryAndAnswersSuccess) {
  ASSERT_TRUE(InitializeDriver());
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  Nim::ChangeDescriptor cd;
  cd.transID = 11;
  // string_dup returns a char* that the descriptor's string member takes over and frees itself.
  cd.trans_context = CORBA::string_dup("");
  cd.source_name = CORBA::string_dup("PBX1");
  cd.valStrings = SeqStrOf({"user.opType=ADD", "user.cn=Dee Router", "user.sn=Router"});
  Nim::UpdateMsg_var msg;
  EXPECT_EQ(callback_->Update(cd, msg.out()), Nim::success) << static_cast<const char*>(msg->msgText);
  // Asks the directory itself rather than trusting the answer: the entry must stand under the DN
  // built from DNAttr and Root, cn=Dee Router below ou=people.
  const std::string entry = slapd_->Search("cn=Dee Router,ou=people,o=test", "(objectClass=*)", "base");
  EXPECT_NE(entry.find("sn: Router"), std::string::npos) << entry;
}

// A change the directory refuses (a value its syntax refuses) is not
// dropped: it is answered DSMFailure, naming the entry, so that the router
// keeps it and offers it again; once the directory took another change
// after it, it fails again and is answered as one to set aside, named with
// its transaction id, type and key at error level.
TEST_F(LdapHostTest, AChangeTheDirectoryRefusesIsKeptThenSetAsideOnceAnotherWasTaken) {
  // With no waiting time, a refused change may be set aside at its next failure. SetUp's processor
  // was given the timings before this change, so another one is made with the new value.
  timings_.set_aside_after = 0ms;
  UseRealProcessor(timings_);
  ASSERT_TRUE(InitializeDriver());
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  const auto change = [](int id, const std::string& cn, const std::string& sn) {
    Nim::ChangeDescriptor cd;
    cd.transID = id;
    cd.trans_context = CORBA::string_dup("");
    cd.source_name = CORBA::string_dup("PBX1");
    cd.valStrings = SeqStrOf({"user.opType=ADD", "user.cn=" + cn, "user.sn=" + sn});
    return cd;
  };
  // The bytes ff fe are not valid UTF-8, which the syntax of sn demands, so slapd itself refuses
  // the add. The descriptor is kept in order to be offered a second time with the same transaction
  // id.
  const Nim::ChangeDescriptor refused = change(12, "Bad Bytes", "\xff\xfe");
  Nim::UpdateMsg_var msg;
  // The first refusal comes back as an exception, not as a return value, and FailureOf turns it
  // into its text.
  EXPECT_NE(FailureOf([&] { callback_->Update(refused, msg.out()); })
                .find("LDAP add of cn=Bad Bytes,ou=people,o=test failed"),
            std::string::npos);
  // This success between the two offers matters: it shows that the directory takes changes, so the
  // fault lies with change 12 and not with the server.
  EXPECT_EQ(callback_->Update(change(13, "Dee Router", "Router"), msg.out()), Nim::success);
  // Now the call returns normally with failure and fills msg, which the checks below read. ASSERT
  // stops the test here if it does not. msg.out() frees the message of the previous call.
  ASSERT_EQ(callback_->Update(refused, msg.out()), Nim::failure);
  EXPECT_EQ(msg->m_msgType, Nim::unfixedError);
  const std::string text = msg->msgText.in();
  EXPECT_NE(text.find("Set aside: change 12 of user cn=Bad Bytes cannot be applied"), std::string::npos) << text;
  EXPECT_NE(text.find("LDAP add of cn=Bad Bytes,ou=people,o=test failed"), std::string::npos) << text;
  EXPECT_EQ(log_.LevelOf("Set aside: change 12 of user cn=Bad Bytes cannot be applied"), 3);
  // Being set aside must not leave a partial entry behind, so the whole subtree is searched by
  // name.
  EXPECT_EQ(slapd_->Search("ou=people,o=test", "(cn=Bad Bytes)", "sub").find("dn:"), std::string::npos);
}

TEST_F(LdapHostTest, AFullSynchronisationReachesTheRouterObjectByObjectThenItsEnd) {
  AddPeople(kEntries);
  ASSERT_TRUE(InitializeDriver());
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  ASSERT_TRUE(dsm_->Sync(SeqStrOf({"user"}), true));
  // 1000 objects and one end make 1001 notifications.
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, kEntries + 1, 60s))
      << router_servant_->Notifies().size() << " calls";
  const auto calls = router_servant_->Notifies();
  // The wait shows that enough calls came; the exact size also catches a surplus one that has
  // arrived by now.
  ASSERT_EQ(calls.size(), static_cast<size_t>(kEntries + 1));
  std::set<std::string> names;
  for (int i = 0; i < kEntries; ++i) {
    // The operation travels in the transaction context, not in the value lines, so it is parsed
    // from there. The first 1000 calls must be objects, and the end may not come among them.
    const CContext context(static_cast<const char*>(calls[i].cd.trans_context), kContextSeparator);
    EXPECT_EQ(context.Get("_OpType"), "Sync");
    const Nim::SeqStr& lines = calls[i].cd.valStrings;
    for (CORBA::ULong l = 0; l < lines.length(); ++l) {
      const std::string line(lines[l]);
      // rfind with position 0 matches at the start of the line alone. The prefix has 8 characters,
      // so "user.cn=user7" gives "user7".
      if (line.rfind("user.cn=", 0) == 0) names.insert(line.substr(8));
    }
  }
  // The set drops duplicates: 1000 calls with 1000 different names leave no room for a repeated or
  // a lost entry.
  EXPECT_EQ(names.size(), static_cast<size_t>(kEntries)) << "every entry once";
  const CContext end(static_cast<const char*>(calls[kEntries].cd.trans_context), kContextSeparator);
  EXPECT_EQ(end.Get("_OpType"), "EndOfSync");
  EXPECT_TRUE(log_.WaitFor("DSM Synchronization is complete.", 5s));
}

// A reader that is not the root DN meets slapd's size limit of 500: the
// synchronisation pages past it where the server allows paging, and fails
// without an end where it does not.
TEST_F(LdapHostTest, ASizeLimitedReaderSendsEveryEntryInPagesOrNoEnd) {
  constexpr int kPeople = 620;
  // Copies the options of the running slapd to keep its suffix, root DN and schema. The new slapd
  // starts without entries, so ou=people and the two reader accounts have to be added before the
  // people.
  nim::test::Slapd::Options options = slapd_->options();
  options.limits = {"limits dn.exact=\"cn=pager,o=test\" size=500 size.prtotal=unlimited",
                    "limits dn.exact=\"cn=nopaging,o=test\" size=500 size.prtotal=disabled"};
  slapd_ = std::make_unique<nim::test::Slapd>(options);
  slapd_->Add("dn: ou=people,o=test\nobjectClass: organizationalUnit\nou: people\n\n"
              "dn: cn=pager,o=test\nobjectClass: person\ncn: pager\nsn: r\nuserPassword: pw\n\n"
              "dn: cn=nopaging,o=test\nobjectClass: person\ncn: nopaging\nsn: r\nuserPassword: pw\n");
  AddPeople(kPeople);

  ASSERT_TRUE(InitializeDriver("cn=nopaging,o=test", "pw"));
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  // The return value is left unchecked; what counts is the logged result and what reaches the
  // router.
  dsm_->Sync(SeqStrOf({"user"}), true);
  EXPECT_TRUE(log_.WaitFor("ended with LDAP result 11 (Administrative limit exceeded)", 10s));
  // Absence cannot be waited for, so this gives a late notification 300 ms to show up before the
  // list is checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(router_servant_->Notifies().empty()) << "neither objects nor an end of a cut listing";
  EXPECT_FALSE(log_.Contains("DSM Synchronization is complete."));

  // The second account gets a processor of its own. The first half sent the router nothing, so the
  // 620 + 1 = 621 calls awaited below belong to this run.
  UseRealProcessor(timings_);
  ASSERT_TRUE(InitializeDriver("cn=pager,o=test", "pw"));
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  ASSERT_TRUE(dsm_->Sync(SeqStrOf({"user"}), true));
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, kPeople + 1, 60s))
      << router_servant_->Notifies().size() << " calls";
  const auto calls = router_servant_->Notifies();
  std::set<std::string> names;
  // The loop also passes over the closing call, so the count of 620 holds only if the end names no
  // further user.
  for (const auto& call : calls) {
    const Nim::SeqStr& lines = call.cd.valStrings;
    for (CORBA::ULong l = 0; l < lines.length(); ++l) {
      const std::string line(lines[l]);
      if (line.rfind("user.cn=", 0) == 0) names.insert(line.substr(8));
    }
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(kPeople));
  const CContext end(static_cast<const char*>(calls.back().cd.trans_context), kContextSeparator);
  EXPECT_EQ(end.Get("_OpType"), "EndOfSync");
}

}  // namespace
}  // namespace nim::dsmhost::test

// The plug-in in the DSM host: the host's servant and processor load
// libsarvic.so by the configuration and attach to a fake router, which
// sends a subscriber into the messaging directory and receives a full
// synchronisation of 500 subscribers.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dsmhost/dsm_processor.h"
#include "support/dsm_fixture.h"
#include "support/temp_dir.h"
#include "support/um_directory.h"

using nim::protocol::CContext;
using nim::protocol::kContextSeparator;

namespace nim::dsmhost::test {
namespace {

using namespace std::chrono_literals;
using Op = nim::test::FakeRouter::Operation;

constexpr int kSubscribers = 500;

class SarvicHostTest : public DsmFixture {
 protected:
  void SetUp() override {
    DsmFixture::SetUp();
    timings_ = FastProcessorTimings(folder_.path());
    UseRealProcessor(timings_);
    slapd_ = nim::test::UmDirectory();
  }

  CORBA::Boolean InitializeDriver() {
    const std::vector<std::string> lines = {
        "[_Root_]", "DSMID=UMHOST", "Name=Messaging", "[_Protocol_]", "Driver=sarvic", "[_Subscriptions_]",
        "vomaxSub=*", "[Connection]", "Server=127.0.0.1", "Port=" + std::to_string(slapd_->port()),
        "User=cn=admin,o=um", "Password=secret", "Reachability=tcp", "[RIRuriz]", "Active=no", "[_variables_]",
        "MULTIVAL=secondext", "[Classes]", "Class1=vomaxSub", "[vomaxSub]", "AttrNumber=4", "Attr1=MailboxNumber",
        "Attr2=nodeID", "Attr3=cn", "Attr4=password", "ClassChain=top,umSubscriber", "DNAttr=MailboxNumber",
        "Root=ou=subscribers,o=um"};
    return Initialize(lines);
  }

  nim::test::TempDir folder_;
  ProcessorTimings timings_;
  std::unique_ptr<nim::test::Slapd> slapd_;
};

TEST_F(SarvicHostTest, AnAddFromTheRouterCreatesTheSubscriberAndAnswersModified) {
  ASSERT_TRUE(InitializeDriver());
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  Nim::ChangeDescriptor cd;
  cd.transID = 7;
  cd.trans_context = CORBA::string_dup("");
  cd.source_name = CORBA::string_dup("VM1");
  cd.valStrings = SeqStrOf({"vomaxSub.opType=ADD", "vomaxSub.MailboxNumber=5001", "vomaxSub.nodeID=0",
                            "vomaxSub.cn=Router Sub", "vomaxSub.password=1357"});
  Nim::UpdateMsg_var msg;
  EXPECT_EQ(callback_->Update(cd, msg.out()), Nim::modified) << static_cast<const char*>(msg->msgText);
  const std::string entry = slapd_->Search("MailboxNumber=5001,ou=subscribers,o=um", "(objectClass=*)", "base");
  EXPECT_NE(entry.find("cn: Router Sub"), std::string::npos) << entry;
  EXPECT_EQ(entry.find("1357"), std::string::npos) << "the password is stored enciphered";
}

TEST_F(SarvicHostTest, AFullSynchronisationReachesTheRouterObjectByObjectThenItsEnd) {
  std::string ldif;
  for (int i = 0; i < kSubscribers; ++i) {
    const std::string mailbox = std::to_string(10000 + i);
    ldif += "dn: MailboxNumber=" + mailbox + ",ou=subscribers,o=um\nobjectClass: umSubscriber\nMailboxNumber: " +
            mailbox + "\nnodeID: 0\n\n";
  }
  slapd_->Add(ldif);
  ASSERT_TRUE(InitializeDriver());
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  ASSERT_TRUE(dsm_->Sync(SeqStrOf({"vomaxSub"}), true));
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, kSubscribers + 1, 60s))
      << router_servant_->Notifies().size() << " calls";
  const auto calls = router_servant_->Notifies();
  ASSERT_EQ(calls.size(), static_cast<size_t>(kSubscribers + 1));
  std::set<std::string> mailboxes;
  for (int i = 0; i < kSubscribers; ++i) {
    const Nim::SeqStr& lines = calls[i].cd.valStrings;
    for (CORBA::ULong l = 0; l < lines.length(); ++l) {
      const std::string line(lines[l]);
      if (line.rfind("vomaxSub.MailboxNumber=", 0) == 0) mailboxes.insert(line.substr(23));
    }
  }
  EXPECT_EQ(mailboxes.size(), static_cast<size_t>(kSubscribers)) << "every subscriber once";
  const CContext end(static_cast<const char*>(calls[kSubscribers].cd.trans_context), kContextSeparator);
  EXPECT_EQ(end.Get("_OpType"), "EndOfSync");
}

// The directory going away half-way through a synchronisation ends the
// run: the router never hears that an incomplete run was complete.
TEST_F(SarvicHostTest, AServerLostDuringASynchronisationAbortsIt) {
  std::string ldif;
  // Enough entries that the host is still reading ahead when the server goes.
  for (int i = 0; i < kSubscribers; ++i) {
    const std::string mailbox = std::to_string(20000 + i);
    ldif += "dn: MailboxNumber=" + mailbox + ",ou=subscribers,o=um\nobjectClass: umSubscriber\nMailboxNumber: " +
            mailbox + "\nnodeID: 0\n\n";
  }
  slapd_->Add(ldif);
  ASSERT_TRUE(InitializeDriver());
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  // The router holds the first object, so the run is surely under way when the server goes.
  router_servant_->AnswerNever(Op::kNotify);
  ASSERT_TRUE(dsm_->Sync(SeqStrOf({"vomaxSub"}), true));
  ASSERT_TRUE(router_servant_->WaitUntilHolding(Op::kNotify, 10s));
  slapd_->Stop();
  router_servant_->ReleaseHeld();
  // The read fails as an exception, not as an end; the host drops the run and the device.
  ASSERT_TRUE(log_.WaitFor("Exception processing sync iterator: Cannot read MailboxNumber=", 30s));
  ASSERT_TRUE(log_.WaitFor("DSM entering DeviceError state.", 30s));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(log_.Contains("DSM Synchronization is complete."));
  const auto calls = router_servant_->Notifies();
  EXPECT_LT(calls.size(), static_cast<size_t>(kSubscribers + 1));
  for (const auto& call : calls) {
    const CContext context(static_cast<const char*>(call.cd.trans_context), kContextSeparator);
    EXPECT_NE(context.Get("_OpType"), "EndOfSync");
  }
}

}  // namespace
}  // namespace nim::dsmhost::test

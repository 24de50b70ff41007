// A change a DSM can never apply holds no later change: while it fails,
// the changes behind it that name other objects go ahead, and the change
// is set aside when the DSM says it can never apply it (a DSM host says so
// once its device took another change after it failed). A DSM that fails
// every change sets nothing aside, whatever its failures say.
#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <thread>

#include "orb/naming.h"
#include "dsm.hh"
#include "router/journal.h"
#include "router_fixture.h"
#include "support/naming_service.h"
#include "support/sync_failure.h"
#include "support/temp_dir.h"
#include "support/test_orb.h"

namespace nim::lumbra::testing {
namespace {

using nim::test::DsmAnswer;
using nim::test::MakeChange;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

Nim::ChangeDescriptor Station(const std::string& number) {
  return MakeChange({"korvathStation.opType=ADD", "korvathStation.korvExtension=" + number}, -1, "A");
}

// A DSM host's DSM object as the naming service holds it: only its state
// reporter matters here, which lives in the host's server.
class HostReporter : public POA_Nim::StateReporter {
 public:
  Nim::DSMState GetState() override { return Nim::running; }
};
class HostDsm : public POA_Nim::DSM {
 public:
  HostDsm() {
    PortableServer::ObjectId_var id = nim::test::RootPoa()->activate_object(&reporter_);
    CORBA::Object_var obj = nim::test::RootPoa()->id_to_reference(id.in());
    reporter_ref_ = Nim::StateReporter::_narrow(obj.in());
    PortableServer::ObjectId_var own = nim::test::RootPoa()->activate_object(this);
    CORBA::Object_var self = nim::test::RootPoa()->id_to_reference(own.in());
    ref_ = Nim::DSM::_narrow(self.in());
  }
  ~HostDsm() override {
    for (PortableServer::Servant servant : {static_cast<PortableServer::Servant>(this),
                                            static_cast<PortableServer::Servant>(&reporter_)}) {
      PortableServer::ObjectId_var id = nim::test::RootPoa()->servant_to_id(servant);
      nim::test::RootPoa()->deactivate_object(id.in());
    }
  }
  Nim::DSM_ptr Reference() { return Nim::DSM::_duplicate(ref_.in()); }
  Nim::StateReporter_ptr GetReporter() override { return Nim::StateReporter::_duplicate(reporter_ref_.in()); }
  CORBA::Boolean AttachRouter(Nim::Router_ptr) override { return false; }
  CORBA::Boolean Initialize(const Nim::DataStoreInfo&) override { return false; }
  void DetachRouter(CORBA::Boolean) override {}
  CORBA::Boolean Sync(const Nim::SeqStr&, CORBA::Boolean) override { return false; }
  CORBA::Boolean Run() override { return false; }
  CORBA::Boolean Pause() override { return false; }
  CORBA::Boolean Resume() override { return false; }
  CORBA::Boolean Exit() override { return false; }

 private:
  HostReporter reporter_;
  Nim::StateReporter_var reporter_ref_;
  Nim::DSM_var ref_;
};

class SetAsideTest : public RouterFixture {
 protected:
  SetAsideTest() {
    journal_folder_ = home_.path();
    // Long enough for the changes behind the first one to join its queue
    // before the resend offers it again.
    timings_.resendRetryMin = 300ms;
  }
  std::string SetAsideFile() { return nim::test::ReadFile(home_.File(router_i::kSetAsideFile)); }
  // The lines each Update carried last (the extension).
  static std::vector<std::string> Extensions(nim::test::DsmStandIn& dsm) {
    std::vector<std::string> out;
    for (const auto& call : dsm.CallsOf("Update")) out.push_back(call.cd.valStrings[1].in());
    return out;
  }
  // 4870, once B had its first call of it, then 4871, 4872 and so on.
  void Publish(nim::test::DsmStandIn& b, int count = 3) {
    ref_->Notify(-1, Station("4870"));
    ASSERT_TRUE(b.WaitForCalls("Update", 1, 10s));
    for (int i = 1; i < count; ++i) ref_->Notify(-1, Station(std::to_string(4870 + i)));
  }

  nim::test::TempDir home_;
  HostDsm host_;
};

struct Case {
  const char* name;
  std::vector<DsmAnswer> answers;  // to B's Updates, in order
  std::vector<std::string> calls;  // the extensions of B's Updates, in order
  const char* reason;              // what the set-aside record and the log give
  const char* next = nullptr;      // the same for 4871, when it is set aside too
};

// Station 4870 cannot be applied at B; 4871 and 4872 follow it. Whether B
// says so at once or only after 4871 and 4872 went ahead of it, 4870 is set
// aside once, logged at error level with its transaction id and object and
// kept in the set-aside file, and B gets the two others once each.
TEST_F(SetAsideTest, AChangeThatCannotBeAppliedIsSetAsideAndTheQueueGoesOn) {
  const DsmAnswer dropped = DsmAnswer::RaiseFailure("Protocol Exception (0): the session was lost");
  const DsmAnswer taken = DsmAnswer::Success();
  const std::vector<Case> cases = {
      {"said at once", {DsmAnswer::CannotApply("Set aside: 4870 refused at once")}, {"4870", "4871", "4872"},
       "Set aside: 4870 refused at once"},
      // The first call and the resend's fail; the two behind it go ahead;
      // the next offer is answered as one to set aside.
      {"said after others went ahead",
       {dropped, dropped, taken, taken, DsmAnswer::CannotApply("Set aside: 4870 failed after others were taken")},
       {"4870", "4870", "4871", "4872", "4870"},
       "Set aside: 4870 failed after others were taken"},
      // 4871 fails too: the resend passes over it to 4872, and sets both
      // aside in their order once the DSM says so.
      {"two bad changes among good ones",
       {dropped, dropped, dropped, taken, DsmAnswer::CannotApply("Set aside: 4870 failed after 4872 was taken"),
        DsmAnswer::CannotApply("Set aside: 4871 failed after 4872 was taken")},
       {"4870", "4870", "4871", "4872", "4870", "4871"},
       "Set aside: 4870 failed after 4872 was taken",
       "Set aside: 4871 failed after 4872 was taken"},
  };
  size_t setAside = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopRouter();
    std::remove(home_.File(router_i::kSetAsideFile).c_str());
    std::remove(home_.File(router_i::kJournalFile).c_str());
    StartRouter();
    auto& b = NewDsm();
    b.Script(c.answers);
    AttachDsm(b, "B", {{"korvathStation", ""}});
    Publish(b);
    setAside += c.next != nullptr ? 2 : 1;
    ASSERT_TRUE(Eventually([&] { return log_.Count("is set aside") == setAside; }, 10s))
        << ::testing::PrintToString(Extensions(b));
    EXPECT_TRUE(Eventually([&] { return !queues().hasQueue("B") && Extensions(b).size() == c.calls.size(); }));
    std::vector<std::string> expected;
    for (const std::string& number : c.calls) expected.push_back("korvathStation.korvExtension=" + number);
    EXPECT_EQ(Extensions(b), expected);
    EXPECT_TRUE(log_.Contains("3 Change 1 (korvathStation korvExtension=4870) for B is set aside, not sent again: " +
                              std::string(c.reason)));
    const std::string kept = SetAsideFile();
    EXPECT_THAT(kept, HasSubstr(c.reason));
    EXPECT_THAT(kept, HasSubstr("korvathStation.korvExtension=4870"));
    if (c.next != nullptr) {
      EXPECT_TRUE(log_.Contains("3 Change 2 (korvathStation korvExtension=4871) for B is set aside, not sent again: " +
                                std::string(c.next)));
      EXPECT_THAT(kept, HasSubstr(c.next));
      EXPECT_THAT(kept, ::testing::Not(HasSubstr("korvExtension=4872")));
    } else {
      EXPECT_THAT(kept, ::testing::Not(HasSubstr("4871")));
    }
  }
}

// A DSM that fails every change (its device lost, reported as its state or
// not) for a while: the changes behind the head are tried and fail too, a
// bounded number of them per try, so nothing goes ahead and nothing is set
// aside; the log says how many wait behind the head and since when. Once
// the DSM takes changes again they arrive in their order.
TEST_F(SetAsideTest, ADeviceLostForAWhileSetsNothingAside) {
  for (const char* reason : {"Invalid State: deviceError", "Protocol Exception (0): T_vomax_admin_login: login refused"}) {
    SCOPED_TRACE(reason);
    StopRouter();
    std::remove(home_.File(router_i::kJournalFile).c_str());
    StartRouter();
    auto& b = NewDsm();
    // The first call, then twice the head and the four refusals passed
    // over behind it; the sixth change is never reached.
    b.Script(std::vector<DsmAnswer>(11, DsmAnswer::RaiseFailure(reason)));
    AttachDsm(b, "B", {{"korvathStation", ""}});
    Publish(b, 6);
    ASSERT_TRUE(b.WaitForCalls("Update", 17, 30s));
    EXPECT_TRUE(Eventually([&] { return !queues().hasQueue("B"); }));
    const auto got = Extensions(b);
    ASSERT_EQ(got.size(), 17u) << ::testing::PrintToString(got);
    EXPECT_THAT(std::vector<std::string>(got.begin(), got.begin() + 11),
                ::testing::Not(::testing::Contains("korvathStation.korvExtension=4875")));
    std::vector<std::string> inOrder;
    for (int i = 0; i < 6; ++i) inOrder.push_back("korvathStation.korvExtension=" + std::to_string(4870 + i));
    EXPECT_EQ(std::vector<std::string>(got.end() - 6, got.end()), inOrder);
    EXPECT_FALSE(log_.Contains("set aside"));
    EXPECT_TRUE(log_.Contains("Resend to B stopped at change 1 (korvathStation korvExtension=4870)"));
    EXPECT_TRUE(log_.Contains("5 changes ("));
    EXPECT_TRUE(log_.Contains("wait behind it, queued since "));
  }
}

// What was set aside is listed per DSM for the operator, with its secret
// values scrambled in the file, and sent again once the operator names the
// DSM in the resend file. A file at its bound keeps no more, and says so.
TEST_F(SetAsideTest, WhatWasSetAsideIsListedAndSentAgainWhenTheOperatorAsks) {
  const auto list = [&] { return nim::test::ReadFile(home_.File(QManager::kSetAsideListFile)); };
  auto& b = NewDsm();
  b.Script({DsmAnswer::CannotApply("Set aside: 4870 refused")});
  AttachDsm(b, "B", {{"korvathStation", ""}});
  ref_->Notify(-1, MakeChange({"korvathStation.opType=ADD", "korvathStation.korvExtension=4870",
                               "korvathStation.korvPassword=hunter2"},
                              -1, "A"));
  ASSERT_TRUE(Eventually([&] { return log_.Contains("is set aside"); }, 10s));
  EXPECT_THAT(SetAsideFile(), HasSubstr("korvathStation.korvExtension=4870"));
  EXPECT_THAT(SetAsideFile(), ::testing::Not(HasSubstr("hunter2")));
  EXPECT_THAT(list(), HasSubstr("[B]\n1="));
  EXPECT_THAT(list(), HasSubstr(" | korvathStation korvExtension=4870 | change 1 | Set aside: 4870 refused\n"));

  // Asked: the DSM gets it, with its password, once.
  home_.Write(QManager::kSetAsideResendFile, "B\n");
  ASSERT_TRUE(b.WaitForCalls("Update", 2, 10s));
  EXPECT_TRUE(Eventually([&] { return !queues().hasQueue("B"); }));
  const auto calls = b.CallsOf("Update");
  ASSERT_EQ(calls.size(), 2u);
  std::string lines;
  for (CORBA::ULong i = 0; i < calls[1].cd.valStrings.length(); ++i) lines += calls[1].cd.valStrings[i].in();
  EXPECT_THAT(lines, HasSubstr("korvathStation.korvPassword=hunter2"));
  EXPECT_EQ(SetAsideFile(), "");
  EXPECT_THAT(list(), ::testing::Not(HasSubstr("[B]")));
  EXPECT_EQ(nim::test::ReadFile(home_.File(QManager::kSetAsideResendFile)), "");
  EXPECT_TRUE(log_.Contains("1 change(s) set aside for B are offered again"));

  // A file at its bound refuses the next one with a line.
  StopRouter();
  timings_.setAsideBytesLimit = 64;
  StartRouter();
  auto& full = NewDsm();
  full.Script({DsmAnswer::CannotApply("Set aside: 4871 refused")});
  AttachDsm(full, "B", {{"korvathStation", ""}});
  ref_->Notify(-1, Station("4871"));
  ASSERT_TRUE(Eventually([&] { return log_.Contains("cannot be kept in"); }, 10s));
  // At error level, named with its transaction id, object and DSM.
  EXPECT_TRUE(log_.Contains("3 Change 1 (korvathStation korvExtension=4871) for B cannot be kept in"));
  EXPECT_EQ(SetAsideFile(), "");
}

// A change set aside is older than any change of its object routed to its
// DSM after it: that one leaves the file at once, with a line naming both,
// and the operator's resend cannot bring it back over the newer one (a
// removal, or a newer value). A change of another object does not touch it.
TEST_F(SetAsideTest, AChangeSetAsideIsDroppedOnceANewerChangeOfItsObjectWasRouted) {
  struct NewerCase {
    const char* name;
    Nim::ChangeDescriptor setAside;
    Nim::ChangeDescriptor next;
    bool offered;  // whether the resend offers the change set aside
  };
  const std::vector<NewerCase> cases = {
      {"an add, then the object's removal", Station("4870"),
       MakeChange({"korvathStation.opType=DELETED", "korvathStation.korvExtension=4870"}, -1, "A"), false},
      {"a value, then a newer value",
       MakeChange({"korvathStation.korvExtension=4870", "korvathStation.korvName=Old"}, -1, "A"),
       MakeChange({"korvathStation.korvExtension=4870", "korvathStation.korvName=New"}, -1, "A"), false},
      {"a renumber, then a newer renumber from its new number",
       MakeChange({"korvathStation.korvExtension=4870", "korvathStation.korvExtension.oldValue=4869",
                   "korvathStation.korvName=Moved"}, -1, "A"),
       MakeChange({"korvathStation.korvExtension=4872", "korvathStation.korvExtension.oldValue=4870",
                   "korvathStation.korvName=Moved"}, -1, "A"), false},
      {"an add, then a renumber onto its number", Station("4870"),
       MakeChange({"korvathStation.korvExtension=4870", "korvathStation.korvExtension.oldValue=4860",
                   "korvathStation.korvName=Moved"}, -1, "A"), false},
      {"an add, then another object", Station("4870"), Station("4871"), true},
      {"an add, then a renumber of another object to another number", Station("4870"),
       MakeChange({"korvathStation.korvExtension=4873", "korvathStation.korvExtension.oldValue=4874",
                   "korvathStation.korvName=Other"}, -1, "A"), true},
  };
  for (const NewerCase& c : cases) {
    SCOPED_TRACE(c.name);
    StopRouter();
    for (const char* file : {router_i::kSetAsideFile, router_i::kJournalFile, QManager::kSetAsideResendFile}) {
      std::remove(home_.File(file).c_str());
    }
    StartRouter();
    auto& b = NewDsm();
    b.Script({DsmAnswer::CannotApply("Set aside: refused at once")});
    AttachDsm(b, "B", {{"korvathStation", ""}});
    ref_->Notify(-1, c.setAside);
    ASSERT_TRUE(Eventually([&] { return SetAsideFile().find("4870") != std::string::npos; }, 10s));
    const size_t droppedBefore = log_.Count("never to be sent again");
    ref_->Notify(-1, c.next);
    ASSERT_TRUE(b.WaitForCalls("Update", 2, 10s));
    ASSERT_TRUE(Eventually([&] { return log_.Count("Finished Update() on DSM callback") >= 2; }, 10s));

    home_.Write(QManager::kSetAsideResendFile, "B\n");
    ASSERT_TRUE(Eventually([&] { return nim::test::ReadFile(home_.File(QManager::kSetAsideResendFile)).empty(); }));
    if (c.offered) {
      ASSERT_TRUE(b.WaitForCalls("Update", 3, 10s));
      EXPECT_EQ(std::string(b.CallsOf("Update")[2].cd.valStrings[1].in()), "korvathStation.korvExtension=4870");
      EXPECT_EQ(log_.Count("never to be sent again"), droppedBefore);
    } else {
      EXPECT_EQ(log_.Count("never to be sent again"), droppedBefore + 1);
      EXPECT_TRUE(log_.Contains("Change 1 (korvathStation korvExtension=4870) set aside for B on "));
      EXPECT_TRUE(log_.Contains("never to be sent again: change 2 of the same object goes to B after it"));
      EXPECT_EQ(SetAsideFile(), "");
      EXPECT_TRUE(log_.Contains("asks for the changes set aside for B to be sent again, but none is kept"));
      EXPECT_FALSE(queues().hasQueue("B"));
      EXPECT_EQ(b.CallsOf("Update").size(), 2u);
    }
  }
}

// The change the DSM says it can never apply waits in its queue with a
// newer change of its object behind it: it is not kept, and the newer one
// goes.
TEST_F(SetAsideTest, AChangeWithANewerOneOfItsObjectQueuedBehindItIsNotKept) {
  auto& b = NewDsm();
  b.Script({DsmAnswer::RaiseFailure("Protocol Exception (0): the session was lost"),
            DsmAnswer::CannotApply("Set aside: 4870 refused")});
  AttachDsm(b, "B", {{"korvathStation", ""}});
  ref_->Notify(-1, Station("4870"));
  ASSERT_TRUE(b.WaitForCalls("Update", 1, 10s));
  ref_->Notify(-1, MakeChange({"korvathStation.opType=DELETED", "korvathStation.korvExtension=4870"}, -1, "A"));
  ASSERT_TRUE(b.WaitForCalls("Update", 3, 10s));
  EXPECT_TRUE(Eventually([&] { return !queues().hasQueue("B"); }));
  const auto calls = b.CallsOf("Update");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(std::string(calls[2].cd.valStrings[0].in()), "korvathStation.opType=DELETED");
  EXPECT_TRUE(log_.Contains("3 Change 1 (korvathStation korvExtension=4870) for B cannot be applied (Set aside: 4870 "
                            "refused) and is not set aside: change 2 of the same object, newer, waits for B"));
  EXPECT_FALSE(log_.Contains("is set aside"));
  EXPECT_EQ(SetAsideFile(), "");
}

// A change its DSM says it can never apply, when the set-aside file cannot
// keep it (at its bound, or a write that fails as on a full disk), is not
// dropped: it stays queued for its DSM, named at error level, and is
// offered again like a change the DSM refused now (the changes of other
// objects behind it go ahead), until the DSM takes it. So on every route
// the DSM answers that way: its first call, a late answer to it, and an
// offer behind a refused head.
TEST_F(SetAsideTest, AChangeThatCannotBeKeptStaysQueuedUntilItsDsmTakesIt) {
  enum class Fault { kAtItsBound, kWriteFails, kSyncFails };
  struct KeepCase {
    const char* name;
    Fault fault;
    bool late;                       // B's first answer comes after the router stopped waiting
    std::vector<DsmAnswer> answers;  // to B's Updates, in order; then success
    std::vector<std::string> calls;  // the extensions of B's Updates, in order
    const char* refused;             // the change that cannot be kept
  };
  const DsmAnswer dropped = DsmAnswer::RaiseFailure("Protocol Exception (0): the session was lost");
  const DsmAnswer cannot = DsmAnswer::CannotApply("Set aside: refused");
  const std::vector<std::string> ahead = {"4870", "4870", "4871", "4872", "4870"};
  const std::vector<std::string> late = {"4870", "4870", "4871", "4872"};
  const std::vector<std::string> behind = {"4870", "4870", "4871", "4872", "4870", "4871"};
  const std::vector<KeepCase> cases = {
      {"first call, file at its bound", Fault::kAtItsBound, false, {cannot, cannot}, ahead,
       "Change 1 (korvathStation korvExtension=4870)"},
      {"first call, write fails", Fault::kWriteFails, false, {cannot, cannot}, ahead,
       "Change 1 (korvathStation korvExtension=4870)"},
      {"late answer, file at its bound", Fault::kAtItsBound, true, {cannot.After(400ms)}, late,
       "Change 1 (korvathStation korvExtension=4870)"},
      {"late answer, write fails", Fault::kWriteFails, true, {cannot.After(400ms)}, late,
       "Change 1 (korvathStation korvExtension=4870)"},
      {"behind a refused head, file at its bound", Fault::kAtItsBound, false, {dropped, dropped, cannot}, behind,
       "Change 2 (korvathStation korvExtension=4871)"},
      {"behind a refused head, write fails", Fault::kWriteFails, false, {dropped, dropped, cannot}, behind,
       "Change 2 (korvathStation korvExtension=4871)"},
      {"first call, the disk cannot keep it", Fault::kSyncFails, false, {cannot, cannot}, ahead,
       "Change 1 (korvathStation korvExtension=4870)"},
  };
  const std::string file = home_.File(router_i::kSetAsideFile);
  for (const KeepCase& c : cases) {
    SCOPED_TRACE(c.name);
    StopRouter();
    for (const char* f : {router_i::kSetAsideFile, router_i::kJournalFile}) std::remove(home_.File(f).c_str());
    timings_ = QuickTimings();
    timings_.resendRetryMin = 300ms;
    if (c.late) timings_.subscriberUpdate = 100ms;
    std::string filler;
    if (c.fault == Fault::kAtItsBound) {
      timings_.setAsideBytesLimit = 64;
    } else {
      // Larger than the journal will grow, so that only the set-aside
      // file meets the limit below.
      filler = journal_format::SetAsideRecord(
          "2026-01-01 00:00:00 UTC", "Z", "Set aside: filler",
          MakeChange({"korvathStation.opType=ADD", "korvathStation.korvExtension=9999",
                      "korvathStation.korvName=" + std::string(32 * 1024, 'x')}, -1, "A"));
      home_.Write(router_i::kSetAsideFile, filler);
    }
    const std::string what = std::string("3 ") + c.refused + " for B cannot " +
                             (c.fault == Fault::kAtItsBound ? "be kept in " : "be written to ") + file;
    const std::string stays = "B cannot apply it (Set aside: refused), and it stays queued for B, offered again "
                              "until B takes it or it can be set aside";
    const size_t told = log_.Count(what);
    const size_t staying = log_.Count(stays);
    StartRouter();
    std::unique_ptr<FileSizeLimit> full;
    if (c.fault == Fault::kWriteFails) full = std::make_unique<FileSizeLimit>(filler.size() + 20);
    std::unique_ptr<test::SyncFailure> unsynced;
    if (c.fault == Fault::kSyncFails) unsynced = std::make_unique<test::SyncFailure>(router_i::kSetAsideFile);
    auto& b = NewDsm();
    b.Script(c.answers);
    AttachDsm(b, "B", {{"korvathStation", ""}});
    Publish(b);
    ASSERT_TRUE(b.WaitForCalls("Update", c.calls.size(), 10s)) << ::testing::PrintToString(Extensions(b));
    EXPECT_TRUE(Eventually([&] { return !queues().hasQueue("B"); }));
    full.reset();
    unsynced.reset();
    std::vector<std::string> expected;
    for (const std::string& number : c.calls) expected.push_back("korvathStation.korvExtension=" + number);
    EXPECT_EQ(Extensions(b), expected);
    // Named at error level each time it could not be kept.
    const auto times = static_cast<size_t>(
        std::count_if(c.answers.begin(), c.answers.end(), [](const DsmAnswer& a) { return a.unfixed; }));
    EXPECT_EQ(log_.Count(what), told + times) << what;
    EXPECT_EQ(log_.Count(stays), staying + times);
    EXPECT_FALSE(log_.Contains("is set aside"));
    EXPECT_FALSE(log_.Contains("its queued copy is dropped"));
    EXPECT_EQ(SetAsideFile(), filler);
  }
}

// Two DSMs refuse one change at the same moment (their late answers come
// together), and the set-aside file has room for one record only: one is
// set aside, the other stays queued for its DSM and reaches it once it can
// apply it; neither is lost.
TEST_F(SetAsideTest, TwoChangesRefusedAtTheSameMomentAreEachSetAsideOrKeptQueued) {
  StopRouter();
  timings_.subscriberUpdate = 100ms;
  const std::string one = journal_format::SetAsideRecord("2026-01-01 00:00:00 UTC", "B", "Set aside: refused",
                                                          Station("4870"));
  timings_.setAsideBytesLimit = one.size() * 3 / 2;
  StartRouter();
  auto& b = NewDsm();
  auto& c = NewDsm();
  for (auto* dsm : {&b, &c}) dsm->Script({DsmAnswer::CannotApply("Set aside: refused").After(300ms)});
  AttachDsm(b, "B", {{"korvathStation", ""}});
  AttachDsm(c, "C", {{"korvathStation", ""}});
  ref_->Notify(-1, Station("4870"));
  ASSERT_TRUE(Eventually([&] { return log_.Count("is set aside") + log_.Count("stays queued for") == 2; }, 10s));
  EXPECT_EQ(log_.Count("is set aside"), 1u);
  EXPECT_EQ(log_.Count("stays queued for"), 1u);
  // The one not kept is offered again and taken.
  ASSERT_TRUE(Eventually([&] { return b.CallsOf("Update").size() + c.CallsOf("Update").size() == 3; }, 10s));
  EXPECT_TRUE(Eventually([&] { return !queues().hasQueue("B") && !queues().hasQueue("C"); }));
  auto& queued = log_.Contains("for B is set aside") ? c : b;
  EXPECT_EQ(queued.CallsOf("Update").size(), 2u);
  EXPECT_THAT(SetAsideFile(), HasSubstr("korvathStation.korvExtension=4870"));
  // Only the copy of the one set aside leaves its queue with the answer.
  EXPECT_EQ(log_.Count("its queued copy is dropped"), 1u);
}

// The set-aside file reads past a torn record: the damage is told and the
// file as it was kept aside, and the changes set aside after it are
// listed and sent again when the operator asks.
TEST_F(SetAsideTest, ChangesSetAsideAfterATornRecordAreListedAndSentAgain) {
  StopRouter();
  const std::string whole = journal_format::SetAsideRecord("2026-01-01 00:00:00 UTC", "B", "Set aside: before",
                                                            Station("4869"));
  const std::string torn = journal_format::SetAsideRecord("2026-01-01 00:00:01 UTC", "B", "Set aside: torn",
                                                           Station("4868"));
  home_.Write(router_i::kSetAsideFile, whole + torn.substr(0, torn.size() / 2));
  StartRouter();
  EXPECT_TRUE(log_.Contains("could not be read: at least 1 record is lost, 1 read; the file as it was is kept as " +
                            home_.File(router_i::kSetAsideFile) + ".damaged-"));
  auto& b = NewDsm();
  b.Script({DsmAnswer::CannotApply("Set aside: 4870 refused"), DsmAnswer::CannotApply("Set aside: 4871 refused")});
  AttachDsm(b, "B", {{"korvathStation", ""}});
  ref_->Notify(-1, Station("4870"));
  ref_->Notify(-1, Station("4871"));
  ASSERT_TRUE(Eventually([&] { return log_.Count("is set aside") == 2; }, 10s));
  EXPECT_EQ(log_.Count("and listed in"), 2u);
  const std::string list = nim::test::ReadFile(home_.File(QManager::kSetAsideListFile));
  EXPECT_THAT(list, HasSubstr("[B]\n1=2026-01-01 00:00:00 UTC | korvathStation korvExtension=4869 | change "));
  EXPECT_THAT(list, HasSubstr("\n2=")) << list;
  EXPECT_THAT(list, HasSubstr(" | korvathStation korvExtension=4870 | change 1 | Set aside: 4870 refused\n"));
  EXPECT_THAT(list, HasSubstr("\n3="));
  EXPECT_THAT(list, HasSubstr(" | korvathStation korvExtension=4871 | change 2 | Set aside: 4871 refused\n"));

  home_.Write(QManager::kSetAsideResendFile, "B\n");
  ASSERT_TRUE(b.WaitForCalls("Update", 5, 10s));
  EXPECT_EQ(Extensions(b),
            (std::vector<std::string>{"korvathStation.korvExtension=4870", "korvathStation.korvExtension=4871",
                                      "korvathStation.korvExtension=4869", "korvathStation.korvExtension=4870",
                                      "korvathStation.korvExtension=4871"}));
  EXPECT_TRUE(log_.Contains("3 change(s) set aside for B are offered again"));
  EXPECT_EQ(SetAsideFile(), "");
  EXPECT_EQ(nim::test::ReadFile(home_.File(QManager::kSetAsideResendFile)), "");
}

// The engine killed while it served the operator's request to send a
// change set aside again: the change had joined its DSM's queue, which the
// journal keeps, but the set-aside file and the request still named it.
// Started again, the engine serves the request: the change its queue holds
// already is not offered twice; it leaves the file, with a line, and the
// request is used up.
TEST_F(SetAsideTest, AChangeItsQueueHoldsAlreadyIsNotOfferedTwiceAfterARestart) {
  const DsmAnswer lost = DsmAnswer::RaiseFailure("Protocol Exception (0): the session was lost");
  auto& b = NewDsm();
  b.Script({DsmAnswer::CannotApply("Set aside: 4870 refused"), lost, lost, lost, lost, lost, lost, lost, lost});
  AttachDsm(b, "B", {{"korvathStation", ""}});
  ref_->Notify(-1, Station("4870"));
  ASSERT_TRUE(Eventually([&] { return log_.Contains("is set aside"); }, 10s));
  const std::string kept = SetAsideFile();
  home_.Write(QManager::kSetAsideResendFile, "B\n");
  ASSERT_TRUE(b.WaitForCalls("Update", 2, 10s));
  StopRouter();
  ASSERT_EQ(SetAsideFile(), "");
  // As a kill between the queue's write and the files' leaves them.
  home_.Write(router_i::kSetAsideFile, kept);
  home_.Write(QManager::kSetAsideResendFile, "B\n");
  const size_t offered = log_.Count("change(s) set aside for B are offered again");
  StartRouter();
  auto& again = NewDsm();
  // Held while the request is served, which finds it queued.
  again.Script({DsmAnswer::Success().After(1s)});
  AttachDsm(again, "B", {{"korvathStation", ""}});
  ASSERT_TRUE(Eventually([&] { return log_.Contains("1 change(s) set aside for B are in its queue already"); }, 10s));
  EXPECT_TRUE(Eventually([&] { return nim::test::ReadFile(home_.File(QManager::kSetAsideResendFile)).empty(); }));
  EXPECT_EQ(SetAsideFile(), "");
  ref_->Notify(-1, Station("4871"));
  ASSERT_TRUE(Eventually([&] {
    const std::vector<std::string> calls = Extensions(again);
    return !calls.empty() && calls.back() == "korvathStation.korvExtension=4871";
  }, 10s)) << ::testing::PrintToString(Extensions(again));
  EXPECT_EQ(Extensions(again), (std::vector<std::string>{"korvathStation.korvExtension=4870",
                                                          "korvathStation.korvExtension=4871"}));
  EXPECT_EQ(log_.Count("change(s) set aside for B are offered again"), offered);
}

// A request to send a DSM's changes again stays until they could be
// offered: a set-aside file that cannot be read uses up no request.
TEST_F(SetAsideTest, ARequestStaysWhileItsChangesCannotBeOffered) {
  StopRouter();
  std::remove(home_.File(router_i::kSetAsideFile).c_str());
  ASSERT_TRUE(std::filesystem::create_directory(home_.File(router_i::kSetAsideFile)));
  StartRouter();
  EXPECT_TRUE(log_.Contains("The set-aside file cannot be used ("));
  home_.Write(QManager::kSetAsideResendFile, "B\n");
  auto& b = NewDsm();
  AttachDsm(b, "B", {{"korvathStation", ""}});
  ASSERT_TRUE(Eventually([&] {
    return log_.Contains("asks for changes set aside to be sent again, but " + home_.File(router_i::kSetAsideFile) +
                         " cannot be used: the requests stay");
  }));
  EXPECT_EQ(nim::test::ReadFile(home_.File(QManager::kSetAsideResendFile)), "B\n");
  std::filesystem::remove(home_.File(router_i::kSetAsideFile));
}

// A queue too full to take them leaves the request in the file, with a
// line, and the changes set aside; once the queue has drained they go.
TEST_F(SetAsideTest, ARequestWaitsForRoomInItsQueue) {
  StopRouter();
  timings_.queueLimit = 2;
  StartRouter();
  auto& b = NewDsm();
  b.Script({DsmAnswer::CannotApply("Set aside: 4870 refused")});
  const int32_t id = AttachDsm(b, "B", {{"korvathStation", ""}});
  ref_->Notify(-1, Station("4870"));
  ASSERT_TRUE(Eventually([&] { return log_.Contains("is set aside"); }, 10s));
  ref_->Detach(id, true);
  router_->WaitForRegistrations();
  ref_->Notify(-1, Station("4871"));
  ref_->Notify(-1, Station("4872"));
  ASSERT_TRUE(Eventually([&] { return queues().copyQueue("B").size() == 2; }));

  home_.Write(QManager::kSetAsideResendFile, "B\n");
  ASSERT_TRUE(Eventually([&] { return log_.Contains("1 change(s) set aside for B cannot join its full resend queue"); }));
  EXPECT_EQ(nim::test::ReadFile(home_.File(QManager::kSetAsideResendFile)), "B\n");
  EXPECT_THAT(SetAsideFile(), HasSubstr("4870"));

  auto& back = NewDsm();
  AttachDsm(back, "B", {{"korvathStation", ""}});
  ASSERT_TRUE(back.WaitForCalls("Update", 3, 10s));
  EXPECT_EQ(Extensions(back), (std::vector<std::string>{"korvathStation.korvExtension=4871",
                                                        "korvathStation.korvExtension=4872",
                                                        "korvathStation.korvExtension=4870"}));
  EXPECT_TRUE(Eventually([&] { return nim::test::ReadFile(home_.File(QManager::kSetAsideResendFile)).empty(); }));
  EXPECT_EQ(SetAsideFile(), "");
  EXPECT_EQ(log_.Count("cannot join its full resend queue"), 1u);
}

// The resend file works as the list words it: the DSM may be named as the
// router knows it or as the operator does (its host's name in the console
// and the service, bound in the naming service), and the request is served
// without an attach (an initialisation of a running DSM makes none). An
// attach nobody asked for (the state agent's, after a crash) sends nothing,
// and a name that names no DSM is answered with a line, once, and stays.
TEST_F(SetAsideTest, TheOperatorsRequestIsServedAsTheListWordsIt) {
  const std::string resendFile = home_.File(QManager::kSetAsideResendFile);
  for (const std::string request : {"V", "WOLVIN_V"}) {
    SCOPED_TRACE(request);
    StopRouter();
    for (const char* file : {router_i::kSetAsideFile, router_i::kJournalFile, QManager::kSetAsideResendFile}) {
      std::remove(home_.File(file).c_str());
    }
    StartRouter();
    // The host's DSM object, in the server of V's callback.
    router_->SetNameLookUp([this](const std::string& name) -> CORBA::Object_ptr {
      return name == "WOLVIN_V" ? host_.Reference() : CORBA::Object::_nil();
    });
    auto& v = NewDsm();
    v.Script({DsmAnswer::CannotApply("Set aside: 4870 refused")});
    AttachDsm(v, "V", {{"korvathStation", ""}});
    const size_t setAside = log_.Count("is set aside");
    ref_->Notify(-1, Station("4870"));
    ASSERT_TRUE(Eventually([&] { return log_.Count("is set aside") == setAside + 1; }, 10s));

    // The host comes back after a crash and attaches: nothing is sent. A
    // name of no DSM, answered with a line, shows a look came after it.
    auto& restarted = NewDsm();
    AttachDsm(restarted, "V", {{"korvathStation", ""}});
    const size_t answered = log_.Count("names NOBODY, but");
    home_.Write(QManager::kSetAsideResendFile, "NOBODY\n");
    ASSERT_TRUE(Eventually([&] { return log_.Count("names NOBODY, but") == answered + 1; }));
    EXPECT_TRUE(log_.Contains("3 SetAside.resend names NOBODY, but no DSM of this router is named so, and no DSM "
                              "host is bound under that name in the naming service: nothing is sent; the name "
                              "stays in the file"));
    EXPECT_TRUE(restarted.CallsOf("Update").empty());
    EXPECT_THAT(SetAsideFile(), HasSubstr("4870"));

    // The operator asks; the DSM gets it with no attach, once.
    home_.Write(QManager::kSetAsideResendFile, "NOBODY\n" + request + "\n");
    ASSERT_TRUE(restarted.WaitForCalls("Update", 1, 10s));
    EXPECT_EQ(Extensions(restarted), std::vector<std::string>{"korvathStation.korvExtension=4870"});
    EXPECT_TRUE(Eventually([&] { return nim::test::ReadFile(resendFile) == "NOBODY\n"; }));
    EXPECT_TRUE(log_.Contains("1 change(s) set aside for V are offered again"));
    EXPECT_EQ(SetAsideFile(), "");
    // Told once, not at every look.
    EXPECT_EQ(log_.Count("names NOBODY, but"), answered + 1);
  }

  // A host name whose server serves two DSMs attached here is doubt: it is
  // answered with a line, and nothing is sent.
  auto& b = NewDsm();
  AttachDsm(b, "B", {{"korvathStation", ""}});
  home_.Write(QManager::kSetAsideResendFile, "WOLVIN_V\n");
  ASSERT_TRUE(Eventually([&] {
    return log_.Contains("names WOLVIN_V, but the DSM host bound under that name in the naming service serves "
                         "several DSMs attached here (B, V): write the one meant");
  }));
  EXPECT_EQ(nim::test::ReadFile(resendFile), "WOLVIN_V\n");
}

// The router looks a host's name up in the ORB's naming service, where
// every DSM host binds its DSM.
TEST_F(SetAsideTest, AHostsNameIsLookedUpInTheNamingService) {
  nim::test::NamingService names;
  CORBA::Object_var root = nim::test::Resolve(names.Corbaloc());
  CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(root.in());
  ASSERT_FALSE(CORBA::is_nil(context.in()));
  nim::test::TestOrb()->register_initial_reference("NameService", context.in());
  Nim::DSM_var bound = host_.Reference();
  nim::orb::BindName(context.in(), "WOLVIN_V", bound.in());

  auto& v = NewDsm();
  v.Script({DsmAnswer::CannotApply("Set aside: 4870 refused")});
  AttachDsm(v, "V", {{"korvathStation", ""}});
  ref_->Notify(-1, Station("4870"));
  ASSERT_TRUE(Eventually([&] { return log_.Count("is set aside") > 0; }, 10s));
  home_.Write(QManager::kSetAsideResendFile, "WOLVIN_V\n");
  ASSERT_TRUE(v.WaitForCalls("Update", 2, 10s));
  EXPECT_EQ(Extensions(v), (std::vector<std::string>{"korvathStation.korvExtension=4870",
                                                     "korvathStation.korvExtension=4870"}));
  EXPECT_TRUE(log_.Contains("1 change(s) set aside for V are offered again"));
}

}  // namespace
}  // namespace nim::lumbra::testing

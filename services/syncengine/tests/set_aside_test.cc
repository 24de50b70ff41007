// A change a DSM can never apply holds no later change: the DSM says so, or
// the router's own bound on the tries of a queue's head change runs out. It
// is set aside where an operator finds it, and the changes behind it go on.
// A DSM that refuses every change for its state sets nothing aside.
#include <gmock/gmock.h>

#include <thread>

#include "router/journal.h"
#include "router_fixture.h"
#include "support/temp_dir.h"

namespace nim::lumbra::testing {
namespace {

using nim::test::DsmAnswer;
using nim::test::MakeChange;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

Nim::ChangeDescriptor Station(const std::string& number) {
  return MakeChange({"korvathStation.opType=ADD", "korvathStation.korvExtension=" + number}, -1, "A");
}

class SetAsideTest : public RouterFixture {
 protected:
  SetAsideTest() {
    journal_folder_ = home_.path();
    timings_.resendFailuresLimit = 3;
    timings_.resendGiveUpAfter = 0ms;
  }
  std::string SetAsideFile() { return nim::test::ReadFile(home_.File(router_i::kSetAsideFile)); }
  // The lines each Update carried last (the extension).
  static std::vector<std::string> Extensions(nim::test::DsmStandIn& dsm) {
    std::vector<std::string> out;
    for (const auto& call : dsm.CallsOf("Update")) out.push_back(call.cd.valStrings[1].in());
    return out;
  }

  nim::test::TempDir home_;
};

struct Case {
  const char* name;
  std::vector<DsmAnswer> answers;  // to the Updates of station 4870, in order
  const char* reason;              // what the set-aside record and the log give
};

// Station 4870 cannot be applied at B; 4871 and 4872 follow it. Whether B
// says so at once, after its device failed the change a few times, or never
// (the router's bound ends the tries), 4870 is set aside once, logged at
// error level with its transaction id and object and kept in the set-aside
// file, and B gets the two others, in order.
TEST_F(SetAsideTest, AChangeThatCannotBeAppliedIsSetAsideAndTheQueueGoesOn) {
  const DsmAnswer dropped = DsmAnswer::RaiseFailure("Protocol Exception (0): the session was lost");
  const std::vector<Case> cases = {
      {"said at once", {DsmAnswer::CannotApply("Set aside: 4870 refused at once")}, "Set aside: 4870 refused at once"},
      {"said after failures", {dropped, dropped, DsmAnswer::CannotApply("Set aside: 4870 on a session made anew")},
       "Set aside: 4870 on a session made anew"},
      // The first call, then the bound of three tries of the resend.
      {"never said", {dropped, dropped, dropped, dropped}, "3 tries failed, the last with"},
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
    for (const char* number : {"4870", "4871", "4872"}) ref_->Notify(-1, Station(number));
    const auto last = [&] {
      const auto got = Extensions(b);
      return !got.empty() && got.back() == "korvathStation.korvExtension=4872";
    };
    ASSERT_TRUE(Eventually(last, 10s)) << ::testing::PrintToString(Extensions(b));
    std::vector<std::string> expected(c.answers.size(), "korvathStation.korvExtension=4870");
    expected.push_back("korvathStation.korvExtension=4871");
    expected.push_back("korvathStation.korvExtension=4872");
    EXPECT_EQ(Extensions(b), expected);
    EXPECT_TRUE(Eventually([&] { return !queues().hasQueue("B"); }));
    EXPECT_EQ(log_.Count("is set aside"), ++setAside);
    EXPECT_TRUE(log_.Contains("3 Change 1 (korvathStation korvExtension=4870) for B is set aside, not sent again: " +
                              std::string(c.reason)));
    const std::string kept = SetAsideFile();
    EXPECT_THAT(kept, HasSubstr(c.reason));
    EXPECT_THAT(kept, HasSubstr("korvathStation.korvExtension=4870"));
    EXPECT_THAT(kept, ::testing::Not(HasSubstr("4871")));
  }
}

// A DSM whose device is lost refuses every change for its state ("Invalid
// State: ..."), for as long as that lasts; one whose host does not report
// its device lost refuses with the driver's error, but not for as long as
// the router's time bound. Either way the head change waits, the log says
// how many wait behind it and since when, and nothing is set aside.
TEST_F(SetAsideTest, ADeviceLostForAWhileSetsNothingAside) {
  const struct {
    const char* name;
    const char* reason;
    std::chrono::milliseconds giveUpAfter;
  } cases[] = {
      {"lost device reported", "Invalid State: deviceError", 0ms},
      {"lost device unreported", "Protocol Exception (0): T_vomax_admin_login: login refused", 3600s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StopRouter();
    std::remove(home_.File(router_i::kJournalFile).c_str());
    timings_.resendGiveUpAfter = c.giveUpAfter;
    StartRouter();
    auto& b = NewDsm();
    b.Script(std::vector<DsmAnswer>(8, DsmAnswer::RaiseFailure(c.reason)));
    AttachDsm(b, "B", {{"korvathStation", ""}});
    for (const char* number : {"4870", "4871", "4872"}) ref_->Notify(-1, Station(number));
    ASSERT_TRUE(b.WaitForCalls("Update", 11, 20s));
    const auto got = Extensions(b);
    EXPECT_THAT(std::vector<std::string>(got.end() - 3, got.end()),
                ElementsAre("korvathStation.korvExtension=4870", "korvathStation.korvExtension=4871",
                            "korvathStation.korvExtension=4872"));
    EXPECT_FALSE(log_.Contains("set aside"));
    EXPECT_TRUE(log_.Contains("Resend to B stopped at change 1 (korvathStation korvExtension=4870)"));
    EXPECT_TRUE(log_.Contains("2 changes ("));
    EXPECT_TRUE(log_.Contains("wait behind it, queued since "));
  }
}

}  // namespace
}  // namespace nim::lumbra::testing

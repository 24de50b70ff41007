#include <gtest/gtest.h>

#include "admin_interfaces.h"
#include "call_failure.h"
#include "exception_id.h"
#include "recording_prompt.h"
#include "remote_call.h"
#include "orb_session.h"
#include "res_strings.h"

namespace nim::varnel {
namespace {

TEST(ConsoleTexts, UnknownNumberGivesEmptyTextAndTrue) {
  std::string text = "left over";
  EXPECT_TRUE(LoadResString(&text, 999999));
  EXPECT_EQ(text, "");
  RegisterConsoleStrings({{999998, "Registered"}});
  EXPECT_TRUE(LoadResString(&text, 999998));
  EXPECT_EQ(text, "Registered");
  EXPECT_TRUE(LoadResString(&text, 1403));
  EXPECT_EQ(text, "DSM:");
}

TEST(ConsoleTexts, ExceptionIds) {
  EXPECT_EQ(GetExceptionId(CORBA::BAD_PARAM()), "IDL:omg.org/CORBA/BAD_PARAM:1.0");
  // A call past its bound, a service gone during the call and one that could
  // not be reached (stopped, or starting again) are said as such.
  EXPECT_EQ(GetExceptionId(CORBA::TRANSIENT()),
            kServiceNotReachedText);
  EXPECT_EQ(GetExceptionId(CORBA::COMM_FAILURE()), "the service stopped");
  EXPECT_EQ(GetExceptionId(CORBA::TIMEOUT(0, CORBA::COMPLETED_MAYBE)), "the service did not answer in time");
  EXPECT_EQ(GetExceptionId(CORBA::TIMEOUT(kStoppedWaitingMinor, CORBA::COMPLETED_MAYBE)), kStoppedWaitingText);
}

// The box of a failed load: a given-up call is no error, so its box is not
// titled "Error!"; a time-out and a lost service are said as such.
TEST(ConsoleTexts, TheBoxOfAFailedLoad) {
  struct Case {
    std::exception_ptr failure;
    const char* text;
    const char* caption;
  };
  const Case cases[] = {
      {std::make_exception_ptr(CORBA::TIMEOUT(kStoppedWaitingMinor, CORBA::COMPLETED_MAYBE)), kStoppedWaitingText,
       kAppTitle},
      {std::make_exception_ptr(CORBA::TIMEOUT(0, CORBA::COMPLETED_MAYBE)),
       "CORBA error:  the service did not answer in time", "Error!"},
      {std::make_exception_ptr(CORBA::COMM_FAILURE(0, CORBA::COMPLETED_MAYBE)), "CORBA error:  the service stopped",
       "Error!"},
      {nullptr, "Unknown error loading configurations.", "Error!"},
  };
  for (const Case& c : cases) {
    testing::RecordingPrompt prompt;
    ShowCallFailure(prompt, c.failure, ConfigurationLoadFailureTexts());
    ASSERT_EQ(prompt.asked.size(), 1u);
    EXPECT_EQ(prompt.asked[0].text, c.text);
    EXPECT_EQ(prompt.asked[0].caption, c.caption) << c.text;
  }
}

TEST(ConsoleTexts, GroupSequenceWithAMaximumIsEmpty) {
  Nim::GWGroupSeq groups(5);
  EXPECT_EQ(groups.length(), 0u);
  EXPECT_GE(groups.maximum(), 5u);
}

TEST(ConsoleTexts, ProcessSessionWithoutAnOrbGivesNilManagers) {
  EXPECT_FALSE(COrbSession::Instance().HasOrb());
  EXPECT_TRUE(CORBA::is_nil(GetConfigMgrPtr()));
  EXPECT_TRUE(CORBA::is_nil(GetDeviceMgrPtr()));
}

}  // namespace
}  // namespace nim::varnel

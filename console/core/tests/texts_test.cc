#include <gtest/gtest.h>

#include "admin_interfaces.h"
#include "exception_id.h"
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
  EXPECT_EQ(GetExceptionId(CORBA::TRANSIENT()), "IDL:omg.org/CORBA/TRANSIENT:1.0");
  EXPECT_EQ(GetExceptionId(CORBA::COMM_FAILURE()), "IDL:omg.org/CORBA/COMM_FAILURE:1.0");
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

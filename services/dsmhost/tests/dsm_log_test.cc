// The host's log: the -v category mask, the length limit of formatted lines
// and the change-descriptor dump.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/dsm_fixture.h"
#include "dsmhost/dsm_log.h"
#include "dsmhost/dsm_messages.h"
#include "log/level.h"
#include "dsmhost/no_driver_processor.h"
#include "dsmhost/wolvin_server.h"

using nim::protocol::CContext;
using nim::protocol::kContextSeparator;

namespace nim::dsmhost::test {
namespace {

// Checks which lines the host logs and what their text looks like. The table runs -v options
// through WolvinServer::ProcessOption and reads back the category mask, while the later tests log
// through the real functions and inspect what LogRecorder caught. The mask and the lowest enabled
// level outlive a single test, so a test that changes one has to put it back.
struct MaskCase {
  const char* option;
  int result;          // what ProcessOption answers
  int32_t mask;        // the mask afterwards (when accepted)
  bool results;        // command results logged
  bool updates;        // update dumps logged
};

class LogMaskTable : public ::testing::TestWithParam<MaskCase> {
 protected:
  void TearDown() override { SetLogCategoryMask(-1); }
};

TEST_P(LogMaskTable, VOptionSetsTheCategories) {
  const MaskCase& c = GetParam();
  // Starts from all categories on, so that the mask read below is the work of this option alone.
  SetLogCategoryMask(-1);
  WolvinServer server([] { return std::make_unique<NoDriverProcessor>(); });
  EXPECT_EQ(server.ProcessOption(c.option, -1, true), c.result);
  // A refused option ends here, so the mask columns of rows such as "vabc" are never compared.
  if (c.result != nim::server::kOptionAccepted) return;
  EXPECT_EQ(LogCategoryMask(), c.mask);
  EXPECT_EQ(IsLogCategoryOn(kLogCommandResults), c.results);
  EXPECT_EQ(IsLogCategoryOn(kLogUpdates), c.updates);
}

// A bare "v" turns every bit on. Bit 1 is command results and bit 2 updates, so 12 (8 + 4) leaves
// both off. Digits are read up to the first other character, "v2x" giving 2; without a digit the
// option is refused, and a number too large stops at the 32-bit maximum.
INSTANTIATE_TEST_SUITE_P(
    Options, LogMaskTable,
    ::testing::Values(MaskCase{"v", 0, -1, true, true}, MaskCase{"v0", 0, 0, false, false},
                      MaskCase{"v1", 0, 1, true, false}, MaskCase{"v3", 0, 3, true, true},
                      MaskCase{"v12", 0, 12, false, false}, MaskCase{"v2x", 0, 2, false, true},
                      MaskCase{"vabc", 1, 0, false, false}, MaskCase{"vx", 1, 0, false, false},
                      MaskCase{"v99999999999", 0, 2147483647, true, true}));

TEST(WolvinServerTest, ServerNameDefaultsToWolvin) {
  WolvinServer server([] { return std::make_unique<NoDriverProcessor>(); });
  EXPECT_EQ(server.GetServerName(), "WOLVIN");
  EXPECT_EQ(server.ProcessOption("sDSM1", -1, false), nim::server::kOptionAccepted);
  EXPECT_EQ(server.GetServerName(), "DSM1");
}

TEST(DsmLogTest, LongLinesAreCutAfterTheFormatLengthPlus511) {
  LogRecorder log;
  const std::string value(2000, 'x');
  LogMessage(nim::log::kTrace, "v=%s", value.c_str());
  ASSERT_EQ(log.Lines().size(), 1u);
  // The format "v=%s" has 4 characters, so 515 of the 2002 are kept: "v=" and 513 of the x's.
  EXPECT_EQ(log.Lines()[0].second.size(), 4u + 511u);
  EXPECT_EQ(log.Lines()[0].second.substr(0, 4), "v=xx");
}

TEST(DsmLogTest, ChangeDescriptorDumpIsLoggedAsItStands) {
  LogRecorder log;
  CContext context;
  context.Set("_tid", "5");
  context.Set("_qid", "6");
  Nim::ChangeDescriptor cd;
  cd.transID = 42;
  // The descriptor owns the copy string_dup makes and frees it; the temporary string behind
  // c_str() is gone after this statement.
  cd.trans_context = CORBA::string_dup(context.AsString(kContextSeparator).c_str());
  cd.valStrings.length(2);
  // The "%s" has to come out literally: values are data and must not be used as a format.
  cd.valStrings[0] = CORBA::string_dup("User.cn=100%s");
  cd.valStrings[1] = CORBA::string_dup("User.sn=x");
  WriteCDToLog(cd, "Update Received from Router");
  const std::string stars(30, '*');
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].first, 0);
  EXPECT_EQ(log.Lines()[0].second, "Update Received from Router\r\n" + stars +
                                       " [cd.trans_id=42; _tid=5 (_qid=6)]\r\n"
                                       "\tUser.cn=100%s\r\n\tUser.sn=x\r\n" +
                                       stars);

  // Without a context both ids are shown as -1, while 42 still appears because it comes from the
  // descriptor itself. A null title leaves the first line empty.
  cd.trans_context = CORBA::string_dup("");
  cd.valStrings.length(0);
  WriteCDToLog(cd, nullptr);
  EXPECT_EQ(log.Lines()[1].second, "\r\n" + stars + " [cd.trans_id=42; _tid=-1 (_qid=-1)]\r\n" + stars);
}

// A host that reads no trace lines builds none of their texts: the
// argument of a disabled line is never made, nothing is formatted and
// nothing reaches the sink; the same line at an enabled level is made once.
TEST(DsmLogTest, ADisabledLevelIsNeitherFormattedNorLogged) {
  LogRecorder log;
  nim::log::SetLowestEnabledLevel(nim::log::kInformation);
  int made = 0;
  const auto argument = [&] {
    ++made;
    return std::string("_tid=7");
  };
  // The callable itself is passed, not its string, so the level can be tested before the text is
  // built.
  LogIdWith(nim::log::kTrace, IDS_NOTIFY_CONTEXT, argument);
  LogMessage(nim::log::kTrace, "%s", "trace");
  LogText(nim::log::kTrace, "trace");
  Nim::ChangeDescriptor cd;
  cd.trans_context = CORBA::string_dup("");
  WriteCDToLog(cd, "dump");
  EXPECT_EQ(made, 0);
  EXPECT_TRUE(log.Lines().empty());

  LogIdWith(nim::log::kInformation, IDS_NOTIFY_CONTEXT, argument);
  LogMessage(nim::log::kError, "%s", "error");
  // Restored ahead of the ASSERT below, which would leave the test at once on failure and keep
  // trace lines off for later tests.
  nim::log::SetLowestEnabledLevel(nim::log::kTrace);
  EXPECT_EQ(made, 1);
  ASSERT_EQ(log.Lines().size(), 2u);
  EXPECT_EQ(log.Lines()[0].first, nim::log::kInformation);
  EXPECT_NE(log.Lines()[0].second.find("_tid=7"), std::string::npos);
  EXPECT_EQ(log.Lines()[1].second, "error");
}

}  // namespace
}  // namespace nim::dsmhost::test

// The mail targets' filter: what a message line gives, and which targets it
// passes; and the split of the console's manual mail-settings line.
#include <gtest/gtest.h>

#include <string>

#include "admin/config/gw_msg_listener_impl.h"
#include "admin/mail/manual_settings.h"
#include "admin/mail/message_filter.h"
#include "protocol/text_scrambler.h"

namespace nim::admin {
namespace {

constexpr const char* kErrorLine = "-E:01/02/24-10:00:00 text|DSM|dsmA|TID:1044";

TEST(ParseMessageTest, TagAndSourceOfLines) {
  struct Case {
    const char* line;
    short severity;
    const char* source;
  } const cases[] = {
      {kErrorLine, 2, "dsmA"},
      {"-W:01/02/24-10:00:00 text|DSM|dsmA|TID:1044", 1, "dsmA"},
      {"-W:01/02/24-10:00:00 no bar at all", 1, "*"},
      {"-E:01/02/24-10:00:00 one bar|TID:7", 2, "*"},
      {"-E:01/02/24-10:00:00 text||VODUD|TID:7", 2, "VODUD"},
      // A colon in the text is no tag: only the first one ends it.
      {"-W:10:00:00 a: b|x|src|TID:1", 1, "src"},
      // An error tag needs its colon; bars of the text itself count too.
      {"-E no colon|a|b|c", 1, "b"},
      {"", 1, "*"},
      {"-E:", 2, "*"},
  };
  for (const Case& c : cases) {
    const ParsedMessage parsed = ParseMessage(c.line);
    EXPECT_EQ(parsed.msgType, 1) << c.line;
    EXPECT_EQ(parsed.severity, c.severity) << c.line;
    EXPECT_EQ(parsed.srcID, c.source) << c.line;
  }
}

Nim::MailTarget Filter(short type, short severity, const char* srcClass, const char* srcID) {
  Nim::MailTarget target;
  target.IDNumber = 1;
  target.recipientName = "ops";
  target.address = "ops@example.org";
  target.msgType = type;
  target.severity = severity;
  target.srcClass = srcClass;
  target.srcID = srcID;
  target.bDirty = false;
  target.bDeleted = false;
  return target;
}

TEST(MatchesTargetTest, TypeSeverityAndSource) {
  const ParsedMessage error = ParseMessage(kErrorLine);
  const ParsedMessage warning = ParseMessage("-W:01/02/24-10:00:00 text|DSM|dsmA|TID:1044");
  struct Case {
    Nim::MailTarget target;
    bool error;
    bool warning;
    const char* what;
  } const cases[] = {
      {Filter(-1, 1, "All", ""), true, true, "every line"},
      {Filter(-1, 2, "All", ""), true, false, "errors only"},
      {Filter(0, 1, "All", ""), false, false, "type 0 takes none"},
      {Filter(1, 1, "All", ""), true, true, "type 1"},
      {Filter(2, 1, "All", ""), false, false, "another type"},
      {Filter(-1, 3, "All", ""), false, false, "above every severity"},
      {Filter(-1, -5, "all", ""), true, true, "class in other case"},
      {Filter(-1, 1, "DSM", "DSMA"), true, true, "id in other case"},
      {Filter(-1, 1, "DSM", "dsmA"), true, true, "id as sent"},
      {Filter(-1, 1, "DSM", "All"), false, false, "All as id is no wildcard"},
      {Filter(-1, 1, "DSM", "dsm"), false, false, "a prefix of the id"},
      {Filter(-1, 1, "DSM", "dsmAB"), false, false, "a longer id"},
      {Filter(-1, 1, "Alll", ""), false, false, "a longer class"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesTarget(c.target, error), c.error) << c.what;
    EXPECT_EQ(MatchesTarget(c.target, warning), c.warning) << c.what;
  }
  // A line without a source matches an id "*" only as text.
  EXPECT_TRUE(MatchesTarget(Filter(-1, 1, "DSM", "*"), ParseMessage("-W:no source")));
}

TEST(ManualSettingsTest, TheConsolesThirteenFields) {
  const std::string line = "|Manual=yes|UseSSL=true|acct|from@example.org|2525|mail.example.org|Alert|" +
                           protocol::ScrambleText("p|w d") + "|Subject|a@example.org,b@example.org|8080|proxy";
  const ManualMailSettings s = SplitManualSettings(line);
  EXPECT_TRUE(s.manual);
  EXPECT_EQ(s.useSSL, "UseSSL=true");
  EXPECT_EQ(s.account, "acct");
  EXPECT_EQ(s.fromAddress, "from@example.org");
  EXPECT_EQ(s.mailPort, "2525");
  EXPECT_EQ(s.mailServer, "mail.example.org");
  EXPECT_EQ(s.message, "Alert");
  EXPECT_EQ(s.password, "p|w d");
  EXPECT_EQ(s.subject, "Subject");
  EXPECT_EQ(s.toAddresses, "a@example.org,b@example.org");
  EXPECT_EQ(s.proxyPort, "8080");
  EXPECT_EQ(s.proxyServer, "proxy");
}

TEST(ManualSettingsTest, ShortAndOddLines) {
  EXPECT_FALSE(SplitManualSettings("").manual);
  EXPECT_FALSE(SplitManualSettings("|Manual=NO|UseSSL=false").manual);
  // The mode needs its whole field.
  EXPECT_FALSE(SplitManualSettings("|Manual=YESS|").manual);
  EXPECT_FALSE(SplitManualSettings("Manual=YES").manual);
  // Whatever follows the last bar is the proxy server.
  const ManualMailSettings two = SplitManualSettings("|Manual=YES|UseSSL=true");
  EXPECT_TRUE(two.manual);
  EXPECT_EQ(two.useSSL, "");
  EXPECT_EQ(two.proxyServer, "UseSSL=true");
  // Fields beyond the thirteenth are dropped, the last one kept.
  const ManualMailSettings longer = SplitManualSettings("|Manual=YES|a|b|c|d|e|f||h|i|j|k|l|m");
  EXPECT_EQ(longer.proxyPort, "j");
  EXPECT_EQ(longer.proxyServer, "m");
}

}  // namespace
}  // namespace nim::admin

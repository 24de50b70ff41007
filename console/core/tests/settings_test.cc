/*
 * Checks how the console reads its profile file, through the document's getters, the ORB settings
 * and the plain read, write and boolean functions. Each test puts a small file into a temporary
 * folder of its own, or leaves it out, and compares the values that come back. The document and
 * the ORB settings read the same file separately, so several tests look at both. The ORB tests
 * follow the values one step further, into the argument list the ORB is initialised with, where
 * position matters.
 */
#include "settings.h"

#include <gtest/gtest.h>

#include "orb_session.h"
#include "recording_prompt.h"
#include "support/temp_dir.h"
#include "varnel_client_doc.h"

namespace nim::varnel {
namespace {

using nim::test::TempDir;

TEST(VarnelSettings, NoFileGivesTheDefaults) {
  TempDir dir;
  const std::string path = dir.File("varnel.ini");
  testing::RecordingPrompt prompt;
  COrbSession session(&prompt, nullptr);
  CVarnelClientDoc doc(path, session, prompt);
  EXPECT_EQ(doc.host(), "none");
  EXPECT_EQ(doc.markerServer(), "none");
  EXPECT_EQ(doc.monitorHost(), "none");
  EXPECT_EQ(doc.traceLevel(), "3");
  EXPECT_EQ(doc.queueLimit(), 100);
  EXPECT_FALSE(doc.IsConnected());

  OrbSettings orb = ReadOrbSettings(path);
  EXPECT_EQ(orb.host, "127.0.0.1");
  EXPECT_EQ(orb.nameServicePort, "10013");
  EXPECT_EQ(orb.implRepoServicePort, "10014");
  EXPECT_FALSE(orb.useImr);
  EXPECT_EQ(orb.callTimeoutSeconds, 300u);
  EXPECT_EQ(ReadSetting(path, "logs", "class", "All", 39), "All");
  // A missing file is a normal start, so no box is shown for it.
  EXPECT_TRUE(prompt.asked.empty());
}

// Text that is no number becomes 0, not the default of 100 that a missing key gives. Long values
// are cut without an error: the 12 digits of traceLevel to 9 characters and the 300 of
// markerServer to 255. Section and key are found whatever their case, and the CRLF ends do not
// become part of a value.
TEST(VarnelSettings, ValuesAreConvertedAndCutAsRead) {
  TempDir dir;
  const std::string path = dir.Write("varnel.ini",
                                     "[INITIAL]\r\nqueueLimit=abc\r\ntraceLevel=123456789012\r\n"
                                     "Host=dirhost\r\nmarkerServer=" + std::string(300, 'm') + "\r\n");
  testing::RecordingPrompt prompt;
  COrbSession session(&prompt, nullptr);
  CVarnelClientDoc doc(path, session, prompt);
  EXPECT_EQ(doc.queueLimit(), 0);
  EXPECT_EQ(doc.traceLevel(), "123456789");
  EXPECT_EQ(doc.markerServer(), std::string(255, 'm'));
  // The document's "host" and the session's "Host" are one key.
  EXPECT_EQ(doc.host(), "dirhost");
  EXPECT_EQ(ReadOrbSettings(path).host, "dirhost");
}

// The flag is passed on as "1" or "0" whatever the spelling in the file, and a missing or unknown
// value gives "0". It is the last of seven arguments, at index 6 after its name at index 5.
TEST(VarnelSettings, UseImrSpellings) {
  const struct {
    const char* line;
    const char* expected;
  } cases[] = {
      {"ORBUseIMR=YES\n", "1"}, {"ORBUseIMR=t\n", "1"},     {"ORBUseIMR=1\n", "1"}, {"orbuseimr=y\n", "1"},
      {"", "0"},                {"ORBUseIMR=maybe\n", "0"}, {"ORBUseIMR=No\n", "0"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.Write("varnel.ini", std::string("[initial]\n") + c.line);
    std::vector<std::string> args = OrbInitArguments(ReadOrbSettings(path));
    ASSERT_EQ(args.size(), 7u) << c.line;
    EXPECT_EQ(args[5], "-ORBUseIMR") << c.line;
    EXPECT_EQ(args[6], c.expected) << c.line;
  }
}

// Host goes into both references, while the port goes only into the first: the second keeps its
// default of 10014.
TEST(VarnelSettings, NameServicePortChangesOnlyTheNamingReference) {
  TempDir dir;
  const std::string path = dir.Write("varnel.ini", "[initial]\nNameServicePort=20013\nHost=adminpc\n");
  std::vector<std::string> args = OrbInitArguments(ReadOrbSettings(path));
  EXPECT_EQ(args[1], "-ORBInitRef");
  EXPECT_EQ(args[2], "NameService=iioploc://adminpc:20013/NameService");
  EXPECT_EQ(args[3], "-ORBInitRef");
  EXPECT_EQ(args[4], "ImplRepoService=iioploc://adminpc:10014/ImplRepoService");
}

TEST(VarnelSettings, ProfileBooleans) {
  // The default passed is the opposite of the expected result, so a spelling that was not
  // recognised would fail here. Unknown or empty text returns the default, as the last two checks
  // show.
  for (const char* yes : {"true", "TRUE", "1", "T", "y", "Yes"}) EXPECT_TRUE(ParseProfileBool(yes, false)) << yes;
  for (const char* no : {"false", "0", "f", "N", "no"}) EXPECT_FALSE(ParseProfileBool(no, true)) << no;
  EXPECT_TRUE(ParseProfileBool("maybe", true));
  EXPECT_FALSE(ParseProfileBool("", false));
}

TEST(VarnelSettings, WriteFailureNamesTheFile) {
  TempDir dir;
  // The folder does not exist, so the file cannot be created. The error has to carry the full
  // path, so that the user can see which file was meant.
  const std::string path = dir.File("missing-folder/varnel.ini");
  std::string error;
  EXPECT_FALSE(WriteSetting(path, "initial", "host", "h", &error));
  EXPECT_NE(error.find(path), std::string::npos) << error;
}

}  // namespace
}  // namespace nim::varnel

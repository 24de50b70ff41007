// The Operation Failed dialog's details: the error lines of a DSM host's log.
#include <gtest/gtest.h>

#include <fstream>

#include "failure_details.h"
#include "support/temp_dir.h"

namespace nim::varnel {
namespace {

// Binary mode keeps "\r\n" exactly as given. Opening truncates the old file, and the stream closes
// on return, so the reader finds only the new text.
void Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

TEST(FailureDetails, TheLogOfTheDSMInTheFolder) {
  EXPECT_EQ(DSMLogPath("/opt/sync", "PBX1"), "/opt/sync/PBX1.log");
  // A folder named like "cabinet" is no different from any other.
  EXPECT_EQ(DSMLogPath("/srv/cabinet", "PBX1"), "/srv/cabinet/PBX1.log");
  for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string("../x"),
                                  std::string("a/b"), std::string("a\0b", 3)}) {
    // Names that could leave the folder or cut the path short give an empty path. "a\0b" is built
    // with its length 3, since as a plain literal it would end at the NUL and become the ordinary
    // name "a".
    EXPECT_EQ(DSMLogPath("/opt/sync", name), "") << name;
  }
}

TEST(FailureDetails, ErrorLinesJoinedByTwoLineBreaks) {
  nim::test::TempDir dir;
  const std::string log = dir.path() + "/PBX1.log";
  struct Case {
    const char* name;
    std::string text;
    std::string details;
  } cases[] = {
      {"two error lines", "a -I: start\r\nb -E: first\r\nc -W: note\nd -E: second\n",
       "b -E: first\r\n\r\nd -E: second"},
      {"last line without an end", "x -E: only", "x -E: only"},
      {"no error line", "a -I: start\nb -W: careful\n-e: lower case\n", kNoDetails},
      {"empty file", "", kNoDetails},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(log, c.text);
    EXPECT_EQ(LoadFailureDetails(log), c.details);
  }
  // A log that can't be read gives the same text as a log without error lines.
  EXPECT_EQ(LoadFailureDetails(dir.path() + "/missing.log"), kNoDetails);
  EXPECT_EQ(LoadFailureDetails(dir.path()), kNoDetails);  // a folder
  EXPECT_EQ(LoadFailureDetails(""), kNoDetails);
}

TEST(FailureDetails, ALongErrorLineIsShownWhole) {
  nim::test::TempDir dir;
  const std::string log = dir.path() + "/PBX1.log";
  // The line is 3010 characters long (6 + 3000 + 4), and the 2000 characters after it carry no
  // error mark, so neither a cut nor a run-on would pass.
  const std::string longLine = "t -E: " + std::string(3000, 'x') + " end";
  Write(log, "a -I: x\n" + longLine + "\n" + std::string(2000, 'y') + "\n");
  EXPECT_EQ(LoadFailureDetails(log), longLine);
}

}  // namespace
}  // namespace nim::varnel

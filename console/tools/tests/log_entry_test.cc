#include "log_entry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "support/temp_dir.h"

namespace nim::varnel {
namespace {

struct SplitCase {
  const char* name;
  std::string entry;
  std::optional<LogRow> row;
};

TEST(LogEntryTest, SplitsEntriesIntoTheFiveColumns) {
  const SplitCase cases[] = {
      {"the server's line", "-E:01/02/24-10:00:00 text|DSM|dsmA|TID:1044",
       LogRow{"01/02/24-10:00:00", "DSM", "dsmA", "TID:1044", "text"}},
      {"no colon: nothing is cut, the first word is the timestamp", "started ok|SE|ZURA|7",
       LogRow{"started", "SE", "ZURA", "7", "ok"}},
      {"no blank: no timestamp", "-W:text|DSM|dsmA|TID:7", LogRow{"", "DSM", "dsmA", "TID:7", "text"}},
      {"one bar: no row", "-E:01/02/24-10:00:00 text|TID:7", std::nullopt},
      {"no bar: no row", "-E:01/02/24-10:00:00 text", std::nullopt},
      {"blanks after the transaction id are dropped", "-I:01/02/24-10:00:00 text|SE|ZURA|TID:12   \t",
       LogRow{"01/02/24-10:00:00", "SE", "ZURA", "TID:12", "text"}},
      {"two bars: the id runs to the end", "-E:01/02/24-10:00:00 text|DSM|TID:5 ",
       LogRow{"01/02/24-10:00:00", "DSM", "TID:5", "TID:5", "text"}},
      {"empty context fields", "-W:12/10/26-18:38:23 disk low|||TID:7",
       LogRow{"12/10/26-18:38:23", "", "", "TID:7", "disk low"}},
      {"a multi-line entry keeps its breaks", "-E:01/02/24-10:00:00 first\nsecond\nthird|DSM|dsmA|TID:9",
       LogRow{"01/02/24-10:00:00", "DSM", "dsmA", "TID:9", "first\nsecond\nthird"}},
      {"colons in the text stay", "-W:01/02/24-10:00:00 host: down|DSM|d|TID:1",
       LogRow{"01/02/24-10:00:00", "DSM", "d", "TID:1", "host: down"}},
  };
  for (const SplitCase& c : cases) {
    const auto row = SplitLogEntry(c.entry);
    ASSERT_EQ(row.has_value(), c.row.has_value()) << c.name;
    if (!row) continue;
    EXPECT_EQ(row->timestamp, c.row->timestamp) << c.name;
    EXPECT_EQ(row->deviceClass, c.row->deviceClass) << c.name;
    EXPECT_EQ(row->deviceId, c.row->deviceId) << c.name;
    EXPECT_EQ(row->transactionId, c.row->transactionId) << c.name;
    EXPECT_EQ(row->message, c.row->message) << c.name;
  }
}

TEST(LogEntryTest, TypeFilterLooksForTheTagsAnywhereInTheEntry) {
  const std::string error = "-E:01/02/24-10:00:00 text|DSM|dsmA|TID:1";
  const std::string errorQuotingWarning = "-E:01/02/24-10:00:00 peer said -W:late|DSM|dsmA|TID:1";
  const std::string warning = "-W:01/02/24-10:00:00 text|DSM|dsmA|TID:1";
  const std::string trace = "-T:01/02/24-10:00:00 text|DSM|dsmA|TID:1";
  EXPECT_EQ(TypeFilterFor("all"), LogTypeFilter::kAll);
  EXPECT_EQ(TypeFilterFor("INFORMATIONAL"), LogTypeFilter::kInformational);
  EXPECT_EQ(TypeFilterFor("Error"), LogTypeFilter::kError);
  EXPECT_EQ(TypeFilterFor("anything else"), LogTypeFilter::kError);
  EXPECT_TRUE(TypeFilterAccepts(LogTypeFilter::kInformational, errorQuotingWarning));
  EXPECT_TRUE(TypeFilterAccepts(LogTypeFilter::kInformational, warning));
  EXPECT_TRUE(TypeFilterAccepts(LogTypeFilter::kInformational, trace));
  EXPECT_FALSE(TypeFilterAccepts(LogTypeFilter::kInformational, error));
  EXPECT_TRUE(TypeFilterAccepts(LogTypeFilter::kError, error));
  EXPECT_FALSE(TypeFilterAccepts(LogTypeFilter::kError, warning));
  for (const std::string& entry : {error, warning, trace, std::string("garbage")})
    EXPECT_TRUE(TypeFilterAccepts(LogTypeFilter::kAll, entry));
}

TEST(LogEntryTest, LogNamesGiveTheirFiles) {
  EXPECT_EQ(LogFileName("ZURA"), "zura.log");
  EXPECT_EQ(LogFileName("Vodud"), "vodud.log");
  EXPECT_EQ(LogFileName("DSM7"), "DSM7.log");
  EXPECT_EQ(LogDisplayName("zura"), "ZURA");
  EXPECT_EQ(LogDisplayName("vodud"), "VODUD");
  EXPECT_EQ(LogDisplayName("dsmA"), "dsmA");
  // A DSM name must not lead the viewer out of the log folder.
  for (const char* name : {"", ".", "..", "../etc/passwd", "a/b"}) EXPECT_EQ(LogFileName(name), "") << name;
}

class LogFileTest : public ::testing::Test {
 protected:
  LogFileTest() : dir_("logentry") {}
  std::string Write(const std::string& text) {
    const std::string path = dir_.File("dsmA.log");
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  nim::test::TempDir dir_;
};

TEST_F(LogFileTest, RowsComeNewestFirstAndATrailingPartIsDropped) {
  const std::string path = Write(
      "-I:01/02/24-10:00:00 first|DSM|dsmA|TID:1\n"
      "-E:01/02/24-10:00:01 second line one\r\n"
      "line two|DSM|dsmA|TID:2\r\n"
      "-W:01/02/24-10:00:02 third|DSM|dsmA|TID:3\n"
      "-E:01/02/24-10:00:03 cut off by a crash");
  const LogLoadResult all = LoadLogRows(path, LogTypeFilter::kAll);
  ASSERT_TRUE(all.opened);
  ASSERT_EQ(all.rows.size(), 3u);
  EXPECT_EQ(all.rows[0].message, "third");
  EXPECT_EQ(all.rows[1].message, "second line one\nline two");
  EXPECT_EQ(all.rows[1].transactionId, "TID:2");
  EXPECT_EQ(all.rows[2].message, "first");
  const LogLoadResult errors = LoadLogRows(path, LogTypeFilter::kError);
  ASSERT_EQ(errors.rows.size(), 1u);
  EXPECT_EQ(errors.rows[0].transactionId, "TID:2");
}

TEST_F(LogFileTest, AnEntryEndsAtItsMarkAcrossTheOld1023CharacterPieces) {
  // "|TID:" spans characters 1020 to 1024 of the line: read in pieces of
  // 1023, neither piece would hold it and the two entries would merge.
  const std::string text(990, 'x');
  const std::string first = "-E:01/02/24-10:00:00 " + text + "|DSM|dsmA|TID:1";
  ASSERT_EQ(first.find("|TID:"), 1020u);
  const std::string path = Write(first + "\n-E:01/02/24-10:00:01 next|DSM|dsmA|TID:2\n");
  const LogLoadResult loaded = LoadLogRows(path, LogTypeFilter::kAll);
  ASSERT_EQ(loaded.rows.size(), 2u);
  EXPECT_EQ(loaded.rows[0].message, "next");
  EXPECT_EQ(loaded.rows[1].message, text);
  EXPECT_EQ(loaded.rows[1].transactionId, "TID:1");
}

TEST_F(LogFileTest, TheLoggersBannerDoesNotChangeTheFirstRow) {
  // As the servers' log files begin.
  const std::string path = Write(
      "************************** Logging initialized **************************\n"
      "-T:12/12/26-20:14:39 ORB initialized properly.|VODUD|VODUD|TID:3694\n"
      "-E:12/12/26-20:14:39 Context: Server initialization: TRANSIENT (minor TRANSIENT_ConnectFailed, completed "
      "NO)|VODUD|VODUD|TID:3694\n");
  const LogLoadResult loaded = LoadLogRows(path, LogTypeFilter::kAll);
  ASSERT_EQ(loaded.rows.size(), 2u);
  EXPECT_EQ(loaded.rows[1], (LogRow{"12/12/26-20:14:39", "VODUD", "VODUD", "TID:3694", "ORB initialized properly."}));
  EXPECT_EQ(loaded.rows[0].message,
            "Context: Server initialization: TRANSIENT (minor TRANSIENT_ConnectFailed, completed NO)");
}

TEST_F(LogFileTest, MissingOrSpecialFilesAreNotOpenedAndAStopIsReported) {
  EXPECT_FALSE(LoadLogRows(dir_.File("none.log"), LogTypeFilter::kAll).opened);
  EXPECT_FALSE(LoadLogRows("", LogTypeFilter::kAll).opened);
  EXPECT_FALSE(LoadLogRows(dir_.path(), LogTypeFilter::kAll).opened);
  const std::string path = Write("-E:01/02/24-10:00:00 a|DSM|dsmA|TID:1\n-E:01/02/24-10:00:00 b|DSM|dsmA|TID:1\n");
  int asked = 0;
  const LogLoadResult stopped = LoadLogRows(path, LogTypeFilter::kAll, [&] { return ++asked < 2; });
  EXPECT_TRUE(stopped.stopped);
  EXPECT_TRUE(stopped.rows.empty());
}

}  // namespace
}  // namespace nim::varnel

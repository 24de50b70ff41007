/*
 * Checks how raw log text becomes rows for a viewer: splitting an entry into columns, filtering by
 * type tag, turning log names into file names, and loading whole files. An entry ends with the
 * line that holds its "|TID:" mark and not at the first line break, so a message may span lines
 * and an unfinished end gives no row. The file tests write to a temporary folder and read back
 * through LoadLogRows, which puts the newest row first. Small values in LogLoadLimits let short
 * texts reach the bounds on pieces, entries and rows, and the last test runs the default bounds
 * against 300 MB lines.
 */
#include "log_entry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/temp_dir.h"
#include "support/this_process.h"

namespace nim::varnel {
namespace {

// The name is printed with a failed check to tell which case broke; a row without a value means
// that the entry must give no row.
struct SplitCase {
  const char* name;
  std::string entry;
  std::optional<LogRow> row;
};

// The text through the first colon is dropped, the word up to the next blank is the timestamp, and
// bars part the rest. So "-E:01/02/24-10:00:00 text|DSM|dsmA|TID:1044" gives the message "text"
// and three fields. With two bars the last field serves twice: "text|DSM|TID:5" has "TID:5" as
// device id and as transaction id. With fewer than two bars there is no row.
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
    // The check above has shown that both sides agree, so leaving here also avoids reading a c.row
    // that holds no value.
    if (!row) continue;
    EXPECT_EQ(row->timestamp, c.row->timestamp) << c.name;
    EXPECT_EQ(row->deviceClass, c.row->deviceClass) << c.name;
    EXPECT_EQ(row->deviceId, c.row->deviceId) << c.name;
    EXPECT_EQ(row->transactionId, c.row->transactionId) << c.name;
    EXPECT_EQ(row->message, c.row->message) << c.name;
  }
}

// The case of a filter's name does not matter, and an unknown name falls back to the error filter.
// The informational filter accepts an entry with "-W:" or "-T:" at any place, so an error that
// quotes a warning passes it, while a plain error does not.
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
  // The filter for all looks at nothing, not even at the form of an entry, so "garbage" passes.
  for (const std::string& entry : {error, warning, trace, std::string("garbage")})
    EXPECT_TRUE(TypeFilterAccepts(LogTypeFilter::kAll, entry));
}

// The two server logs are lower case as files and upper case on screen, however the name is
// written; a DSM's name keeps its case both ways.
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
  // Each call overwrites the same file. Binary mode keeps CR LF exactly as given, which the line
  // break tests need, and the stream is a temporary, so the file is closed before the path is
  // returned.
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
  // Four entries begin but the last never reaches its "|TID:" mark, so three rows come back.
  ASSERT_EQ(all.rows.size(), 3u);
  EXPECT_EQ(all.rows[0].message, "third");
  // The CR LF inside the entry comes out as a single newline.
  EXPECT_EQ(all.rows[1].message, "second line one\nline two");
  EXPECT_EQ(all.rows[1].transactionId, "TID:2");
  EXPECT_EQ(all.rows[2].message, "first");
  // The part cut off at the end is tagged as an error too, yet it does not appear here either.
  const LogLoadResult errors = LoadLogRows(path, LogTypeFilter::kError);
  ASSERT_EQ(errors.rows.size(), 1u);
  EXPECT_EQ(errors.rows[0].transactionId, "TID:2");
}

TEST_F(LogFileTest, AnEntryEndsAtItsMarkAcrossTheOld1023CharacterPieces) {
  // "|TID:" spans characters 1020 to 1024 of the line: read in pieces of
  // 1023, neither piece would hold it and the two entries would merge.
  const std::string text(990, 'x');
  const std::string first = "-E:01/02/24-10:00:00 " + text + "|DSM|dsmA|TID:1";
  // Guards the set-up: 21 characters of tag, time and blank, 990 of text, 4 of "|DSM" and 5 of
  // "|dsmA" make 1020. With another text length the mark would no longer lie across the boundary.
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
  // The banner line has no mark of its own and so runs into the first entry, but the row expected
  // for that entry shows no trace of it.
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
  // The callback is asked during the load, and true means go on: the first call compares 1 < 2,
  // the second 2 < 2, so the load stops at the second question. Rows read up to then are not
  // handed back.
  const LogLoadResult stopped = LoadLogRows(path, LogTypeFilter::kAll, [&] { return ++asked < 2; });
  EXPECT_TRUE(stopped.stopped);
  EXPECT_TRUE(stopped.rows.empty());
}

// However the file falls into pieces, a mark or a CR LF split between two
// of them included, the rows are those of a whole read.
TEST_F(LogFileTest, PiecesOfAnySizeGiveTheSameRows) {
  // The text brings together CR LF within and after entries, a lone CR just before a bar, and a
  // last entry that ends in CR without a newline.
  const std::string path = Write(
      "-I:01/02/24-10:00:00 first|DSM|dsmA|TID:1\r\n"
      "-E:01/02/24-10:00:01 two\r\nlines\r|DSM|dsmA|TID:2\r\n"
      "-W:01/02/24-10:00:02 third|DSM|dsmA|TID:3\n"
      "-E:01/02/24-10:00:03 last, no line break|DSM|dsmA|TID:4\r");
  const LogLoadResult whole = LoadLogRows(path, LogTypeFilter::kAll);
  ASSERT_EQ(whole.rows.size(), 4u);
  // CR LF becomes one newline, but a CR on its own counts as text and stays.
  EXPECT_EQ(whole.rows[2].message, "two\nlines\r");
  EXPECT_EQ(whole.rows[0].transactionId, "TID:4");
  for (size_t piece : {1u, 2u, 3u, 4u, 5u, 7u, 13u}) {
    LogLoadLimits limits;
    // In pieces of one byte neither the five characters of "|TID:" nor a CR LF ever lie in the
    // same piece, so they can be found only if state is carried from one piece to the next.
    limits.pieceBytes = piece;
    EXPECT_EQ(LoadLogRows(path, LogTypeFilter::kAll, nullptr, limits).rows, whole.rows) << piece;
  }
}

// An entry past its bounds keeps its head and its tail, so its fields are
// still found; only the newest rows are kept.
TEST_F(LogFileTest, EntriesAndRowsStayWithinTheirBounds) {
  const std::string message(200, 'm');
  std::string text = "-E:01/02/24-10:00:00 " + message + "|DSM|dsmA|TID:1\n";
  for (int i = 2; i <= 6; ++i) text += "-I:01/02/24-10:00:0" + std::to_string(i) + " n" + std::to_string(i) + "|SE|z|TID:" + std::to_string(i) + "\n";
  const std::string path = Write(text);
  LogLoadLimits limits;
  limits.pieceBytes = 16;
  limits.entryBytes = 64;
  limits.tailBytes = 24;
  limits.rows = 3;
  const LogLoadResult loaded = LoadLogRows(path, LogTypeFilter::kAll, nullptr, limits);
  ASSERT_EQ(loaded.rows.size(), 3u);
  // Six entries meet a limit of three: TID:1 to TID:3 make way and TID:4 to TID:6 stay.
  EXPECT_EQ(loaded.rowsDropped, 3u);
  EXPECT_EQ(loaded.rows[0].transactionId, "TID:6");
  EXPECT_EQ(loaded.rows[2].transactionId, "TID:4");

  // With room for all six rows the limit can no longer push out the long first entry, the only one
  // tagged as an error.
  limits.rows = 20;
  const LogLoadResult errors = LoadLogRows(path, LogTypeFilter::kError, nullptr, limits);
  ASSERT_EQ(errors.rows.size(), 1u);
  const LogRow& cut = errors.rows[0];
  EXPECT_EQ(cut.timestamp, "01/02/24-10:00:00");
  EXPECT_EQ(cut.deviceClass, "DSM");
  EXPECT_EQ(cut.deviceId, "dsmA");
  EXPECT_EQ(cut.transactionId, "TID:1");
  // The head keeps 64 bytes, 21 of tag, time and blank and 43 of the message. The tail keeps 24,
  // the 15 of "|DSM|dsmA|TID:1" and the 9 message bytes before them.
  EXPECT_EQ(cut.message, std::string(64 - 21, 'm') + kLogEntryCut + std::string(24 - 15, 'm'));

  // The bytes of the rows count too: the newest that fit are kept.
  limits.rowBytes = 2 * sizeof(LogRow) + 100;
  // The budget covers two LogRow objects and 100 bytes for their texts. A third row does not fit,
  // although the row limit would still allow twenty.
  const LogLoadResult small = LoadLogRows(path, LogTypeFilter::kAll, nullptr, limits);
  ASSERT_EQ(small.rows.size(), 2u);
  EXPECT_EQ(small.rows[0].transactionId, "TID:6");
}

using nim::test::PeakResidentKb;

// A 300 MB line, with and without its mark, in bounded memory (the file is
// sparse: it takes no disk).
TEST_F(LogFileTest, AHugeLineIsReadInBoundedMemory) {
  constexpr off_t kSize = 300L * 1024 * 1024;
  const std::string head = "-E:01/02/24-10:00:00 huge";
  const std::string end = "|DSM|dsmA|TID:9\n";
  const std::string withMark = dir_.File("marked.log");
  const std::string withoutMark = dir_.File("unmarked.log");
  {
    // The stream lives only in this block, so its buffer is written out and the file closed before
    // anything is loaded.
    std::ofstream out(withMark, std::ios::binary);
    out << head;
    // Seeking past the head leaves a gap that reads as zero bytes. It holds no line break, so the
    // file is one line with its mark in the last few bytes.
    out.seekp(kSize - static_cast<off_t>(end.size()));
    out << end;
    std::ofstream(withoutMark, std::ios::binary) << head;
  }
  // Grows the second file to the same length with zero bytes, so it has neither a mark nor a line
  // break.
  std::filesystem::resize_file(withoutMark, kSize);
  // A peak never falls, so the difference counts only growth beyond what the program had already
  // used.
  const long before = PeakResidentKb();
  const LogLoadResult marked = LoadLogRows(withMark, LogTypeFilter::kAll);
  const LogLoadResult unmarked = LoadLogRows(withoutMark, LogTypeFilter::kAll);
  const long grown = PeakResidentKb() - before;
  ASSERT_EQ(marked.rows.size(), 1u);
  EXPECT_EQ(marked.rows[0].transactionId, "TID:9");
  // The message can hold no more than the kept head and tail; the 16 leaves room for the text that
  // marks the cut between them.
  EXPECT_LE(marked.rows[0].message.size(), LogLoadLimits{}.entryBytes + LogLoadLimits{}.tailBytes + 16);
  EXPECT_TRUE(unmarked.opened);
  // No mark means no finished entry, so the file counts as opened but gives no row.
  EXPECT_TRUE(unmarked.rows.empty());
  // The bound is a few megabytes (a piece, an entry's head and tail); the
  // figure is printed for the record.
  std::printf("peak memory grew by %ld kB reading two 300 MB lines\n", grown);
  // The figures are in kB, so the limit is 32 MB for 600 MB read.
  EXPECT_LT(grown, 32 * 1024);
}

}  // namespace
}  // namespace nim::varnel

#include <sys/resource.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <numeric>
#include <set>
#include <functional>
#include <string>
#include <vector>

#include "files/file_system.h"
#include "files/record_log.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace {

using nim::files::EncodeRecord;
using nim::files::LogRecord;
using nim::files::RecordLog;
using nim::files::RecordLogReport;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Opened {
  std::unique_ptr<RecordLog> log;
  std::vector<LogRecord> records;
  RecordLogReport report;
  std::string error;
};

Opened OpenLog(const std::string& path) {
  Opened opened;
  opened.log = RecordLog::Open(
      path, [&](LogRecord&& record) { opened.records.push_back(std::move(record)); }, &opened.report,
      &opened.error);
  return opened;
}

std::vector<std::string> Payloads(const std::vector<LogRecord>& records) {
  std::vector<std::string> payloads;
  for (const LogRecord& record : records) payloads.push_back(std::string(1, record.kind) + record.payload);
  return payloads;
}

// Thirty records of different sizes; payloads hold line ends and colons,
// as journal payloads do.
std::vector<std::string> ThirtyPayloads() {
  std::vector<std::string> payloads;
  for (int i = 0; i < 30; ++i) payloads.push_back("record " + std::to_string(i) + ":\n" + std::string(i * 7, 'x'));
  return payloads;
}

std::string ThirtyRecords(std::vector<size_t>* starts = nullptr) {
  std::string bytes;
  for (const std::string& payload : ThirtyPayloads()) {
    if (starts != nullptr) starts->push_back(bytes.size());
    bytes += EncodeRecord('C', payload);
  }
  return bytes;
}

std::vector<std::string> Expected(const std::vector<int>& lost) {
  std::vector<std::string> expected;
  const auto payloads = ThirtyPayloads();
  for (int i = 0; i < 30; ++i) {
    if (std::find(lost.begin(), lost.end(), i) == lost.end()) expected.push_back("C" + payloads[i]);
  }
  return expected;
}

using nim::test::FileSizeLimit;

TEST(RecordLogTest, RecordsSurviveReopeningAndCompaction) {
  nim::test::TempDir dir;
  const std::string path = dir.File("journal");
  {
    Opened opened = OpenLog(path);
    ASSERT_TRUE(opened.log) << opened.error;
    EXPECT_TRUE(opened.records.empty());
    EXPECT_FALSE(opened.report.Damaged());
    std::string error;
    ASSERT_TRUE(opened.log->Append('A', "one", &error)) << error;
    ASSERT_TRUE(opened.log->Append('B', std::string("two\nwith\0nul", 12), &error)) << error;
    ASSERT_TRUE(opened.log->Append('A', "", &error)) << error;
    ASSERT_TRUE(opened.log->Sync(&error)) << error;
    EXPECT_EQ(opened.log->Size(), nim::test::ReadFile(path).size());
  }
  Opened again = OpenLog(path);
  ASSERT_TRUE(again.log) << again.error;
  EXPECT_EQ(Payloads(again.records), (std::vector<std::string>{"Aone", "B" + std::string("two\nwith\0nul", 12), "A"}));
  EXPECT_EQ(again.report.records, 3u);
  EXPECT_FALSE(again.report.Damaged());

  // A compaction whose snapshot is written while records are appended keeps
  // those records after the snapshot's.
  std::string error;
  const std::string file = again.log->StartRewrite();
  ASSERT_TRUE(again.log->Append('A', "during", &error)) << error;
  ASSERT_TRUE(RecordLog::WriteRewrite(file, EncodeRecord('S', "snapshot"), &error)) << error;
  ASSERT_TRUE(again.log->Append('A', "during too", &error)) << error;
  ASSERT_TRUE(again.log->FinishRewrite(true, &error)) << error;
  ASSERT_TRUE(again.log->Append('A', "after", &error)) << error;
  EXPECT_EQ(again.log->Size(), nim::test::ReadFile(path).size());
  again.log.reset();
  EXPECT_EQ(Payloads(OpenLog(path).records),
            (std::vector<std::string>{"Ssnapshot", "Aduring", "Aduring too", "Aafter"}));
  EXPECT_FALSE(nim::files::IsRegularFile(file)) << "nothing is left beside the log";
}

TEST(RecordLogTest, UnreadableBytesAreSkippedReportedAndKeptAside) {
  std::vector<size_t> starts;
  const std::string intact = ThirtyRecords(&starts);
  std::vector<int> every(30);
  std::iota(every.begin(), every.end(), 0);
  struct Case {
    const char* what;
    std::function<std::string()> damage;
    std::vector<int> lost;
    uint64_t stretches;
  };
  const std::vector<Case> cases = {
      {"a byte changed in the third record's payload",
       [&] {
         std::string b = intact;
         b[starts[2] + 12] ^= 0x20;
         return b;
       },
       {2},
       1},
      {"a length changed in the third record's header",
       [&] {
         std::string b = intact;
         b[starts[2] + 2] = '9';
         return b;
       },
       {2},
       1},
      {"4 KB of garbage between the tenth and eleventh records, with no line end of its own",
       [&] { return intact.substr(0, starts[10]) + std::string(4096, 'g') + intact.substr(starts[10]); },
       {10},
       1},
      {"4 KB of garbage lines between the tenth and eleventh records",
       [&] { return intact.substr(0, starts[10]) + std::string(4095, 'g') + "\n" + intact.substr(starts[10]); },
       {},
       1},
      {"a last record torn part way", [&] { return intact.substr(0, intact.size() - 5); }, {29}, 1},
      {"a torn header at the end", [&] { return intact + "C 12"; }, {}, 1},
      {"two damaged records apart",
       [&] {
         std::string b = intact;
         b[starts[3] + 14] ^= 1;
         b[starts[20] + 14] ^= 1;
         return b;
       },
       {3, 20},
       2},
      {"garbage only", [] { return std::string(4096, '\x7f'); }, every, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nim::test::TempDir dir;
    const std::string damaged = c.damage();
    const std::string path = dir.Write("journal", damaged);
    Opened opened = OpenLog(path);
    ASSERT_TRUE(opened.log) << opened.error;
    EXPECT_EQ(Payloads(opened.records), Expected(c.lost));
    EXPECT_EQ(opened.report.records, opened.records.size());
    EXPECT_EQ(opened.report.unreadableStretches, c.stretches);
    EXPECT_GT(opened.report.unreadableBytes, 0u);
    const std::string line = opened.report.Describe(path);
    EXPECT_THAT(line, HasSubstr(std::to_string(opened.report.unreadableBytes) + " bytes"));
    EXPECT_THAT(line, HasSubstr("kept as " + opened.report.keptAside));
    // The damaged file is kept whole for the operator; the log goes on with
    // what it could read, and appends follow whole records only.
    EXPECT_THAT(opened.report.keptAside, StartsWith(path + ".damaged-"));
    EXPECT_EQ(nim::test::ReadFile(opened.report.keptAside), damaged);
    std::string error;
    ASSERT_TRUE(opened.log->Append('C', "later", &error)) << error;
    opened.log.reset();
    Opened again = OpenLog(path);
    ASSERT_TRUE(again.log) << again.error;
    EXPECT_FALSE(again.report.Damaged()) << again.report.Describe(path);
    EXPECT_EQ(again.records.size(), opened.records.size() + 1);
    EXPECT_EQ(again.records.back().payload, "later");
  }
}

// A record of the earlier form: its payload as it is, on a line of its own.
std::string EarlierRecord(char kind, const std::string& payload) {
  char header[64];
  std::snprintf(header, sizeof header, "%c %zu %08x\n", kind, payload.size(), nim::files::Crc32(payload));
  return header + payload + "\n";
}

// A payload that holds a whole record, as a value a user wrote may, and
// damage to the length of the record holding it (as a torn write leaves):
// the record is lost and told, and what its payload held is never read as
// a record, in files of this form and of the earlier one alike. Undamaged
// files of the earlier form read whole and are rewritten in this one.
TEST(RecordLogTest, NoPayloadReadsAsARecordAfterDamage) {
  struct Case {
    const char* what;
    std::function<std::string(char, const std::string&)> encode;
    // Read after the damage: in this form every line starts a record; in
    // the earlier form the damage ends what can be read.
    std::vector<std::string> read;
  };
  const std::vector<Case> cases = {{"this form", EncodeRecord, {"first", "after\\n", "last"}},
                                   {"the earlier form", EarlierRecord, {"first"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string forged = c.encode('C', "forged");
    const std::vector<std::string> payloads{"first", "value\n" + forged + "rest", "after\\n", "last"};
    std::string intact;
    std::vector<size_t> starts;
    for (const std::string& payload : payloads) {
      starts.push_back(intact.size());
      intact += c.encode('C', payload);
    }
    nim::test::TempDir dir;
    {
      Opened opened = OpenLog(dir.Write("whole", intact));
      ASSERT_TRUE(opened.log) << opened.error;
      EXPECT_FALSE(opened.report.Damaged());
      EXPECT_EQ(opened.records.size(), 4u);
      EXPECT_EQ(opened.records[1].payload, payloads[1]);
      EXPECT_EQ(opened.records[2].payload, payloads[2]);
      EXPECT_EQ(opened.log->Size(), nim::test::ReadFile(dir.File("whole")).size());
    }
    {
      Opened again = OpenLog(dir.File("whole"));
      EXPECT_EQ(again.report.earlierForm, 0u) << "rewritten in this form";
      EXPECT_EQ(again.records.size(), 4u);
    }
    std::string damaged = intact;
    damaged[starts[1] + 2] = damaged[starts[1] + 2] == '9' ? '8' : '9';
    Opened opened = OpenLog(dir.Write("damaged", damaged));
    ASSERT_TRUE(opened.log) << opened.error;
    EXPECT_TRUE(opened.report.Damaged());
    std::vector<std::string> read;
    for (const LogRecord& record : opened.records) read.push_back(record.payload);
    EXPECT_EQ(read, c.read);
  }
}

// A file of the earlier form whose first record is damaged, each of whose
// values holds a whole record of this form: nothing after the damage is
// read, so no value reads as a record; the file is kept aside and the line
// says why. A file of this form damaged the same way loses only the
// damaged record.
TEST(RecordLogTest, DamageInTheFirstRecordOfAnEarlierFormFileReadsNoValueAsARecord) {
  const std::string forged = EncodeRecord('A', "Eve Forged");
  struct Case {
    const char* what;
    // Where in the first record the damage is: an offset from its start,
    // from its end when negative, or the byte after its crc.
    long at;
    size_t records;
  };
  constexpr long kAfterCrc = 1000;
  const std::vector<Case> cases = {
      {"its value", -8, 1}, {"its value, more records", -8, 3}, {"its length", 2, 3},
      {"its crc", 6, 3},    {"its header's line end", kAfterCrc, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool earlier : {true, false}) {
      SCOPED_TRACE(earlier ? "the earlier form" : "this form");
      std::string file;
      size_t first_size = 0;
      for (size_t i = 0; i < c.records; ++i) {
        const std::string value = "change " + std::to_string(i) + "\n" + forged + "end";
        file += earlier ? EarlierRecord('A', value) : EncodeRecord('A', value);
        if (i == 0) first_size = file.size();
      }
      size_t at = c.at >= 0 ? static_cast<size_t>(c.at) : first_size - 1 - static_cast<size_t>(-c.at);
      if (c.at == kAfterCrc) at = file.find(' ', 2) + 1 + 8;
      file[at] = static_cast<char>(file[at] ^ 0x01);
      nim::test::TempDir dir;
      const std::string path = dir.Write("journal", file);
      Opened opened = OpenLog(path);
      ASSERT_TRUE(opened.log) << opened.error;
      EXPECT_TRUE(opened.report.Damaged());
      EXPECT_FALSE(opened.report.keptAside.empty());
      for (const LogRecord& record : opened.records) EXPECT_NE(record.payload, "Eve Forged");
      if (earlier) {
        EXPECT_TRUE(opened.records.empty());
        EXPECT_THAT(opened.report.Describe(path), HasSubstr("nothing after the damage was read"));
      } else {
        EXPECT_EQ(opened.records.size(), c.records - 1);
      }
    }
  }
  // A file of this form whose first record, of an empty value, lost the
  // space after its crc: its first line then looks like a header of the
  // earlier form, but the length it names ends at no line end, so only that
  // record is lost.
  std::string file = EncodeRecord('A', "") + EncodeRecord('B', "two") + EncodeRecord('C', "three");
  file.erase(file.find('\n') - 1, 1);
  std::vector<LogRecord> read = nim::files::ReadRecords(file, nullptr);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].payload, "two");
  EXPECT_EQ(read[1].payload, "three");
}

// A rewrite a killed run left behind is removed at the next open; copies
// of damaged files are bounded, the oldest removed and named.
// The crc covers the kind: a damaged kind letter ("Q" queued read as "U"
// unqueued) is damage, never another record. Records whose crc covers the
// payload alone, as written before, still read.
TEST(RecordLogTest, ADamagedKindIsNoRecord) {
  std::string damaged = EncodeRecord('Q', "17 queue") + EncodeRecord('A', "next");
  damaged[0] = 'U';
  nim::files::RecordLogReport report;
  std::vector<nim::files::LogRecord> read = nim::files::ReadRecords(damaged, &report);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].payload, "next");
  EXPECT_EQ(report.unreadableStretches, 1u);

  char header[64];
  std::snprintf(header, sizeof header, "Q 8 %08x ", nim::files::Crc32("17 queue"));
  read = nim::files::ReadRecords(std::string(header) + "17 queue\n", &report);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].kind, 'Q');
  EXPECT_FALSE(report.Damaged());
}

TEST(RecordLogTest, OpeningClearsAStaleRewriteAndBoundsTheDamagedCopies) {
  nim::test::TempDir dir;
  const std::string path = dir.Write("journal", EncodeRecord('C', "one"));
  dir.Write("journal.rewrite", "half a snapshot");
  ASSERT_TRUE(OpenLog(path).log);
  EXPECT_FALSE(nim::files::PathExists(path + ".rewrite"));

  // Opened many times in a row, mostly within one second: the newest
  // copies are kept, and each removal takes the oldest.
  std::vector<std::string> kept;
  std::vector<std::string> removed;
  for (size_t i = 0; i < nim::files::kKeptAside + 3; ++i) {
    dir.Write("journal", EncodeRecord('C', "one") + "torn");
    Opened opened = OpenLog(path);
    ASSERT_TRUE(opened.log) << opened.error;
    ASSERT_TRUE(opened.report.Damaged());
    kept.push_back(opened.report.keptAside);
    removed.insert(removed.end(), opened.report.removedAside.begin(), opened.report.removedAside.end());
    for (const std::string& name : opened.report.removedAside) {
      EXPECT_THAT(opened.report.Describe(path), HasSubstr("the older copy " + name + " was removed"));
    }
  }
  EXPECT_EQ(std::set<std::string>(kept.begin(), kept.end()).size(), kept.size()) << "a name was given twice";
  EXPECT_EQ(removed, std::vector<std::string>(kept.begin(), kept.begin() + 3));
  std::set<std::string> copies;
  for (const std::string& entry : nim::files::FolderEntries(dir.path())) {
    if (entry.rfind("journal.damaged-", 0) == 0) copies.insert(dir.File(entry));
  }
  EXPECT_EQ(copies, std::set<std::string>(kept.begin() + 3, kept.end()));
}

// Copies made within the second of the newest one, or after the clock was
// set back, sort after it: the bound removes the oldest copies, never the
// newest, and gives no removed name again. Files of another name are left.
TEST(RecordLogTest, ACopyMadeWithinTheSecondOfTheNewestSortsAfterIt) {
  nim::test::TempDir dir;
  const std::string path = dir.Write("journal", "damaged");
  const std::string stamp = dir.File("journal.damaged-29991231T235959Z");
  std::vector<std::string> older = {stamp};
  for (size_t n = 1; n < nim::files::kKeptAside; ++n) older.push_back(stamp + "." + std::to_string(n));
  for (const std::string& name : older) dir.Write(name.substr(dir.path().size() + 1), "older");
  dir.Write("journal.damaged-by-hand", "the operator's");

  std::vector<std::string> removed;
  for (size_t n = nim::files::kKeptAside; n < nim::files::kKeptAside + 12; ++n) {
    std::string error;
    std::vector<std::string> gone;
    EXPECT_EQ(nim::files::KeepAside(path, &error, &gone), stamp + "." + std::to_string(n)) << error;
    removed.insert(removed.end(), gone.begin(), gone.end());
  }
  std::vector<std::string> expected(older);
  for (size_t n = nim::files::kKeptAside; n < nim::files::kKeptAside + 4; ++n) {
    expected.push_back(stamp + "." + std::to_string(n));
  }
  EXPECT_EQ(removed, expected) << "the oldest go, in the order they were made";
  EXPECT_TRUE(nim::files::PathExists(dir.File("journal.damaged-by-hand")));
  EXPECT_TRUE(nim::files::PathExists(stamp + "." + std::to_string(nim::files::kKeptAside + 11)));
}

TEST(RecordLogTest, AFailedWriteIsCutBackAndReported) {
  nim::test::TempDir dir;
  const std::string path = dir.File("journal");
  Opened opened = OpenLog(path);
  ASSERT_TRUE(opened.log) << opened.error;
  std::string error;
  ASSERT_TRUE(opened.log->Append('C', "before", &error)) << error;
  const uint64_t whole = opened.log->Size();
  {
    // Room for part of the next record only, as on a disk that fills.
    FileSizeLimit limit(whole + 100);
    EXPECT_FALSE(opened.log->Append('C', std::string(4000, 'y'), &error));
    EXPECT_THAT(error, HasSubstr(path));
    EXPECT_THAT(error, HasSubstr("too large"));
    EXPECT_EQ(nim::test::ReadFile(path).size(), whole) << "the torn record is cut off";
    // A compaction that cannot be written leaves the log as it was.
    EXPECT_FALSE(opened.log->Replace(std::string(4000, 'z'), &error));
    EXPECT_EQ(nim::test::ReadFile(path).size(), whole);
  }
  // Once there is room again, records follow the last whole one.
  ASSERT_TRUE(opened.log->Append('C', "after", &error)) << error;
  opened.log.reset();
  Opened again = OpenLog(path);
  ASSERT_TRUE(again.log) << again.error;
  EXPECT_FALSE(again.report.Damaged()) << again.report.Describe(path);
  EXPECT_EQ(Payloads(again.records), (std::vector<std::string>{"Cbefore", "Cafter"}));
  EXPECT_EQ(nim::files::FolderEntries(dir.path()).size(), 3u) << "nothing is left beside the log";
}

TEST(RecordLogTest, AFileThatCannotBeReadIsAnError) {
  nim::test::TempDir dir;
  std::string error;
  ASSERT_EQ(::mkdir(dir.File("folder").c_str(), 0700), 0);
  EXPECT_FALSE(RecordLog::Open(dir.File("folder"), [](LogRecord&&) {}, nullptr, &error));
  EXPECT_THAT(error, HasSubstr("not a regular file"));
  EXPECT_FALSE(RecordLog::Open(dir.File("absent/journal"), [](LogRecord&&) {}, nullptr, &error));
  EXPECT_THAT(error, HasSubstr("absent/journal"));
}

}  // namespace

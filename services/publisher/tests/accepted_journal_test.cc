#include "publisher/accepted_journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "files/file_system.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace nim::pastrel {
namespace {

using Outstanding = std::map<std::string, std::vector<AcceptedJournal::Outstanding>>;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

XRZData Data(const RenderedChange& lines) {
  XRZData data;
  data.length(static_cast<CORBA::ULong>(lines.size()));
  for (size_t i = 0; i < lines.size(); ++i) data[static_cast<CORBA::ULong>(i)] = lines[i].c_str();
  return data;
}

RenderedChange Change(int n, size_t padding = 0) {
  return {"User.cn=Ann" + std::to_string(n), std::string(padding, 'p')};
}

struct Reopened {
  Outstanding outstanding;
  std::vector<std::string> notes;
};

Reopened Reopen(const std::string& path) {
  AcceptedJournal journal(path);
  Reopened reopened;
  std::string error;
  EXPECT_TRUE(journal.Open(&reopened.outstanding, &reopened.notes, &error)) << error;
  return reopened;
}

std::vector<RenderedChange> Changes(const std::vector<AcceptedJournal::Outstanding>& outstanding) {
  std::vector<RenderedChange> changes;
  for (const auto& waiting : outstanding) changes.push_back(*waiting.change);
  return changes;
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// What a run accepted and did not finish comes back to the next run, per
// name, in order, binary text and all; what was finished does not; a
// record cut short by a crash is reported, and those before it kept.
TEST(AcceptedJournalTest, AnEarlierRunsOutstandingChangesComeBackPerName) {
  test::TempDir folder("journal");
  const std::string path = folder.File(AcceptedJournal::kFileName);
  const RenderedChange one{"User.cn=Ann1", std::string("line with\nnewline and 12:colon", 30)};
  const RenderedChange two{"User.cn=Ann2", ""};
  const RenderedChange three{"User.cn=Ann3"};
  {
    AcceptedJournal journal(path);
    Outstanding none;
    std::vector<std::string> notes;
    std::string error;
    ASSERT_TRUE(journal.Open(&none, &notes, &error)) << error;
    EXPECT_TRUE(none.empty());
    EXPECT_THAT(notes, IsEmpty());
    const uint64_t first = journal.Accept({"a", "b"}, Data(one), &error);
    const uint64_t second = journal.Accept({"a"}, Data(two), &error);
    journal.Accept({"b"}, Data(three), &error);
    EXPECT_GT(second, first);
    journal.Finish("a", first);
    journal.Finish("a", first);  // again: nothing
    journal.Finish("a", second);
  }
  Reopened reopened = Reopen(path);
  EXPECT_EQ(reopened.outstanding.count("a"), 0u);
  EXPECT_EQ(Changes(reopened.outstanding["b"]), (std::vector<RenderedChange>{one, three}));
  EXPECT_THAT(reopened.notes, IsEmpty());

  // A torn record at the end, as a crash during a write leaves it.
  { std::ofstream(path, std::ios::app) << "A 99 0000"; }
  reopened = Reopen(path);
  EXPECT_EQ(Changes(reopened.outstanding["b"]), (std::vector<RenderedChange>{one, three}));
  ASSERT_EQ(reopened.notes.size(), 1u);
  EXPECT_THAT(reopened.notes[0], HasSubstr("9 bytes in 1 place"));

  // Numbers go on above those of the earlier run.
  AcceptedJournal journal(path);
  Outstanding again;
  std::vector<std::string> notes;
  std::string error;
  ASSERT_TRUE(journal.Open(&again, &notes, &error)) << error;
  EXPECT_GT(journal.Accept({"c"}, Data(one), &error), again["b"].back().seq);
}

// One changed byte in the third of thirty changes, which one of its two
// subscribers had taken: the other 29 come back, a note says what could
// not be read, which change was lost and for whom, and the damaged file is
// kept.
TEST(AcceptedJournalTest, ADamagedChangeCostsOnlyItself) {
  test::TempDir folder("journal");
  const std::string path = folder.File(AcceptedJournal::kFileName);
  uint64_t third_seq = 0;
  {
    AcceptedJournal journal(path);
    Outstanding none;
    std::vector<std::string> notes;
    std::string error;
    ASSERT_TRUE(journal.Open(&none, &notes, &error)) << error;
    for (int i = 1; i <= 30; ++i) {
      const uint64_t seq = journal.Accept({"far", "near"}, Data(Change(i)), &error);
      ASSERT_GT(seq, 0u) << error;
      if (i == 3) {
        third_seq = seq;
        journal.Finish("near", seq);
      }
    }
  }
  std::string bytes = test::ReadFile(path);
  const size_t third = bytes.find("User.cn=Ann3");
  ASSERT_NE(third, std::string::npos);
  bytes[third + 5] = 'X';
  ASSERT_TRUE(test::ReplaceFile(path, bytes));

  Reopened reopened = Reopen(path);
  std::vector<RenderedChange> expected;
  for (int i = 1; i <= 30; ++i) {
    if (i != 3) expected.push_back(Change(i));
  }
  EXPECT_EQ(Changes(reopened.outstanding["far"]), expected);
  EXPECT_EQ(Changes(reopened.outstanding["near"]), expected);
  ASSERT_EQ(reopened.notes.size(), 1u);
  EXPECT_THAT(reopened.notes[0], HasSubstr("at least 1 record is lost"));
  // The line names the change lost and whom it is lost for.
  const std::string lost = std::to_string(third_seq);
  EXPECT_THAT(reopened.notes[0], HasSubstr("between changes " + std::to_string(third_seq - 1) + " and " +
                                           std::to_string(third_seq + 1) + ": change " + lost +
                                           ", if it was still to be delivered, is lost"));
  EXPECT_THAT(reopened.notes[0], HasSubstr("change " + lost +
                                           " was lost: it had been delivered to near, and is lost for every other "
                                           "subscriber it was for"));
  EXPECT_THAT(reopened.notes[0], HasSubstr("kept as " + path + ".damaged-"));
  const size_t kept = reopened.notes[0].find("kept as ") + 8;
  const std::string aside = reopened.notes[0].substr(kept, reopened.notes[0].find(';', kept) - kept);
  EXPECT_EQ(test::ReadFile(aside), bytes);
}

// A change whose value holds a whole framed record of a change for the
// same name, and one digit of that change's length changed, as a torn
// write leaves it: the change is lost and told, the others come back, and
// what its value held is never taken for a change.
TEST(AcceptedJournalTest, AValueNeverReadsAsAChangeAfterDamage) {
  test::TempDir folder("journal");
  const std::string path = folder.File(AcceptedJournal::kFileName);
  const std::string line = "User.cn=Eve Forged";
  const std::string forged =
      files::EncodeRecord('A', "6:7777771:11:11:1" + std::to_string(line.size()) + ":" + line);
  {
    AcceptedJournal journal(path);
    Outstanding none;
    std::vector<std::string> notes;
    std::string error;
    ASSERT_TRUE(journal.Open(&none, &notes, &error)) << error;
    for (int i = 1; i <= 30; ++i) {
      RenderedChange change = Change(i);
      if (i == 3) change.push_back("User.description=\n" + forged);
      ASSERT_GT(journal.Accept({"far"}, Data(change), &error), 0u) << error;
    }
  }
  std::string bytes = test::ReadFile(path);
  bool damaged = false;
  for (const files::LogRecord& record : files::ReadRecords(bytes, nullptr)) {
    if (record.payload.find("Eve Forged") == std::string::npos) continue;
    char& digit = bytes[record.offset + 2];
    digit = digit == '9' ? '8' : static_cast<char>(digit + 1);
    damaged = true;
  }
  ASSERT_TRUE(damaged);
  ASSERT_TRUE(test::ReplaceFile(path, bytes));

  Reopened reopened = Reopen(path);
  std::vector<RenderedChange> expected;
  for (int i = 1; i <= 30; ++i) {
    if (i != 3) expected.push_back(Change(i));
  }
  EXPECT_EQ(Changes(reopened.outstanding["far"]), expected);
  ASSERT_FALSE(reopened.notes.empty());
  EXPECT_THAT(reopened.notes[0], HasSubstr("at least 1 record is lost"));
}

// A write that fails (a full disk) keeps nothing of the change and says
// so; the changes written before and after it come back whole.
TEST(AcceptedJournalTest, AChangeThatCannotBeWrittenIsReportedNotKept) {
  test::TempDir folder("journal");
  const std::string path = folder.File(AcceptedJournal::kFileName);
  std::vector<RenderedChange> kept;
  {
    AcceptedJournal journal(path);
    Outstanding none;
    std::vector<std::string> notes;
    std::string error;
    ASSERT_TRUE(journal.Open(&none, &notes, &error)) << error;
    ASSERT_GT(journal.Accept({"b"}, Data(Change(1)), &error), 0u) << error;
    kept.push_back(Change(1));
    {
      test::FileSizeLimit full(journal.FileSize() + 50);
      error.clear();
      EXPECT_EQ(journal.Accept({"b", "new name"}, Data(Change(2, 4000)), &error), 0u);
      EXPECT_THAT(error, HasSubstr(path));
    }
    for (int i = 3; i <= 22; ++i) {
      ASSERT_GT(journal.Accept({"b", "new name"}, Data(Change(i)), &error), 0u) << error;
      kept.push_back(Change(i));
    }
  }
  Reopened reopened = Reopen(path);
  EXPECT_THAT(reopened.notes, IsEmpty());
  EXPECT_EQ(Changes(reopened.outstanding["b"]), kept);
  EXPECT_EQ(reopened.outstanding["new name"].size(), 20u) << "its name was written with the first change kept";
}

// The file is rewritten once as much is finished as outstanding, not at
// every change; names are written once each, whatever their length; and a
// compaction that cannot be written leaves the file as it was.
TEST(AcceptedJournalTest, CompactionIsAmortisedAndKeepsWhatIsOutstanding) {
  test::TempDir folder("journal");
  const std::string path = folder.File(AcceptedJournal::kFileName);
  const std::string long_name(1000, 'n');
  constexpr uint64_t kFloor = 64 * 1024;
  std::vector<RenderedChange> outstanding;
  {
    AcceptedJournal journal(path, kFloor);
    Outstanding none;
    std::vector<std::string> notes;
    std::string error;
    ASSERT_TRUE(journal.Open(&none, &notes, &error)) << error;
    // One name never finishes its changes; the live one finishes each.
    for (int i = 1; i <= 2000; ++i) {
      const uint64_t seq = journal.Accept({long_name, "live"}, Data(Change(i, 300)), &error);
      ASSERT_GT(seq, 0u) << error;
      journal.Finish("live", seq);
      if (i % 10 != 0) {
        journal.Finish(long_name, seq);
      } else {
        outstanding.push_back(Change(i, 300));
      }
    }
    journal.WaitForCompaction();
    const uint64_t compactions = journal.Compactions();
    EXPECT_GE(compactions, 2u);
    EXPECT_LE(compactions, 30u) << "compaction is not repeated while little was freed";
    EXPECT_LE(journal.FileSize(), std::max<uint64_t>(kFloor, 2 * 200 * 400) + 64 * 1024);
    EXPECT_LE(Occurrences(test::ReadFile(path), long_name), 1u);

    // A compaction that cannot be written (its file's name is taken by a
    // folder): the file stays as it was and takes more, and the attempt is
    // not repeated at every change.
    ASSERT_TRUE(std::filesystem::create_directory(path + ".rewrite"));
    const uint64_t before = journal.FileSize();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 2000; ++i) {
      const uint64_t seq = journal.Accept({long_name}, Data(Change(5000 + i, 20)), &error);
      ASSERT_GT(seq, 0u) << error;
      journal.Finish(long_name, seq);
    }
    journal.WaitForCompaction();
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_GT(journal.FileSize(), before);
    EXPECT_EQ(journal.Compactions(), compactions);
    EXPECT_THAT(told, HasSubstr("could not be compacted"));
    EXPECT_LE(Occurrences(told, "could not be compacted"), 4u);
    ASSERT_TRUE(std::filesystem::remove(path + ".rewrite"));
    EXPECT_EQ(files::FolderEntries(folder.path()).size(), 3u) << "no rewrite is left beside the file";
  }
  Reopened reopened = Reopen(path);
  EXPECT_THAT(reopened.notes, IsEmpty());
  EXPECT_EQ(Changes(reopened.outstanding[long_name]), outstanding);
  EXPECT_EQ(reopened.outstanding.count("live"), 0u);
}

// Thirty names that finish every change and one that finishes none, 2,000
// changes of 200 bytes, then nothing: the journal settles, having written
// no more than it holds, and is not rewritten while idle; opened again
// (the slow name never back) it is not rewritten at all.
TEST(AcceptedJournalTest, AnIdleJournalIsNotRewritten) {
  test::TempDir folder("journal");
  const std::string path = folder.File(AcceptedJournal::kFileName);
  constexpr uint64_t kFloor = 64 * 1024;
  std::vector<std::string> names;
  for (int i = 0; i < 30; ++i) names.push_back("fast" + std::to_string(i));
  names.push_back("slow");
  uint64_t size = 0;
  {
    AcceptedJournal journal(path, kFloor);
    Outstanding none;
    std::vector<std::string> notes;
    std::string error;
    ASSERT_TRUE(journal.Open(&none, &notes, &error)) << error;
    for (int i = 1; i <= 2000; ++i) {
      const uint64_t seq = journal.Accept(names, Data(Change(i, 200)), &error);
      ASSERT_GT(seq, 0u) << error;
      for (size_t n = 0; n + 1 < names.size(); ++n) journal.Finish(names[n], seq);
    }
    ASSERT_TRUE(journal.WaitForCompaction(std::chrono::seconds(20))) << "compactions go on while idle";
    size = journal.FileSize();
    std::cout << journal.Compactions() << " compactions wrote " << journal.CompactedBytes() << " bytes; the file holds "
              << size << std::endl;
    EXPECT_LE(journal.CompactedBytes(), 2 * size);
  }
  AcceptedJournal again(path, kFloor);
  Outstanding outstanding;
  std::vector<std::string> notes;
  std::string error;
  ASSERT_TRUE(again.Open(&outstanding, &notes, &error)) << error;
  EXPECT_EQ(outstanding["slow"].size(), 2000u);
  ASSERT_TRUE(again.WaitForCompaction(std::chrono::seconds(20))) << "compactions go on while idle";
  EXPECT_EQ(again.Compactions(), 0u);
  EXPECT_EQ(again.CompactedBytes(), 0u);
  EXPECT_EQ(again.FileSize(), size);
}

// A file an earlier Pastrel wrote, with full names in every change and no
// checksums, is read and rewritten in the present form.
TEST(AcceptedJournalTest, AFileOfTheEarlierFormIsReadAndRewritten) {
  test::TempDir folder("journal");
  const std::string path = folder.File(AcceptedJournal::kFileName);
  std::ofstream(path, std::ios::binary) << "C1:11:21:a1:b1:212:User.cn=Ann10:\n"
                                        << "C1:21:11:a1:212:User.cn=Ann25:line2\n"
                                        << "D1:11:a\n"
                                        << "C1:31:21:a1:b1:112:User.cn=Ann3\n";
  Reopened reopened = Reopen(path);
  EXPECT_EQ(Changes(reopened.outstanding["a"]),
            (std::vector<RenderedChange>{{"User.cn=Ann2", "line2"}, {"User.cn=Ann3"}}));
  EXPECT_EQ(Changes(reopened.outstanding["b"]),
            (std::vector<RenderedChange>{{"User.cn=Ann1", ""}, {"User.cn=Ann3"}}));
  ASSERT_EQ(reopened.notes.size(), 1u);
  EXPECT_THAT(reopened.notes[0], HasSubstr("rewritten from the earlier format; 3 outstanding changes kept"));

  Reopened again = Reopen(path);
  EXPECT_THAT(again.notes, IsEmpty());
  EXPECT_EQ(again.outstanding.size(), 2u);
  EXPECT_EQ(Changes(again.outstanding["a"]), Changes(reopened.outstanding["a"]));
  EXPECT_EQ(Changes(again.outstanding["b"]), Changes(reopened.outstanding["b"]));
}

}  // namespace
}  // namespace nim::pastrel

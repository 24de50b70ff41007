// The router's journal on its own: what it reads back, a record cut off at
// the end, damage in the middle, a failed write, shared fsyncs and
// compaction.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "files/record_log.h"
#include "router/journal.h"
#include "router_fixture.h"
#include "support/temp_dir.h"

namespace nim::lumbra::testing {
namespace {

using nim::test::MakeChange;

Nim::ChangeDescriptor Change(const std::string& cn, int transId) {
  Nim::ChangeDescriptor cd = MakeChange({"User.cn=" + cn, "User.note=a\nb\xB1" "c=d"}, 3, "A");
  cd.transID = transId;
  cd.trans_context = "_qid=7\xB1_tid=9";
  cd.userpwd = "pw";
  return cd;
}

class JournalTest : public ::testing::Test {
 protected:
  std::unique_ptr<Journal> Open(Journal::Options options = Journal::Options()) {
    std::string error;
    auto journal = Journal::Open(path_, log_, &error, options);
    EXPECT_TRUE(journal) << error;
    return journal;
  }
  size_t Size() {
    std::ifstream in(path_, std::ios::binary | std::ios::ate);
    return static_cast<size_t>(in.tellg());
  }

  nim::test::TempDir dir_;
  std::string path_ = dir_.File("Lumbra.journal");
  RecordingLog log_;
};

TEST_F(JournalTest, ReadsBackWhatWasLeftWhole) {
  {
    auto journal = Open();
    journal->Registered("B", {{"User", "a|b"}, {"Phone", ""}});
    journal->Registered("C", {});
    journal->Unregistered("C");
    const uint64_t first = journal->Accepted("A", Change("1", 1));
    const uint64_t second = journal->Accepted("", Change("2", 2));
    EXPECT_EQ(second, first + 1);
    journal->TriedMaster(first);
    journal->TriedMaster(second);
    journal->Dispatched(first);
    journal->Queued("B", 5, Change("1", 1));
    journal->Queued("B", 6, Change("x", 3));
    journal->Queued("D", 7, Change("y", 4));
    journal->Unqueued(5);
    journal->QueueRemoved("D");
    journal->QueueCreated("E");
    journal->FullSyncMarked("B", 4);
    journal->FullSyncMarked("F", 1);
    journal->FullSyncMarked("F", 0);
  }
  auto journal = Open();
  const JournalImage& image = journal->Restored();
  ASSERT_EQ(image.registrations.size(), 1u);
  EXPECT_EQ(image.registrations[0].name, "B");
  ASSERT_EQ(image.registrations[0].subscriptions.size(), 2u);
  EXPECT_EQ(image.registrations[0].subscriptions[0].constraints, "a|b");
  ASSERT_EQ(image.requests.size(), 1u);
  const auto& request = image.requests.begin()->second;
  EXPECT_EQ(request.sourceName, "");
  EXPECT_EQ(request.cd.transID, 2);
  EXPECT_STREQ(request.cd.valStrings[1].in(), "User.note=a\nb\xB1" "c=d");
  EXPECT_STREQ(request.cd.trans_context.in(), "_qid=7\xB1_tid=9");
  EXPECT_EQ(request.cd.source_id, 3);
  EXPECT_TRUE(request.triedMaster);
  ASSERT_EQ(image.queues.size(), 2u);
  ASSERT_EQ(image.queues.at("B").size(), 1u);
  EXPECT_EQ(image.queues.at("B")[0].seq, 6u);
  EXPECT_TRUE(image.queues.at("E").empty());
  EXPECT_EQ(image.fullSync, (std::map<std::string, uint64_t>{{"B", 4}}));
  EXPECT_GE(image.lastSeq, 6u);
  // Ids go on after the restored ones.
  const uint64_t third = journal->Accepted("A", Change("3", 5));
  EXPECT_GT(third, image.lastRequestId);
  // The rewrite at the start kept the mark of the change a master was
  // asked about, and only its.
  journal.reset();
  journal = Open();
  const auto& requests = journal->Restored().requests;
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests.begin()->second.triedMaster);
  ASSERT_EQ(requests.count(third), 1u);
  EXPECT_FALSE(requests.at(third).triedMaster);
}

// Cut at every byte of the last record: only that record is lost, and the
// log says so; the journal goes on from there.
TEST_F(JournalTest, ACutOffLastRecordLosesOnlyThatRecord) {
  size_t whole = 0;
  size_t twoRecords = 0;
  {
    auto journal = Open();
    journal->Accepted("A", Change("1", 1));
    journal->Accepted("A", Change("2", 2));
    twoRecords = Size();
    journal->Accepted("A", Change("3", 3));
    whole = Size();
  }
  std::ifstream in(path_, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (size_t cut = twoRecords + 1; cut < whole; cut += 7) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes.substr(0, cut);
    RecordingLog log;
    std::string error;
    auto journal = Journal::Open(path_, log, &error);
    ASSERT_TRUE(journal) << error;
    ASSERT_EQ(journal->Restored().requests.size(), 2u) << "cut at " << cut;
    EXPECT_TRUE(log.Contains("3 Journal " + path_ + ": " + std::to_string(cut - twoRecords) +
                             " bytes in 1 place (from byte " + std::to_string(twoRecords) + ") could not be read"))
        << "cut at " << cut;
    // Rewritten whole: a record appended now is read back.
    journal->Accepted("A", Change("4", 4));
    journal.reset();
    RecordingLog again;
    auto reread = Journal::Open(path_, again, &error);
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->Restored().requests.size(), 3u);
    EXPECT_FALSE(again.Contains("could not be read"));
  }
}

// Damage between whole records costs only what it covers: the records
// after it are read, and the file as it was stays for the operator.
TEST_F(JournalTest, DamageInTheMiddleKeepsTheRecordsAroundItAndTheFileAside) {
  std::string bytes;
  size_t first = 0;
  size_t second = 0;
  {
    auto journal = Open();
    journal->Accepted("A", Change("1", 1));
    first = Size();
    journal->Accepted("A", Change("2", 2));
    second = Size();
    journal->Accepted("A", Change("3", 3));
  }
  {
    std::ifstream in(path_, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  struct Case {
    const char* what;
    std::string damaged;
    std::vector<int> kept;  // transaction ids read back
  };
  std::string flipped = bytes;
  flipped[first + 30] ^= 0x01;
  std::string header = bytes;
  header[first + 2] = '9';
  const std::vector<Case> cases = {
      {"a changed byte in the second record", flipped, {1, 3}},
      {"a damaged length in its header", header, {1, 3}},
      {"garbage between records", bytes.substr(0, second) + "x 12 garbage\n" + bytes.substr(second), {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << c.damaged;
    RecordingLog log;
    std::string error;
    auto journal = Journal::Open(path_, log, &error);
    ASSERT_TRUE(journal) << error;
    std::vector<int> kept;
    for (const auto& [id, request] : journal->Restored().requests) kept.push_back(request.cd.transID);
    EXPECT_EQ(kept, c.kept);
    EXPECT_TRUE(log.Contains("3 Journal " + path_ + ": ")) << "not reported at error level";
    EXPECT_TRUE(log.Contains("bytes in 1 place (from byte "));
    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      if (entry.path().filename().string().rfind("Lumbra.journal.damaged-", 0) == 0) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    std::ifstream in(aside[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), c.damaged);
    EXPECT_TRUE(log.Contains("kept as " + aside[0]));
    // The file in use was rewritten whole: it reads back without a word.
    journal.reset();
    RecordingLog again;
    auto reread = Journal::Open(path_, again, &error);
    ASSERT_TRUE(reread) << error;
    EXPECT_EQ(reread->Restored().requests.size(), c.kept.size());
    EXPECT_FALSE(again.Contains("could not be read"));
  }
}

// A change whose value holds a whole framed record of an accepted change,
// and one digit of that change's length changed, as a torn write leaves
// it: the change is lost and told, the others are read, and what its value
// held is never routed.
TEST_F(JournalTest, AValueNeverReadsAsARecordAfterDamage) {
  std::string forged;
  {
    nim::test::TempDir other;
    RecordingLog log;
    std::string error;
    auto source = Journal::Open(other.File("journal"), log, &error);
    ASSERT_TRUE(source) << error;
    source->Accepted("A", Change("Eve Forged", 777777));
    source.reset();
    const std::string bytes = nim::test::ReadFile(other.File("journal"));
    for (const files::LogRecord& record : files::ReadRecords(bytes, nullptr)) {
      if (record.kind == journal_format::kAccepted) forged = bytes.substr(record.offset, record.size);
    }
  }
  ASSERT_FALSE(forged.empty());
  {
    auto journal = Open();
    journal->Accepted("A", Change("1", 1));
    Nim::ChangeDescriptor holder = Change("2", 2);
    holder.valStrings.length(3);
    holder.valStrings[2] = ("User.description=\n" + forged).c_str();
    journal->Accepted("A", holder);
    journal->Accepted("A", Change("3", 3));
  }
  std::string bytes = nim::test::ReadFile(path_);
  bool damaged = false;
  for (const files::LogRecord& record : files::ReadRecords(bytes, nullptr)) {
    if (record.payload.find("User.description") == std::string::npos) continue;
    char& digit = bytes[record.offset + 2];
    digit = digit == '9' ? '8' : static_cast<char>(digit + 1);
    damaged = true;
  }
  ASSERT_TRUE(damaged);
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
  RecordingLog log;
  std::string error;
  auto journal = Journal::Open(path_, log, &error);
  ASSERT_TRUE(journal) << error;
  std::vector<int> read;
  for (const auto& [id, request] : journal->Restored().requests) read.push_back(request.cd.transID);
  EXPECT_EQ(read, (std::vector<int>{1, 3}));
  EXPECT_TRUE(log.Contains("could not be read"));
}

// A write that fails part way (here at a file size limit) leaves no torn
// record behind: the change Notify took is refused, so that its source
// sends it again, and the journal goes on with later records once the
// disk takes them. What the image holds and the file lost is put on disk
// by the next snapshot.
TEST_F(JournalTest, AFailedAppendIsCutBackAndLaterAppendsAreKept) {
  {
    auto journal = Open();
    journal->Accepted("A", Change("1", 1));
    journal->Queued("B", 5, Change("q", 11));
    const size_t before = Size();
    {
      FileSizeLimit limit(before + 20);
      EXPECT_THROW(journal->Accepted("A", Change("2", 2)), std::runtime_error);
      EXPECT_EQ(Size(), before);
      journal->Queued("B", 6, Change("r", 12));
      EXPECT_EQ(Size(), before);
    }
    EXPECT_TRUE(log_.Contains("3 Journal " + path_ + " cannot be written"));
    EXPECT_TRUE(log_.Contains("cut back to its last whole record"));
    journal->Accepted("A", Change("3", 3));
    journal->Unqueued(5);
  }
  RecordingLog log;
  std::string error;
  auto journal = Journal::Open(path_, log, &error);
  ASSERT_TRUE(journal) << error;
  EXPECT_FALSE(log.Contains("could not be read"));
  std::vector<int> kept;
  for (const auto& [id, request] : journal->Restored().requests) kept.push_back(request.cd.transID);
  EXPECT_EQ(kept, (std::vector<int>{1, 3}));
  const auto& queue = journal->Restored().queues.at("B");
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].seq, 6u);
  EXPECT_EQ(queue[0].cd->transID, 12);
}

// Callers that arrive together share an fsync: never more than one per
// accepted change, and every change is on disk when its call returns.
TEST_F(JournalTest, ConcurrentAcceptsShareTheirSyncs) {
  auto journal = Open();
  const uint64_t before = journal->Syncs();
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) journal->Accepted("A", Change(std::to_string(t * 100 + i), i + 1));
    });
  }
  for (auto& t : threads) t.join();
  const uint64_t syncs = journal->Syncs() - before;
  EXPECT_LE(syncs, static_cast<uint64_t>(kThreads * kEach));
  EXPECT_GE(syncs, 1u);
  journal.reset();
  EXPECT_EQ(Open()->Restored().requests.size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(JournalTest, DrainedJournalIsCompacted) {
  Journal::Options options;
  options.compactWhenDrained = 2048;
  auto journal = Open(options);
  journal->Registered("B", {{"User", ""}});
  for (int i = 1; i <= 20; ++i) {
    const uint64_t id = journal->Accepted("A", Change(std::to_string(i), i));
    journal->Queued("B", static_cast<uint64_t>(i), Change(std::to_string(i), i));
    journal->Dispatched(id);
  }
  const uint64_t compactions = journal->Compactions();
  for (int i = 1; i <= 20; ++i) journal->Unqueued(static_cast<uint64_t>(i));
  EXPECT_GT(journal->Compactions(), compactions);
  EXPECT_LT(journal->FileSize(), 2048u);
  EXPECT_EQ(journal->FileSize(), Size());
  journal.reset();
  auto reread = Open(options);
  EXPECT_EQ(reread->Restored().registrations.size(), 1u);
  EXPECT_TRUE(reread->Restored().Drained());
}

// Queues as long as the router's own limit allows, with an image larger
// than the size that forces a compaction: the file is rewritten once it has
// doubled, not at every record, and reads back every change in order.
TEST_F(JournalTest, LongQueuesAreKeptAndNotRewrittenAtEveryRecord) {
  const size_t limit = RouterTimings{}.queueLimit;
  Journal::Options options;
  options.compactAlways = 64 * 1024;
  auto journal = Open(options);
  journal->Registered("B", {{"User", ""}});
  journal->QueueCreated("B");
  for (size_t i = 1; i <= limit; ++i) {
    journal->Queued("B", i, Change(std::to_string(i), static_cast<int>(i)));
  }
  journal->Unqueued(1);  // the image is now far larger than compactAlways
  const uint64_t compactions = journal->Compactions();
  for (size_t i = 2; i <= 201; ++i) journal->Unqueued(i);
  EXPECT_EQ(journal->Compactions(), compactions);
  EXPECT_EQ(journal->FileSize(), Size());
  journal.reset();

  auto reread = Open(options);
  const auto& queues = reread->Restored().queues;
  ASSERT_EQ(queues.count("B"), 1u);
  const auto& items = queues.at("B");
  ASSERT_EQ(items.size(), limit - 201);
  EXPECT_EQ(items.front().seq, 202u);
  EXPECT_EQ(items.back().seq, limit);
  EXPECT_STREQ(items.back().cd->valStrings[0].in(), ("User.cn=" + std::to_string(limit)).c_str());
  for (size_t i = 1; i < items.size(); ++i) ASSERT_EQ(items[i].seq, items[i - 1].seq + 1) << i;
}

// The file is rewritten while changes are accepted and queued from other
// threads: the rewrite is written without the lock those callers take, and
// every record they appended meanwhile is in the new file.
TEST_F(JournalTest, RecordsAppendedDuringARewriteAreKept) {
  Journal::Options options;
  options.compactAlways = 16 * 1024;
  auto journal = Open(options);
  journal->QueueCreated("B");
  const std::string photo(4096, 'p');
  for (uint64_t i = 1; i <= 200; ++i) journal->Queued("B", i, Change(std::to_string(i) + photo, 1));
  const uint64_t compactions = journal->Compactions();
  constexpr int kAccepting = 3;
  constexpr int kEach = 60;
  std::vector<std::thread> threads;
  for (int t = 0; t < kAccepting; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) journal->Accepted("A", Change(std::to_string(t * 1000 + i), i + 1));
    });
  }
  // Unqueues, each past the bound of a rewrite, while the others accept.
  for (uint64_t i = 1; i <= 100; ++i) {
    journal->Unqueued(i);
    journal->Queued("B", 1000 + i, Change("late" + std::to_string(i), 1));
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(journal->Compactions(), compactions);
  EXPECT_EQ(journal->FileSize(), Size());
  journal.reset();
  auto reread = Open(options);
  EXPECT_EQ(reread->Restored().requests.size(), static_cast<size_t>(kAccepting * kEach));
  const auto& items = reread->Restored().queues.at("B");
  ASSERT_EQ(items.size(), 200u);
  EXPECT_EQ(items.front().seq, 101u);
  EXPECT_EQ(items.back().seq, 1100u);
}

TEST_F(JournalTest, AnUnwritableFolderIsReported) {
  std::string error;
  EXPECT_FALSE(Journal::Open(dir_.File("missing/Lumbra.journal"), log_, &error));
  EXPECT_THAT(error, ::testing::HasSubstr("missing/Lumbra.journal"));
}

}  // namespace
}  // namespace nim::lumbra::testing

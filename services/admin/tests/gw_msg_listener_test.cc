// The message listener over the sandbox database: the message store, the
// mail targets and the mail jobs it queues.
#include "admin/config/gw_msg_listener_impl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "admin_tables.h"
#include "admin/mail/mailer_reports.h"
#include "protocol/messenger.h"
#include "server/process_log.h"

namespace nim::admin {
namespace {

using test::BrokenConnect;
using test::FreshAdminTables;
using test::SandboxConnect;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The texts the process logs, for the tests that look.
class LoggedTexts {
 public:
  // The handler is installed once, on the first call, and captures the address of an object that
  // is never deleted, so it stays valid until the process ends. The log is shared by all tests in
  // the process.
  static LoggedTexts& Get() {
    static LoggedTexts* log = [] {
      auto* made = new LoggedTexts;
      protocol::GetMessenger().setMsgHandler([made](int, const char* text) {
        std::lock_guard<std::mutex> lock(made->mutex_);
        made->lines_.emplace_back(text);
      });
      return made;
    }();
    return *log;
  }
  // SetUp calls this after making the tables, so a test sees neither an earlier test's lines nor
  // those logged while its tables were made.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Records the jobs it is given; while held, each job waits until released.
class RecordingSender {
 public:
  // The returned function captures this object, so the recorder must outlive the queue that calls
  // it. In the tests it is a fixture member and the listener a local, which is destroyed first.
  MailQueue::Sender AsSender() {
    return [this](const MailJob& job) {
      std::unique_lock<std::mutex> lock(mutex_);
      ++running_;
      if (running_ > most_running_) most_running_ = running_;
      // The job is recorded before the wait, so WaitForJobs sees a job that has begun and is still
      // held.
      jobs_.push_back(job);
      changed_.notify_all();
      // Waiting gives up the mutex, so a second worker could enter here and raise running_ to 2.
      // When nothing is held the mutex is kept to the end, so MostRunning can show overlap only
      // for jobs that were held.
      changed_.wait(lock, [this] { return !held_; });
      --running_;
    };
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = false;
    }
    // Held senders and WaitForJobs wait on the same condition variable, so a single notification
    // could wake the wrong one.
    changed_.notify_all();
  }
  // Counts jobs begun since the recorder was made, finished or not. Returns false if there are
  // still fewer than `count` after ten seconds.
  bool WaitForJobs(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return jobs_.size() >= count; });
  }
  std::vector<MailJob> Jobs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_;
  }
  int MostRunning() {
    std::lock_guard<std::mutex> lock(mutex_);
    return most_running_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int running_ = 0;
  int most_running_ = 0;
  std::vector<MailJob> jobs_;
};

vizideru::msgList Batch(const std::vector<std::string>& lines) {
  vizideru::msgList batch;
  // The length must be set before the elements are indexed. Assigning a const char* to an element
  // copies the text, so the batch does not depend on `lines` afterwards.
  batch.length(static_cast<CORBA::ULong>(lines.size()));
  for (CORBA::ULong i = 0; i < batch.length(); ++i) batch[i] = lines[i].c_str();
  return batch;
}

// The range is half open: from 1 to 101 gives the hundred lines ending in 1 to 100.
std::vector<std::string> Numbered(const std::string& prefix, int from, int to) {
  std::vector<std::string> lines;
  for (int i = from; i < to; ++i) lines.push_back(prefix + std::to_string(i));
  return lines;
}

// The defaults make a target that matches every source: type -1, class "All" and an empty source
// ID. Severity is a minimum, so 1 takes warnings and errors, and 2 takes errors but not warnings.
Nim::MailTarget Target(short id, const std::string& name, short severity = 1, const char* srcClass = "All",
                       const char* srcID = "") {
  Nim::MailTarget target;
  target.IDNumber = id;
  target.recipientName = name.c_str();
  // The member copies a const char*. That is needed here, as the joined string is gone at the end
  // of the statement.
  target.address = (name + "@example.org").c_str();
  target.msgType = -1;
  target.severity = severity;
  target.srcClass = srcClass;
  target.srcID = srcID;
  target.bDirty = false;
  target.bDeleted = false;
  return target;
}

Nim::MailTargetSeq Targets(const std::vector<Nim::MailTarget>& list) {
  Nim::MailTargetSeq seq;
  seq.length(static_cast<CORBA::ULong>(list.size()));
  for (CORBA::ULong i = 0; i < seq.length(); ++i) seq[i] = list[i];
  return seq;
}

class GWMsgListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = FreshAdminTables();
    LoggedTexts::Get().Clear();
  }
  // Each listener made in a test gets the same list_ and sender_, so a second one stands for a
  // restart of the service. Pass BrokenConnect() to run without a database, or a short holdBack to
  // see repeats mailed again.
  std::unique_ptr<GWMsgListener_impl> Make(size_t capacity = MailQueue::kDefaultCapacity,
                                           const std::string& connect = SandboxConnect(),
                                           std::chrono::milliseconds holdBack = std::chrono::minutes(15)) {
    ListenerOptions options;
    options.connect = connect;
    options.mailQueueCapacity = capacity;
    options.repeatHoldBack = holdBack;
    options.sender = sender_.AsSender();
    return std::make_unique<GWMsgListener_impl>(list_, std::move(options));
  }
  std::vector<std::string> Listed() {
    // The copy is built while the lock is held, so a batch arriving on another thread cannot
    // change the list halfway through.
    std::lock_guard<std::mutex> lock(list_->lock);
    return {list_->messages.begin(), list_->messages.end()};
  }
  // Reads through the fixture's own connection, so it shows what the listener really wrote and not
  // what it holds in memory. The order is that of the ids, which is the order of arrival.
  std::vector<std::string> Stored() {
    odbc::Statement statement(*db_, "SELECT Message FROM GWMessages ORDER BY MessageID");
    statement.Execute();
    std::vector<std::string> rows;
    while (statement.Fetch()) rows.push_back(statement.GetText(1).value_or("<null>"));
    return rows;
  }
  std::vector<std::string> StoredTargets() {
    // There is no ORDER BY: rows come as the database returns them, and the tests compare that
    // order with the listener's list.
    odbc::Statement statement(*db_, "SELECT IDNumber, Name, Address, Type, Severity, SourceClass, SourceID FROM MailTargets");
    statement.Execute();
    std::vector<std::string> rows;
    while (statement.Fetch()) {
      std::string row;
      for (int c = 1; c <= 7; ++c) row += statement.GetText(c).value_or("<null>") + (c < 7 ? "|" : "");
      rows.push_back(row);
    }
    return rows;
  }
  // Builds the same seven fields with the same separators as StoredTargets, so the two results can
  // be compared directly. The editing marks bDirty and bDeleted are left out, as they are not
  // stored.
  static std::vector<std::string> AsRows(const std::vector<Nim::MailTarget>& targets) {
    std::vector<std::string> rows;
    for (const auto& t : targets) {
      rows.push_back(std::to_string(t.IDNumber) + "|" + t.recipientName.in() + "|" + t.address.in() + "|" +
                     std::to_string(t.msgType) + "|" + std::to_string(t.severity) + "|" + t.srcClass.in() + "|" +
                     t.srcID.in());
    }
    return rows;
  }
  std::vector<Nim::MailTarget> Held(GWMsgListener_impl& listener) {
    std::vector<Nim::MailTarget> held;
    listener.ListMailTargets(held);
    return held;
  }

  std::vector<std::string> JobLines() {
    std::vector<std::string> jobs;
    for (const MailJob& job : sender_.Jobs()) jobs.push_back(job.id + " " + job.text);
    return jobs;
  }

  std::unique_ptr<odbc::Connection> db_;
  std::shared_ptr<GWMessageList> list_ = std::make_shared<GWMessageList>();
  RecordingSender sender_;
};

// A line as this service's log hands it to the monitor.
std::string OwnLine(const std::string& stamp, const std::string& text, int thread) {
  // The source fields are read from the log context at the time of the call, so SetLogContext must
  // come first. With "VODUD" twice and thread 7 the line ends in "|VODUD|VODUD|TID:7".
  return "-E:" + stamp + " " + text + "|" + server::LogContext1() + "|" + server::LogContext2() + "|TID:" +
         std::to_string(thread);
}

TEST_F(GWMsgListenerTest, TheNewestHundredStayInTheListAndTheTable) {
  auto listener = Make();
  listener->ReceiveMessages(Batch(Numbered("m", 0, 60)));
  // 60 and 41 lines make 101, so the limit is passed inside the second batch and only m0 drops
  // out.
  listener->ReceiveMessages(Batch(Numbered("m", 60, 101)));
  const auto newest = Numbered("m", 1, 101);
  EXPECT_THAT(Listed(), ElementsAreArray(newest));
  EXPECT_THAT(Stored(), ElementsAreArray(newest));

  // A restart reads back what was kept.
  listener.reset();
  // The list outlives the listener. Unless it is emptied here, the check below would pass without
  // anything being read from the table.
  list_->messages.clear();
  listener = Make();
  EXPECT_THAT(Listed(), ElementsAreArray(newest));
}

TEST_F(GWMsgListenerTest, ARestartOverMoreRowsKeepsTheNewestHundred) {
  // Ids out of insertion order: the order of arrival is the id's.
  for (int i = 150; i >= 1; --i) {
    // r150 goes in first with id 450 and r1 last with id 3. Sorting by id keeps r51 (id 153) to
    // r150; sorting by insertion would keep r100 to r1.
    db_->Execute("INSERT INTO GWMessages (MessageID, Message) VALUES (" + std::to_string(i * 3) + ", 'r" +
                 std::to_string(i) + "')");
  }
  auto listener = Make();
  const auto newest = Numbered("r", 51, 151);
  EXPECT_THAT(Listed(), ElementsAreArray(newest));
  // Loading trims the table as well as the list: the 50 oldest rows are deleted, not just passed
  // over.
  EXPECT_THAT(Stored(), ElementsAreArray(newest));
  // The next line drops the oldest from both.
  listener->ReceiveMessages(Batch({"next"}));
  EXPECT_EQ(Listed().front(), "r52");
  EXPECT_EQ(Stored().front(), "r52");
  // The new row must get an id above 450, the highest one loaded, or it would not sort last.
  EXPECT_EQ(Stored().back(), "next");
}

TEST_F(GWMsgListenerTest, EmptyLinesAreListedButNotStoredAndClearEmptiesBoth) {
  auto listener = Make();
  listener->ReceiveMessages(Batch({"a", "", "b"}));
  EXPECT_THAT(Listed(), ElementsAreArray({"a", "", "b"}));
  EXPECT_THAT(Stored(), ElementsAreArray({"a", "b"}));

  EXPECT_TRUE(listener->ClearMessages());
  EXPECT_TRUE(Listed().empty());
  EXPECT_TRUE(Stored().empty());
  listener->ReceiveMessages(Batch({"after"}));
  EXPECT_THAT(Stored(), ElementsAreArray({"after"}));
}

TEST_F(GWMsgListenerTest, WithoutItsDatabaseLinesAreStillListedAndClearFails) {
  auto listener = Make(MailQueue::kDefaultCapacity, BrokenConnect());
  listener->ReceiveMessages(Batch({"kept in memory"}));
  EXPECT_THAT(Listed(), ElementsAreArray({"kept in memory"}));
  EXPECT_FALSE(listener->ClearMessages());
  // A clear that fails in the database leaves the list alone, so the two are not emptied
  // separately.
  EXPECT_THAT(Listed(), ElementsAreArray({"kept in memory"}));
  const std::string logged = LoggedTexts::Get().All();
  // The first two texts come from the constructor, which loads messages and targets, the third
  // from ReceiveMessages and the last from ClearMessages.
  EXPECT_THAT(logged, HasSubstr("Error loading saved messages from VARNEL.MDB."));
  EXPECT_THAT(logged, HasSubstr("Error loading mail targets from VARNEL.MDB."));
  EXPECT_THAT(logged, HasSubstr("Error persisting GW message  - could not open database!"));
  EXPECT_THAT(logged, HasSubstr("SQL error deleting messages."));
}

TEST_F(GWMsgListenerTest, SavedTargetsMergeIntoTheListAndTheTableEqualsIt) {
  db_->Execute("INSERT INTO MailTargets VALUES (5, 'five', 'five@example.org', 1, 2, 'DSM', 'dsmA')");
  db_->Execute("INSERT INTO MailTargets VALUES (2, 'two', 'two@example.org', -1, 1, 'All', '')");
  auto listener = Make();
  // Loaded in id order.
  EXPECT_THAT(AsRows(Held(*listener)), ElementsAreArray({"2|two|two@example.org|-1|1|All|",
                                                         "5|five|five@example.org|1|2|DSM|dsmA"}));

  Nim::MailTarget renamed = Target(5, "renamed", 2, "DSM", "dsmB");
  renamed.bDirty = true;
  // The save merges by id: 0 is skipped, 5 is replaced in its place, 3 is added at the end, and 2
  // stays although it was not sent.
  EXPECT_TRUE(listener->SaveMailTargets(Targets({Target(0, "skipped"), renamed, Target(3, "three")})));
  const auto held = Held(*listener);
  EXPECT_THAT(AsRows(held), ElementsAreArray({"2|two|two@example.org|-1|1|All|",
                                              "5|renamed|renamed@example.org|-1|2|DSM|dsmB",
                                              "3|three|three@example.org|-1|1|All|"}));
  // The held target keeps its own editing marks.
  EXPECT_FALSE(held[1].bDirty);
  EXPECT_THAT(StoredTargets(), ElementsAreArray(AsRows(held)));

  // Unknown ids remove nothing.
  listener->RemoveMailTarget(Target(9, "nobody"));
  EXPECT_THAT(AsRows(Held(*listener)), ElementsAreArray(AsRows(held)));
  EXPECT_THAT(StoredTargets(), ElementsAreArray(AsRows(held)));
  // Removal goes by id alone; the name is empty here and does not match the held one.
  listener->RemoveMailTarget(Target(5, ""));
  EXPECT_THAT(AsRows(Held(*listener)), ElementsAreArray({"2|two|two@example.org|-1|1|All|",
                                                         "3|three|three@example.org|-1|1|All|"}));
  EXPECT_THAT(StoredTargets(), ElementsAreArray(AsRows(Held(*listener))));
}

TEST_F(GWMsgListenerTest, ASaveThatFailsAfterTheDeleteKeepsThePreviousTable) {
  auto listener = Make();
  ASSERT_TRUE(listener->SaveMailTargets(Targets({Target(1, "one"), Target(2, "two")})));
  const auto before = StoredTargets();
  // The database refuses the row of target 99, after the old rows are deleted.
  db_->Execute(
      "CREATE TRIGGER refuse_99 BEFORE INSERT ON MailTargets WHEN NEW.IDNumber = 99 "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  // Target 1 is accepted before 99 is refused, so the unchanged table shows that the delete and
  // the inserts are undone together.
  EXPECT_FALSE(listener->SaveMailTargets(Targets({Target(1, "changed"), Target(99, "refused")})));
  EXPECT_THAT(StoredTargets(), ElementsAreArray(before));
  EXPECT_THAT(LoggedTexts::Get().All(), HasSubstr("Error persisting to Mail database! "));
  // A name with quotes is a bound value, not SQL.
  db_->Execute("DROP TRIGGER refuse_99");
  ASSERT_TRUE(listener->SaveMailTargets(Targets({Target(4, "o'neil\"; DROP TABLE MailTargets; --")})));
  // The row can only be read back if the table still exists, so this also shows that the DROP in
  // the name was not run.
  EXPECT_EQ(StoredTargets().back().substr(0, 10), "4|o'neil\";");
}

TEST_F(GWMsgListenerTest, EachMatchingTargetGetsAJobPerLine) {
  db_->Execute("INSERT INTO MailTargets VALUES (1, 'all', 'all@example.org', -1, 1, 'All', '')");
  db_->Execute("INSERT INTO MailTargets VALUES (2, 'errors', 'errors@example.org', -1, 2, 'All', '')");
  db_->Execute("INSERT INTO MailTargets VALUES (3, 'dsmb', 'dsmb@example.org', -1, 1, 'DSM', 'dsmB')");
  auto listener = Make();
  const std::string error = "-E:01/02/24-10:00:00 broke|DSM|dsmA|TID:1";
  // The source ID is in capitals while target 3 has "dsmB": IDs match without regard to case. As a
  // warning the line is below the severity of target 2.
  const std::string warning = "-W:01/02/24-10:00:01 odd|DSM|DSMB|TID:1";
  listener->ReceiveMessages(Batch({error, warning}));
  ASSERT_TRUE(listener->mail_queue().WaitIdle(10s));
  std::vector<std::string> jobs;
  for (const MailJob& job : sender_.Jobs()) jobs.push_back(job.id + " " + job.name + " " + job.address + " " + job.text);
  // Jobs are queued line by line, and within a line in the order of the targets.
  EXPECT_THAT(jobs, ElementsAreArray({"1 all all@example.org " + error, "2 errors errors@example.org " + error,
                                      "1 all all@example.org " + warning, "3 dsmb dsmb@example.org " + warning}));
}

TEST_F(GWMsgListenerTest, ABurstIsBoundedByTheQueueAndTheNextBatchIsTakenAtOnce) {
  db_->Execute("INSERT INTO MailTargets VALUES (1, 'a', 'a@example.org', -1, 2, 'All', '')");
  db_->Execute("INSERT INTO MailTargets VALUES (2, 'b', 'b@example.org', -1, 1, 'All', '')");
  constexpr size_t kCapacity = 16;
  auto listener = Make(kCapacity);
  sender_.Hold();
  std::vector<std::string> errors;
  // Each text is different, so none is held back as a repeat and all 500 lines reach the queue for
  // both targets.
  for (int i = 0; i < 500; ++i) errors.push_back("-E:01/02/24-10:00:00 e" + std::to_string(i) + "|DSM|x|TID:1");
  listener->ReceiveMessages(Batch(errors));
  // The held job blocks the one worker; the listener goes on regardless.
  ASSERT_TRUE(sender_.WaitForJobs(1));
  // The worker stays held until the end, so a listener that waited for room
  // in the queue would never take the next batch: taking it is the event.
  auto next = std::async(std::launch::async,
                         [&] { listener->ReceiveMessages(Batch({"-W:next batch|a|b|TID:1"})); });
  const bool taken = next.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(taken) << "the next batch waited for the held mail";
  // The held worker must be released before waiting, or a listener stuck on a full queue would
  // never return and the test would hang.
  if (!taken) {
    sender_.Release();
    next.wait();
  }
  EXPECT_EQ(Listed().back(), "-W:next batch|a|b|TID:1");

  MailQueue& queue = listener->mail_queue();
  // Of 1001 jobs 17 are accepted, one running and 16 waiting, so 984 are dropped. The count is the
  // same if the worker starts late: the slot it frees is then filled by the next batch's job.
  EXPECT_LE(queue.peak(), kCapacity);
  // 1000 jobs and the next batch's one: the one started, a full queue, the rest dropped.
  EXPECT_EQ(queue.dropped(), 1001u - 1u - kCapacity);
  EXPECT_THAT(LoggedTexts::Get().All(), HasSubstr("mail job(s) dropped: the mail queue is full."));
  sender_.Release();
  ASSERT_TRUE(queue.WaitIdle(10s));
  EXPECT_EQ(sender_.Jobs().size(), 1u + kCapacity);
  // The first job was held for the whole burst, time enough for a second worker, if there were
  // one, to enter and be counted.
  EXPECT_EQ(sender_.MostRunning(), 1);
}

// A failed mail is logged, and with -M its line comes back from the monitor:
// it is stored, but mailing it would only fail again, for ever.
TEST_F(GWMsgListenerTest, TheMailersOwnReportsAreStoredButNeverMailed) {
  server::SetLogContext("VODUD", "VODUD");
  db_->Execute("INSERT INTO MailTargets VALUES (1, 'all', 'all@example.org', -1, 1, 'All', '')");
  auto listener = Make();
  const std::string failure = "GW mail to all@example.org failed after 2 attempt(s): Couldn't connect to server";
  // The mailer's report has to be made before its line comes back, as it is in the running
  // service.
  ReportMailProblem(protocol::msg::MSG_ERROR, "%s", failure.c_str());
  EXPECT_THAT(LoggedTexts::Get().All(), HasSubstr(failure));
  const std::string back = OwnLine("12/13/26-04:00:00", failure, 7);
  // The same text from another server is that server's own message.
  const std::string elsewhere = "-E:12/13/26-04:00:00 " + failure + "|DSM|dsmA|TID:1";
  const std::string original = OwnLine("12/13/26-04:00:00", "Could not save event!", 3);
  // Source and text must both fit: `original` has the service's own source but another text,
  // `elsewhere` the text but another source, and both are mailed. The last line differs from
  // `back` in time and thread and is still recognised.
  listener->ReceiveMessages(Batch({original, back, elsewhere, OwnLine("12/13/26-04:00:01", failure, 9)}));
  ASSERT_TRUE(listener->mail_queue().WaitIdle(10s));
  EXPECT_THAT(JobLines(), ElementsAreArray({"1 " + original, "1 " + elsewhere}));
  EXPECT_EQ(Listed().size(), 4u);
  EXPECT_EQ(Stored().size(), 4u);
}

TEST_F(GWMsgListenerTest, RepeatsOfOneTextToOneTargetAreHeldBackForAWhile) {
  db_->Execute("INSERT INTO MailTargets VALUES (1, 'all', 'all@example.org', -1, 1, 'All', '')");
  db_->Execute("INSERT INTO MailTargets VALUES (2, 'dsma', 'dsma@example.org', -1, 1, 'DSM', 'dsmA')");
  // The hold-back is short enough to wait out below, yet long enough for both batches to arrive
  // within it.
  auto listener = Make(MailQueue::kDefaultCapacity, SandboxConnect(), 500ms);
  const std::string first = "-E:12/13/26-04:00:00 disk full|DSM|dsmA|TID:1";
  // Another time and thread, the same text from the same server: a repeat.
  const std::string again = "-E:12/13/26-04:00:01 disk full|DSM|dsmA|TID:2";
  const std::string other = "-E:12/13/26-04:00:01 disk full|DSM|dsmB|TID:2";
  // A warning, then an error of the same text: the error is no repeat.
  const std::string warning = "-W:12/13/26-04:00:00 disk low|DSM|dsmC|TID:1";
  const std::string error = "-E:12/13/26-04:00:04 disk low|DSM|dsmC|TID:1";
  listener->ReceiveMessages(Batch({first, again, other, warning, error}));
  // The hold-back lasts across batches, so this line is stored but adds no job.
  listener->ReceiveMessages(Batch({again}));
  ASSERT_TRUE(listener->mail_queue().WaitIdle(10s));
  EXPECT_THAT(JobLines(),
              ElementsAreArray({"1 " + first, "2 " + first, "1 " + other, "1 " + warning, "1 " + error}));
  // Every repeat is stored.
  EXPECT_EQ(Stored().size(), 6u);
  std::this_thread::sleep_for(600ms);
  listener->ReceiveMessages(Batch({again}));
  ASSERT_TRUE(listener->mail_queue().WaitIdle(10s));
  // Once the 500 ms are over the text is mailed again to both matching targets: 5 jobs and 2 more.
  EXPECT_EQ(JobLines().size(), 7u);
  // The key drops the time and the thread but keeps the tag and the source, which is why an error
  // is no repeat of a warning. A line without a tag is its own key.
  EXPECT_EQ(RepeatKey(first), "-E disk full|DSM|dsmA");
  EXPECT_EQ(RepeatKey("no tag at all"), "no tag at all");
}

}  // namespace
}  // namespace nim::admin

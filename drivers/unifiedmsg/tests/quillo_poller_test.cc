/*
 * Runs the poller against a scripted directory and compares the notifications it sends, in order.
 * A test sets the sequence numbers, lets the poller take its first reading, changes the numbers
 * and calls Poll, which has finished its pass when it returns to the test. The sleeper handed to
 * Start returns false, so passes come from the tests' own calls and not from a timer.
 * Notifications gather in the driver until Calls() takes them, so an expectation covers what
 * happened since the previous one.
 */
#include "poll/quillo_poller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ini/ini_file.h"
#include "ldap_test_support.h"
#include "support/temp_dir.h"
#include "thread/worker_thread.h"

using nim::um::PollerSettings;
using nim::um::PollTarget;
using nim::um::QuilloPoller;
using nim::um::TslMsgStore;

namespace {

constexpr char kSubDn[] = "netid=0,o=um";
constexpr char kCosDn[] = "sysid=profile,o=um";

// A driver that answers from a script: the sequence entries' values, and
// the answer for each filter (SUCCESS when none is scripted).
class ScriptedDriver : public PollTarget {
 public:
  // A dn missing from sequences reads as a failed search; clearing the map is how a test makes
  // both readings fail.
  bool ReadEntryLocked(const std::string& dn, TslMsgStore::ReadResult* out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = sequences.find(dn);
    if (found == sequences.end()) return false;
    out->names = {dn == kSubDn ? "subSeqNo" : "cosSeqNo"};
    out->values = {found->second};
    return true;
  }
  // The call is recorded before its answer is looked up, so a refused notification shows in
  // Calls() too. Answers are found by filter alone and used up, which lets the retry of a refused
  // number succeed without further scripting.
  std::string OnObjectIntercepted(const std::string& filter, const std::string& base, const std::string& type) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls.push_back(filter + " " + base + " " + type);
    const auto scripted = answers.find(filter);
    if (scripted == answers.end()) return "SUCCESS";
    const std::string answer = scripted->second;
    answers.erase(scripted);  // once
    return answer;
  }
  // Empties the record as it hands it over; a call whose result is dropped just clears it.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }
  std::mutex mutex_;
  std::map<std::string, std::string> sequences;
  std::map<std::string, std::string> answers;
  std::vector<std::string> calls;
};

// Sub and Cos build the text the driver records for a handled number: filter, base and type,
// parted by spaces.
std::string Sub(int n) { return "(&(nodeId=0)(subSeqNo=" + std::to_string(n) + ")) ou=subscribers,o=um vomaxSub"; }
std::string Cos(int n) { return "(cosSeqNo=" + std::to_string(n) + ") ou=cos,o=um vomaxCos"; }

PollerSettings Settings(const std::string& period = "5", const std::string& file = "") {
  PollerSettings settings;
  settings.period_text = period;
  settings.subscriber_sequence_dn = kSubDn;
  settings.cos_sequence_dn = kCosDn;
  settings.subscriber_root = "ou=subscribers,o=um";
  settings.cos_root = "ou=cos,o=um";
  settings.sequence_file = file;
  return settings;
}

// A sleeper that never lets the thread poll by itself.
bool Never(std::chrono::milliseconds) { return false; }

using Strings = std::vector<std::string>;

TEST(QuilloPollerTest, PeriodTable) {
  struct Row {
    const char* text;
    std::int64_t ms;
  };
  // The text is in minutes and its leading digits count: "7x" gives 7 * 60000 = 420000. The
  // longest period taken, 1000000 minutes, is 60000000000 ms and does not fit in 32 bits. A
  // refused text gives 0, and Start then returns false.
  const Row rows[] = {{"0", 0}, {"abc", 0}, {"1000001", 0}, {"-5", 0},
                      {"7x", 420000}, {"5", 300000}, {"1000000", 60000000000LL}};
  for (const Row& row : rows) {
    nim::test::MessageRecord messages;
    ScriptedDriver driver;
    driver.sequences = {{kSubDn, "1"}, {kCosDn, "1"}};
    QuilloPoller poller(driver, Settings(row.text));
    EXPECT_EQ(poller.PeriodMs(), row.ms) << row.text;
    const bool invalid = row.ms == 0;
    EXPECT_EQ(messages.Contains("Invalid Polling Time period!"), invalid) << row.text;
    EXPECT_EQ(messages.Contains("***Warning*** TslMsg Polling will not run!"), invalid) << row.text;
    EXPECT_EQ(poller.Start(Never), !invalid) << row.text;
  }
}

class PollPassTest : public ::testing::Test {
 protected:
  void StartAt(const std::string& sub, const std::string& cos = "0") {
    driver_.sequences = {{kSubDn, sub}, {kCosDn, cos}};
    poller_ = std::make_unique<QuilloPoller>(driver_, Settings("5", file_));
    ASSERT_TRUE(poller_->Start(Never));
    // Without this wait a following PollAt could change the numbers before the first reading, and
    // they would become the starting point instead of work to do.
    ASSERT_TRUE(poller_->WaitUntilStarted(std::chrono::seconds(10)));
  }
  void PollAt(const std::string& sub, const std::string& cos = "0") {
    driver_.sequences = {{kSubDn, sub}, {kCosDn, cos}};
    poller_->Poll();
  }
  nim::test::MessageRecord messages_;
  ScriptedDriver driver_;
  std::string file_;
  // Declared last so that it is destroyed first, before the driver it was given.
  std::unique_ptr<QuilloPoller> poller_;
};

TEST_F(PollPassTest, NumbersAreHandledInOrderAndAFailureIsRetried) {
  StartAt("10");
  EXPECT_TRUE(driver_.Calls().empty()) << "the first reading handles nothing";
  PollAt("13");
  EXPECT_EQ(driver_.Calls(), Strings({Sub(11), Sub(12), Sub(13)}));
  EXPECT_EQ(poller_->LastSubscriber(), 13);

  // A refused notification and a lock time-out alike leave the number to the next poll.
  for (const char* failure : {"LDAP_Failure", "Timeout"}) {
    // StartAt builds the new poller before its assignment lets go of an old one, so the old one is
    // dropped here to keep two from sharing the driver.
    poller_ = nullptr;
    StartAt("13");
    // Up to its first space Sub(15) is "(&(nodeId=0)(subSeqNo=15))", the bare filter that answers
    // are looked up by.
    driver_.answers[Sub(15).substr(0, Sub(15).find(' '))] = failure;
    PollAt("16");
    // The pass ends at the refused 15 without trying 16, which keeps the order: 14 stays the last
    // number, and the next poll begins at 15 again.
    EXPECT_EQ(driver_.Calls(), Strings({Sub(14), Sub(15)})) << failure;
    EXPECT_TRUE(messages_.Contains("Polling update Failed"));
    EXPECT_EQ(poller_->LastSubscriber(), 14);
    PollAt("16");
    EXPECT_EQ(driver_.Calls(), Strings({Sub(15), Sub(16)})) << failure;
  }
}

TEST_F(PollPassTest, ANumberNoEntryCarriesIsPassedOver) {
  StartAt("10");
  driver_.answers["(&(nodeId=0)(subSeqNo=12))"] = "";
  PollAt("13");
  // Unlike a failure, this answer does not hold the pass up: 12 is logged and passed over, or it
  // would block 13 for good.
  EXPECT_EQ(driver_.Calls(), Strings({Sub(11), Sub(12), Sub(13)}));
  EXPECT_TRUE(messages_.Contains("Polling update may have Failed"));
  EXPECT_EQ(poller_->LastSubscriber(), 13);
}

TEST_F(PollPassTest, TheNumberWrapsAfterTheHighest) {
  // The highest number is 99999999 and 0 follows it, so the way from 99999998 to 2 is four
  // numbers.
  StartAt("99999998");
  PollAt("2");
  EXPECT_EQ(driver_.Calls(), Strings({Sub(99999999), Sub(0), Sub(1), Sub(2)}));
  EXPECT_EQ(poller_->LastSubscriber(), 2);

  poller_ = nullptr;
  StartAt("99999998");
  // Refused at the very top, the last number stays 99999998, and the second poll must again see a
  // wrap, not a reset.
  driver_.answers["(&(nodeId=0)(subSeqNo=99999999))"] = "LDAP_Failure";
  PollAt("2");
  EXPECT_EQ(driver_.Calls(), Strings({Sub(99999999)}));
  PollAt("2");
  EXPECT_EQ(driver_.Calls(), Strings({Sub(99999999), Sub(0), Sub(1), Sub(2)}));
}

// A number that falls anywhere but from the top to the bottom is a reset
// (a directory restored): the poll resumes at the new number, handling it
// and the few below it again, instead of walking up to the highest number.
TEST_F(PollPassTest, AFallFarFromTheTopIsAResetNotAWrap) {
  StartAt("10");
  PollAt("6");
  // The look-back from 6 stops at 0 and does not run on into the highest numbers.
  EXPECT_EQ(driver_.Calls(), Strings({Sub(0), Sub(1), Sub(2), Sub(3), Sub(4), Sub(5), Sub(6)}));
  EXPECT_EQ(poller_->LastSubscriber(), 6);
  EXPECT_TRUE(messages_.Contains("vomaxSub sequence number went back from 10 to 6: taken as a reset"));
  PollAt("7");
  EXPECT_EQ(driver_.Calls(), Strings({Sub(7)}));

  poller_ = nullptr;
  // Walking up from 50000000 and round to 40000200 would take about 90 million calls. The
  // look-back counts the new number itself, hence the + 1 in the first one expected.
  StartAt("50000000");
  PollAt("40000200");
  const Strings calls = driver_.Calls();
  ASSERT_EQ(calls.size(), static_cast<size_t>(QuilloPoller::kResetLookBack));
  EXPECT_EQ(calls.front(), Sub(40000200 - QuilloPoller::kResetLookBack + 1));
  EXPECT_EQ(calls.back(), Sub(40000200));
  EXPECT_EQ(poller_->LastSubscriber(), 40000200);
}

TEST_F(PollPassTest, AFailedOrForeignReadingKeepsTheOldNumber) {
  StartAt("10", "3");
  // Letters, a sign, nine digits and trailing text are refused as a whole; "12x" is not read as
  // 12, though a period of "7x" is read as 7.
  for (const char* bad : {"abc", "-4", "123456789", "12x", ""}) {
    PollAt(bad, "3");
    EXPECT_TRUE(driver_.Calls().empty()) << bad;
    EXPECT_EQ(poller_->LastSubscriber(), 10) << bad;
  }
  EXPECT_TRUE(messages_.Contains("error getting vomaxSub sequence number"));
  // With both entries gone the reading itself fails; 10 is kept through that as well, so the later
  // 11 is a single step.
  driver_.sequences.clear();
  poller_->Poll();
  EXPECT_TRUE(driver_.Calls().empty());
  PollAt("11", "3");
  EXPECT_EQ(driver_.Calls(), Strings({Sub(11)}));
}

TEST_F(PollPassTest, ClassesOfServiceHaveTheirOwnFilterAndNumber) {
  StartAt("10", "98");
  driver_.answers["(cosSeqNo=100)"] = "LDAP_Failure";
  PollAt("10", "101");
  EXPECT_EQ(driver_.Calls(), Strings({Cos(99), Cos(100)}));
  EXPECT_EQ(poller_->LastCos(), 99);
  PollAt("11", "101");
  // Subscribers go first. The refused 100 returns together with 101, although the class of service
  // number has not risen since.
  EXPECT_EQ(driver_.Calls(), Strings({Sub(11), Cos(100), Cos(101)}));
}

TEST_F(PollPassTest, TheLastNumbersSurviveARestartInTheSequenceFile) {
  nim::test::TempDir folder;
  file_ = folder.path() + "/UM1.seq";
  StartAt("10", "5");
  PollAt("12", "5");
  driver_.Calls();
  poller_ = nullptr;
  // Raised while no poller ran: handled once by the next.
  StartAt("14", "6");
  // Starting handles nothing even when the file lags behind the directory; the saved 12 and 5
  // become the starting point, and the next poll works off 13, 14 and 6.
  EXPECT_TRUE(driver_.Calls().empty());
  PollAt("14", "6");
  EXPECT_EQ(driver_.Calls(), Strings({Sub(13), Sub(14), Cos(6)}));
  std::string saved;
  nim::ini::IniDocument doc;
  // Read while the poller still lives, so the poll itself must have saved the number, not the
  // poller's destruction.
  ASSERT_EQ(nim::ini::LoadDocument(file_, &doc), nim::ini::ReadStatus::kOk);
  ASSERT_TRUE(doc.GetValue("Sequence", "subSeqNo", &saved));
  EXPECT_EQ(saved, "14");
}

// The numbers that cannot be saved are named with the file and the reason.
TEST_F(PollPassTest, ASequenceFileThatCannotBeWrittenIsNamedWithTheReason) {
  nim::test::TempDir folder;
  file_ = folder.path() + "/no-such-folder/UM1.seq";
  StartAt("10", "5");
  PollAt("11", "5");
  const std::string said = "Cannot write the sequence numbers to " + file_ + ": ";
  ASSERT_TRUE(messages_.Contains(said)) << messages_.All();
  const std::string all = messages_.All();
  // The file's own path contains "no-such-folder", so the search for the reason has to begin
  // behind it.
  const size_t at = all.find(said) + said.size();
  EXPECT_NE(all.find("no-such-folder", at), std::string::npos) << "no reason: " << all;
}

TEST_F(PollPassTest, PokesDuringAPollGiveOneMorePass) {
  StartAt("10");
  // The first number handled pokes ten times while the poll runs.
  std::atomic<int> pokes{0};
  class PokingDriver : public PollTarget {
   public:
    // Takes the pointer by reference because the poller needs its driver first: raw is null when
    // this is built and is set before Start.
    PokingDriver(ScriptedDriver& inner, QuilloPoller*& poller, std::atomic<int>& pokes)
        : inner_(inner), poller_(poller), pokes_(pokes) {}
    bool ReadEntryLocked(const std::string& dn, TslMsgStore::ReadResult* out) override {
      return inner_.ReadEntryLocked(dn, out);
    }
    std::string OnObjectIntercepted(const std::string& f, const std::string& b, const std::string& t) override {
      if (pokes_ == 0) {
        // Pokes come from the listener's thread while this poll runs.
        nim::thread::WorkerThread listener;
        listener.Start([this] {
          for (int i = 0; i < 10; ++i) poller_->Poll();
        });
        // Joining inside the notification proves that a Poll made during a pass returns without
        // waiting for that pass; if it waited, the two would block each other for ever.
        listener.Join();
        pokes_ = 10;
      }
      return inner_.OnObjectIntercepted(f, b, t);
    }
    ScriptedDriver& inner_;
    QuilloPoller*& poller_;
    std::atomic<int>& pokes_;
  };
  QuilloPoller* raw = nullptr;
  PokingDriver poking(driver_, raw, pokes);
  QuilloPoller poller(poking, Settings("5"));
  raw = &poller;
  ASSERT_TRUE(poller.Start(Never));
  ASSERT_TRUE(poller.WaitUntilStarted(std::chrono::seconds(10)));
  driver_.sequences = {{kSubDn, "12"}, {kCosDn, "0"}};
  poller.Poll();
  EXPECT_EQ(pokes, 10);
  // A pass run for the pokes finds the number still at 12 and has nothing left to handle, so 11
  // and 12 appear once despite ten pokes.
  EXPECT_EQ(driver_.Calls(), Strings({Sub(11), Sub(12)})) << "no number twice";
}

}  // namespace

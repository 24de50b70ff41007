// The scheduler: its store, its date texts, the event runner against
// recording managers, and the loop and runs with an injected clock.
#include "admin/scheduler/scheduler_impl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "admin/scheduler/event_date.h"
#include "admin/scheduler/event_runner.h"
#include "admin/scheduler/scheduler_state.h"
#include "admin_tables.h"
#include "device_mgr_fixture.h"
#include "protocol/text_scrambler.h"
#include "smtp_stand_in.h"
#include "support/admin_fakes.h"

namespace nim::admin {
namespace {

using device_test::Count;
using device_test::Dsm;
using device_test::Engine;
using device_test::LogLines;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A local time as the scheduler reads it.
std::time_t At(const char* iso) {
  const auto when = ParseEventDate(iso);
  // A text that does not parse marks the test failed, yet the helper goes on with 0 so that it can
  // be used inside larger expressions; a failure here therefore often brings later mismatches with
  // it.
  EXPECT_TRUE(when) << iso;
  return when.value_or(0);
}

// A local time as the tables hold it, and as clients are handed it.
std::string Stored(const char* iso) { return FormatStoredDate(At(iso)); }
// The client text carries no offset from UTC, unlike the stored one, so two instants an hour apart
// can give the same Client text on the night the clocks go back.
std::string Client(const char* iso) { return FormatClientDate(At(iso)); }

// Polls a condition that another thread will make true. It answers false on a timeout instead of
// failing the test, so callers wrap it in ASSERT_TRUE or EXPECT_TRUE.
template <typename Predicate>
bool Eventually(Predicate done, std::chrono::milliseconds bound = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The condition is tried before the clock is read, so it is evaluated at least once however
  // short the bound is.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The defaults give an enabled, non-critical item for the DSM "dsm1" without arguments. The tests
// vary the action code first, since that decides which manager operations follow.
Nim::GWEventItem Item(CORBA::Short action, const char* device = "dsm1", bool critical = false, const char* args = "",
                      const char* deviceClass = "DSM") {
  Nim::GWEventItem item;
  // The id sent does not matter to the store, which numbers items by their place from 1.
  item.idNumber = 0;
  item.action = action;
  item.deviceName = device;
  item.deviceClass = deviceClass;
  item.bCritical = critical;
  item.args = args;
  item.lastRun = "";
  item.lastResultMsg = "";
  item.enabled = true;
  // Set to true so that the restart test can tell a flag that was read back from one that was not:
  // there it comes back false.
  item.sync = true;
  return item;
}

Nim::GWGroup Group(bool asynchronous, std::vector<Nim::GWEventItem> items, CORBA::Long id = 0) {
  Nim::GWGroup group;
  group.idNumber = id;
  group.asynchronous = asynchronous;
  // A CORBA sequence does not grow when it is indexed, so its length has to be set before the
  // elements are assigned.
  group.items.length(static_cast<CORBA::ULong>(items.size()));
  for (size_t i = 0; i < items.size(); ++i) group.items[static_cast<CORBA::ULong>(i)] = items[i];
  return group;
}

// An interval of 0 makes a one-shot event and a positive one is the number of minutes between
// runs. The default has no groups, which is enough for the tests that only look at dates.
Nim::GWEvent Event(CORBA::Long id, const char* dateTime, CORBA::Long interval = 0, std::vector<Nim::GWGroup> groups = {},
                   const char* name = "nightly") {
  Nim::GWEvent event;
  event.eventID = id;
  event.eventName = name;
  event.eventDescription = "the nightly run";
  event.dateTime = dateTime;
  event.interval = interval;
  event.groups.length(static_cast<CORBA::ULong>(groups.size()));
  for (size_t i = 0; i < groups.size(); ++i) event.groups[static_cast<CORBA::ULong>(i)] = groups[i];
  event.lastRun = "";
  // With an address here a critical failure sends a report mail, so a run that must not mail for
  // want of an address has to clear this field.
  event.reportToName = "ops@example.org";
  event.enabled = true;
  event.lastResultMsg = "";
  event.bDirty = event.bDeleted = false;
  return event;
}

// A device manager that records the operations it is asked for, answers
// what the test sets, and can hold Synchronize until released.
class RecordingDeviceMgr : public nim::test::FakeDeviceMgr {
 public:
  CORBA::Boolean AttachDS(const Nim::DSInfo& d, const Nim::SEInfo& e) override {
    // Both names go into the recorded text, so a test sees not only that the DSM was attached but
    // also which sync engine was picked for it.
    return Record("AttachDS " + std::string(d.dsmName.in()) + " " + e.rtrName.in());
  }
  CORBA::Boolean DetachDS(const Nim::DSInfo& d, CORBA::Boolean queue) override {
    return Record("DetachDS " + std::string(d.dsmName.in()) + (queue ? " queue" : " drop"));
  }
  Nim::DSInfoSeq* ListActiveDS() override {
    Record("ListActiveDS");
    // The caller of a CORBA operation owns the returned sequence and frees it, so a fresh copy is
    // handed out and the member stays as the test set it.
    return new Nim::DSInfoSeq(active);
  }
  Nim::SESeq* ListActiveSE() override {
    Record("ListActiveSE");
    return new Nim::SESeq(activeSE);
  }
  CORBA::Boolean StartSyncEngine(const Nim::SEInfo& e) override { return Record("StartSyncEngine " + std::string(e.rtrName.in())); }
  CORBA::Boolean StopSyncEngine(const Nim::SEInfo& e) override { return Record("StopSyncEngine " + std::string(e.rtrName.in())); }
  CORBA::Boolean InitializeSE(const Nim::SEInfo& e, const Nim::SeqStr& l) override {
    // Only the number of configuration lines is recorded: two lines for ZURA give "InitializeSE
    // ZURA 2".
    return Record("InitializeSE " + std::string(e.rtrName.in()) + " " + std::to_string(l.length()));
  }
  CORBA::Boolean InitializeDS(const Nim::DSInfo& d, const Nim::SeqStr& l) override {
    return Record("InitializeDS " + std::string(d.dsmName.in()) + " " + std::to_string(l.length()));
  }
  CORBA::Boolean StartDS(const Nim::DSInfo& d) override { return Record("StartDS " + std::string(d.dsmName.in())); }
  CORBA::Boolean StopDS(const Nim::DSInfo& d) override { return Record("StopDS " + std::string(d.dsmName.in())); }
  CORBA::Boolean RunDS(const Nim::DSInfo& d) override { return Record("RunDS " + std::string(d.dsmName.in())); }
  // Acts as a gate for the run tests. The call counts itself as held, waits while hold_ is set,
  // and is recorded only after it gets through, so calls() does not show a Synchronize that is
  // still waiting.
  CORBA::Boolean Synchronize(const Nim::DSInfo& d, const Nim::SeqStr& types, CORBA::Boolean full,
                             CORBA::Boolean block) override {
    std::string call = "Synchronize " + std::string(d.dsmName.in());
    for (CORBA::ULong i = 0; i < types.length(); ++i) call += std::string(" ") + types[i].in();
    // Both flags must be true for "full block"; any other combination is recorded as "other" and
    // so fails the comparison with the expected call.
    call += full && block ? " full block" : " other";
    std::unique_lock<std::mutex> lock(lock_);
    // The count rises whether or not the gate is closed, so most_held_ also notices two calls that
    // merely overlap.
    ++held_;
    most_held_ = std::max(most_held_, held_);
    // One condition variable serves both directions, the test waiting for a call to arrive and the
    // calls waiting for release. That is why the signals go to all waiters: waking just one could
    // pick the wrong side.
    held_signal_.notify_all();
    held_signal_.wait(lock, [this] { return !hold_; });
    --held_;
    // Record takes the same mutex, which is not recursive, so it has to be let go first or the
    // thread would block on itself.
    lock.unlock();
    return Record(call);
  }

  // Stores the call and gives the answer set by the test, so a single flag makes the Boolean
  // operations succeed or be refused. The two list operations ignore that answer.
  bool Record(const std::string& call) {
    std::lock_guard<std::mutex> lock(lock_);
    calls_.push_back(call);
    return answer;
  }
  // A copy is returned so that the caller can walk through it while item threads go on adding
  // calls.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(lock_);
    return calls_;
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(lock_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(lock_);
    hold_ = false;
    held_signal_.notify_all();
  }
  // Waits until at least this many Synchronize calls are inside the gate. A test that goes on
  // after it knows that a run is really in progress; after 20 seconds it gives up and answers
  // false.
  bool WaitHeld(int count) {
    std::unique_lock<std::mutex> lock(lock_);
    return held_signal_.wait_for(lock, 20s, [&] { return held_ >= count; });
  }
  // The most Synchronize calls held at one time.
  int MostHeld() {
    std::lock_guard<std::mutex> lock(lock_);
    // A high-water mark that is not reset, so it covers everything since the fixture was built.
    return most_held_;
  }

  // Written by the tests without the lock, so it is to be set before a run starts or after its
  // item threads have ended.
  bool answer = true;
  Nim::DSInfoSeq active;
  Nim::SESeq activeSE;

 private:
  std::mutex lock_;
  std::condition_variable held_signal_;
  std::vector<std::string> calls_;
  bool hold_ = false;
  int held_ = 0;
  int most_held_ = 0;
};

// The process's time zone, for one test.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // The text is copied at once because the setenv that follows may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv("TZ")) previous_ = old;
    setenv("TZ", zone, 1);
    // The C library keeps its own reading of TZ, and tzset makes it read the changed variable.
    tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      // A variable that was not set before is removed, not set to an empty text, since an empty TZ
      // selects a zone of its own instead of the machine's default.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which the destructor must tell apart from a TZ that was set
  // to an empty text.
  std::optional<std::string> previous_;
};

// New York's rules, written out so that no zone database is needed: the
// clocks go back from 02:00 EDT to 01:00 EST on 1 November 2026.
constexpr const char* kEastern = "EST5EDT,M3.2.0,M11.1.0";

// Hands out copies of its public members, so a test defines the devices and their configuration by
// plain assignment before it runs an item.
class DefinitionsConfigMgr : public nim::test::FakeConfigMgr {
 public:
  Nim::DSInfoSeq* ListDefinedDS() override { return new Nim::DSInfoSeq(defined); }
  Nim::SESeq* ListDefinedSE() override { return new Nim::SESeq(definedSE); }
  Nim::SeqStr* GetConfigurationExp(const char*, Nim::DeviceClass) override {
    // No configuration (a null pointer) and an empty one (a sequence of length 0) are kept apart,
    // because the runner skips the initialisation for the first and performs it with 0 lines for
    // the second.
    return noConfiguration ? nullptr : new Nim::SeqStr(configuration);
  }
  Nim::DSInfoSeq defined;
  Nim::SESeq definedSE;
  Nim::SeqStr configuration;
  bool noConfiguration = false;
};

// The sequence type is named by the caller while the element type is deduced from the vector. A
// bare braced list would leave nothing to deduce from, which is why the callers spell out
// std::vector.
template <typename Seq, typename T>
Seq SeqOf(std::vector<T> values) {
  Seq seq;
  seq.length(static_cast<CORBA::ULong>(values.size()));
  for (size_t i = 0; i < values.size(); ++i) seq[static_cast<CORBA::ULong>(i)] = values[i];
  return seq;
}

// A reference that is not nil; the runner never calls it.
template <typename Interface>
typename Interface::_ptr_type SomeReference() {
  // Turning the text into a reference opens no connection, so nothing has to listen at this
  // address.
  CORBA::Object_var object = nim::test::TestOrb()->string_to_object("corbaloc::127.0.0.1:9/Unused");
  // The unchecked form is needed because an ordinary narrow may ask the remote object for its
  // type, and there is none to answer. The result is a reference of its own and outlives the
  // variable above.
  return Interface::_unchecked_narrow(object.in());
}

// The runner wants a reference and a servant for each manager and refuses its actions when one of
// the four is missing. The servants are borrowed from the fixture, so what uses the bindings must
// end before it.
SchedulerBindings Bindings(POA_Nim::DeviceMgr* device, POA_Nim::ConfigMgr* config) {
  SchedulerBindings bindings;
  bindings.deviceRef = SomeReference<Nim::DeviceMgr>();
  bindings.configRef = SomeReference<Nim::ConfigMgr>();
  bindings.deviceServant = device;
  bindings.configServant = config;
  return bindings;
}

// A runner that refuses every item, as one whose bindings could not be made.
struct NotReadyRunner : EventRunner {
  // The flag is changed after the base constructor has run with complete bindings, so the refusal
  // comes from the flag alone.
  explicit NotReadyRunner(const SchedulerBindings& b) : EventRunner(b) { ready_ = false; }
};

// ---------------------------------------------------------------- dates

TEST(EventDateTest, ReadsIsoAndCLocaleTextAndNothingElse) {
  struct Case {
    const char* text;
    const char* iso;  // nullptr: not a date
  };
  // The accepted rows cover both ISO separators and a day padded with a blank. Among the refused
  // ones, 30 February and hour 25 show that an impossible date is not rolled over to the next
  // valid one, and trailing text spoils an otherwise good date.
  const Case cases[] = {
      {"2026-12-12T08:00:00", "2026-12-12T08:00:00"},
      {"2026-12-12 08:00:00", "2026-12-12T08:00:00"},
      {"Sat Dec 12 08:00:00 2026", "2026-12-12T08:00:00"},
      {"Tue Mar  3 23:59:59 2026", "2026-03-03T23:59:59"},
      {"", nullptr},
      {"tomorrow-ish", nullptr},
      {"2026-02-30T08:00:00", nullptr},
      {"2026-12-12T08:00:00 and more", nullptr},
      {"2026-12-12T25:00:00", nullptr},
      {"12/12/26 08:00:00", nullptr},
  };
  for (const Case& c : cases) {
    const auto when = ParseEventDate(c.text);
    if (c.iso == nullptr) {
      EXPECT_FALSE(when) << c.text;
    } else {
      // The assertion has to stop the test here, since the next line dereferences the optional.
      ASSERT_TRUE(when) << c.text;
      EXPECT_EQ(FormatEventDate(*when), c.iso) << c.text;
    }
  }
}

// The result is the original time plus a whole number of intervals, not the present time plus one,
// so an event that was missed for a while keeps its rhythm.
TEST(EventDateTest, TheNextDueTimeIsTheFirstWholeIntervalAfterNow) {
  const std::time_t due = At("2026-12-12T08:00:00");
  // From 08:00 to 10:17 are 137 minutes; two hours are not enough and the third step gives 11:00.
  EXPECT_EQ(FormatEventDate(NextDueTime(due, At("2026-12-12T10:17:00"), 60)), "2026-12-12T11:00:00");
  EXPECT_EQ(FormatEventDate(NextDueTime(due, At("2026-12-12T10:17:00"), 1440)), "2026-12-13T08:00:00");
  // A step that falls exactly on the present time is taken as it is and not pushed on by another
  // hour.
  EXPECT_EQ(FormatEventDate(NextDueTime(due, At("2026-12-12T11:00:00"), 60)), "2026-12-12T11:00:00");
  // A time that is not behind comes back unchanged, with no interval added.
  EXPECT_EQ(NextDueTime(due, due, 60), due);
  // Decades behind costs a division, not millions of steps.
  EXPECT_EQ(FormatEventDate(NextDueTime(At("1899-12-30T00:00:00"), At("2026-12-12T10:17:00"), 1)),
            "2026-12-12T10:17:00");
}

TEST(EventDateTest, ClientsGetCLocaleTextAndTheTablesAnInstant) {
  const std::time_t when = At("2026-03-03T23:59:59");
  EXPECT_EQ(FormatClientDate(when), "Tue Mar  3 23:59:59 2026");
  EXPECT_EQ(ParseEventDate(FormatClientDate(when)), when);
  EXPECT_EQ(ParseEventDate(FormatStoredDate(when)), when);
  // The first 19 characters are the local date and time. What follows is the offset, which depends
  // on the zone of the machine the test runs on, so it is left out of the comparison.
  EXPECT_EQ(FormatStoredDate(when).substr(0, 19), "2026-03-03T23:59:59");
  struct Case {
    const char* text;
    long long utc;  // -1: not a date
  };
  // 01:30 at -04:00, 05:30 at Z and 06:30 at +0100 are one instant; 01:30 at -05:00 is 3600
  // seconds later. The refused rows have an offset of 19 hours, 60 minutes in an offset, an
  // impossible day, text after the offset and an hour of one digit.
  const Case cases[] = {
      {"2026-11-01T01:30:00-04:00", 1793511000}, {"2026-11-01T01:30:00-05:00", 1793514600},
      {"2026-11-01T05:30:00Z", 1793511000},      {"2026-11-01T06:30:00+0100", 1793511000},
      {"2026-11-01T01:30:00+19:00", -1},         {"2026-11-01T01:30:00+01:60", -1},
      {"2026-02-30T01:30:00+01:00", -1},         {"2026-11-01T01:30:00+01:00 x", -1},
      {"2026-11-01T01:30:00+1:00", -1},
  };
  for (const Case& c : cases) {
    const auto read = ParseEventDate(c.text);
    if (c.utc < 0) {
      EXPECT_FALSE(read) << c.text;
    } else {
      // A text that was refused gives 0 here, which matches none of the expected instants, so the
      // row fails without an empty optional being dereferenced.
      EXPECT_EQ(read.value_or(0), c.utc) << c.text;
    }
  }
}

TEST(EventDateTest, TheNightTheClocksGoBackKeepsInstantsAndHourlySteps) {
  // Must come before the first date is read or written, because parsing and formatting both go
  // through the process's local time.
  ScopedTimeZone zone(kEastern);
  // The second 01:30 of the night reads back as itself.
  const std::time_t second = *ParseEventDate("2026-11-01T01:30:00-05:00");
  EXPECT_EQ(FormatStoredDate(second), "2026-11-01T01:30:00-05:00");
  // The client text has no offset, so it looks the same for both 01:30s of this night.
  EXPECT_EQ(FormatClientDate(second), "Sun Nov  1 01:30:00 2026");
  // One hour earlier the clock shows 01:30 too, and only the offset, -04:00 against -05:00, tells
  // the two apart in the table.
  EXPECT_EQ(FormatStoredDate(second - 3600), "2026-11-01T01:30:00-04:00");

  // An hourly event runs once every real hour through the repeated hour.
  std::time_t run = *ParseEventDate("2026-11-01T00:00:00-04:00");
  std::vector<std::string> runs;
  for (int i = 0; i < 4; ++i) {
    runs.push_back(FormatStoredDate(run));
    // An hourly step adds 3600 real seconds. Stepping by the clock face would jump from 01:00 EDT
    // to 02:00 EST and leave out one of the two hours in between.
    const std::time_t next = NextRunTime(run, 60);
    EXPECT_EQ(next - run, 3600);
    run = next;
  }
  EXPECT_THAT(runs, ElementsAre("2026-11-01T00:00:00-04:00", "2026-11-01T01:00:00-04:00", "2026-11-01T01:00:00-05:00",
                                "2026-11-01T02:00:00-05:00"));
  const std::time_t midnight = *ParseEventDate("2026-11-01T00:00:00-04:00");
  // Two hours and one second after midnight lie past the second step, so the third is due, at
  // 02:00 EST.
  EXPECT_EQ(NextDueTime(midnight, midnight + 2 * 3600 + 1, 60), midnight + 3 * 3600);
  // A daily event keeps its time of day: that day has 25 hours.
  const std::time_t morning = *ParseEventDate("2026-10-31T08:00:00-04:00");
  // From 08:00 EDT to 08:00 EST the next day are 90000 seconds, not 86400, so a daily interval
  // cannot be computed as a fixed number of seconds.
  EXPECT_EQ(FormatStoredDate(NextRunTime(morning, 1440)), "2026-11-01T08:00:00-05:00");
  // Three times 86400 seconds after the start it is 07:00 EST on 3 November, because of the extra
  // hour. The 08:00 of that same day is still ahead and is the right answer.
  EXPECT_EQ(FormatStoredDate(NextDueTime(morning, morning + 3 * 86400, 1440)), "2026-11-03T08:00:00-05:00");
}

TEST(EventDateTest, AnyIntervalIsComputedWithoutOverflow) {
  const std::time_t due = At("2026-12-12T08:00:00");
  // The distance is 128849018820 seconds, far more than 32 bits hold, so both sides are computed
  // as long long.
  EXPECT_EQ(static_cast<long long>(NextRunTime(due, 2147483647L)) - due, 2147483647LL * 60);
  // One second late is still within the first interval, so the result is a single step, the same
  // as from NextRunTime.
  EXPECT_EQ(static_cast<long long>(NextDueTime(due, due + 1, 2147483647L)) - due, 2147483647LL * 60);
  // The longest interval that addEvent accepts ends 366 days on, which leaves room for a yearly
  // event in a leap year.
  EXPECT_EQ(FormatEventDate(NextRunTime(due, kLongestIntervalMinutes)), "2027-12-13T08:00:00");
}

// ---------------------------------------------------------------- store

class SchedulerStoreTest : public ::testing::Test {
 protected:
  // The tables are made new and the log is emptied for each test, since the log is shared by the
  // whole process and several tests count its lines.
  SchedulerStoreTest() : db_(test::FreshAdminTables()) { LogLines::Get().Clear(); }

  SchedulerSettings Settings() {
    SchedulerSettings settings;
    settings.dataSource = nim::test::OdbcSandbox::DataSource();
    settings.firstWait = std::chrono::hours(1);  // no pass: these tests look at the store only
    return settings;
  }
  std::unique_ptr<GWScheduler_impl> Make(SchedulerSettings settings) {
    // The scheduler works with the addresses of the fixture's managers. The tests keep it in a
    // local variable, so it is destroyed before them.
    return std::make_unique<GWScheduler_impl>(Bindings(&device_, &config_), std::move(settings));
  }
  std::unique_ptr<GWScheduler_impl> Make() { return Make(Settings()); }
  // The sequence returned by listEvents belongs to the caller and is freed by the _var. The events
  // are copied out, so they stay valid after it and after the scheduler itself.
  static std::vector<Nim::GWEvent> List(GWScheduler_impl& scheduler) {
    Nim::GWEventSeq_var seq = scheduler.listEvents();
    std::vector<Nim::GWEvent> events;
    for (CORBA::ULong i = 0; i < seq->length(); ++i) events.push_back(seq[i]);
    return events;
  }
  // Reads the tables through the fixture's own connection, so the tests compare what was really
  // stored and not what the scheduler remembers.
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    odbc::Statement statement(*db_, sql);
    statement.Execute();
    std::vector<std::vector<std::string>> rows;
    while (statement.Fetch()) {
      std::vector<std::string> row;
      // Columns count from 1, and a NULL turns into the text "NULL" so that it differs from an
      // empty text in a comparison.
      for (int c = 1; c <= statement.ColumnCount(); ++c) row.push_back(statement.GetText(c).value_or("NULL"));
      rows.push_back(row);
    }
    return rows;
  }
  // A snapshot of the three tables in one list. The fixed order lets two snapshots be compared
  // directly to show that nothing changed.
  std::vector<std::vector<std::string>> AllRows() {
    auto rows = Rows("SELECT * FROM GWEvents ORDER BY EventID");
    for (auto& row : Rows("SELECT * FROM GWEventGroups ORDER BY EventID, GroupID")) rows.push_back(row);
    for (auto& row : Rows("SELECT * FROM GWEventItems ORDER BY EventID, GroupID, ItemID")) rows.push_back(row);
    return rows;
  }

  std::unique_ptr<odbc::Connection> db_;
  RecordingDeviceMgr device_;
  DefinitionsConfigMgr config_;
};

TEST_F(SchedulerStoreTest, AnUnreadableDateIsRefusedAndWritesNothing) {
  auto scheduler = Make();
  for (const char* date : {"", "tomorrow-ish"}) {
    EXPECT_FALSE(scheduler->addEvent(Event(1, date))) << date;
  }
  // The list and the tables are checked separately because the scheduler holds its events in
  // memory as well.
  EXPECT_TRUE(List(*scheduler).empty());
  EXPECT_TRUE(AllRows().empty());
}

TEST_F(SchedulerStoreTest, OneIdTwiceKeepsTheSecondContentInListAndTables) {
  auto scheduler = Make();
  ASSERT_TRUE(scheduler->addEvent(Event(4, "2026-12-12T08:00:00", 60, {Group(false, {Item(0), Item(1)})}, "first")));
  ASSERT_TRUE(scheduler->addEvent(Event(4, "Sat Dec 12 09:30:00 2026", 30, {Group(true, {Item(3)})}, "second")));
  const auto events = List(*scheduler);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_STREQ(events[0].eventName.in(), "second");
  EXPECT_EQ(events[0].dateTime.in(), Client("2026-12-12T09:30:00"));
  EXPECT_THAT(Rows("SELECT EventName, DateTimeStr, IncrementInterval FROM GWEvents"),
              ElementsAre(ElementsAre("second", Stored("2026-12-12T09:30:00"), "30")));
  // The first content had a group that was not asynchronous and two items. Finding just one row in
  // each table shows that the old rows were deleted and not merely overwritten where the numbers
  // matched.
  EXPECT_THAT(Rows("SELECT GroupID, Asynchronous FROM GWEventGroups"), ElementsAre(ElementsAre("1", "1")));
  EXPECT_THAT(Rows("SELECT ItemID, ActionCode FROM GWEventItems"), ElementsAre(ElementsAre("1", "3")));
}

// Only the refusal is checked here. AStoredIntervalOfAnySizeMovesTheEventOnWithoutOverflow puts a
// longer interval straight into the table, past this check, and runs it.
TEST_F(SchedulerStoreTest, AnIntervalAboveAYearIsRefusedAndALongerStoredOneStillRuns) {
  auto scheduler = Make();
  EXPECT_FALSE(scheduler->addEvent(Event(1, "2026-12-12T08:00:00", 2147483647)));
  // One minute above the limit is refused and the limit itself, further down, is accepted, which
  // pins the boundary to the minute.
  EXPECT_FALSE(scheduler->addEvent(Event(1, "2026-12-12T08:00:00", kLongestIntervalMinutes + 1)));
  EXPECT_TRUE(AllRows().empty());
  EXPECT_TRUE(List(*scheduler).empty());
  EXPECT_TRUE(scheduler->addEvent(Event(1, "2026-12-12T08:00:00", kLongestIntervalMinutes)));
}

TEST_F(SchedulerStoreTest, AnEventOfTheRepeatedHourReadsBackAtItsInstant) {
  ScopedTimeZone zone(kEastern);
  const std::time_t second = *ParseEventDate("2026-11-01T01:30:00-05:00");
  {
    auto scheduler = Make();
    ASSERT_TRUE(scheduler->addEvent(Event(1, "2026-11-01T01:30:00-05:00", 60)));
    // A client that sends back the text it was handed keeps the instant.
    const auto listed = List(*scheduler);
    ASSERT_EQ(listed.size(), 1u);
    // This text fits both 01:30s of the night. If sending it back moved the event to the first
    // one, the row checked below would end in -04:00, an hour early.
    EXPECT_STREQ(listed[0].dateTime.in(), "Sun Nov  1 01:30:00 2026");
    Nim::GWEvent edited = listed[0];
    edited.eventName = "edited";
    ASSERT_TRUE(scheduler->addEvent(edited));
  }
  EXPECT_THAT(Rows("SELECT EventName, DateTimeStr FROM GWEvents"),
              ElementsAre(ElementsAre("edited", "2026-11-01T01:30:00-05:00")));
  // After a restart the stored event is due at the same instant.
  auto restarted = Make();
  const auto listed = List(*restarted);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_STREQ(listed[0].dateTime.in(), "Sun Nov  1 01:30:00 2026");
  // Loading the event must leave its row at the same instant, so the stored text is read again and
  // compared with the second 01:30.
  EXPECT_EQ(ParseEventDate(Rows("SELECT DateTimeStr FROM GWEvents")[0][0]), second);
  // What earlier versions stored, local time without an offset, still reads.
  db_->Execute("UPDATE GWEvents SET DateTimeStr = '2026-12-12T08:00:00'");
  // A new scheduler is made because the row was changed behind the back of the running one. It
  // lives until the end of this statement, which is enough since List returns copies.
  const auto old = List(*Make());
  ASSERT_EQ(old.size(), 1u);
  EXPECT_TRUE(old[0].enabled);
  EXPECT_STREQ(old[0].dateTime.in(), "Sat Dec 12 08:00:00 2026");
}

TEST_F(SchedulerStoreTest, GroupsAndItemsAreRenumberedAndReadBackAfterARestart) {
  // The ids 5 and 6 for the items, and 7 and 9 for the groups, are chosen so that none equals its
  // place; a number that was kept would show up when the event is read back.
  Nim::GWEventItem five = Item(2, "pbx", true, "Users\r\nGroups");
  five.idNumber = 5;
  Nim::GWEventItem six = Item(7, "ZURA", false, "", "SE");
  six.idNumber = 6;
  six.enabled = false;
  {
    auto scheduler = Make();
    ASSERT_TRUE(scheduler->addEvent(
        Event(8, "2026-12-12T08:00:00", 1440, {Group(false, {five, six}, 7), Group(true, {five, six}, 9)})));
  }
  auto scheduler = Make();
  const auto events = List(*scheduler);
  ASSERT_EQ(events.size(), 1u);
  const Nim::GWEvent& event = events[0];
  EXPECT_EQ(event.interval, 1440);
  EXPECT_TRUE(event.enabled);
  ASSERT_EQ(event.groups.length(), 2u);
  for (CORBA::ULong g = 0; g < 2; ++g) {
    // Groups are numbered from 1 in the order in which they were sent, so 7 and 9 become 1 and 2.
    EXPECT_EQ(event.groups[g].idNumber, static_cast<CORBA::Long>(g + 1));
    EXPECT_EQ(event.groups[g].asynchronous, g == 1);
    ASSERT_EQ(event.groups[g].items.length(), 2u);
    const Nim::GWEventItem& first = event.groups[g].items[0];
    const Nim::GWEventItem& second = event.groups[g].items[1];
    // The numbering starts again in each group, so both groups hold an item 1 and an item 2.
    EXPECT_EQ(first.idNumber, 1);
    EXPECT_EQ(second.idNumber, 2);
    EXPECT_EQ(first.action, 2);
    EXPECT_STREQ(first.deviceName.in(), "pbx");
    // The line break inside the arguments must survive the table, because the runner splits the
    // arguments there.
    EXPECT_STREQ(first.args.in(), "Users\r\nGroups");
    EXPECT_TRUE(first.bCritical);
    EXPECT_TRUE(first.enabled);
    EXPECT_STREQ(second.deviceClass.in(), "SE");
    EXPECT_FALSE(second.enabled);
    // Both items were sent with this flag true, so false shows that it is not kept across a
    // restart.
    EXPECT_FALSE(second.sync);
  }
}

TEST_F(SchedulerStoreTest, EmptyTextsAreStoredAsNullAndReadBackEmpty) {
  Nim::GWEvent event = Event(2, "2026-12-12T08:00:00", 0, {Group(false, {Item(7)})}, "");
  event.eventDescription = "";
  event.reportToName = "";
  {
    auto scheduler = Make();
    ASSERT_TRUE(scheduler->addEvent(event));
  }
  // SQL answers 1 for a column that is NULL. The texts are checked in the table first, since the
  // list alone could not tell NULL from an empty text.
  EXPECT_THAT(Rows("SELECT EventName IS NULL, EventDesc IS NULL, ReportToMailbox IS NULL FROM GWEvents"),
              ElementsAre(ElementsAre("1", "1", "1")));
  EXPECT_THAT(Rows("SELECT ArgString IS NULL FROM GWEventItems"), ElementsAre(ElementsAre("1")));
  auto scheduler = Make();
  const auto events = List(*scheduler);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_STREQ(events[0].eventName.in(), "");
  EXPECT_STREQ(events[0].eventDescription.in(), "");
  EXPECT_STREQ(events[0].reportToName.in(), "");
  EXPECT_STREQ(events[0].groups[0].items[0].args.in(), "");
}

TEST_F(SchedulerStoreTest, TextsWithQuotesAreSavedAsTheyStand) {
  // The quotes and the statement inside the name must be stored as ordinary characters. Were the
  // name made part of the SQL text, the insert would break or the table would lose its rows.
  const char* name = "O'Brien's run'); DELETE FROM GWEvents; --";
  {
    auto scheduler = Make();
    ASSERT_TRUE(scheduler->addEvent(Event(3, "2026-12-12T08:00:00", 0, {Group(false, {Item(2, "it's", false, "a'b")})},
                                          name)));
  }
  auto scheduler = Make();
  const auto events = List(*scheduler);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_STREQ(events[0].eventName.in(), name);
  EXPECT_STREQ(events[0].groups[0].items[0].deviceName.in(), "it's");
  EXPECT_STREQ(events[0].groups[0].items[0].args.in(), "a'b");
}

TEST_F(SchedulerStoreTest, AFailedSaveAnswersFalseAndLeavesListAndTablesAsTheyWere) {
  auto scheduler = Make();
  ASSERT_TRUE(scheduler->addEvent(Event(5, "2026-12-12T08:00:00", 60, {Group(false, {Item(0)})}, "kept")));
  // The snapshot is taken before the trigger exists, so it holds the saved event with its group
  // and item.
  const auto before = AllRows();
  // The second group's insert fails: the delete and the first inserts must not stay.
  db_->Execute(
      "CREATE TRIGGER refuse BEFORE INSERT ON GWEventGroups WHEN NEW.GroupID = 2 BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Replacing event 5 deletes its rows and inserts the event and its first group before the
  // trigger refuses the second one. Without a rollback the old content would be gone and half of
  // the new one left.
  EXPECT_FALSE(scheduler->addEvent(Event(5, "2026-12-13T08:00:00", 60, {Group(false, {Item(1)}), Group(true, {Item(2)})},
                                         "replacement")));
  // The same failure for an id that was not there before: event 6 must leave neither a row nor a
  // list entry.
  EXPECT_FALSE(scheduler->addEvent(Event(6, "2026-12-13T08:00:00", 60, {Group(false, {}), Group(false, {})}, "new")));
  EXPECT_EQ(AllRows(), before);
  const auto events = List(*scheduler);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_STREQ(events[0].eventName.in(), "kept");
  bool logged = false;
  for (const auto& line : LogLines::Get().Lines()) {
    // The reason given by the trigger has to reach the log, so the line is checked for its fixed
    // beginning and for the word "refused" further on.
    logged = logged || (line.first == nim::log::kError && line.second.rfind("VARNEL: Could not save event!: ", 0) == 0 &&
                         line.second.find("refused") != std::string::npos);
  }
  EXPECT_TRUE(logged);
}

TEST_F(SchedulerStoreTest, ListingSortsByIdAndRemovingDeletesTheRows) {
  auto scheduler = Make();
  // The ids are added out of order, so the sorted list below cannot come from the order of
  // insertion.
  for (CORBA::Long id : {3, 1, 2}) ASSERT_TRUE(scheduler->addEvent(Event(id, "2026-12-12T08:00:00", 0, {Group(false, {Item(0)})})));
  std::vector<CORBA::Long> ids;
  for (const auto& event : List(*scheduler)) ids.push_back(event.eventID);
  EXPECT_THAT(ids, ElementsAre(1, 2, 3));

  // An id that is not known is answered with false. Removal goes by the id alone, which is why the
  // event handed over can do without a date.
  EXPECT_FALSE(scheduler->removeEvent(Event(9, "")));
  EXPECT_TRUE(scheduler->removeEvent(Event(2, "")));
  EXPECT_THAT(Rows("SELECT EventID FROM GWEvents ORDER BY EventID"), ElementsAre(ElementsAre("1"), ElementsAre("3")));
  // The item rows are checked as well as the event rows, since items left behind would turn up
  // again if the id were used anew.
  EXPECT_THAT(Rows("SELECT DISTINCT EventID FROM GWEventItems ORDER BY EventID"),
              ElementsAre(ElementsAre("1"), ElementsAre("3")));
  EXPECT_EQ(List(*scheduler).size(), 2u);
  // A removed event can no longer be started by hand either.
  EXPECT_FALSE(scheduler->runEvent(2));
}

TEST_F(SchedulerStoreTest, AStoredDateThatCannotBeReadLoadsDisabled) {
  // Written directly into the table, since addEvent would refuse such a date.
  db_->Execute("INSERT INTO GWEvents(EventID,DateTimeStr,IncrementInterval,Enabled,EventName) VALUES(1,'garbage',60,1,'odd')");
  db_->Execute("INSERT INTO GWEvents(EventID,DateTimeStr,IncrementInterval,Enabled) VALUES(2,'Sat Dec 12 08:00:00 2026',60,1)");
  auto scheduler = Make();
  const auto events = List(*scheduler);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FALSE(events[0].enabled);
  // The unreadable text is passed on to clients as it stands, so they can see what has to be
  // corrected.
  EXPECT_STREQ(events[0].dateTime.in(), "garbage");
  EXPECT_TRUE(events[1].enabled);
  EXPECT_EQ(LogLines::Get().LevelOf("Event 1 (odd) has an unreadable date \"garbage\": it is disabled."),
            nim::log::kWarning);
}

TEST_F(SchedulerStoreTest, ABrokenDatabaseIsLoggedAndRefusesEvents) {
  SchedulerSettings settings = Settings();
  settings.dataSource = nim::test::OdbcSandbox::BrokenDataSource();
  auto scheduler = Make(settings);
  EXPECT_TRUE(List(*scheduler).empty());
  // An event that cannot be saved is refused and not kept in memory alone, so the list below stays
  // empty.
  EXPECT_FALSE(scheduler->addEvent(Event(1, "2026-12-12T08:00:00")));
  EXPECT_TRUE(List(*scheduler).empty());
  bool loadLogged = false;
  for (const auto& line : LogLines::Get().Lines()) {
    // Only the beginning is compared, because the rest is the error text of the database driver.
    loadLogged = loadLogged || line.second.rfind("Varnel: Unable to load events from database! Error: ", 0) == 0;
  }
  EXPECT_TRUE(loadLogged);
}

// ---------------------------------------------------------------- runner

class EventRunnerTest : public ::testing::Test {
 protected:
  EventRunnerTest() {
    LogLines::Get().Clear();
    config_.defined = SeqOf<Nim::DSInfoSeq>(std::vector<Nim::DSInfo>{Dsm("pbx"), Dsm("mail")});
    config_.defined[0].configurationID = "pbx_cfg";
    config_.definedSE = SeqOf<Nim::SESeq>(std::vector<Nim::SEInfo>{Engine("ZURA")});
    // Two lines, which is where the 2 in the expected "InitializeDS pbx 2" comes from.
    config_.configuration = device_test::Lines({"[main]", "a=b"});
    // The active devices are set apart from the defined ones, because the actions look in
    // different places: activating starts from the definitions, while running, attaching and
    // detaching ask the device manager for its active DSMs.
    device_.active = SeqOf<Nim::DSInfoSeq>(std::vector<Nim::DSInfo>{Dsm("pbx"), Dsm("mail")});
    device_.activeSE = SeqOf<Nim::SESeq>(std::vector<Nim::SEInfo>{Engine("ZURA")});
  }
  // Runs one item; its answer, its result and the operations called.
  struct Outcome {
    bool answer;
    std::string result;
    std::vector<std::string> calls;
  };
  // Each item gets a runner of its own, so no state passes from one case to the next.
  Outcome Run(const Nim::GWEventItem& source) {
    EventRunner runner(Bindings(&device_, &config_));
    ActionItem item = EventRunner::MakeActionItem(source);
    // The device manager is shared by the cases of a test, so the number of earlier calls is noted
    // and only the later ones are returned.
    const size_t before = device_.calls().size();
    const bool answer = runner.Dispatch(item);
    const auto calls = device_.calls();
    return {answer, item.result, std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end())};
  }

  RecordingDeviceMgr device_;
  DefinitionsConfigMgr config_;
};

TEST_F(EventRunnerTest, EachActionCodeCallsItsOperations) {
  struct Case {
    Nim::GWEventItem item;
    std::vector<std::string> calls;
    const char* result;
  };
  // Codes that call no operation, known or not, still succeed and leave a single blank as their
  // result. For a detach, "true" in either case and "t" choose the queue, and only the first
  // argument line counts; any of the other texts here, also none, drops it.
  const Case cases[] = {
      {Item(0, "pbx"), {"StartDS pbx", "InitializeDS pbx 2"}, "Success."},
      {Item(0, "ZURA", false, "", "SE"), {"StartSyncEngine ZURA", "InitializeSE ZURA 2"}, "Success."},
      // Only "DSM" names a DSM: in lower case it is a sync engine.
      {Item(0, "ZURA", false, "", "dsm"), {"StartSyncEngine ZURA", "InitializeSE ZURA 2"}, "Success."},
      {Item(1, "mail"), {"ListActiveSE", "ListActiveDS", "AttachDS mail ZURA"}, "Success."},
      {Item(2, "pbx", false, "Users\r\nGroups"), {"Synchronize pbx Users Groups full block"}, "Success."},
      {Item(2, "pbx"), {"Synchronize pbx full block"}, "Success."},
      {Item(3, "mail"), {"ListActiveDS", "RunDS mail"}, "Success."},
      {Item(4, "pbx"), {"StopDS pbx"}, "Success."},
      {Item(4, "ZURA", false, "", "dsm"), {"StopSyncEngine ZURA"}, "Success."},
      {Item(5, "pbx", false, "true"), {"ListActiveDS", "DetachDS pbx queue"}, "Success."},
      {Item(5, "pbx", false, "TRUE"), {"ListActiveDS", "DetachDS pbx queue"}, "Success."},
      {Item(5, "pbx", false, "t\r\nmore"), {"ListActiveDS", "DetachDS pbx queue"}, "Success."},
      {Item(5, "pbx", false, "false"), {"ListActiveDS", "DetachDS pbx drop"}, "Success."},
      {Item(5, "pbx", false, "yes"), {"ListActiveDS", "DetachDS pbx drop"}, "Success."},
      {Item(5, "pbx"), {"ListActiveDS", "DetachDS pbx drop"}, "Success."},
      {Item(6), {}, " "},
      {Item(7), {}, " "},
      {Item(8), {}, " "},
      {Item(9), {}, " "},
      {Item(-1), {}, " "},
  };
  for (const Case& c : cases) {
    const Outcome outcome = Run(c.item);
    EXPECT_TRUE(outcome.answer) << c.item.action << " " << c.item.deviceName.in();
    EXPECT_EQ(outcome.result, c.result) << c.item.action << " " << c.item.deviceName.in();
    EXPECT_EQ(outcome.calls, c.calls) << c.item.action << " " << c.item.deviceName.in() << " " << c.item.args.in();
  }
  // Codes 6 to 8 have names although they call no operation, while codes outside 0 to 8 share one
  // placeholder.
  const std::pair<long, const char*> names[] = {{0, "Activate"}, {1, "Attach"}, {2, "Sync"},   {3, "Run"},
                                                {4, "Shutdown"}, {5, "Detach"}, {6, "Init"},   {7, "Pause"},
                                                {8, "Resume"},   {9, "???"},    {-1, "???"}};
  for (const auto& [code, name] : names) EXPECT_EQ(CActionRunner::GetActionName(code), name) << code;
}

TEST_F(EventRunnerTest, FailuresFollowTheItemsCriticalFlag) {
  struct Case {
    const char* what;
    Nim::GWEventItem item;
    std::function<void()> arrange;
    std::vector<std::string> calls;
  };
  // The expected calls show how far each action gets. An undefined DSM stops before the device
  // manager is asked at all, and without an active sync engine the attach ends after ListActiveSE
  // and does not list the DSMs. Names must match exactly, in case and in blanks.
  const Case cases[] = {
      {"a DSM that is not defined", Item(0, "ghost"), [] {}, {}},
      {"a name that differs in case", Item(0, "PBX"), [] {}, {}},
      {"a name with a trailing blank", Item(3, "mail "), [] {}, {"ListActiveDS"}},
      {"a refused start", Item(0, "pbx"), [this] { device_.answer = false; }, {"StartDS pbx"}},
      {"no active sync engine", Item(1, "mail"), [this] { device_.activeSE[0].rtrName = ""; }, {"ListActiveSE"}},
      {"a refused synchronisation", Item(2, "pbx"), [this] { device_.answer = false; }, {"Synchronize pbx full block"}},
  };
  for (bool critical : {false, true}) {
    for (const Case& c : cases) {
      // The arrangements change the shared manager, so its answer and its engines are put back
      // before each case.
      device_.answer = true;
      device_.activeSE = SeqOf<Nim::SESeq>(std::vector<Nim::SEInfo>{Engine("ZURA")});
      c.arrange();
      Nim::GWEventItem item = c.item;
      item.bCritical = critical;
      const Outcome outcome = Run(item);
      // A failure of an item that is not critical is answered with true, since the answer tells
      // the caller whether to go on. What went wrong is then seen only in the result text.
      EXPECT_EQ(outcome.answer, !critical) << c.what;
      EXPECT_EQ(outcome.result, critical ? "Critical Failure" : "Non-critical Failure") << c.what;
      EXPECT_EQ(outcome.calls, c.calls) << c.what;
    }
  }
}

TEST_F(EventRunnerTest, ActivateWithoutAConfigurationSkipsTheInitialisation) {
  // A null configuration leaves out the initialisation after a successful start, whereas the empty
  // one below still calls it, with 0 lines.
  config_.noConfiguration = true;
  EXPECT_EQ(Run(Item(0, "pbx")).calls, std::vector<std::string>{"StartDS pbx"});
  config_.noConfiguration = false;
  config_.configuration.length(0);
  EXPECT_EQ(Run(Item(0, "pbx")).calls, (std::vector<std::string>{"StartDS pbx", "InitializeDS pbx 0"}));
}

TEST_F(EventRunnerTest, MissingBindingsFailEveryActionWith24056) {
  // Takes away one of the four bindings at a time, which shows that none of them can be done
  // without.
  for (int missing = 0; missing < 4; ++missing) {
    SchedulerBindings bindings = Bindings(&device_, &config_);
    if (missing == 0) bindings.deviceRef = Nim::DeviceMgr::_nil();
    if (missing == 1) bindings.configRef = Nim::ConfigMgr::_nil();
    if (missing == 2) bindings.deviceServant = nullptr;
    if (missing == 3) bindings.configServant = nullptr;
    EventRunner runner(bindings);
    // These are the codes that call a manager. The item is critical because otherwise the failure
    // would be answered with true.
    for (CORBA::Short code = 0; code <= 5; ++code) {
      ActionItem item = EventRunner::MakeActionItem(Item(code, "pbx", true));
      EXPECT_FALSE(runner.Dispatch(item)) << missing << " " << code;
      EXPECT_EQ(item.result, "Critical Failure");
    }
  }
  // A single missing binding stops the action before its first call, even where the device servant
  // itself is present.
  EXPECT_TRUE(device_.calls().empty());
  EXPECT_EQ(LogLines::Get().LevelOf("EventRunner bindings have failed."), nim::log::kError);
}

TEST_F(EventRunnerTest, ARunnerThatIsNotReadyRefusesEveryItem) {
  NotReadyRunner runner(Bindings(&device_, &config_));
  // Code 7 calls nothing and succeeds with a runner that is ready, so false can only come from the
  // readiness check.
  ActionItem item = EventRunner::MakeActionItem(Item(7));
  EXPECT_FALSE(runner.Dispatch(item));
  EXPECT_FALSE(runner.RunProfile());
  EXPECT_FALSE(runner.RunItem("0,DSM,pbx"));
}

TEST(SplitArgumentsTest, LinesEndAtACarriageReturnAndEmptyOnesAreDropped) {
  using Lines = std::vector<std::string>;
  // The carriage return ends a line and the line feed after it is dropped with it.
  EXPECT_EQ(EventRunner::SplitArguments("A\r\nB\r\nC"), (Lines{"A", "B", "C"}));
  EXPECT_EQ(EventRunner::SplitArguments("A\r\n\r\nB"), (Lines{"A", "B"}));
  // The line feed stays when no line came before it, unlike in the case above, where the empty
  // line in the middle disappears completely.
  EXPECT_EQ(EventRunner::SplitArguments("\r\nA"), (Lines{"\nA"}));
  // Blanks do not separate arguments, so a name may contain them.
  EXPECT_EQ(EventRunner::SplitArguments("A B"), (Lines{"A B"}));
  EXPECT_EQ(EventRunner::SplitArguments(""), Lines{});
  EXPECT_EQ(EventRunner::SplitArguments("\r\r\r"), Lines{});
  EXPECT_EQ(EventRunner::SplitArguments("A\r"), (Lines{"A"}));
}

// ---------------------------------------------------------------- runs

// The loop with an injected clock, a pass every few milliseconds and the
// report mail going to the SMTP stand-in.
class SchedulerRunTest : public SchedulerStoreTest {
 protected:
  SchedulerRunTest() : dir_("scheduler") {
    // The clock stands still at this time until a test moves it, so due times and last runs can be
    // compared exactly although real time goes by.
    now_ = At("2026-12-12T10:17:00");
    std::ofstream(dir_.File("Ostrel.ini")) << "[mail]\nserver=127.0.0.1\nport=" << smtp_.port()
                                           << "\naccount=router\n@password=" << protocol::ScrambleText("pw")
                                           << "\nsender=router@example.org\n";
  }
  ~SchedulerRunTest() override {
    // A test that ended early may have left the gate closed, and the item threads behind it would
    // wait for ever.
    device_.Release();
    // Item threads that outlived their run end before the managers they call.
    EXPECT_TRUE(Eventually([] { return ItemThreadsRunning() == 0; }));
  }
  SchedulerSettings RunSettings() {
    SchedulerSettings settings = Settings();
    settings.firstWait = 0ms;
    // With a pass every 20 ms, the pauses of 200 ms in the tests give the loop time for several
    // passes, enough to show that something does not happen a second time.
    settings.passInterval = 20ms;
    // The loop reads the clock from its own thread through the fixture, so the scheduler has to
    // end before the fixture does.
    settings.now = [this] { return now_.load(); };
    settings.mailer.settingsFolder = dir_.path();
    settings.mailer.programsFolder = dir_.path();
    settings.mailer.smtpTimeout = 5000ms;
    return settings;
  }
  std::unique_ptr<GWScheduler_impl> MakeRunning() { return Make(RunSettings()); }
  static int Logged(const std::string& text) {
    int count = 0;
    // The whole line must match; each match adds 1 to the count.
    for (const auto& line : LogLines::Get().Lines()) count += line.second == text;
    return count;
  }
  // The listed event of the id once `done` holds for it.
  Nim::GWEvent WaitForEvent(GWScheduler_impl& scheduler, CORBA::Long id, std::function<bool(const Nim::GWEvent&)> done) {
    // Stays an empty event when the wait times out. The failure is recorded but the test goes on,
    // so the checks after it may fail as well.
    Nim::GWEvent found;
    EXPECT_TRUE(Eventually([&] {
      for (const auto& event : List(scheduler)) {
        if (event.eventID == id && done(event)) {
          found = event;
          return true;
        }
      }
      return false;
    })) << "event " << id;
    return found;
  }

  nim::test::TempDir dir_;
  sim::SmtpStandIn smtp_;
  // Atomic because a test moves the clock while the scheduler's thread reads it.
  std::atomic<std::time_t> now_{0};
};

TEST_F(SchedulerRunTest, AOneShotEventRunsOnceAndIsRetired) {
  auto scheduler = MakeRunning();
  ASSERT_TRUE(scheduler->addEvent(Event(1, "2026-12-12T10:00:00", 0, {Group(false, {Item(7)})})));
  // The value -1 in the table marks a one-shot event that has run. It is written by the run, so
  // its appearance is a sure sign that the run got that far.
  ASSERT_TRUE(Eventually([&] { return !Rows("SELECT 1 FROM GWEvents WHERE IncrementInterval = -1").empty(); }));
  EXPECT_THAT(Rows("SELECT IncrementInterval, Enabled FROM GWEvents"), ElementsAre(ElementsAre("-1", "0")));
  std::this_thread::sleep_for(200ms);  // several more passes
  EXPECT_EQ(Logged("Event running..."), 1);
  const auto events = List(*scheduler);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].enabled);
  // The -1 stays in the table; clients still see the interval they sent.
  EXPECT_EQ(events[0].interval, 0);
  // The last run is the time of the injected clock, not the 10:00 at which the event was due.
  EXPECT_EQ(events[0].lastRun.in(), Client("2026-12-12T10:17:00"));
  EXPECT_STREQ(events[0].groups[0].items[0].lastResultMsg.in(), "");
}

TEST_F(SchedulerRunTest, ARepeatingEventMovesToItsNextDueTime) {
  // The interval serves as the event's id too. When the second round starts, the first event is
  // loaded again from the table but is not due before 11:00, so it does not run.
  for (const auto& [interval, next] : {std::pair<long, const char*>{60, "2026-12-12T11:00:00"},
                                       std::pair<long, const char*>{1440, "2026-12-13T08:00:00"}}) {
    auto scheduler = MakeRunning();
    ASSERT_TRUE(scheduler->addEvent(Event(interval, "2026-12-12T08:00:00", interval, {Group(false, {Item(7)})})));
    // Waiting for a last run as well as the enabled flag matters, because the event is already
    // enabled when it is added and would match before it has run.
    const Nim::GWEvent event =
        WaitForEvent(*scheduler, interval, [](const Nim::GWEvent& e) { return e.enabled && e.lastRun.in()[0] != 0; });
    EXPECT_EQ(event.dateTime.in(), Client(next));
    // The text "Completed: " is followed by the runner's result, which is a single blank for code
    // 7; hence the two blanks at the end.
    EXPECT_STREQ(event.groups[0].items[0].lastResultMsg.in(), "Completed:  ");
    EXPECT_THAT(Rows("SELECT DateTimeStr, Enabled FROM GWEvents WHERE EventID = " + std::to_string(interval)),
                ElementsAre(ElementsAre(Stored(next), "1")));
  }
}

TEST_F(SchedulerRunTest, AnEventDueExactlyNowWaitsForALaterPass) {
  auto scheduler = MakeRunning();
  // Due at the very second of the clock. An event runs only when its time is earlier than the
  // present one, while event 2, one second earlier, runs in the first pass that sees it.
  ASSERT_TRUE(scheduler->addEvent(Event(1, "2026-12-12T10:17:00", 60, {Group(false, {Item(7)})})));
  // A "%c" date of the C locale is read like the service's own.
  ASSERT_TRUE(scheduler->addEvent(Event(2, "Sat Dec 12 10:16:59 2026", 60, {Group(false, {Item(7)})})));
  WaitForEvent(*scheduler, 2, [](const Nim::GWEvent& e) { return e.enabled && e.lastRun.in()[0] != 0; });
  std::this_thread::sleep_for(200ms);
  // Event 2 has moved on to 11:16:59 by now, so a second line could only come from event 1.
  EXPECT_EQ(Logged("Event running..."), 1);
  // One second later 10:17:00 is in the past, and the next pass starts event 1.
  now_ += 1;
  const Nim::GWEvent first =
      WaitForEvent(*scheduler, 1, [](const Nim::GWEvent& e) { return e.enabled && e.lastRun.in()[0] != 0; });
  EXPECT_EQ(first.dateTime.in(), Client("2026-12-12T11:17:00"));
}

TEST_F(SchedulerRunTest, AGarbageStoredDateNeverFires) {
  db_->Execute("INSERT INTO GWEvents(EventID,DateTimeStr,IncrementInterval,Enabled) VALUES(1,'garbage',60,1)");
  auto scheduler = MakeRunning();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Logged("Event running..."), 0);
  // Loading disables the event in memory only: the row keeps its text and its flag, so no data is
  // changed by a mere start.
  EXPECT_THAT(Rows("SELECT DateTimeStr, Enabled FROM GWEvents"), ElementsAre(ElementsAre("garbage", "1")));
}

TEST_F(SchedulerRunTest, ACriticalFailureEndsTheRunAndMailsOneReport) {
  // The percent sign in the name must come through the log and the mail unchanged, which would
  // fail if the name were ever used as a format string. The items after the critical one and the
  // second group are there to show that they are not reached.
  Nim::GWEvent event = Event(7, "2026-12-12T08:00:00", 60,
                             {Group(false, {Item(7), Item(0, "ghost", true), Item(7)}), Group(false, {Item(8)})},
                             "100% nightly");
  auto scheduler = MakeRunning();
  ASSERT_TRUE(scheduler->addEvent(event));
  const Nim::GWEvent done =
      WaitForEvent(*scheduler, 7, [](const Nim::GWEvent& e) { return e.enabled && e.lastRun.in()[0] != 0; });
  EXPECT_STREQ(done.groups[0].items[0].lastResultMsg.in(), "Completed:  ");
  EXPECT_STREQ(done.groups[0].items[1].lastResultMsg.in(), "FAILURE: Critical Failure");
  EXPECT_STREQ(done.groups[0].items[2].lastResultMsg.in(), "");
  EXPECT_STREQ(done.groups[1].items[0].lastResultMsg.in(), "");
  // A run that ended early is rescheduled like a good one, so the event tries again at 11:00.
  EXPECT_EQ(done.dateTime.in(), Client("2026-12-12T11:00:00"));
  EXPECT_EQ(Logged("Critical failure of sync item: termination of event."), 1);
  int resultLines = 0;
  for (const auto& line : LogLines::Get().Lines()) {
    if (line.second.rfind("SCHEDULER ITEM RESULTS: ", 0) != 0) continue;
    ++resultLines;
    EXPECT_THAT(line.second, HasSubstr("of Event 7 (100% nightly)"));
  }
  // Two of the four items were processed, the first and the failed one, and each writes one result
  // line.
  EXPECT_EQ(resultLines, 2);
  EXPECT_THAT(Rows("SELECT DateTimeStr, Enabled FROM GWEvents"),
              ElementsAre(ElementsAre(Stored("2026-12-12T11:00:00"), "1")));

  ASSERT_TRUE(smtp_.WaitForMessages(1, 20s));
  // Leaves time for a second mail to arrive, so that the count of one below means something.
  std::this_thread::sleep_for(200ms);
  const auto messages = smtp_.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_THAT(messages[0].rcptTo, ElementsAre("ops@example.org"));
  EXPECT_THAT(messages[0].data, HasSubstr("Event id: 7 100% nightly"));
  EXPECT_THAT(messages[0].data, HasSubstr("result: FAILURE: Critical Failure"));
}

TEST_F(SchedulerRunTest, AnAsynchronousGroupRunsAtMostSixtyItems) {
  std::vector<Nim::GWEventItem> items(61, Item(7));
  // A marker on the 61st item. Had the item run, its result would have replaced this text.
  items[60].lastResultMsg = "earlier";
  auto scheduler = MakeRunning();
  ASSERT_TRUE(scheduler->addEvent(Event(1, "2026-12-12T08:00:00", 60, {Group(true, items)})));
  const Nim::GWEvent done =
      WaitForEvent(*scheduler, 1, [](const Nim::GWEvent& e) { return e.enabled && e.lastRun.in()[0] != 0; });
  for (CORBA::ULong i = 0; i < 60; ++i) EXPECT_STREQ(done.groups[0].items[i].lastResultMsg.in(), "Completed:  ") << i;
  EXPECT_STREQ(done.groups[0].items[60].lastResultMsg.in(), "earlier");
}

TEST_F(SchedulerRunTest, AnAsynchronousGroupThatTimesOutIsRescheduledWithoutAMail) {
  SchedulerSettings settings = RunSettings();
  // Much shorter than the time the gate stays closed, so both Synchronize calls are sure to
  // outlast the wait.
  settings.itemWait = 100ms;
  device_.Hold();
  auto scheduler = Make(settings);
  ASSERT_TRUE(scheduler->addEvent(Event(
      1, "2026-12-12T08:00:00", 60, {Group(true, {Item(2, "pbx", true), Item(2, "mail", true)}), Group(false, {Item(3)})})));
  const Nim::GWEvent done =
      WaitForEvent(*scheduler, 1, [](const Nim::GWEvent& e) { return e.enabled && e.lastRun.in()[0] != 0; });
  // The time-out is noted on the event as a whole, since its items had not yet delivered results
  // of their own.
  EXPECT_STREQ(done.lastResultMsg.in(), "FAILURE: Timed-out.");
  EXPECT_EQ(done.dateTime.in(), Client("2026-12-12T11:00:00"));
  // The run is over and rescheduled while both item threads are still waiting in the device
  // manager; the run leaves them behind and does not end them.
  EXPECT_EQ(ItemThreadsRunning(), 2);
  device_.Release();
  ASSERT_TRUE(Eventually([] { return ItemThreadsRunning() == 0; }));
  // The group after the one that timed out is not started, so its RunDS must not appear even after
  // the held calls have finished.
  EXPECT_EQ(Count(::testing::PrintToString(device_.calls()), "RunDS"), 0);
  // Both items are critical, but a time-out is not treated as a critical failure: it logs no such
  // line and sends no report.
  EXPECT_EQ(Logged("Critical failure of sync item: termination of event."), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(smtp_.Connections(), 0);
}

TEST_F(SchedulerRunTest, DestroyingTheServantDuringARunEndsCleanly) {
  device_.Hold();
  auto scheduler = MakeRunning();
  ASSERT_TRUE(scheduler->addEvent(Event(1, "2026-12-12T08:00:00", 60, {Group(false, {Item(2, "pbx", true), Item(3)})})));
  ASSERT_TRUE(device_.WaitHeld(1));
  // The gate is still closed here and opens only in the fixture's destructor, so destroying the
  // scheduler must not wait for the held item without a bound.
  scheduler.reset();
  EXPECT_EQ(Logged("Terminating GWEvent processing loop."), 1);
  // The stopped run wrote nothing: a restart finds the event due as before.
  EXPECT_THAT(Rows("SELECT DateTimeStr, Enabled FROM GWEvents"),
              ElementsAre(ElementsAre(Stored("2026-12-12T08:00:00"), "1")));
}

TEST_F(SchedulerRunTest, AnEventRemovedDuringItsRunStaysRemoved) {
  device_.Hold();
  auto scheduler = MakeRunning();
  ASSERT_TRUE(scheduler->addEvent(Event(1, "2026-12-12T08:00:00", 60, {Group(false, {Item(2, "pbx")})})));
  // Makes sure that the removal below meets a run in progress and not one that has yet to start.
  ASSERT_TRUE(device_.WaitHeld(1));
  EXPECT_TRUE(scheduler->removeEvent(Event(1, "")));
  device_.Release();
  ASSERT_TRUE(Eventually([] { return ItemThreadsRunning() == 0; }));
  scheduler.reset();  // waits for the run to end
  // When the run ends it would normally write the next due time. For a removed event that must not
  // bring the row back.
  EXPECT_TRUE(AllRows().empty());
  EXPECT_TRUE(List(*Make()).empty());
}

// An interval that earlier versions stored unchecked: the run moves the event
// on without overflowing, and the service runs on.
TEST_F(SchedulerRunTest, AStoredIntervalOfAnySizeMovesTheEventOnWithoutOverflow) {
  db_->Execute("INSERT INTO GWEvents(EventID,DateTimeStr,IncrementInterval,Enabled) "
               "VALUES(1,'2026-12-12T08:00:00',2147483647,1)");
  auto scheduler = MakeRunning();
  const Nim::GWEvent done =
      WaitForEvent(*scheduler, 1, [](const Nim::GWEvent& e) { return e.enabled && e.lastRun.in()[0] != 0; });
  // The due time is taken from the client text, which also shows that a date some four thousand
  // years ahead can be written and read.
  const auto due = ParseEventDate(done.dateTime.in());
  ASSERT_TRUE(due) << done.dateTime.in();
  // The clock is about two hours past the due time, well within the first interval, so exactly one
  // interval has been added.
  EXPECT_EQ(static_cast<long long>(*due) - At("2026-12-12T08:00:00"), 2147483647LL * 60);
}

// Removed while it runs, an event stays removed whatever way its run ends.
TEST_F(SchedulerRunTest, AnEventRemovedDuringItsRunLeavesNoRowWhateverTheRunEnds) {
  // Together with the test above, these cases cover the ways a run writes to the tables at its
  // end: rescheduling after a critical failure, retiring a one-shot event, and both at once.
  struct Case {
    const char* what;
    CORBA::Long interval;
    bool critical;
  } cases[] = {{"a critical failure", 60, true}, {"a one-shot event", 0, false}, {"a one-shot critical failure", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    device_.Hold();
    // Refusing the synchronisation makes the critical item fail once the gate opens.
    device_.answer = !c.critical;
    {
      auto scheduler = MakeRunning();
      ASSERT_TRUE(scheduler->addEvent(Event(1, "2026-12-12T08:00:00", c.interval, {Group(false, {Item(2, "pbx", true)})})));
      ASSERT_TRUE(device_.WaitHeld(1));
      EXPECT_TRUE(scheduler->removeEvent(Event(1, "")));
      device_.Release();
      ASSERT_TRUE(Eventually([] { return ItemThreadsRunning() == 0; }));
      // The tables are looked at only after this, since a late write by the run would otherwise go
      // unnoticed.
      ASSERT_TRUE(scheduler->Stop(5s));  // the run has ended
    }
    EXPECT_TRUE(AllRows().empty());
    // This scheduler is made with the store settings, whose first pass is an hour away, so it only
    // loads.
    EXPECT_TRUE(List(*Make()).empty());
  }
  device_.answer = true;
}

// An edit saved while the event runs starts no second run beside it; the
// edit stands, and its own run follows the first.
TEST_F(SchedulerRunTest, OneRunOfAnEventAtATimeAndAnEditDuringItStands) {
  device_.Hold();
  auto scheduler = MakeRunning();
  ASSERT_TRUE(scheduler->addEvent(Event(1, "2026-12-12T08:00:00", 60, {Group(false, {Item(2, "pbx")})})));
  ASSERT_TRUE(device_.WaitHeld(1));
  // The new date is also before 10:17, so the edit is due at once and only the run in progress
  // keeps it back.
  Nim::GWEvent edited = Event(1, "2026-12-12T09:00:00", 60, {Group(false, {Item(2, "pbx")})}, "edited");
  ASSERT_TRUE(scheduler->addEvent(edited));
  // Starting the event by hand is refused for the same reason, instead of being queued.
  EXPECT_FALSE(scheduler->runEvent(1));
  std::this_thread::sleep_for(200ms);  // several passes find the edit due
  // A second run would have entered Synchronize beside the held one and raised this to 2.
  EXPECT_EQ(device_.MostHeld(), 1);
  device_.Release();
  // The edited event runs next, alone, and is rescheduled from its own date.
  ASSERT_TRUE(Eventually([&] { return Count(::testing::PrintToString(device_.calls()), "Synchronize pbx") == 2; }));
  const Nim::GWEvent done = WaitForEvent(*scheduler, 1, [](const Nim::GWEvent& e) { return e.enabled; });
  EXPECT_STREQ(done.eventName.in(), "edited");
  // Counted in hours from 09:00, the first time not before 10:17 is 11:00.
  EXPECT_EQ(done.dateTime.in(), Client("2026-12-12T11:00:00"));
  EXPECT_EQ(device_.MostHeld(), 1);
  EXPECT_THAT(Rows("SELECT EventName FROM GWEvents"), ElementsAre(ElementsAre("edited")));
}

// Stop waits for the item threads, which keep the servants they call alive.
TEST_F(SchedulerRunTest, StopWaitsForItemThreadsThatHoldTheirManagers) {
  device_.Hold();
  auto scheduler = MakeRunning();
  // The count before the run is the base for the comparison, so it does not matter how many
  // references the scheduler itself holds.
  const CORBA::ULong counted = device_._refcount_value();
  ASSERT_TRUE(scheduler->addEvent(Event(1, "2026-12-12T08:00:00", 60, {Group(true, {Item(2, "pbx")})})));
  ASSERT_TRUE(device_.WaitHeld(1));
  // The one item thread has added a reference of its own, which keeps the servant alive even if
  // the other holders let go.
  EXPECT_EQ(device_._refcount_value(), counted + 1);
  // The wait is bounded: with the gate closed, Stop answers false after 100 ms, and it may be
  // called again later.
  EXPECT_FALSE(scheduler->Stop(100ms));
  EXPECT_EQ(ItemThreadsRunning(), 1);
  device_.Release();
  EXPECT_TRUE(scheduler->Stop(20s));
  // The servants were let go before Stop heard of the thread's end.
  EXPECT_EQ(device_._refcount_value(), counted);
  EXPECT_TRUE(Eventually([] { return ItemThreadsRunning() == 0; }));
}

TEST_F(SchedulerRunTest, ManualRunsStartAtOnceAndTheLoopStopsWithinOnePass) {
  SchedulerSettings settings = RunSettings();
  // With an hour between passes, a run that had to wait for the loop would miss the 20 seconds
  // allowed below.
  settings.passInterval = 1h;
  auto scheduler = Make(settings);
  // The date lies in the future and the event is disabled, so the loop would not start it; the run
  // can only come from runEvent.
  Nim::GWEvent event = Event(3, "2027-01-01T08:00:00", 60, {Group(false, {Item(7)})});
  event.enabled = false;
  ASSERT_TRUE(scheduler->addEvent(event));
  ASSERT_TRUE(scheduler->runEvent(3));
  // A disabled repeating event is enabled again by its run.
  const Nim::GWEvent done = WaitForEvent(*scheduler, 3, [](const Nim::GWEvent& e) { return e.enabled; });
  // The date was not yet reached, so the run leaves it where it was and adds no interval.
  EXPECT_EQ(done.dateTime.in(), Client("2027-01-01T08:00:00"));
  const auto start = std::chrono::steady_clock::now();
  scheduler.reset();
  // The loop is in its hour-long wait at this moment, so ending this quickly shows that the wait
  // is interrupted.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(Logged("Terminating GWEvent processing loop."), 1);
}

TEST_F(SchedulerRunTest, ARunnerThatIsNotReadyFailsItsItemsAndACriticalOneEndsTheRun) {
  SchedulerSettings settings = RunSettings();
  // The factory replaces the runner for every item, whichever thread or group it runs in.
  settings.makeRunner = [](const SchedulerBindings& b) { return std::make_unique<NotReadyRunner>(b); };
  auto scheduler = Make(settings);
  Nim::GWEvent event = Event(1, "2026-12-12T08:00:00", 60,
                             {Group(true, {Item(7), Item(7)}), Group(false, {Item(7, "x", true)}), Group(false, {Item(7)})});
  event.reportToName = "";  // no report to mail
  ASSERT_TRUE(scheduler->addEvent(event));
  const Nim::GWEvent done =
      WaitForEvent(*scheduler, 1, [](const Nim::GWEvent& e) { return e.enabled && e.lastRun.in()[0] != 0; });
  // Failures of items that are not critical let the run go on.
  EXPECT_STREQ(done.groups[0].items[1].lastResultMsg.in(), "FAILURE: EventRunner not ready.");
  EXPECT_STREQ(done.groups[1].items[0].lastResultMsg.in(), "FAILURE: EventRunner not ready.");
  // The critical item in the second group ended the run, so this item has no result at all.
  EXPECT_STREQ(done.groups[2].items[0].lastResultMsg.in(), "");
  // Two failures from the first group and one from the second; the last item is not reached.
  EXPECT_EQ(Logged("ItemProcessor FAILURE: EventRunner not ready."), 3);
  EXPECT_EQ(Logged("Critical failure of sync item: termination of event."), 1);
  std::this_thread::sleep_for(200ms);
  // A critical failure normally sends a report, but with an empty address not even a connection to
  // the mail server is opened.
  EXPECT_EQ(smtp_.Connections(), 0);
}

TEST(ReportEventTest, TheReportHoldsTheEventAndItsDump) {
  Nim::GWEvent event = Event(12, "2026-12-12T08:00:00", 60, {Group(true, {Item(1, "pbx", true)}, 1)}, "nightly");
  event.groups[0].items[0].lastResultMsg = "FAILURE: Critical Failure";
  MailJob job;
  ReportEvent(job, event);
  EXPECT_EQ(job.address, "ops@example.org");
  // The job's name is left empty although the event has one; the event's name appears in the text.
  EXPECT_EQ(job.name, "");
  // The whole text is compared, so a change in the wording, the tabs or the lengths of the two
  // dashed lines, 61 and 66, has to be made here too. The dump prints action code 1 by its name,
  // Attach.
  EXPECT_EQ(job.text, "GWMessageEvent notification.\nEvent id: 12 nightly\nthe nightly run\n\n"
                      "Please review GWMessageEvent log for failure item details.\n\n\n" +
                          std::string(61, '-') +
                          "\nevent: nightly\ninterval: 60\ngroup count: 1\ngroup id: 1\ngroup type: Asynch\n"
                          "item count: 1\n\n\taction: Attach\n\tcritical: Critical\n\tdevice: pbx\n\tclass: DSM\n"
                          "\tresult: FAILURE: Critical Failure\n" +
                          std::string(66, '-') + "\n");
}

}  // namespace
}  // namespace nim::admin

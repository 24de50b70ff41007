// The main view's model against scripted managers served through the ORB:
// state texts and images, the active engine, polls, failures, poll rules.
#include <gtest/gtest.h>

#include <stdexcept>

#include "client_view_model.h"
#include "exception_id.h"
#include "recording_prompt.h"
#include "scripted_admin.h"
#include "support/temp_dir.h"

namespace nim::varnel {
namespace {

using testing::MakeDSM;
using testing::MakeSE;

// A timer that never fires: the tests call OnTimer themselves and read here what the model asked
// for. A kill leaves the interval as it was, so only the running flag tells that the timer is
// stopped.
class RecordingTimer : public ViewTimer {
 public:
  void SetTimer(int ms) override {
    running = true;
    interval = ms;
    events.push_back(ms);
  }
  void KillTimer() override {
    running = false;
    events.push_back(0);
  }
  bool running = false;
  int interval = 0;
  std::vector<int> events;  // intervals set, 0 for a kill
};

// Engines and DSMs are defined out of order, so a sorted list proves that the model sorts. SE1
// alone is active, and Mid is absent from the active DSMs, which makes it the one that reads
// "Offline" after a listing.
class ViewModelTest : public ::testing::Test {
 protected:
  ViewModelTest() : model_(admin_.Services(), prompt_, timer_) {
    admin_.config->definedSE = {MakeSE("SE2", "hostB", "c2"), MakeSE("SE1", "hostA", "c1")};
    admin_.device->activeSE = {"SE1"};
    admin_.config->definedDS = {MakeDSM("Zeta", 0, "PBX", "z", "third"), MakeDSM("Alpha", 0, "VM", "a", "first"),
                                MakeDSM("Mid", 0, "UM", "m", "second")};
    admin_.device->activeDS = {{"Zeta", Nim::detached}, {"Alpha", Nim::running}};
  }
  // One text per row in list order, as name=status/image, for example "Alpha=Running/3", so that a
  // single comparison covers order, status and image.
  std::vector<std::string> Statuses() {
    std::vector<std::string> out;
    for (const DSMRow& r : model_.DSMRows()) out.push_back(r.name + "=" + r.status + "/" + std::to_string(r.image));
    return out;
  }

  // Declared ahead of the model, which is constructed from all three: members are initialised in
  // the order of their declaration.
  testing::ServedAdmin admin_;
  testing::RecordingPrompt prompt_;
  RecordingTimer timer_;
  ClientViewModel model_;
};

TEST(DSMStateLook, TextsAndImagesOfEveryState) {
  struct Case {
    int32_t state;
    const char* text;
    int image;
  } cases[] = {{Nim::null, "Offline", 0},        {Nim::detached, "Detached", 1},   {Nim::ready, "Ready", 1},
               {Nim::synchronizing, "Synching", 1}, {Nim::running, "Running", 3},     {Nim::paused, "Paused", 1},
               {Nim::deviceError, "Dev Error", 2}, {Nim::routerError, "Rtr Error", 2}, {Nim::invalid, "Invalid", 2},
               {Nim::busy, "Busy", 1},              {10, "???", 0},                    {-1, "???", 0},
               {42, "???", 0},                      {kStateUnknown, "Unknown", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(DSMStateText(c.state), c.text) << c.state;
    EXPECT_EQ(DSMStateImage(c.state), c.image) << c.state;
  }
}

// SE1 is defined second but sorts to row 0, so the active row must be its place in the sorted
// list, not in the definitions.
TEST_F(ViewModelTest, LoadsEnginesAndDSMsSortedWithTheirStates) {
  model_.LoadSEList();
  const auto se = model_.SERows();
  ASSERT_EQ(se.size(), 2u);
  EXPECT_EQ(se[0].name, "SE1");
  EXPECT_EQ(se[0].host, "hostA");
  EXPECT_EQ(se[0].configuration, "c1");
  EXPECT_EQ(se[0].status, "Active");
  EXPECT_EQ(se[0].image, 3);
  EXPECT_EQ(se[1].status, "Offline");
  EXPECT_EQ(se[1].image, 0);
  EXPECT_EQ(model_.activeSERow(), 0);
  EXPECT_EQ(model_.activeSEName(), "SE1");

  // The cache is loaded before the states, since the states are recorded on its entries.
  model_.LoadDSMCache();
  model_.LoadActiveDSMStates();
  // The wire carries only the ten states; a callback record may hold any value.
  model_.SetCachedState("Mid", 42);
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"Alpha=Running/3", "Mid=???" "/0", "Zeta=Detached/1"}));
  Nim::DSInfo mid;
  int32_t recorded = 0;
  ASSERT_TRUE(model_.FindCached("Mid", &mid, &recorded));
  EXPECT_EQ(recorded, 42);
  EXPECT_EQ(mid.state, Nim::null) << "the copy for a call holds no value outside the enumeration";
  const auto rows = model_.DSMRows();
  // Row 0 is Alpha, defined second; its type, configuration and comment must have moved with its
  // name when the list was sorted.
  EXPECT_EQ(rows[0].type, "VM");
  EXPECT_EQ(rows[0].configuration, "a");
  EXPECT_EQ(rows[0].comment, "first");
  EXPECT_TRUE(prompt_.asked.empty());
}

// The status shown and the recorded active engine are separate: an empty active list turns both
// rows "Offline", yet the record stays at row 0, "SE1".
TEST_F(ViewModelTest, NoActiveEngineKeepsTheRecordedOneWhileRowsGoOffline) {
  model_.LoadSEList();
  admin_.device->activeSE.clear();
  model_.UpdateSEStatus();
  for (const SERow& r : model_.SERows()) EXPECT_EQ(r.status, "Offline");
  EXPECT_EQ(model_.activeSERow(), 0);
  EXPECT_EQ(model_.activeSEName(), "SE1");
  // Names compare by their bytes: "se1" is no engine's name.
  admin_.device->activeSE = {"se1"};
  model_.UpdateSEStatus();
  EXPECT_EQ(model_.SERows()[0].status, "Offline");
}

TEST_F(ViewModelTest, PollMarksMissingDSMsOfflineAndAFailedPollKeepsStates) {
  // Without a cache the poll reports failure before it reaches the service, as the call count of 0
  // shows.
  EXPECT_FALSE(model_.PollDSMStates()) << "no cache yet";
  EXPECT_EQ(admin_.device->pollCalls, 0);
  model_.LoadDSMCache();
  model_.LoadActiveDSMStates();
  // "Unknown" is here the name of a DSM that is not in the cache, and it must not add a row. Zeta
  // is left out of the answer, so it goes from "Detached" to "Offline".
  admin_.device->polled = {{"Alpha", Nim::paused}, {"Mid", Nim::ready}, {"Unknown", Nim::running}};
  EXPECT_TRUE(model_.PollDSMStates());
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"Alpha=Paused/1", "Mid=Ready/1", "Zeta=Offline/0"}));

  admin_.device->pollFault = nim::test::FakeFault::kCommFailure;
  EXPECT_FALSE(model_.PollDSMStates());
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"Alpha=Paused/1", "Mid=Ready/1", "Zeta=Offline/0"}));
  EXPECT_TRUE(prompt_.asked.empty()) << "a failed poll shows nothing";
}

TEST_F(ViewModelTest, CachedStateGoesToTheFirstEntryOfTheExactName) {
  // A second Alpha of another type, to show which of two equal names is meant. The first one takes
  // the state and is the one found, as its type "VM" proves; the second stays "Unknown".
  admin_.config->definedDS.push_back(MakeDSM("Alpha", Nim::null, "dup"));
  model_.LoadDSMCache();
  model_.SetCachedState("Alpha", Nim::busy);
  // Neither a name in other letter case nor one that is not in the cache changes or adds an entry.
  model_.SetCachedState("alpha", Nim::invalid);
  model_.SetCachedState("Nobody", Nim::running);
  Nim::DSInfo found;
  ASSERT_TRUE(model_.FindCached("Alpha", &found));
  EXPECT_EQ(found.state, Nim::busy);
  EXPECT_STREQ(found.dsmType.typeName.in(), "VM");
  EXPECT_FALSE(model_.FindCached("alpha", &found));
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"Alpha=Busy/1", "Alpha=Unknown/0", "Mid=Unknown/0",
                                                  "Zeta=Unknown/0"}));
}

// A loaded list says nothing of what its DSMs do: each row reads "Unknown"
// until the device manager answers for it. A listing that fails leaves them
// so (never "Offline" for a DSM nobody asked); one that answers gives the
// listed states, "Busy" (not known now) among them, and "Offline" to the
// DSMs it leaves out.
TEST_F(ViewModelTest, StatesAreNotKnownUntilTheDeviceManagerAnswersForThem) {
  ASSERT_TRUE(model_.LoadDSMCache());
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"Alpha=Unknown/0", "Mid=Unknown/0", "Zeta=Unknown/0"}));
  // Only the listing of active DSMs fails; the definitions are already cached. The failure must
  // show one box and leave the three rows unknown.
  admin_.device->listActiveDSFault = nim::test::FakeFault::kCommFailure;
  model_.LoadActiveDSMStates();
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_EQ(prompt_.asked[0].text, "the service stopped");
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"Alpha=Unknown/0", "Mid=Unknown/0", "Zeta=Unknown/0"}));
  Nim::DSInfo alpha;
  int32_t recorded = 0;
  ASSERT_TRUE(model_.FindCached("Alpha", &alpha, &recorded));
  EXPECT_EQ(recorded, kStateUnknown);

  admin_.device->listActiveDSFault = nim::test::FakeFault::kNone;
  // Mid is left out of the answer and so becomes "Offline", while Zeta is listed as busy and keeps
  // that state.
  admin_.device->activeDS = {{"Alpha", Nim::running}, {"Zeta", Nim::busy}};
  model_.LoadActiveDSMStates();
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"Alpha=Running/3", "Mid=Offline/0", "Zeta=Busy/1"}));

  // A poll that fails keeps what the listing said; one that answers is
  // applied the same way.
  admin_.device->pollFault = nim::test::FakeFault::kTimeout;
  EXPECT_FALSE(model_.PollDSMStates());
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"Alpha=Running/3", "Mid=Offline/0", "Zeta=Busy/1"}));
  admin_.device->pollFault = nim::test::FakeFault::kNone;
  // The answer replaces the earlier states as a whole: only Mid is named, so Alpha and Zeta both
  // turn "Offline".
  admin_.device->polled = {{"Mid", Nim::busy}};
  EXPECT_TRUE(model_.PollDSMStates());
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"Alpha=Offline/0", "Mid=Busy/1", "Zeta=Offline/0"}));
}

// A new document (File, Restart) whose engine load is given up or fails
// keeps the engines loaded before, reading "Unknown", with the page's
// "Not loaded" note; the next load that answers makes the list current.
TEST_F(ViewModelTest, EnginesStayNotLoadedUntilALoadAnswers) {
  EXPECT_FALSE(model_.SEListCurrent());
  // The first argument says whether the list is current, the second whether rows of an earlier
  // load are shown. The second only changes the wording of the note; a current list has an empty
  // one.
  EXPECT_EQ(SELoadNote(false, false),
            "Not loaded: the list shows none of the defined engines. Refresh on the DataStore Managers page, or "
            "File, Restart, loads them again.");
  model_.LoadSEList();
  EXPECT_TRUE(model_.SEListCurrent());
  EXPECT_EQ(SELoadNote(true, true), "");
  // After Reset the list is not current although its rows are still there, so the failing load
  // that follows has something to keep.
  model_.Reset();
  EXPECT_FALSE(model_.SEListCurrent());
  admin_.config->listDefinedSEFault = nim::test::FakeFault::kTransient;
  model_.LoadSEList();
  const std::vector<SERow> kept = model_.SERows();
  ASSERT_EQ(kept.size(), 2u);
  for (const SERow& row : kept) {
    EXPECT_EQ(row.status, kSEUnknown) << row.name;
    EXPECT_EQ(row.image, 0) << row.name;
  }
  EXPECT_FALSE(model_.SEListCurrent());
  EXPECT_EQ(SELoadNote(false, true),
            "Not loaded: the engines listed are those loaded before. Refresh on the DataStore Managers page, or "
            "File, Restart, loads them again.");
  admin_.config->listDefinedSEFault = nim::test::FakeFault::kNone;
  model_.LoadSEList();
  EXPECT_TRUE(model_.SEListCurrent());
  EXPECT_EQ(model_.SERows()[0].status, kSEActive);
  EXPECT_EQ(DSMLoadNote(false, true), "Not loaded: the DSMs listed are those loaded before. Refresh loads them again.");
  EXPECT_EQ(DSMLoadNote(true, true), "");
  // The engines' states not read: "Unknown", not "Offline"; the record of
  // the active engine stays.
  admin_.device->listActiveSEFault = nim::test::FakeFault::kCommFailure;
  // The definitions stay loaded here and only the question for the active engines fails, so the
  // rows lose their status but not their place.
  model_.UpdateSEStatus();
  for (const SERow& row : model_.SERows()) EXPECT_EQ(row.status, kSEUnknown) << row.name;
  EXPECT_EQ(model_.activeSEName(), "SE1");
}

// Goes through the kinds of failure in turn: a CORBA failure on each list, an exception foreign to
// CORBA, and nil managers. Each shows one box, and rows loaded before the failure survive it.
TEST_F(ViewModelTest, FailuresShowTheRepositoryIdOrUnknownAndKeepWhatWasLoaded) {
  model_.LoadSEList();
  admin_.config->listDefinedSEFault = nim::test::FakeFault::kCommFailure;
  model_.LoadSEList();
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_EQ(prompt_.asked[0].text, "the service stopped");
  EXPECT_EQ(prompt_.asked[0].icon, PromptIcon::kWarning);

  ASSERT_TRUE(model_.LoadDSMCache());
  model_.LoadActiveDSMStates();
  EXPECT_TRUE(model_.CacheCurrent());
  // Another fault than above, to show that the box's text depends on the kind of failure: a
  // transient one says that the service was not reached.
  admin_.config->listDefinedDSFault = nim::test::FakeFault::kTransient;
  EXPECT_FALSE(model_.LoadDSMCache());
  ASSERT_EQ(prompt_.asked.size(), 2u);
  EXPECT_EQ(prompt_.asked[1].text, kServiceNotReachedText);
  // The DSMs loaded before stay for the commands, their states not known
  // and the list not current, until a load succeeds.
  EXPECT_TRUE(model_.HasCache());
  EXPECT_FALSE(model_.CacheCurrent());
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"Alpha=Unknown/0", "Mid=Unknown/0", "Zeta=Unknown/0"}));
  Nim::DSInfo kept;
  EXPECT_TRUE(model_.FindCached("Alpha", &kept));
  admin_.config->listDefinedDSFault = nim::test::FakeFault::kNone;
  ASSERT_TRUE(model_.LoadDSMCache());
  model_.LoadActiveDSMStates();
  EXPECT_TRUE(model_.CacheCurrent());
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"Alpha=Running/3", "Mid=Offline/0", "Zeta=Detached/1"}));
  // A new document keeps the rows, not current, until its own load.
  model_.Reset();
  EXPECT_FALSE(model_.CacheCurrent());
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"Alpha=Unknown/0", "Mid=Unknown/0", "Zeta=Unknown/0"}));
  prompt_.asked.resize(2);

  // A failure that is no CORBA exception.
  testing::RecordingPrompt prompt;
  RecordingTimer timer;
  // The device manager's getter throws while the configuration manager still answers, so the
  // engines load and the failure comes only when their states are asked for.
  ClientViewModel broken({[]() -> Nim::DeviceMgr_ptr { throw std::runtime_error("gone"); },
                          [this] { return admin_.configRef.in(); }},
                         prompt, timer);
  // This model shares the fixture's configuration manager, whose fault is still set from above.
  // Left in place, it would make the definitions fail too and no rows would load.
  admin_.config->listDefinedSEFault = nim::test::FakeFault::kNone;
  broken.LoadSEList();
  ASSERT_EQ(prompt.asked.size(), 1u);
  EXPECT_EQ(prompt.asked[0].text, "Unknown Exception!");
  EXPECT_EQ(prompt.asked[0].caption, "Error!");
  EXPECT_EQ(prompt.asked[0].icon, PromptIcon::kWarning);
  EXPECT_EQ(broken.SERows().size(), 2u) << "rows loaded before the failure stay";
  EXPECT_FALSE(broken.PollDSMStates());

  // No manager at all fails like a call to a dead object.
  testing::RecordingPrompt nilPrompt;
  ClientViewModel nil({[] { return Nim::DeviceMgr::_nil(); }, [] { return Nim::ConfigMgr::_nil(); }}, nilPrompt,
                      timer);
  nil.LoadSEList();
  ASSERT_EQ(nilPrompt.asked.size(), 1u);
  // A nil reference is reported as INV_OBJREF, and the box shows that exception's repository id.
  EXPECT_EQ(nilPrompt.asked[0].text, "IDL:omg.org/CORBA/INV_OBJREF:1.0");
}

TEST_F(ViewModelTest, PollIntervalRules) {
  // Text without a leading number counts as too small, just as "5" and "-40" do, and is replaced
  // by 30; 30 itself passes without a warning. "45s" counts as 45 and gives 45 * 1000 = 45000 ms.
  // The huge number is held at 86400000 ms, which is 24 * 60 * 60 * 1000 or one day, while the
  // edit keeps what was typed.
  struct Case {
    const char* typed;
    bool warned;
    const char* edit;
    int interval;
  } cases[] = {{"abc", true, "30", 30000}, {"5", true, "30", 30000},   {"", true, "30", 30000},
               {"-40", true, "30", 30000}, {"30", false, "30", 30000}, {"45s", false, "45s", 45000},
               {"99999999999999", false, "99999999999999", 86400000}};
  for (const Case& c : cases) {
    testing::RecordingPrompt prompt;
    RecordingTimer timer;
    // A fresh model for each case, because OnPollStatus switches polling over: on a shared one the
    // second case would turn it off.
    ClientViewModel model(admin_.Services(), prompt, timer);
    // Passed in as typed and read back after the call, since the model writes the corrected
    // interval into it.
    std::string edit = c.typed;
    model.OnPollStatus(&edit);
    EXPECT_TRUE(model.polling());
    EXPECT_EQ(edit, c.edit) << c.typed;
    EXPECT_EQ(timer.interval, c.interval) << c.typed;
    EXPECT_EQ(timer.events.front(), 0) << "the timer is killed before it is set again";
    // Stops the test on a wrong count, so that the first box is not read when there is none.
    ASSERT_EQ(prompt.asked.size(), c.warned ? 1u : 0u) << c.typed;
    if (c.warned) {
      EXPECT_EQ(prompt.asked[0].text, "Polling interval cannot be less than 30 seconds!");
      EXPECT_EQ(prompt.asked[0].caption, "Warning!");
      EXPECT_EQ(model.pollInterval(), "30");
    }
  }
}

TEST_F(ViewModelTest, TicksPollOnlyWhilePollingAndKeepTheirInterval) {
  model_.LoadDSMCache();
  // Sets the timer to the default of 30 seconds although polling is off; the ticks then come to
  // nothing in OnTimer.
  model_.StartTimer();
  EXPECT_EQ(timer_.interval, 30000);
  EXPECT_FALSE(model_.OnTimer()) << "ticks do nothing before polling is on";
  EXPECT_EQ(admin_.device->pollCalls, 0);

  // Too small, so the first call warns and changes the edit to "30". The two later calls pass that
  // "30" and do not warn, which is why one box is expected at the end.
  std::string edit = "5";
  model_.OnPollStatus(&edit);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(model_.OnTimer());
    EXPECT_EQ(timer_.interval, 30000);
    EXPECT_TRUE(timer_.running);
  }
  // Three ticks make three polls: the call that turned polling on did not poll by itself.
  EXPECT_EQ(admin_.device->pollCalls, 3);

  // Unchecking stops the polls at once; the timer itself keeps ticking.
  model_.OnPollStatus(&edit);
  EXPECT_FALSE(model_.polling());
  EXPECT_TRUE(timer_.running);
  EXPECT_FALSE(model_.OnTimer());
  EXPECT_EQ(admin_.device->pollCalls, 3);

  // The service unreachable: a tick shows nothing, changes no state, and
  // polling goes on at the same interval.
  model_.OnPollStatus(&edit);
  admin_.device->activeDS = {{"Alpha", Nim::running}};
  // Gives the rows real states (Alpha running, the others offline), so that a failed poll which
  // reset them would be noticed.
  model_.LoadActiveDSMStates();
  admin_.device->pollFault = nim::test::FakeFault::kTransient;
  const auto before = Statuses();
  // True although the poll fails: the result of a tick says that polling is on, not that the
  // service answered.
  EXPECT_TRUE(model_.OnTimer());
  EXPECT_EQ(Statuses(), before);
  EXPECT_EQ(timer_.interval, 30000);
  EXPECT_TRUE(timer_.running);
  EXPECT_TRUE(prompt_.asked.size() == 1u) << "only the interval warning";
}

TEST(RowsOfNames, SelectionFollowsNamesAcrossARebuild) {
  // Builds rows that carry nothing but a name, as the names alone decide the selection.
  auto rows = [](std::vector<std::string> names) {
    std::vector<DSMRow> out;
    for (auto& n : names) out.push_back({n, "", "", "", "", 0});
    return out;
  };
  // "AA" stands ahead of "B" and shifts it to row 2, where the selection must follow it.
  EXPECT_EQ(RowsOfNames(rows({"A", "AA", "B", "C"}), {"B"}), std::vector<int>{2});
  // The rows come back in list order, whatever the order of the names.
  EXPECT_EQ(RowsOfNames(rows({"A", "B", "C"}), {"C", "A"}), (std::vector<int>{0, 2}));
  EXPECT_EQ(RowsOfNames(rows({"A", "C"}), {"B"}), std::vector<int>{}) << "a removed DSM leaves no selection";
  // Each name given takes one row: "A" once selects only the first of two equal rows, "A" twice
  // selects both.
  EXPECT_EQ(RowsOfNames(rows({"A", "A", "B"}), {"A"}), std::vector<int>{0});
  EXPECT_EQ(RowsOfNames(rows({"A", "A", "B"}), {"A", "A"}), (std::vector<int>{0, 1}));
}

TEST(SeqStrLines, CopiesTheLinesInOrderAfterWhatTheListHeld) {
  Nim::SeqStr seq;
  seq.length(3);
  seq[0] = "[section]";
  seq[1] = "key=value";
  seq[2] = "";
  CSeqStrLines lines(seq);
  std::list<std::string> out = {"kept"};
  // The list passed in is itself returned, and lines are appended to it; an empty line is kept as
  // an entry.
  EXPECT_EQ(&lines.GetLines(out), &out);
  EXPECT_EQ(out, (std::list<std::string>{"kept", "[section]", "key=value", ""}));
}

TEST(GetIniHostTest, HostOfTheInitialSectionOrNone) {
  nim::test::TempDir dir;
  EXPECT_EQ(GetIniHost(dir.File("varnel.ini")), "none") << "no file";
  // A host in another section does not count.
  EXPECT_EQ(GetIniHost(dir.Write("a.ini", "[other]\r\nhost=elsewhere\r\n")), "none");
  // Section and key match whatever their letter case.
  EXPECT_EQ(GetIniHost(dir.Write("b.ini", "[Initial]\nHOST=adminhost\n")), "adminhost");
  // 300 characters are cut to 255, the limit of kShortRead.
  EXPECT_EQ(GetIniHost(dir.Write("c.ini", "[initial]\nhost=" + std::string(300, 'h') + "\n")), std::string(255, 'h'));
}

}  // namespace
}  // namespace nim::varnel

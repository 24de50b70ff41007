/*
 * Drives CEventScheduleModel without any window, against an event configuration manager and a
 * scheduler served by the test, and a prompt that records what it is asked. The fixture fills both
 * servants, Open() builds and opens a model on them, and a test then selects nodes, edits the
 * fields and compares tree labels, prompts and the calls the scheduler received. Stored events,
 * DSMs and list faults must be set before Open(), because the model reads the lists there. The
 * recorded calls and prompts pile up until a test clears them, so many checks clear them just
 * before the step they measure.
 */
#include "event_schedule_model.h"
#include "exception_id.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

#include "admin/scheduler/event_date.h"
#include "recording_prompt.h"
#include "scheduler_fakes.h"
#include "support/temp_dir.h"

namespace nim::varnel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::AddGroup;
using testing::AddItem;
using testing::MakeEvent;

// The clock of the tests and one start on each side of it. With the clock fixed, the check for
// events in the past gives the same result on whatever day the tests run.
const char* const kNow = "2026-12-12T09:00:00";
const char* const kFuture = "2027-01-01T08:00:00";
const char* const kPast = "2026-12-01T08:00:00";

// The tree as text: one blank of indent for each level below the first, so a level 3 item gets
// two. Levels must start at 1, since level - 1 is the length of the indent.
std::vector<std::string> Labels(const CEventScheduleModel& model) {
  std::vector<std::string> labels;
  for (const EventTreeNode& node : model.nodes()) labels.push_back(std::string(node.level - 1, ' ') + node.label);
  return labels;
}

// Keeps the texts only, in the order asked. Captions and buttons are compared separately where
// they matter.
std::vector<std::string> Texts(const std::vector<testing::AskedPrompt>& asked) {
  std::vector<std::string> texts;
  for (const auto& prompt : asked) texts.push_back(prompt.text);
  return texts;
}

// The first node with exactly this label, without the indent of Labels(), or -1. Labels can
// repeat: the first group of two events is "1: (Synchronous)" in both, and the one higher in the
// tree is found.
int NodeLabelled(const CEventScheduleModel& model, const std::string& label) {
  for (size_t i = 0; i < model.nodes().size(); ++i)
    if (model.nodes()[i].label == label) return static_cast<int>(i);
  return -1;
}

class EventScheduleModelTest : public ::testing::Test {
 protected:
  EventScheduleModelTest() {
    // Of these four names the model offers D1 and WOLVIN_B. Pastrel and the empty name are there
    // to be left out, and D1 is added after WOLVIN_B to show that the order is not that of adding.
    config_.servant.AddDsm("WOLVIN_B", "B.ini");
    config_.servant.AddDsm("Pastrel", "P.ini");
    // The type keys are out of order and type3 is empty, so reading them by key must give user,
    // group, role.
    config_.servant.AddDsm("D1", "D1.ini",
                           {"[Main]", "x=1", "[_publish_]", "type2=group", "type1=user", "type3=", "type4=role"});
    config_.servant.AddDsm("", "none.ini");
    Nim::GWEvent nightly = MakeEvent(3, "Nightly", kFuture, 1440);
    // The items go in before the second group is added: the reference points into nightly's own
    // groups, and growing them may move their elements.
    Nim::GWGroup& group = AddGroup(nightly, 1);
    AddItem(group, 1, 2, "D1", "user");
    AddItem(group, 2, 3, "WOLVIN_B");
    AddGroup(nightly, 2, true);
    // Stores a copy, so nightly has to be complete by now.
    sched_.servant.events.push_back(nightly);
    sched_.servant.events.push_back(MakeEvent(5, "Weekly", kFuture, 10080));
  }

  // Call it after the servants are set up. Passing false hands the model a nil scheduler
  // reference. The ports capture the fixture, so a model must not be used after its test.
  std::unique_ptr<CEventScheduleModel> Open(bool withScheduler = true) {
    EventSchedulePorts ports;
    // Reads now_ at each call, so a test can move the clock while a model is open.
    ports.now = [this] { return now_; };
    ports.runRecurrence = [this](RecurrenceRequest& request) {
      // Keeps what the model handed over before the answer replaces the whole request. That
      // happens even when answerOk_ is false, so a cancelled dialog still leaves changed values
      // behind for the model to ignore.
      asked_ = request;
      request = answer_;
      return answerOk_;
    };
    ports.showLastRunInfo = [this](const std::string& run, const std::string& results) {
      lastRunInfo_.push_back(run + " | " + results);
    };
    auto model = std::make_unique<CEventScheduleModel>(
        config_.ref.in(), withScheduler ? sched_.ref.in() : Nim::GWScheduler::_nil(), prompt_, ports);
    model->Open();
    return model;
  }

  testing::ServedEventsConfigMgr config_;
  testing::ServedScheduler sched_;
  testing::RecordingPrompt prompt_;
  RecurrenceRequest asked_;
  RecurrenceRequest answer_;
  bool answerOk_ = true;
  // ParseEventDate gives an optional, dereferenced here unchecked: kNow must stay a text it can
  // read.
  std::time_t now_ = *nim::admin::ParseEventDate(kNow);
  std::vector<std::string> lastRunInfo_;
};

TEST_F(EventScheduleModelTest, OpeningListsTheEventsAsATreeAndShowsTheFirst) {
  auto model = Open();
  EXPECT_THAT(model->devices(), ElementsAre("D1", "WOLVIN_B"));
  EXPECT_EQ(model->deviceIndex(), 0);
  EXPECT_THAT(Labels(*model), ElementsAre("3: (Nightly)", " 1: (Synchronous)", "  1: [Sync] D1 (DSM)",
                                          "  2: [Run] WOLVIN_B (DSM)", " 2: (Asynchronous)", "5: (Weekly)"));
  // A parent is an index into nodes(): node 2 is the item on D1, node 1 its group.
  EXPECT_EQ(model->nodes()[2].parent, 1);
  EXPECT_EQ(model->selected(), 0);
  EXPECT_TRUE(model->states().event);
  EXPECT_FALSE(model->states().group);
  EXPECT_FALSE(model->states().item);
  EXPECT_EQ(model->fields().name, "Nightly");
  EXPECT_EQ(model->fields().dateTime, kFuture);
  EXPECT_EQ(model->fields().interval, 1440);
  // With an event selected, the item fields show their defaults instead of the values of some
  // item.
  EXPECT_EQ(model->fields().deviceClass, "DSM");
  EXPECT_EQ(model->fields().action, "Activate");
  EXPECT_TRUE(model->canSave());
  // Opening reads the events once and sends nothing back.
  EXPECT_THAT(sched_.servant.calls, ElementsAre("list"));
  // The service's marks mean nothing here.
  for (const ScheduledEvent& held : model->events()) {
    EXPECT_FALSE(held.event.bDirty);
    EXPECT_FALSE(held.event.bDeleted);
  }
  EXPECT_THAT(prompt_.asked, IsEmpty());
}

TEST_F(EventScheduleModelTest, WithoutTheListsNothingIsShownAndNothingCanBeSaved) {
  struct Case {
    const char* name;
    nim::test::FakeFault dsFault;
    bool scheduler;
    nim::test::FakeFault listFault;
    const char* message;
  } cases[] = {
      {"no DSM list", nim::test::FakeFault::kTransient, true, nim::test::FakeFault::kNone,
       kServiceNotReachedText},
      {"no scheduler", nim::test::FakeFault::kNone, false, nim::test::FakeFault::kNone,
       "Unable to locate ScheduleMgr service."},
      {"no events", nim::test::FakeFault::kNone, true, nim::test::FakeFault::kNoPermission,
       "Error retrieving Gateway event sequence from host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both faults are set again in each round, so none is carried over from the case before.
    config_.servant.listDsFault = c.dsFault;
    sched_.servant.listFault = c.listFault;
    sched_.servant.calls.clear();
    prompt_.asked.clear();
    auto model = Open(c.scheduler);
    // One message only: the first list that cannot be had ends the opening.
    EXPECT_THAT(Texts(prompt_.asked), ElementsAre(c.message));
    EXPECT_THAT(model->nodes(), IsEmpty());
    EXPECT_FALSE(model->canSave());
    model->AddEvent();
    model->Save();
    model->RunNow();
    // With nothing to save, Done may close.
    EXPECT_TRUE(model->Done());
    // Each also holds for an empty list of calls, which is what the case without a scheduler
    // leaves.
    EXPECT_THAT(sched_.servant.calls, ::testing::Each(::testing::Eq("list")));
  }
}

TEST_F(EventScheduleModelTest, NewNodesTakeTheNextIdsAndAreRefusedInTheWrongPlace) {
  auto model = Open();
  // Add Group needs an event, Add Item a group.
  model->SelectNode(NodeLabelled(*model, "1: (Synchronous)"));
  model->AddGroup();
  model->SelectNode(0);
  model->AddItem();
  EXPECT_THAT(Texts(prompt_.asked), ElementsAre("You must select an Event first.", "You must select a group first."));
  EXPECT_EQ(prompt_.asked[0].caption, "Warning!");

  // A deleted event still counts for the next id.
  prompt_.answers = {PromptAnswer::kYes};
  model->SelectNode(NodeLabelled(*model, "5: (Weekly)"));
  model->DeleteNode();
  EXPECT_EQ(model->selected(), 0);
  model->AddEvent();
  const Nim::GWEvent& added = model->events().back().event;
  // The largest id plus one: 5 is deleted but held until the next save, so the new event is 6 and
  // not 4.
  EXPECT_EQ(added.eventID, 6);
  EXPECT_TRUE(added.enabled);
  EXPECT_TRUE(added.bDirty);
  EXPECT_EQ(added.interval, 0);
  EXPECT_STREQ(added.dateTime.in(), kNow);
  EXPECT_EQ(model->nodes()[model->selected()].label, "6: ()");
  EXPECT_EQ(model->fields().dateTime, kNow);

  model->AddGroup();
  EXPECT_EQ(model->nodes()[model->selected()].label, "1: (Synchronous)");
  model->AddGroup();  // refused: a group is selected
  // AddItem selects the item it adds, so the loop has to return to the group each time. The index
  // stays good because the new items come after the group in the tree.
  const int group = model->selected();
  for (int i = 0; i < 60; ++i) {
    model->SelectNode(group);
    model->AddItem();
  }
  // Item ids count within their group. A new item starts as Activate on the first device.
  EXPECT_EQ(model->nodes()[model->selected()].label, "60: [Activate] D1 (DSM)");
  model->SelectNode(group);
  prompt_.asked.clear();
  model->AddItem();
  // Sixty items are the limit; the sixty-first is refused.
  EXPECT_THAT(Texts(prompt_.asked), ElementsAre("Maximum item count already reached."));
  EXPECT_EQ(prompt_.asked[0].caption, "Confirm!");

  // Deleting the item of the largest id gives its id again.
  model->SelectNode(NodeLabelled(*model, "60: [Activate] D1 (DSM)"));
  prompt_.answers = {PromptAnswer::kYes};
  model->DeleteNode();
  // Looks the group up through its parent, since Nightly has a "1: (Synchronous)" too and
  // NodeLabelled would return that one.
  int newGroup = -1;
  for (size_t i = 0; i < model->nodes().size(); ++i)
    if (model->nodes()[i].level == 2 && model->nodes()[model->nodes()[i].parent].label == "6: ()")
      newGroup = static_cast<int>(i);
  model->SelectNode(newGroup);
  model->AddItem();
  // Unlike a deleted event, a deleted item no longer counts: 59 is the largest id left, so 60 is
  // given again and the group is below its limit.
  EXPECT_EQ(model->nodes()[model->selected()].label, "60: [Activate] D1 (DSM)");
  const Nim::GWEventItem& item = model->events().back().event.groups[0].items[59];
  EXPECT_TRUE(item.bCritical);
  EXPECT_TRUE(item.enabled);
  EXPECT_STREQ(item.deviceName.in(), "D1");
  EXPECT_THAT(sched_.servant.calls, ElementsAre("list"));
}

TEST_F(EventScheduleModelTest, AddItemWithoutDsmsAsksForOne) {
  config_.servant.dsms.clear();
  // Written in capitals, the name is left out just as "Pastrel" is.
  config_.servant.AddDsm("PASTREL", "P.ini");
  auto model = Open();
  EXPECT_THAT(model->devices(), IsEmpty());
  // A group has to be selected, or AddItem would stop earlier with its message about selecting
  // one.
  model->SelectNode(NodeLabelled(*model, "2: (Asynchronous)"));
  model->AddItem();
  EXPECT_THAT(Texts(prompt_.asked),
              ElementsAre("You do not have any DSMs configured. You must have at least one DSM to add an item."));
}

TEST_F(EventScheduleModelTest, ASyncItemWithoutArgumentsCannotBeLeft) {
  auto model = Open();
  const int syncItem = NodeLabelled(*model, "1: [Sync] D1 (DSM)");
  ASSERT_TRUE(model->SelectNode(syncItem));
  EXPECT_TRUE(model->states().item);
  EXPECT_TRUE(model->states().syncObjects);
  // The objects of D1's "_publish_" in key order, without the empty one.
  EXPECT_THAT(model->objects(), ElementsAre("user", "group", "role"));
  EXPECT_EQ(model->fields().args, "user");

  model->EditArgs("");
  // The refused selection returns false and leaves the item current, so the user can still fill in
  // the arguments.
  EXPECT_FALSE(model->SelectNode(0));
  EXPECT_EQ(model->selected(), syncItem);
  EXPECT_THAT(Texts(prompt_.asked),
              ElementsAre("Sync Arguement (object(s) to sync) missing from currently selected item."));
  EXPECT_EQ(prompt_.asked[0].caption, "Warning!");

  // "Add" appends the selected object after CR LF.
  model->SelectObject(1);
  // The arguments are empty here, so the first object goes in without a CR LF before it.
  model->AddObject();
  model->SelectObject(2);
  model->AddObject();
  EXPECT_EQ(model->fields().args, "group\r\nrole");
  // The held item already has the text, though the node has not been left.
  EXPECT_STREQ(model->events()[0].event.groups[0].items[0].args.in(), "group\r\nrole");
  EXPECT_TRUE(model->SelectNode(0));

  // Run empties and disables the arguments; WOLVIN_B publishes nothing.
  ASSERT_TRUE(model->SelectNode(syncItem));
  model->EditAction("Run");
  EXPECT_FALSE(model->states().syncObjects);
  EXPECT_EQ(model->fields().args, "");
  EXPECT_EQ(model->nodes()[syncItem].label, "1: [Run] D1 (DSM)");
  // An index into devices(): 1 is WOLVIN_B.
  model->EditDevice(1);
  model->EditAction("Sync");
  EXPECT_TRUE(model->states().syncObjects);
  EXPECT_THAT(model->objects(), IsEmpty());
  EXPECT_EQ(model->nodes()[syncItem].label, "1: [Sync] WOLVIN_B (DSM)");
  const Nim::GWEventItem& item = model->events()[0].event.groups[0].items[0];
  EXPECT_EQ(item.action, 2);
  EXPECT_STREQ(item.deviceName.in(), "WOLVIN_B");
  // Going back to Sync does not bring the emptied arguments back.
  EXPECT_STREQ(item.args.in(), "");
}

TEST_F(EventScheduleModelTest, AGroupEditReachesNoItemOfAnotherGroup) {
  Nim::GWGroup& second = sched_.servant.events[0].groups[1];
  AddItem(second, 1, 0, "WOLVIN_B");
  auto model = Open();
  // Selecting the Run item, whose action is 3, first puts its values in the fields. Were they
  // written into the other group, its item would no longer have action 0.
  ASSERT_TRUE(model->SelectNode(NodeLabelled(*model, "2: [Run] WOLVIN_B (DSM)")));
  ASSERT_TRUE(model->SelectNode(NodeLabelled(*model, "2: (Asynchronous)")));
  model->EditAsynchronous(false);
  EXPECT_EQ(model->nodes()[model->selected()].label, "2: (Synchronous)");
  const Nim::GWEventItem& untouched = model->events()[0].event.groups[1].items[0];
  EXPECT_EQ(untouched.action, 0);
  EXPECT_THAT(prompt_.asked, IsEmpty());
}

TEST_F(EventScheduleModelTest, SavingChecksThePastAndSendsEachChangeOnce) {
  sched_.servant.events.push_back(MakeEvent(7, "Old", kPast));
  auto model = Open();
  model->SelectNode(NodeLabelled(*model, "7: (Old)"));
  model->Save();
  EXPECT_THAT(Texts(prompt_.asked), ElementsAre("One or more events is scheduled to run in the past.  Schedule all "
                                                "events for the future."));
  EXPECT_EQ(prompt_.asked[0].caption, "Warning");
  EXPECT_THAT(sched_.servant.calls, ElementsAre("list"));

  // Deleted, the past event no longer blocks; it goes to removeEvent, the
  // edited event to addEvent.
  prompt_.answers = {PromptAnswer::kYes};
  model->DeleteNode();
  model->SelectNode(NodeLabelled(*model, "5: (Weekly)"));
  model->EditName("Weekly run");
  // Leaving the event takes the new name over and makes event 3 the current one.
  model->SelectNode(0);
  sched_.servant.calls.clear();
  prompt_.asked.clear();
  model->Save();
  EXPECT_THAT(prompt_.asked, IsEmpty());
  // Event 3 is the current event: Save takes its fields over.
  EXPECT_THAT(sched_.servant.calls, ElementsAre("add 3", "add 5", "remove 7"));
  // Sending event 5 again replaced the stored one: of three events only the deleted 7 is gone.
  EXPECT_EQ(sched_.servant.events.size(), 2u);
  EXPECT_STREQ(sched_.servant.events[1].eventName.in(), "Weekly run");

  // Saved marks are cleared: only the current event goes again.
  sched_.servant.calls.clear();
  model->Save();
  EXPECT_THAT(sched_.servant.calls, ElementsAre("add 3"));
  // Once its removal is sent, the model drops the deleted event as well.
  EXPECT_EQ(model->events().size(), 2u);
}

TEST_F(EventScheduleModelTest, ARefusalIsAFailureThatEndsTheSavingAndDoneStillCloses) {
  auto model = Open();
  model->SelectNode(NodeLabelled(*model, "5: (Weekly)"));
  model->EditName("W");
  model->AddEvent();  // in the past: Done refuses until it is disabled
  // A disabled event is passed over by the check of the past, so Done gets as far as saving.
  model->EditEventEnabled(false);
  sched_.servant.refuseAdd = {5};
  sched_.servant.calls.clear();
  EXPECT_TRUE(model->Done());
  EXPECT_THAT(Texts(prompt_.asked), ElementsAre("Failure saving changes!"));
  EXPECT_EQ(prompt_.asked[0].caption, "Error!");
  // Event 6 was also due, but nothing is sent after the refusal.
  EXPECT_THAT(sched_.servant.calls, ElementsAre("add 5"));

  // The refused event stays marked and goes again with the next save.
  sched_.servant.refuseAdd.clear();
  sched_.servant.calls.clear();
  model->Save();
  EXPECT_THAT(sched_.servant.calls, ElementsAre("add 5", "add 6"));

  // An event added and deleted before it was saved is never sent (the
  // first event, selected again, is taken over as always).
  model->AddEvent();
  prompt_.answers = {PromptAnswer::kYes};
  model->DeleteNode();
  sched_.servant.calls.clear();
  prompt_.asked.clear();
  model->Save();
  EXPECT_THAT(prompt_.asked, IsEmpty());
  EXPECT_THAT(sched_.servant.calls, ElementsAre("add 3"));
  EXPECT_EQ(model->events().size(), 3u);
}

TEST_F(EventScheduleModelTest, DoneStaysOpenWhenAnEventIsInThePast) {
  auto model = Open();
  model->AddEvent();
  // The new event starts at the time it was added, so one second later it lies in the past.
  now_ += 1;
  EXPECT_FALSE(model->Done());
  EXPECT_THAT(sched_.servant.calls, ElementsAre("list"));
}

TEST_F(EventScheduleModelTest, RunNowAsksThenRunsTheEventAndReportsTheAnswer) {
  struct Case {
    const char* name;
    bool answer;
    nim::test::FakeFault fault;
    const char* message;
    const char* caption;
  } cases[] = {
      {"found", true, nim::test::FakeFault::kNone, "Event triggered successfully", "VarnelClient"},
      {"not found", false, nim::test::FakeFault::kNone, "VODud could not find stored event data.", "Error!"},
      {"fault", true, nim::test::FakeFault::kCommFailure, "the service stopped", "Error!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = Open();
    sched_.servant.runAnswer = c.answer;
    sched_.servant.runFault = c.fault;
    sched_.servant.calls.clear();
    prompt_.asked.clear();
    prompt_.answers = {PromptAnswer::kYes};
    model->RunNow();
    // The question and then the outcome. The single answer given is for the question.
    ASSERT_EQ(prompt_.asked.size(), 2u);
    EXPECT_EQ(prompt_.asked[0].text, "Run event number: 3?");
    EXPECT_EQ(prompt_.asked[0].caption, "Run Event?");
    EXPECT_EQ(prompt_.asked[0].buttons, PromptButtons::kYesNo);
    EXPECT_EQ(prompt_.asked[1].text, c.message);
    EXPECT_EQ(prompt_.asked[1].caption, c.caption);
    // The changes are saved first, without the check of the past.
    EXPECT_THAT(sched_.servant.calls, ElementsAre("add 3", "run 3"));
  }
  auto model = Open();
  sched_.servant.calls.clear();
  prompt_.answers = {PromptAnswer::kNo};
  model->RunNow();
  // No holds back the run but not the save, which comes before the question.
  EXPECT_THAT(sched_.servant.calls, ElementsAre("add 3"));
}

TEST_F(EventScheduleModelTest, TheContextMenuTogglesAGroupAndShowsTheLastRun) {
  // The four calls below cover each fallback. An item without a run time of its own shows its
  // event's, as item 1 does, while item 2 shows its own. A missing result, or a run time found
  // nowhere, reads "No data".
  sched_.servant.events[0].lastRun = "Sat Dec 12 08:00:00 2026";
  sched_.servant.events[0].lastResultMsg = "";
  sched_.servant.events[0].groups[0].items[0].lastResultMsg = "Sync done";
  sched_.servant.events[0].groups[0].items[1].lastRun = "2026-12-12T08:01:00";
  auto model = Open();
  EXPECT_EQ(model->ContextMenuLevel(), 1);
  model->ShowLastRunInfo();
  model->SelectNode(NodeLabelled(*model, "1: [Sync] D1 (DSM)"));
  model->ShowLastRunInfo();
  model->SelectNode(NodeLabelled(*model, "2: [Run] WOLVIN_B (DSM)"));
  EXPECT_EQ(model->ContextMenuLevel(), 3);
  model->ShowLastRunInfo();
  model->SelectNode(NodeLabelled(*model, "5: (Weekly)"));
  model->ShowLastRunInfo();
  EXPECT_THAT(lastRunInfo_, ElementsAre("Sat Dec 12 08:00:00 2026 | No data", "Sat Dec 12 08:00:00 2026 | Sync done",
                                        "2026-12-12T08:01:00 | No data", "No data | No data"));

  const int group = NodeLabelled(*model, "1: (Synchronous)");
  model->SelectNode(group);
  EXPECT_EQ(model->ContextMenuLevel(), 2);
  model->ToggleSync();
  // Until the group is left, the toggled label lacks its parentheses.
  EXPECT_EQ(model->nodes()[group].label, "1: Asynchronous");
  EXPECT_TRUE(model->modified());
  // Leaving the group takes the flag over and writes the usual label.
  model->SelectNode(0);
  EXPECT_EQ(model->nodes()[group].label, "1: (Asynchronous)");
  EXPECT_TRUE(model->events()[0].event.groups[0].asynchronous);
}

TEST_F(EventScheduleModelTest, SetHandsTheScheduleToTheRecurrenceDialogAndTakesItsAnswer) {
  sched_.servant.events.push_back(MakeEvent(8, "Legacy", "Thu Jan 14 15:30:00 2027"));
  sched_.servant.events.push_back(MakeEvent(9, "Broken", kInvalidDateTime));
  auto model = Open();
  answer_.pattern = RecurrencePattern::kDays;
  answer_.n = 2;
  answer_.dateOut = {2027, 3, 4};
  answer_.timeTextOut = "01:15:00 PM";
  model->Set();
  EXPECT_EQ(asked_.interval, 1440);
  ASSERT_TRUE(asked_.date);
  EXPECT_EQ(asked_.date->day, 1);
  EXPECT_EQ(asked_.timeText, "08:00:00 AM");
  EXPECT_EQ(model->fields().dateTime, "2027-03-04T13:15:00");
  // Every 2 days is 2 * 1440 = 2880 minutes.
  EXPECT_EQ(model->fields().interval, 2880);
  EXPECT_TRUE(model->modified());

  // A "%c" text of an event stored earlier is read.
  model->SelectNode(NodeLabelled(*model, "8: (Legacy)"));
  // No such hour exists, so the start becomes kInvalidDateTime instead of keeping the old one.
  // kOnce sets the interval to 0.
  answer_.timeTextOut = "25:00:00";
  answer_.pattern = RecurrencePattern::kOnce;
  model->Set();
  ASSERT_TRUE(asked_.date);
  EXPECT_EQ(asked_.date->month, 1);
  EXPECT_EQ(asked_.date->day, 14);
  EXPECT_EQ(asked_.timeText, "03:30:00 PM");
  EXPECT_EQ(model->fields().dateTime, kInvalidDateTime);
  EXPECT_EQ(model->fields().interval, 0);

  // Without a start the dialog opens on the current date and time; Cancel
  // changes nothing.
  model->SelectNode(NodeLabelled(*model, "9: (Broken)"));
  answerOk_ = false;
  model->Set();
  EXPECT_FALSE(asked_.date);
  EXPECT_EQ(asked_.timeText, "09:00:00 AM");
  EXPECT_EQ(model->fields().dateTime, kInvalidDateTime);
  model->SelectNode(0);
  // Index 3 is event 9, after 3, 5 and 8. Leaving it writes its fields back, and the unreadable
  // start must come through unchanged.
  EXPECT_STREQ(model->events()[3].event.dateTime.in(), kInvalidDateTime);
}

// The start written here is read by the scheduler's own parser as the
// same moment, whatever locale the console runs in.
TEST_F(EventScheduleModelTest, AStartWrittenHereIsTheSameMomentForTheScheduler) {
  // A locale of the test's own: the machine need not have one installed.
  nim::test::TempDir locales("locales");
  // Compiles the locale into the test's own directory; this needs the localedef tool and its de_DE
  // source on the machine.
  const std::string build = "localedef -i de_DE -f ISO-8859-1 " + locales.File("de_DE.ISO-8859-1");
  ASSERT_EQ(std::system(build.c_str()), 0) << build;
  // Has to be set before setlocale, which looks for compiled locales there.
  setenv("LOCPATH", locales.path().c_str(), 1);
  // Day names, month names and AM/PM texts depend on the locale in the C library's date functions.
  // The second round shows that neither the reading of "PM" nor the written start relies on them.
  for (const char* locale : {"C", "de_DE.ISO-8859-1"}) {
    SCOPED_TRACE(locale);
    ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr);
    auto model = Open();
    answer_.pattern = RecurrencePattern::kOnce;
    answer_.dateOut = {2027, 6, 30};
    answer_.timeTextOut = "11:45:30 PM";
    model->Set();
    const std::optional<std::time_t> read = nim::admin::ParseEventDate(model->fields().dateTime);
    ASSERT_TRUE(read) << model->fields().dateTime;
    // 11:45:30 PM is 11 + 12 = 23 hours. Comparing moments instead of texts shows that both sides
    // mean the same time.
    EXPECT_EQ(*read, *ComposeDateTime({2027, 6, 30}, {23, 45, 30}));
    model->Save();
    EXPECT_STREQ(sched_.servant.events[0].dateTime.in(), "2027-06-30T23:45:30");
  }
  // The locale and LOCPATH belong to the whole process, so they are put back for the tests that
  // follow.
  std::setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
}

}  // namespace
}  // namespace nim::varnel

/*
 * Drives the event scheduling dialog and the recurrence dialog through their real widgets, against
 * fake configuration and scheduler servants held by the fixture. The first fixture grants the
 * rights and fills the fakes in its constructor, because a scheduling dialog loads its tree while
 * it is being constructed; what it sends later is read from the scheduler servant's call log. Code
 * that blocks, such as exec() or a click that opens a modal dialog, is steered by a timer queued
 * beforehand, which fires in the nested event loop. The second fixture opens the recurrence dialog
 * alone, to check its keys, its fields and the way between an interval in minutes and a pattern.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <thread>
#include <QToolButton>
#include <QTreeWidget>

#include "admin/scheduler/event_date.h"
#include "event_scheduling_dlg.h"
#include "orb_session.h"
#include "recording_prompt.h"
#include "remote_call.h"
#include "rights.h"
#include "scheduler_dlg.h"
#include "scheduler_fakes.h"
#include "time_edit.h"

namespace nim::varnel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Shown unchanged in the start label; the recurrence dialog shows its time part as "08:00:00 AM".
const char* const kFuture = "2027-01-01T08:00:00";

// The rights table is a single instance for the process, so what is granted here stays granted for
// the tests that run later in the same program.
void AllowSchedulingRights() {
  CSecurityRights& table = CSecurityRights::Instance();
  DefineRights(table);
  ApplyRightLines(table, {"SCHED.EVENT.ADD=1", "SCHED.GROUP.ADD=1", "SCHED.ITEM.ADD=1", "SCHED.NODE.DELETE=1",
                          "SCHED.SAVE=1", "SCHED.SET=1", "SCHED.TREE=1", "SCHED.GONOW=1", "SCHED.TOP=1"});
}

// The iterator goes depth first with a parent before its children, and takes in collapsed nodes
// too, so comparing the list checks the nesting order as well as the texts.
std::vector<std::string> TreeLabels(QTreeWidget* tree) {
  std::vector<std::string> labels;
  for (QTreeWidgetItemIterator it(tree); *it; ++it) labels.push_back((*it)->text(0).toStdString());
  return labels;
}

// Gives the first exact match in tree order, or null. A node's label changes with its action, so
// callers fetch the pointer under the old label before they edit.
QTreeWidgetItem* Labelled(QTreeWidget* tree, const QString& label) {
  for (QTreeWidgetItemIterator it(tree); *it; ++it)
    if ((*it)->text(0) == label) return *it;
  return nullptr;
}

// The time field marks its active part by selecting it, so the selection tells which part the keys
// and the spin buttons act on: "01" is the hour of "01:02:03 PM".
std::string SelectedTime(CSchedulerDlg& dialog) {
  return dialog.timeField()->textCursor().selectedText().toStdString();
}

class EventSchedulingDlgTest : public ::testing::Test {
 protected:
  // The published types user and group of D1 become the entries of the object list. Event 3
  // repeats every 1440 minutes and has one group with two items: action code 2 on D1 with the
  // argument "user", shown as [Sync], and action code 3 on WOLVIN_B, shown as [Run].
  EventSchedulingDlgTest() {
    AllowSchedulingRights();
    config_.servant.AddDsm("WOLVIN_B", "B.ini");
    config_.servant.AddDsm("pastrel", "P.ini");
    config_.servant.AddDsm("D1", "D1.ini", {"[_publish_]", "type1=user", "type2=group"});
    Nim::GWEvent nightly = testing::MakeEvent(3, "Nightly", kFuture, 1440);
    Nim::GWGroup& group = testing::AddGroup(nightly, 1);
    testing::AddItem(group, 1, 2, "D1", "user");
    testing::AddItem(group, 2, 3, "WOLVIN_B");
    // push_back() copies the event, so the group and its items have to be in place before this
    // line; anything added to nightly afterwards would not reach the servant.
    sched_.servant.events.push_back(nightly);
  }

  // The ports borrow from the fixture: in() lends an object reference without handing over
  // ownership, and the callback captures this. A dialog built from them must therefore not outlive
  // the test. Passing false gives a nil scheduler reference, the case of a service that was not
  // found.
  EventSchedulingPorts Ports(bool withScheduler = true) {
    EventSchedulingPorts ports;
    ports.configMgr = config_.ref.in();
    ports.scheduler = withScheduler ? sched_.ref.in() : Nim::GWScheduler::_nil();
    ports.prompt = &prompt_;
    ports.showLastRunInfo = [this](const std::string& run, const std::string& results) {
      lastRunInfo_.push_back(run + " | " + results);
    };
    return ports;
  }

  testing::ServedEventsConfigMgr config_;
  // Logs its requests in order, as "list" or "add 3", so a test can show both what was sent and
  // that nothing was.
  testing::ServedScheduler sched_;
  // Collects the message boxes the dialogs ask for; an empty asked means that nothing was
  // reported.
  testing::RecordingPrompt prompt_;
  // Holds one "run | results" string for each time the dialog showed the last run info.
  std::vector<std::string> lastRunInfo_;
};

// Which fields are enabled depends on the kind of the selected node. With an event selected the
// name (1224) can be edited, while the group's check box (1215) and the item's action (1216)
// cannot.
TEST_F(EventSchedulingDlgTest, OpensOnTheFirstEventWithTheEventFieldsEnabled) {
  CEventSchedulingDlg dlg(Ports());
  EXPECT_EQ(dlg.windowTitle(), "ZQM Server Event Scheduling");
  EXPECT_THAT(TreeLabels(dlg.tree()),
              ElementsAre("3: (Nightly)", "1: (Synchronous)", "1: [Sync] D1 (DSM)", "2: [Run] WOLVIN_B (DSM)"));
  EXPECT_EQ(dlg.tree()->currentItem()->text(0), "3: (Nightly)");
  EXPECT_TRUE(dlg.tree()->topLevelItem(0)->isExpanded());
  EXPECT_FALSE(dlg.tree()->topLevelItem(0)->icon(0).isNull());
  EXPECT_EQ(qobject_cast<QLineEdit*>(dlg.control(1224))->text(), "Nightly");
  EXPECT_EQ(qobject_cast<QLabel*>(dlg.control(1211))->text(), kFuture);
  EXPECT_TRUE(dlg.control(1224)->isEnabled());
  EXPECT_FALSE(dlg.control(1215)->isEnabled());
  EXPECT_FALSE(dlg.control(1216)->isEnabled());
  // Three DSMs are defined, but the list holds two: pastrel is not offered. The two stand in name
  // order, not in the order in which the fixture added them.
  auto* devices = qobject_cast<QComboBox*>(dlg.control(1228));
  ASSERT_EQ(devices->count(), 2);
  EXPECT_EQ(devices->itemText(0), "D1");
  EXPECT_EQ(devices->itemText(1), "WOLVIN_B");
  EXPECT_EQ(qobject_cast<QComboBox*>(dlg.control(1216))->currentText(), "Activate");
  EXPECT_EQ(qobject_cast<QComboBox*>(dlg.control(1219))->currentText(), "DSM");
  // The dialog has not been shown, so isVisible() would be false for every control and prove
  // nothing; isHidden() tells whether the control itself was hidden.
  for (int hidden : {1212, 1213, 1223, 1220, 1225, 1221}) EXPECT_TRUE(dlg.control(hidden)->isHidden()) << hidden;
  EXPECT_TRUE(dlg.button(1265)->isEnabled());
  EXPECT_THAT(prompt_.asked, IsEmpty());
}

// A nil scheduler does not keep the dialog from opening. It reports the missing service once,
// leaves the tree empty and the run button (1265) and Save disabled, and can still be closed with
// button 1.
TEST_F(EventSchedulingDlgTest, WithoutTheSchedulerNothingCanBeSavedOrRun) {
  CEventSchedulingDlg dlg(Ports(false));
  EXPECT_EQ(dlg.tree()->topLevelItemCount(), 0);
  EXPECT_FALSE(dlg.button(1265)->isEnabled());
  EXPECT_FALSE(dlg.findChild<QPushButton*>("save")->isEnabled());
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_EQ(prompt_.asked[0].text, "Unable to locate ScheduleMgr service.");
  // exec() blocks, so the click is queued first and runs in its event loop. With the dialog as the
  // timer's context the click is dropped if the dialog is destroyed before it fires.
  QTimer::singleShot(0, &dlg, [&] { dlg.button(1)->click(); });
  EXPECT_EQ(dlg.exec(), QDialog::Accepted);
  EXPECT_THAT(sched_.servant.calls, IsEmpty());
}

// A waiter that gives up the call named `what` and waits for any other.
class GiveUpOn : public CallWaiter {
 public:
  explicit GiveUpOn(std::string what) : what_(std::move(what)) {}
  // False means that the caller stops waiting, not that the call has ended: it may go on running
  // on its thread. The wait for other calls is bounded at 30 seconds, so one that hangs cannot
  // hold the test for ever.
  bool Wait(const std::string& what, OffThreadCall& call) override {
    if (what == what_) return false;
    return call.WaitFor(std::chrono::seconds(30));
  }

 private:
  std::string what_;
};

// Events that could not be listed (the DSMs' list or the events' failed,
// or the operator stopped waiting for them) are said over the empty tree,
// as the other tools say a load that did not come; nothing can be saved.
TEST_F(EventSchedulingDlgTest, EventsNotListedAreSaidOverTheTree) {
  // The note has two wordings because a failed DSM list leaves the Device list empty as well,
  // while a failed event list leaves the DSMs in place. In both cases the reason follows on a
  // second line.
  const std::string noEvents = "Not loaded: the tree shows none of the scheduled events, and Save and Run Now stay off.";
  const std::string noDevices =
      "Not loaded: the tree shows none of the scheduled events and the Device list none of the defined DSMs, and Save "
      "and Run Now stay off.";
  {
    // The servants are shared by all the blocks of this test, so each fault is set back to kNone
    // before the next block; one left over would change the note expected there.
    config_.servant.listDsFault = nim::test::FakeFault::kCommFailure;
    CEventSchedulingDlg dlg(Ports());
    EXPECT_FALSE(dlg.loadNote()->isHidden());
    EXPECT_EQ(dlg.loadNote()->text().toStdString(), noDevices + "\nthe service stopped");
    config_.servant.listDsFault = nim::test::FakeFault::kNone;
  }
  {
    sched_.servant.listFault = nim::test::FakeFault::kTimeout;
    CEventSchedulingDlg dlg(Ports());
    EXPECT_EQ(dlg.loadNote()->text().toStdString(), noEvents + "\nthe service did not answer in time");
    sched_.servant.listFault = nim::test::FakeFault::kNone;
  }
  {
    // The DSMs come; the operator stops waiting for the events.
    prompt_.asked.clear();
    // The name has to be exactly the one under which the dialog waits for its event list. With any
    // other name the listing, held by the gate below, would be waited for up to 30 seconds.
    GiveUpOn waiter("the scheduled events");
    SetCallWaiter(&waiter);
    sched_.servant.gate.Hold(true);  // the listing still runs when it is given up
    CEventSchedulingDlg dlg(Ports());
    // Lets the listing that was given up run to its end; until now it was still held inside the
    // servant.
    sched_.servant.gate.Hold(false);
    // The waiter is a local of this block, so it is unhooked before the block ends; a dialog built
    // later would otherwise call a destroyed object.
    SetCallWaiter(nullptr);
    EXPECT_EQ(dlg.tree()->topLevelItemCount(), 0);
    EXPECT_FALSE(dlg.loadNote()->isHidden());
    EXPECT_EQ(dlg.loadNote()->text().toStdString(), noEvents + "\n" + kStoppedWaitingText);
    EXPECT_FALSE(dlg.findChild<QPushButton*>("save")->isEnabled());
    ASSERT_EQ(prompt_.asked.size(), 1u);
    EXPECT_EQ(prompt_.asked[0].text, kStoppedWaitingText) << "not said to be an error";
    // Gives the abandoned call up to 5 seconds, 500 rounds of 10 ms, while events are still
    // processed, so that it does not overlap with the next dialog's use of the same servant.
    for (int i = 0; i < 500 && AbandonedCalls::Count() > 0; ++i) QTest::qWait(10);
  }
  // With the faults cleared the same data loads and the note is hidden, so the notes above came
  // from the faults alone.
  CEventSchedulingDlg listed(Ports());
  EXPECT_TRUE(listed.loadNote()->isHidden());
}

TEST_F(EventSchedulingDlgTest, TheSelectionStaysOnASyncItemWithoutArguments) {
  CEventSchedulingDlg dlg(Ports());
  QTreeWidgetItem* syncItem = Labelled(dlg.tree(), "1: [Sync] D1 (DSM)");
  dlg.tree()->setCurrentItem(syncItem);
  EXPECT_TRUE(dlg.control(1216)->isEnabled());
  EXPECT_FALSE(dlg.control(1224)->isEnabled());
  auto* objects = qobject_cast<QComboBox*>(dlg.control(1679));
  // These are type1 and type2 from the _publish_ section of D1.
  EXPECT_EQ(objects->count(), 2);
  EXPECT_TRUE(objects->isEnabled());
  auto* args = qobject_cast<QPlainTextEdit*>(dlg.control(1222));
  EXPECT_EQ(args->toPlainText(), "user");
  args->clear();
  // The move is tried and then undone by the dialog. Exactly one message follows, so putting the
  // selection back does not set off the same check again.
  dlg.tree()->setCurrentItem(dlg.tree()->topLevelItem(0));
  EXPECT_EQ(dlg.tree()->currentItem(), syncItem);
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_EQ(prompt_.asked[0].text, "Sync Arguement (object(s) to sync) missing from currently selected item.");

  // "Add" takes the second object; then the item can be left.
  objects->setCurrentIndex(1);
  // setCurrentIndex() does not send activated(), which Qt keeps for a choice made by the user, so
  // it is sent by hand to reach the dialog's handler.
  emit objects->activated(1);
  dlg.findChild<QPushButton*>("addObject")->click();
  EXPECT_EQ(args->toPlainText(), "group");
  // The extra character shows that the change to Run clears typed text too, and not just what Add
  // put there.
  QTest::keyClicks(args, "X");
  auto* action = qobject_cast<QComboBox*>(dlg.control(1216));
  action->setCurrentIndex(action->findText("Run"));
  emit action->activated(action->currentIndex());
  EXPECT_EQ(args->toPlainText(), "");
  EXPECT_FALSE(args->isEnabled());
  EXPECT_FALSE(objects->isEnabled());
  // The pointer fetched under the old label is still good: the node is relabelled in place and not
  // built anew.
  EXPECT_EQ(syncItem->text(0), "1: [Run] D1 (DSM)");
  dlg.tree()->setCurrentItem(dlg.tree()->topLevelItem(0));
  EXPECT_EQ(dlg.tree()->currentItem(), dlg.tree()->topLevelItem(0));
}

TEST_F(EventSchedulingDlgTest, CancelSendsNothingAndDoneSendsTheChanges) {
  {
    CEventSchedulingDlg dlg(Ports());
    QTimer::singleShot(0, &dlg, [&] {
      QTest::keyClicks(dlg.control(1224), " run");
      dlg.button(2)->click();
    });
    EXPECT_EQ(dlg.exec(), QDialog::Rejected);
    EXPECT_THAT(sched_.servant.calls, ElementsAre("list"));
  }
  // Without this the "list" of the cancelled dialog would stand at the head of the second dialog's
  // log.
  sched_.servant.calls.clear();
  CEventSchedulingDlg dlg(Ports());
  QTimer::singleShot(0, &dlg, [&] {
    // The cursor stands at the end of the text the dialog filled in, so typing turns "Nightly"
    // into "Nightly run". Nothing is sent until button 1 closes the dialog; then the whole event
    // goes out under its number, as "add 3".
    QTest::keyClicks(dlg.control(1224), " run");
    dlg.button(1)->click();
  });
  EXPECT_EQ(dlg.exec(), QDialog::Accepted);
  EXPECT_THAT(sched_.servant.calls, ElementsAre("list", "add 3"));
  EXPECT_STREQ(sched_.servant.events[0].eventName.in(), "Nightly run");
}

TEST_F(EventSchedulingDlgTest, TheContextMenuFollowsTheSelectedNode) {
  CEventSchedulingDlg dlg(Ports());
  // The menu is built for the node selected at the time of the call and belongs to the caller, so
  // it has to be asked for again after the selection moves.
  std::unique_ptr<QMenu> menu = dlg.ContextMenu();
  ASSERT_EQ(menu->actions().size(), 1);
  EXPECT_EQ(menu->actions()[0]->text(), "Show last run info");
  menu->actions()[0]->trigger();
  // The event has no recorded run, so both the run and its results are given as "No data".
  EXPECT_THAT(lastRunInfo_, ElementsAre("No data | No data"));

  QTreeWidgetItem* group = Labelled(dlg.tree(), "1: (Synchronous)");
  dlg.tree()->setCurrentItem(group);
  menu = dlg.ContextMenu();
  ASSERT_EQ(menu->actions().size(), 1);
  EXPECT_EQ(menu->actions()[0]->text(), "Toggle Sync");
  menu->actions()[0]->trigger();
  EXPECT_EQ(group->text(0), "1: Asynchronous");
  // A checked box stands for an asynchronous group: one toggle from synchronous checks it.
  EXPECT_TRUE(qobject_cast<QCheckBox*>(dlg.control(1215))->isChecked());

  // A context menu asked for from the keyboard shows nothing.
  QContextMenuEvent keyboard(QContextMenuEvent::Keyboard, QPoint(5, 5), QPoint(5, 5));
  // If a menu did open and run its own event loop, sendEvent() would not return; this timer closes
  // it so that the test cannot hang here.
  QTimer::singleShot(200, [] {
    if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
  });
  QApplication::sendEvent(dlg.tree()->viewport(), &keyboard);
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

TEST_F(EventSchedulingDlgTest, SetOpensTheRecurrenceDialogOnTheEventsSchedule) {
  EventSchedulingPorts ports = Ports();
  CEventSchedulingDlg dlg(ports);
  std::string shownTime;
  bool shownHours = false;
  QString shownCount;
  // The click on button 1210 blocks until the recurrence dialog is closed, so everything done to
  // that dialog happens in this timer, and what it showed is copied to locals for the checks
  // afterwards.
  QTimer::singleShot(0, &dlg, [&] {
    auto* recurrence = dynamic_cast<CSchedulerDlg*>(QApplication::activeModalWidget());
    ASSERT_NE(recurrence, nullptr);
    shownTime = recurrence->timeField()->toPlainText().toStdString();
    shownHours = recurrence->patternButton(RecurrencePattern::kHours)->isChecked();
    shownCount = recurrence->countEdit()->text();
    recurrence->datePicker()->setDate(QDate(2027, 2, 3));
    recurrence->patternButton(RecurrencePattern::kWeekly)->click();
    recurrence->findChild<QPushButton*>("ok")->click();
  });
  dlg.button(1210)->click();
  EXPECT_EQ(shownTime, "08:00:00 AM");
  EXPECT_TRUE(shownHours);
  EXPECT_EQ(shownCount, "24");
  // The new date is joined with the time left as it was, so 08:00:00 AM comes back as 08:00:00.
  EXPECT_EQ(qobject_cast<QLabel*>(dlg.control(1211))->text(), "2027-02-03T08:00:00");
  // A week in minutes: 7 * 24 * 60 = 10080.
  EXPECT_EQ(dlg.model().fields().interval, 10080);
}

class SchedulerDlgTest : public ::testing::Test {
 protected:
  // The inputs are plain members set after construction, so they must be in place before show()
  // for the dialog to open on them. Each call replaces the dialog of the call before.
  void Open(float interval, const QDate& date = QDate(2027, 5, 6), const std::string& time = "01:02:03 PM") {
    dialog_ = std::make_unique<CSchedulerDlg>();
    dialog_->intervalIn = interval;
    dialog_->startDate = date;
    dialog_->startTimePreset = time;
    dialog_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
    // Keyboard focus belongs to the active window. Without these two calls focusWidget() could be
    // null, and the key tests would have no widget to send their keys to.
    dialog_->activateWindow();
    QApplication::setActiveWindow(dialog_.get());
  }
  std::unique_ptr<CSchedulerDlg> dialog_;
};

// The interval is in minutes and 0 means once. A single day counts as hours, 1440 / 60 = 24, two
// days as days, 2880 / 1440 = 2, and seven days as weekly and not as 7 days. A null count means
// that the count field is not shown.
TEST_F(SchedulerDlgTest, ThePatternOfTheIntervalIsCheckedWithItsControls) {
  struct Case {
    float interval;
    RecurrencePattern pattern;
    const char* count;
    bool hoursLabel, daysLabel;
  } cases[] = {
      {0, RecurrencePattern::kOnce, nullptr, false, false},
      {1440, RecurrencePattern::kHours, "24", true, false},
      {2880, RecurrencePattern::kDays, "2", false, true},
      {10080, RecurrencePattern::kWeekly, nullptr, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    Open(c.interval);
    // The loop takes the patterns as the numbers 0 to 3 and checks all four buttons, so exactly
    // one may be checked.
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(dialog_->patternButton(static_cast<RecurrencePattern>(i))->isChecked(), i == static_cast<int>(c.pattern));
    EXPECT_EQ(dialog_->countEdit()->isVisible(), c.count != nullptr);
    if (c.count) {
      EXPECT_EQ(dialog_->countEdit()->text(), c.count);
    }
    EXPECT_EQ(dialog_->control(1158)->isVisible(), c.hoursLabel);
    EXPECT_EQ(dialog_->control(1161)->isVisible(), c.daysLabel);
    EXPECT_EQ(dialog_->description()->text().toStdString(), PatternDescription(c.pattern));
    for (int day = 1150; day <= 1156; ++day) EXPECT_FALSE(dialog_->control(day)->isVisible());
  }
}

TEST_F(SchedulerDlgTest, AnEventWithoutAStartOpensOnNow) {
  // 30 December 1899 is day zero of OLE dates; together with an empty time it stands here for an
  // event without a start.
  Open(0, QDate(1899, 12, 30), "");
  EXPECT_EQ(dialog_->datePicker()->date(), QDate::currentDate());
  // A time such as "01:02:03 PM" has 11 characters.
  EXPECT_EQ(dialog_->timeField()->toPlainText().size(), 11);
  // Just the hour is compared, because the minutes and seconds may move on between the opening and
  // this check.
  EXPECT_EQ(dialog_->timeField()->toPlainText().toStdString().substr(0, 2),
            FormatTimeText(std::time(nullptr)).substr(0, 2));
}

// The steps build on each other: the time starts at 01:02:03 PM, and each key acts on the part and
// the time left by the step before.
TEST_F(SchedulerDlgTest, KeysStepTheTimePartsAndThePatternsWhereverTheFocusIs) {
  Open(60);
  // Tab from "Once" selects the hours.
  dialog_->patternButton(RecurrencePattern::kOnce)->setFocus();
  QTest::keyClick(dialog_->patternButton(RecurrencePattern::kOnce), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), dialog_->timeField());
  EXPECT_EQ(SelectedTime(*dialog_), "01");
  QTest::keyClick(dialog_->timeField(), Qt::Key_Right);
  EXPECT_EQ(SelectedTime(*dialog_), "02");
  // From the minutes the first Left goes to the hour, and the second wraps round to the AM/PM
  // part.
  QTest::keyClick(dialog_->timeField(), Qt::Key_Left);
  QTest::keyClick(dialog_->timeField(), Qt::Key_Left);
  EXPECT_EQ(SelectedTime(*dialog_), "PM");
  // The spin steps the selected part.
  dialog_->findChild<QToolButton*>("spinUp")->click();
  EXPECT_EQ(dialog_->timeField()->toPlainText(), "01:02:03 AM");
  EXPECT_EQ(SelectedTime(*dialog_), "AM");
  // Right wraps from AM back to the hour, where one step down from 01 gives 12 on the twelve-hour
  // clock.
  QTest::keyClick(dialog_->timeField(), Qt::Key_Right);
  dialog_->findChild<QToolButton*>("spinDown")->click();
  EXPECT_EQ(dialog_->timeField()->toPlainText(), "12:02:03 AM");

  // From the time field Tab goes to the date picker, where Left and Right
  // still move the time field's selection.
  QTest::keyClick(dialog_->timeField(), Qt::Key_Tab);
  QWidget* focus = QApplication::focusWidget();
  // The picker may pass the focus on to a child widget, so either of them counts.
  ASSERT_TRUE(focus == dialog_->datePicker() || dialog_->datePicker()->isAncestorOf(focus));
  // The date is kept for comparison because Up would step a plain date field; in this dialog the
  // key must leave the date alone.
  const QDate date = dialog_->datePicker()->date();
  QTest::keyClick(focus, Qt::Key_Right);
  EXPECT_EQ(SelectedTime(*dialog_), "02");
  QTest::keyClick(focus, Qt::Key_Up);
  EXPECT_EQ(dialog_->datePicker()->date(), date);
  QTest::keyClick(focus, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), dialog_->findChild<QPushButton*>("cancel"));

  // Up and Down move between the patterns.
  dialog_->patternButton(RecurrencePattern::kHours)->setFocus();
  // The buttons follow one another as once, hours, weekly, days, and the ends do not wrap: a
  // further Down stays on days, and three Ups lead from days back to once.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
  EXPECT_TRUE(dialog_->patternButton(RecurrencePattern::kWeekly)->isChecked());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
  EXPECT_TRUE(dialog_->patternButton(RecurrencePattern::kDays)->isChecked());
  EXPECT_TRUE(dialog_->countEdit()->isVisible());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
  EXPECT_TRUE(dialog_->patternButton(RecurrencePattern::kDays)->isChecked());
  for (int i = 0; i < 3; ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
  EXPECT_TRUE(dialog_->patternButton(RecurrencePattern::kOnce)->isChecked());
  // The member follows the checked button at once, before OK is pressed.
  EXPECT_EQ(dialog_->pattern, RecurrencePattern::kOnce);

  // Enter and Escape neither confirm nor cancel.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  EXPECT_TRUE(dialog_->isVisible());
  EXPECT_FALSE(dialog_->cancelled);
}

TEST_F(SchedulerDlgTest, OkHandsBackThePatternAndZeroDaysRunOnce) {
  Open(2880);
  // A count that is not a whole number keeps the dialog open, while 0 is accepted.
  dialog_->countEdit()->setText("1.5");
  dialog_->findChild<QPushButton*>("ok")->click();
  EXPECT_TRUE(dialog_->isVisible());
  dialog_->countEdit()->setText("0");
  dialog_->findChild<QPushButton*>("ok")->click();
  EXPECT_FALSE(dialog_->isVisible());
  EXPECT_FALSE(dialog_->cancelled);
  EXPECT_EQ(dialog_->pattern, RecurrencePattern::kDays);
  EXPECT_EQ(dialog_->timeTextOut, "01:02:03 PM");
  EXPECT_EQ(dialog_->startDate, QDate(2027, 5, 6));
  // Zero days give an interval of 0, which the dialog reads as once, so the pattern changes from
  // days to once on the way out and back in.
  const int interval = IntervalOf(dialog_->pattern, dialog_->n);
  EXPECT_EQ(interval, 0);
  // Open() replaces dialog_, so the results of the first dialog have to be read before this line.
  Open(static_cast<float>(interval));
  EXPECT_TRUE(dialog_->patternButton(RecurrencePattern::kOnce)->isChecked());
  dialog_->findChild<QPushButton*>("cancel")->click();
  EXPECT_TRUE(dialog_->cancelled);
}

}  // namespace
}  // namespace nim::varnel

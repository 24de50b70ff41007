/*
 * Keeps the scheduled events both in memory and in the database and answers the clients' calls on
 * them. EventStore writes and reads the three event tables, SchedulerState holds the list and the
 * revisions shared with the event loop's thread, and GWScheduler_impl is the servant in front of
 * both. A change is saved first and reaches the list only when the save succeeded. Where both
 * locks are needed, servant_lock is taken before list_lock; keep that order, or two calls can
 * block each other. stop_mutex guards the stop flag and the counts of running work.
 */
#include "admin/scheduler/scheduler_impl.h"

#include <algorithm>

#include "admin/admin_messages.h"
#include "admin/config/config_mgr_impl.h"
#include "admin/db/sql_query.h"
#include "admin/devices/device_mgr_impl.h"
#include "admin/scheduler/event_date.h"
#include "admin/scheduler/scheduler_state.h"
#include "protocol/messenger.h"

namespace nim::admin {
namespace {

using protocol::ConvertMessage;
namespace msg = protocol::msg;

constexpr int kCouldNotSave = 24074;
constexpr int kCouldNotLoad = 24086;

std::string Flag(bool on) { return on ? "1" : "0"; }
std::string Number(long value) { return std::to_string(value); }
// atol gives 0 for an empty text or one that does not start with a number, so a flag column with
// such a text loads as off.
long AsNumber(const std::string& text) { return std::atol(text.c_str()); }

// Deletes the event's rows on an open query; false at the first failure.
bool DeleteRows(CSQLQuery& query, CORBA::Long eventID) {
  // The caller opens the transaction and commits only after a true answer, so a failure between
  // two of the statements is never committed as a half-deleted event.
  const std::vector<std::string> id{Number(eventID)};
  for (const char* sql : {"Delete From GWEventItems Where EventID = ?", "Delete From GWEventGroups Where EventID = ?",
                          "Delete From GWEvents Where EventID = ?"}) {
    if (query.ExecuteSQL(sql, id) != CSQLQuery::kSuccess) return false;
  }
  return true;
}

// The event's row, its groups and their items, numbered from 1; an empty
// optional text is left out so that it is stored as NULL.
bool InsertRows(CSQLQuery& query, const Nim::GWEvent& event) {
  std::string columns = "EventID,DateTimeStr,IncrementInterval,Enabled";
  // The values stand in the order of the column names above; a column added to one must be added
  // to the other at the same place.
  std::vector<std::string> values{Number(event.eventID), event.dateTime.in(), Number(event.interval),
                                  Flag(event.enabled)};
  const std::pair<const char*, const char*> optional[] = {{"EventName", event.eventName.in()},
                                                          {"EventDesc", event.eventDescription.in()},
                                                          {"ReportToMailbox", event.reportToName.in()}};
  for (const auto& [column, text] : optional) {
    if (*text == '\0') continue;
    columns += std::string(",") + column;
    values.emplace_back(text);
  }
  std::string marks;
  // One mark for each value: an event with a name but no description or mailbox has five values
  // and gets "?,?,?,?,?". The texts themselves travel as parameters and never become part of the
  // statement.
  for (size_t i = 0; i < values.size(); ++i) marks += i == 0 ? "?" : ",?";
  if (query.ExecuteSQL("INSERT INTO GWEvents(" + columns + ") VALUES(" + marks + ")", values) != CSQLQuery::kSuccess) {
    return false;
  }
  for (CORBA::ULong g = 0; g < event.groups.length(); ++g) {
    const Nim::GWGroup& group = event.groups[g];
    // The stored number comes from the position in the sequence, not from the group's idNumber, so
    // the first group is 1 whatever the client sent. Items below are numbered the same way,
    // starting again at 1 in each group.
    const std::string groupID = Number(static_cast<long>(g) + 1);
    if (query.ExecuteSQL("INSERT INTO GWEventGroups(EventID,GroupID,Asynchronous) VALUES(?,?,?)",
                         {Number(event.eventID), groupID, Flag(group.asynchronous)}) != CSQLQuery::kSuccess) {
      return false;
    }
    for (CORBA::ULong i = 0; i < group.items.length(); ++i) {
      const Nim::GWEventItem& item = group.items[i];
      std::vector<std::string> row{Number(event.eventID),    groupID,
                                   Number(static_cast<long>(i) + 1), Number(item.action),
                                   item.deviceName.in(),     item.deviceClass.in(),
                                   Flag(item.bCritical),     Flag(item.enabled)};
      // With arguments the row has nine values and the statement nine marks; without them both
      // have eight. Row, column list and marks must change together.
      const bool withArgs = *item.args.in() != '\0';
      if (withArgs) row.emplace_back(item.args.in());
      const std::string sql = std::string("INSERT INTO GWEventItems(EventID,GroupID,ItemID,ActionCode,DeviceName,"
                                          "DeviceClass,CriticalItem,EnabledItem") +
                              (withArgs ? ",ArgString) VALUES(?,?,?,?,?,?,?,?,?)" : ") VALUES(?,?,?,?,?,?,?,?)");
      if (query.ExecuteSQL(sql, row) != CSQLQuery::kSuccess) return false;
    }
  }
  return true;
}

SchedulerBindings ServiceBindings(Nim::DeviceMgr_ptr deviceMgr, Nim::ConfigMgr_ptr configMgr,
                                  DeviceMgr_impl& deviceServant, ConfigMgr_impl& configServant) {
  SchedulerBindings bindings;
  // _duplicate takes a reference count of its own for the bindings; the _ptr arguments remain the
  // caller's.
  bindings.deviceRef = Nim::DeviceMgr::_duplicate(deviceMgr);
  bindings.configRef = Nim::ConfigMgr::_duplicate(configMgr);
  bindings.deviceServant = &deviceServant;
  bindings.configServant = &configServant;
  return bindings;
}

}  // namespace

// A save replaces the event: its old rows are deleted and the new ones inserted in one
// transaction, so groups or items that the new version lacks do not linger. The chain of
// conditions stops at the first step that fails, and the commit is reached only when all before it
// succeeded.
bool EventStore::SaveEvent(const Nim::GWEvent& event) const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  RegisterAdminTexts();
  CSQLQuery query(data_source_);
  if (query.BeginTransaction() == CSQLQuery::kSuccess && DeleteRows(query, event.eventID) &&
      InsertRows(query, event) && query.CommitTransaction() == CSQLQuery::kSuccess) {
    return true;
  }
  ConvertMessage(msg::MSG_ERROR, kCouldNotSave, query.GetLastError().c_str());
  return false;
}

// Only the eventID of the given event is used; its other fields need not match what is stored.
bool EventStore::DeleteEvent(const Nim::GWEvent& event) const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  RegisterAdminTexts();
  CSQLQuery query(data_source_);
  if (query.BeginTransaction() == CSQLQuery::kSuccess && DeleteRows(query, event.eventID) &&
      query.CommitTransaction() == CSQLQuery::kSuccess) {
    return true;
  }
  ConvertMessage(msg::MSG_ERROR, kCouldNotSave, query.GetLastError().c_str());
  return false;
}

std::vector<Nim::GWEvent> EventStore::LoadEvents() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  RegisterAdminTexts();
  std::vector<Nim::GWEvent> events;
  CSQLQuery query(data_source_);
  int result = query.ExecuteSQL(
      "SELECT EventID, EventName, EventDesc,DateTimeStr,IncrementInterval,ReportToMailbox ,Enabled FROM GWEvents");
  // The result keeps the reason the loop ended: kNoData after the last row, anything else a
  // failure of the statement or of a fetch, reported below. After a failed statement no fetch is
  // tried.
  while (result == CSQLQuery::kSuccess && (result = query.Fetch()) == CSQLQuery::kSuccess) {
    Nim::GWEvent event;
    event.eventID = AsNumber(query.GetColumn(1));
    event.eventName = query.GetColumn(2).c_str();
    event.eventDescription = query.GetColumn(3).c_str();
    event.dateTime = query.GetColumn(4).c_str();
    event.interval = AsNumber(query.GetColumn(5));
    event.reportToName = query.GetColumn(6).c_str();
    event.enabled = AsNumber(query.GetColumn(7)) != 0;
    event.lastRun = "";
    event.lastResultMsg = "";
    event.bDirty = false;
    event.bDeleted = false;
    if (event.enabled && !ParseEventDate(event.dateTime.in())) {
      // Due "at the zero date" it would fire at once, and again after each
      // restart: it waits for an operator instead.
      ConvertMessage(msg::MSG_WARNING, "Event %ld (%s) has an unreadable date \"%s\": it is disabled.",
                     static_cast<long>(event.eventID), event.eventName.in(), event.dateTime.in());
      // Only the copy in memory is switched off here; nothing is written back to the row.
      event.enabled = false;
    }
    // This needs event.eventID, set above, and runs on a query of its own, because the outer one
    // is still in the middle of its rows.
    LoadGroups(event);
    events.push_back(event);
  }
  // The events read before a failure are still returned.
  if (result != CSQLQuery::kNoData) ConvertMessage(msg::MSG_ERROR, kCouldNotLoad, query.GetLastError().c_str());
  return events;
}

void EventStore::LoadGroups(Nim::GWEvent& event) const {
  std::vector<Nim::GWGroup> groups;
  CSQLQuery query(data_source_);
  int result = query.ExecuteSQL("SELECT GroupID,Asynchronous FROM GWEventGroups WHERE EventID = ? ORDER BY GroupID",
                                {Number(event.eventID)});
  while (result == CSQLQuery::kSuccess && (result = query.Fetch()) == CSQLQuery::kSuccess) {
    Nim::GWGroup group;
    group.idNumber = AsNumber(query.GetColumn(1));
    group.asynchronous = AsNumber(query.GetColumn(2)) != 0;
    LoadItems(group, event.eventID);
    groups.push_back(group);
  }
  // Groups are collected in a vector first and copied only after a complete read, so a failure
  // midway leaves the event with no groups instead of the first few.
  event.groups.length(0);
  if (result != CSQLQuery::kNoData) {
    ConvertMessage(msg::MSG_ERROR, kCouldNotLoad, query.GetLastError().c_str());
    return;
  }
  event.groups.length(static_cast<CORBA::ULong>(groups.size()));
  for (size_t i = 0; i < groups.size(); ++i) event.groups[static_cast<CORBA::ULong>(i)] = groups[i];
}

// The group's idNumber must be set before the call, as it selects the rows. As with the groups, a
// failed read leaves the list empty, not partly filled.
void EventStore::LoadItems(Nim::GWGroup& group, CORBA::Long eventID) const {
  std::vector<Nim::GWEventItem> items;
  CSQLQuery query(data_source_);
  int result = query.ExecuteSQL(
      "SELECT ItemID, ActionCode, DeviceName,DeviceClass,CriticalItem,ArgString ,EnabledItem FROM GWEventItems "
      "WHERE EventID = ? And GroupID = ? ORDER BY ItemID",
      {Number(eventID), Number(group.idNumber)});
  while (result == CSQLQuery::kSuccess && (result = query.Fetch()) == CSQLQuery::kSuccess) {
    Nim::GWEventItem item;
    item.idNumber = AsNumber(query.GetColumn(1));
    item.action = static_cast<CORBA::Short>(AsNumber(query.GetColumn(2)));
    item.deviceName = query.GetColumn(3).c_str();
    item.deviceClass = query.GetColumn(4).c_str();
    item.bCritical = AsNumber(query.GetColumn(5)) != 0;
    item.args = query.GetColumn(6).c_str();
    item.enabled = AsNumber(query.GetColumn(7)) != 0;
    item.lastRun = "";
    item.lastResultMsg = "";
    // InsertRows stores no such column, so a loaded item starts with false.
    item.sync = false;
    items.push_back(item);
  }
  group.items.length(0);
  if (result != CSQLQuery::kNoData) {
    ConvertMessage(msg::MSG_ERROR, kCouldNotLoad, query.GetLastError().c_str());
    return;
  }
  group.items.length(static_cast<CORBA::ULong>(items.size()));
  for (size_t i = 0; i < items.size(); ++i) group.items[static_cast<CORBA::ULong>(i)] = items[i];
}

bool SchedulerState::AddEvent(const Nim::GWEvent& given) {
  // The date is checked before any lock is taken, so a text that is no date is refused without
  // waiting for other calls.
  auto due = ParseEventDate(given.dateTime.in());
  if (!due) return false;
  Nim::GWEvent event = given;
  std::lock_guard<std::recursive_mutex> servant(servant_lock);
  std::lock_guard<std::recursive_mutex> list(list_lock);
  const auto same = std::find_if(events.begin(), events.end(),
                                 [&](const Nim::GWEvent& e) { return e.eventID == event.eventID; });
  if (same != events.end() && !HasUtcOffset(given.dateTime.in())) {
    // A client's local time names one of two instants in the hour the
    // clocks repeat: the text the event was handed out with keeps its instant.
    const auto held = ParseEventDate(same->dateTime.in());
    // Example: where the clocks go back from 03:00 to 02:00, 02:30 occurs twice. If the held event
    // is stored as 02:30 with +01:00 and the client sends back 02:30 without an offset, the texts
    // match and the +01:00 instant is kept, rather than whichever of the two mktime chooses.
    if (held && (FormatClientDate(*held) == given.dateTime.in() || FormatEventDate(*held) == given.dateTime.in())) {
      due = held;
    }
  }
  // From here on the event carries the stored form with its offset, in the list as well as in the
  // table.
  event.dateTime = FormatStoredDate(*due).c_str();
  // A failed save returns before the list and the revision are touched, so memory still agrees
  // with what was held before.
  if (!store.SaveEvent(event)) return false;
  if (same != events.end()) {
    *same = event;
  } else {
    events.push_back(event);
  }
  // Each accepted change gets a higher number. A run that remembers the earlier number can tell
  // through IsCurrent that its copy is outdated.
  revisions[event.eventID] = ++last_revision;
  return true;
}

// Example: a run starts with revision 7 and the event is then saved again as 8, so asking for 7
// gives false. A removed event has no entry and gives false too; added again, it gets a new
// number, not its old one. No lock is taken here, so the caller must hold the one that guards
// revisions.
bool SchedulerState::IsCurrent(CORBA::Long id, uint64_t revision) {
  const auto held = revisions.find(id);
  return held != revisions.end() && held->second == revision;
}

GWScheduler_impl::GWScheduler_impl(Nim::DeviceMgr_ptr deviceMgr, Nim::ConfigMgr_ptr configMgr,
                                   DeviceMgr_impl& deviceServant, ConfigMgr_impl& configServant)
    : GWScheduler_impl(ServiceBindings(deviceMgr, configMgr, deviceServant, configServant), SchedulerSettings()) {}

GWScheduler_impl::GWScheduler_impl(SchedulerBindings bindings, SchedulerSettings settings)
    : state_(std::make_shared<SchedulerState>(std::move(bindings), std::move(settings))) {
  // List and revisions are filled before the thread starts, so no lock is needed yet. Starting the
  // loop must stay last.
  state_->events = state_->store.LoadEvents();
  for (const Nim::GWEvent& event : state_->events) state_->revisions[event.eventID] = ++state_->last_revision;
  // The thread gets its own shared pointer to the state, which therefore outlives this servant if
  // need be.
  loop_ = std::thread(GWEventLoop, state_);
}

GWScheduler_impl::~GWScheduler_impl() {
  // Item threads still inside a call hold counts of the servants they call
  // and the shared state, so the servant need not wait for them here; the
  // service waits for them at shutdown, before the managers go.
  Stop(std::chrono::milliseconds(0));
}

// Ends the work in order: raise the flag, join the loop, wait without limit for the runs, then
// wait at most itemBound for the items. True means no item is running any more. A second call is
// harmless: the flag is already set and the joined thread is no longer joinable.
bool GWScheduler_impl::Stop(std::chrono::milliseconds itemBound) {
  {
    // The flag is set under the mutex the waiters use; otherwise a thread between its test and its
    // wait could miss the signal.
    std::lock_guard<std::mutex> lock(state_->stop_mutex);
    state_->stopping = true;
  }
  state_->stop_signal.notify_all();
  {
    // The lock keeps two simultaneous calls from both joining the same thread.
    std::lock_guard<std::mutex> lock(loop_lock_);
    if (loop_.joinable()) loop_.join();
  }
  // Runs end at their next step once stopped.
  std::unique_lock<std::mutex> lock(state_->stop_mutex);
  state_->stop_signal.wait(lock, [this] { return state_->running_runs == 0; });
  const bool ended =
      state_->stop_signal.wait_for(lock, itemBound, [this] { return state_->running_items == 0; });
  // A bound of zero tests the count once and returns, as the destructor wants; items still running
  // are then no error to report.
  if (!ended && itemBound.count() > 0) {
    ConvertMessage(msg::MSG_ERROR, "%d scheduled item(s) still running after %lld s at shutdown.",
                   state_->running_items, static_cast<long long>(itemBound.count() / 1000));
  }
  return ended;
}

CORBA::Boolean GWScheduler_impl::addEvent(const Nim::GWEvent& scheduledEvent) {
  // The limit is 366 days, 527040 minutes: that interval is accepted, 527041 is refused before
  // anything is saved.
  if (scheduledEvent.interval > kLongestIntervalMinutes) {
    ConvertMessage(msg::MSG_WARNING, "Event %ld (%s) refused: its interval of %ld minutes is above the longest, %ld.",
                   static_cast<long>(scheduledEvent.eventID), scheduledEvent.eventName.in(),
                   static_cast<long>(scheduledEvent.interval), kLongestIntervalMinutes);
    return false;
  }
  return state_->AddEvent(scheduledEvent);
}

CORBA::Boolean GWScheduler_impl::removeEvent(const Nim::GWEvent& scheduledEvent) {
  std::lock_guard<std::recursive_mutex> servant(state_->servant_lock);
  std::lock_guard<std::recursive_mutex> list(state_->list_lock);
  auto& events = state_->events;
  const auto same = [&](const Nim::GWEvent& e) { return e.eventID == scheduledEvent.eventID; };
  // An unknown event is refused before the database is touched.
  if (std::none_of(events.begin(), events.end(), same)) return false;
  if (!state_->store.DeleteEvent(scheduledEvent)) return false;
  events.erase(std::remove_if(events.begin(), events.end(), same), events.end());
  // A run under way saves nothing of it from now on.
  state_->revisions.erase(scheduledEvent.eventID);
  return true;
}

Nim::GWEventSeq* GWScheduler_impl::listEvents() {
  std::lock_guard<std::recursive_mutex> servant(state_->servant_lock);
  std::lock_guard<std::recursive_mutex> list(state_->list_lock);
  auto& events = state_->events;
  // This sorts the held list itself, not just the copy, so positions in events may change with
  // each call; do not keep an index or iterator once list_lock is released.
  std::stable_sort(events.begin(), events.end(),
                   [](const Nim::GWEvent& a, const Nim::GWEvent& b) { return a.eventID < b.eventID; });
  // The caller owns the returned sequence, as CORBA's C++ mapping has it for a returned pointer.
  auto* copy = new Nim::GWEventSeq;
  copy->length(static_cast<CORBA::ULong>(events.size()));
  for (size_t i = 0; i < events.size(); ++i) {
    Nim::GWEvent& out = (*copy)[static_cast<CORBA::ULong>(i)];
    out = events[i];
    // Clients get "%c" text; a text that is no date goes out as it stands.
    if (const auto due = ParseEventDate(out.dateTime.in())) out.dateTime = FormatClientDate(*due).c_str();
    // An event that has not run since it was loaded has an empty lastRun, which is no date and
    // stays empty.
    if (const auto ran = ParseEventDate(out.lastRun.in())) out.lastRun = FormatClientDate(*ran).c_str();
  }
  return copy;
}

CORBA::Boolean GWScheduler_impl::runEvent(CORBA::Long eventID) {
  // The lock is held from the test for a running event through StartRun, so two clients asking at
  // once cannot both pass the test, and the event reference stays valid during the call.
  std::lock_guard<std::recursive_mutex> list(state_->list_lock);
  for (const Nim::GWEvent& event : state_->events) {
    if (event.eventID != eventID) continue;
    if (state_->running.count(eventID) != 0) {
      ConvertMessage(msg::MSG_WARNING, "Event %ld (%s) is running already: no second run is started.",
                     static_cast<long>(eventID), event.eventName.in());
      return false;
    }
    // The state is passed as a shared pointer as well, so the run can hold on to it by itself.
    return state_->StartRun(state_, event);
  }
  return false;
}

}  // namespace nim::admin

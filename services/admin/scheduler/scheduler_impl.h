#pragma once
// GWScheduler_impl: the scheduler's servant. It keeps the timed events in
// memory and in the tables GWEvents, GWEventGroups and GWEventItems, looks
// for due events in a loop thread of its own and runs each due event in a
// run thread (scheduler_loop.cc).
//
// Locks, all recursive, taken in this order:
//   servant_lock_  the four operations that change or reorder the list
//   list_lock_     events_; the loop holds it for a whole pass, a run only
//                  while it copies its event
//   store_lock_    the three tables
//   enabled_lock_  the enabled flag of an event while the loop or a run
//                  reads or writes it
//   item_lock_     the making of action items
// The state the run threads share lives in SchedulerState, which each run
// keeps alive; Stop (and the destructor) stops the loop, lets the runs end
// at their next step and waits for them and for the item threads.

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin_idl.h"
#include "admin/mail/mailer.h"

namespace nim::admin {

class ConfigMgr_impl;
class DeviceMgr_impl;
class EventRunner;

// What an event runner calls: the two managers' references (only checked
// for nil) and their servants, called directly inside the process.
struct SchedulerBindings {
  Nim::DeviceMgr_var deviceRef;
  Nim::ConfigMgr_var configRef;
  POA_Nim::DeviceMgr* deviceServant = nullptr;
  POA_Nim::ConfigMgr* configServant = nullptr;
};

// The scheduler's clock, pauses and bounds; tests shorten them.
struct SchedulerSettings {
  std::string dataSource = "VARNEL";
  std::chrono::milliseconds firstWait{5000};
  std::chrono::milliseconds passInterval{30000};
  // The longest wait for the items of a group.
  std::chrono::milliseconds itemWait{std::chrono::hours(23)};
  size_t maxAsyncItems = 60;
  // The current local time.
  std::function<std::time_t()> now = [] { return std::time(nullptr); };
  // Makes the runner of one item; the event runner over the bindings when empty.
  std::function<std::unique_ptr<EventRunner>(const SchedulerBindings&)> makeRunner;
  MailerEnvironment mailer = MailerEnvironment::FromLayout();
};

struct SchedulerState;

class GWScheduler_impl : public POA_Nim::GWScheduler {
 public:
  GWScheduler_impl(Nim::DeviceMgr_ptr deviceMgr, Nim::ConfigMgr_ptr configMgr, DeviceMgr_impl& deviceServant,
                   ConfigMgr_impl& configServant);
  GWScheduler_impl(SchedulerBindings bindings, SchedulerSettings settings);
  ~GWScheduler_impl() override;

  // Stores the event, or replaces the stored one of the same id; false, with
  // nothing changed, for an unreadable date, an interval above
  // kLongestIntervalMinutes or a failed save.
  CORBA::Boolean addEvent(const Nim::GWEvent& scheduledEvent) override;
  // Removes every event of the argument's id; false when there is none or
  // the rows could not be deleted (the list then keeps them).
  CORBA::Boolean removeEvent(const Nim::GWEvent& scheduledEvent) override;
  // Every event, in id order (the list is left in that order), its dates
  // in the clients' form.
  Nim::GWEventSeq* listEvents() override;
  // Starts one run of the event now; false for an unknown id and for an
  // event whose run is under way (one run of an event at a time).
  CORBA::Boolean runEvent(CORBA::Long eventID) override;

  // Stops the loop, ends the runs at their next step and waits for them,
  // then waits up to `itemBound` for the item threads still inside a call
  // to a manager; true when none is left. Later calls only wait again.
  bool Stop(std::chrono::milliseconds itemBound);

 private:
  std::shared_ptr<SchedulerState> state_;
  std::mutex loop_lock_;  // guards loop_ (Stop may come from two threads)
  std::thread loop_;
};

// The store, for the servant and its runs. Each call opens a query of its own.
class EventStore {
 public:
  explicit EventStore(std::string dataSource) : data_source_(std::move(dataSource)) {}
  // Replaces the event's rows in one transaction, groups and items numbered
  // from 1; false (24074 logged) with the tables as they were on failure.
  bool SaveEvent(const Nim::GWEvent& event) const;
  // Deletes the event's rows in one transaction; false (24074) on failure.
  bool DeleteEvent(const Nim::GWEvent& event) const;
  // Every stored event; a failure logs 24086 and keeps what was read.
  std::vector<Nim::GWEvent> LoadEvents() const;
  void LoadGroups(Nim::GWEvent& event) const;
  void LoadItems(Nim::GWGroup& group, CORBA::Long eventID) const;

 private:
  std::string data_source_;
  mutable std::recursive_mutex lock_;  // the store lock: one change of the tables at a time
};

// The failure report of an event run and its dump, as the report mail holds them.
void ReportEvent(MailJob& job, const Nim::GWEvent& event);
std::string DumpEvent(const Nim::GWEvent& event);

}  // namespace nim::admin

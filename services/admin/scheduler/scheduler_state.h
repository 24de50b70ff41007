#pragma once
// What the scheduler's servant, loop and run threads share (the servant's
// header names the locks and their order). Each run keeps it alive.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "admin/scheduler/scheduler_impl.h"

namespace nim::admin {

struct SchedulerState {
  SchedulerState(SchedulerBindings b, SchedulerSettings s)
      : bindings(std::move(b)), settings(std::move(s)), store(settings.dataSource) {}

  const SchedulerBindings bindings;
  const SchedulerSettings settings;
  const EventStore store;

  std::recursive_mutex servant_lock;
  std::recursive_mutex list_lock;
  std::recursive_mutex enabled_lock;
  std::recursive_mutex item_lock;
  std::vector<Nim::GWEvent> events;  // guarded by list_lock
  // Each listed event's revision, new with every save of it (guarded by
  // list_lock): a run saves its copy only while its event is listed at the
  // revision it started from, so a removal or an edit during the run stands.
  std::map<CORBA::Long, uint64_t> revisions;
  uint64_t last_revision = 0;      // guarded by list_lock
  std::set<CORBA::Long> running;   // guarded by list_lock: events with a run under way

  // The stop event: set once by the destructor; the loop and the runs wait
  // on it so they end at once.
  std::mutex stop_mutex;
  std::condition_variable stop_signal;
  bool stopping = false;  // guarded by stop_mutex
  int running_runs = 0;   // guarded by stop_mutex; the destructor waits for 0
  int running_items = 0;  // guarded by stop_mutex; Stop waits for 0

  bool Stopping() {
    std::lock_guard<std::mutex> lock(stop_mutex);
    return stopping;
  }
  // Waits the period or until stopped; true when stopped.
  bool WaitOrStop(std::chrono::milliseconds period) {
    std::unique_lock<std::mutex> lock(stop_mutex);
    return stop_signal.wait_for(lock, period, [this] { return stopping; });
  }

  // Replaces the first event of the id, or appends it, after saving it with
  // its date in the tables' form; false with nothing changed when the date
  // is unreadable or the save fails.
  bool AddEvent(const Nim::GWEvent& event);
  // Whether the event of the id is listed at that revision. Under list_lock.
  bool IsCurrent(CORBA::Long id, uint64_t revision);
  // Starts a run of a copy of the event in a thread of its own; false when
  // the event runs already or the scheduler stops. Under list_lock.
  bool StartRun(const std::shared_ptr<SchedulerState>& self, const Nim::GWEvent& event);
};

// The loop: looks for due events every pass until stopped (24068).
void GWEventLoop(std::shared_ptr<SchedulerState> state);
// One run of an event listed at `revision`; 0 when it went through, 1 when cut short.
int EventProcessor(std::shared_ptr<SchedulerState> state, Nim::GWEvent event, uint64_t revision);

}  // namespace nim::admin

namespace nim::admin {
// Item threads still running, late ones included (they may outlive their
// run; each holds the scheduler's state and a count of the two manager
// servants it calls, and Stop waits for them).
int ItemThreadsRunning();
}  // namespace nim::admin

// The scheduler's loop, its event runs and their item threads.

#include <atomic>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "admin/admin_messages.h"
#include "admin/scheduler/event_date.h"
#include "admin/scheduler/event_runner.h"
#include "admin/scheduler/scheduler_state.h"
#include "protocol/messenger.h"

namespace nim::admin {
namespace {

using protocol::ConvertMessage;
namespace msg = protocol::msg;

constexpr int kLoopEnds = 24068;
constexpr int kEventRunning = 24070;
constexpr int kCriticalFailure = 24071;
constexpr int kRunnerNotReady = 24072;

std::atomic<int> g_item_threads{0};

// What a run and one of its item threads share: the item, its result, and
// the group's count of finished items. A thread that outlives the run's
// wait still writes only here.
struct GroupWait {
  std::mutex lock;
  std::condition_variable finished;
  size_t done = 0;  // guarded by lock
};

struct ItemJob {
  Nim::GWEventItem item;  // guarded by group->lock once the thread runs
  std::shared_ptr<GroupWait> group;
};

// Runs one item and writes its result; 0 normally, 1 when the runner is not ready.
int ItemProcessor(SchedulerState& state, Nim::GWEventItem item, std::string& result) {
  if (!item.enabled) return 0;
  result = " ";
  std::unique_ptr<EventRunner> runner =
      state.settings.makeRunner ? state.settings.makeRunner(state.bindings) : std::make_unique<EventRunner>(state.bindings);
  if (!runner || !runner->IsReady()) {
    result = "FAILURE: EventRunner not ready.";
    RegisterAdminTexts();
    ConvertMessage(msg::MSG_ERROR, kRunnerNotReady);
    return 1;
  }
  ActionItem action;
  {
    std::lock_guard<std::recursive_mutex> lock(state.item_lock);
    action = EventRunner::MakeActionItem(item);
  }
  bool passed = false;
  try {
    passed = runner->Dispatch(action);
  } catch (const CORBA::Exception& e) {
    ConvertMessage(msg::MSG_ERROR, "Scheduled %s of %s raised %s.", CActionRunner::GetActionName(action.actionCode).c_str(),
                   action.deviceName.c_str(), e._name());
    passed = runner->OnItemFailure(action);
  } catch (const std::exception& e) {
    ConvertMessage(msg::MSG_ERROR, "Scheduled %s of %s failed: %s", CActionRunner::GetActionName(action.actionCode).c_str(),
                   action.deviceName.c_str(), e.what());
    passed = runner->OnItemFailure(action);
  }
  result = (passed ? "Completed: " : "FAILURE: ") + action.result;
  return 0;
}

// Holds one count of a servant for as long as an item thread may call it.
class ServantHold {
 public:
  explicit ServantHold(PortableServer::ServantBase* servant) : servant_(servant) {
    if (servant_ != nullptr) servant_->_add_ref();
  }
  ~ServantHold() {
    if (servant_ != nullptr) servant_->_remove_ref();
  }
  ServantHold(const ServantHold&) = delete;
  ServantHold& operator=(const ServantHold&) = delete;

 private:
  PortableServer::ServantBase* servant_;
};

void StartItem(const std::shared_ptr<SchedulerState>& state, const std::shared_ptr<ItemJob>& job) {
  {
    std::lock_guard<std::mutex> lock(state->stop_mutex);
    ++state->running_items;
  }
  ++g_item_threads;
  std::thread([state = state, job = job]() mutable {
    {
      // The managers stay alive while this thread may be inside one of them.
      ServantHold device(state->bindings.deviceServant);
      ServantHold config(state->bindings.configServant);
      Nim::GWEventItem item;
      {
        std::lock_guard<std::mutex> lock(job->group->lock);
        item = job->item;
      }
      std::string result = item.lastResultMsg.in();
      ItemProcessor(*state, item, result);
      {
        std::lock_guard<std::mutex> lock(job->group->lock);
        job->item.lastResultMsg = result.c_str();
        ++job->group->done;
      }
      job->group->finished.notify_all();
      job.reset();
    }
    {
      std::lock_guard<std::mutex> lock(state->stop_mutex);
      --state->running_items;
    }
    state->stop_signal.notify_all();
    // Counted out only once it holds nothing of the scheduler's.
    state.reset();
    --g_item_threads;
  }).detach();
}

// Saves the run's copy unless its event was removed or changed by a
// client since the run began: what the client did stands.
void SaveRunCopy(SchedulerState& state, const Nim::GWEvent& run, uint64_t revision) {
  std::lock_guard<std::recursive_mutex> servant(state.servant_lock);
  std::lock_guard<std::recursive_mutex> list(state.list_lock);
  // The tables change, not the list: the event keeps its revision.
  if (state.IsCurrent(run.eventID, revision)) state.store.SaveEvent(run);
}

enum class WaitEnd { kAllDone, kTimedOut, kStopped };

// Waits until `count` items of the group are done, the bound passes or the
// scheduler stops.
WaitEnd WaitForItems(SchedulerState& state, GroupWait& group, size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + state.settings.itemWait;
  std::unique_lock<std::mutex> lock(group.lock);
  for (;;) {
    if (group.done >= count) return WaitEnd::kAllDone;
    if (state.Stopping()) return WaitEnd::kStopped;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return WaitEnd::kTimedOut;
    group.finished.wait_for(lock, std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(100)));
  }
}

bool Failed(const Nim::GWEventItem& item) {
  return item.bCritical && std::strstr(item.lastResultMsg.in(), "FAILURE") != nullptr;
}

void LogItemResult(const Nim::GWEvent& event, const Nim::GWGroup& group, const Nim::GWEventItem& item) {
  char head[2048];
  std::snprintf(head, sizeof head,
                "SCHEDULER ITEM RESULTS: Item %d from Group %d of Event %d (%s) Finished Running. \nResults: %s",
                static_cast<int>(item.idNumber), static_cast<int>(group.idNumber), static_cast<int>(event.eventID),
                event.eventName.in(), item.lastResultMsg.in());
  char tail[2048];
  std::snprintf(tail, sizeof tail, "\nAction: %s \nDevice Name: %s  \nDevice Class: %s \nObject(s) Synced: %s\n",
                CActionRunner::GetActionName(item.action).c_str(), item.deviceName.in(), item.deviceClass.in(),
                item.args.in());
  const std::string text = std::string(head) + tail;
  ConvertMessage(msg::MSG_TRACE, "%s", text.c_str());
}

void SetEnabled(SchedulerState& state, Nim::GWEvent& event, bool on) {
  std::lock_guard<std::recursive_mutex> lock(state.enabled_lock);
  event.enabled = on;
}

void StartReportMail(SchedulerState& state, const Nim::GWEvent& event) {
  MailJob job;
  ReportEvent(job, event);
  MailerEnvironment environment = state.settings.mailer;
  std::thread([job = std::move(job), environment = std::move(environment)] { MailSender(job, environment); }).detach();
}

}  // namespace

int ItemThreadsRunning() { return g_item_threads.load(); }

bool SchedulerState::StartRun(const std::shared_ptr<SchedulerState>& self, const Nim::GWEvent& event) {
  if (running.count(event.eventID) != 0) return false;
  {
    std::lock_guard<std::mutex> lock(stop_mutex);
    if (stopping) return false;
    ++running_runs;
  }
  const auto held = revisions.find(event.eventID);
  const uint64_t revision = held == revisions.end() ? 0 : held->second;
  running.insert(event.eventID);
  std::thread([self, event, revision] {
    EventProcessor(self, event, revision);
    {
      std::lock_guard<std::recursive_mutex> list(self->list_lock);
      self->running.erase(event.eventID);
    }
    std::lock_guard<std::mutex> lock(self->stop_mutex);
    --self->running_runs;
    self->stop_signal.notify_all();
  }).detach();
  return true;
}

void GWEventLoop(std::shared_ptr<SchedulerState> state) {
  RegisterAdminTexts();
  if (state->WaitOrStop(state->settings.firstWait)) {
    ConvertMessage(msg::MSG_TRACE, kLoopEnds);
    return;
  }
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> list(state->list_lock);
      if (state->Stopping()) {
        ConvertMessage(msg::MSG_TRACE, kLoopEnds);
        return;
      }
      for (Nim::GWEvent& event : state->events) {
        const std::time_t now = state->settings.now();
        const auto due = ParseEventDate(event.dateTime.in());
        bool enabled;
        {
          std::lock_guard<std::recursive_mutex> lock(state->enabled_lock);
          enabled = event.enabled;
        }
        if (!enabled || !due || !(now > *due)) continue;
        // One run of an event at a time: an edit saved during a run waits
        // for the run's end.
        if (state->running.count(event.eventID) != 0) continue;
        ConvertMessage(msg::MSG_TRACE, kEventRunning);
        SetEnabled(*state, event, false);
        event.lastRun = FormatStoredDate(now).c_str();
        state->StartRun(state, event);
      }
    }
    if (state->WaitOrStop(state->settings.passInterval)) {
      ConvertMessage(msg::MSG_TRACE, kLoopEnds);
      return;
    }
  }
}

int EventProcessor(std::shared_ptr<SchedulerState> state, Nim::GWEvent run, uint64_t revision) {
  RegisterAdminTexts();
  bool cutShort = false;
  bool critical = false;
  for (CORBA::ULong g = 0; g < run.groups.length() && !cutShort; ++g) {
    Nim::GWGroup& group = run.groups[g];
    if (state->Stopping()) return 1;
    if (group.asynchronous) {
      const size_t count = std::min<size_t>(group.items.length(), state->settings.maxAsyncItems);
      auto wait = std::make_shared<GroupWait>();
      std::vector<std::shared_ptr<ItemJob>> jobs;
      for (size_t i = 0; i < count; ++i) {
        Nim::GWEventItem& item = group.items[static_cast<CORBA::ULong>(i)];
        item.sync = false;
        item.lastResultMsg = "NA";
        jobs.push_back(std::make_shared<ItemJob>(ItemJob{item, wait}));
      }
      for (const auto& job : jobs) StartItem(state, job);
      const WaitEnd end = WaitForItems(*state, *wait, count);
      if (end == WaitEnd::kStopped) return 1;
      if (end == WaitEnd::kTimedOut) {
        run.lastResultMsg = "FAILURE: Timed-out.";
        cutShort = true;
        break;
      }
      for (size_t i = 0; i < count; ++i) group.items[static_cast<CORBA::ULong>(i)] = jobs[i]->item;
      for (size_t i = 0; i < count && !critical; ++i) critical = Failed(group.items[static_cast<CORBA::ULong>(i)]);
      if (critical) cutShort = true;
    } else {
      for (CORBA::ULong i = 0; i < group.items.length() && !cutShort; ++i) {
        Nim::GWEventItem& item = group.items[i];
        auto wait = std::make_shared<GroupWait>();
        auto job = std::make_shared<ItemJob>(ItemJob{item, wait});
        StartItem(state, job);
        if (WaitForItems(*state, *wait, 1) == WaitEnd::kStopped) return 1;
        {
          // A thread past its bound may still write its result later; the
          // run takes what is there now.
          std::lock_guard<std::mutex> lock(wait->lock);
          item.lastResultMsg = job->item.lastResultMsg;
        }
        critical = Failed(item);
        LogItemResult(run, group, item);
        if (critical) cutShort = true;
      }
    }
    std::printf("finished a group.\n");
  }
  if (critical) {
    ConvertMessage(msg::MSG_ERROR, kCriticalFailure);
    SetEnabled(*state, run, false);
    SaveRunCopy(*state, run, revision);
    StartReportMail(*state, run);
  }
  std::printf("Normal termination of event.\n");
  std::fflush(stdout);

  if (run.interval < 1) {
    run.interval = -1;
    SetEnabled(*state, run, false);
    SaveRunCopy(*state, run, revision);
    return cutShort ? 1 : 0;
  }
  const std::time_t now = state->settings.now();
  const auto due = ParseEventDate(run.dateTime.in());
  const std::time_t next = due ? NextDueTime(*due, now, run.interval) : NextRunTime(now, run.interval);
  run.dateTime = FormatStoredDate(next).c_str();
  SetEnabled(*state, run, true);
  {
    // An event removed while it ran stays removed; one a client changed
    // meanwhile keeps the change.
    std::lock_guard<std::recursive_mutex> servant(state->servant_lock);
    std::lock_guard<std::recursive_mutex> list(state->list_lock);
    if (state->IsCurrent(run.eventID, revision)) state->AddEvent(run);
  }
  return cutShort ? 1 : 0;
}

std::string DumpEvent(const Nim::GWEvent& event) {
  std::ostringstream out;
  out << "event: " << event.eventName.in() << "\n";
  out << "interval: " << event.interval << "\n";
  out << "group count: " << event.groups.length() << "\n";
  for (CORBA::ULong g = 0; g < event.groups.length(); ++g) {
    const Nim::GWGroup& group = event.groups[g];
    out << "group id: " << group.idNumber << "\n";
    out << "group type: " << (group.asynchronous ? "Asynch" : "Sync") << "\n";
    out << "item count: " << group.items.length() << "\n\n";
    for (CORBA::ULong i = 0; i < group.items.length(); ++i) {
      const Nim::GWEventItem& item = group.items[i];
      out << "\taction: " << CActionRunner::GetActionName(item.action) << "\n";
      out << "\tcritical: " << (item.bCritical ? "Critical" : "Non-Critical") << "\n";
      out << "\tdevice: " << item.deviceName.in() << "\n";
      out << "\tclass: " << item.deviceClass.in() << "\n";
      out << "\tresult: " << item.lastResultMsg.in() << "\n";
      out << std::string(66, '-') << "\n";
    }
  }
  return out.str();
}

void ReportEvent(MailJob& job, const Nim::GWEvent& event) {
  job.address = event.reportToName.in();
  job.name.clear();
  job.id.clear();
  std::ostringstream text;
  text << "GWMessageEvent notification.\n"
       << "Event id: " << event.eventID << " " << event.eventName.in() << "\n"
       << event.eventDescription.in() << "\n\n"
       << "Please review GWMessageEvent log for failure item details.\n\n\n"
       << std::string(61, '-') << "\n"
       << DumpEvent(event);
  job.text = text.str();
}

}  // namespace nim::admin

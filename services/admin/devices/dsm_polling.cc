// The device manager's polling: every registered DSM is asked for its
// state, the answers replace the recorded states, DSMs found invalid are
// bound anew. The DSMs are asked without the registry lock and side by
// side, all within one bound for the whole poll (one after the other, many
// hung DSMs would cost the sum of their bounds); the lock is taken to copy
// the registry and to enter the results, and an entry that another
// operation changed meanwhile keeps what that operation recorded.
#include <algorithm>
#include <cstring>
#include <map>
#include <atomic>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "admin/config/config_mgr_impl.h"
#include "admin/devices/device_mgr_impl.h"
#include "orb/call_timeout.h"
#include "protocol/messenger.h"

namespace nim::admin {
namespace {

using protocol::ConvertMessage;
namespace msg = protocol::msg;

constexpr int IDS_REPORTING_STATES = 24012;

}  // namespace

bool DeviceMgr_impl::RebindDSM(Nim::DSInfo& record, Nim::DSM_var& ref) {
  ref = Nim::DSM::_nil();
  try {
    CORBA::Object_var obj = ResolveName(record.dsmName.in());
    if (CORBA::is_nil(obj)) return false;
    Nim::DSM_var fresh = NarrowDSM(obj.in());
    if (CORBA::is_nil(fresh)) return false;
    // Detached unless the DSM says otherwise; a DSM that reports null has
    // lost what it was given.
    Nim::DSMState state = Nim::detached;
    try {
      Nim::StateReporter_var reporter = fresh->GetReporter();
      if (!CORBA::is_nil(reporter)) {
        state = reporter->GetState();
        if (state == Nim::null) state = Nim::invalid;
      }
    } catch (...) {
      state = Nim::detached;
    }
    record.state = state;
    ref = fresh._retn();
    return true;
  } catch (...) {
    ref = Nim::DSM::_nil();
  }
  return false;
}

// Asks one DSM for its state and writes the new state into the entry. Every
// call is bounded by what is left until the poll's deadline, so a DSM that
// hangs costs the poll no more than its own bound.
void DeviceMgr_impl::PollOne(PolledEntry& e, std::chrono::steady_clock::time_point deadline) {
  const std::string name = e.record.dsmName.in();
  ConvertMessage(msg::MSG_TRACE, "polling: %s", name.c_str());
  // A host that hung at the last poll costs this one only the short bound.
  if (e.hung) deadline = std::min(deadline, std::chrono::steady_clock::now() + m_timings.poll_hung_bound);
  const auto left = [&] {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(rest, std::chrono::milliseconds(1));
  };
  if (std::chrono::steady_clock::now() >= deadline) {
    // The poll's time ran out before this DSM's turn came.
    ConvertMessage(msg::MSG_WARNING, "%s", "Polling timed out, marking as busy");
    if (e.record.state != Nim::invalid) e.record.state = Nim::busy;
    return;
  }
  if (e.adopt) {
    // A DSM whose host runs while the service does not hold it (the
    // service was restarted): bound and asked now, so that it is not
    // reported offline; one that does not answer is not known now.
    ConvertMessage(msg::MSG_TRACE, "DSM %s runs and is not held: binding it.", name.c_str());
    orb::ScopedCallTimeout bound(left());
    if (RebindDSM(e.record, e.ref)) {
      RecapturePID(name, false, deadline);
      CheckPIDMap();
    } else {
      e.unknown = true;
    }
    return;
  }
  if (e.record.state == Nim::invalid) {
    ConvertMessage(msg::MSG_WARNING, "%s", "DSM invalid..trying to rebind/restart");
    orb::ScopedCallTimeout bound(left());
    if (RebindDSM(e.record, e.ref)) {
      ConvertMessage(msg::MSG_TRACE, "%s", "DSM restarted");
      RecapturePID(name, false, deadline);
      CheckPIDMap();
    } else {
      ConvertMessage(msg::MSG_WARNING, "%s", "DSM rebind/restart ineffective");
    }
    return;
  }
  if (CORBA::is_nil(e.ref)) {
    ConvertMessage(msg::MSG_WARNING, "%s", "DSM reference was found to be null, marking as invalid");
    e.record.state = Nim::invalid;
    return;
  }
  try {
    ConvertMessage(msg::MSG_TRACE, "%s", "Accessing DSM's state reporter");
    Nim::StateReporter_var reporter;
    {
      orb::ScopedCallTimeout bound(left());
      reporter = e.ref->GetReporter();
    }
    ConvertMessage(msg::MSG_TRACE, "Aquired %s StateReporter.", name.c_str());
    if (CORBA::is_nil(reporter)) {
      ConvertMessage(msg::MSG_ERROR, "%s", "StateReporter is nil - DSM is invalid!");
      e.record.state = Nim::invalid;
      RecapturePID(name, true, deadline);
      CheckPIDMap();
      return;
    }
    Nim::DSMState reported;
    {
      orb::ScopedCallTimeout bound(left());
      reported = reporter->GetState();
    }
    ConvertMessage(msg::MSG_TRACE, "\tDSM reports state as: %d", static_cast<int>(reported));
    if (reported == Nim::null && e.record.state != Nim::null) {
      // A host started afresh knows nothing of what it was given.
      e.record.state = Nim::invalid;
      RecapturePID(name, true, deadline);
      CheckPIDMap();
    } else {
      e.record.state = reported;
    }
  } catch (const CORBA::SystemException& ex) {
    if (orb::IsCallTimeout(ex)) {
      ConvertMessage(msg::MSG_WARNING, "%s", "Polling timed out, marking as busy");
      e.record.state = Nim::busy;
    } else {
      ConvertMessage(msg::MSG_ERROR, "%s", "StateReporter failed to report state");
      e.record.state = Nim::invalid;
      RecapturePID(name, true, deadline);
    }
  } catch (const CORBA::Exception&) {
    ConvertMessage(msg::MSG_ERROR, "%s", "StateReporter failed to report state");
    e.record.state = Nim::invalid;
    RecapturePID(name, true, deadline);
  } catch (...) {
    ConvertMessage(msg::MSG_ERROR, "%s", "StateReporter failed to report state - unknown reason");
    e.record.state = Nim::invalid;
  }
}

std::vector<PolledEntry> DeviceMgr_impl::AdoptionCandidates(std::chrono::steady_clock::time_point deadline) {
  std::vector<PolledEntry> candidates;
  // Without the definitions, the DSMs given a goal to be up.
  std::map<std::string, Nim::DSInfo> defined;
  if (m_configMgr != nullptr) {
    try {
      Nim::DSInfoSeq_var definitions = m_configMgr->ListDefinedDS();
      for (CORBA::ULong i = 0; i < definitions->length(); ++i) {
        defined.emplace(definitions[i].dsmName.in(), definitions[i]);
      }
    } catch (...) {
      // The definitions could not be read: the DSMs given a goal still are.
    }
  }
  std::map<std::string, Nim::DSInfo> names;
  std::set<std::string> meant_up;
  {
    std::lock_guard<std::recursive_mutex> lock(registry_lock_);
    std::set<std::string> stopped;
    for (const auto& [name, goal] : m_operatorGoals) {
      (goal != Nim::DSM_NULL ? meant_up : stopped).insert(name);
    }
    const auto consider = [&](const std::string& name, const Nim::DSInfo* definition) {
      // An operator's stop stands: the DSM is not asked (a call through
      // its reference would have its host started again).
      if (stopped.count(name) != 0) return;
      if (m_everHeld.count(name) != 0 || FindDSM(name) != m_registry.end()) return;
      Nim::DSInfo record;
      if (definition != nullptr) {
        record = *definition;
      } else {
        record.dsmName = name.c_str();
        record.dsmType.typeName = "";
        record.host = record.hostIP = record.marker = record.server = "";
        record.hostLocation = record.configurationID = record.deviceName = record.deviceLocation = "";
        record.attached = false;
        record.autorun = false;
      }
      record.state = Nim::null;
      names.emplace(name, record);
    };
    for (const auto& [name, definition] : defined) consider(name, &definition);
    for (const std::string& name : meant_up) {
      if (defined.count(name) == 0 && m_configMgr == nullptr) consider(name, nullptr);
    }
  }
  if (names.empty()) return candidates;
  const auto left = [&] {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(rest, std::chrono::milliseconds(1));
  };
  bool silent = false;
  for (auto& [name, record] : names) {
    // The activator says whether the host runs; asked rather than the
    // DSM's reference, which would have it started. A silent activator is
    // waited for once, within half the poll, and not again in this poll.
    ActivatorView view;
    view.answer = ActivatorView::Answer::kNoAnswer;
    if (!silent) view = AskActivator(name, std::min(left(), m_timings.poll_bound / 2));
    silent = view.answer == ActivatorView::Answer::kNoAnswer;
    PolledEntry entry{record, Nim::DSM::_nil(), Nim::DSM::_nil()};
    entry.adopt = true;
    if (view.answer == ActivatorView::Answer::kNoAnswer) {
      entry.unknown = true;
    } else if (view.answer == ActivatorView::Answer::kAnswered && view.listed) {
      // Its host does not run (offline), or is not the live host the
      // activator started for the name (one ending): not asked.
      if (view.pid <= 0) continue;
      std::string host_program;
      {
        std::lock_guard<std::recursive_mutex> lock(pid_lock_);
        host_program = m_hostProgram;
      }
      process::ProcessIdentity identity;
      if (HostNamedByActivator(view, name, host_program, &identity) <= 0) continue;
    } else {
      // No activator to tell (a host started by hand): a DSM given a goal
      // to be up is asked once.
      std::lock_guard<std::recursive_mutex> lock(registry_lock_);
      if (meant_up.count(name) == 0 || !m_adoptTried.insert(name).second) continue;
    }
    candidates.push_back(std::move(entry));
  }
  return candidates;
}

Nim::DSInfoSeq* DeviceMgr_impl::PollDevices() {
  Nim::DSInfoSeq_var answer = new Nim::DSInfoSeq;
  try {
    ConvertMessage(msg::MSG_TRACE, IDS_REPORTING_STATES);
    // One bound for the whole poll, however many DSMs hang.
    const auto deadline = std::chrono::steady_clock::now() + m_timings.poll_bound;
    std::vector<PolledEntry> entries = AdoptionCandidates(deadline);
    {
      std::lock_guard<std::recursive_mutex> lock(registry_lock_);
      entries.reserve(entries.size() + m_registry.size());
      for (const auto& entry : m_registry) {
        PolledEntry polled{entry.first, Nim::DSM::_duplicate(entry.second), Nim::DSM::_duplicate(entry.second)};
        polled.hung = m_pollTimedOut.count(entry.first.dsmName.in()) != 0;
        entries.push_back(std::move(polled));
      }
    }
    // The DSMs are asked side by side, by a few threads that take the next
    // entry in turn; the threads end before the results are entered.
    std::atomic<size_t> next{0};
    const auto work = [&] {
      for (size_t i = next++; i < entries.size(); i = next++) {
        if (!entries[i].unknown) PollOne(entries[i], deadline);
      }
    };
    const size_t helpers = std::min(entries.size(), std::max<size_t>(m_timings.poll_workers, 1));
    std::vector<std::thread> threads;
    threads.reserve(helpers > 0 ? helpers - 1 : 0);
    try {
      for (size_t t = 1; t < helpers; ++t) threads.emplace_back(work);
    } catch (const std::system_error&) {
      // Fewer threads than wanted: those that started, and this one, do the rest.
    }
    work();
    for (std::thread& thread : threads) thread.join();
    ConvertMessage(msg::MSG_TRACE, "%i DSMs examined.", static_cast<int>(entries.size()));

    std::lock_guard<std::recursive_mutex> lock(registry_lock_);
    // DSMs whose state could not be told: listed busy (not known now),
    // never left out as if they were offline.
    std::map<std::string, Nim::DSInfo> unknown;
    for (PolledEntry& e : entries) {
      const std::string name = e.record.dsmName.in();
      if (e.adopt) {
        if (FindDSM(name) != m_registry.end()) continue;  // bound meanwhile
        if (e.unknown || CORBA::is_nil(e.ref)) {
          e.record.state = Nim::busy;
          unknown.emplace(name, e.record);
          continue;
        }
        // A host that holds no configuration (one the activator has just
        // started for a start under way, or a registration's short run) is
        // nothing to take on: the start binds and initialises it.
        if (e.record.state == Nim::invalid) continue;
        bool stale = false;
        e.record.state = TakenOnState(name, e.record.state, &stale);
        if (stale) WarnStaleRouter(name);
        m_registry.emplace(e.record, e.ref._retn());
        m_everHeld.insert(name);
        m_adoptTried.erase(name);
        ConvertMessage(msg::MSG_TRACE, "DSM %s taken on in state %d.", name.c_str(),
                       static_cast<int>(e.record.state));
        continue;
      }
      auto it = m_registry.find(e.record);
      // Bound, stopped or changed by another operation during the poll: its
      // entry is newer than what the poll found.
      if (it == m_registry.end() || it->second != e.found.in()) continue;
      if (e.record.state == Nim::busy) {
        m_pollTimedOut.insert(name);
      } else {
        m_pollTimedOut.erase(name);
      }
      // A DSM attached to an engine that is gone does not run, whatever it
      // says: it waits to be attached to the live one.
      switch (e.record.state) {
        case Nim::ready:
        case Nim::synchronizing:
        case Nim::running:
        case Nim::paused:
          if (OnStaleRouter(name)) e.record.state = Nim::routerError;
          break;
        default:
          break;
      }
      CORBA::release(it->second);
      it->second = e.ref._retn();
      RecordState(it, e.record.state);
    }
    answer->length(static_cast<CORBA::ULong>(m_registry.size() + unknown.size()));
    CORBA::ULong i = 0;
    auto held = m_registry.begin();
    auto other = unknown.begin();
    // In name order, the DSMs not known now among those held.
    while (held != m_registry.end() || other != unknown.end()) {
      const Nim::DSInfo* record;
      if (other == unknown.end() ||
          (held != m_registry.end() && std::strcmp(held->first.dsmName.in(), other->first.c_str()) < 0)) {
        record = &(held++)->first;
      } else {
        record = &(other++)->second;
      }
      answer[i++] = *record;
      ConvertMessage(msg::MSG_TRACE, "returning state %i for %s", static_cast<int>(record->state),
                     record->dsmName.in());
    }
    ConvertMessage(msg::MSG_TRACE, "%i DSMs remapped.", static_cast<int>(i));
  } catch (...) {
    ConvertMessage(msg::MSG_ERROR, "%s", "Polling the DSMs failed.");
  }
  return answer._retn();
}

Nim::DSInfoSeq* DeviceMgr_impl::ListActiveDS() { return PollDevices(); }

// The defined DSMs whose names stand in the damaged goals file and that no
// goal read names: their goals may be among the records lost. Named once.
void DeviceMgr_impl::NameLostGoals(const std::set<std::string>& defined) {
  if (!m_damagedGoals) return;
  std::string lost;
  for (const std::string& name : defined) {
    if (m_operatorGoals.count(name) != 0 || m_damagedGoals->find(name) == std::string::npos) continue;
    lost += (lost.empty() ? "" : ", ") + name;
  }
  if (lost.empty()) {
    ConvertMessage(msg::MSG_WARNING, "%s was damaged; no defined DSM that it names lost its goal.", GoalsFile().c_str());
  } else {
    ConvertMessage(msg::MSG_WARNING,
                   "%s was damaged: the goals operators gave these DSMs were in records that could not be read, "
                   "and are lost: %s.",
                   GoalsFile().c_str(), lost.c_str());
  }
  m_damagedGoals.reset();
}

// The state agent's goals: every DSM an operator's command gave a goal
// since the service started, each with the state that goal stands for (null
// after a stop), whatever state the DSM is in now. The agent keeps the goal
// of a DSM not listed.
Nim::DSInfoSeq* DeviceMgr_impl::PollDevicesLite() {
  // A goal is only for a DSM that is defined: one whose definition has gone
  // (or that never had one) is dropped here, where the goals are read. The
  // definitions are read first, without the registry lock; a failure to
  // read them travels to the caller rather than a list cut short.
  std::set<std::string> defined;
  if (m_configMgr != nullptr) {
    Nim::DSInfoSeq_var definitions = m_configMgr->ListDefinedDS();
    for (CORBA::ULong i = 0; i < definitions->length(); ++i) defined.insert(definitions[i].dsmName.in());
  }
  Nim::DSInfoSeq_var answer = new Nim::DSInfoSeq;
  std::lock_guard<std::recursive_mutex> lock(registry_lock_);
  if (m_configMgr != nullptr) {
    NameLostGoals(defined);
    bool dropped = false;
    for (auto goal = m_operatorGoals.begin(); goal != m_operatorGoals.end();) {
      if (defined.count(goal->first) != 0) {
        ++goal;
        continue;
      }
      ConvertMessage(msg::MSG_WARNING, "No DSM definition names %s: the goal an operator gave it is dropped.",
                     goal->first.c_str());
      goal = m_operatorGoals.erase(goal);
      dropped = true;
    }
    if (dropped) SaveOperatorGoals();
  }
  answer->length(static_cast<CORBA::ULong>(m_operatorGoals.size()));
  CORBA::ULong n = 0;
  for (const auto& goal : m_operatorGoals) {
    Nim::DSInfo& entry = answer[n++];
    const auto it = FindDSM(goal.first);
    if (it != m_registry.end()) {
      entry = it->first;
    } else {
      entry.dsmName = goal.first.c_str();
      entry.dsmType.typeName = "";
      entry.host = entry.hostIP = entry.marker = entry.server = "";
      entry.hostLocation = entry.configurationID = entry.deviceName = entry.deviceLocation = "";
      entry.attached = false;
      entry.autorun = false;
    }
    switch (goal.second) {
      case Nim::DSM_DETACHED:
        entry.state = Nim::detached;
        break;
      case Nim::DSM_ATTACHED:
        entry.state = Nim::ready;
        break;
      case Nim::DSM_RUNNING:
        entry.state = Nim::running;
        break;
      default:
        entry.state = Nim::null;
    }
  }
  return answer._retn();
}

// The state agent's sync-engine goal, read as the DSMs' goals are: the
// engine an operator's last start named, as its definition stands, or an
// entry without a name after a stop; no entry before any such command. A
// goal for an engine no definition names is dropped here, with a warning,
// and reads as a stop from then on.
Nim::SESeq* DeviceMgr_impl::ListGoalSE() {
  Nim::SESeq_var defined = m_configMgr != nullptr ? m_configMgr->ListDefinedSE() : new Nim::SESeq;
  Nim::SESeq_var answer = new Nim::SESeq;
  std::lock_guard<std::recursive_mutex> lock(registry_lock_);
  if (!m_operatorSEGoal) return answer._retn();
  answer->length(1);
  Nim::SEInfo& entry = answer[0];
  entry.rtrName = entry.marker = entry.server = entry.host = entry.hostIP = entry.configurationID = "";
  if (m_operatorSEGoal->empty()) return answer._retn();
  for (CORBA::ULong i = 0; i < defined->length(); ++i) {
    if (*m_operatorSEGoal != defined[i].rtrName.in()) continue;
    entry = defined[i];
    return answer._retn();
  }
  if (m_configMgr == nullptr) {
    entry.rtrName = m_operatorSEGoal->c_str();
    return answer._retn();
  }
  // A goal dropped is a stop: "no entry" would leave the state agent the
  // goal it had, and it would start the engine whose definition is gone.
  ConvertMessage(msg::MSG_WARNING,
                 "No sync-engine definition names %s: the goal an operator gave it is dropped; no engine is to run.",
                 m_operatorSEGoal->c_str());
  m_operatorSEGoal = std::string();
  SaveOperatorGoals();
  return answer._retn();
}

}  // namespace nim::admin

// The device manager's polling: every registered DSM is asked for its
// state, the answers replace the recorded states, DSMs found invalid are
// bound anew. The DSMs are asked without the registry lock (a poll over
// many hung DSMs would otherwise hold every other operation for the sum of
// their bounds); the lock is taken to copy the registry and to enter the
// results, and an entry that another operation changed meanwhile keeps
// what that operation recorded.
#include <vector>

#include "admin/device_mgr_impl.h"
#include "orb/call_timeout.h"
#include "protocol/messenger.h"

namespace nim::admin {
namespace {

using protocol::ConvertMessage;
namespace msg = protocol::msg;

constexpr int IDS_REPORTING_STATES = 24012;

// One registry entry during a poll: the record with its new state, the
// reference it goes with, and the reference the poll found (to tell whether
// the entry is still the one polled).
struct PolledEntry {
  Nim::DSInfo record;
  Nim::DSM_var ref;
  Nim::DSM_var found;
};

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

Nim::DSInfoSeq* DeviceMgr_impl::PollDevices() {
  Nim::DSInfoSeq_var answer = new Nim::DSInfoSeq;
  try {
    ConvertMessage(msg::MSG_TRACE, IDS_REPORTING_STATES);
    orb::ScopedCallTimeout bound(m_timings.poll_bound);
    std::vector<PolledEntry> entries;
    {
      std::lock_guard<std::recursive_mutex> lock(registry_lock_);
      entries.reserve(m_registry.size());
      for (const auto& entry : m_registry) {
        entries.push_back({entry.first, Nim::DSM::_duplicate(entry.second), Nim::DSM::_duplicate(entry.second)});
      }
    }
    int examined = 0;
    for (PolledEntry& e : entries) {
      const std::string name = e.record.dsmName.in();
      ConvertMessage(msg::MSG_TRACE, "polling: %s", name.c_str());
      ++examined;
      if (e.record.state == Nim::invalid) {
        ConvertMessage(msg::MSG_WARNING, "%s", "DSM invalid..trying to rebind/restart");
        if (RebindDSM(e.record, e.ref)) {
          ConvertMessage(msg::MSG_TRACE, "%s", "DSM restarted");
          RecapturePID(name, false);
          CheckPIDMap();
        } else {
          ConvertMessage(msg::MSG_WARNING, "%s", "DSM rebind/restart ineffective");
        }
        continue;
      }
      if (CORBA::is_nil(e.ref)) {
        ConvertMessage(msg::MSG_WARNING, "%s", "DSM reference was found to be null, marking as invalid");
        e.record.state = Nim::invalid;
        continue;
      }
      try {
        ConvertMessage(msg::MSG_TRACE, "%s", "Accessing DSM's state reporter");
        Nim::StateReporter_var reporter = e.ref->GetReporter();
        ConvertMessage(msg::MSG_TRACE, "Aquired %s StateReporter.", name.c_str());
        if (CORBA::is_nil(reporter)) {
          ConvertMessage(msg::MSG_ERROR, "%s", "StateReporter is nil - DSM is invalid!");
          e.record.state = Nim::invalid;
          RecapturePID(name, true);
          CheckPIDMap();
          continue;
        }
        const Nim::DSMState reported = reporter->GetState();
        ConvertMessage(msg::MSG_TRACE, "\tDSM reports state as: %d", static_cast<int>(reported));
        if (reported == Nim::null && e.record.state != Nim::null) {
          // A host started afresh knows nothing of what it was given.
          e.record.state = Nim::invalid;
          RecapturePID(name, true);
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
          RecapturePID(name, true);
        }
      } catch (const CORBA::Exception&) {
        ConvertMessage(msg::MSG_ERROR, "%s", "StateReporter failed to report state");
        e.record.state = Nim::invalid;
        RecapturePID(name, true);
      } catch (...) {
        ConvertMessage(msg::MSG_ERROR, "%s", "StateReporter failed to report state - unknown reason");
        e.record.state = Nim::invalid;
      }
    }
    ConvertMessage(msg::MSG_TRACE, "%i DSMs examined.", examined);

    std::lock_guard<std::recursive_mutex> lock(registry_lock_);
    for (PolledEntry& e : entries) {
      auto it = m_registry.find(e.record);
      // Bound, stopped or changed by another operation during the poll: its
      // entry is newer than what the poll found.
      if (it == m_registry.end() || it->second != e.found.in()) continue;
      CORBA::release(it->second);
      it->second = e.ref._retn();
      RecordState(it, e.record.state);
    }
    answer->length(static_cast<CORBA::ULong>(m_registry.size()));
    CORBA::ULong i = 0;
    for (const auto& entry : m_registry) {
      answer[i++] = entry.first;
      ConvertMessage(msg::MSG_TRACE, "returning state %i for %s", static_cast<int>(entry.first.state),
                     entry.first.dsmName.in());
    }
    ConvertMessage(msg::MSG_TRACE, "%i DSMs remapped.", static_cast<int>(i));
  } catch (...) {
    ConvertMessage(msg::MSG_ERROR, "%s", "Polling the DSMs failed.");
  }
  return answer._retn();
}

Nim::DSInfoSeq* DeviceMgr_impl::ListActiveDS() { return PollDevices(); }

Nim::DSInfoSeq* DeviceMgr_impl::PollDevicesLite() {
  Nim::DSInfoSeq_var answer = new Nim::DSInfoSeq;
  std::lock_guard<std::recursive_mutex> lock(registry_lock_);
  answer->length(static_cast<CORBA::ULong>(m_registry.size()));
  CORBA::ULong n = 0;
  for (const auto& entry : m_registry) {
    if (entry.first.state != Nim::null) answer[n++] = entry.first;
  }
  answer->length(n);
  return answer._retn();
}

}  // namespace nim::admin

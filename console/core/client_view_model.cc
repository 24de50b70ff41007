/*
 * Keeps the sync engine and DSM rows the console shows, joining stored definitions from the
 * configuration manager with live states from the device manager. Definitions are loaded first, by
 * LoadSEList and LoadDSMCache; the states are then laid over them by name. DSM states sit in
 * states_, parallel to cache_, and both are read and written under cacheLock_, as are
 * cacheCurrent_ and pollFailure_; the engine rows and the polling fields are used without it. A
 * failed load keeps the old rows but marks them not current. Failures reach the operator through
 * ReportFailure, except those of polling, which are kept as text.
 */
#include "client_view_model.h"

#include "remote_call.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "call_failure.h"
#include "exception_id.h"
#include "settings.h"

namespace nim::varnel {

// Silences only the boxes that go through ShowViewMessage; ReportFailure and the interval warning
// call the prompt directly and appear regardless.
std::atomic<bool> g_bShowViewMessages{true};

namespace {

struct StateLook {
  const char* text;
  int image;
};

// Indexed by the DSMState value.
const StateLook kStates[] = {
    {"Offline", 0},  {"Detached", 1},  {"Ready", 1},     {"Synching", 1}, {"Running", 3},
    {"Paused", 1},   {"Dev Error", 2}, {"Rtr Error", 2}, {"Invalid", 2},  {"Busy", 1},
};

const StateLook& LookOf(int32_t state) {
  static const StateLook unknown{"???", 0};
  static const StateLook notKnownYet{"Unknown", 0};
  if (state == kStateUnknown) return notKnownYet;
  if (state < 0 || state >= static_cast<int32_t>(std::size(kStates))) return unknown;
  return kStates[state];
}

// Rows with equal names keep the order in which the server sent them, so a reload of the same
// answer gives the same row numbers.
template <typename Row>
void SortByName(std::vector<Row>* rows) {
  std::stable_sort(rows->begin(), rows->end(), [](const Row& a, const Row& b) { return a.name < b.name; });
}

// The leading decimal number, 0 for none; a huge one is held to a day so the
// milliseconds fit the timer.
int IntervalSeconds(const std::string& text) {
  constexpr long long kDay = 24 * 3600;
  // The clamp runs on the wide value, before the narrowing to int: "45s" gives 45, "-5" gives 0
  // and "999999" gives 86400. A number too long for strtoll saturates and so ends at the day limit
  // or 0 as well.
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  return static_cast<int>(std::clamp(value, 0LL, kDay));
}

}  // namespace

// Returns 0 when no box was shown, which is none of the four answers, so a caller that tests for
// Yes (6) does not go ahead when messages are switched off.
int ShowViewMessage(UserPrompt& prompt, const std::string& text, const std::string& caption,
                    PromptButtons buttons, PromptIcon icon) {
  if (!g_bShowViewMessages) return 0;
  switch (prompt.Show(text, caption, buttons, icon)) {
    case PromptAnswer::kOk: return 1;
    case PromptAnswer::kCancel: return 2;
    case PromptAnswer::kYes: return 6;
    case PromptAnswer::kNo: return 7;
  }
  return 0;
}

std::string DSMStateText(int32_t state) { return LookOf(state).text; }
int DSMStateImage(int32_t state) { return LookOf(state).image; }

ClientViewModel::ClientViewModel(ViewServices services, UserPrompt& prompt, ViewTimer& timer)
    : services_(std::move(services)), prompt_(prompt), timer_(timer) {}

std::string SELoadNote(bool current, bool anyRows) {
  if (current) return "";
  return std::string(anyRows ? "Not loaded: the engines listed are those loaded before."
                             : "Not loaded: the list shows none of the defined engines.") +
         " Refresh on the DataStore Managers page, or File, Restart, loads them again.";
}

std::string DSMLoadNote(bool current, bool anyRows) {
  if (current) return "";
  return std::string(anyRows ? "Not loaded: the DSMs listed are those loaded before."
                             : "Not loaded: the list shows none of the defined DSMs.") +
         " Refresh loads them again.";
}

void ClientViewModel::Reset() {
  // The timer is not killed here; a tick that still arrives is turned away by OnTimer because
  // polling_ is false.
  polling_ = false;
  activeSERow_ = -1;
  activeSEName_.clear();
  // The engines stay for the commands, as the DSMs do, until the new
  // document's load replaces them: a load given up must not leave the page
  // empty and its buttons asking for a row.
  MarkSEListNotCurrent();
  // MarkCacheNotCurrentLocked expects the caller to hold the lock. The mutex is not recursive, so
  // it must not lock again itself.
  std::lock_guard<std::mutex> hold(cacheLock_);
  MarkCacheNotCurrentLocked();
}

void ClientViewModel::MarkSEListNotCurrent() {
  seCurrent_ = false;
  for (SERow& row : seRows_) {
    row.status = kSEUnknown;
    row.image = 0;
  }
}

// Call with cacheLock_ held. Overwrites the states in place and so keeps states_ as long as
// cache_, which the loops that share one index rely on.
void ClientViewModel::MarkCacheNotCurrentLocked() {
  cacheCurrent_ = false;
  std::fill(states_.begin(), states_.end(), kStateUnknown);
}

// Stricter than HasCache, which stays true after Reset or a failed reload because the old
// definitions are kept.
bool ClientViewModel::CacheCurrent() const {
  std::lock_guard<std::mutex> hold(cacheLock_);
  return cache_ && cacheCurrent_;
}

// Callers duplicate the returned reference before putting it in a _var, since the _var releases
// one reference when it is destroyed. Throwing on nil lets them handle a missing manager in the
// same catch as a failed call.
Nim::DeviceMgr_ptr ClientViewModel::DeviceMgr() {
  Nim::DeviceMgr_ptr mgr = services_.deviceMgr ? services_.deviceMgr() : Nim::DeviceMgr::_nil();
  // The session has reported why; the call fails like one to a dead object.
  if (CORBA::is_nil(mgr)) throw CORBA::INV_OBJREF(0, CORBA::COMPLETED_NO);
  return mgr;
}

Nim::ConfigMgr_ptr ClientViewModel::ConfigMgr() {
  Nim::ConfigMgr_ptr mgr = services_.configMgr ? services_.configMgr() : Nim::ConfigMgr::_nil();
  if (CORBA::is_nil(mgr)) throw CORBA::INV_OBJREF(0, CORBA::COMPLETED_NO);
  return mgr;
}

// Appends to names without clearing it. The result separates a failed call (false, already
// reported) from a class that has no configurations (true, nothing added).
bool ClientViewModel::ConfigurationNames(Nim::DeviceClass deviceClass, std::vector<std::string>* names) {
  try {
    // The lambda captures a copy of this _var, which holds its own reference, so the object stays
    // valid even if the call outlives this function.
    const Nim::ConfigMgr_var config = Nim::ConfigMgr::_duplicate(ConfigMgr());
    Nim::SeqStr_var list = RemoteSequence<Nim::SeqStr>(
        "the configurations", [config, deviceClass] { return config->ListConfigurations(deviceClass); });
    if (list.operator->() == nullptr) return true;
    for (CORBA::ULong i = 0; i < list->length(); ++i) names->emplace_back(list[i].in());
    return true;
  } catch (...) {
    ReportFailure(std::current_exception());
    return false;
  }
}

// The exception is rethrown only to learn its type: a call the operator stopped waiting for sets
// gaveUp_. The catch-all keeps other types from escaping, so the box code below still runs for
// them.
void ClientViewModel::ReportFailure(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const CORBA::Exception& ex) {
    if (IsStoppedWaiting(ex)) gaveUp_ = true;
  } catch (...) {
  }
  ShowCallFailure(prompt_, failure);
}

void ClientViewModel::LoadSEList() {
  try {
    const Nim::ConfigMgr_var config = Nim::ConfigMgr::_duplicate(ConfigMgr());
    Nim::SESeq_var engines =
        RemoteSequence<Nim::SESeq>("the sync engines", [config] { return config->ListDefinedSE(); });
    // The rows are replaced only by a complete answer, so a failed reload
    // leaves the operator the engines loaded before.
    std::vector<SERow> rows;
    for (CORBA::ULong i = 0; i < engines->length(); ++i) {
      const Nim::SEInfo& e = engines[i];
      rows.push_back({e.rtrName.in(), e.host.in(), e.configurationID.in(), kSEOffline, 0});
    }
    // Sorting has to come before UpdateSEStatus, which stores an index into these rows in
    // activeSERow_.
    SortByName(&rows);
    seRows_ = std::move(rows);
    seCurrent_ = true;
  } catch (...) {
    MarkSEListNotCurrent();
    ReportFailure(std::current_exception());
    return;
  }
  // Reached only with fresh rows. It handles its own failures, so a device manager that does not
  // answer leaves the list current, with only the statuses in doubt.
  UpdateSEStatus();
}

void ClientViewModel::UpdateSEStatus() {
  try {
    const Nim::DeviceMgr_var device = Nim::DeviceMgr::_duplicate(DeviceMgr());
    Nim::SESeq_var active =
        RemoteSequence<Nim::SESeq>("the active sync engine", [device] { return device->ListActiveSE(); });
    // Cleared only once the answer is here, so a call given up midway leaves the shown statuses
    // alone.
    for (SERow& row : seRows_) {
      row.status = kSEOffline;
      row.image = 0;
    }
    for (CORBA::ULong i = 0; i < active->length(); ++i) {
      const std::string name = active[i].rtrName.in();
      // Marks the first row with the name; an active engine that is not among the rows is skipped.
      // If several are active, each is marked, and the last one matched is kept in activeSERow_.
      for (size_t r = 0; r < seRows_.size(); ++r) {
        if (seRows_[r].name != name) continue;
        seRows_[r].status = kSEActive;
        seRows_[r].image = 3;
        activeSERow_ = static_cast<int>(r);
        activeSEName_ = name;
        break;
      }
    }
  } catch (...) {
    // A call the operator gave up says nothing of the engines: they keep
    // the states shown. Any other failure says nothing of them either: they
    // read "Unknown", never "Offline" for an engine nobody asked.
    if (!IsStoppedWaiting(std::current_exception())) {
      for (SERow& row : seRows_) {
        row.status = kSEUnknown;
        row.image = 0;
      }
    }
    ReportFailure(std::current_exception());
  }
}

std::vector<SERow> ClientViewModel::SERows() const { return seRows_; }

// Records the choice only; the status and image shown in the row are changed by SetSEStatus.
void ClientViewModel::SetActiveSE(int row, const std::string& name) {
  activeSERow_ = row;
  activeSEName_ = name;
}

void ClientViewModel::SetSEStatus(int row, bool active) {
  if (row < 0 || row >= static_cast<int>(seRows_.size())) return;
  seRows_[row].status = active ? kSEActive : kSEOffline;
  seRows_[row].image = active ? 3 : 0;
}

bool ClientViewModel::LoadDSMCache() {
  // The DSMs loaded before stay until a complete answer replaces them: a
  // load that fails must not leave the commands without their rows.
  try {
    const Nim::ConfigMgr_var config = Nim::ConfigMgr::_duplicate(ConfigMgr());
    Nim::DSInfoSeq_var defined =
        RemoteSequence<Nim::DSInfoSeq>("the defined DSMs", [config] { return config->ListDefinedDS(); });
    // _retn hands the sequence over from the _var, so the unique_ptr alone frees it. A null answer
    // is turned into an exception to take the same path as a failed call.
    std::unique_ptr<Nim::DSInfoSeq> fresh(defined._retn());
    if (!fresh) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
    // A definition says nothing of what its DSM does: each state is not
    // known until the device manager answers for it.
    std::vector<int32_t> states(fresh->length(), kStateUnknown);
    // Locked only after the remote call, so readers never wait on the network. Both members change
    // under one lock, so no reader sees definitions and states of different lengths.
    std::lock_guard<std::mutex> hold(cacheLock_);
    cache_ = std::move(fresh);
    states_ = std::move(states);
    cacheCurrent_ = true;
    return true;
  } catch (...) {
    {
      // The inner block frees the lock before ReportFailure, whose box may stay open for as long
      // as the operator leaves it.
      std::lock_guard<std::mutex> hold(cacheLock_);
      MarkCacheNotCurrentLocked();
    }
    ReportFailure(std::current_exception());
    return false;
  }
}

void ClientViewModel::LoadActiveDSMStates() {
  if (!HasCache()) return;
  try {
    const Nim::DeviceMgr_var device = Nim::DeviceMgr::_duplicate(DeviceMgr());
    Nim::DSInfoSeq_var active =
        RemoteSequence<Nim::DSInfoSeq>("the active DSMs", [device] { return device->ListActiveDS(); });
    ApplyListedStates(active.in());
  } catch (...) {
    // The states stay as they were: not known, for a list just loaded.
    ReportFailure(std::current_exception());
  }
}

void ClientViewModel::ApplyListedStates(const Nim::DSInfoSeq& listed) {
  std::set<std::string> seen;
  // SetCachedState locks for each entry, so the lock below must be taken after this loop, not
  // around it. With A, B and C cached and A and C listed, B is set to Nim::null; an empty list
  // does that to every cached DSM.
  for (CORBA::ULong i = 0; i < listed.length(); ++i) {
    SetCachedState(listed[i]);
    seen.insert(listed[i].dsmName.in());
  }
  // The device manager lists every DSM whose host runs (one it could not
  // ask in time as busy): one it leaves out is offline.
  std::lock_guard<std::mutex> hold(cacheLock_);
  if (!cache_) return;
  for (CORBA::ULong i = 0; i < cache_->length(); ++i) {
    if (!seen.count((*cache_)[i].dsmName.in())) states_[i] = Nim::null;
  }
}

std::string ClientViewModel::LastPollFailure() const {
  std::lock_guard<std::mutex> hold(cacheLock_);
  return pollFailure_;
}

// Unlike LoadActiveDSMStates, it shows no box: the reason is kept for LastPollFailure, so repeated
// timer polls do not pile up messages.
bool ClientViewModel::PollDSMStates() {
  if (!HasCache()) return false;
  auto noteFailure = [this](std::string text) {
    std::lock_guard<std::mutex> hold(cacheLock_);
    pollFailure_ = std::move(text);
  };
  // Cleared before the call, so the text of an earlier poll is not taken for the outcome of this
  // one.
  noteFailure("");
  try {
    // Off the window's thread when a click asks (the service may not answer).
    const Nim::DeviceMgr_var device = Nim::DeviceMgr::_duplicate(DeviceMgr());
    // The shared_ptr owns the sequence the stub returns and can be copied out of the call; the
    // last copy frees it.
    const std::shared_ptr<Nim::DSInfoSeq> polled = RemoteCall<std::shared_ptr<Nim::DSInfoSeq>>(
        "the DSMs' states", [device] { return std::shared_ptr<Nim::DSInfoSeq>(device->PollDevices()); });
    // A null answer leaves the states untouched and returns false with no failure text.
    if (!polled) return false;
    ApplyListedStates(*polled);
    return HasCache();
  } catch (const CORBA::SystemException& ex) {
    noteFailure(GetExceptionId(ex));
    return false;
  } catch (...) {
    noteFailure("Unknown Exception!");
    return false;
  }
}

void ClientViewModel::SetCachedState(const Nim::DSInfo& info) { SetCachedState(info.dsmName.in(), info.state); }

// A name that is not in the cache is ignored: states are kept only for defined DSMs.
void ClientViewModel::SetCachedState(const std::string& dsmName, int32_t state) {
  std::lock_guard<std::mutex> hold(cacheLock_);
  if (!cache_) return;
  for (CORBA::ULong i = 0; i < cache_->length(); ++i) {
    if (dsmName == (*cache_)[i].dsmName.in()) {
      // Values outside the enumeration are kept as sent; the rows show "???".
      states_[i] = state;
      return;
    }
  }
}

bool ClientViewModel::HasCache() const {
  std::lock_guard<std::mutex> hold(cacheLock_);
  return cache_ != nullptr;
}

// Copies the entry out under the lock, so the caller can use it after a reload. When the name is
// not found, out and state are left unchanged.
bool ClientViewModel::FindCached(const std::string& dsmName, Nim::DSInfo* out, int32_t* state) const {
  std::lock_guard<std::mutex> hold(cacheLock_);
  if (!cache_) return false;
  for (CORBA::ULong i = 0; i < cache_->length(); ++i) {
    if (dsmName == (*cache_)[i].dsmName.in()) {
      *out = (*cache_)[i];
      // The enumeration has no member for an unknown state, so out->state falls back to Nim::null.
      // A caller that must tell unknown from offline has to pass state, which gets the raw value:
      // a stored 12 gives Nim::null in out->state and 12 in *state.
      const bool known = states_[i] >= Nim::null && states_[i] <= Nim::busy;
      out->state = known ? static_cast<Nim::DSMState>(states_[i]) : Nim::null;
      if (state) *state = states_[i];
      return true;
    }
  }
  return false;
}

std::vector<DSMRow> ClientViewModel::DSMRows() const {
  std::vector<DSMRow> rows;
  {
    std::lock_guard<std::mutex> hold(cacheLock_);
    if (!cache_) return rows;
    rows.reserve(cache_->length());
    for (CORBA::ULong i = 0; i < cache_->length(); ++i) {
      const Nim::DSInfo& d = (*cache_)[i];
      const int32_t state = states_[i];
      rows.push_back({d.dsmName.in(), d.dsmType.typeName.in(), d.configurationID.in(), d.deviceName.in(),
                      DSMStateText(state), DSMStateImage(state)});
    }
  }
  // Works on the local copies, after the lock is released. Row numbers therefore differ from
  // cache_ indexes; go back to the cache by name.
  SortByName(&rows);
  return rows;
}

// Does not turn polling on: OnTimer ignores ticks until OnPollStatus has set polling_.
void ClientViewModel::StartTimer() { timer_.SetTimer(kStartInterval); }
void ClientViewModel::StopTimer() { timer_.KillTimer(); }

// Works as a toggle. Switching off only clears the flag, and the next tick is then ignored and
// does not set the timer again.
void ClientViewModel::OnPollStatus(std::string* intervalText) {
  if (polling_) {
    polling_ = false;
    return;
  }
  polling_ = true;
  // Stopped before the warning box can open, so no tick of the old timer starts a poll while the
  // operator reads it.
  timer_.KillTimer();
  pollInterval_ = *intervalText;
  const int seconds = IntervalSeconds(pollInterval_);
  // Too short an interval is corrected, not refused: "10" or "abc" brings the warning, puts "30"
  // back into the caller's text and starts polling all the same. "45" sets the timer to 45000
  // milliseconds.
  if (seconds < kMinimumSeconds) {
    prompt_.Show("Polling interval cannot be less than 30 seconds!", "Warning!", PromptButtons::kOk,
                 PromptIcon::kNone);
    pollInterval_ = "30";
    *intervalText = pollInterval_;
    pollSeconds_ = kMinimumSeconds;
  } else {
    pollSeconds_ = seconds;
  }
  timer_.SetTimer(pollSeconds_ * 1000);
}

bool ClientViewModel::OnTimer() {
  if (!polling_) return false;
  // The timer rests during the poll, so a slow answer cannot let ticks overlap, and the interval
  // counts from the end of one poll to the next. A failed poll does not end polling; true means
  // only that one was tried.
  timer_.KillTimer();
  PollDSMStates();
  timer_.SetTimer(pollSeconds_ * 1000);
  return true;
}

// Finds the rows to select again after a reload, in ascending order whatever the order of names.
// Each row is taken once, so names A, A against rows A, B, A give 0 and 2; names without a free
// row are dropped.
std::vector<int> RowsOfNames(const std::vector<DSMRow>& rows, const std::vector<std::string>& names) {
  std::vector<int> picked;
  std::vector<bool> taken(rows.size(), false);
  for (const std::string& name : names) {
    for (size_t r = 0; r < rows.size(); ++r) {
      if (taken[r] || rows[r].name != name) continue;
      taken[r] = true;
      picked.push_back(static_cast<int>(r));
      break;
    }
  }
  std::sort(picked.begin(), picked.end());
  return picked;
}

// Appends to what the caller's list already holds and returns that same list.
std::list<std::string>& CSeqStrLines::GetLines(std::list<std::string>& lines) const {
  for (const std::string& line : Lines()) lines.push_back(line);
  return lines;
}

std::string GetIniHost(const std::string& settingsPath) {
  return ReadSetting(settingsPath, "initial", "host", "none", kShortRead);
}

}  // namespace nim::varnel

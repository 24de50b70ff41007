#include "dsmhost/sync_iterator.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "dsmhost/dsm_log.h"
#include "dsmhost/dsm_messages.h"
#include "dsmhost/processor.h"

using nim::protocol::CContext;
using nim::protocol::DSMIterator;
using nim::protocol::DSProtocolException;

namespace nim::dsmhost {

bool SyncIterator::StartSync(CContext& sync_context, bool incremental) {
  std::lock_guard<std::mutex> lock(sync_mutex_);
  if (iterator_running_.load()) {
    LogId(log::kWarning, IDS_SYNC_IN_PROGRESS);
    return false;
  }
  if (iterator_thread_) iterator_thread_->Join();
  remember_ = memory_.IsOpen();
  leave_out_unchanged_ = remember_ && incremental;
  run_types_.clear();
  for (int n = 1;; ++n) {
    const std::string type = sync_context.Get("type" + std::to_string(n));
    if (type.empty()) break;
    run_types_.push_back(type);
  }
  // Begun before the driver lists: an object passed on from then on may
  // have been passed after the listing went past it.
  if (remember_) memory_.BeginListing();
  listed_nothing_ = false;
  try {
    if (!driver_.InitIterator(iterator_, &sync_context)) {
      LogId(log::kInformation, IDS_SYNC_NO_RECORDS);
      listed_nothing_ = driver_.IsValidProtocol();
    }
  } catch (const DSProtocolException& ex) {
    LogId(log::kError, IDS_SYNC_PROTOCOL_EXCEPTION, ex.Remarks());
    // The driver could not list what was asked for: the run ends here as
    // aborted, before anything of it was sent and with no end item.
    owner_.ReportStatus(kStatusSyncAborted);
    return false;
  }
  sync_abort_.store(false);
  sync_type_.clear();
  iterator_running_.store(true);
  LogId(log::kTrace, IDS_ITERATOR_CREATED);
  iterator_thread_ = std::make_unique<nim::thread::WorkerThread>();
  iterator_thread_->Start([this] { SyncIteratorThread(); });
  return true;
}

void SyncIterator::StopSyncIterator() {
  std::unique_ptr<nim::thread::WorkerThread> thread;
  {
    std::lock_guard<std::mutex> lock(sync_mutex_);
    sync_abort_.store(true);
    thread = std::move(iterator_thread_);
  }
  owner_.InterruptAdmission();
  if (thread) thread->StopAndJoin();
  std::lock_guard<std::mutex> lock(sync_mutex_);
  iterator_.Release();
}

bool SyncIterator::ReadSyncObject(std::vector<std::string>& lines, int mode, bool& failed) {
  try {
    const int result = iterator_.ReadObject(lines, mode);
    // A busy driver is not the end of the run: the object is read again.
    if (result == DSMIterator::kReadBusy) return false;
    iterator_.Skip();
  } catch (const DSProtocolException& ex) {
    LogId(log::kError, IDS_SYNC_ITERATOR_EXCEPTION, ex.Remarks());
    owner_.ReportStatus(kStatusDeviceError);
    failed = true;
  }
  return !lines.empty();
}

bool SyncIterator::AlreadyPassedOn(const std::vector<std::string>& lines) {
  if (!remember_) return false;
  const bool unchanged = memory_.Listed(memory_.Describe(lines));
  return unchanged && leave_out_unchanged_;
}

bool SyncIterator::SendSyncObject(std::unique_ptr<std::vector<std::string>> lines, bool& failed) {
  sync_type_ = lines->front().substr(0, lines->front().find('.'));
  const long number = owner_.NextTransactionNumber();
  ItemPtr item = NewItem(ItemType::kSyncObject, number, "Sync", nullptr, std::move(lines));
  const Admission admission = owner_.Admit(*item, sync_abort_);
  if (admission == Admission::kRouterLost) {
    // The objects sent have no router to close them: the run cannot end
    // properly. The abort item finds out the router error on its way out.
    LogMessage(log::kError, "Synchronisation stopped: the router is gone.");
    failed = true;
    return false;
  }
  if (admission != Admission::kAdmitted) return false;
  LogId(log::kTrace, IDS_SYNC_OBJECT_QUEUED);
  owner_.QueueSyncItem(std::move(item));
  return true;
}

// While it runs, this thread alone uses iterator_, sync_type_ and the run's
// settings. Each object is held back until the next one to send is known,
// so that the last one sent carries the end of the run.
void SyncIterator::SyncIteratorThread() {
  bool failed = false;
  bool stopped = false;
  int mode = 1;
  size_t left_out = 0;
  size_t removals = 0;
  std::unique_ptr<std::vector<std::string>> held;
  const auto send_held = [&] {
    if (held && !SendSyncObject(std::move(held), failed)) stopped = true;
    held.reset();
    return !stopped;
  };
  while (!sync_abort_.load() && !failed && iterator_.IsValid() && !iterator_.IsDone()) {
    auto lines = std::make_unique<std::vector<std::string>>();
    if (!ReadSyncObject(*lines, mode, failed)) continue;
    // Left out, it does not take the run's first marker.
    if (AlreadyPassedOn(*lines)) {
      ++left_out;
      continue;
    }
    mode = 2;
    if (!send_held()) break;
    held = std::move(lines);
  }
  bool complete = !sync_abort_.load() && !failed && !stopped && (listed_nothing_ || iterator_.IsDone());
  bool held_back = false;
  if (complete && remember_) {
    // One passed on before and not listed now may have been removed
    // meanwhile: it is, once the device says it no longer holds it.
    for (std::vector<std::string>& removal : TrustedRemovals(mode == 1, &held_back)) {
      mode = 2;
      if (!send_held()) break;
      held = std::make_unique<std::vector<std::string>>(std::move(removal));
      ++removals;
    }
    // Objects still held but not listed: the device ended its listing
    // early, what it did not list has not been read, and the run is not
    // complete.
    complete = !stopped && !held_back;
  }
  if (remember_) {
    LogMessage(log::kInformation, "Synchronisation %s: %zu object(s) left out as the router already has them, "
               "%zu removal(s) of objects the device no longer lists.",
               held_back ? "not complete (removals held back)" : complete ? "read to its end" : "cut short", left_out,
               removals);
  }
  if (held && !sync_abort_.load()) {
    // The end is marked on the last object sent; a run cut short sends
    // what it read without it.
    if (complete) iterator_.FormatEndSync(*held, held->front().substr(0, held->front().find('.')), {});
    send_held();
  }
  LogId(log::kTrace, IDS_SYNC_ITERATOR_END);
  // A run stopped or broken half-way, or one that held removals back, is
  // ended as aborted: reporting it complete would mark its types as
  // synchronised.
  QueueEndOfSync(!complete, held_back && !stopped && !sync_abort_.load());
  iterator_.Release();
  iterator_running_.store(false);
  LogId(log::kTrace, IDS_SYNC_THREAD_STOPPED);
}

SyncIterator::Presence SyncIterator::ReadOnDevice(const std::vector<std::string>& removal) {
  // The removal's key lines, its markers left out: the object as a read
  // names it.
  const std::vector<std::string> key(removal.begin() + 1, removal.end() - 1);
  std::vector<std::string> found;
  CContext context;
  try {
    switch (driver_.ExecCommand("QUERY", key, found, &context)) {
      case nim::protocol::DS_NOT_FOUND: return Presence::kGone;
      case nim::protocol::DS_SUCCESS:
      case nim::protocol::DS_SUCCESS_MODIFIED: return Presence::kHeld;
      default: return Presence::kUnread;
    }
  } catch (const DSProtocolException& ex) {
    LogMessage(log::kWarning, "Synchronisation could not read whether the device still holds an object it did not "
               "list: %s", ex.Remarks());
    return Presence::kBroken;
  }
}

std::vector<std::vector<std::string>> SyncIterator::TrustedRemovals(bool first, bool* held_back) {
  *held_back = false;
  std::vector<std::vector<std::string>> removals;
  std::vector<std::vector<std::string>> kept;
  size_t held = 0;
  // A listing that ended early looks just like objects removed: each one
  // not listed is read, and only the device's "does not exist" removes it.
  // After a read the driver could not make, none more is tried.
  bool broken = false;
  for (std::vector<std::string>& removal : memory_.Vanished(run_types_, false)) {
    const Presence presence = broken || sync_abort_.load() ? Presence::kUnread : ReadOnDevice(removal);
    if (presence == Presence::kGone) {
      removals.push_back(std::move(removal));
      continue;
    }
    broken = broken || presence == Presence::kBroken;
    if (presence == Presence::kHeld) ++held;
    kept.push_back(std::move(removal));
  }
  if (first && !removals.empty()) {
    std::string& marker = removals.front().front();
    marker = marker.substr(0, marker.find('=')) + "=SYNC_BEGIN";
  }
  if (kept.empty()) return removals;
  // The objects by their key values ("<type> <value> ..."), the first
  // kRemovalsNamed of them, so that the operator can judge them. Their
  // values come from the device: the list is bounded here, so that the
  // line's own words are never what a bound cuts.
  std::string named;
  size_t shown = 0;
  for (; shown < kept.size() && shown < kRemovalsNamed; ++shown) {
    const std::vector<std::string>& lines = kept[shown];
    std::string name = lines.front().substr(0, lines.front().find('.'));
    for (size_t n = 1; n + 1 < lines.size(); ++n) name += " " + lines[n].substr(lines[n].find('=') + 1);
    if (name.size() > kRemovalNameChars) name = name.substr(0, kRemovalNameChars) + "...";
    named += (shown > 0 ? ", " : "") + name;
  }
  if (kept.size() > shown) named += " and " + std::to_string(kept.size() - shown) + " more";
  LogText(log::kWarning, "Synchronisation holds back " + std::to_string(kept.size()) +
                             " removal(s) of objects passed on before that the device did not list (" + named +
                             "): " + std::to_string(held) + " of them the device still holds, " +
                             std::to_string(kept.size() - held) +
                             " could not be read. The listing ended early: nothing of them is removed, and "
                             "the synchronisation is not complete.");
  *held_back = true;
  return removals;
}

void SyncIterator::QueueEndOfSync(bool aborted, bool held_back) {
  const long number = owner_.NextTransactionNumber();
  std::unique_ptr<CContext> context;
  if (aborted && held_back) {
    context = std::make_unique<CContext>();
    context->Set(kRemovalsHeldBackKey, "1");
  }
  owner_.QueueSyncItem(NewItem(aborted ? ItemType::kAbortSync : ItemType::kEndOfSync, number,
                               aborted ? "AbortSync" : "EndOfSync", std::move(context), nullptr));
}

}  // namespace nim::dsmhost

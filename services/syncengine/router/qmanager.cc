#include "router/qmanager.h"

#include <algorithm>
#include <cstdio>

#include "check/invariant.h"

#include "orb/call_timeout.h"

namespace nim::lumbra {

QManager::QManager(RouterLog& log, const RouterTimings& timings) : log_(log), timings_(timings) {}

QManager::~QManager() { Stop(); }

void QManager::Stop() { resends_.StopAndJoin(); }

void QManager::SetJournal(Journal* journal) {
  std::lock_guard<std::mutex> hold(lock_);
  journal_ = journal;
}

void QManager::SetFullSyncFile(std::string path) {
  std::lock_guard<std::mutex> hold(lock_);
  full_sync_file_ = std::move(path);
  WriteFullSyncFile();
}

void QManager::Restore(const JournalImage& image) {
  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& [name, items] : image.queues) {
    Queue& queue = queues_[name];
    for (const auto& item : items) queue.items.push_back(Item{item.seq, item.cd, false});
  }
  for (const auto& [name, refused] : image.fullSync) full_[name] = refused;
  next_seq_ = std::max(next_seq_, image.lastSeq + 1);
  WriteFullSyncFile();
}

bool QManager::createQueue(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  if (queues_.emplace(name, Queue{}).second && journal_) journal_->QueueCreated(name);
  return true;
}

void QManager::holdQueue(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  auto [it, created] = queues_.emplace(name, Queue{});
  if (created && journal_) journal_->QueueCreated(name);
  it->second.generation = 0;
  wake_.notify_all();
}

void QManager::EraseQueue(std::map<std::string, Queue>::iterator it) {
  if (journal_) journal_->QueueRemoved(it->first);
  queues_.erase(it);
}

bool QManager::removeQueue(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = queues_.find(name);
  if (it != queues_.end()) EraseQueue(it);
  return true;
}

void QManager::removeQueuedBefore(const std::string& name, uint64_t watermark) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = queues_.find(name);
  if (it == queues_.end()) return;
  auto& items = it->second.items;
  for (auto item = items.begin(); item != items.end();) {
    if (item->seq < watermark) {
      if (journal_) journal_->Unqueued(item->seq);
      item = items.erase(item);
    } else {
      ++item;
    }
  }
  if (items.empty()) EraseQueue(it);
}

uint64_t QManager::nextSeq() {
  std::lock_guard<std::mutex> hold(lock_);
  return next_seq_;
}

bool QManager::enqueue(const std::string& name, const Nim::ChangeDescriptor& cd) {
  return enqueueTracked(name, cd) != 0;
}

uint64_t QManager::enqueueTracked(const std::string& name, const Nim::ChangeDescriptor& cd, bool callPending) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = queues_.find(name);
  if (it == queues_.end()) {
    it = queues_.emplace(name, Queue{}).first;
    if (journal_) journal_->QueueCreated(name);
  }
  return Append(it->second, name, cd, callPending);
}

QManager::Dropped QManager::dropQueued(const std::string& name, uint64_t ticket) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = queues_.find(name);
  if (ticket == 0 || it == queues_.end()) return Dropped::kGone;
  auto& items = it->second.items;
  for (auto item = items.begin(); item != items.end(); ++item) {
    if (item->seq != ticket) continue;
    items.erase(item);
    if (journal_) journal_->Unqueued(ticket);
    wake_.notify_all();
    return it->second.sending == ticket ? Dropped::kWhileResending : Dropped::kDropped;
  }
  return Dropped::kGone;
}

void QManager::settleQueued(const std::string& name, uint64_t ticket) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = queues_.find(name);
  if (ticket == 0 || it == queues_.end()) return;
  for (auto& item : it->second.items) {
    if (item.seq == ticket) item.callPending = false;
  }
  wake_.notify_all();
}

bool QManager::joinQueue(const std::string& name, const Nim::ChangeDescriptor& cd) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = queues_.find(name);
  if (it == queues_.end()) return false;
  Append(it->second, name, cd, false);
  return true;
}

uint64_t QManager::Append(Queue& queue, const std::string& name, const Nim::ChangeDescriptor& cd,
                          bool callPending) {
  if (queue.items.size() >= timings_.queueLimit) {
    uint64_t& refused = full_[name];
    ++refused;
    if (journal_) journal_->FullSyncMarked(name, refused);
    log_.Log(kLogError, "Resend queue of DSM " + name + " is full: change " + std::to_string(cd.transID) +
                            " refused; " + std::to_string(refused) + " change" + (refused == 1 ? "" : "s") +
                            " refused in all, " + name + " needs a full synchronisation");
    WriteFullSyncFile();
    return 0;
  }
  const uint64_t seq = next_seq_++;
  queue.items.push_back(Item{seq, cd, callPending});
  if (journal_) journal_->Queued(name, seq, cd);
  return seq;
}

bool QManager::hasQueuedData(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = queues_.find(name);
  if (it == queues_.end()) return false;
  if (it->second.items.empty()) {
    EraseQueue(it);
    return false;
  }
  return true;
}

bool QManager::hasQueue(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  return queues_.count(name) != 0;
}

std::vector<Nim::ChangeDescriptor> QManager::copyQueue(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<Nim::ChangeDescriptor> out;
  auto it = queues_.find(name);
  if (it == queues_.end()) return out;
  for (const auto& item : it->second.items) out.push_back(item.cd);
  return out;
}

bool QManager::needsFullSync(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  return full_.count(name) != 0;
}

uint64_t QManager::refusedCount(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = full_.find(name);
  return it == full_.end() ? 0 : it->second;
}

std::map<std::string, uint64_t> QManager::fullSyncMarks() {
  std::lock_guard<std::mutex> hold(lock_);
  return full_;
}

bool QManager::clearFullSync(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  if (full_.erase(name) == 0) return false;
  if (journal_) journal_->FullSyncMarked(name, 0);
  WriteFullSyncFile();
  return true;
}

void QManager::WriteFullSyncFile() {
  if (full_sync_file_.empty()) return;
  std::string text = "; DSMs whose resend queue overflowed: each needs a full synchronisation.\n"
                     "; name=number of changes refused\n[FullSync]\n";
  for (const auto& [name, refused] : full_) text += name + "=" + std::to_string(refused) + "\n";
  const std::string temporary = full_sync_file_ + ".new";
  FILE* out = std::fopen(temporary.c_str(), "wb");
  bool written = out != nullptr && std::fwrite(text.data(), 1, text.size(), out) == text.size();
  if (out != nullptr && std::fclose(out) != 0) written = false;
  if (!written || std::rename(temporary.c_str(), full_sync_file_.c_str()) != 0) {
    std::remove(temporary.c_str());
    log_.Log(kLogError, "Cannot write " + full_sync_file_ + ": the marks for full synchronisation are not readable");
  }
}

void QManager::processQueue(const std::string& name, Nim::DSMCallback_ptr callback) {
  resends_.JoinFinished();
  std::unique_lock<std::mutex> hold(lock_);
  StartResend(hold, name, callback, timings_.resendDelay, true);
}

void QManager::ensureResend(const std::string& name, Nim::DSMCallback_ptr callback) {
  resends_.JoinFinished();
  std::unique_lock<std::mutex> hold(lock_);
  auto it = queues_.find(name);
  if (it == queues_.end() || it->second.generation != 0) return;
  StartResend(hold, name, callback, timings_.resendRetryMin, false);
}

void QManager::StartResend(std::unique_lock<std::mutex>& hold, const std::string& name,
                           Nim::DSMCallback_ptr callback, std::chrono::milliseconds firstPause, bool announce) {
  // The generation and the thread must be set in one step with the check.
  NIM_ASSERT(hold.owns_lock() && hold.mutex() == &lock_);
  if (resends_.StopRequested() || CORBA::is_nil(callback)) return;
  auto it = queues_.find(name);
  if (it == queues_.end()) return;
  const uint64_t generation = next_generation_++;
  it->second.generation = generation;
  wake_.notify_all();  // a resend it supersedes stops waiting
  Nim::DSMCallback_var own = Nim::DSMCallback::_duplicate(callback);
  const bool started = resends_.Start([this, name, own, generation, firstPause, announce]() mutable {
    ResendThread(name, own._retn(), generation, firstPause, announce);
  });
  // Refused only after a stop, which was ruled out above under the same lock.
  NIM_ASSERT(started);
  static_cast<void>(started);
}

void QManager::ResendThread(std::string name, Nim::DSMCallback_var callback, uint64_t generation,
                            std::chrono::milliseconds firstPause, bool announce) {
  using ms = std::chrono::milliseconds;
  if (!resends_.SleepUnlessStopping(firstPause)) return;
  const ms shortest = std::max(timings_.resendRetryMin, ms(1));
  ms retry = shortest;
  for (;;) {
    Item item{0, {}};
    {
      std::unique_lock<std::mutex> hold(lock_);
      for (;;) {
        auto it = queues_.find(name);
        // Removed, or taken over by a later attach under the same name.
        if (resends_.StopRequested() || it == queues_.end() || it->second.generation != generation) return;
        if (it->second.items.empty()) {
          EraseQueue(it);
          break;
        }
        // The first call of the oldest change, or the call of a resend this
        // one superseded (the DSM attached again meanwhile), is still out:
        // its answer decides whether the change is sent again.
        if (!it->second.items.front().callPending && it->second.sending == 0) {
          item = it->second.items.front();
          it->second.sending = item.seq;
          break;
        }
        wake_.wait_for(hold, std::max(timings_.resendRetryMax, ms(1)));
      }
    }
    if (item.seq == 0) break;
    try {
      // Nobody waits for this call but the resend: a slow DSM is given the
      // time of a late answer, so that a change it applies slowly is not
      // sent to it again.
      nim::orb::ScopedCallTimeout bound(std::max(timings_.resendUpdate, timings_.lateAnswer));
      Nim::UpdateMsg_var msg;
      callback->Update(item.cd, msg.out());
    } catch (...) {
      // The unsent changes stay queued, in order, and are tried again.
      log_.Log(kLogWarning, "Resend to " + name + " stopped at change " + std::to_string(item.cd.transID) + ": " +
                                DescribeCurrentException() + "; next try in " + std::to_string(retry.count()) +
                                " ms");
      {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = queues_.find(name);
        if (it != queues_.end() && it->second.sending == item.seq) it->second.sending = 0;
        wake_.notify_all();
      }
      if (!resends_.SleepUnlessStopping(retry)) return;
      retry = std::min(retry * 2, std::max(timings_.resendRetryMax, shortest));
      continue;
    }
    retry = shortest;
    std::lock_guard<std::mutex> hold(lock_);
    auto it = queues_.find(name);
    if (it == queues_.end()) continue;
    if (it->second.sending == item.seq) it->second.sending = 0;
    auto& items = it->second.items;
    if (!items.empty() && items.front().seq == item.seq) {
      items.pop_front();
      if (journal_) journal_->Unqueued(item.seq);
    }
    wake_.notify_all();
  }
  if (!announce) return;
  try {
    nim::orb::ScopedCallTimeout bound(timings_.resendUpdate);
    callback->NotifySEState(Nim::run);
  } catch (...) {
    log_.Log(kLogWarning, "NotifySEState to " + name + " failed: " + DescribeCurrentException());
  }
}

}  // namespace nim::lumbra

#include "router/qmanager.h"

#include "router/call_bound.h"

namespace nim::lumbra {

QManager::QManager(RouterLog& log, const RouterTimings& timings) : log_(log), timings_(timings) {}

QManager::~QManager() { Stop(); }

void QManager::Stop() {
  std::vector<Resend> resends;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    resends.swap(resends_);
  }
  stopping_cv_.notify_all();
  for (auto& r : resends) r.thread.join();
}

bool QManager::createQueue(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  queues_.emplace(name, Queue{});
  return true;
}

bool QManager::removeQueue(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  queues_.erase(name);
  return true;
}

bool QManager::enqueue(const std::string& name, const Nim::ChangeDescriptor& cd) {
  return enqueueTracked(name, cd) != 0;
}

uint64_t QManager::enqueueTracked(const std::string& name, const Nim::ChangeDescriptor& cd) {
  std::lock_guard<std::mutex> hold(lock_);
  return Append(queues_[name], name, cd);
}

QManager::Dropped QManager::dropQueued(const std::string& name, uint64_t ticket) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = queues_.find(name);
  if (ticket == 0 || it == queues_.end()) return Dropped::kGone;
  auto& items = it->second.items;
  for (auto item = items.begin(); item != items.end(); ++item) {
    if (item->seq != ticket) continue;
    items.erase(item);
    return it->second.sending == ticket ? Dropped::kWhileResending : Dropped::kDropped;
  }
  return Dropped::kGone;
}

bool QManager::joinQueue(const std::string& name, const Nim::ChangeDescriptor& cd) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = queues_.find(name);
  if (it == queues_.end()) return false;
  Append(it->second, name, cd);
  return true;
}

uint64_t QManager::Append(Queue& queue, const std::string& name, const Nim::ChangeDescriptor& cd) {
  if (queue.items.size() > kQueueLimit) {
    const bool first = full_.insert(name).second;
    log_.Log(kLogError, "Resend queue of DSM " + name + " is full: change " + std::to_string(cd.transID) +
                            " dropped" + (first ? "; the DSM needs a full synchronisation" : ""));
    return 0;
  }
  const uint64_t seq = next_seq_++;
  queue.items.push_back(Item{seq, cd});
  return seq;
}

bool QManager::hasQueuedData(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = queues_.find(name);
  if (it == queues_.end()) return false;
  if (it->second.items.empty()) {
    queues_.erase(it);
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

void QManager::processQueue(const std::string& name, Nim::DSMCallback_ptr callback) {
  ReapFinished();
  std::lock_guard<std::mutex> hold(lock_);
  if (stopping_) return;
  auto it = queues_.find(name);
  if (it == queues_.end()) return;
  const uint64_t generation = next_generation_++;
  it->second.generation = generation;
  auto done = std::make_shared<std::atomic<bool>>(false);
  Nim::DSMCallback_var own = Nim::DSMCallback::_duplicate(callback);
  std::thread thread([this, name, own, generation, done]() mutable {
    ResendThread(name, own._retn(), generation);
    done->store(true);
  });
  resends_.push_back(Resend{std::move(thread), done});
}

void QManager::ReapFinished() {
  std::vector<Resend> finished;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = resends_.begin(); it != resends_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = resends_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& r : finished) r.thread.join();
}

bool QManager::Pause(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> hold(lock_);
  return !stopping_cv_.wait_for(hold, delay, [this] { return stopping_; });
}

void QManager::ResendThread(std::string name, Nim::DSMCallback_var callback, uint64_t generation) {
  if (!Pause(timings_.resendDelay)) return;
  for (;;) {
    Item item{0, {}};
    {
      std::lock_guard<std::mutex> hold(lock_);
      auto it = queues_.find(name);
      // Removed, or taken over by a later attach under the same name.
      if (stopping_ || it == queues_.end() || it->second.generation != generation) return;
      if (it->second.items.empty() || CORBA::is_nil(callback.in())) {
        queues_.erase(it);
        break;
      }
      item = it->second.items.front();
      it->second.sending = item.seq;
    }
    try {
      CallBound bound(timings_.resendUpdate);
      Nim::UpdateMsg_var msg;
      callback->Update(item.cd, msg.out());
    } catch (...) {
      // The unsent changes stay queued, in order, for the next attach.
      log_.Log(kLogWarning, "Resend to " + name + " stopped at change " + std::to_string(item.cd.transID) +
                                ": " + DescribeCurrentException());
      std::lock_guard<std::mutex> hold(lock_);
      auto it = queues_.find(name);
      if (it != queues_.end() && it->second.generation == generation) it->second.generation = 0;
      if (it != queues_.end() && it->second.sending == item.seq) it->second.sending = 0;
      return;
    }
    std::lock_guard<std::mutex> hold(lock_);
    auto it = queues_.find(name);
    if (it == queues_.end()) continue;
    if (it->second.sending == item.seq) it->second.sending = 0;
    if (!it->second.items.empty() && it->second.items.front().seq == item.seq) it->second.items.pop_front();
  }
  if (CORBA::is_nil(callback.in())) return;
  try {
    CallBound bound(timings_.resendUpdate);
    callback->NotifySEState(Nim::run);
  } catch (...) {
    log_.Log(kLogWarning, "NotifySEState to " + name + " failed: " + DescribeCurrentException());
  }
}

}  // namespace nim::lumbra

#include "publisher/publish_queue.h"

#include <iostream>

#include "orb/call_timeout.h"
#include "publisher/publisher_settings.h"
#include "server/corba_server.h"

namespace nim::pastrel {

PublishQueue::PublishQueue(PublishTimings timings) : timings_(timings) {}

PublishQueue::~PublishQueue() { threads_.StopAndJoin(); }

bool PublishQueue::Enqueue(const std::string& name, const RenderedChange& change) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  AddEntry(name);
  std::deque<RenderedChange>& list = pending_[name];
  const uint32_t limit = static_cast<uint32_t>(Settings().QueueLimit());
  if (static_cast<uint32_t>(list.size()) > limit) return false;
  list.push_back(change);
  return true;
}

bool PublishQueue::AddEntry(const std::string& name) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  pending_.emplace(name, std::deque<RenderedChange>());
  return true;
}

bool PublishQueue::Remove(const std::string& name) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  pending_.erase(name);
  return true;
}

std::vector<RenderedChange> PublishQueue::GetPending(const std::string& name) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  const auto it = pending_.find(name);
  if (it == pending_.end()) return {};
  return std::vector<RenderedChange>(it->second.begin(), it->second.end());
}

std::shared_ptr<std::mutex> PublishQueue::SendLock(const std::string& name) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  std::shared_ptr<std::mutex>& lock = send_locks_[name];
  if (!lock) lock = std::make_shared<std::mutex>();
  return lock;
}

void PublishQueue::Start(const std::string& name, xrz::AdapterCB_ptr callback) {
  ServiceJob job;
  job.name = name;
  job.callback = xrz::AdapterCB::_duplicate(callback);
  job.queue = this;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    job.generation = ++generation_[name];
  }
  if (!threads_.Start([this, job]() { ServiceThread(job); })) {
    std::cerr << "queue servicing thread failed to start!" << std::endl;
  }
}

void PublishQueue::Send(xrz::AdapterCB_ptr callback, const RenderedChange& change, std::chrono::milliseconds bound) {
  XRZData data;
  data.length(static_cast<CORBA::ULong>(change.size()));
  for (size_t i = 0; i < change.size(); ++i) data[static_cast<CORBA::ULong>(i)] = change[i].c_str();
  Send(callback, data, bound);
}

void PublishQueue::Send(xrz::AdapterCB_ptr callback, const XRZData& data, std::chrono::milliseconds bound) {
  orb::ScopedCallTimeout bounded(bound);
  if (callback->_non_existent()) throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
  callback->Update(data);
}

void PublishQueue::ServiceThread(ServiceJob job) {
  if (!threads_.SleepUnlessStopping(timings_.before_pass)) return;
  if (CORBA::is_nil(job.callback)) return;
  const std::shared_ptr<std::mutex> send_lock = SendLock(job.name);
  while (!threads_.StopRequested()) {
    std::unique_lock<std::mutex> sending(*send_lock);
    RenderedChange change;
    {
      std::lock_guard<std::recursive_mutex> hold(lock_);
      // A newer registration under the name has its own pass.
      if (generation_[job.name] != job.generation) return;
      const auto it = pending_.find(job.name);
      if (it == pending_.end() || it->second.empty()) return;
      change = it->second.front();
    }
    // A change leaves the list only once it is sent: a failed send leaves
    // it, and the ones behind it, for the next registration.
    try {
      Send(job.callback, change, timings_.send_bound);
    } catch (const CORBA::Exception& ex) {
      std::cerr << "Redelivery to " << job.name << " stopped: " << server::CorbaServer::DescribeException(ex)
                << std::endl;
      return;
    } catch (...) {
      std::cerr << "Redelivery to " << job.name << " stopped." << std::endl;
      return;
    }
    {
      std::lock_guard<std::recursive_mutex> hold(lock_);
      const auto it = pending_.find(job.name);
      if (it != pending_.end()) {
        if (!it->second.empty()) it->second.pop_front();
        if (it->second.empty()) pending_.erase(it);
      }
    }
    sending.unlock();
    if (!threads_.SleepUnlessStopping(timings_.after_change)) return;
  }
}

}  // namespace nim::pastrel

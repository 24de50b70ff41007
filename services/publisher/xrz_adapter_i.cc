#include "publisher/xrz_adapter_i.h"

#include <algorithm>
#include <iostream>
#include <sstream>

#include "orb/call_timeout.h"
#include "publisher/publisher_settings.h"
#include "server/corba_server.h"

namespace nim::pastrel {

namespace {

using Clock = std::chrono::steady_clock;

// Changes one delivery thread sends for a subscriber before it lets the
// next subscriber in the ready list have its turn.
constexpr int kBatch = 16;

}  // namespace

XRZAdapter_i::XRZAdapter_i(PublishTimings timings) : timings_(timings) {
  for (int i = 0; i < kDeliveryThreads; ++i) {
    if (!threads_.Start([this] { DeliveryThread(); })) {
      std::cerr << "delivery thread failed to start!" << std::endl;
    }
  }
}

XRZAdapter_i::~XRZAdapter_i() {
  StopDelivery();
  std::lock_guard<std::mutex> hold(lock_);
  ready_.clear();
  timers_.clear();
  subscribers_.clear();
}

void XRZAdapter_i::StopDelivery() { threads_.StopAndJoin(); }

CORBA::Long XRZAdapter_i::RegisterCallback(xrz::AdapterCB_ptr cb, const XRZData& types, const char* name) {
  auto record = std::make_shared<SubscriberRecord>();
  record->name = name != nullptr ? name : "unknown";
  record->callback = xrz::AdapterCB::_duplicate(cb);
  for (CORBA::ULong i = 0; i < types.length(); ++i) record->types.emplace_back(types[i].in());
  // The rules are compiled here, once, outside the adapter's lock; only a
  // few registrations compile at a time.
  {
    std::unique_lock<std::mutex> turn(registration_lock_);
    if (!registration_turn_.wait_for(turn, timings_.send_bound,
                                     [this] { return compiling_ < kConcurrentRegistrations; })) {
      turn.unlock();
      std::cerr << "Registration of subscriber " << record->name << " refused: too many registrations at once."
                << std::endl;
      throw CORBA::NO_RESOURCES(0, CORBA::COMPLETED_NO);
    }
    ++compiling_;
  }
  std::string reason;
  bool compiled = false;
  try {
    compiled = filter_.Compile(record->types, &record->filter, &reason);
  } catch (...) {
    reason = "its rules could not be compiled";
  }
  {
    std::lock_guard<std::mutex> turn(registration_lock_);
    --compiling_;
  }
  registration_turn_.notify_one();
  if (!compiled) {
    std::cerr << "Registration of subscriber " << record->name << " refused: " << reason << "." << std::endl;
    throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  }

  // Replacing the older record, numbering and appending the new one happen
  // under one take of the lock: a change published meanwhile reaches one of
  // the two records, and two registrations never share an id. Changes
  // waiting under the name go out first, after the redelivery delay; the
  // new ones queue behind them.
  CORBA::Long id;
  {
    std::lock_guard<std::mutex> hold(lock_);
    RemoveByNameLocked(record->name);
    id = NextIdLocked();
    record->id = id;
    record->last_send = Clock::now();
    if (queue_.HasPending(record->name)) {
      record->queued = true;
      SetRetryLocked(record, timings_.before_pass);
    }
    subscribers_.push_back(record);
  }
  std::ostringstream text;
  text << "Attaching subscriber: " << id << "\n"
       << "Subscribing to: \n\n";
  for (CORBA::ULong i = 0; i < types.length(); ++i) text << types[i].in() << "\n";
  text << "\n";
  std::cerr << text.str() << std::flush;
  return id;
}

void XRZAdapter_i::ReleaseCallback(CORBA::Long id, CORBA::Boolean flag) {
  if (flag) return;
  std::lock_guard<std::mutex> hold(lock_);
  const auto it =
      std::find_if(subscribers_.begin(), subscribers_.end(), [id](const RecordPtr& r) { return r->id == id; });
  if (it != subscribers_.end()) RemoveLocked(it);
}

void XRZAdapter_i::Publish(const std::vector<std::string>& lines) {
  // Rendered, typed and split into variables once for all subscribers.
  auto change = std::make_shared<PublishedChange>();
  change->lines = lines;
  change->data.length(static_cast<CORBA::ULong>(lines.size()));
  for (size_t i = 0; i < lines.size(); ++i) change->data[static_cast<CORBA::ULong>(i)] = lines[i].c_str();
  change->type = GetChangeType(lines, Settings().PublishXML());
  change->variables = ChangeVariables(lines);
  const std::shared_ptr<const PublishedChange> shared = std::move(change);

  std::lock_guard<std::mutex> hold(lock_);
  // After the exit nothing is delivered, and nothing piles up.
  if (threads_.StopRequested()) return;
  for (const RecordPtr& record : subscribers_) {
    if (record->outbox.size() >= kOutboxLimit) {
      std::cerr << "Outbox of subscriber " << record->name << " is full: change dropped." << std::endl;
      continue;
    }
    record->outbox.push_back(shared);
    ScheduleLocked(record);
  }
}

bool XRZAdapter_i::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> held(lock_);
  return idle_.wait_for(held, timeout,
                        [this] { return threads_.StopRequested() || (ready_.empty() && busy_ == 0); }) &&
         ready_.empty() && busy_ == 0;
}

void XRZAdapter_i::Shutdown() {
  // What was handed over before the exit goes out first, within one send's
  // bound, so that the exit still answers promptly.
  Flush(timings_.send_bound);
  std::vector<RecordPtr> records;
  {
    std::lock_guard<std::mutex> hold(lock_);
    records.assign(subscribers_.begin(), subscribers_.end());
  }
  for (const RecordPtr& record : records) {
    try {
      if (!CORBA::is_nil(record->callback)) {
        orb::ScopedCallTimeout bounded(timings_.send_bound);
        record->callback->disconnect();
      }
      std::lock_guard<std::mutex> hold(lock_);
      const auto it = std::find(subscribers_.begin(), subscribers_.end(), record);
      if (it != subscribers_.end()) RemoveLocked(it);
    } catch (const CORBA::SystemException& ex) {
      std::cerr << "CORBA error on shutdown: " << server::CorbaServer::DescribeException(ex) << std::endl;
    } catch (...) {
      std::cerr << "Unknown error on shutdown." << std::endl;
    }
  }
}

CORBA::Long XRZAdapter_i::NextId() {
  std::lock_guard<std::mutex> hold(lock_);
  return NextIdLocked();
}

CORBA::Long XRZAdapter_i::NextIdLocked() const {
  CORBA::Long highest = 0;
  for (const RecordPtr& record : subscribers_) highest = std::max(highest, record->id);
  return subscribers_.empty() ? 1 : highest + 1;
}

void XRZAdapter_i::RemoveByName(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  RemoveByNameLocked(name);
}

void XRZAdapter_i::RemoveByNameLocked(const std::string& name) {
  const auto it = std::find_if(subscribers_.begin(), subscribers_.end(),
                               [&name](const RecordPtr& r) { return r->name == name; });
  if (it != subscribers_.end()) RemoveLocked(it);
}

void XRZAdapter_i::RemoveLocked(std::list<RecordPtr>::iterator it) {
  // A delivery thread may still hold the record: it sends what the outbox
  // held before the removal and then lets it go. Its timer, if any, finds
  // it gone.
  (*it)->removed = true;
  subscribers_.erase(it);
}

bool XRZAdapter_i::Accepts(const SubscriberRecord& record, const std::vector<std::string>& change) const {
  return filter_.Accepts(record.filter, GetChangeType(change, Settings().PublishXML()), ChangeVariables(change));
}

std::vector<XRZAdapter_i::RecordView> XRZAdapter_i::Records() {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<RecordView> views;
  for (const RecordPtr& record : subscribers_) views.push_back({record->id, record->name, record->queued});
  return views;
}

void XRZAdapter_i::ScheduleLocked(const RecordPtr& record) {
  if (record->scheduled) return;
  record->scheduled = true;
  ready_.push_back(record);
  wake_.notify_one();
}

void XRZAdapter_i::SetRetryLocked(const RecordPtr& record, std::chrono::milliseconds after) {
  if (record->retry_set || record->removed) return;
  record->retry_set = true;
  timers_.emplace(Clock::now() + after, record);
  // A sleeping thread may be waiting for a later timer.
  wake_.notify_one();
}

void XRZAdapter_i::DeliveryThread() {
  std::unique_lock<std::mutex> held(lock_);
  while (!threads_.StopRequested()) {
    // Timers that are due put their subscribers in the ready list.
    const auto now = Clock::now();
    while (!timers_.empty() && timers_.begin()->first <= now) {
      const RecordPtr record = timers_.begin()->second.lock();
      timers_.erase(timers_.begin());
      if (!record || record->removed) continue;
      record->retry_set = false;
      record->retry_due = true;
      ScheduleLocked(record);
    }
    if (ready_.empty()) {
      if (timers_.empty()) {
        wake_.wait(held);
      } else {
        const Clock::time_point next = timers_.begin()->first;
        wake_.wait_until(held, next);
      }
      continue;
    }
    const RecordPtr record = ready_.front();
    ready_.pop_front();
    ++busy_;
    Serve(record, held);
    --busy_;
    if (!record->outbox.empty() || record->retry_due) {
      ready_.push_back(record);  // still scheduled: its turn comes again
      wake_.notify_one();
    } else {
      record->scheduled = false;
    }
    if (ready_.empty() && busy_ == 0) idle_.notify_all();
  }
  // Flush waits no longer on a thread that has stopped.
  idle_.notify_all();
}

void XRZAdapter_i::Serve(const RecordPtr& record, std::unique_lock<std::mutex>& held) {
  if (record->retry_due) {
    record->retry_due = false;
    Retry(record, held);
  }
  for (int sent = 0; sent < kBatch && !record->outbox.empty() && !threads_.StopRequested(); ++sent) {
    const std::shared_ptr<const PublishedChange> change = record->outbox.front();
    record->outbox.pop_front();
    Deliver(record, change, held);
  }
}

void XRZAdapter_i::EnqueueFor(const RecordPtr& record, const std::vector<std::string>& lines,
                              std::unique_lock<std::mutex>& held) {
  record->queued = true;
  if (record->removed) {
    // A replaced record finishing its outbox: the change waits under the
    // name, and the record now registered under it sends it in turn.
    const auto current = std::find_if(subscribers_.begin(), subscribers_.end(),
                                      [&record](const RecordPtr& r) { return r->name == record->name; });
    if (current != subscribers_.end() && !(*current)->queued) {
      (*current)->queued = true;
      SetRetryLocked(*current, timings_.after_change);
    }
  }
  if (!queue_.Enqueue(record->name, lines)) {
    held.unlock();
    std::cerr << "Pending list of subscriber " << record->name << " is full: change dropped." << std::endl;
    held.lock();
  }
}

void XRZAdapter_i::Deliver(const RecordPtr& record, const std::shared_ptr<const PublishedChange>& shared,
                           std::unique_lock<std::mutex>& held) {
  const PublishedChange& change = *shared;
  held.unlock();
  bool accepted = false;
  try {
    accepted = filter_.Accepts(record->filter, change.type, change.variables);
  } catch (const CORBA::SystemException& ex) {
    std::cerr << "While publishing: " << server::CorbaServer::DescribeException(ex) << std::endl;
  } catch (...) {
    std::cerr << "Unknown error while publishing!" << std::endl;
  }
  held.lock();
  if (!accepted) return;
  if (CORBA::is_nil(record->callback)) {
    EnqueueFor(record, change.lines, held);
    return;
  }
  if (record->queued) {
    // Behind the changes already waiting, in order; the retry sends them.
    EnqueueFor(record, change.lines, held);
    if (!record->retry_set && !record->retry_due) SetRetryLocked(record, timings_.after_change);
    return;
  }
  const auto now = Clock::now();
  const bool after_pause = now - record->last_send > kCheckAfterPause;
  std::shared_ptr<const PublishedChange> previous = after_pause ? nullptr : record->last_sent;
  held.unlock();
  std::string failure;
  bool failed = false;
  if (after_pause && !PublishQueue::Listening(record->callback, timings_.send_bound)) {
    failed = true;
    failure = "Subscriber " + record->name + " does not answer at its address: its changes wait.";
  } else {
    try {
      PublishQueue::Send(record->callback, change.data, timings_.send_bound);
    } catch (const CORBA::SystemException& ex) {
      failed = true;
      failure = server::CorbaServer::DescribeException(ex);
    } catch (...) {
      failed = true;
    }
  }
  if (failed && !failure.empty()) std::cerr << failure << std::endl;
  held.lock();
  if (!failed) {
    record->last_send = Clock::now();
    record->last_sent = shared;
    return;
  }
  record->last_sent = nullptr;
  if (previous) EnqueueFor(record, previous->lines, held);
  EnqueueFor(record, change.lines, held);
  record->probe_first = true;
  record->backoff = timings_.retry_first;
  SetRetryLocked(record, record->backoff);
}

void XRZAdapter_i::Retry(const RecordPtr& record, std::unique_lock<std::mutex>& held) {
  if (record->removed || !record->queued || CORBA::is_nil(record->callback)) return;
  auto again = [&](std::chrono::milliseconds after) { SetRetryLocked(record, after); };
  auto back_off = [&] {
    record->probe_first = true;
    record->backoff = std::min(std::max(record->backoff * 2, timings_.retry_first), timings_.retry_most);
    again(record->backoff);
  };
  if (record->probe_first) {
    held.unlock();
    std::string error;
    const bool answers = PublishQueue::Answers(record->callback, timings_.send_bound, &error);
    held.lock();
    if (!answers) {
      back_off();
      return;
    }
    record->probe_first = false;
  }
  // One waiting change per turn, paced, so that the subscriber is not
  // flooded and the delivery thread is free for the others between them.
  RenderedChange change;
  switch (queue_.ClaimFront(record->name, &change)) {
    case PublishQueue::Claim::kNone:
      // Everything that waited has been sent: served directly again.
      record->queued = false;
      record->backoff = std::chrono::milliseconds(0);
      return;
    case PublishQueue::Claim::kBusy:
      again(timings_.after_change);
      return;
    case PublishQueue::Claim::kClaimed:
      break;
  }
  held.unlock();
  std::string failure;
  bool sent = true;
  try {
    PublishQueue::Send(record->callback, change, timings_.send_bound);
  } catch (const CORBA::Exception& ex) {
    sent = false;
    failure = server::CorbaServer::DescribeException(ex);
  } catch (...) {
    sent = false;
  }
  queue_.ReleaseFront(record->name, sent);
  if (!sent) {
    std::cerr << "Redelivery to " << record->name << " stopped"
              << (failure.empty() ? std::string(".") : ": " + failure) << std::endl;
  }
  held.lock();
  if (sent) {
    again(timings_.after_change);
  } else {
    back_off();
  }
}

}  // namespace nim::pastrel

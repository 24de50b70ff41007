/*
 * Holds the waiting changes of each name in the order they were added and gives the front one to
 * one sender at a time. A sender takes it with ClaimFront, converts it with ToData, passes it to
 * Send and reports through ReleaseFront; until that report the name stays busy. One recursive lock
 * guards the lists, claims and byte counts, as methods here call one another while holding it.
 * Send and Answers do not take it, so a slow subscriber does not hold up the queue.
 */
#include "publisher/publish_queue.h"

#include <omniORB4/IIOP.h>
#include <omniORB4/omniIOR.h>
#include <omniORB4/omniObjRef.h>

#include "orb/call_timeout.h"
#include "publisher/confirmed_update.h"
#include "publisher/publisher_settings.h"
#include "server/corba_server.h"

namespace nim::pastrel {

size_t PublishQueue::ChangeBytes(const RenderedChange& change) {
  // Two lines of 10 and 0 characters count as sizeof(Waiting), two string objects and 11 + 1 = 12
  // bytes of text with terminators.
  size_t bytes = sizeof(Waiting);
  for (const std::string& line : change) bytes += sizeof(std::string) + line.size() + 1;
  return bytes;
}

bool PublishQueue::Enqueue(const std::string& name, const RenderedChange& change, uint64_t seq) {
  return Enqueue(name, std::make_shared<const RenderedChange>(change), seq);
}

bool PublishQueue::Enqueue(const std::string& name, SharedChange change, uint64_t seq) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  const uint32_t limit = static_cast<uint32_t>(Settings().QueueLimit());
  const auto it = pending_.find(name);
  // With a limit of 2, a name holding 2 changes still takes another and one holding 3 is refused.
  // Restore has no such check.
  if (it != pending_.end() && static_cast<uint32_t>(it->second.changes.size()) > limit) return false;
  Restore(name, std::move(change), seq);
  return true;
}

void PublishQueue::Restore(const std::string& name, SharedChange change, uint64_t seq) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  const size_t bytes = ChangeBytes(*change);
  // A change shared by three names counts once in total_bytes_ but in full in each list's bytes.
  // Its address identifies it, so this must run before the move below empties the pointer.
  if (holders_[change.get()]++ == 0) total_bytes_ += bytes;
  List& list = pending_[name];
  list.changes.push_back({seq, std::move(change), bytes});
  list.bytes += bytes;
}

void PublishQueue::PopFrontLocked(List& list) {
  const Waiting& front = list.changes.front();
  list.bytes -= front.bytes;
  const auto holder = holders_.find(front.change.get());
  // The last list entry holding the change takes its bytes off the total. The holder entry goes
  // before pop_front, which may free the change and let its address be reused by another.
  if (holder != holders_.end() && --holder->second == 0) {
    total_bytes_ -= front.bytes;
    holders_.erase(holder);
  }
  list.changes.pop_front();
}

bool PublishQueue::AddEntry(const std::string& name) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  pending_.emplace(name, List());
  return true;
}

// Succeeds for an unknown name too. A claim on the name is left in place until ReleaseFront clears
// it.
bool PublishQueue::Remove(const std::string& name) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  const auto it = pending_.find(name);
  if (it == pending_.end()) return true;
  while (!it->second.changes.empty()) PopFrontLocked(it->second);
  pending_.erase(it);
  return true;
}

std::vector<RenderedChange> PublishQueue::GetPending(const std::string& name) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  const auto it = pending_.find(name);
  if (it == pending_.end()) return {};
  std::vector<RenderedChange> changes;
  for (const Waiting& waiting : it->second.changes) changes.push_back(*waiting.change);
  return changes;
}

bool PublishQueue::HasPending(const std::string& name) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  const auto it = pending_.find(name);
  return it != pending_.end() && !it->second.changes.empty();
}

size_t PublishQueue::Names() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return pending_.size();
}

size_t PublishQueue::Bytes(const std::string& name) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  const auto it = pending_.find(name);
  return it == pending_.end() ? 0 : it->second.bytes;
}

size_t PublishQueue::TotalBytes() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return total_bytes_;
}

PublishQueue::Claim PublishQueue::ClaimFront(const std::string& name, RenderedChange* change, uint64_t* seq) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (claimed_.count(name) != 0) return Claim::kBusy;
  const auto it = pending_.find(name);
  if (it == pending_.end() || it->second.changes.empty()) {
    if (it != pending_.end()) Remove(name);
    return Claim::kNone;
  }
  *change = *it->second.changes.front().change;
  if (seq != nullptr) *seq = it->second.changes.front().seq;
  claimed_.insert(name);
  return Claim::kClaimed;
}

void PublishQueue::ReleaseFront(const std::string& name, bool sent) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  claimed_.erase(name);
  // An unsent change keeps its place at the front, so the next claim gets the same one and the
  // order holds.
  if (!sent) return;
  const auto it = pending_.find(name);
  if (it == pending_.end()) return;
  List& list = it->second;
  if (!list.changes.empty()) PopFrontLocked(list);
  if (list.changes.empty()) Remove(name);
}

XRZData PublishQueue::ToData(const RenderedChange& change) {
  XRZData data;
  data.length(static_cast<CORBA::ULong>(change.size()));
  for (size_t i = 0; i < change.size(); ++i) data[static_cast<CORBA::ULong>(i)] = change[i].c_str();
  return data;
}

void PublishQueue::Send(xrz::AdapterCB_ptr callback, const XRZData& data, const PublishTimings& timings, bool* slow,
                        const std::function<bool()>& stopping, CORBA::Request_ptr* unanswered) {
  // slow is set here but not cleared: it ends up true once the subscriber has answered a probe
  // while its answer to the change was still due.
  ConfirmedUpdate(
      callback, data, timings.answer_bound,
      [&] {
        std::string error;
        const bool answers = Answers(callback, timings.send_bound, &error);
        *slow = *slow || answers;
        return answers;
      },
      stopping, unanswered);
}

bool PublishQueue::ConnectFailed(const CORBA::SystemException& ex) {
  // The minor code singles out a connection that could not be made; other TRANSIENT errors, such
  // as a call timing out, do not count.
  return CORBA::TRANSIENT::_downcast(&ex) != nullptr && ex.minor() == omni::TRANSIENT_ConnectFailed;
}

bool PublishQueue::Answers(xrz::AdapterCB_ptr callback, std::chrono::milliseconds bound, std::string* error,
                           bool* gone) {
  // gone becomes true only for a failed connection; a time-out or a vanished object leaves it
  // false, although the method returns false as well.
  if (gone != nullptr) *gone = false;
  try {
    orb::ScopedCallTimeout bounded(bound);
    if (!callback->_non_existent()) return true;
    *error = "the object no longer exists";
  } catch (const CORBA::SystemException& ex) {
    *error = server::CorbaServer::DescribeException(ex);
    if (gone != nullptr) *gone = ConnectFailed(ex);
  } catch (...) {
    *error = "unknown error";
  }
  return false;
}

std::string PublishQueue::Endpoint(CORBA::Object_ptr callback) {
  if (CORBA::is_nil(callback) || callback->_PR_getobj() == nullptr) return {};
  // Read from the reference itself, without a call to the subscriber. The first IIOP profile that
  // can be decoded wins; with none the result is empty.
  omniIOR_var ior(callback->_PR_getobj()->_getIOR());
  const IOP::TaggedProfileList& profiles = ior->iopProfiles();
  for (CORBA::ULong i = 0; i < profiles.length(); ++i) {
    if (profiles[i].tag != IOP::TAG_INTERNET_IOP) continue;
    IIOP::ProfileBody body;
    try {
      IIOP::unmarshalProfile(profiles[i], body);
    } catch (...) {
      continue;
    }
    const char* host = body.address.host;
    return std::string(host != nullptr ? host : "") + ":" + std::to_string(body.address.port);
  }
  return {};
}

}  // namespace nim::pastrel

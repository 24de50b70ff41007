#include "publisher/publish_queue.h"

#include <omniORB4/IIOP.h>
#include <omniORB4/omniIOR.h>
#include <omniORB4/omniObjRef.h>

#include "orb/call_timeout.h"
#include "publisher/confirmed_update.h"
#include "publisher/publisher_settings.h"
#include "server/corba_server.h"

namespace nim::pastrel {

bool PublishQueue::Enqueue(const std::string& name, const RenderedChange& change, uint64_t seq) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  const uint32_t limit = static_cast<uint32_t>(Settings().QueueLimit());
  const auto it = pending_.find(name);
  if (it != pending_.end() && static_cast<uint32_t>(it->second.size()) > limit) return false;
  AddEntry(name);
  pending_[name].push_back({seq, change});
  return true;
}

void PublishQueue::Restore(const std::string& name, const RenderedChange& change, uint64_t seq) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  pending_[name].push_back({seq, change});
}

bool PublishQueue::AddEntry(const std::string& name) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  pending_.emplace(name, std::deque<Waiting>());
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
  std::vector<RenderedChange> changes;
  for (const Waiting& waiting : it->second) changes.push_back(waiting.change);
  return changes;
}

bool PublishQueue::HasPending(const std::string& name) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  const auto it = pending_.find(name);
  return it != pending_.end() && !it->second.empty();
}

size_t PublishQueue::Names() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return pending_.size();
}

PublishQueue::Claim PublishQueue::ClaimFront(const std::string& name, RenderedChange* change, uint64_t* seq) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (claimed_.count(name) != 0) return Claim::kBusy;
  const auto it = pending_.find(name);
  if (it == pending_.end() || it->second.empty()) {
    if (it != pending_.end()) pending_.erase(it);
    return Claim::kNone;
  }
  *change = it->second.front().change;
  if (seq != nullptr) *seq = it->second.front().seq;
  claimed_.insert(name);
  return Claim::kClaimed;
}

void PublishQueue::ReleaseFront(const std::string& name, bool sent) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  claimed_.erase(name);
  if (!sent) return;
  const auto it = pending_.find(name);
  if (it == pending_.end()) return;
  if (!it->second.empty()) it->second.pop_front();
  if (it->second.empty()) pending_.erase(it);
}

XRZData PublishQueue::ToData(const RenderedChange& change) {
  XRZData data;
  data.length(static_cast<CORBA::ULong>(change.size()));
  for (size_t i = 0; i < change.size(); ++i) data[static_cast<CORBA::ULong>(i)] = change[i].c_str();
  return data;
}

void PublishQueue::Send(xrz::AdapterCB_ptr callback, const XRZData& data, std::chrono::milliseconds bound) {
  orb::ScopedCallTimeout bounded(bound);
  ConfirmedUpdate(callback, data);
}

bool PublishQueue::Answers(xrz::AdapterCB_ptr callback, std::chrono::milliseconds bound, std::string* error) {
  try {
    orb::ScopedCallTimeout bounded(bound);
    if (!callback->_non_existent()) return true;
    *error = "the object no longer exists";
  } catch (const CORBA::SystemException& ex) {
    *error = server::CorbaServer::DescribeException(ex);
  } catch (...) {
    *error = "unknown error";
  }
  return false;
}

std::string PublishQueue::Endpoint(xrz::AdapterCB_ptr callback) {
  if (CORBA::is_nil(callback) || callback->_PR_getobj() == nullptr) return {};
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

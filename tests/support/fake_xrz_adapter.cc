/*
 * Plays an adapter that keeps what registers with it and lets the test call back. RegisterCallback
 * and ReleaseCallback append to lists that are never shortened, so a registration's index stays
 * valid, and wake the waiting test. SendUpdate and SendDisconnect look up the callback by that
 * index and call it without the lock.
 */
#include "support/fake_xrz_adapter.h"

namespace nim::test {

CORBA::Long FakeXrzAdapter::RegisterCallback(xrz::AdapterCB_ptr cb, const XRZData& types, const char* name) {
  std::lock_guard<std::mutex> hold(mutex_);
  Registration record;
  record.callback = xrz::AdapterCB::_duplicate(cb);
  for (CORBA::ULong i = 0; i < types.length(); ++i) record.types.emplace_back(types[i].in());
  record.name = name != nullptr ? name : "";
  // Ids start at 1 while CallbackOf takes an index from 0, so id 2 is registration 1.
  record.id = static_cast<CORBA::Long>(registrations_.size() + 1);
  registrations_.push_back(record);
  changed_.notify_all();
  // Refusal comes after recording, so refused attempts count in WaitForRegistrations. A nonzero
  // minor selects NO_RESOURCES, zero NO_PERMISSION.
  if (refuse_ && refuse_minor_ != 0) throw CORBA::NO_RESOURCES(refuse_minor_, CORBA::COMPLETED_NO);
  if (refuse_) throw CORBA::NO_PERMISSION(0, CORBA::COMPLETED_NO);
  return record.id;
}

void FakeXrzAdapter::ReleaseCallback(CORBA::Long id, CORBA::Boolean flag) {
  std::lock_guard<std::mutex> hold(mutex_);
  releases_.push_back(Release{id, flag != 0});
  changed_.notify_all();
}

void FakeXrzAdapter::RefuseRegistrations(bool refuse, uint32_t minor) {
  std::lock_guard<std::mutex> hold(mutex_);
  refuse_ = refuse;
  refuse_minor_ = minor;
}

std::vector<FakeXrzAdapter::Registration> FakeXrzAdapter::Registrations() {
  std::lock_guard<std::mutex> hold(mutex_);
  return registrations_;
}

std::vector<FakeXrzAdapter::Release> FakeXrzAdapter::Releases() {
  std::lock_guard<std::mutex> hold(mutex_);
  return releases_;
}

bool FakeXrzAdapter::WaitForRegistrations(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, timeout, [&] { return registrations_.size() >= count; });
}

bool FakeXrzAdapter::WaitForReleases(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, timeout, [&] { return releases_.size() >= count; });
}

xrz::AdapterCB_ptr FakeXrzAdapter::CallbackOf(size_t registration) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (registration >= registrations_.size()) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  // The caller owns this extra reference and must release it; the _var in SendUpdate does so.
  return xrz::AdapterCB::_duplicate(registrations_[registration].callback.in());
}

void FakeXrzAdapter::SendUpdate(size_t registration, const std::vector<std::string>& lines) {
  // CallbackOf has dropped mutex_ by now, so a callback that calls ReleaseCallback in turn does
  // not deadlock.
  xrz::AdapterCB_var callback = CallbackOf(registration);
  XRZData data;
  data.length(static_cast<CORBA::ULong>(lines.size()));
  for (size_t i = 0; i < lines.size(); ++i) data[static_cast<CORBA::ULong>(i)] = lines[i].c_str();
  callback->Update(data);
}

void FakeXrzAdapter::SendDisconnect(size_t registration) {
  xrz::AdapterCB_var callback = CallbackOf(registration);
  callback->disconnect();
}

}  // namespace nim::test

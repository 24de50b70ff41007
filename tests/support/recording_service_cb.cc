/*
 * Turns each callback into a ServiceCBCall and appends it to one list, so the order across the
 * three operations is kept. The ORB's calls write the list and the test reads it, both under
 * mutex_, with arrived_ waking the test.
 */
#include "support/recording_service_cb.h"

#include <utility>

#include "support/test_orb.h"

namespace nim::test {

void RecordingServiceCB::SetState(const char* dsmName, Nim::DSMState state) {
  Record({"SetState", dsmName, static_cast<long>(state)});
}

void RecordingServiceCB::SetSEState(const char* seName, CORBA::Boolean running) {
  Record({"SetSEState", seName, running ? 1L : 0L});
}

void RecordingServiceCB::RelayMessage(const char* message) { Record({"RelayMessage", message, 0}); }

void RecordingServiceCB::Record(ServiceCBCall call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(call));
  arrived_.notify_all();
}

std::vector<ServiceCBCall> RecordingServiceCB::Calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

bool RecordingServiceCB::WaitForCalls(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Tests the count before waiting, so calls that came earlier are enough; false means the time
  // ran out.
  return arrived_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
}

Nim::ServiceCB_ptr RecordingServiceCB::Activate() {
  // The id is kept because Deactivate needs it to name the object to the POA.
  id_ = RootPoa()->activate_object(this);
  active_ = true;
  CORBA::Object_var obj = RootPoa()->id_to_reference(id_.in());
  return Nim::ServiceCB::_narrow(obj);
}

void RecordingServiceCB::Deactivate() {
  // Makes a second call, or one without Activate, do nothing; the POA raises an exception for an
  // id that is not active.
  if (!active_) return;
  active_ = false;
  RootPoa()->deactivate_object(id_.in());
}

}  // namespace nim::test

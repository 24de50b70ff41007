/*
 * Stands in for a subscriber: the ORB calls the servant while the test sets its behaviour and
 * reads its record, all through members guarded by mutex_. A call is first counted in seen_, may
 * then raise, sleeps, and is recorded in calls_ last, so Attempts can be ahead of Calls. changed_
 * serves two waits, that of a held Update and that of WaitForCalls. The references at the end lead
 * to loopback ports where no servant answers.
 */
#include "support/recording_adapter_cb.h"

#include <stdexcept>
#include <thread>

#include "net/tcp.h"
#include "support/free_port.h"
#include "support/test_orb.h"

namespace nim::test {

namespace {

// Builds a reference without any contact with the port. A plain _narrow would ask the remote
// object for its type, which cannot work where nobody answers. The caller releases the result.
xrz::AdapterCB_ptr ReferenceAt(int port) {
  CORBA::Object_var object =
      TestOrb()->string_to_object(("corbaloc::127.0.0.1:" + std::to_string(port) + "/Subscriber").c_str());
  return xrz::AdapterCB::_unchecked_narrow(object);
}

}  // namespace

void RecordingAdapterCB::Update(const XRZData& data) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the fault checks, so a raising call uses up a number too: with RaiseAt(2),
    // the third call becomes the second recorded one. The count is not reset when a fault is set.
    ++seen_;
    // The callback's own exception: it ran, and raised.
    if (seen_ == raise_at_) throw CORBA::NO_RESOURCES(0, CORBA::COMPLETED_YES);
    if (seen_ == not_run_at_) throw CORBA::MARSHAL(0, CORBA::COMPLETED_NO);
    // An Update without lines has no first line to compare and is not refused.
    if (!refused_.empty() && data.length() > 0 && refused_ == data[0].in()) {
      throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
    }
    if (fail_from_ > 0 && seen_ >= fail_from_) {
      // The completion status tells the caller whether the callback ran: NO here, YES for the
      // exception below.
      if (unavailable_) throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
      throw CORBA::NO_RESOURCES(0, CORBA::COMPLETED_YES);
    }
    delay = delay_;
  }
  // Slept without the lock, so that other calls and the test's own methods can go on meanwhile.
  std::this_thread::sleep_for(delay);
  Call call;
  // The strings are copied because data belongs to the caller and may be gone after the return.
  for (CORBA::ULong i = 0; i < data.length(); ++i) call.lines.emplace_back(data[i].in());
  std::unique_lock<std::mutex> lock(mutex_);
  // The wait gives up mutex_, without which Hold(false) could not get in to end it. The time is
  // taken afterwards, so it includes both the delay and the hold.
  changed_.wait(lock, [this] { return !held_; });
  call.at = std::chrono::steady_clock::now();
  calls_.push_back(std::move(call));
  changed_.notify_all();
}

void RecordingAdapterCB::disconnect() {
  std::chrono::milliseconds delay;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++seen_;
    // Of the faults only fail_from_ counts here, and it raises NO_RESOURCES after UnavailableFrom
    // too. A disconnect still takes a number, so RaiseAt(2) raises nothing when the second call is
    // a disconnect.
    if (fail_from_ > 0 && seen_ >= fail_from_) throw CORBA::NO_RESOURCES();
    delay = delay_;
  }
  std::this_thread::sleep_for(delay);
  Call call;
  call.disconnect = true;
  call.at = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(call));
  changed_.notify_all();
}

void RecordingAdapterCB::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  delay_ = delay;
}

void RecordingAdapterCB::Hold(bool held) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_ = held;
  // Wakes the held Updates; they check held_ again, so a wake-up from Hold(true) changes nothing.
  changed_.notify_all();
}

void RecordingAdapterCB::FailFrom(int nth) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_from_ = nth;
}

void RecordingAdapterCB::RefuseChange(const std::string& first_line) {
  std::lock_guard<std::mutex> lock(mutex_);
  refused_ = first_line;
}

void RecordingAdapterCB::NotRunAt(int nth) {
  std::lock_guard<std::mutex> lock(mutex_);
  not_run_at_ = nth;
}

void RecordingAdapterCB::RaiseAt(int nth) {
  std::lock_guard<std::mutex> lock(mutex_);
  raise_at_ = nth;
}

void RecordingAdapterCB::UnavailableFrom(int nth) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_from_ = nth;
  unavailable_ = nth > 0;
}

std::vector<RecordingAdapterCB::Call> RecordingAdapterCB::Calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<std::vector<std::string>> RecordingAdapterCB::Updates() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::vector<std::string>> updates;
  for (const Call& call : calls_)
    if (!call.disconnect) updates.push_back(call.lines);
  return updates;
}

size_t RecordingAdapterCB::DisconnectCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t count = 0;
  for (const Call& call : calls_) count += call.disconnect ? 1 : 0;
  return count;
}

int RecordingAdapterCB::Attempts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

bool RecordingAdapterCB::WaitForCalls(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested before the first wait, so calls recorded earlier count and no wake-up
  // is missed.
  return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

xrz::AdapterCB_ptr RecordingAdapterCB::Activate() {
  PortableServer::ObjectId_var id = RootPoa()->activate_object(this);
  CORBA::Object_var object = RootPoa()->id_to_reference(id);
  return xrz::AdapterCB::_narrow(object);
}

// The port was free a moment ago, so a connection to it is refused.
xrz::AdapterCB_ptr UnreachableAdapterCB() { return ReferenceAt(FreeLoopbackPort()); }

DeafEndpoint::DeafEndpoint() {
  // Connections wait in the backlog, never accepted: the kernel takes what
  // its buffers hold and then the sender blocks.
  const net::ListenResult listening = net::ListenTcp(0, "127.0.0.1", 16);
  if (listening.fd < 0) throw std::runtime_error("cannot listen on loopback");
  listener_ = listening.fd;
  // Port 0 let the kernel choose; this is the port it gave.
  port_ = listening.local_port;
}

DeafEndpoint::~DeafEndpoint() {
  if (listener_ >= 0) net::CloseDescriptor(listener_);
}

xrz::AdapterCB_ptr DeafEndpoint::Reference() const { return ReferenceAt(port_); }

}  // namespace nim::test

/*
 * Both doubles work alike: an incoming call appends what it brought under mutex_ and notifies
 * arrived_, and the test waits on that or takes a copy. ActivateInTestOrb gives such a servant the
 * reference through which calls reach it.
 */
#include "support/monitor_doubles.h"

#include "support/test_orb.h"

namespace nim::test {

void RecordingListener::ReceiveMessages(const vizideru::msgList& batch) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A refused batch is counted but not recorded: after FailNext(2) the next two calls raise
  // TRANSIENT, failed_ grows by 2 and the third batch is kept.
  if (fail_next_ > 0) {
    --fail_next_;
    ++failed_;
    throw CORBA::TRANSIENT();
  }
  std::vector<std::string> lines;
  for (CORBA::ULong i = 0; i < batch.length(); ++i) lines.emplace_back(batch[i].in());
  batches_.push_back(std::move(lines));
  arrived_.notify_all();
}

std::vector<std::vector<std::string>> RecordingListener::Batches() {
  std::lock_guard<std::mutex> lock(mutex_);
  return batches_;
}

std::vector<std::string> RecordingListener::Lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& b : batches_) out.insert(out.end(), b.begin(), b.end());
  return out;
}

bool RecordingListener::WaitForLines(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested before the first wait, so earlier lines count too: batches of 2 and 3
  // lines meet a count of 5.
  return arrived_.wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (const auto& b : batches_) n += b.size();
    return n >= count;
  });
}

void RecordingListener::FailNext(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces what was left of an earlier count instead of adding to it.
  fail_next_ = count;
}

int RecordingListener::failed_deliveries() {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}

void RecordingMonitor::SendMessage(const char* line) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.emplace_back(line);
  arrived_.notify_all();
}

std::vector<std::string> RecordingMonitor::Lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

bool RecordingMonitor::WaitForLines(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return lines_.size() >= count; });
}

CORBA::Object_ptr ActivateInTestOrb(PortableServer::Servant servant) {
  PortableServer::POA_ptr poa = RootPoa();
  PortableServer::ObjectId_var id = poa->activate_object(servant);
  // The caller owns the returned reference and must release it.
  return poa->id_to_reference(id.in());
}

}  // namespace nim::test

#pragma once
// Test doubles of the monitor interfaces: a listener and a monitor that
// record what they receive.

#include <vizideru.hh>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace nim::test {

// Records every batch it receives; can be told to raise.
class RecordingListener : public POA_vizideru::listener {
 public:
  void ReceiveMessages(const vizideru::msgList& batch) override;

  std::vector<std::vector<std::string>> Batches();
  std::vector<std::string> Lines();
  // Waits until `count` lines in all have arrived.
  bool WaitForLines(size_t count, std::chrono::milliseconds timeout);
  // The next `count` deliveries raise TRANSIENT.
  void FailNext(int count);
  int failed_deliveries();

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::vector<std::string>> batches_;
  int fail_next_ = 0;
  int failed_ = 0;
};

// Records every line sent to it.
class RecordingMonitor : public POA_vizideru::monitor {
 public:
  void SendMessage(const char* line) override;
  CORBA::Short RegisterListener(vizideru::listener_ptr, CORBA::Short) override { return 0; }
  void UnregisterListener(CORBA::Short) override {}

  std::vector<std::string> Lines();
  bool WaitForLines(size_t count, std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> lines_;
};

// Activates a servant in the test ORB's root POA and answers its reference.
CORBA::Object_ptr ActivateInTestOrb(PortableServer::Servant servant);

}  // namespace nim::test

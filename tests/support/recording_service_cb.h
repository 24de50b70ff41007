#pragma once
// A console's callback in the test process: records every SetState,
// SetSEState and RelayMessage it hears, in order of arrival. The calls are
// oneway, so tests wait for them.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

// RefDat has members named major and minor, which glibc defines as macros.
#undef major
#undef minor
#include <admin.hh>

namespace nim::test {

struct ServiceCBCall {
  std::string operation;  // "SetState", "SetSEState" or "RelayMessage"
  std::string name;       // the DSM or sync engine name, or the message
  long value = 0;         // the DSMState, or running as 0/1
};

// calls_ is guarded by mutex_.
class RecordingServiceCB : public POA_Nim::ServiceCB {
 public:
  void SetState(const char* dsmName, Nim::DSMState state) override;
  void SetSEState(const char* seName, CORBA::Boolean running) override;
  void RelayMessage(const char* message) override;

  std::vector<ServiceCBCall> Calls();
  // Waits until at least `count` calls have arrived.
  bool WaitForCalls(size_t count, std::chrono::milliseconds timeout);
  // Activates the servant in the test ORB's root POA and answers its reference.
  Nim::ServiceCB_ptr Activate();
  // Deactivates it again (the reference then reaches nothing).
  void Deactivate();

 private:
  void Record(ServiceCBCall call);
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<ServiceCBCall> calls_;
  PortableServer::ObjectId_var id_;
  bool active_ = false;
};

}  // namespace nim::test

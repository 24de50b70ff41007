#pragma once
// A publishing subscriber's callback in the test process: records every
// Update and disconnect with the time it arrived, and can be made slow or
// told to raise. Also the references that stand for subscribers that cannot
// be reached or that stopped reading.

#include <xrz_adapter.hh>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace nim::test {

class RecordingAdapterCB : public POA_xrz::AdapterCB {
 public:
  struct Call {
    bool disconnect = false;
    std::vector<std::string> lines;
    std::chrono::steady_clock::time_point at;
  };

  void Update(const XRZData& data) override;
  void disconnect() override;

  // Each call sleeps this long before it is recorded.
  void SetDelay(std::chrono::milliseconds delay);
  // While held, each Update, once counted in Attempts, waits unrecorded
  // until the hold ends; Hold(false) ends it.
  void Hold(bool held);
  // The calls from the nth (counted from 1, over Update and disconnect) on
  // raise CORBA::NO_RESOURCES (completed YES: the callback ran), unrecorded;
  // 0 raises none.
  void FailFrom(int nth);
  // Only the nth Update raises CORBA::NO_RESOURCES, unrecorded.
  void RaiseAt(int nth);
  // Only the nth call raises CORBA::MARSHAL completed NO, as an ORB that
  // refuses a message does: the callback did not run.
  void NotRunAt(int nth);
  // Every Update of the change whose first line is this raises
  // CORBA::TRANSIENT completed NO; empty ends it.
  void RefuseChange(const std::string& first_line);
  // The same as FailFrom, but the Updates raise CORBA::TRANSIENT: what a caller sees of
  // a subscriber that cannot take calls; 0 ends it.
  void UnavailableFrom(int nth);

  std::vector<Call> Calls();
  std::vector<std::vector<std::string>> Updates();
  size_t DisconnectCount();
  // Calls that reached the servant, the raising ones included.
  int Attempts();
  // Waits until at least n calls are recorded; false on time-out.
  bool WaitForCalls(size_t n, std::chrono::milliseconds timeout);

  // A reference activated in the test ORB's root POA (the caller releases it).
  xrz::AdapterCB_ptr Activate();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  std::chrono::milliseconds delay_{0};
  bool held_ = false;
  int fail_from_ = 0;
  bool unavailable_ = false;
  int raise_at_ = 0;
  int not_run_at_ = 0;
  std::string refused_;
  int seen_ = 0;
};

// A callback reference to a loopback port nobody listens on.
xrz::AdapterCB_ptr UnreachableAdapterCB();

// A loopback endpoint that accepts connections and never reads from them,
// and a callback reference to it.
class DeafEndpoint {
 public:
  DeafEndpoint();
  ~DeafEndpoint();
  DeafEndpoint(const DeafEndpoint&) = delete;
  DeafEndpoint& operator=(const DeafEndpoint&) = delete;
  xrz::AdapterCB_ptr Reference() const;
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
};

}  // namespace nim::test

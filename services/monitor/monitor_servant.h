#pragma once
// The monitor: collects message lines from the servers and hands them, in
// batches, to the registered listener.

#include <vizideru.hh>

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "thread/worker_thread.h"

namespace nim::monitor {

// How the dispatcher batches and delivers; tests shorten the waits.
struct DispatchSettings {
  // A batch waits at most this long before it is sent.
  std::chrono::milliseconds wait{1000};
  // A line that finds this many lines waiting wakes the dispatcher at once.
  int threshold = 40;
  // Deliveries tried before a listener is dropped, and the pause between.
  int attempts = 3;
  std::chrono::milliseconds retry_pause{200};
  // Bound of one delivery, so that a hung listener cannot stall the monitor.
  unsigned long call_timeout_ms = 5000;
};

// One registered listener.
struct ListenerEntry {
  vizideru::listener_var listener;
  CORBA::Short id = 0;
};

// mutex_ guards batch_, listeners_, next_id_ and the dispatcher's stop
// request. Deliveries happen outside it, on the dispatcher thread, so that
// SendMessage never waits for a listener.
class MonitorServant : public POA_vizideru::monitor {
 public:
  explicit MonitorServant(DispatchSettings settings = {});
  // Stops the dispatcher; lines still in the batch are not sent.
  ~MonitorServant() override;

  void SendMessage(const char* line) override;
  // Each registration gets its own id and replaces the listener registered
  // before it: the monitor serves one listener at a time.
  CORBA::Short RegisterListener(vizideru::listener_ptr receiver, CORBA::Short option) override;
  // Removes the registration with this id; an id that is not (or no
  // longer) registered changes nothing.
  void UnregisterListener(CORBA::Short id) override;

  void AddMessage(const std::string& line);
  // Waits for the batch to fill or the wait to end; false once stopping.
  bool WaitForMessages();
  // Sends the waiting batch to every listener.
  void DispatchMessages();

 private:
  void DispatchThread();
  // Delivers with retries; false when every attempt failed.
  bool Deliver(vizideru::listener_ptr listener, const vizideru::msgList& batch);

  const DispatchSettings settings_;
  std::mutex mutex_;
  std::condition_variable batch_ready_;
  bool batch_full_ = false;
  std::vector<std::string> batch_;
  std::list<ListenerEntry> listeners_;
  CORBA::Short next_id_ = 1;
  // Its stop request ends the waits, under mutex_ and batch_ready_.
  nim::thread::WorkerThread dispatcher_{mutex_, batch_ready_};
};

}  // namespace nim::monitor

#pragma once
// Changes that could not be sent to a subscriber, kept in memory under the
// subscriber's name and bounded by the setting queueLimit, until a client
// registers again under that name; a servicing thread then redelivers them
// in order to the new callback.

#include <xrz_adapter.hh>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "publisher/publish_timings.h"
#include "thread/worker_thread.h"

namespace nim::pastrel {

using RenderedChange = std::vector<std::string>;

class PublishQueue;

// One redelivery pass: the name, its own reference to the new callback, and
// the registration it serves (a newer one under the same name ends it).
struct ServiceJob {
  std::string name;
  xrz::AdapterCB_var callback;
  uint64_t generation = 0;
  PublishQueue* queue = nullptr;
};

// lock_ guards pending_, generation_ and send_locks_. It is taken inside the
// adapter's lock and never before it. A pass holds the name's send lock
// around each send and its removal from the list, so that two passes of one
// name never send the same change; the send lock is taken before lock_.
class PublishQueue {
 public:
  explicit PublishQueue(PublishTimings timings = {});
  // Ends the passes at once (a send under way ends within its bound) and
  // joins their threads.
  virtual ~PublishQueue();
  PublishQueue(const PublishQueue&) = delete;
  PublishQueue& operator=(const PublishQueue&) = delete;

  // Appends the change to the name's list; false, dropping it, when the list
  // already holds more than queueLimit changes (compared unsigned, so
  // queueLimit + 1 may wait and a negative limit sets no bound).
  bool Enqueue(const std::string& name, const RenderedChange& change);
  bool AddEntry(const std::string& name);
  bool Remove(const std::string& name);
  std::vector<RenderedChange> GetPending(const std::string& name) const;

  // Starts a pass that redelivers the name's pending changes to the callback
  // after before_pass; a pass of an older registration under the name stops
  // before its next send.
  void Start(const std::string& name, xrz::AdapterCB_ptr callback);

  // Sends one change with the per-thread bound; rethrows what the send
  // raised. Update is oneway, so the subscriber is first asked whether it
  // exists (a two-way call under the same bound): a oneway written on the
  // connection of a subscriber that died would leave without error and be
  // lost, while the probe finds the connection broken (a fresh connection
  // to a dead subscriber is refused) and the change is kept for it.
  static void Send(xrz::AdapterCB_ptr callback, const RenderedChange& change, std::chrono::milliseconds bound);
  static void Send(xrz::AdapterCB_ptr callback, const XRZData& data, std::chrono::milliseconds bound);

  // Ends the passes (a send under way ends within its bound) and joins
  // their threads; later registrations start no pass. The process's exit
  // calls it so that no pass still uses the ORB while it goes down.
  void StopPasses() { threads_.StopAndJoin(); }

  // Servicing threads started and not yet joined.
  size_t ServicingThreads() { return threads_.Size(); }

 private:
  void ServiceThread(ServiceJob job);
  std::shared_ptr<std::mutex> SendLock(const std::string& name);

  const PublishTimings timings_;
  mutable std::recursive_mutex lock_;
  std::map<std::string, std::deque<RenderedChange>> pending_;
  std::map<std::string, uint64_t> generation_;
  std::map<std::string, std::shared_ptr<std::mutex>> send_locks_;
  // Declared last: destroyed first, so every pass has ended before the
  // lists go.
  thread::WorkerGroup threads_;
};

}  // namespace nim::pastrel

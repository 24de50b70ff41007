#pragma once
// The changes the router could not deliver, one queue per DSM name (names
// compared byte for byte), and their resend when the DSM attaches again.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "router/router_log.h"
#include "router/router_timing.h"
#include "sync_engine.hh"

namespace nim::lumbra {

// lock_ guards queues_, full_, next_seq_, next_generation_ and resends_;
// it is never held across a call to a DSM and the manager takes no other
// lock while holding it. Callers may hold the router's registration lock.
//
// A queue that exists, even empty, means the DSM is expected back. While a
// queue exists new changes for that DSM join its end, so they reach the DSM
// in the order they were published.
class QManager {
 public:
  // A change is appended only while the queue holds this many or fewer.
  static constexpr size_t kQueueLimit = 50;

  QManager(RouterLog& log, const RouterTimings& timings);
  ~QManager();
  // Stops the resends and waits for their threads; no new resend starts.
  void Stop();
  QManager(const QManager&) = delete;
  QManager& operator=(const QManager&) = delete;

  bool createQueue(const std::string& name);
  bool removeQueue(const std::string& name);
  // Appends a copy; false when the queue is full: the change is dropped,
  // which is logged with the DSM's name, and the DSM is marked as needing a
  // full synchronisation.
  bool enqueue(const std::string& name, const Nim::ChangeDescriptor& cd);
  // As enqueue; answers the queued copy's ticket for dropQueued, 0 when the
  // change was refused.
  uint64_t enqueueTracked(const std::string& name, const Nim::ChangeDescriptor& cd);
  enum class Dropped { kDropped, kWhileResending, kGone };
  // Removes the copy with the ticket. kWhileResending: a resend was sending
  // it at that moment, so the DSM may receive it again; kGone: it had been
  // resent (or the queue removed) already. The queue stays, even empty.
  Dropped dropQueued(const std::string& name, uint64_t ticket);
  // When a queue exists for the name: appends as enqueue does and answers
  // true. Without one: false, and the caller delivers the change itself.
  // One step, so that a resend finishing meanwhile cannot strand the change.
  bool joinQueue(const std::string& name, const Nim::ChangeDescriptor& cd);
  // True when the name's queue holds changes; an empty queue is removed.
  bool hasQueuedData(const std::string& name);
  // Whether a queue (empty or not) exists for the name.
  bool hasQueue(const std::string& name);
  std::vector<Nim::ChangeDescriptor> copyQueue(const std::string& name);
  // Resends the name's queue to the callback on a thread of its own, after
  // the resend delay; a later call for the same name supersedes it.
  void processQueue(const std::string& name, Nim::DSMCallback_ptr callback);
  // Names whose queue overflowed since they were last marked.
  bool needsFullSync(const std::string& name);

 private:
  struct Item {
    uint64_t seq;
    Nim::ChangeDescriptor cd;
  };
  struct Queue {
    std::deque<Item> items;
    uint64_t generation = 0;  // of the resend that owns the queue, 0: none
    uint64_t sending = 0;     // seq of the item a resend is sending, 0: none
  };
  struct Resend {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Appends under lock_ (held by the caller); the copy's ticket, 0 when
  // refused.
  uint64_t Append(Queue& queue, const std::string& name, const Nim::ChangeDescriptor& cd);
  void ResendThread(std::string name, Nim::DSMCallback_var callback, uint64_t generation);
  // Waits for the delay unless the manager stops first; false when it stops.
  bool Pause(std::chrono::milliseconds delay);
  void ReapFinished();

  RouterLog& log_;
  RouterTimings timings_;
  std::mutex lock_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::map<std::string, Queue> queues_;
  std::set<std::string> full_;
  uint64_t next_seq_ = 1;
  uint64_t next_generation_ = 1;
  std::vector<Resend> resends_;
};

}  // namespace nim::lumbra

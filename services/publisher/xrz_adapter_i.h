#pragma once
// The adapter object outside applications register with: it keeps one
// record per subscriber and hands each rendered change to every
// subscriber's own outbox. Delivery threads take the changes from the
// outboxes, filter them with the subscriber's rules (compiled once at
// registration) and send them with the oneway Update, or queue them for a
// subscriber that cannot be reached; the router's call only hands over.

#include <xrz_adapter.hh>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "publisher/publish_queue.h"
#include "publisher/publish_timings.h"
#include "publisher/subscriber_filter.h"
#include "thread/worker_thread.h"

namespace nim::pastrel {

// One rendered change, shared by the outboxes of all subscribers.
struct PublishedChange {
  std::vector<std::string> lines;
  XRZData data;
  std::string type;
  lumbra::AttributeMap variables;
};

struct SubscriberRecord {
  CORBA::Long id = 0;
  xrz::AdapterCB_var callback;
  std::vector<std::string> types;
  CompiledSubscription filter;
  std::string name;

  // Guarded by the adapter's lock.
  // Set while the subscriber's changes go to the queue: from a failed send
  // until it answers again and its waiting changes have been sent.
  bool queued = false;
  // Released or replaced: gets no further changes and no retries.
  bool removed = false;
  // In the ready list or held by a delivery thread: one thread at a time
  // serves a subscriber, so its changes leave in the order they came.
  bool scheduled = false;
  // A retry is due: its waiting changes are sent (after a probe when a send
  // failed before).
  bool retry_due = false;
  bool retry_set = false;
  bool probe_first = false;
  std::chrono::milliseconds backoff{0};
  std::deque<std::shared_ptr<const PublishedChange>> outbox;
  // The last direct send and its change: after a pause the subscriber's
  // endpoint is checked before the next one, and a send that fails soon
  // after it takes that change back too, as it may have gone into a
  // connection that had already died.
  std::chrono::steady_clock::time_point last_send;
  std::shared_ptr<const PublishedChange> last_sent;
};

// lock_ guards subscribers_, ready_, timers_, busy_ and every record's
// delivery fields; it is never held during a send, a probe or a rule
// evaluation. Lock order: lock_, then the queue's lock.
class XRZAdapter_i : public POA_xrz::XRZAdapter {
 public:
  // Delivery threads: a subscriber that stopped reading holds one of them
  // for one bounded send, the others go on serving.
  static constexpr int kDeliveryThreads = 8;
  // Changes one subscriber's outbox may hold before new ones are dropped
  // (with a message).
  static constexpr size_t kOutboxLimit = 10000;
  // A direct send after a pause this long is preceded by a check of the
  // subscriber's endpoint.
  static constexpr std::chrono::milliseconds kCheckAfterPause{1000};
  // Registrations whose rules are compiled at the same time; a further one
  // waits up to the send bound for its turn, then is refused (NO_RESOURCES).
  static constexpr int kConcurrentRegistrations = 4;

  explicit XRZAdapter_i(PublishTimings timings = {});
  ~XRZAdapter_i() override;

  // Refuses (BAD_PARAM, the reason on the standard error stream) type
  // entries larger than a registration may bring.
  CORBA::Long RegisterCallback(xrz::AdapterCB_ptr cb, const XRZData& types, const char* name) override;
  void ReleaseCallback(CORBA::Long id, CORBA::Boolean flag) override;

  // Hands one rendered change to every subscriber's outbox.
  void Publish(const std::vector<std::string>& lines);
  // Sends what the outboxes hold (within a bound), then disconnect to every
  // subscriber, removing those it reached.
  void Shutdown();
  // Ends the delivery threads; later changes are not delivered.
  void StopDelivery();
  // Waits until every outbox is empty and no delivery thread is busy; false
  // when the time ran out.
  bool Flush(std::chrono::milliseconds timeout);

  CORBA::Long NextId();
  void RemoveByName(const std::string& name);
  bool Accepts(const SubscriberRecord& record, const std::vector<std::string>& change) const;

  // A copy of the records' ids, names and flags, in list order.
  struct RecordView {
    CORBA::Long id;
    std::string name;
    bool queued;
  };
  std::vector<RecordView> Records();
  PublishQueue& Queue() { return queue_; }

 private:
  using RecordPtr = std::shared_ptr<SubscriberRecord>;

  CORBA::Long NextIdLocked() const;
  void RemoveByNameLocked(const std::string& name);
  void RemoveLocked(std::list<RecordPtr>::iterator it);
  void ScheduleLocked(const RecordPtr& record);
  void SetRetryLocked(const RecordPtr& record, std::chrono::milliseconds after);
  void DeliveryThread();
  void Serve(const RecordPtr& record, std::unique_lock<std::mutex>& held);
  void Deliver(const RecordPtr& record, const std::shared_ptr<const PublishedChange>& change,
               std::unique_lock<std::mutex>& held);
  void EnqueueFor(const RecordPtr& record, const std::vector<std::string>& lines, std::unique_lock<std::mutex>& held);
  void Retry(const RecordPtr& record, std::unique_lock<std::mutex>& held);

  const PublishTimings timings_;
  PublishQueue queue_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::list<RecordPtr> subscribers_;
  std::deque<RecordPtr> ready_;
  std::multimap<std::chrono::steady_clock::time_point, std::weak_ptr<SubscriberRecord>> timers_;
  int busy_ = 0;
  const SubscriberFilter filter_;
  // registration_lock_ guards compiling_.
  std::mutex registration_lock_;
  std::condition_variable registration_turn_;
  int compiling_ = 0;
  // Declared last: its threads are joined before anything they use goes.
  thread::WorkerGroup threads_{lock_, wake_};
};

}  // namespace nim::pastrel

#pragma once
// The adapter object outside applications register with: it keeps one
// record per subscriber, sends each rendered change to every subscriber
// whose filter accepts it with the oneway Update, and queues it for a
// subscriber that cannot be reached or already has changes waiting.

#include <xrz_adapter.hh>

#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "publisher/publish_queue.h"
#include "publisher/publish_timings.h"
#include "publisher/subscriber_filter.h"

namespace nim::pastrel {

struct SubscriberRecord {
  CORBA::Long id = 0;
  xrz::AdapterCB_var callback;
  std::vector<std::string> types;
  std::string name;
  // Set at the first change that goes to the queue, and never cleared: from
  // then on the subscriber is served only through the queue.
  bool queued = false;
};

// Lock order: lock_, then the queue's lock. lock_ guards subscribers_ and is
// held for a whole delivery pass; every send in it is bounded.
class XRZAdapter_i : public POA_xrz::XRZAdapter {
 public:
  explicit XRZAdapter_i(PublishTimings timings = {});
  ~XRZAdapter_i() override;

  CORBA::Long RegisterCallback(xrz::AdapterCB_ptr cb, const XRZData& types, const char* name) override;
  void ReleaseCallback(CORBA::Long id, CORBA::Boolean flag) override;

  // Delivers one rendered change to every subscriber.
  void Publish(const std::vector<std::string>& lines);
  // Sends disconnect to every subscriber and removes those it reached.
  void Shutdown();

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
  CORBA::Long NextIdLocked() const;
  void RemoveByNameLocked(const std::string& name);
  void EnqueueFor(SubscriberRecord& record, const std::vector<std::string>& lines);

  const PublishTimings timings_;
  PublishQueue queue_;
  std::mutex lock_;
  std::list<SubscriberRecord> subscribers_;
  const SubscriberFilter filter_;
};

}  // namespace nim::pastrel

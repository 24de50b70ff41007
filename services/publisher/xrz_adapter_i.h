#pragma once
// The adapter object outside applications register with: it keeps one
// record per subscriber and hands each rendered change to every
// subscriber's own outbox; the router's call only hands over. Delivery
// threads take the changes from the outboxes, filter them with the
// subscriber's rules (compiled once at registration) and send them with
// Update, one at a time and each confirmed by the subscriber before the
// next goes, so that a subscriber gets its changes in the order published
// and a change is never lost unsent: a change the subscriber did not answer
// for waits in its pending list, from which it is sent again once the
// subscriber answers, or it is counted and reported as dropped. A change it
// answered with an exception counts as delivered with an error. What was
// accepted is kept in a journal until each subscriber is done with it.

#include <xrz_adapter.hh>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "publisher/accepted_journal.h"
#include "publisher/confirmed_update.h"
#include "publisher/publish_queue.h"
#include "publisher/publish_timings.h"
#include "publisher/registration_ids.h"
#include "publisher/subscriber_filter.h"
#include "thread/worker_thread.h"

namespace nim::pastrel {

// One rendered change, shared by the outboxes of all subscribers; its
// strings are held once, in the form they are sent in.
struct PublishedChange {
  XRZData data;
  // The bytes it holds, as counted against the outboxes' bounds.
  size_t bytes = 0;
  // Its number in the journal of accepted changes; 0: not kept there.
  uint64_t seq = 0;
  std::string type;
  std::string lowered_type;
  // Its values by name, for subscribers' rules; empty when no subscriber
  // taking it has a rule for its type.
  lumbra::AttributeMap variables;
  // Its lines as the pending lists hold them, made once for all the names
  // it waits for; guarded by the adapter's lock.
  mutable SharedChange waiting;
  // The outboxes holding it; guarded by the adapter's lock.
  mutable size_t outboxes = 0;
};

struct SubscriberRecord {
  SubscriberRecord() = default;
  SubscriberRecord(const SubscriberRecord&) = delete;
  SubscriberRecord& operator=(const SubscriberRecord&) = delete;

  CORBA::Long id = 0;
  xrz::AdapterCB_var callback;
  std::vector<std::string> types;
  CompiledSubscription filter;
  std::string name;
  // The address its callback reference names ("host:port"); subscribers
  // there share one probe.
  std::string endpoint;
  // The connection it registered on, and that connection's host: its
  // bounds are counted there, as a peer cannot choose them.
  std::string peer;
  std::string host;
  // The size of its type entries, which its compiled rules grow with.
  size_t text_size = 0;

  // Guarded by the adapter's lock.
  // How its changes go: directly from the outbox; through its pending list
  // while it gives no answer (its new changes join that list); or, once it
  // answers again or registered under a name with changes waiting, from the
  // pending list first while newer ones wait in the outbox.
  enum class Route { kDirect, kStopped, kCatchingUp };
  Route route = Route::kDirect;
  // Released or replaced: nothing more is sent to it, and a wait for its
  // callback, which reads this without the lock, ends.
  std::atomic<bool> removed{false};
  // In the ready list or held by a delivery thread: one thread at a time
  // serves a subscriber.
  bool scheduled = false;
  bool retry_due = false;
  // A timer is set for it, due at retry_at; an earlier one replaces it.
  bool retry_set = false;
  std::chrono::steady_clock::time_point retry_at;
  // A delivery to it is under way.
  bool in_flight = false;
  std::chrono::milliseconds backoff{0};
  std::deque<std::shared_ptr<const PublishedChange>> outbox;
  // The bytes of the changes in its outbox.
  size_t outbox_bytes = 0;
  // Changes dropped since the last report, and why; whether the drops
  // told last go on.
  uint64_t dropped = 0;
  bool dropping = false;
  std::string drop_reason;
  std::chrono::steady_clock::time_point drops_reported;
  // Changes its callback answered with an exception: delivered, with an
  // error, and not sent again; those not yet told, the last of them, and
  // when they were last told.
  uint64_t raised = 0;
  uint64_t raised_untold = 0;
  std::string raised_last;
  std::chrono::steady_clock::time_point raised_told;
  // Failed tries of its first waiting change (the front of its pending
  // list, or of its outbox while its process answers), since when they
  // fail, and until when it is not served: a process that answers but
  // whose callback did not take the change is given time.
  int front_failures = 0;
  std::chrono::steady_clock::time_point failing_since;
  std::chrono::steady_clock::time_point paused_until;
  // Its last delivery was answered: it is served among the subscribers
  // that answer, apart from those not known to. And how it is counted
  // while a delivery thread serves it.
  bool answers = false;
  bool served_answering = false;

  bool Queued() const { return route != Route::kDirect; }
};

// lock_ guards subscribers_, ids_, journal_, endpoints_, calls_, ready_,
// timers_, busy_, idle_threads_, closing_, exit_began_, notes_ and every record's
// delivery fields; it is never held during a send, a probe or a rule
// evaluation. Lock order: lock_, then the queue's lock.
class XRZAdapter_i : public POA_xrz::XRZAdapter {
 public:
  // Delivery threads are started as subscribers have work, up to this many:
  // a subscriber that does not answer holds one for a bounded wait, and the
  // others are served by the rest.
  static constexpr size_t kMaxDeliveryThreads = 256;
  // Changes, and bytes of changes, one subscriber's outbox may hold before
  // new ones are dropped (and counted).
  static constexpr size_t kOutboxLimit = 10000;
  static constexpr size_t kOutboxBytes = 64 * 1024 * 1024;
  // The bytes all outboxes hold together. Past it a change is dropped for
  // a subscriber whose outbox holds more than an even share of it, so a
  // subscriber that keeps up still gets its changes.
  static constexpr size_t kOutboxBytesInAll = 512 * 1024 * 1024;
  // Registrations, and the bytes of type entries they bring (a single one
  // may bring 1 MiB; compiled rules cost many times their text), held at a
  // time by one connection, by one host and by all peers together; a
  // further one is refused (NO_RESOURCES).
  static constexpr size_t kRegistrationsPerPeer = 64;
  static constexpr size_t kRegistrationTextPerPeer = 4 * 1024 * 1024;
  static constexpr size_t kRegistrationsPerHost = 2048;
  static constexpr size_t kRegistrationTextPerHost = 32 * 1024 * 1024;
  static constexpr size_t kRegistrations = 4096;
  static constexpr size_t kRegistrationText = 64 * 1024 * 1024;
  // Disconnects sent at the same time at the exit.
  static constexpr size_t kParallelDisconnects = 64;
  // Calls Pastrel may have under way to one subscriber process at once
  // while it answers: each delivery thread waits for one change and may
  // probe the process meanwhile, and the exit sends its disconnects. The
  // ORB may open as many connections to one process, so that a probe never
  // waits behind that process's own calls. A call given up on (its process
  // stopped answering, or its registration went) holds its connection until
  // it ends too: a process that goes on after such calls may wait for its
  // next probe until enough of them have ended, which delays its changes
  // and loses none.
  static constexpr size_t kCallsToOneProcess = 2 * kMaxDeliveryThreads + kParallelDisconnects;
  // The longest name a registration may bring; a longer one is refused
  // (BAD_PARAM).
  static constexpr size_t kNameBytes = 1024;
  // Subscribers of one connection, and of one host, served at the same time:
  // silent subscribers hold their delivery threads up to the answer bound,
  // and never all of them. A host's bound leaves threads for other hosts,
  // and is well above one connection's, so that a live subscriber beside
  // many silent processes of its own host is still served.
  // Subscribers not known to answer (new ones, and those whose last
  // delivery got no answer) are counted apart from those that answered:
  // silent ones never take the places of live ones.
  static constexpr int kServedPerPeer = 8;
  static constexpr int kServedPerHost = 192;
  // Registrations whose rules are compiled at the same time; a further one
  // waits up to the send bound for its turn, then is refused (NO_RESOURCES).
  static constexpr int kConcurrentRegistrations = 4;
  // Tries of one waiting change that fail while its subscriber's process
  // answers, after which it is dropped (and counted); a change first in its
  // outbox is dropped only once it has also failed for the longest retry
  // interval.
  static constexpr int kTriesOfOneChange = 3;

  // Registration ids come from `ids`, loaded by the caller.
  explicit XRZAdapter_i(PublishTimings timings = {}, RegistrationIds ids = {});
  ~XRZAdapter_i() override;

  // Keeps accepted changes in the journal from now on, and puts what an
  // earlier run left there in the pending lists of its names, as far as
  // the bounds of what may wait allow; false with the reason when the
  // journal cannot be read or written. Called before the adapter serves.
  bool OpenJournal(std::unique_ptr<AcceptedJournal> journal, std::string* error);

  // Refuses (BAD_PARAM, the reason on the standard error stream) a name or
  // type entries larger than a registration may bring, and (NO_RESOURCES)
  // a registration beyond its process's bound.

  CORBA::Long RegisterCallback(xrz::AdapterCB_ptr cb, const XRZData& types, const char* name) override;
  // Once it returns with the flag false, nothing more is sent to the
  // subscriber; a change already under way may still arrive.
  void ReleaseCallback(CORBA::Long id, CORBA::Boolean flag) override;

  // Hands one rendered change to the outbox of every subscriber of its type.
  // False, with the reason, when the change could not be kept in the
  // journal or the exit has begun: it is then handed to nobody, and the
  // router is to keep it.
  bool Publish(const std::vector<std::string>& lines, std::string* failure = nullptr);
  // Sends what the outboxes hold (within one send bound), stops delivery,
  // then sends disconnect to every subscriber, all at once, each within the
  // send bound; removes those it reached. A call still under way is left
  // running, for EndCalls.
  void Shutdown();
  // The last step of the exit: waits for the calls still under way until
  // the exit's bound has passed since Shutdown began; one answered by then
  // counts as its change delivered, the connections of the others are cut
  // (their changes stay kept, and go again after the restart).
  void EndCalls();
  // When Shutdown began; the clock's epoch before.
  std::chrono::steady_clock::time_point ExitBegan();
  // Ends the delivery threads; later changes are not delivered.
  void StopDelivery();
  // Waits until every outbox is empty and no delivery thread is busy; false
  // when the time ran out.
  bool Flush(std::chrono::milliseconds timeout);

  // The id the next registration gets: ids only grow within a run.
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
  using ChangePtr = std::shared_ptr<const PublishedChange>;

  // The calls under way for one subscriber name, across its registrations:
  // delivery threads waiting for one, and a call whose wait was given up
  // while it may still run (its process stopped answering, or its
  // registration was replaced or released), with its change's number.
  // Nothing is sent under the name while either is there; a call given up
  // on that ends answered counts as its change delivered.
  struct CallsUnderWay {
    int waited = 0;
    CORBA::Request_ptr unanswered = CORBA::Request::_nil();
    uint64_t unanswered_seq = 0;
  };

  // What the adapter knows of one subscriber process.
  struct EndpointState {
    // Its last delivery or probe got no answer.
    bool silent = false;
    // And no connection could be made to its address: its process ended.
    // Only such a subscriber's registration gives way to another; one whose
    // process is there but stopped or slow keeps it.
    bool gone = false;
    bool probing = false;
    std::chrono::steady_clock::time_point probed;
  };

  CORBA::Long NextIdLocked() const { return ids_.Peek(); }
  void RemoveByNameLocked(const std::string& name, const RecordPtr& successor);
  void RemoveLocked(std::list<RecordPtr>::iterator it);
  // Drops what is known of a process that no subscriber has any more,
  // unless it is being probed.
  void ForgetEndpointLocked(const std::string& endpoint);
  void ScheduleLocked(const RecordPtr& record);
  void SetRetryLocked(const RecordPtr& record, std::chrono::milliseconds after);
  // Starts a delivery thread when `waiting` items outnumber the idle ones.
  void MoreThreadsLocked(size_t waiting);
  void DeliveryThread();
  // Why a registration would exceed a bound, or empty; the bound's code
  // (registration_refusal.h) in *code.
  std::string RefusalLocked(const SubscriberRecord& record, uint32_t* code) const;
  // Refuses (NO_RESOURCES with the reason's code, the reason on the
  // standard error stream, the lock released) a registration that would
  // exceed a bound, once registrations whose process has ended have made
  // what room they can.
  void RefuseOverBoundsLocked(const SubscriberRecord& record, std::unique_lock<std::mutex>& held);
  // Whether a delivery thread may serve the record now, within the bounds
  // of its connection and host; counts it in when so.
  bool BeginServingLocked(const RecordPtr& record);
  // Counts the record out, and readies the records of its connection or
  // host that waited for a turn.
  void EndServingLocked(const RecordPtr& record);
  // The front of the record's outbox, taken out.
  std::shared_ptr<const PublishedChange> TakeFrontLocked(const RecordPtr& record);
  void PutFrontLocked(const RecordPtr& record, const std::shared_ptr<const PublishedChange>& change);
  // Counts the change into, and out of, the bytes all outboxes hold: once
  // however many hold it.
  void EnteredOutboxLocked(const std::shared_ptr<const PublishedChange>& change);
  void LeftOutboxLocked(const std::shared_ptr<const PublishedChange>& change);
  void ClearOutboxLocked(const RecordPtr& record);
  void Serve(const RecordPtr& record, std::unique_lock<std::mutex>& held);
  void Deliver(const RecordPtr& record, const ChangePtr& change, std::unique_lock<std::mutex>& held);
  // How a subscriber took one change.
  enum class Outcome {
    // Its callback returned (however long it ran while its process
    // answered).
    kTaken,
    // Its callback ran and raised: delivered, with an error, counted and
    // logged; the next change goes on.
    kRaised,
    // Its ORB answered that the request did not run (a system exception
    // completed NO), or its callback raised TRANSIENT (or another "no
    // answer" exception) while its process answers a probe: a failed
    // delivery; the change waits and is tried again.
    kNotRun,
    // No answer (its process ended, refused the connection or stopped): the
    // subscriber is taken as stopped and the change waits.
    kNoAnswer,
  };
  // The one send of a change to a subscriber, direct or from its pending
  // list: with the lock released and the record marked in flight meanwhile.
  // `failure` describes what went wrong.
  Outcome Attempt(const RecordPtr& record, const XRZData& data, uint64_t seq, std::string* failure,
                  std::unique_lock<std::mutex>& held);
  // Counts and logs a change the subscriber answered with an exception.
  void RaisedLocked(const RecordPtr& record, const XRZData& data, const std::string& failure);
  void ReportRaisedLocked(const RecordPtr& record);
  bool Wanted(const SubscriberRecord& record, const PublishedChange& change) const;
  // The record's rules on the change.
  bool RulesAccept(const SubscriberRecord& record, const PublishedChange& change) const;
  // Appends the change to the name's pending list; a full list drops it,
  // counted with the reason `full`.
  void EnqueueFor(const RecordPtr& record, const std::shared_ptr<const PublishedChange>& change,
                  const char* full = "its pending list was full");
  void StoppedLocked(const RecordPtr& record, const std::string& why);
  // A change its subscriber's process did not take though the process
  // answers: it stays first in the outbox and is tried again after the
  // back-off, so that the changes behind it keep their order and place.
  void KeepFirstLocked(const RecordPtr& record, const ChangePtr& change, const std::string& failure);
  // Whether a change of `bytes` may be added to what waits for the record
  // (its outbox and the pending list of its name) within the bounds of one
  // subscriber and of all; the reason when not.
  std::string OverBoundsLocked(const SubscriberRecord& record, size_t bytes) const;
  void CountDropLocked(const RecordPtr& record, const std::string& reason);
  // Drops a change given up on after repeated failures: counted and named
  // at once in a "Dropped" line of its own.
  void DropGivenUpLocked(const RecordPtr& record, const XRZData& data, const std::string& reason);
  void ReportDropsLocked(const RecordPtr& record);
  void Retry(const RecordPtr& record, std::unique_lock<std::mutex>& held);
  bool ProbeEndpoint(const RecordPtr& record, std::unique_lock<std::mutex>& held);
  // Waits until `until` for the calls given up on while they may still
  // run; one answered by then counts as its change delivered.
  void SettleCalls(std::chrono::steady_clock::time_point until);
  void WriteNotes(std::unique_lock<std::mutex>& held);

  const PublishTimings timings_;
  PublishQueue queue_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::list<RecordPtr> subscribers_;
  RegistrationIds ids_;
  std::unique_ptr<AcceptedJournal> journal_ = std::make_unique<AcceptedJournal>();
  // The journal refused the last change: told once, and again when it
  // takes changes again.
  bool journal_failing_ = false;
  std::map<std::string, EndpointState> endpoints_;
  std::map<std::string, CallsUnderWay> calls_;
  std::deque<RecordPtr> ready_;
  // Records ready but waiting for a turn within their connection's or
  // host's bound, and how many of each are being served.
  std::deque<RecordPtr> parked_;
  std::map<std::string, int> serving_peers_;
  std::map<std::string, int> serving_hosts_;
  // The bytes all outboxes hold, each change counted once.
  size_t outbox_bytes_ = 0;
  // Delivery threads running; one that idles long enough ends.
  size_t live_threads_ = 0;
  std::multimap<std::chrono::steady_clock::time_point, std::weak_ptr<SubscriberRecord>> timers_;
  int busy_ = 0;
  size_t idle_threads_ = 0;
  // Set by the exit: nothing more is handed over or sent.
  bool closing_ = false;
  // When the exit began; its bound counts from then.
  std::chrono::steady_clock::time_point exit_began_;
  // Messages made under the lock, written once it is released.
  std::vector<std::string> notes_;
  const SubscriberFilter filter_;
  // registration_lock_ guards compiling_.
  std::mutex registration_lock_;
  std::condition_variable registration_turn_;
  int compiling_ = 0;
  // Declared last: their threads are joined before anything they use goes.
  thread::WorkerGroup threads_{lock_, wake_};
  // The senders of the exit's disconnects.
  thread::WorkerGroup closers_;
};

}  // namespace nim::pastrel

#pragma once
// The changes the router could not deliver, one queue per DSM name (names
// compared byte for byte), and their resend to the DSM.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "files/record_log.h"
#include "router/journal.h"
#include "router/router_log.h"
#include "router/router_timing.h"
#include "sync_engine.hh"
#include "thread/worker_thread.h"

namespace nim::lumbra {

// "<type> <first value>" of a change (its key, for the usual layout), to
// name its object in a message.
std::string ChangeObject(const Nim::ChangeDescriptor& cd);
// The error line of a change a DSM refused ("Error result from DSM while
// publishing: change N (object) for NAME: reason"), whether it was offered
// at once or resent from its queue.
std::string RefusedChangeLine(const Nim::ChangeDescriptor& cd, const std::string& name, const std::string& reason);
// The names its object goes by: ChangeObject, and for a change that gives
// that first attribute a new value, the same with the value it replaces
// (its oldValue), so that a renumber is of one object with the changes
// made under either number.
std::vector<std::string> ChangeObjectNames(const Nim::ChangeDescriptor& cd);
// Whether two changes are of one object (they share a name).
bool SameObject(const Nim::ChangeDescriptor& a, const Nim::ChangeDescriptor& b);

// lock_ guards queues_, full_, next_seq_ and next_generation_, and the
// resends' stop request is set under it; it is never held across a call to
// a DSM. While holding it the
// manager takes only the journal's lock. Callers may hold the router's
// registration lock.
//
// A queue that exists, even empty, means the DSM is expected back. While a
// queue exists new changes for that DSM join its end, and a resend owns
// the queue and drains it to the DSM, oldest first, trying again after a
// pause that doubles up to a bound while the DSM does not answer. So a DSM
// that answers again gets every change, in the order they were published.
// When the DSM refuses the head change (DSMFailure), the changes behind it
// that name other objects are offered, passing over up to
// kRefusedProbesMax more it refuses (and the later changes of their
// objects): a DSM whose device works takes the good ones (its host then has
// the evidence to answer the refused ones as ones to set aside), one in
// trouble refuses them all and they wait in order.
class QManager {
 public:
  QManager(RouterLog& log, const RouterTimings& timings);
  ~QManager();
  // Stops the resends and waits for their threads; no new resend starts.
  void Stop();
  QManager(const QManager&) = delete;
  QManager& operator=(const QManager&) = delete;

  // Records every change of the queues in the journal from now on. The
  // journal outlives the manager.
  void SetJournal(Journal* journal);
  // Puts back the queues and marks of a journal (before any other use).
  void Restore(const JournalImage& image);
  // The file in which the names marked for a full synchronisation are kept
  // for the administration side ("[FullSync]", one "name=refused" each);
  // written whenever a mark changes.
  void SetFullSyncFile(std::string path);

  bool createQueue(const std::string& name);
  bool removeQueue(const std::string& name);
  // Removes the queue of a DSM that left without asking for its changes to
  // be kept: what it held is marked for a full synchronisation (counted
  // like refused changes, for the type of each), with a line naming the DSM
  // and how many changes went. Answers that number.
  uint64_t dropQueue(const std::string& name);
  // Makes sure a queue exists and that no resend drains it: the DSM asked
  // for its changes to wait until it attaches again.
  void holdQueue(const std::string& name);
  // The file in which changes set aside are kept (journal records of kind
  // "S", appended and synced, secret values scrambled, at most
  // timings.setAsideBytesLimit bytes); without one none is kept.
  // Beside it kSetAsideListFile lists them for the operator, per DSM.
  void SetSetAsideFile(std::string path);
  static constexpr const char* kSetAsideListFile = "SetAside.ini";
  // Sets aside a change a DSM cannot apply: logged at error level with its
  // transaction id, the DSM and the reason, and kept in the set-aside file;
  // unless the DSM's queue holds a newer change of its object (one behind
  // `queuedSeq`, the change's own place in the queue, 0 when it has none):
  // then it is not kept, with a line naming both, as an older change is
  // never sent after a newer one. Answers whether the change is settled:
  // kept, or rightly not kept for that newer change. False when it cannot
  // be kept (the file at its bound, a write that failed, no file), logged
  // at error level naming it: the caller keeps it queued for its DSM, at
  // its place, offered again like a change the DSM cannot apply now.
  bool SetAside(const std::string& name, const Nim::ChangeDescriptor& cd, const std::string& reason,
                uint64_t queuedSeq = 0);
  // A change goes to the DSM (sent, or queued for it): what was set aside
  // of its object (ChangeObject) for that DSM is older and leaves the
  // set-aside file, with a line naming it and this change, so that a
  // resend can never bring it back over this one.
  void Routed(const std::string& name, const Nim::ChangeDescriptor& cd);
  // The operator asks for a DSM's changes set aside to be sent again by
  // writing its name on a line of this file beside the list.
  static constexpr const char* kSetAsideResendFile = "SetAside.resend";
  // The names on the resend file's lines, in order (none when it cannot be
  // read, logged).
  std::vector<std::string> ResendRequests();
  // Whether changes set aside for the DSM of this name are kept.
  bool HasSetAside(const std::string& name);
  // Serves the request `request` (a line of the resend file) for the DSM
  // `name`: its changes set aside join its queue, in their order, and leave
  // the file; the line leaves the resend file once every one of them joined
  // the queue (at once when none is kept). One its queue holds already (an
  // offer whose file was not rewritten before the engine was killed, kept
  // by the journal) is not offered twice: it leaves the file, with a line.
  // Answers how many joined.
  size_t OfferSetAsideAgain(const std::string& name, const std::string& request);

  // Appends a copy; false when the queue is full (it holds timings.queueLimit
  // changes, or the change would take it past timings.queueBytesLimit bytes
  // or all queues past timings.queuesBytesLimit): the change is refused,
  // which is logged with the DSM's name and the number refused, and the DSM
  // is marked as needing a full synchronisation.
  bool enqueue(const std::string& name, const Nim::ChangeDescriptor& cd);
  // As enqueue; answers the queued copy's ticket for dropQueued and
  // settleQueued, 0 when the change was refused. With callPending the copy
  // is not resent until settleQueued says the first call did not apply it.
  uint64_t enqueueTracked(const std::string& name, const Nim::ChangeDescriptor& cd, bool callPending = false);
  enum class Dropped { kDropped, kWhileResending, kGone };
  // Removes the copy with the ticket. kWhileResending: a resend was sending
  // it at that moment, so the DSM may receive it again; kGone: it had been
  // resent (or the queue removed) already. The queue stays, even empty.
  Dropped dropQueued(const std::string& name, uint64_t ticket);
  // The first call of a copy queued with callPending ended without an
  // answer (or with one that leaves the change to be offered again): the
  // copy may now be resent. False when the copy is no longer queued.
  bool settleQueued(const std::string& name, uint64_t ticket);
  // When a queue exists for the name: appends as enqueue does (kJoined, or
  // kRefused when the full queue refused it). Without one: kNoQueue, and the
  // caller delivers the change itself. One step, so that a resend finishing
  // meanwhile cannot strand the change.
  enum class Joined { kNoQueue, kJoined, kRefused };
  Joined joinQueue(const std::string& name, const Nim::ChangeDescriptor& cd);
  // True when the name's queue holds changes; an empty queue is removed.
  bool hasQueuedData(const std::string& name);
  // Whether a queue (empty or not) exists for the name.
  bool hasQueue(const std::string& name);
  std::vector<Nim::ChangeDescriptor> copyQueue(const std::string& name);
  // Resends the name's queue to the callback on a thread of its own, after
  // the resend delay; a later call for the same name supersedes it.
  void processQueue(const std::string& name, Nim::DSMCallback_ptr callback);
  // Starts a resend to the callback when the name's queue exists and no
  // resend owns it; the first try comes after the shortest retry pause.
  void ensureResend(const std::string& name, Nim::DSMCallback_ptr callback);

  // Marks for a full synchronisation: set by an overflow (for the type of
  // each change refused), cleared type by type when a full synchronisation
  // brings the DSM changes of that type (fullSyncBrought).
  bool needsFullSync(const std::string& name);
  // Changes refused for the name since it was marked; 0 when unmarked.
  uint64_t refusedCount(const std::string& name);
  std::map<std::string, uint64_t> fullSyncMarks();
  // Bytes (ChangeBytes) held by the name's queue, and by all queues.
  size_t queuedBytes(const std::string& name);
  size_t queuedBytes();
  // True when a mark was cleared.
  bool clearFullSync(const std::string& name);
  // Counts refusals: a full synchronisation that began at a value of this
  // brings every change of its type refused before it.
  uint64_t refusalSerial();
  // A full synchronisation (`what`, for the log) that began at refusal
  // serial `since` has brought the DSM every object of `type`: the type's
  // mark goes unless a change of it was refused since; the DSM's mark goes
  // with its last type. True when the DSM's mark was cleared.
  bool fullSyncBrought(const std::string& name, const std::string& type, uint64_t since, const std::string& what);
  // The types a restored mark stands for (the journal keeps no types): the
  // DSM's subscriptions, "*" (any type) when it has none.
  void SetMarkedTypes(const std::string& name, const std::vector<std::string>& types);

 private:
  struct Item {
    uint64_t seq = 0;
    // Shared with the journal's image: a queued change is held once.
    JournalImage::SharedChange cd;
    bool callPending = false;
    size_t bytes = 0;
    std::chrono::system_clock::time_point queued;
  };
  struct Queue {
    std::deque<Item> items;
    size_t bytes = 0;
    uint64_t generation = 0;  // of the resend that owns the queue, 0: none
    // seq of the item a resend is sending, 0: none. A resend that superseded
    // another waits until this is 0, so that one change is never out twice.
    uint64_t sending = 0;
  };
  // Appends under lock_ (held by the caller); the copy's ticket, 0 when
  // refused.
  uint64_t Append(Queue& queue, const std::string& name, const Nim::ChangeDescriptor& cd, bool callPending);
  // Whether the DSM's queue holds the change (its transaction and lines).
  bool Holds(const std::string& name, const Nim::ChangeDescriptor& cd);
  // Removes the queue; caller holds lock_.
  void EraseQueue(std::map<std::string, Queue>::iterator it);
  // Marks the DSM for a full synchronisation of the change's type, one
  // more change counted; answers the DSM's count. Caller holds lock_ and
  // writes the file.
  uint64_t MarkForFullSync(const std::string& name, const Nim::ChangeDescriptor& cd);
  // Takes the item out of its queue's counts (the caller removes it);
  // caller holds lock_.
  void Uncount(Queue& queue, const Item& item);
  // What a resend logs while the head change waits: how many wait behind it
  // and since when; caller holds lock_.
  std::string Waiting(const std::string& name);
  void StartResend(std::unique_lock<std::mutex>& hold, const std::string& name, Nim::DSMCallback_ptr callback,
                   std::chrono::milliseconds firstPause, bool announce);
  enum class Pick { kItem, kEmpty, kNone, kStop };
  // The refusals a resend passes over behind a refused head before it
  // takes the DSM for one that refuses every change (a DSM host remembers
  // more failed changes than these and the head).
  static constexpr size_t kRefusedProbesMax = 4;
  // The next change a resend offers, marked as being sent: the head
  // (probeAfter 0), waiting while a call of it is out; or, while the head
  // with seq probeAfter failed, the first change behind it that names
  // neither the head's object nor one in passedOver (kNone: there is none,
  // or the head changed). kEmpty: the queue was empty and is gone; kStop:
  // the resend is over.
  Pick PickNext(const std::string& name, uint64_t generation, uint64_t probeAfter,
                const std::set<std::string>& passedOver, Item* item);
  // The offer of the change with this seq ended; `sent`: it leaves the queue.
  void Settle(const std::string& name, uint64_t seq, bool sent);
  // Offers one change: empty when the DSM took it (`setAside` then holds
  // its reason when it says it can never take it), else what failed;
  // `refused`: the DSM answered with DSMFailure.
  std::string Offer(const std::string& name, const Nim::DSMCallback_var& callback, const Item& item, std::string* setAside,
                    bool* refused);
  // announce: a resend started by an attach ends with NotifySEState(run).
  void ResendThread(std::string name, Nim::DSMCallback_var callback, uint64_t generation,
                    std::chrono::milliseconds firstPause, bool announce);
  // Caller holds lock_.
  void WriteFullSyncFile();
  // The rest run with set_aside_lock_ held. Opens the set-aside file and
  // reads its changes into set_aside_ (damage told and kept aside).
  void OpenSetAside();
  // Replaces the file's records with these; false with the reason.
  bool RewriteSetAside(const std::vector<journal_format::SetAsideEntry>& entries, std::string* error);
  void WriteSetAsideList();
  // Counts the entries per DSM and object, for Routed.
  void IndexSetAside();
  std::string ResendFile() const;
  // The names on the resend file's lines; false (logged) when it cannot be
  // read.
  bool ReadResendRequests(std::vector<std::string>* names);
  // The line leaves the resend file.
  void UseUpResendRequest(const std::string& request);

  RouterLog& log_;
  RouterTimings timings_;
  Journal* journal_ = nullptr;
  std::string full_sync_file_;
  // Guards the set-aside file and its list; taken before lock_.
  std::mutex set_aside_lock_;
  std::string set_aside_file_;
  std::string set_aside_list_;
  // The file's changes, in its order, as it holds them; null when it cannot
  // be used.
  std::unique_ptr<files::RecordLog> set_aside_log_;
  std::vector<journal_format::SetAsideEntry> set_aside_;
  // Why the resend file could not be read last, empty when it could.
  std::string resend_error_;
  // The requests were told that the set-aside file cannot be used.
  bool told_unusable_ = false;
  // DSMs whose full queue refused changes set aside offered again.
  std::set<std::string> waiting_for_room_;
  // (DSM name, object) -> changes of it in the set-aside file; guarded by
  // set_aside_lock_.
  std::map<std::pair<std::string, std::string>, size_t> set_aside_objects_;
  size_t total_bytes_ = 0;
  std::mutex lock_;
  // Signalled on stop and when a pending first call settles.
  std::condition_variable wake_;
  std::map<std::string, Queue> queues_;
  std::map<std::string, uint64_t> full_;
  // DSM name -> type -> refusal serial of its last refused change.
  std::map<std::string, std::map<std::string, uint64_t>> full_types_;
  uint64_t refusal_serial_ = 0;
  uint64_t next_seq_ = 1;
  uint64_t next_generation_ = 1;
  // One thread per resend; declared last, so it is stopped and joined
  // before anything a resend uses goes.
  nim::thread::WorkerGroup resends_{lock_, wake_};
};

}  // namespace nim::lumbra

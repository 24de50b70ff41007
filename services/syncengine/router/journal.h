#pragma once
// What the router has accepted and not yet delivered, kept in a file so
// that it survives a stop or a kill of the sync engine: the changes Notify
// answered with a transaction id and the pump has not dispatched yet, the
// resend queues, the registered DSMs (name and subscriptions, so that
// changes restored for them wait in their queues until they attach again)
// and the marks of DSMs that need a full synchronisation.
//
// The file is a record log (files/record_log.h), each record appended and
// applied to an image of the state in memory; when the image holds no
// change any more and the file has grown, it is rewritten as a snapshot of
// the image. The format is described in the README (section on the sync
// engine).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "files/record_log.h"
#include "router/dsm_registration.h"
#include "router/handover_memory.h"
#include "router/router_log.h"
#include "sync_engine.hh"

namespace nim::lumbra {

struct JournalImage {
  struct Registration {
    std::string name;
    std::vector<SubscriptionEntry> subscriptions;
  };
  struct Request {
    std::string sourceName;  // empty: the sender was not attached
    Nim::ChangeDescriptor cd;
    // A call asking a master to validate it went out: the master may hold
    // it, and its next try says so.
    bool triedMaster = false;
  };
  // A queued change is held once: the resend queue and the image share it.
  using SharedChange = std::shared_ptr<const Nim::ChangeDescriptor>;
  struct Item {
    uint64_t seq = 0;
    SharedChange cd;
  };
  // In registration order, oldest first; one per name.
  std::vector<Registration> registrations;
  // Accepted and not yet dispatched, by journal id (the order of Notify).
  std::map<uint64_t, Request> requests;
  // One per DSM name; a queue may exist without changes.
  std::map<std::string, std::deque<Item>> queues;
  // DSM name -> number of changes its full queue refused.
  std::map<std::string, uint64_t> fullSync;
  // The handover ids of the changes accepted lately, by source name: kept
  // across a restart so that a source handing a change over again after
  // the engine restarted does not have it routed twice.
  HandoverMemory handovers;
  // Highest journal id of a request, and highest queue sequence, ever seen.
  uint64_t lastRequestId = 0;
  uint64_t lastSeq = 0;

  bool Drained() const;
};

// lock_ guards everything below it; it is taken after every other lock of
// the router and nothing is called out while it is held. Every record is
// written to the file before its call returns; Accepted also waits until
// the file is synchronised with the disk, sharing one fsync among the
// callers that arrive while another fsync runs. A rewrite of the file
// builds, writes and syncs its snapshot without lock_ (the caller that
// triggered it waits, the others append to the old file meanwhile), then
// takes lock_ again to add what was appended since and put the file in
// place.
class Journal {
 public:
  struct Options {
    // Rewrite the file once it holds no change and is at least this big...
    size_t compactWhenDrained = 64 * 1024;
    // ...and in any case once it is this big and at least twice the size of
    // its last snapshot (so that an image larger than this, such as long
    // resend queues, is not rewritten at every record).
    size_t compactAlways = 16 * 1024 * 1024;
  };

  // Reads the file (a missing one is an empty journal) and rewrites it as a
  // snapshot of what it read. Records that cannot be read or applied are
  // reported and skipped, and the file as it was is kept aside first. Null,
  // with the reason in *error, when the file cannot be read, kept aside or
  // written.
  static std::unique_ptr<Journal> Open(const std::string& path, RouterLog& log, std::string* error);
  static std::unique_ptr<Journal> Open(const std::string& path, RouterLog& log, std::string* error,
                                       const Options& options);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // What the file held when it was opened, until ReleaseRestored: its
  // queued changes are shared with the image, not copied.
  const JournalImage& Restored() const { return restored_; }
  // Frees what Restored held, once the router has taken it over.
  void ReleaseRestored() { restored_ = JournalImage(); }
  const std::string& path() const { return path_; }

  // A change Notify accepted; answers its journal id once it is on disk.
  // Throws std::runtime_error, keeping nothing of it, when it cannot be
  // written.
  uint64_t Accepted(const std::string& sourceName, const Nim::ChangeDescriptor& cd);
  void Dispatched(uint64_t id);
  // A call to a master about the change went out.
  void TriedMaster(uint64_t id);
  void Queued(const std::string& name, uint64_t seq, JournalImage::SharedChange cd);
  void Queued(const std::string& name, uint64_t seq, const Nim::ChangeDescriptor& cd);
  void Unqueued(uint64_t seq);
  void QueueCreated(const std::string& name);
  void QueueRemoved(const std::string& name);
  // refused 0 clears the mark.
  void FullSyncMarked(const std::string& name, uint64_t refused);
  void Registered(const std::string& name, const std::vector<SubscriptionEntry>& subscriptions);
  void Unregistered(const std::string& name);

  // Counters, for tests and the benchmark.
  uint64_t Syncs();
  uint64_t Compactions();
  size_t FileSize();

 private:
  Journal(std::string path, RouterLog& log, const Options& options);
  bool Load(std::string* error);
  // Writes one record; caller holds lock_. False, reported, when it cannot:
  // the log cuts the file back to its last whole record, and the next
  // snapshot is due.
  bool Write(char kind, const std::string& payload);
  // Applies one record to the image, unless applied, and writes it; caller
  // holds lock_. Answers the position after it.
  uint64_t Append(char kind, const std::string& payload, bool applied = false);
  // Rewrites the file when it is due; called with `hold` locked, which it
  // releases while it writes and syncs the snapshot.
  void MaybeCompact(std::unique_lock<std::mutex>& hold);
  // Writes the image as a new file and puts it in place (the log's
  // rewrite). With `hold`, the snapshot is written and synced without the
  // lock, and the records appended meanwhile are added to it before it
  // replaces the file.
  bool WriteSnapshot(std::string* error, std::unique_lock<std::mutex>* hold = nullptr);
  void WaitDurable(std::unique_lock<std::mutex>& hold, uint64_t upTo);

  const std::string path_;
  RouterLog& log_;
  const Options options_;
  JournalImage restored_;
  std::mutex lock_;
  std::condition_variable synced_cv_;
  JournalImage image_;
  std::map<uint64_t, std::string> item_owner_;  // queue seq -> DSM name
  std::unique_ptr<files::RecordLog> file_;
  uint64_t written_ = 0;  // bytes appended over the journal's life
  uint64_t durable_ = 0;  // bytes known to be on disk
  size_t snapshot_size_ = 0;  // of the last snapshot written
  bool syncing_ = false;
  // A snapshot is written without the lock.
  bool compacting_ = false;
  // A sync failed: appends are not known to be on disk until a snapshot
  // is written.
  bool broken_ = false;
  // The image holds what the file does not: a snapshot is due.
  bool lost_ = false;
  uint64_t syncs_ = 0;
  uint64_t compactions_ = 0;
};

// The journal's record layout, shared with its tests.
namespace journal_format {
// Record kinds.
constexpr char kAccepted = 'A';
constexpr char kDispatched = 'D';
constexpr char kQueued = 'Q';
constexpr char kUnqueued = 'U';
constexpr char kQueueCreated = 'C';
constexpr char kQueueRemoved = 'X';
constexpr char kFullSync = 'F';
constexpr char kRegistered = 'R';
constexpr char kUnregistered = 'N';
constexpr char kHandover = 'H';
constexpr char kTriedMaster = 'M';

// A change set aside for a DSM: kept in a file of its own, one record each.
constexpr char kSetAside = 'S';

// The record of a change set aside: when (UTC text), the DSM's name, the
// reason, then the change as in the journal.
std::string SetAsideRecord(const std::string& when, const std::string& name, const std::string& reason,
                           const Nim::ChangeDescriptor& cd);
// One record of a set-aside file.
struct SetAsideEntry {
  std::string when;
  std::string name;
  std::string reason;
  Nim::ChangeDescriptor cd;
  std::string record;  // as the file holds it
};
// Reads the records of a set-aside file in order. False when the text
// holds something else after them (a torn or damaged record): `entries`
// then holds those before it and `*end` where it starts.
bool ReadSetAsideRecords(const std::string& text, std::vector<SetAsideEntry>* entries, size_t* end);
// The memory a queued change takes, roughly: its texts and their overheads.
size_t ChangeBytes(const Nim::ChangeDescriptor& cd);
}  // namespace journal_format

}  // namespace nim::lumbra

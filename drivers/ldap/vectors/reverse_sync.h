#pragma once
// Reverse synchronisation: while another store sends a full synchronisation
// of one type into the directory, the naming value of every object written
// is recorded under "type@sourceid"; when the synchronisation ends properly
// a clean-up thread, bound to the directory on its own, deletes (with their
// subordinates) the entries of the type's container that were not recorded,
// and reports totals.
//
// A clean-up runs only for a record that saw the beginning of its
// synchronisation in this object's life: after a reload in the middle of a
// synchronisation the record is partial, and deleting on its strength
// would remove entries the source still holds. Entries written (NoteWrite)
// or recorded for the key after the end are never deleted by that end's
// clean-up: each candidate is checked and deleted under map_mutex_, and the
// driver notes a write before it makes it.
//
// Threads: the driver's command execution calls the setters, NoteWrite and
// OnSyncEnd under the driver lock; clean-up threads run beside it and are
// owned here and joined at destruction. map_mutex_ guards sets_, running_
// and what the running clean-ups were told after their end; threads_mutex_
// guards threads_.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "net/reachability.h"
#include "thread/worker_thread.h"

namespace nim::protocol {
class CWinConfigEx;
}  // namespace nim::protocol

namespace nim::ldap {

class ReverseSync {
 public:
  // Phases the command execution derives from the object's marker.
  enum Phase : int { kBegin = 0, kInProgress = 1, kEnd = 2, kMovedOn = 3, kNoObjects = 4 };

  // The clean-up threads' directory settings ([Connection]).
  struct Settings {
    std::string server;
    int port = 389;
    std::string user;
    std::string password;
    bool use_ssl = false;
    std::string certificate;
    nim::net::ReachabilityOptions reachability;
    int timeout_ms = 30000;
    // [Connection] RSAllowEmptySource: a source that reports no objects of
    // the type may have the type's container removed.
    bool allow_empty_source = false;
  };
  static Settings ReadSettings(nim::protocol::CWinConfigEx& config);

  ReverseSync() = default;
  ~ReverseSync();
  ReverseSync(const ReverseSync&) = delete;
  ReverseSync& operator=(const ReverseSync&) = delete;

  void SetSourceId(const std::string& id) { source_id_ = id; }
  void SetTypeName(const std::string& type) { type_name_ = type; }
  void SetContainerDN(const std::string& dn) { container_dn_ = dn; }
  // "attribute=value" of the current object.
  void SetNamingValue(const std::string& value) { naming_value_ = value; }
  void SetPhase(int phase) { phase_ = phase; }

  // Records the current object by phase and, at a proper end, starts the
  // clean-up; false only when the phase asked for a clean-up that could not
  // be started.
  bool OnSyncEnd(nim::protocol::CWinConfigEx& config);

  // Tells the running clean-ups that dn is about to be written, so that
  // none deletes it or an entry above it. Called before the write.
  void NoteWrite(const std::string& dn);

  // Waits for every running clean-up (tests, shutdown).
  void WaitForCleanups();
  // The recorded set of a key, normalised (tests).
  std::set<std::string> Recorded(const std::string& key) const;
  // Called by each clean-up after it has bound and before it lists the
  // container (tests hold a clean-up there).
  void SetBeforeListing(std::function<void()> hook) { before_listing_ = std::move(hook); }
  // Time-out for a clean-up's final access to the map.
  void SetMapTimeout(std::chrono::milliseconds timeout) { map_timeout_ = timeout; }

  // "attribute=value" in the form recorded and compared: attribute type and
  // value in lower case, the value unescaped; empty when not of that form.
  static std::string NormaliseNamingValue(const std::string& naming_value);

 private:
  // What a running clean-up learns after its end: DNs written (normalised)
  // and naming values recorded for its key. Guarded by map_mutex_.
  struct AfterEnd {
    std::string key;
    std::set<std::string> written;
    std::set<std::string> recorded;
  };
  struct Job {
    std::string key;
    std::string container_dn;
    std::string naming_attribute;
    std::set<std::string> recorded;
    uint64_t generation = 0;
    bool no_objects = false;
    Settings settings;
    std::shared_ptr<AfterEnd> after_end;
  };
  std::string Key() const { return type_name_ + "@" + source_id_; }
  bool StartCleanup(Job job);
  void Run(const Job& job);
  // Whether dn was written after the job's end, or holds an entry that was;
  // map_mutex_ held.
  static bool WrittenAfterEnd(const AfterEnd& after_end, const std::string& dn);
  // Registers the job's after-end record; map_mutex_ held.
  void TrackAfterEnd(Job& job);
  void UntrackAfterEnd(const std::shared_ptr<AfterEnd>& after_end);

  std::string source_id_;
  std::string type_name_;
  std::string container_dn_;
  std::string naming_value_;
  int phase_ = -1;
  std::chrono::milliseconds map_timeout_{6000000};
  std::function<void()> before_listing_;

  // A key's recorded values; a new synchronisation of the key starts a new
  // generation, so a clean-up that ends late leaves the new record alone.
  struct Record {
    std::set<std::string> values;
    uint64_t generation = 0;
    // Whether this synchronisation's first object came to this object.
    bool began = false;
  };
  // Adds value to the key's record, creating it; map_mutex_ held.
  Record& RecordValue(const std::string& key, const std::string& value);

  mutable std::timed_mutex map_mutex_;
  std::map<std::string, Record> sets_;
  std::vector<std::shared_ptr<AfterEnd>> running_;
  uint64_t next_generation_ = 1;
  std::mutex threads_mutex_;
  // A kit thread per clean-up: a clean-up runs to its end, and the threads
  // are joined only when the owner waits for them all.
  std::vector<std::unique_ptr<nim::thread::WorkerThread>> threads_;
};

}  // namespace nim::ldap

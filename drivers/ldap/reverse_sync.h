#pragma once
// Reverse synchronisation: while another store sends a full synchronisation
// of one type into the directory, the naming value of every object written
// is recorded under "type@sourceid"; when the synchronisation ends properly
// a clean-up thread, bound to the directory on its own, deletes (with their
// subordinates) the entries of the type's container that were not recorded,
// and reports totals.
//
// Threads: the driver's command execution calls the setters and OnSyncEnd
// under the driver lock; clean-up threads run beside it and are owned here
// and joined at destruction. map_mutex_ guards sets_; threads_mutex_ guards
// threads_.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/reachability.h"

class CWinConfigEx;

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
  static Settings ReadSettings(CWinConfigEx& config);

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
  bool OnSyncEnd(CWinConfigEx& config);

  // Waits for every running clean-up (tests, shutdown).
  void WaitForCleanups();
  // The recorded set of a key, normalised (tests).
  std::set<std::string> Recorded(const std::string& key) const;
  // Time-out for a clean-up's final access to the map.
  void SetMapTimeout(std::chrono::milliseconds timeout) { map_timeout_ = timeout; }

  // "attribute=value" in the form recorded and compared: attribute type and
  // value in lower case, the value unescaped; empty when not of that form.
  static std::string NormaliseNamingValue(const std::string& naming_value);

 private:
  struct Job {
    std::string key;
    std::string container_dn;
    std::string naming_attribute;
    std::set<std::string> recorded;
    uint64_t generation = 0;
    bool no_objects = false;
    Settings settings;
  };
  std::string Key() const { return type_name_ + "@" + source_id_; }
  bool StartCleanup(Job job);
  void Run(const Job& job);

  std::string source_id_;
  std::string type_name_;
  std::string container_dn_;
  std::string naming_value_;
  int phase_ = -1;
  std::chrono::milliseconds map_timeout_{6000000};

  // A key's recorded values; a new synchronisation of the key starts a new
  // generation, so a clean-up that ends late leaves the new record alone.
  struct Record {
    std::set<std::string> values;
    uint64_t generation = 0;
  };
  // Adds value to the key's record, creating it; map_mutex_ held.
  Record& RecordValue(const std::string& key, const std::string& value);

  mutable std::timed_mutex map_mutex_;
  std::map<std::string, Record> sets_;
  uint64_t next_generation_ = 1;
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
};

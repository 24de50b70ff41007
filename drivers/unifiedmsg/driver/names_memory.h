#pragma once
// The names the driver reports for subscribers renamed on the messaging
// system: a rename there is not carried, so the driver goes on reporting
// such an entry under the name the other stores know. Kept in a record log
// (platform/files/record_log) beside the poller's sequence file, so that a
// new process of the host (after a crash or a stop) reports the entry under
// that name still, instead of handing the directory a second person.
//
// One record per change, payload "entryUUID<TAB>name" (an empty name
// forgets the entry), appended and synced as each is made. Once the file
// has grown past 1 MiB and twice what it holds, it is written anew with
// what it holds, so its size stays bounded by what it remembers. Records
// that cannot be read are reported, the file as it was kept aside by the
// log. A write that fails is reported; the entry is then remembered in
// this process only.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "files/record_log.h"

namespace nim::um {

class NamesMemory {
 public:
  using Reporter = std::function<void(const std::string&)>;
  NamesMemory() = default;
  // A memory of other texts by entry: its record kind, what its lines call
  // a text, and whether each record is synced as it is made (unsynced ones
  // outlive the process, not the machine: for a text whose loss costs only
  // caution).
  NamesMemory(char kind, std::string what, bool sync) : kind_(kind), what_(std::move(what)), sync_(sync) {}
  ~NamesMemory();
  NamesMemory(const NamesMemory&) = delete;
  NamesMemory& operator=(const NamesMemory&) = delete;

  // Loads the file (a missing one is empty) and keeps it for appending;
  // false when it cannot be read or written (the memory then lives in the
  // process only). What goes wrong is told to report.
  bool Open(const std::string& path, Reporter report);
  std::optional<std::string> Find(const std::string& id) const;
  // Remembers the name reported for the entry; an empty name forgets it.
  void Put(const std::string& id, const std::string& name);

 private:
  // Writes the file anew with what it holds, once it has grown large.
  void CompactLocked();

  // Guards everything below.
  mutable std::mutex lock_;
  std::unique_ptr<nim::files::RecordLog> log_;
  // The file's size past which it is written anew.
  uint64_t compact_at_ = 0;
  Reporter report_;
  std::map<std::string, std::string> names_;
  const char kind_ = 'N';
  const std::string what_ = "the name";
  const bool sync_ = true;
};

}  // namespace nim::um

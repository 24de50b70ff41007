#pragma once
// What Pastrel accepted from the router and has not yet finished with, per
// subscriber name, kept in a record log so that it survives a crash of
// Pastrel: a later run hands it to a subscriber that registers again under
// its name. A change is written once, with the short keys of the names it
// is for (a name is written once, with its key); each name's end
// (confirmed, answered with an error, refused by its rules, dropped and
// counted) is written after it. Writes go to the system at once (one write
// a record), so a killed process loses nothing; they are not forced to the
// disk one by one, so a crash of the machine may lose the last of them.
//
// The file is compacted, off the lock that publishing waits on, once what
// a compaction would free (the file less what its snapshot keeps: the
// outstanding changes' records, what was finished of them, and the names
// they use) is at least what it keeps and at least kCompactFloor. The
// snapshot copies the outstanding changes' records from the file, so its
// cost is in proportion to what it frees; nothing of the changes is held in
// memory for it, and a file from which nothing can be freed is never
// rewritten.

#include <xrz_adapter.hh>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "files/record_log.h"

namespace nim::pastrel {

using RenderedChange = std::vector<std::string>;

// lock_ guards everything below it; it is taken inside the adapter's lock
// and held only for an append or the ends of a compaction.
class AcceptedJournal {
 public:
  // The file's name in the data folder.
  static constexpr const char* kFileName = "Pastrel.accepted";
  static constexpr uint64_t kCompactFloor = 1024 * 1024;

  // Without a file: nothing is kept, Accept answers 0 and reports nothing.
  AcceptedJournal() = default;
  explicit AcceptedJournal(std::string path, uint64_t compact_floor = kCompactFloor)
      : path_(std::move(path)), compact_floor_(compact_floor) {}
  ~AcceptedJournal();
  AcceptedJournal(const AcceptedJournal&) = delete;
  AcceptedJournal& operator=(const AcceptedJournal&) = delete;

  struct Outstanding {
    uint64_t seq;
    // Shared by the names it waits for.
    std::shared_ptr<const RenderedChange> change;
  };
  // Reads what an earlier run left outstanding, per name in the order
  // accepted, and opens the file for this run; a file of the earlier
  // format is read and rewritten in this one. What could not be read is
  // told in `notes` (and the damaged file kept aside). False with the
  // reason when the file cannot be read or written.
  bool Open(std::map<std::string, std::vector<Outstanding>>* outstanding, std::vector<std::string>* notes,
            std::string* error);
  bool IsOpen() const { return log_ != nullptr; }

  // Writes the change for the names; its number. 0 when no file is kept,
  // or when the write failed: the change is then not kept, and *error says
  // why.
  uint64_t Accept(const std::vector<std::string>& names, const XRZData& change, std::string* error);
  // The name is finished with the change; again or unknown: nothing. A
  // failed write is told in *error (the change may then come again after a
  // restart).
  void Finish(const std::string& name, uint64_t seq, std::string* error = nullptr);

  // For tests and the benchmark.
  uint64_t FileSize();
  uint64_t Compactions();
  // The bytes compactions have written.
  uint64_t CompactedBytes();
  // Waits until no compaction is due or under way; false when one still
  // is once `bound` has passed.
  bool WaitForCompaction(std::chrono::milliseconds bound = std::chrono::minutes(2));

 private:
  struct Entry {
    // Its record in the file: copied as it is by a compaction.
    uint64_t offset = 0;
    uint64_t size = 0;
    // The keys of its record, and those not yet finished.
    std::vector<uint32_t> keys;
    std::vector<uint32_t> remaining;
    // The bytes of its "finished" records in the file.
    uint64_t finished_bytes = 0;
  };
  uint32_t KeyLocked(const std::string& name, std::string* records);
  bool CompactionDueLocked() const;
  void CompactionThread();
  void Compact(std::unique_lock<std::mutex>& held);

  std::string path_;
  uint64_t compact_floor_ = kCompactFloor;
  std::mutex lock_;
  std::condition_variable wake_;
  std::unique_ptr<files::RecordLog> log_;
  uint64_t next_ = 1;
  uint32_t next_key_ = 1;
  std::map<std::string, uint32_t> keys_;
  std::map<uint32_t, std::string> names_;
  // Keys whose name the file holds.
  std::map<uint32_t, bool> in_file_;
  std::map<uint64_t, Entry> entries_;
  // The bytes a compaction would keep: the outstanding changes' records,
  // their "finished" records and the names in the file.
  uint64_t kept_bytes_ = 0;
  uint64_t compacted_bytes_ = 0;
  // A compaction found nothing to free: none again until the file grows.
  uint64_t compacted_at_size_ = 0;
  bool compacting_ = false;
  bool stopping_ = false;
  uint64_t compactions_ = 0;
  std::thread compactor_;
};

}  // namespace nim::pastrel

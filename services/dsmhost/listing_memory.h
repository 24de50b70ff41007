#pragma once
// What the host last passed on to the router of each object of a device
// that cannot list its changes since a time stamp (a driver whose
// capability "IncrementalListing" is "0"): a digest of the object per key,
// kept in "<DSMID>.passed" beside the local sync store. Such a device's
// incremental synchronisation is a full listing; with this memory it
// passes on only the objects that are new or changed since, and a removal
// of each one passed on before that the listing no longer holds.
//
// The file is a log of one line per object the router took, appended and
// flushed as each is taken, and rewritten whole (atomically) when it has
// grown to twice what it holds. A process killed at any moment leaves at
// worst its last line torn: that object counts as not passed on and goes
// again, never lost.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace nim::dsmhost {

// One object as the memory sees it.
struct ObjectImage {
  std::string type;    // the top node's name
  std::string key;     // its key lines ("type.attribute=value"), joined by '\n'; empty: it names no key
  std::string digest;  // of its attribute lines, synchronisation and operation markers left out
  bool removed = false;
};

struct ListingMemoryLimits {
  // What the remembered keys and digests may hold in all; past it new
  // objects are not remembered and go again at each catch-up.
  size_t max_bytes = 32u << 20;
  // A key longer than this is not remembered.
  size_t max_key_bytes = 1024;
};

// lock_ guards everything: the host's pump threads record what the router
// took while the synchronisation thread asks and the servant opens.
class ListingMemory {
 public:
  explicit ListingMemory(ListingMemoryLimits limits = {}) : limits_(limits) {}
  ~ListingMemory();
  ListingMemory(const ListingMemory&) = delete;
  ListingMemory& operator=(const ListingMemory&) = delete;

  // Loads the file (a missing one is an empty memory, a first run) and keeps
  // it open for appending; false, remembering nothing, when it cannot be
  // read or written. An empty path closes the memory.
  bool Open(const std::string& path);
  void Close();
  bool IsOpen() const;
  // Type name -> the attributes that name one of its objects (the type
  // section's "Keys" or "Key"); types without any are never remembered.
  void SetObjectKeys(std::map<std::string, std::vector<std::string>> keys);

  ObjectImage Describe(const std::vector<std::string>& lines) const;
  // The router took the object: its digest is remembered, or its key
  // forgotten when it is a removal.
  void Passed(const std::vector<std::string>& lines);

  // Starts a listing; its objects are then named to Listed.
  void BeginListing();
  // Notes the listed object's key and answers whether it is as it was last
  // passed on.
  bool Listed(const ObjectImage& image);
  // A removal (its lines, `first` giving the SYNC_BEGIN marker to the first)
  // of each object of these types ("*": all) passed on before the listing
  // began that the listing did not name. `known`, when given, receives how
  // many objects of those types were passed on before the listing began.
  std::vector<std::vector<std::string>> Vanished(const std::vector<std::string>& types, bool first,
                                                 size_t* known = nullptr);

  size_t Size() const;

 private:
  struct Entry {
    std::string digest;
    uint64_t stamp = 0;        // when it was last passed on
    uint64_t listed_in = 0;    // the last listing that named it
  };

  bool LoadLocked(const std::string& text);
  bool RewriteLocked();
  void AppendLocked(const std::string& line);
  // A write failed: the file goes, so that the next run remembers nothing
  // rather than something stale.
  void FailLocked(const char* what);
  std::vector<std::string> KeyNamesLocked(const std::string& type) const;
  static size_t EntryBytes(const std::string& key, const Entry& entry);

  const ListingMemoryLimits limits_;
  mutable std::mutex lock_;
  std::string path_;
  int fd_ = -1;
  std::map<std::string, std::vector<std::string>> object_keys_;
  std::unordered_map<std::string, Entry> entries_;
  size_t live_bytes_ = 0;
  long long file_bytes_ = 0;
  uint64_t stamp_ = 0;
  uint64_t listing_ = 0;
  uint64_t listing_start_stamp_ = 0;
  bool full_warned_ = false;
};

}  // namespace nim::dsmhost

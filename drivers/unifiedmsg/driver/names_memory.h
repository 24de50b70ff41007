#pragma once
// The names the driver reports for subscribers renamed on the messaging
// system: a rename there is not carried, so the driver goes on reporting
// such an entry under the name the other stores know. Kept in a file beside
// the poller's sequence file, so that a new process of the host (after a
// crash or a stop) reports the entry under that name still, instead of
// handing the directory a second person.
//
// The file is a log of one line per change, "entryUUID<TAB>name<TAB>check"
// (an empty name forgets the entry), appended and synced as each is made,
// and written anew (atomically) with what it holds once past 1 MiB.
// A torn or damaged line ends what is read: it and what follows are cut
// and reported. A write that fails is cut back and reported; the entry is
// then remembered in this process only.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace nim::um {

class NamesMemory {
 public:
  using Reporter = std::function<void(const std::string&)>;
  NamesMemory() = default;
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
  void AppendLocked(const std::string& id, const std::string& name);
  // Writes the file anew with what it holds, once it has grown large.
  void RewriteLocked();

  mutable std::mutex lock_;
  std::string path_;
  int fd_ = -1;
  long long size_ = 0;  // the file's whole lines, in bytes
  Reporter report_;
  std::map<std::string, std::string> names_;
};

}  // namespace nim::um

/*
 * Holds texts by entry id in a map and mirrors every change of it to a record log. Open replays
 * the log into the map; Put changes the map first, then appends, and has the log rewritten once it
 * passes a size mark. Without a usable log the map alone goes on serving Find and Put. One plain
 * mutex is held through file work and reports alike, so a reporter must not call back into the
 * same object.
 */
#include "driver/names_memory.h"

#include <algorithm>

namespace nim::um {
namespace {

// A file grown past this many bytes (and twice what it holds) is written anew.
constexpr uint64_t kCompactBytes = 1 << 20;

}  // namespace

NamesMemory::~NamesMemory() = default;

bool NamesMemory::Open(const std::string& path, Reporter report) {
  std::lock_guard<std::mutex> hold(lock_);
  report_ = std::move(report);
  names_.clear();
  nim::files::RecordLogReport opened;
  std::string error;
  log_ = nim::files::RecordLog::Open(
      path,
      [&](nim::files::LogRecord&& record) {
        // Later records win: "id, A", "id, B" and then "id, empty" leave no entry. Records of
        // another kind are skipped, so the next rewrite drops them.
        if (record.kind != kind_) return;
        const size_t tab = record.payload.find('\t');
        if (tab == std::string::npos || tab == 0) return;
        // The first tab parts the two, so a name may hold tabs but an id may not, which is why Put
        // turns such ids away.
        const std::string id = record.payload.substr(0, tab);
        const std::string name = record.payload.substr(tab + 1);
        if (name.empty()) names_.erase(id);
        else names_[id] = name;
      },
      &opened, &error);
  if (opened.Damaged()) report_(opened.Describe(path));
  if (!log_) {
    report_("Cannot keep " + path + " (" + error + "): " + (kind_ == 'N' ? std::string("renamed subscribers") : what_) +
            " are remembered in this process only");
    return false;
  }
  // A log of 300 KiB gets the mark 1 MiB, one of 5 MiB gets 10 MiB.
  compact_at_ = std::max(kCompactBytes, 2 * log_->Size());
  return true;
}

std::optional<std::string> NamesMemory::Find(const std::string& id) const {
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = names_.find(id);
  if (found == names_.end()) return std::nullopt;
  return found->second;
}

void NamesMemory::Put(const std::string& id, const std::string& name) {
  if (id.empty() || id.find('\t') != std::string::npos) return;
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = names_.find(id);
  // Nothing is written for a name already held or for forgetting an unknown id. This also
  // guarantees that the erase below has an entry to erase.
  if (name.empty() ? found == names_.end() : found != names_.end() && found->second == name) return;
  if (name.empty()) names_.erase(found);
  else names_[id] = name;
  if (!log_) return;
  std::string error;
  // The map has changed already, so a failed write does not undo the name for this process.
  if (!log_->Append(kind_, id + "\t" + name, &error) || (sync_ && !log_->Sync(&error))) {
    report_("Cannot write " + log_->path() + " (" + error + "): " + what_ +
            (kind_ == 'N' ? " \"" + name + "\"" : std::string()) + " of " + id + " is remembered in this process only");
    return;
  }
  if (log_->Size() > compact_at_) CompactLocked();
}

void NamesMemory::CompactLocked() {
  std::string records;
  // Each remembered id yields one record; forgotten ids yield none.
  for (const auto& [id, name] : names_) records += nim::files::EncodeRecord(kind_, id + "\t" + name);
  std::string error;
  if (!log_->Replace(records, &error)) {
    report_("Cannot write " + log_->path() + " anew (" + error + "); it keeps growing");
  }
  // The next compaction waits until the file has doubled again: a memory
  // that holds much never rewrites at every change.
  compact_at_ = std::max(kCompactBytes, 2 * log_->Size());
}

}  // namespace nim::um

#include "publisher/accepted_journal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "files/file_descriptor.h"
#include "files/file_system.h"
#include "files/regular_file.h"
#include "publisher/publish_log.h"

namespace nim::pastrel {

namespace {

// Record kinds: a subscriber name and its key; a change with the keys of
// the names it is for; one name finished with a change.
constexpr char kName = 'K';
constexpr char kChange = 'A';
constexpr char kFinished = 'F';

// Pieces of a compaction's snapshot are written this big.
constexpr size_t kPiece = 1024 * 1024;

// Fields are "<length>:<bytes>".
void PutField(std::string* out, const std::string& text) {
  *out += std::to_string(text.size());
  *out += ':';
  *out += text;
}

bool GetField(const std::string& in, size_t* pos, std::string* text) {
  const size_t colon = in.find(':', *pos);
  if (colon == std::string::npos || colon == *pos || colon - *pos > 12) return false;
  uint64_t length = 0;
  for (size_t i = *pos; i < colon; ++i) {
    if (in[i] < '0' || in[i] > '9') return false;
    length = length * 10 + static_cast<uint64_t>(in[i] - '0');
  }
  if (length > in.size() - colon - 1) return false;
  *text = in.substr(colon + 1, length);
  *pos = colon + 1 + length;
  return true;
}

bool GetNumber(const std::string& in, size_t* pos, uint64_t* value) {
  std::string text;
  if (!GetField(in, pos, &text) || text.empty() || text.size() > 19) return false;
  *value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    *value = *value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

std::string NameRecord(uint32_t key, const std::string& name) {
  std::string payload;
  PutField(&payload, std::to_string(key));
  PutField(&payload, name);
  return files::EncodeRecord(kName, payload);
}

std::string FinishedRecord(uint64_t seq, uint32_t key) {
  std::string payload;
  PutField(&payload, std::to_string(seq));
  PutField(&payload, std::to_string(key));
  return files::EncodeRecord(kFinished, payload);
}

std::string ChangeRecord(uint64_t seq, const std::vector<uint32_t>& keys, const RenderedChange& change) {
  std::string payload;
  PutField(&payload, std::to_string(seq));
  PutField(&payload, std::to_string(keys.size()));
  for (const uint32_t key : keys) PutField(&payload, std::to_string(key));
  PutField(&payload, std::to_string(change.size()));
  for (const std::string& line : change) PutField(&payload, line);
  return files::EncodeRecord(kChange, payload);
}

// A change read back: its keys and lines.
bool ParseChange(const std::string& payload, uint64_t* seq, std::vector<uint32_t>* keys, RenderedChange* change) {
  size_t at = 0;
  uint64_t count = 0;
  if (!GetNumber(payload, &at, seq) || !GetNumber(payload, &at, &count) || count > payload.size()) return false;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t key = 0;
    if (!GetNumber(payload, &at, &key) || key > UINT32_MAX) return false;
    keys->push_back(static_cast<uint32_t>(key));
  }
  if (!GetNumber(payload, &at, &count) || count > payload.size()) return false;
  for (uint64_t i = 0; i < count; ++i) {
    change->emplace_back();
    if (!GetField(payload, &at, &change->back())) return false;
  }
  return at == payload.size();
}

// The earlier format: unframed "C" records (a change with the full names
// it is for) and "D" records (a name finished), one a line, read up to the
// first one that does not read whole.
bool IsEarlierFormat(const std::string& text) {
  return text.size() >= 2 && (text[0] == 'C' || text[0] == 'D') && text[1] >= '0' && text[1] <= '9';
}

struct EarlierChange {
  std::vector<std::string> names;
  RenderedChange change;
};

size_t ReadEarlierFormat(const std::string& text, std::map<uint64_t, EarlierChange>* changes) {
  size_t pos = 0;
  while (pos < text.size()) {
    const char kind = text[pos];
    size_t at = pos + 1;
    bool whole = false;
    if (kind == 'C') {
      uint64_t seq = 0;
      uint64_t count = 0;
      EarlierChange read;
      whole = GetNumber(text, &at, &seq) && GetNumber(text, &at, &count) && count < 1000000;
      for (uint64_t i = 0; whole && i < count; ++i) {
        read.names.emplace_back();
        whole = GetField(text, &at, &read.names.back());
      }
      whole = whole && GetNumber(text, &at, &count) && count < 100000000;
      for (uint64_t i = 0; whole && i < count; ++i) {
        read.change.emplace_back();
        whole = GetField(text, &at, &read.change.back());
      }
      whole = whole && at < text.size() && text[at] == '\n';
      if (whole) (*changes)[seq] = std::move(read);
    } else if (kind == 'D') {
      uint64_t seq = 0;
      std::string name;
      whole = GetNumber(text, &at, &seq) && GetField(text, &at, &name) && at < text.size() && text[at] == '\n';
      if (whole) {
        const auto it = changes->find(seq);
        if (it != changes->end()) {
          auto& names = it->second.names;
          names.erase(std::remove(names.begin(), names.end(), name), names.end());
          if (names.empty()) changes->erase(it);
        }
      }
    }
    if (!whole) break;
    pos = at + 1;
  }
  return pos;
}

// Rewrites a file of the earlier format in this one; the earlier file is
// kept aside when part of it could not be read.
bool UpgradeEarlierFormat(const std::string& path, const std::string& text, std::vector<std::string>* notes,
                          std::string* error) {
  std::map<uint64_t, EarlierChange> changes;
  const size_t read = ReadEarlierFormat(text, &changes);
  std::map<std::string, uint32_t> keys;
  std::string records;
  for (const auto& [seq, change] : changes) {
    std::vector<uint32_t> own;
    for (const std::string& name : change.names) {
      auto [it, added] = keys.emplace(name, static_cast<uint32_t>(keys.size() + 1));
      if (added) records += NameRecord(it->second, name);
      own.push_back(it->second);
    }
    records += ChangeRecord(seq, own, change.change);
  }
  if (read < text.size()) {
    const std::string aside = files::KeepAside(path, error);
    if (aside.empty()) return false;
    notes->push_back("Pastrel: " + path + ": " + std::to_string(text.size() - read) + " bytes from byte " +
                     std::to_string(read) + " could not be read: the changes they held are lost; the file as it " +
                     "was is kept as " + aside);
  }
  if (!files::ReplaceFileContents(path, records, 0600)) {
    *error = "what was accepted cannot be kept in " + path + ": " + std::strerror(errno);
    return false;
  }
  notes->push_back("Pastrel: " + path + " was rewritten from the earlier format; " + std::to_string(changes.size()) +
                   " outstanding changes kept.");
  return true;
}

}  // namespace

AcceptedJournal::~AcceptedJournal() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (compactor_.joinable()) compactor_.join();
}

namespace {

// Where the first bytes of the file that could not be read start, and
// between which changes read they lie (0: none before, or none after).
struct DamageGap {
  uint64_t at;
  uint64_t after;
  uint64_t before;
};

std::string SubscriberNamed(const std::map<uint32_t, std::string>& names, uint32_t key) {
  const auto name = names.find(key);
  return name != names.end() ? name->second : "(whose name could not be read, key " + std::to_string(key) + ")";
}

// What the damage may have cost, as far as the records around it tell:
// the first stretch by the changes read before and after it, and each
// change whose own record was lost though its deliveries were read, with
// the subscribers that had it.
std::string DamageDetail(const DamageGap& gap, uint64_t stretches,
                         const std::map<uint64_t, std::vector<uint32_t>>& delivered_unread,
                         const std::map<uint32_t, std::string>& names) {
  const std::string after = std::to_string(gap.after);
  const std::string before = std::to_string(gap.before);
  std::string detail = "; the first place lies ";
  if (stretches > 1 && gap.after != 0) {
    detail += "after change " + after + ": changes after it still to be delivered may be lost";
  } else if (gap.after != 0 && gap.before == gap.after + 1) {
    detail += "between changes " + after + " and " + before +
              ", which follow each other: no change record was lost there (a lost delivery record makes its change "
              "go again)";
  } else if (gap.after != 0 && gap.before != 0) {
    const bool one = gap.before == gap.after + 2;
    detail += "between changes " + after + " and " + before + ": " +
              (one ? "change " + std::to_string(gap.after + 1) + ", if it was"
                   : "those of changes " + std::to_string(gap.after + 1) + " to " + std::to_string(gap.before - 1) +
                         " that were") +
              " still to be delivered, " + (one ? "is" : "are") + " lost";
  } else if (gap.before != 0) {
    detail += "before change " + before + ": changes before it still to be delivered there are lost";
  } else if (gap.after != 0) {
    detail += "after change " + after + ": changes after it still to be delivered are lost";
  } else {
    detail += "where no change was read around it";
  }
  for (const auto& [seq, keys] : delivered_unread) {
    detail += "; change " + std::to_string(seq) + " was lost: it had been delivered to";
    for (size_t i = 0; i < keys.size(); ++i) detail += (i == 0 ? " " : ", ") + SubscriberNamed(names, keys[i]);
    detail += ", and is lost for every other subscriber it was for";
  }
  return detail;
}

}  // namespace

bool AcceptedJournal::Open(std::map<std::string, std::vector<Outstanding>>* outstanding,
                           std::vector<std::string>* notes, std::string* error) {
  if (path_.empty()) return true;
  if (files::PathExists(path_)) {
    // Only the first bytes tell the format; an earlier one is read whole.
    std::string start(2, '\0');
    const int fd = files::OpenForReading(path_);
    const bool earlier = fd >= 0 && files::ReadAllAt(fd, 0, start.data(), 2) && IsEarlierFormat(start);
    files::CloseFile(fd);
    std::string text;
    if (earlier) {
      if (!files::ReadRegularFile(path_, &text, error) || !UpgradeEarlierFormat(path_, text, notes, error)) {
        *error = "what an earlier run accepted cannot be read: " + *error;
        return false;
      }
    }
  }
  struct Read {
    std::vector<uint32_t> keys;
    std::vector<uint32_t> remaining;
    RenderedChange change;
    uint64_t offset;
    uint64_t size;
  };
  std::map<uint64_t, Read> read;
  std::map<uint32_t, std::string> names;
  uint64_t unreadable = 0;
  files::RecordLogReport report;
  std::string log_error;
  // The changes read, in file order with where they start (in the file as
  // it is read, bytes that could not be read left out), so that the damage
  // line names the changes around the damage; and the changes whose own
  // record was not read though their deliveries were, with the subscribers
  // they were delivered to.
  std::vector<std::pair<uint64_t, uint64_t>> change_offsets;
  std::set<uint64_t> changes_read;
  std::map<uint64_t, std::vector<uint32_t>> delivered_unread;
  auto apply = [&](files::LogRecord&& record) {
    size_t at = 0;
    uint64_t seq = 0;
    uint64_t key = 0;
    bool whole = false;
    switch (record.kind) {
      case kName: {
        std::string name;
        whole = GetNumber(record.payload, &at, &key) && key <= UINT32_MAX && GetField(record.payload, &at, &name) &&
                at == record.payload.size();
        if (whole) names[static_cast<uint32_t>(key)] = std::move(name);
        break;
      }
      case kChange: {
        Read change;
        whole = ParseChange(record.payload, &seq, &change.keys, &change.change);
        if (whole) {
          change.remaining = change.keys;
          change.offset = record.offset;
          change.size = record.size;
          next_ = std::max(next_, seq + 1);
          read[seq] = std::move(change);
          change_offsets.emplace_back(record.offset, seq);
          changes_read.insert(seq);
        }
        break;
      }
      case kFinished: {
        whole = GetNumber(record.payload, &at, &seq) && GetNumber(record.payload, &at, &key) &&
                at == record.payload.size();
        const auto it = read.find(seq);
        if (whole && it != read.end()) {
          auto& remaining = it->second.remaining;
          remaining.erase(std::remove(remaining.begin(), remaining.end(), key), remaining.end());
          if (remaining.empty()) read.erase(it);
        } else if (whole && key <= UINT32_MAX && changes_read.count(seq) == 0) {
          // A change's deliveries follow its own record: that record was lost.
          delivered_unread[seq].push_back(static_cast<uint32_t>(key));
        }
        break;
      }
      default:
        break;
    }
    if (!whole) ++unreadable;
  };
  std::unique_ptr<files::RecordLog> log = files::RecordLog::Open(path_, apply, &report, &log_error);
  if (!log) {
    *error = "what was accepted cannot be kept: " + log_error;
    return false;
  }
  if (report.Damaged()) {
    // The first stretch that could not be read lies between the last change
    // before its byte and the first change at or after it.
    DamageGap gap{report.firstUnreadableAt, 0, 0};
    const auto next = std::lower_bound(change_offsets.begin(), change_offsets.end(),
                                       std::make_pair(report.firstUnreadableAt, uint64_t{0}));
    if (next != change_offsets.end()) gap.before = next->second;
    if (next != change_offsets.begin()) gap.after = std::prev(next)->second;
    notes->push_back("Pastrel: " + report.Describe(path_) + DamageDetail(gap, report.unreadableStretches,
                                                                         delivered_unread, names));
  }
  if (unreadable > 0) {
    notes->push_back("Pastrel: " + path_ + ": " + std::to_string(unreadable) +
                     " records are whole but of no form Pastrel knows; they are passed over.");
  }
  std::lock_guard<std::mutex> hold(lock_);
  uint64_t nameless = 0;
  for (auto& [seq, change] : read) {
    Entry entry;
    entry.offset = change.offset;
    entry.size = change.size;
    entry.keys = change.keys;
    for (const uint32_t key : change.keys) {
      if (std::find(change.remaining.begin(), change.remaining.end(), key) == change.remaining.end()) {
        entry.finished_bytes += FinishedRecord(seq, key).size();
      }
    }
    for (const uint32_t key : change.remaining) {
      const auto name = names.find(key);
      if (name == names.end()) {
        ++nameless;
        continue;
      }
      entry.remaining.push_back(key);
    }
    if (entry.remaining.empty()) continue;
    const auto shared = std::make_shared<const RenderedChange>(std::move(change.change));
    for (const uint32_t key : entry.remaining) (*outstanding)[names[key]].push_back({seq, shared});
    kept_bytes_ += entry.size + entry.finished_bytes;
    entries_[seq] = std::move(entry);
  }
  if (nameless > 0) {
    notes->push_back("Pastrel: " + path_ + ": " + std::to_string(nameless) +
                     " outstanding changes are for subscribers whose names could not be read; they are lost.");
  }
  for (auto& [key, name] : names) {
    next_key_ = std::max(next_key_, key + 1);
    keys_[name] = key;
    names_[key] = name;
    in_file_[key] = true;
    kept_bytes_ += NameRecord(key, name).size();
  }
  log_ = std::move(log);
  compactor_ = std::thread([this] { CompactionThread(); });
  return true;
}

uint32_t AcceptedJournal::KeyLocked(const std::string& name, std::string* records) {
  auto found = keys_.find(name);
  if (found == keys_.end()) {
    const uint32_t key = next_key_++;
    found = keys_.emplace(name, key).first;
    names_[key] = name;
  }
  bool& written = in_file_[found->second];
  if (!written) {
    *records += NameRecord(found->second, name);
    written = true;
  }
  return found->second;
}

uint64_t AcceptedJournal::Accept(const std::vector<std::string>& names, const XRZData& data, std::string* error) {
  if (names.empty()) return 0;
  RenderedChange change;
  change.reserve(data.length());
  for (CORBA::ULong i = 0; i < data.length(); ++i) change.emplace_back(data[i].in());
  std::lock_guard<std::mutex> hold(lock_);
  if (!log_) return 0;
  std::string records;
  std::vector<uint32_t> keys;
  std::vector<uint32_t> added;
  for (const std::string& name : names) {
    const auto key = keys_.find(name);
    const bool known = key != keys_.end() && in_file_[key->second];
    keys.push_back(KeyLocked(name, &records));
    if (!known) added.push_back(keys.back());
  }
  const uint64_t seq = next_;
  const std::string record = ChangeRecord(seq, keys, change);
  const uint64_t at = log_->Size() + records.size();
  records += record;
  if (!log_->AppendEncoded(records, error)) {
    // None of it is in the file: the names are written with the next one.
    for (const uint32_t key : added) in_file_[key] = false;
    return 0;
  }
  ++next_;
  Entry& entry = entries_[seq];
  entry.offset = at;
  entry.size = record.size();
  entry.keys = keys;
  entry.remaining = std::move(keys);
  // The change's record and the names written with it.
  kept_bytes_ += records.size();
  return seq;
}

void AcceptedJournal::Finish(const std::string& name, uint64_t seq, std::string* error) {
  if (seq == 0) return;
  std::lock_guard<std::mutex> hold(lock_);
  if (!log_) return;
  const auto it = entries_.find(seq);
  const auto key = keys_.find(name);
  if (it == entries_.end() || key == keys_.end()) return;
  auto& remaining = it->second.remaining;
  const auto found = std::find(remaining.begin(), remaining.end(), key->second);
  if (found == remaining.end()) return;
  remaining.erase(found);
  std::string failure;
  const std::string record = FinishedRecord(seq, key->second);
  const bool written = log_->AppendEncoded(record, &failure);
  if (!written && error != nullptr) *error = failure;
  if (remaining.empty()) {
    // All of it can go: its record and what was finished of it.
    kept_bytes_ -= std::min(kept_bytes_, it->second.size + it->second.finished_bytes);
    entries_.erase(it);
  } else if (written) {
    it->second.finished_bytes += record.size();
    kept_bytes_ += record.size();
  }
  if (CompactionDueLocked()) wake_.notify_all();
}

bool AcceptedJournal::CompactionDueLocked() const {
  if (!log_ || compacting_) return false;
  // Due on what it would free, never on the file's size alone: a file that
  // holds little but what is outstanding is left as it is.
  const uint64_t size = log_->Size();
  const uint64_t freed = size > kept_bytes_ ? size - kept_bytes_ : 0;
  return freed >= compact_floor_ && freed >= kept_bytes_ && size >= compacted_at_size_;
}

void AcceptedJournal::CompactionThread() {
  std::unique_lock<std::mutex> held(lock_);
  for (;;) {
    wake_.wait(held, [this] { return stopping_ || CompactionDueLocked(); });
    if (stopping_) return;
    Compact(held);
  }
}

void AcceptedJournal::Compact(std::unique_lock<std::mutex>& held) {
  // What the snapshot holds is taken under the lock: the outstanding
  // changes' records as they are in the file, the names they use, and
  // what was finished of them. Records appended from here on follow the
  // snapshot in the new file.
  struct Copy {
    uint64_t seq;
    uint64_t offset;
    uint64_t size;
    std::vector<uint32_t> finished;
  };
  std::vector<Copy> copies;
  copies.reserve(entries_.size());
  std::set<uint32_t> used;
  // What the snapshot holds is, from here on, exactly what is counted as
  // kept.
  uint64_t kept = 0;
  for (auto& [seq, entry] : entries_) {
    Copy copy{seq, entry.offset, entry.size, {}};
    entry.finished_bytes = 0;
    for (const uint32_t key : entry.keys) {
      used.insert(key);
      if (std::find(entry.remaining.begin(), entry.remaining.end(), key) == entry.remaining.end()) {
        copy.finished.push_back(key);
        entry.finished_bytes += FinishedRecord(seq, key).size();
      }
    }
    kept += entry.size + entry.finished_bytes;
    copies.push_back(std::move(copy));
  }
  std::string head;
  for (const uint32_t key : used) head += NameRecord(key, names_[key]);
  for (auto& [key, written] : in_file_) written = used.count(key) != 0;
  for (const uint32_t key : used) in_file_[key] = true;
  kept_bytes_ = kept + head.size();
  const uint64_t size_at_start = log_->Size();
  const int source = files::OpenForReading(path_);
  const std::string file = log_->StartRewrite();
  compacting_ = true;
  held.unlock();

  std::map<uint64_t, uint64_t> moved;  // seq -> offset in the snapshot
  uint64_t written = 0;
  size_t next = 0;
  bool head_given = false;
  std::string error;
  bool ok = source >= 0;
  if (!ok) error = "cannot read " + path_ + ": " + std::strerror(errno);
  if (ok) {
    ok = files::RecordLog::WriteRewrite(
        file,
        [&](std::string* piece, std::string* failure) {
          piece->clear();
          if (!head_given) {
            head_given = true;
            *piece = head;
          }
          while (next < copies.size() && piece->size() < kPiece) {
            const Copy& copy = copies[next++];
            const size_t start = piece->size();
            piece->resize(start + copy.size);
            if (!files::ReadAllAt(source, static_cast<long long>(copy.offset), piece->data() + start, copy.size) ||
                (*piece)[start] != kChange) {
              *failure = "cannot read the record of change " + std::to_string(copy.seq) + " in " + path_;
              return false;
            }
            moved[copy.seq] = written + start;
            for (const uint32_t key : copy.finished) *piece += FinishedRecord(copy.seq, key);
          }
          written += piece->size();
          return !piece->empty();
        },
        &error);
  }
  files::CloseFile(source);

  held.lock();
  compacting_ = false;
  const uint64_t size_before = log_->Size();
  if (log_->FinishRewrite(ok, &error)) {
    ++compactions_;
    compacted_bytes_ += log_->Size();
    for (auto& [seq, entry] : entries_) {
      const auto in_snapshot = moved.find(seq);
      if (in_snapshot != moved.end()) {
        entry.offset = in_snapshot->second;
      } else if (entry.offset >= size_at_start) {
        entry.offset = entry.offset - size_at_start + written;
      }
    }
    // One that freed nothing is not repeated until the file has grown.
    compacted_at_size_ =
        log_->Size() < size_before ? 0 : log_->Size() + std::max(compact_floor_, log_->Size() / 2);
  } else {
    // Tried again only once the file has grown by half: a disk that stays
    // full costs a failed attempt now and then, not one per change.
    compacted_at_size_ = log_->Size() + std::max(compact_floor_, log_->Size() / 2);
    held.unlock();
    WriteLine("Pastrel: " + path_ + " could not be compacted (" + error +
              "); it keeps growing until it can be.");
    held.lock();
  }
  wake_.notify_all();
}

uint64_t AcceptedJournal::FileSize() {
  std::lock_guard<std::mutex> hold(lock_);
  return log_ ? log_->Size() : 0;
}

uint64_t AcceptedJournal::Compactions() {
  std::lock_guard<std::mutex> hold(lock_);
  return compactions_;
}

uint64_t AcceptedJournal::CompactedBytes() {
  std::lock_guard<std::mutex> hold(lock_);
  return compacted_bytes_;
}

bool AcceptedJournal::WaitForCompaction(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> held(lock_);
  return wake_.wait_for(held, bound, [this] { return stopping_ || (!compacting_ && !CompactionDueLocked()); });
}

}  // namespace nim::pastrel

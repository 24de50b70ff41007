/*
 * Keeps accepted changes, resend queues, registrations, full-sync marks and handover ids twice: in
 * image_ and as records appended to one file. Open replays the file through ApplyRecord and at
 * once replaces it by a snapshot, a list of records that rebuilds the image. Later calls update
 * the image and append a record under lock_; only Accepted waits until its record is on the disk.
 * Calls that remove something also ask MaybeCompact whether to rewrite the file. lost_ marks an
 * image ahead of the file, broken_ a file not known to be on the disk.
 */
#include "router/journal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "files/file_descriptor.h"
#include "files/record_log.h"

namespace nim::lumbra {

namespace {

using namespace journal_format;
using files::EncodeRecord;

// Fields of a payload are netstrings: "<length>:<bytes>,".
class FieldWriter {
 public:
  // The length counts bytes, so a value may hold ':' or ',' without escaping: "a:b" becomes
  // "3:a:b," and an empty text "0:,".
  FieldWriter& Add(const std::string& value) {
    out_ += std::to_string(value.size());
    out_ += ':';
    out_ += value;
    out_ += ',';
    return *this;
  }
  FieldWriter& Add(uint64_t value) { return Add(std::to_string(value)); }
  // The fields carry no names, so their order must match FieldReader::Next for a change. The
  // signed numbers are written as text, -1 as "2:-1,", and the number of value lines comes before
  // the lines.
  FieldWriter& Add(const Nim::ChangeDescriptor& cd) {
    Add(std::to_string(static_cast<long>(cd.transID)));
    Add(std::string(cd.trans_context.in()));
    Add(std::string(cd.source_name.in()));
    Add(std::to_string(static_cast<long>(cd.source_id)));
    Add(std::string(cd.sub_source.in()));
    Add(std::string(cd.username.in()));
    Add(std::string(cd.userpwd.in()));
    Add(std::string(cd.OID.in()));
    Add(static_cast<uint64_t>(cd.valStrings.length()));
    for (CORBA::ULong i = 0; i < cd.valStrings.length(); ++i) Add(std::string(cd.valStrings[i].in()));
    return *this;
  }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

// Reads fields in the order they were written. It keeps a reference to the payload, which must
// outlive it. A failed read may leave at_ moved and the output partly filled, so callers give up
// the whole record.
class FieldReader {
 public:
  explicit FieldReader(const std::string& payload) : in_(payload) {}
  bool Next(std::string* value) {
    const size_t colon = in_.find(':', at_);
    // For "5:hello," the colon is at 1, the value starts at 2, the comma is at 7 and at_ moves to
    // 8. At most twelve digits are taken, so the sum checked below cannot wrap a 64-bit size_t.
    if (colon == std::string::npos || colon == at_ || colon - at_ > 12) return false;
    size_t length = 0;
    for (size_t i = at_; i < colon; ++i) {
      if (in_[i] < '0' || in_[i] > '9') return false;
      length = length * 10 + static_cast<size_t>(in_[i] - '0');
    }
    if (colon + 1 + length + 1 > in_.size() || in_[colon + 1 + length] != ',') return false;
    value->assign(in_, colon + 1, length);
    at_ = colon + 1 + length + 1;
    return true;
  }
  bool Next(uint64_t* value) {
    std::string text;
    if (!Next(&text) || text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *value = v;
    return true;
  }
  bool NextLong(long* value) {
    std::string text;
    if (!Next(&text)) return false;
    char* end = nullptr;
    // strtol reports a number out of range through errno and does not clear an older error on
    // success, so errno is reset first.
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0) return false;
    *value = v;
    return true;
  }
  bool Next(Nim::ChangeDescriptor* cd) {
    long transID = 0;
    long sourceId = 0;
    std::string context, sourceName, subSource, user, password, oid;
    uint64_t count = 0;
    // A value line takes at least three bytes, "0:,", so a count above the payload's size cannot
    // be true. Refusing it here keeps a damaged count from sizing valStrings before a line is
    // read.
    if (!NextLong(&transID) || !Next(&context) || !Next(&sourceName) || !NextLong(&sourceId) || !Next(&subSource) ||
        !Next(&user) || !Next(&password) || !Next(&oid) || !Next(&count) || count > in_.size()) {
      return false;
    }
    cd->transID = static_cast<CORBA::Long>(transID);
    cd->trans_context = context.c_str();
    cd->source_name = sourceName.c_str();
    cd->source_id = static_cast<CORBA::Long>(sourceId);
    cd->sub_source = subSource.c_str();
    cd->username = user.c_str();
    cd->userpwd = password.c_str();
    cd->OID = oid.c_str();
    cd->valStrings.length(static_cast<CORBA::ULong>(count));
    for (uint64_t i = 0; i < count; ++i) {
      std::string line;
      if (!Next(&line)) return false;
      cd->valStrings[static_cast<CORBA::ULong>(i)] = line.c_str();
    }
    return true;
  }
  bool AtEnd() const { return at_ == in_.size(); }

 private:
  const std::string& in_;
  size_t at_ = 0;
};

// Applies one record to the image; false when its payload is malformed.
bool ApplyRecord(JournalImage& image, std::map<uint64_t, std::string>& owners, char kind, const std::string& payload) {
  // Replay at Open and new records from Append and Accepted both come through here, so both build
  // the same image. owners maps a sequence number to its queue's name, because a kUnqueued record
  // carries the number alone.
  FieldReader in(payload);
  std::string name;
  uint64_t number = 0;
  switch (kind) {
    case kAccepted: {
      JournalImage::Request request;
      if (!in.Next(&number) || !in.Next(&request.sourceName) || !in.Next(&request.cd)) return false;
      // The handover id outlives the request: kDispatched erases the change but not the id, so a
      // repeat is still recognised afterwards. A request without a source name leaves no id.
      if (!request.sourceName.empty()) {
        const std::string handover = HandoverIdOf(request.cd);
        if (!handover.empty()) image.handovers.Remember(request.sourceName, handover);
      }
      image.requests[number] = std::move(request);
      // Accepted numbers the next change from this maximum, not from the requests left, so erasing
      // a dispatched request does not free its number.
      image.lastRequestId = std::max(image.lastRequestId, number);
      break;
    }
    case kHandover: {
      std::string id;
      if (!in.Next(&name) || !in.Next(&id)) return false;
      // Taken to the newest place: a snapshot lists them oldest first,
      // after the accepted changes that remembered some of them already.
      image.handovers.Forget(name, id);
      image.handovers.Remember(name, id);
      break;
    }
    case kDispatched:
      if (!in.Next(&number)) return false;
      image.requests.erase(number);
      break;
    case kTriedMaster: {
      if (!in.Next(&number)) return false;
      // A change dispatched since needs no mark.
      auto request = image.requests.find(number);
      if (request != image.requests.end()) request->second.triedMaster = true;
      break;
    }
    case kQueued: {
      JournalImage::Item item;
      auto cd = std::make_shared<Nim::ChangeDescriptor>();
      if (!in.Next(&item.seq) || !in.Next(&name) || !in.Next(cd.get())) return false;
      item.cd = std::move(cd);
      owners[item.seq] = name;
      image.lastSeq = std::max(image.lastSeq, item.seq);
      image.queues[name].push_back(std::move(item));
      break;
    }
    case kUnqueued: {
      if (!in.Next(&number)) return false;
      auto owner = owners.find(number);
      // Removing a queue also erases the owners of its items, so an unknown number is no error and
      // changes nothing.
      if (owner == owners.end()) break;
      auto queue = image.queues.find(owner->second);
      if (queue != image.queues.end()) {
        // Sequence numbers are unique, and a resend takes the oldest first:
        // erasing the one item (at the front, as a rule) keeps draining a
        // long queue linear, where shifting every item behind it would not.
        auto& items = queue->second;
        auto item = std::find_if(items.begin(), items.end(),
                                 [&](const JournalImage::Item& i) { return i.seq == number; });
        if (item != items.end()) items.erase(item);
      }
      owners.erase(owner);
      break;
    }
    case kQueueCreated:
      if (!in.Next(&name)) return false;
      // Creates an empty queue for a new name; a queue that exists keeps its items.
      image.queues[name];
      break;
    case kQueueRemoved: {
      if (!in.Next(&name)) return false;
      auto queue = image.queues.find(name);
      if (queue == image.queues.end()) break;
      // The owners are erased while the items can still name them; afterwards their entries would
      // stay in the map for good.
      for (const auto& item : queue->second) owners.erase(item.seq);
      image.queues.erase(queue);
      break;
    }
    case kFullSync:
      if (!in.Next(&name) || !in.Next(&number)) return false;
      // Zero takes the mark away: 5 followed by 0 leaves no entry for the name.
      if (number == 0) {
        image.fullSync.erase(name);
      } else {
        image.fullSync[name] = number;
      }
      break;
    case kRegistered: {
      JournalImage::Registration registration;
      uint64_t count = 0;
      if (!in.Next(&registration.name) || !in.Next(&count) || count > payload.size()) return false;
      for (uint64_t i = 0; i < count; ++i) {
        SubscriptionEntry entry;
        if (!in.Next(&entry.type) || !in.Next(&entry.constraints)) return false;
        registration.subscriptions.push_back(std::move(entry));
      }
      auto& list = image.registrations;
      // A name registered again replaces its earlier entry and moves to the end, so each name is
      // listed once.
      list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& r) { return r.name == registration.name; }),
                 list.end());
      list.push_back(std::move(registration));
      break;
    }
    case kUnregistered: {
      if (!in.Next(&name)) return false;
      auto& list = image.registrations;
      list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& r) { return r.name == name; }), list.end());
      break;
    }
    default:
      return false;
  }
  return in.AtEnd();
}

// Writes records that ApplyRecord can replay, and their order matters. kQueueCreated keeps a queue
// that has no items, and kTriedMaster has to follow its kAccepted, because a mark for an unknown
// request is ignored.
std::string SnapshotOf(const JournalImage& image) {
  std::string out;
  for (const auto& r : image.registrations) {
    FieldWriter w;
    w.Add(r.name).Add(static_cast<uint64_t>(r.subscriptions.size()));
    for (const auto& s : r.subscriptions) w.Add(s.type).Add(s.constraints);
    out += EncodeRecord(kRegistered, w.str());
  }
  for (const auto& [name, refused] : image.fullSync) {
    out += EncodeRecord(kFullSync, FieldWriter().Add(name).Add(refused).str());
  }
  for (const auto& [name, items] : image.queues) {
    out += EncodeRecord(kQueueCreated, FieldWriter().Add(name).str());
    for (const auto& item : items) {
      out += EncodeRecord(kQueued, FieldWriter().Add(item.seq).Add(name).Add(*item.cd).str());
    }
  }
  for (const auto& [id, request] : image.requests) {
    out += EncodeRecord(kAccepted, FieldWriter().Add(id).Add(request.sourceName).Add(request.cd).str());
    if (request.triedMaster) out += EncodeRecord(kTriedMaster, FieldWriter().Add(id).str());
  }
  // Last, oldest first, so that reading them back restores their order.
  for (const auto& [source, handover] : image.handovers.Entries()) {
    out += EncodeRecord(kHandover, FieldWriter().Add(source).Add(handover).str());
  }
  return out;
}

}  // namespace

namespace journal_format {

std::string SetAsideRecord(const std::string& when, const std::string& name, const std::string& reason,
                           const Nim::ChangeDescriptor& cd) {
  return EncodeRecord(kSetAside, FieldWriter().Add(when).Add(name).Add(reason).Add(cd).str());
}

bool ReadSetAsideRecords(const std::string& text, std::vector<SetAsideEntry>* entries, size_t* end) {
  files::RecordLogReport report;
  std::vector<files::LogRecord> records = files::ReadRecords(text, &report);
  // Reading ends at the first damage or at the first record that is not a whole set-aside entry;
  // what stands before it is still added to entries, and records found behind it are ignored. In a
  // text of 300 bytes with such a record at 120, *end is 120 and the answer false; read in full,
  // it is 300 and true.
  size_t at = report.Damaged() ? report.firstUnreadableAt : text.size();
  for (files::LogRecord& record : records) {
    if (record.offset >= at) break;
    SetAsideEntry entry;
    FieldReader in(record.payload);
    if (record.kind != kSetAside || !in.Next(&entry.when) || !in.Next(&entry.name) || !in.Next(&entry.reason) ||
        !in.Next(&entry.cd) || !in.AtEnd()) {
      at = record.offset;
      break;
    }
    entry.record = text.substr(record.offset, record.size);
    entries->push_back(std::move(entry));
  }
  *end = at;
  return at == text.size();
}

size_t ChangeBytes(const Nim::ChangeDescriptor& cd) {
  // Each text is a heap block with its header and rounding; the sequence
  // holds a pointer per line.
  constexpr size_t kPerText = 32;
  // An estimate: a change with empty texts and no lines counts as the struct plus 6 * 32 = 192
  // bytes. With pointers of 8 bytes, the line "a=b" adds 32 + 8 + 3 = 43.
  size_t bytes = sizeof(Nim::ChangeDescriptor) + 6 * kPerText;
  for (const char* text : {cd.trans_context.in(), cd.source_name.in(), cd.sub_source.in(), cd.username.in(),
                           cd.userpwd.in(), cd.OID.in()}) {
    bytes += text != nullptr ? std::strlen(text) : 0;
  }
  for (CORBA::ULong i = 0; i < cd.valStrings.length(); ++i) {
    const char* line = cd.valStrings[i].in();
    bytes += kPerText + sizeof(char*) + (line != nullptr ? std::strlen(line) : 0);
  }
  return bytes;
}

}  // namespace journal_format

// Queues may exist as long as they are empty. Registrations, full-sync marks and handover ids do
// not count, so a drained image still has a snapshot to write.
bool JournalImage::Drained() const {
  if (!requests.empty()) return false;
  return std::all_of(queues.begin(), queues.end(), [](const auto& q) { return q.second.empty(); });
}

Journal::Journal(std::string path, RouterLog& log, const Options& options)
    : path_(std::move(path)), log_(log), options_(options) {}

Journal::~Journal() = default;

std::unique_ptr<Journal> Journal::Open(const std::string& path, RouterLog& log, std::string* error) {
  return Open(path, log, error, Options{});
}

std::unique_ptr<Journal> Journal::Open(const std::string& path, RouterLog& log, std::string* error,
                                       const Options& options) {
  std::unique_ptr<Journal> journal(new Journal(path, log, options));
  if (!journal->Load(error)) return nullptr;
  std::lock_guard<std::mutex> hold(journal->lock_);
  // Without a lock to give up, WriteSnapshot replaces the file in one go. When that fails, Open
  // returns no journal, even though the old records were read.
  if (!journal->WriteSnapshot(error)) return nullptr;
  return journal;
}

bool Journal::Load(std::string* error) {
  // Records that read whole but cannot be applied are lost as well; the
  // file keeps them for the operator.
  uint64_t unapplied = 0;
  uint64_t applied = 0;
  files::RecordLogReport report;
  std::string reason;
  file_ = files::RecordLog::Open(
      path_,
      [&](files::LogRecord&& record) {
        if (ApplyRecord(image_, item_owner_, record.kind, record.payload)) {
          ++applied;
          return;
        }
        ++unapplied;
        log_.Log(kLogError, "Journal " + path_ + ": the record of kind " + std::string(1, record.kind) +
                                " at byte " + std::to_string(record.offset) + " cannot be applied; it is lost");
      },
      &report, &reason);
  if (!file_) {
    *error = "cannot read " + path_ + ": " + reason;
    return false;
  }
  if (report.Damaged()) {
    log_.Log(kLogError, "Journal " + report.Describe(path_));
  } else if (unapplied > 0) {
    // The snapshot written next replaces the file: what it cannot hold
    // stays under a name of its own.
    std::vector<std::string> removed;
    const std::string aside = files::KeepAside(path_, error, &removed);
    if (aside.empty()) return false;
    std::string line = "Journal " + path_ + ": the file as it was is kept as " + aside;
    for (const std::string& older : removed) line += "; the older copy " + older + " was removed";
    log_.Log(kLogError, line);
  }
  // Copied before any new record is applied; later changes reach image_ alone.
  restored_ = image_;
  log_.Log(kLogInfo, "Journal " + path_ + ": " + std::to_string(applied) + " records read, " +
                         std::to_string(image_.requests.size()) + " undispatched changes, " +
                         std::to_string(image_.queues.size()) + " resend queues restored");
  return true;
}

// Without hold, the file is replaced under the caller's lock. With hold, the lock is given up
// while the new file is written, so callers must not rely on state they read before. True means
// the file was replaced, even when the sync after it failed; broken_ then says so.
bool Journal::WriteSnapshot(std::string* error, std::unique_lock<std::mutex>* hold) {
  // A record lost from here on is not in this snapshot: it asks for the
  // next one.
  const bool was_lost = lost_;
  lost_ = false;
  bool done = false;
  if (hold == nullptr) {
    const std::string snapshot = SnapshotOf(image_);
    done = file_->Replace(snapshot, error);
    if (done) written_ += snapshot.size();
  } else {
    // The image's queued changes are shared, so the copy is cheap; the log
    // keeps the records appended from here on for the new file.
    const JournalImage image = image_;
    const std::string file = file_->StartRewrite();
    // Set before the lock is given up, so that MaybeCompact on another thread returns instead of
    // starting a second rewrite.
    compacting_ = true;
    hold->unlock();
    const bool written = files::RecordLog::WriteRewrite(file, SnapshotOf(image), error);
    hold->lock();
    // A caller syncing the old file must be done with it before it goes.
    synced_cv_.wait(*hold, [&] { return !syncing_; });
    compacting_ = false;
    done = file_->FinishRewrite(written, error);
  }
  if (!done) {
    // The old file stays and still lacks what it lacked before, so the earlier mark comes back; a
    // loss noted while the lock was free is kept as well.
    lost_ = lost_ || was_lost;
    return false;
  }
  // The new file and its rename are on the disk only once its folder is.
  std::string unsynced;
  if (file_->SyncTarget(&unsynced) < 0) {
    broken_ = true;
    lost_ = true;
    log_.Log(kLogError, "Journal " + path_ + " was rewritten but " + unsynced +
                            ": changes accepted from now on are refused until it is rewritten again");
  } else {
    // The snapshot held the whole image of its moment, so an earlier failed sync no longer matters
    // and Accepted may take changes again.
    broken_ = false;
    // Positions are counted over the journal's whole life, so that a
    // caller waiting for an earlier position sees it reached.
    durable_ = written_;
  }
  // The base from which MaybeCompact measures the file's growth.
  snapshot_size_ = file_->Size();
  ++syncs_;
  ++compactions_;
  return true;
}

// Appends without syncing. written_ grows only on success, so it is always a position that a sync
// can reach; after a failure lost_ makes the next MaybeCompact rewrite the file from the image.
bool Journal::Write(char kind, const std::string& payload) {
  const std::string record = files::EncodeRecord(kind, payload);
  std::string error;
  if (!file_->AppendEncoded(record, &error)) {
    lost_ = true;
    log_.Log(kLogError, "Journal " + path_ + " cannot be written (" + error + "): a record of kind " +
                            std::string(1, kind) + " is not kept; the file is cut back to its last whole record");
    return false;
  }
  written_ += record.size();
  return true;
}

// Pass applied as true when the image already holds the change. The result is the position to give
// to WaitDurable, for a caller that needs the record on the disk.
uint64_t Journal::Append(char kind, const std::string& payload, bool applied) {
  // Applied even when it cannot be written: the image stays the truth,
  // and the next snapshot puts it on disk.
  if (!applied && !ApplyRecord(image_, item_owner_, kind, payload)) {
    log_.Log(kLogError, std::string("Journal record of kind ") + kind + " not applied");
  }
  Write(kind, payload);
  return written_;
}

void Journal::WaitDurable(std::unique_lock<std::mutex>& hold, uint64_t upTo) {
  // Ends when the position is on the disk or a sync has failed; in the second case every waiter
  // returns and none tries again. One thread syncs at a time, the others wait for it.
  while (durable_ < upTo && !broken_) {
    if (syncing_) {
      synced_cv_.wait(hold);
      continue;
    }
    // This caller syncs for everyone whose record is written by now.
    const uint64_t target = written_;
    // The target is fixed while the lock is held. With callers waiting at 100, 200 and 300 and
    // written_ at 300, one sync serves all three; a record appended during it, ending at 400,
    // needs the next.
    std::string reason;
    const int fd = file_->SyncTarget(&reason);
    bool synced = fd >= 0;
    if (synced) {
      // Covers the time without the lock: other callers wait instead of syncing too, and
      // WriteSnapshot does not finish its rewrite while fd is in use.
      syncing_ = true;
      hold.unlock();
      synced = files::SyncFileData(fd);
      // Taken before the lock is, since locking may change errno.
      reason = std::strerror(errno);
      hold.lock();
      syncing_ = false;
      ++syncs_;
    }
    if (!synced) {
      broken_ = true;
      lost_ = true;
      log_.Log(kLogError, "Journal " + path_ + " cannot be synchronised (" + reason +
                              "): what was accepted since its last sync may not survive a crash of the machine; later changes are "
                              "refused until the file can be rewritten");
    } else {
      durable_ = std::max(durable_, target);
    }
    // Wakes all: some find their position reached, one of the others runs the next sync, and a
    // waiting rewrite can finish.
    synced_cv_.notify_all();
  }
}

void Journal::MaybeCompact(std::unique_lock<std::mutex>& hold) {
  if (compacting_) return;
  // A record that could not be written or synchronised is in the image
  // only: a snapshot puts it on disk.
  const size_t size = file_->Size();
  // A loss makes the rewrite due at any size, and a drained image has a limit of its own.
  // Otherwise the file must reach both compactAlways and twice the last snapshot: with 1000 and
  // 800 bytes it is due at 1600, so a large image is not rewritten for every few records.
  const bool due = lost_ || (image_.Drained() && size >= options_.compactWhenDrained) ||
                   size >= std::max(options_.compactAlways, 2 * snapshot_size_);
  if (!due) return;
  std::string error;
  // A failure is only logged: the old file stays in use, and a later call tries again while the
  // rewrite is due.
  if (!WriteSnapshot(&error, &hold)) log_.Log(kLogWarning, "Journal not compacted: " + error);
}

uint64_t Journal::Accepted(const std::string& sourceName, const Nim::ChangeDescriptor& cd) {
  std::unique_lock<std::mutex> hold(lock_);
  // A file not known to be on the disk is rewritten first. Refused when it
  // cannot be kept: its source keeps it and sends it again.
  if (broken_) MaybeCompact(hold);
  // Still broken when the rewrite failed, or when another thread is in the middle of one, as
  // MaybeCompact then returns at once.
  if (broken_) throw std::runtime_error("the journal " + path_ + " cannot be synchronised with the disk");
  // Numbered after MaybeCompact, which may have let other changes in. From here to ApplyRecord the
  // lock is held, so two changes cannot get the same number.
  const uint64_t id = image_.lastRequestId + 1;
  const std::string payload = FieldWriter().Add(id).Add(sourceName).Add(cd).str();
  // Written first and applied second, the reverse of Append: a refused change must not enter the
  // image, or the next snapshot would keep it after all. Its number stays free for the next
  // change.
  if (!Write(kAccepted, payload)) throw std::runtime_error("the journal " + path_ + " cannot keep the change");
  if (!ApplyRecord(image_, item_owner_, kAccepted, payload)) {
    log_.Log(kLogError, std::string("Journal record of kind ") + kAccepted + " not applied");
  }
  // The lock is free during the sync, so other threads can append meanwhile and share the next
  // one.
  WaitDurable(hold, written_);
  return id;
}

// Does not wait for the disk: if a crash loses this record, replay finds the request still
// undispatched. A unique_lock is needed because MaybeCompact may give it up.
void Journal::Dispatched(uint64_t id) {
  std::unique_lock<std::mutex> hold(lock_);
  Append(kDispatched, FieldWriter().Add(id).str());
  MaybeCompact(hold);
}

void Journal::TriedMaster(uint64_t id) {
  std::lock_guard<std::mutex> hold(lock_);
  Append(kTriedMaster, FieldWriter().Add(id).str());
}

// The caller chooses seq. It must be unique across all queues, because item_owner_ holds one queue
// name per number. The payload is encoded before the lock is taken, so a long change does not hold
// up other threads.
void Journal::Queued(const std::string& name, uint64_t seq, JournalImage::SharedChange cd) {
  const std::string payload = FieldWriter().Add(seq).Add(name).Add(*cd).str();
  std::lock_guard<std::mutex> hold(lock_);
  // Applied here with the change itself, so that the image shares it.
  item_owner_[seq] = name;
  image_.lastSeq = std::max(image_.lastSeq, seq);
  image_.queues[name].push_back(JournalImage::Item{seq, std::move(cd)});
  // With true, Append does not decode the payload, which would queue the change a second time as a
  // separate copy.
  Append(kQueued, payload, true);
}

void Journal::Queued(const std::string& name, uint64_t seq, const Nim::ChangeDescriptor& cd) {
  Queued(name, seq, std::make_shared<const Nim::ChangeDescriptor>(cd));
}

void Journal::Unqueued(uint64_t seq) {
  std::unique_lock<std::mutex> hold(lock_);
  Append(kUnqueued, FieldWriter().Add(seq).str());
  // Taking out the last item can leave the image drained, and then the lower-level size check may
  // make a rewrite due.
  MaybeCompact(hold);
}

void Journal::QueueCreated(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  Append(kQueueCreated, FieldWriter().Add(name).str());
}

void Journal::QueueRemoved(const std::string& name) {
  std::unique_lock<std::mutex> hold(lock_);
  // One record removes the queue and its items; no kUnqueued is needed for them.
  Append(kQueueRemoved, FieldWriter().Add(name).str());
  MaybeCompact(hold);
}

void Journal::FullSyncMarked(const std::string& name, uint64_t refused) {
  std::lock_guard<std::mutex> hold(lock_);
  Append(kFullSync, FieldWriter().Add(name).Add(refused).str());
}

void Journal::Registered(const std::string& name, const std::vector<SubscriptionEntry>& subscriptions) {
  FieldWriter w;
  // The same layout as in SnapshotOf: name, count, then pairs of type and constraints. ApplyRecord
  // reads both, so the three must change together.
  w.Add(name).Add(static_cast<uint64_t>(subscriptions.size()));
  for (const auto& s : subscriptions) w.Add(s.type).Add(s.constraints);
  std::lock_guard<std::mutex> hold(lock_);
  Append(kRegistered, w.str());
}

void Journal::Unregistered(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  // Removes the registration alone; a queue or full-sync mark under the same name stays until its
  // own record removes it.
  Append(kUnregistered, FieldWriter().Add(name).str());
}

// Counts each replaced file as well as each attempt to sync appended records, beginning with the
// snapshot that Open writes.
uint64_t Journal::Syncs() {
  std::lock_guard<std::mutex> hold(lock_);
  return syncs_;
}

uint64_t Journal::Compactions() {
  std::lock_guard<std::mutex> hold(lock_);
  return compactions_;
}

size_t Journal::FileSize() {
  std::lock_guard<std::mutex> hold(lock_);
  return file_->Size();
}

}  // namespace nim::lumbra

/*
 * Holds back the changes a DSM could not take at once and sends them again, from a resend thread
 * per DSM. A change enters a named queue through Append, is picked by PickNext, sent by Offer and
 * taken out or left by Settle; one the DSM says it can never apply moves to the set-aside file. A
 * change that finds its queue full is refused and marks the DSM for a full synchronisation. lock_
 * guards queues, byte counts and marks; set_aside_lock_ guards the set-aside state. Where both are
 * needed, set_aside_lock_ is taken first, and that order must be kept.
 */
#include "router/qmanager.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ctime>


#include "check/invariant.h"

#include "files/file_descriptor.h"
#include "files/regular_file.h"
#include "protocol/win_config_scramble.h"
#include "orb/call_timeout.h"
#include "router/propagator_request.h"
#include "text/ascii_case.h"

namespace nim::lumbra {

QManager::QManager(RouterLog& log, const RouterTimings& timings) : log_(log), timings_(timings) {}

// The resend threads work on this object's queues and locks, so they are joined before its members
// are destroyed.
QManager::~QManager() { Stop(); }

void QManager::Stop() { resends_.StopAndJoin(); }

// The pointer may be null: each use tests it, and without a journal the queues and marks are held
// in memory alone. Calls to the journal are made under lock_, so their order matches the order in
// which the queues changed.
void QManager::SetJournal(Journal* journal) {
  std::lock_guard<std::mutex> hold(lock_);
  journal_ = journal;
}

// Writes the file at once, so that marks already held show in it without waiting for the next
// refusal. An empty path turns the writing off.
void QManager::SetFullSyncFile(std::string path) {
  std::lock_guard<std::mutex> hold(lock_);
  full_sync_file_ = std::move(path);
  WriteFullSyncFile();
}

namespace {

// Uses gmtime_r with a local buffer because resend threads and callers can format times at the
// same moment. A text such as "1970-01-01 00:00:00 UTC" takes 23 characters and its terminator,
// which fits the 32.
std::string TimeText(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

std::string TypeOf(const Nim::ChangeDescriptor& cd) {
  bool dotted = false;
  return FirstLineType(cd, &dotted);
}

}  // namespace

namespace {

constexpr char kOldValue[] = ".oldValue";

// The attribute must be longer than the suffix, so a bare ".oldValue" with no name before it does
// not count as a replaced value.
bool IsOldValue(const std::string& attribute) {
  const size_t n = std::strlen(kOldValue);
  return attribute.size() > n && attribute.compare(attribute.size() - n, n, kOldValue) == 0;
}

// The type, the first attribute with a value (not the operation, not a
// replaced value) and that value; the value it replaces when the change
// carries one.
struct ObjectKey {
  std::string type;
  std::string attribute;
  std::string value;
  std::string replaced;
};

// Finds what a change is about from its "type.attribute=value" lines. "User.name=ann" with
// "User.name.oldValue=bob" gives type User, attribute name, value ann and replaced bob. The result
// depends on the order of the lines, since the first usable attribute wins.
ObjectKey KeyOf(const Nim::ChangeDescriptor& cd) {
  ObjectKey key;
  std::map<std::string, std::string> replaced;
  for (CORBA::ULong i = 0; i < cd.valStrings.length(); ++i) {
    const std::string line = cd.valStrings[i].in();
    const size_t dot = line.find('.');
    const size_t equals = line.find('=');
    // The dot must come before the equals sign: in "note=a.b" the dot belongs to the value, so the
    // line names no type and is skipped.
    if (dot == std::string::npos || equals == std::string::npos || equals < dot) continue;
    // Taken before the test for an empty value, so that a change whose values are all empty still
    // has a type.
    if (key.type.empty()) key.type = line.substr(0, dot);
    const std::string attribute = line.substr(dot + 1, equals - dot - 1);
    const std::string value = line.substr(equals + 1);
    if (value.empty() || attribute.rfind("opType", 0) == 0) continue;
    if (IsOldValue(attribute)) {
      replaced.emplace(attribute.substr(0, attribute.size() - std::strlen(kOldValue)), value);
    } else if (key.attribute.empty()) {
      key.attribute = attribute;
      key.value = value;
    }
  }
  // Looked up after the loop because the line with the old value may stand before or after the one
  // with the new value. An old value equal to the new one is no rename and is left out.
  auto it = replaced.find(key.attribute);
  if (!key.attribute.empty() && it != replaced.end() && it->second != key.value) key.replaced = it->second;
  return key;
}

}  // namespace

// Gives "User name=ann", or "User" when no attribute has a value, or "(no type)". Besides being
// logged, this text is the key by which changes are compared and set-aside entries are indexed, so
// altering its form alters what counts as the same object.
std::string ChangeObject(const Nim::ChangeDescriptor& cd) {
  const ObjectKey key = KeyOf(cd);
  return key.type.empty() ? "(no type)" : key.attribute.empty() ? key.type : key.type + " " + key.attribute + "=" + key.value;
}

std::string RefusedChangeLine(const Nim::ChangeDescriptor& cd, const std::string& name, const std::string& reason) {
  return LoadText(22095) + ": change " + std::to_string(static_cast<long>(cd.transID)) + " (" + ChangeObject(cd) +
         ") for " + name + ": " + reason;
}

// The present name comes first, and Routed relies on that. A change that renames bob to ann yields
// "User name=ann" and "User name=bob", so it also matches earlier changes made under the old name.
std::vector<std::string> ChangeObjectNames(const Nim::ChangeDescriptor& cd) {
  const ObjectKey key = KeyOf(cd);
  std::vector<std::string> names{ChangeObject(cd)};
  if (!key.replaced.empty()) names.push_back(key.type + " " + key.attribute + "=" + key.replaced);
  return names;
}

// One shared name is enough: a change of bob and a later one renaming bob to ann are the same
// object. Changes with no usable attribute have just their type as name, so two of the same type
// match, which errs towards keeping their order.
bool SameObject(const Nim::ChangeDescriptor& a, const Nim::ChangeDescriptor& b) {
  const std::vector<std::string> namesA = ChangeObjectNames(a);
  const std::vector<std::string> namesB = ChangeObjectNames(b);
  return std::any_of(namesA.begin(), namesA.end(), [&](const std::string& name) {
    return std::find(namesB.begin(), namesB.end(), name) != namesB.end();
  });
}

// Rebuilds queues and marks from the journal's image without writing them to the journal again.
// The queue bounds are not applied here, so restored queues keep their whole content. The types
// behind the restored marks are not set here; SetMarkedTypes supplies them.
void QManager::Restore(const JournalImage& image) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto now = std::chrono::system_clock::now();
  for (const auto& [name, items] : image.queues) {
    Queue& queue = queues_[name];
    for (const auto& item : items) {
      const size_t bytes = journal_format::ChangeBytes(*item.cd);
      // No first call can be out for a restored change, so callPending is false and a resend may
      // take it straight away. Its queue time is the time of the restore, which is what the resend
      // warnings then show as "queued since".
      queue.items.push_back(Item{item.seq, item.cd, false, bytes, now});
      queue.bytes += bytes;
      total_bytes_ += bytes;
    }
  }
  for (const auto& [name, refused] : image.fullSync) full_[name] = refused;
  // Sequence numbers serve as tickets and show which change is newer, so new ones must lie above
  // the restored ones. With a last number of 41 the next change gets at least 42.
  next_seq_ = std::max(next_seq_, image.lastSeq + 1);
  WriteFullSyncFile();
}

bool QManager::createQueue(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  if (queues_.emplace(name, Queue{}).second && journal_) journal_->QueueCreated(name);
  return true;
}

// Creates the queue if needed and takes it from the resend that owns it. Generation 0 means that
// no thread owns the queue: a running resend finds its own number gone at its next PickNext and
// ends, and ensureResend may start a new one.
void QManager::holdQueue(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  auto [it, created] = queues_.emplace(name, Queue{});
  if (created && journal_) journal_->QueueCreated(name);
  it->second.generation = 0;
  wake_.notify_all();
}

// Caller holds lock_. The journal is told first because the name lives in the map node that the
// erase destroys. The iterator and references to the queue are invalid afterwards.
void QManager::EraseQueue(std::map<std::string, Queue>::iterator it) {
  if (journal_) journal_->QueueRemoved(it->first);
  total_bytes_ -= it->second.bytes;
  queues_.erase(it);
}

// Caller holds lock_ and calls this before erasing the item, since the item is usually a reference
// into the queue. The queue's count and the total must move together, or the bounds in Append
// drift.
void QManager::Uncount(Queue& queue, const Item& item) {
  queue.bytes -= item.bytes;
  total_bytes_ -= item.bytes;
}

size_t QManager::queuedBytes(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = queues_.find(name);
  return it == queues_.end() ? 0 : it->second.bytes;
}

size_t QManager::queuedBytes() {
  std::lock_guard<std::mutex> hold(lock_);
  return total_bytes_;
}

// The list is placed in the directory of the set-aside file: "/data/aside" gives "/data/" plus the
// list's name, and a path without a slash gives the list's name alone. An empty path turns setting
// aside off. The entries are read before the list and the index are made, as both are derived from
// them.
void QManager::SetSetAsideFile(std::string path) {
  std::lock_guard<std::mutex> hold(set_aside_lock_);
  set_aside_file_ = std::move(path);
  const size_t slash = set_aside_file_.rfind('/');
  set_aside_list_ = set_aside_file_.empty() ? std::string()
                    : (slash == std::string::npos ? std::string() : set_aside_file_.substr(0, slash + 1)) +
                          kSetAsideListFile;
  set_aside_.clear();
  set_aside_log_.reset();
  if (!set_aside_file_.empty()) OpenSetAside();
  WriteSetAsideList();
  IndexSetAside();
}

namespace {

// Values of attributes whose names say they hold a secret are kept
// scrambled in the set-aside file, marked so, and put back when the change
// is offered again. A name taken for a secret that is none costs nothing.
constexpr char kScrambledMark[] = "{scrambled}";

// Looks for the parts anywhere in the name, so "shopping" counts as secret because it contains
// "pin".
bool IsSecretAttribute(const std::string& name) {
  static const char* const kParts[] = {"password", "passwd", "pwd",   "secret",     "cipher",
                                       "key",      "token",  "pin",   "credential", "passphrase"};
  return std::any_of(std::begin(kParts), std::end(kParts),
                     [&name](const char* part) { return text::IFind(name, part) != std::string::npos; });
}

// Scrambles (`hide`) or restores the secret values of a change.
Nim::ChangeDescriptor WithSecrets(const Nim::ChangeDescriptor& cd, bool hide) {
  Nim::ChangeDescriptor out = cd;
  // Returns false when the value is to stay as it is: an empty one when hiding, and when
  // restoring, one without the mark or one that cannot be unscrambled. An unmarked value therefore
  // passes through a restore unchanged.
  const auto convert = [hide](const std::string& value, std::string* result) {
    const size_t mark = std::strlen(kScrambledMark);
    if (hide) {
      if (value.empty()) return false;
      *result = kScrambledMark + config::ScrambleValue(value);
      return true;
    }
    return value.compare(0, mark, kScrambledMark) == 0 && config::UnscrambleValue(value.substr(mark), result);
  };
  std::string converted;
  for (CORBA::ULong i = 0; i < out.valStrings.length(); ++i) {
    const std::string line = out.valStrings[i].in();
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const size_t dot = line.rfind('.', equals);
    const std::string attribute = line.substr(dot == std::string::npos ? 0 : dot + 1, equals - (dot == std::string::npos ? 0 : dot + 1));
    if (IsSecretAttribute(attribute) && convert(line.substr(equals + 1), &converted)) {
      out.valStrings[i] = (line.substr(0, equals + 1) + converted).c_str();
    }
  }
  // The user password of the change is a field of its own, not one of the value lines, so the loop
  // above does not reach it.
  if (convert(cd.userpwd.in(), &converted)) out.userpwd = converted.c_str();
  return out;
}

// The change set aside as it was routed, its secrets restored.
Nim::ChangeDescriptor EntryChange(const journal_format::SetAsideEntry& entry) { return WithSecrets(entry.cd, false); }

}  // namespace

// Counts the entries under DSM name and object, so that Routed can dismiss a change without going
// through the entries. The secrets are restored first because routed changes carry plain values; a
// scrambled key would not match them. A rename is counted under both names. Run it after
// set_aside_ changes.
void QManager::IndexSetAside() {
  set_aside_objects_.clear();
  for (const auto& entry : set_aside_) {
    for (const std::string& object : ChangeObjectNames(EntryChange(entry))) ++set_aside_objects_[{entry.name, object}];
  }
}

// Caller holds set_aside_lock_. Damage to the log and whole records of another kind are counted
// apart, because the log's own report tells of the first alone.
void QManager::OpenSetAside() {
  size_t unreadable = 0;
  const auto read = [&](files::LogRecord&& record) {
    // Each record read on its own: one that is not a change set aside
    // costs only itself.
    std::vector<journal_format::SetAsideEntry> one;
    size_t end = 0;
    // The record is encoded again so that the common reader, which takes encoded bytes, can parse
    // it. Exactly one entry must come out for it to be kept.
    if (record.kind != journal_format::kSetAside ||
        !journal_format::ReadSetAsideRecords(files::EncodeRecord(record.kind, record.payload), &one, &end) ||
        one.size() != 1) {
      ++unreadable;
      return;
    }
    set_aside_.push_back(std::move(one.front()));
  };
  files::RecordLogReport report;
  std::string error;
  set_aside_log_ = files::RecordLog::Open(set_aside_file_, read, &report, &error);
  if (!set_aside_log_) {
    // The callback may have added entries before the open failed. They are dropped, since no later
    // rewrite could keep the file in step with them.
    set_aside_.clear();
    log_.Log(kLogError, "The set-aside file cannot be used (" + error + "): no change is kept in it or sent again "
                            "from it until the engine starts with it readable");
    return;
  }
  if (report.Damaged()) log_.Log(kLogError, "Changes set aside: " + report.Describe(set_aside_file_));
  if (unreadable > 0) {
    // They leave the file at its next rewrite: a copy keeps them.
    std::string aside = report.keptAside;
    // A copy made because of damage already holds these records too, so a second one is made just
    // when there is none.
    if (aside.empty()) aside = files::KeepAside(set_aside_file_, &error);
    log_.Log(kLogError, set_aside_file_ + " holds " + std::to_string(unreadable) +
                            " whole record(s) that are not changes set aside; " +
                            (aside.empty() ? "they cannot be kept aside (" + error + ")"
                                           : "the file as it was is kept as " + aside));
  }
  if (!set_aside_.empty()) {
    log_.Log(kLogInfo, std::to_string(set_aside_.size()) + " change(s) set aside are kept in " + set_aside_file_);
  }
}

// Replaces the file's content with the stored bytes of the given entries; an empty vector empties
// it. It leaves set_aside_ alone: callers assign the new vector after success, so that a failed
// write leaves memory and file agreeing.
bool QManager::RewriteSetAside(const std::vector<journal_format::SetAsideEntry>& entries, std::string* error) {
  if (!set_aside_log_) {
    *error = set_aside_file_ + " is not open";
    return false;
  }
  std::string records;
  for (const auto& entry : entries) records += entry.record;
  return set_aside_log_->Replace(records, error);
}

// Rebuilds the whole list from set_aside_, under set_aside_lock_. It is a readable view and is not
// read back as data, so a failure to write it is logged and loses no change.
void QManager::WriteSetAsideList() {
  if (set_aside_list_.empty()) return;
  std::string text = "; Changes set aside because their DSM cannot apply them, per DSM: when (UTC), the object, the\n"
                     "; transaction id and the reason. To send a DSM's again once its device is mended, write the\n"
                     "; DSM's name (as the console shows it, or as a section below names it) on a line of\n"
                     "; " + std::string(kSetAsideResendFile) + " beside this file. Within seconds the router takes "
                     "the name out and\n"
                     "; sends them to the DSM; one that is not attached gets them once you initialise or activate\n"
                     "; it. Kept in " + set_aside_file_ + ".\n";
  std::map<std::string, std::vector<const journal_format::SetAsideEntry*>> by_name;
  for (const auto& entry : set_aside_) by_name[entry.name].push_back(&entry);
  for (const auto& [name, list] : by_name) {
    text += "[" + name + "]\n";
    size_t n = 0;
    for (const auto* entry : list) {
      std::string reason = entry->reason;
      // A reason of several lines would break the one-line-per-change form of the list.
      std::replace(reason.begin(), reason.end(), '\n', ' ');
      // The entry is shown as stored, so a secret value that serves as the object's name appears
      // scrambled here.
      text += std::to_string(++n) + "=" + entry->when + " | " + ChangeObject(entry->cd) + " | change " +
              std::to_string(static_cast<long>(entry->cd.transID)) + " | " + reason + "\n";
    }
  }
  if (!files::ReplaceFileContents(set_aside_list_, text, 0600)) {
    log_.Log(kLogError, "Cannot write " + set_aside_list_ + ": the list of changes set aside is not readable");
  }
}

// True means that the caller may take the change out of the queue, because it is kept on disk or a
// newer change replaces it. False means that it must stay queued. queuedSeq is the change's own
// number in the queue, by which the newer ones are told from it.
bool QManager::SetAside(const std::string& name, const Nim::ChangeDescriptor& cd, const std::string& reason,
                        uint64_t queuedSeq) {
  std::lock_guard<std::mutex> hold(set_aside_lock_);
  const std::string object = ChangeObject(cd);
  const std::string what = "Change " + std::to_string(static_cast<long>(cd.transID)) + " (" + object + ") for " + name;
  // The changes queued behind it were routed after it: one of the same
  // object makes it stale for good.
  bool superseded = false;
  long newer = 0;
  {
    // lock_ is held for this search alone. The durable write further down runs without it, so a
    // slow disk does not hold up changes being queued.
    std::lock_guard<std::mutex> queued(lock_);
    auto it = queues_.find(name);
    if (it != queues_.end()) {
      for (const Item& item : it->second.items) {
        // With 7 set aside from a queue of 7, 8 and 9, just 8 and 9 can replace it. The number
        // test also keeps the change from matching itself, as it is still in the queue.
        if (item.seq <= queuedSeq || !SameObject(*item.cd, cd)) continue;
        superseded = true;
        newer = static_cast<long>(item.cd->transID);
        break;
      }
    }
  }
  if (superseded) {
    log_.Log(kLogError, what + " cannot be applied (" + reason + ") and is not set aside: change " +
                            std::to_string(newer) + " of the same object, newer, waits for " + name +
                            " in its queue, and an older change is never sent after a newer one");
    return true;
  }
  // A change that cannot be kept is not dropped: it waits in its DSM's
  // queue, where the operator sees it, until the DSM takes it or there is
  // room to set it aside.
  const std::string stays = "; " + name + " cannot apply it (" + reason + "), and it stays queued for " + name +
                            ", offered again until " + name + " takes it or it can be set aside";
  if (set_aside_file_.empty()) {
    log_.Log(kLogError, what + " cannot be kept: the router keeps no set-aside file" + stays);
    return false;
  }
  journal_format::SetAsideEntry entry;
  entry.when = TimeText(std::chrono::system_clock::now());
  entry.name = name;
  entry.reason = reason;
  // Scrambled before the record is made, so the bytes on disk and the entry in memory hold the
  // same form.
  entry.cd = WithSecrets(cd, true);
  entry.record = journal_format::SetAsideRecord(entry.when, name, reason, entry.cd);
  const size_t held = set_aside_log_ ? static_cast<size_t>(set_aside_log_->Size()) : 0;
  std::string error;
  // Reaching the bound exactly is allowed: with 900 bytes held and a bound of 1000, a record of
  // 100 fits and one of 101 does not. A file that is not open counts as 0 here and is caught by
  // the next test.
  if (held + entry.record.size() > timings_.setAsideBytesLimit) {
    log_.Log(kLogError, what + " cannot be kept in " + set_aside_file_ + ": it holds " + std::to_string(held) +
                            " bytes, and its bound is " + std::to_string(timings_.setAsideBytesLimit) + stays);
    return false;
  }
  if (!set_aside_log_ || !set_aside_log_->AppendDurably(entry.record, &error)) {
    // A record not on the disk is cut back out of the file: the records
    // after it stay readable, and it never reads as kept after a crash.
    log_.Log(kLogError, what + " cannot be written to " + set_aside_file_ + " (" +
                            (set_aside_log_ ? error : std::string("the file is not open")) + ")" + stays);
    return false;
  }
  // Added once the record is on disk, so an entry in memory has a record behind it. The list and
  // the index follow, since both are built from the vector.
  set_aside_.push_back(std::move(entry));
  WriteSetAsideList();
  IndexSetAside();
  log_.Log(kLogError, what + " is set aside, not sent again: " + reason + "; it is kept in " + set_aside_file_ +
                          " and listed in " + set_aside_list_);
  return true;
}

// Removes the set-aside changes that a change now going to the DSM makes stale. Two quick tests
// come first, one for the DSM and one for the object's names, so that the entries are unscrambled
// and the file rewritten just when something matches.
void QManager::Routed(const std::string& name, const Nim::ChangeDescriptor& cd) {
  std::lock_guard<std::mutex> hold(set_aside_lock_);
  // Most changes find nothing set aside for their DSM: no object is named.
  const auto first = set_aside_objects_.lower_bound({name, std::string()});
  if (first == set_aside_objects_.end() || first->first.first != name) return;
  const std::vector<std::string> names = ChangeObjectNames(cd);
  if (std::none_of(names.begin(), names.end(),
                   [&](const std::string& object) { return set_aside_objects_.count({name, object}) != 0; })) {
    return;
  }
  const std::string object = names.front();
  const std::string newer = "change " + std::to_string(static_cast<long>(cd.transID));
  std::vector<journal_format::SetAsideEntry> left;
  std::vector<std::string> dropped;
  for (const auto& entry : set_aside_) {
    if (entry.name != name) {
      left.push_back(entry);
      continue;
    }
    // Compared in its plain form: the routed change is not scrambled, and a secret value used as
    // key would differ.
    const Nim::ChangeDescriptor aside = EntryChange(entry);
    if (SameObject(aside, cd)) {
      dropped.push_back("Change " + std::to_string(static_cast<long>(entry.cd.transID)) + " (" +
                        ChangeObject(aside) + ") set aside for " + name + " on " + entry.when);
    } else {
      left.push_back(entry);
    }
  }
  // On disk before the newer change goes: a restart cannot bring them back.
  std::string error;
  if (!RewriteSetAside(left, &error)) {
    log_.Log(kLogError, "Cannot rewrite " + set_aside_file_ + " (" + error + "): the changes of " + object +
                            " set aside for " + name + " stay in it though " + newer +
                            " is newer; do not send them again");
    return;
  }
  for (const std::string& line : dropped) {
    log_.Log(kLogWarning, line + " leaves " + set_aside_file_ + ", never to be sent again: " + newer +
                              " of the same object goes to " + name + " after it, and an older change never "
                              "overwrites a newer one");
  }
  set_aside_ = std::move(left);
  WriteSetAsideList();
  IndexSetAside();
}

// Cuts the list's name off the end, which leaves the directory, and adds the name of the request
// file. It relies on set_aside_list_ ending in kSetAsideListFile, as SetSetAsideFile builds it.
std::string QManager::ResendFile() const {
  return set_aside_list_.substr(0, set_aside_list_.size() - std::strlen(kSetAsideListFile)) + kSetAsideResendFile;
}

// True with no names means that nothing is asked, for instance because there is no file; false
// means that the file could not be read. Callers need the difference, because UseUpResendRequest
// must not rewrite a file it could not read.
bool QManager::ReadResendRequests(std::vector<std::string>* names) {
  names->clear();
  if (set_aside_list_.empty()) return true;
  const std::string path = ResendFile();
  std::error_code missing;
  if (!std::filesystem::exists(path, missing)) return true;
  std::string text;
  std::string error;
  if (!files::ReadRegularFile(path, &text, &error)) {
    // Read again at each look: told once per failure, not at every look.
    if (error != resend_error_) {
      log_.Log(kLogError, "Cannot read " + path + " (" + error + "): no change set aside is offered again");
    }
    resend_error_ = error;
    return false;
  }
  resend_error_.clear();
  size_t at = 0;
  // Splits by newline, takes a last line without one, drops a carriage return at the end and skips
  // blank lines: "a\r\n\nb" gives "a" and "b". Other spaces stay part of the name.
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) names->push_back(std::move(line));
  }
  return true;
}

// Reads the file anew rather than using the names seen earlier, so that requests added in the
// meantime stay. It removes the lines equal to the request as it was written, repeated ones
// included; that spelling can differ from the DSM's name.
void QManager::UseUpResendRequest(const std::string& request) {
  std::vector<std::string> names;
  if (!ReadResendRequests(&names)) return;
  std::string rest;
  for (const std::string& line : names) {
    if (line != request) rest += line + "\n";
  }
  if (!files::ReplaceFileContents(ResendFile(), rest, 0600)) {
    log_.Log(kLogError, "Cannot rewrite " + ResendFile() + ": " + request + " stays named in it");
  }
}

// Leaves the requests in the file. OfferSetAsideAgain takes one out when it has been served, so a
// stop before that leaves it to be served after the restart.
std::vector<std::string> QManager::ResendRequests() {
  std::lock_guard<std::mutex> hold(set_aside_lock_);
  std::vector<std::string> names;
  if (set_aside_file_.empty() || !ReadResendRequests(&names)) return {};
  if (!set_aside_log_ && !names.empty()) {
    // Nothing can be offered from a file that cannot be used: the requests
    // wait, told once.
    if (!told_unusable_) {
      log_.Log(kLogError, ResendFile() + " asks for changes set aside to be sent again, but " + set_aside_file_ +
                              " cannot be used: the requests stay");
    }
    told_unusable_ = true;
    return {};
  }
  return names;
}

bool QManager::HasSetAside(const std::string& name) {
  std::lock_guard<std::mutex> hold(set_aside_lock_);
  return std::any_of(set_aside_.begin(), set_aside_.end(), [&](const auto& entry) { return entry.name == name; });
}

// Moves the DSM's set-aside changes back into its queue and returns how many joined. With three
// entries, one already queued, one accepted and one refused, it returns 1, keeps the refused entry
// and leaves the request in place. A refusal here also marks the DSM for a full synchronisation,
// as in Append.
size_t QManager::OfferSetAsideAgain(const std::string& name, const std::string& request) {
  std::lock_guard<std::mutex> hold(set_aside_lock_);
  if (set_aside_file_.empty() || !set_aside_log_) return 0;
  // A queue that was full for them is tried again once it has drained, not
  // at every look.
  if (waiting_for_room_.count(name) != 0 && queuedBytes(name) > 0) return 0;
  waiting_for_room_.erase(name);
  const std::string asked = ResendFile() + " asks for the changes set aside for " + name +
                            (request == name ? std::string() : " (named " + request + " in it)");
  std::vector<journal_format::SetAsideEntry> left;
  size_t offered = 0;
  size_t refused = 0;
  size_t queued = 0;
  for (const auto& entry : set_aside_) {
    if (entry.name != name) {
      left.push_back(entry);
      continue;
    }
    const Nim::ChangeDescriptor change = WithSecrets(entry.cd, false);
    // The file is rewritten after the changes are queued, so a stop in between leaves them in both
    // places. This test finds them when the request is served again. It compares plain values,
    // hence the restore above.
    if (Holds(name, change)) {
      ++queued;
    } else if (enqueue(name, change)) {
      ++offered;
    } else {
      ++refused;
      left.push_back(entry);
    }
  }
  if (queued > 0) {
    log_.Log(kLogWarning, std::to_string(queued) + " change(s) set aside for " + name + " are in its queue already "
                              "(offered before the engine stopped, and still named in " + set_aside_file_ +
                              "): they are not offered twice");
  }
  if (offered > 0 || queued > 0) {
    // The queue holds them now (and the journal): a file that keeps them too
    // would offer them again at the next request.
    std::string error;
    if (!RewriteSetAside(left, &error)) {
      log_.Log(kLogError, "Cannot rewrite " + set_aside_file_ + " (" + error + "): the changes offered again to " +
                              name + " stay in it and are offered again at its next request too");
    } else {
      set_aside_ = std::move(left);
      WriteSetAsideList();
      IndexSetAside();
    }
  }
  if (offered == 0 && refused == 0 && queued == 0) {
    log_.Log(kLogWarning, asked + " to be sent again, but none is kept; the request is used up");
  } else if (offered > 0 || refused > 0) {
    log_.Log(kLogWarning, std::to_string(offered) + " change(s) set aside for " + name + " are offered again, as " +
                              ResendFile() + " asked");
  }
  // Used up only once every change it asks for is on its way.
  if (refused > 0) {
    waiting_for_room_.insert(name);
    log_.Log(kLogError, std::to_string(refused) + " change(s) set aside for " + name + " cannot join its full " +
                            "resend queue: they stay set aside, and " + request + " stays named in " +
                            ResendFile() + ", served again once the queue has drained");
  } else {
    UseUpResendRequest(request);
  }
  return offered;
}

// The transaction id alone does not settle it: the value lines must agree too, in number, order
// and content. Another change under the same id is thus not mistaken for this one.
bool QManager::Holds(const std::string& name, const Nim::ChangeDescriptor& cd) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = queues_.find(name);
  if (it == queues_.end()) return false;
  return std::any_of(it->second.items.begin(), it->second.items.end(), [&](const Item& item) {
    if (item.cd->transID != cd.transID || item.cd->valStrings.length() != cd.valStrings.length()) return false;
    for (CORBA::ULong i = 0; i < cd.valStrings.length(); ++i) {
      if (std::strcmp(item.cd->valStrings[i].in(), cd.valStrings[i].in()) != 0) return false;
    }
    return true;
  });
}

// Drops the queue and what it holds without marking the DSM. dropQueue is the one to use where the
// loss has to be recorded.
bool QManager::removeQueue(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = queues_.find(name);
  if (it != queues_.end()) EraseQueue(it);
  return true;
}

// Returns the number of changes lost, while the log also gives the running total: with 2 already
// marked and 3 queued, it returns 3 and tells of 5. An empty or absent queue leaves no mark.
uint64_t QManager::dropQueue(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = queues_.find(name);
  if (it == queues_.end()) return 0;
  const uint64_t dropped = it->second.items.size();
  uint64_t marked = 0;
  // Done before the queue is erased, as the marks need the type of each change.
  for (const Item& item : it->second.items) marked = MarkForFullSync(name, *item.cd);
  EraseQueue(it);
  if (dropped == 0) return 0;
  // The mark is on disk before the line that tells of it.
  WriteFullSyncFile();
  log_.Log(kLogWarning, "DSM " + name + " left without keeping its queue: " + std::to_string(dropped) + " queued change" +
                            (dropped == 1 ? "" : "s") + " removed, " + std::to_string(marked) + " in all not delivered; " +
                            name + " needs a full synchronisation");
  return dropped;
}

// Caller holds lock_ and writes the full-sync file afterwards, which lets dropQueue mark many
// changes with one write. The serial kept for the type is that of its latest refusal;
// fullSyncBrought compares it with the point at which a synchronisation began.
uint64_t QManager::MarkForFullSync(const std::string& name, const Nim::ChangeDescriptor& cd) {
  uint64_t& marked = full_[name];
  ++marked;
  full_types_[name][TypeOf(cd)] = ++refusal_serial_;
  if (journal_) journal_->FullSyncMarked(name, marked);
  return marked;
}

bool QManager::enqueue(const std::string& name, const Nim::ChangeDescriptor& cd) {
  return enqueueTracked(name, cd) != 0;
}

// Returns the change's sequence number as a ticket for dropQueued and settleQueued, or 0 when the
// queue refused it. With callPending set, the first call for the change is still out, and PickNext
// does not send it until settleQueued clears the flag.
uint64_t QManager::enqueueTracked(const std::string& name, const Nim::ChangeDescriptor& cd, bool callPending) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = queues_.find(name);
  if (it == queues_.end()) {
    it = queues_.emplace(name, Queue{}).first;
    if (journal_) journal_->QueueCreated(name);
  }
  return Append(it->second, name, cd, callPending);
}

// For a change that turns out to need no resend. kWhileResending tells the caller that a resend of
// the same change is under way and can still reach the DSM. sending is left set in that case: the
// resend's own Settle clears it and finds nothing more to remove.
QManager::Dropped QManager::dropQueued(const std::string& name, uint64_t ticket) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = queues_.find(name);
  if (ticket == 0 || it == queues_.end()) return Dropped::kGone;
  auto& items = it->second.items;
  for (auto item = items.begin(); item != items.end(); ++item) {
    if (item->seq != ticket) continue;
    Uncount(it->second, *item);
    items.erase(item);
    if (journal_) journal_->Unqueued(ticket);
    wake_.notify_all();
    return it->second.sending == ticket ? Dropped::kWhileResending : Dropped::kDropped;
  }
  return Dropped::kGone;
}

// The first call has ended without taking the change out, so a resend may now send it. The wake-up
// is for a PickNext waiting on this flag. False means that the change is no longer queued.
bool QManager::settleQueued(const std::string& name, uint64_t ticket) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = queues_.find(name);
  if (ticket == 0 || it == queues_.end()) return false;
  bool found = false;
  for (auto& item : it->second.items) {
    if (item.seq != ticket) continue;
    item.callPending = false;
    found = true;
  }
  wake_.notify_all();
  return found;
}

// Joins an existing queue and does not create one. Test and append share one hold of the lock;
// asking hasQueue and then calling enqueue would let the queue end in between and be created anew.
QManager::Joined QManager::joinQueue(const std::string& name, const Nim::ChangeDescriptor& cd) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = queues_.find(name);
  if (it == queues_.end()) return Joined::kNoQueue;
  return Append(it->second, name, cd, false) != 0 ? Joined::kJoined : Joined::kRefused;
}

// Caller holds lock_. The bounds are tested in turn and the first one hit is named in the log.
// With a byte bound of 100 and 90 queued, a change of 10 joins and one of 11 is refused. A refusal
// leaves the queue as it was, so later changes can still join behind the gap that the mark
// records.
uint64_t QManager::Append(Queue& queue, const std::string& name, const Nim::ChangeDescriptor& cd,
                          bool callPending) {
  const size_t bytes = journal_format::ChangeBytes(cd);
  std::string bound;
  if (queue.items.size() >= timings_.queueLimit) {
    bound = std::to_string(timings_.queueLimit) + " changes";
  } else if (queue.bytes + bytes > timings_.queueBytesLimit) {
    bound = std::to_string(timings_.queueBytesLimit) + " bytes";
  } else if (total_bytes_ + bytes > timings_.queuesBytesLimit) {
    bound = std::to_string(timings_.queuesBytesLimit) + " bytes of all resend queues";
  }
  if (!bound.empty()) {
    const uint64_t refused = MarkForFullSync(name, cd);
    // The mark is on disk before the line that tells of it.
    WriteFullSyncFile();
    log_.Log(kLogError, "Resend queue of DSM " + name + " is full (" + bound + "): change " +
                            std::to_string(cd.transID) + " refused; " + std::to_string(refused) + " change" +
                            (refused == 1 ? "" : "s") + " refused in all, " + name +
                            " needs a full synchronisation");
    return 0;
  }
  // Numbered and appended under the same lock, so sequence order is queue order. SetAside relies
  // on this to tell newer changes from older ones.
  const uint64_t seq = next_seq_++;
  // One copy is shared by the queue, the journal and the resend, which can go on using it after
  // the item has left the queue.
  auto shared = std::make_shared<const Nim::ChangeDescriptor>(cd);
  queue.items.push_back(Item{seq, shared, callPending, bytes, std::chrono::system_clock::now()});
  queue.bytes += bytes;
  total_bytes_ += bytes;
  if (journal_) journal_->Queued(name, seq, std::move(shared));
  return seq;
}

// Caller holds lock_. The head is not counted among the waiting but is included in the bytes:
// three items give "2 changes". The time is that of the head, the oldest.
std::string QManager::Waiting(const std::string& name) {
  auto it = queues_.find(name);
  if (it == queues_.end() || it->second.items.empty()) return std::string();
  const auto& items = it->second.items;
  const size_t behind = items.size() - 1;
  return std::to_string(behind) + " change" + (behind == 1 ? "" : "s") + " (" +
         std::to_string(it->second.bytes) + " bytes in all) wait behind it, queued since " +
         TimeText(items.front().queued);
}

// Has a side effect: an empty queue is removed, so a later joinQueue answers kNoQueue and the
// change can go to the DSM directly.
bool QManager::hasQueuedData(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = queues_.find(name);
  if (it == queues_.end()) return false;
  if (it->second.items.empty()) {
    EraseQueue(it);
    return false;
  }
  return true;
}

bool QManager::hasQueue(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  return queues_.count(name) != 0;
}

std::vector<Nim::ChangeDescriptor> QManager::copyQueue(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<Nim::ChangeDescriptor> out;
  auto it = queues_.find(name);
  if (it == queues_.end()) return out;
  for (const auto& item : it->second.items) out.push_back(*item.cd);
  return out;
}

bool QManager::needsFullSync(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  return full_.count(name) != 0;
}

uint64_t QManager::refusedCount(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = full_.find(name);
  return it == full_.end() ? 0 : it->second;
}

std::map<std::string, uint64_t> QManager::fullSyncMarks() {
  std::lock_guard<std::mutex> hold(lock_);
  return full_;
}

// Read when a full synchronisation begins and passed later to fullSyncBrought as since, to tell
// refusals before it from those after.
uint64_t QManager::refusalSerial() {
  std::lock_guard<std::mutex> hold(lock_);
  return refusal_serial_;
}

// Supplies types for a mark that may have none, as after a restore. Serial 0 lies at or below any
// starting point, so the next synchronisation of that type clears it. emplace leaves the serial of
// a refusal already noted alone. With no type known, "*" stands in and is cleared by a
// synchronisation of whichever type comes first.
void QManager::SetMarkedTypes(const std::string& name, const std::vector<std::string>& types) {
  std::lock_guard<std::mutex> hold(lock_);
  if (full_.count(name) == 0) return;
  auto& marked = full_types_[name];
  for (const std::string& type : types) marked.emplace(type, 0);
  if (marked.empty()) marked.emplace("*", 0);
}

// Takes one synchronised type off the DSM's mark and returns true when that was the last, which
// lifts the mark. A mark whose types are not known stays, since nothing shows what it still lacks.
bool QManager::fullSyncBrought(const std::string& name, const std::string& type, uint64_t since,
                               const std::string& what) {
  std::lock_guard<std::mutex> hold(lock_);
  auto mark = full_types_.find(name);
  if (mark == full_types_.end() || full_.count(name) == 0) return false;
  auto& types = mark->second;
  for (auto it = types.begin(); it != types.end();) {
    // Refused after the synchronisation began: it may not have brought it.
    const bool brought = (it->first == "*" || text::IEquals(it->first, type)) && it->second <= since;
    it = brought ? types.erase(it) : std::next(it);
  }
  if (!types.empty()) {
    std::string left;
    for (const auto& [t, serial] : types) left += (left.empty() ? "" : ", ") + t;
    log_.Log(kLogInfo, what + " brought " + name + " the changes of " + type + " its full resend queue refused; " +
                           name + " stays marked for a full synchronisation of " + left);
    return false;
  }
  full_types_.erase(mark);
  const uint64_t refused = full_[name];
  full_.erase(name);
  if (journal_) journal_->FullSyncMarked(name, 0);
  WriteFullSyncFile();
  log_.Log(kLogWarning, "DSM " + name + " is no longer marked for a full synchronisation: " + what + " brought it " +
                            "the " + std::to_string(refused) + " change" + (refused == 1 ? "" : "s") +
                            " its full resend queue refused");
  return true;
}

// Lifts the mark whatever types it still lists. The count of 0 given to the journal stands for no
// mark, as in fullSyncBrought. False means that there was none.
bool QManager::clearFullSync(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  full_types_.erase(name);
  if (full_.erase(name) == 0) return false;
  if (journal_) journal_->FullSyncMarked(name, 0);
  WriteFullSyncFile();
  return true;
}

// Caller holds lock_. The text goes to a temporary file that is then renamed over the real one, so
// a reader finds the former content or the new one, not a half-written file.
void QManager::WriteFullSyncFile() {
  if (full_sync_file_.empty()) return;
  std::string text = "; DSMs whose resend queue overflowed: each needs a full synchronisation.\n"
                     "; name=number of changes refused\n[FullSync]\n";
  for (const auto& [name, refused] : full_) text += name + "=" + std::to_string(refused) + "\n";
  const std::string temporary = full_sync_file_ + ".new";
  FILE* out = std::fopen(temporary.c_str(), "wb");
  bool written = out != nullptr && std::fwrite(text.data(), 1, text.size(), out) == text.size();
  // Buffered data may reach the file at the close alone, so a failing close counts as a failed
  // write and the old file is kept.
  if (out != nullptr && std::fclose(out) != 0) written = false;
  if (!written || std::rename(temporary.c_str(), full_sync_file_.c_str()) != 0) {
    std::remove(temporary.c_str());
    log_.Log(kLogError, "Cannot write " + full_sync_file_ + ": the marks for full synchronisation are not readable");
  }
}

// Starts a resend after resendDelay even if one is running, which it supersedes, and announces the
// run state to the DSM once the queue is empty. ensureResend, by contrast, leaves a running resend
// alone and announces nothing.
void QManager::processQueue(const std::string& name, Nim::DSMCallback_ptr callback) {
  resends_.JoinFinished();
  std::unique_lock<std::mutex> hold(lock_);
  StartResend(hold, name, callback, timings_.resendDelay, true);
}

void QManager::ensureResend(const std::string& name, Nim::DSMCallback_ptr callback) {
  resends_.JoinFinished();
  std::unique_lock<std::mutex> hold(lock_);
  auto it = queues_.find(name);
  // A generation other than 0 means that a resend owns the queue; a second one would supersede it
  // and reset its growing pause.
  if (it == queues_.end() || it->second.generation != 0) return;
  StartResend(hold, name, callback, timings_.resendRetryMin, false);
}

void QManager::StartResend(std::unique_lock<std::mutex>& hold, const std::string& name,
                           Nim::DSMCallback_ptr callback, std::chrono::milliseconds firstPause, bool announce) {
  // The generation and the thread must be set in one step with the check.
  NIM_ASSERT(hold.owns_lock() && hold.mutex() == &lock_);
  if (resends_.StopRequested() || CORBA::is_nil(callback)) return;
  auto it = queues_.find(name);
  if (it == queues_.end()) return;
  // A fresh number makes this thread the owner. An earlier thread compares its own number in
  // PickNext, finds it outdated and ends, so two resends do not both go on sending from one queue.
  const uint64_t generation = next_generation_++;
  it->second.generation = generation;
  wake_.notify_all();  // a resend it supersedes stops waiting
  // The thread outlives this call, so it needs a reference of its own; _retn then hands that
  // reference to ResendThread, which releases it at its end.
  Nim::DSMCallback_var own = Nim::DSMCallback::_duplicate(callback);
  const bool started = resends_.Start([this, name, own, generation, firstPause, announce]() mutable {
    ResendThread(name, own._retn(), generation, firstPause, announce);
  });
  // Refused only after a stop, which was ruled out above under the same lock.
  NIM_ASSERT(started);
  static_cast<void>(started);
}

// Picks the change to send and marks it as being sent, so each kItem must be followed by a Settle,
// or later picks wait. With probeAfter 0 it takes the head; otherwise probeAfter is the number of
// the refused head, and a change behind it is sought. The call itself is made without lock_.
QManager::Pick QManager::PickNext(const std::string& name, uint64_t generation, uint64_t probeAfter,
                                  const std::set<std::string>& passedOver, Item* item) {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    // Looked up again in each round: the wait below releases the lock, and the queue may be erased
    // or replaced meanwhile.
    auto it = queues_.find(name);
    // Removed, or taken over by a later attach under the same name.
    if (resends_.StopRequested() || it == queues_.end() || it->second.generation != generation) return Pick::kStop;
    Queue& queue = it->second;
    if (queue.items.empty()) {
      // Erased under the same lock that found it empty. A change arriving later creates a new
      // queue without an owner, for which ensureResend can start a thread; otherwise it could join
      // a queue whose thread is about to end.
      EraseQueue(it);
      return Pick::kEmpty;
    }
    // The call of a resend this one superseded (the DSM attached again
    // meanwhile) is still out: its answer decides what is sent next.
    if (queue.sending == 0) {
      const Item& head = queue.items.front();
      if (probeAfter == 0) {
        // The first call of the oldest change is still out: its answer
        // decides whether the change is sent again.
        if (!head.callPending) {
          *item = head;
          queue.sending = item->seq;
          return Pick::kItem;
        }
      } else {
        // The refused head has left the queue in the meantime, so the reason for probing is gone
        // and the resend starts over from the new head.
        if (head.seq != probeAfter) return Pick::kNone;
        for (const Item& later : queue.items) {
          // With A, a later A and B queued and the head A refused, B is picked: the later A must
          // not overtake the first. The names in passedOver hold back the objects of probes that
          // failed in the same way.
          if (later.seq == head.seq || later.callPending) continue;
          const std::vector<std::string> laterNames = ChangeObjectNames(*later.cd);
          if (SameObject(*later.cd, *head.cd) ||
              std::any_of(laterNames.begin(), laterNames.end(),
                          [&](const std::string& n) { return passedOver.count(n) != 0; })) {
            continue;
          }
          *item = later;
          queue.sending = item->seq;
          return Pick::kItem;
        }
        return Pick::kNone;
      }
    }
    // Notifications normally end the wait; the timeout makes it look again regardless. At least 1
    // ms keeps a configured 0 from turning this into a busy loop.
    wake_.wait_for(hold, std::max(timings_.resendRetryMax, std::chrono::milliseconds(1)));
  }
}

// Ends what PickNext began: frees the queue for the next call and, when sent, removes the change.
// It searches by number because the change may not be the head, and dropQueued may already have
// taken it out.
void QManager::Settle(const std::string& name, uint64_t seq, bool sent) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = queues_.find(name);
  if (it == queues_.end()) return;
  // Compared first, so that a late answer does not clear the mark of another call.
  if (it->second.sending == seq) it->second.sending = 0;
  // The waiters cannot go on until this lock is released, so they see the queue after the removal
  // below.
  wake_.notify_all();
  if (!sent) return;
  auto& items = it->second.items;
  for (auto item = items.begin(); item != items.end(); ++item) {
    if (item->seq != seq) continue;
    Uncount(it->second, *item);
    items.erase(item);
    if (journal_) journal_->Unqueued(seq);
    return;
  }
}

// An empty result means that the DSM answered, even with a failure, and the change need not be
// sent again unless setAside has a text. Otherwise the text describes the exception: with refused
// set the DSM answered DSMFailure, and without it the call failed in another way, after which the
// caller sends nothing more until the pause is over.
std::string QManager::Offer(const std::string& name, const Nim::DSMCallback_var& callback, const Item& item,
                           std::string* setAside, bool* refused) {
  *refused = false;
  try {
    // Nobody waits for this call but the resend: a slow DSM is given the
    // time of a late answer, so that a change it applies slowly is not
    // sent to it again.
    nim::orb::ScopedCallTimeout bound(std::max(timings_.resendUpdate, timings_.lateAnswer));
    Nim::UpdateMsg_var msg;
    const Nim::UpdateResult result = callback->Update(*item.cd, msg.out());
    if (result == Nim::failure && msg.operator->() != nullptr && msg->m_msgType == Nim::unfixedError) {
      *setAside = msg->msgText.in();
    } else if (result == Nim::failure) {
      // Refused as it would be when offered at once: the operator reads the
      // same line, not a change that went without a word.
      log_.Log(kLogError, RefusedChangeLine(*item.cd, name, msg.operator->() != nullptr ? msg->msgText.in() : ""));
    }
    return std::string();
  } catch (const Nim::DSMFailure&) {
    *refused = true;
    return DescribeCurrentException();
  } catch (...) {
    return DescribeCurrentException();
  }
}

// Sends from the head until the queue is empty or taken over. Pauses between failed tries double
// from resendRetryMin to resendRetryMax: with 1000 and 5000 ms they run 1000, 2000, 4000, 5000. A
// head that goes through sets the pause back to the shortest.
void QManager::ResendThread(std::string name, Nim::DSMCallback_var callback, uint64_t generation,
                            std::chrono::milliseconds firstPause, bool announce) {
  using ms = std::chrono::milliseconds;
  if (!resends_.SleepUnlessStopping(firstPause)) return;
  const ms shortest = std::max(timings_.resendRetryMin, ms(1));
  ms retry = shortest;
  for (;;) {
    Item head;
    const Pick picked = PickNext(name, generation, 0, {}, &head);
    if (picked == Pick::kStop) return;
    // The one way to the announcement at the end; a stop or a takeover returns without it.
    if (picked == Pick::kEmpty) break;
    std::string setAside;
    bool refused = false;
    std::string failed = Offer(name, callback, head, &setAside, &refused);
    if (failed.empty()) {
      // Taken, or set aside on the DSM's word that it can never take it.
      if (setAside.empty() || SetAside(name, *head.cd, setAside, head.seq)) {
        Settle(name, head.seq, true);
        retry = shortest;
        continue;
      }
      // It could not be kept: it waits at the head, as one the DSM refused.
      failed = name + " cannot apply it (" + setAside + "), and it cannot be set aside";
      refused = true;
    }
    // Must come before the probes, because PickNext waits while a call of this queue is marked as
    // out. The change itself stays at the head.
    Settle(name, head.seq, false);
    // Whether the DSM is unable to take any change, or only this one, is
    // its host's to judge: it can only tell when the device took another
    // change after this one failed. So when the DSM refused the change (it
    // answered, with DSMFailure, or said it can never apply it and there
    // was no room to set it aside), the changes behind it that name other
    // objects go ahead. One the DSM refuses too is passed over with every
    // later change of its object, so that two bad changes one behind the
    // other do not hold back the good ones behind them; after
    // kRefusedProbesMax refusals the DSM counts as refusing everything (a
    // device-wide fault lets none through: the changes wait in order). A
    // DSM that did not answer gets nothing more until it does.
    size_t wentAhead = 0;
    std::set<std::string> passedOver;
    size_t laterRefusals = 0;
    while (refused && laterRefusals < kRefusedProbesMax) {
      Item later;
      const Pick probe = PickNext(name, generation, head.seq, passedOver, &later);
      if (probe == Pick::kStop) return;
      if (probe != Pick::kItem) break;
      std::string laterAside;
      bool laterRefused = false;
      const std::string laterFailed = Offer(name, callback, later, &laterAside, &laterRefused);
      // One that cannot be set aside stays, passed over as a refused one.
      const bool settled =
          laterFailed.empty() && (laterAside.empty() || SetAside(name, *later.cd, laterAside, later.seq));
      Settle(name, later.seq, settled);
      if (!settled) {
        // No answer at all: further probes would each wait for the call timeout, so the round ends
        // here.
        if (!laterFailed.empty() && !laterRefused) break;
        // Both names of a rename are added. They also keep the next pick from returning this same
        // change, which is still in the queue.
        for (const std::string& n : ChangeObjectNames(*later.cd)) passedOver.insert(n);
        ++laterRefusals;
        continue;
      }
      ++wentAhead;
    }
    std::string waiting;
    {
      std::lock_guard<std::mutex> hold(lock_);
      // Waiting reads the queues without locking, so the lock is taken here and released before
      // the log is written.
      waiting = Waiting(name);
    }
    // The DSM took changes: the head is tried again soon, its host having
    // seen them; the pause grows again while nothing else goes.
    if (wentAhead > 0) retry = shortest;
    log_.Log(kLogWarning, "Resend to " + name + " stopped at change " + std::to_string(head.cd->transID) + " (" +
                              ChangeObject(*head.cd) + "): " + failed + "; " +
                              (wentAhead > 0 ? std::to_string(wentAhead) + " change(s) behind it went ahead; " : "") +
                              waiting + "; next try in " + std::to_string(retry.count()) + " ms");
    if (!resends_.SleepUnlessStopping(retry)) return;
    // Doubled after the sleep, so the pause logged above is the one that was used. The outer max
    // keeps the pause from falling below the shortest when the configured maximum is smaller than
    // the minimum.
    retry = std::min(retry * 2, std::max(timings_.resendRetryMax, shortest));
  }
  if (!announce) return;
  try {
    nim::orb::ScopedCallTimeout bound(timings_.resendUpdate);
    // Made once the queue has been emptied. A failure is logged and changes nothing else, since no
    // change depends on this call.
    callback->NotifySEState(Nim::run);
  } catch (...) {
    log_.Log(kLogWarning, "NotifySEState to " + name + " failed: " + DescribeCurrentException());
  }
}

}  // namespace nim::lumbra

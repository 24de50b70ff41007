#pragma once
// A file of framed, checksummed records, the one form every journal of the
// system keeps its durable state in. A record is one line:
//
//   "<kind> <stored length> <crc32 of kind and payload, 8 hex digits> <stored payload>\n"
//
// where the stored payload is the payload with a backslash written as two
// and a line end as a backslash and "n": a stored payload never holds a
// line end, so every line of a file this writer wrote starts a record, and
// no value inside a payload can read as a record of its own.
//
// Opening reads every whole record. Bytes that do not read as records (a
// last record torn by a crash, a damaged one in the middle, garbage) are
// skipped up to the next line that reads whole as a record, and reported:
// the file as it was is kept aside for the operator under a name of its own
// (the oldest such copies beyond kKeptAside are removed, and named), and
// the log goes on with the records that could be read. Records whose crc
// covers the payload alone, as this form's first writer wrote them, still
// read. Files of the earlier form ("<kind> <length> <crc>\n<payload>\n",
// payloads not escaped) are read and rewritten in this one; there a damaged
// record ends what can be read, as a payload there may hold anything. A
// file is taken to be of that form when its first line is such a header
// (the length it names ending at a line end), or a record of that form
// reads anywhere at the start of a line: damage in
// its first record then reads nothing after it either. An append that
// fails is cut back to the last whole record and reported to the caller,
// so that later records never follow a torn one. Compaction is the caller's rule: it hands over
// the records that replace the whole file, which are put in place by one
// atomic rename, the folder synchronised after it.
//
// Not thread-safe: the caller serialises calls, except WriteRewrite, which
// touches no state of the log and so may run without the caller's lock, and
// the sync of a SyncTarget.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nim::files {

uint32_t Crc32(const std::string& bytes);
// The crc of the two one after the other.
uint32_t Crc32(const std::string& first, const std::string& then);
// One record as it is stored.
std::string EncodeRecord(char kind, const std::string& payload);

struct LogRecord {
  char kind = 0;
  std::string payload;
  // Where the record starts in the file as opened, and its stored size.
  uint64_t offset = 0;
  uint64_t size = 0;
};

// What an open met in the file.
struct RecordLogReport {
  uint64_t records = 0;  // whole records read
  // Of them, records of the earlier form (the file is rewritten).
  uint64_t earlierForm = 0;
  // Bytes that did not read as records, and the stretches they formed;
  // each stretch is at least one record lost.
  uint64_t unreadableBytes = 0;
  uint64_t unreadableStretches = 0;
  // Offset of the first unreadable byte.
  uint64_t firstUnreadableAt = 0;
  // The file may be of the earlier form: nothing after the first damage
  // was read.
  bool stoppedAtDamage = false;
  // Where the file as it was is kept; empty when nothing was unreadable.
  std::string keptAside;
  // Older copies removed to keep their number bounded.
  std::vector<std::string> removedAside;

  bool Damaged() const { return unreadableBytes > 0; }
  // One line for the operator, naming the file; empty when undamaged.
  std::string Describe(const std::string& path) const;
};

class RecordLog {
 public:
  // Reads the file (a missing one is an empty log, created), hands each
  // whole record to `read` in file order, and opens the file for appending.
  // When bytes could not be read, the file as it was is kept aside and the
  // records read are written in its place (so too a file of the earlier
  // form, without keeping it). A rewrite an earlier run left unfinished is
  // removed. Null with the reason in *error when the file cannot be read,
  // kept aside or written.
  static std::unique_ptr<RecordLog> Open(const std::string& path, const std::function<void(LogRecord&&)>& read,
                                         RecordLogReport* report, std::string* error);
  ~RecordLog();
  RecordLog(const RecordLog&) = delete;
  RecordLog& operator=(const RecordLog&) = delete;

  const std::string& path() const { return path_; }
  // The bytes of whole records in the file.
  uint64_t Size() const { return size_; }

  // Appends one record with one write. On failure the file is cut back to
  // its last whole record and false comes back with the reason; a file
  // that cannot even be cut back refuses every later append until a
  // rewrite succeeds.
  bool Append(char kind, const std::string& payload, std::string* error);
  // Appends records already encoded (EncodeRecord), with one write, all or
  // none.
  bool AppendEncoded(const std::string& records, std::string* error);
  // Makes what was appended durable on the disk, and the last rewrite's
  // rename with it.
  bool Sync(std::string* error);
  // AppendEncoded, then Sync. Records that cannot be made durable are cut
  // back out of the file as a failed write is, so that an append the
  // caller was told failed never reads as kept after a restart.
  bool AppendDurably(const std::string& records, std::string* error);
  // The same, for a caller that syncs without its lock: SyncTarget (under
  // the lock) names what to sync, SyncFileData on its descriptor runs
  // without the lock, and a rewrite that replaces the file meanwhile is
  // made durable by its own sync. -1 when the file is not open.
  int SyncTarget(std::string* error);

  // Replaces the whole file with these encoded records in one atomic step;
  // on failure the file stays as it was and appends go on there.
  bool Replace(const std::string& records, std::string* error);

  // Compaction that keeps the caller's lock only for its ends:
  // StartRewrite (under the lock) keeps a copy of every record appended
  // from then on and names the file to write; WriteRewrite (without the
  // lock) writes the snapshot there and makes it durable; FinishRewrite
  // (under the lock) adds the records kept meanwhile and puts the file in
  // place, or with `written` false abandons it. One rewrite at a time. A
  // record appended at offset X during the rewrite is at
  // X - (Size() at StartRewrite) + (snapshot size) in the new file.
  std::string StartRewrite();
  static bool WriteRewrite(const std::string& file, const std::string& records, std::string* error);
  // The same, for a snapshot too large to hold at once: `next` puts the
  // next piece in *piece and answers true, or answers false at the end
  // (with *error set when it failed).
  using Pieces = std::function<bool(std::string* piece, std::string* error)>;
  static bool WriteRewrite(const std::string& file, const Pieces& next, std::string* error);
  // The folder is synchronised after the rename; when it cannot be, the
  // rewrite is in place but Sync fails until the folder can be.
  bool FinishRewrite(bool written, std::string* error);
  bool Rewriting() const { return rewriting_; }

 private:
  RecordLog(std::string path, int fd, uint64_t size);
  bool Reopen(std::string* error);

  const std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
  // A failed append could not be cut back: the file ends in a torn record.
  bool torn_ = false;
  bool rewriting_ = false;
  // The last rename is not known to be on the disk.
  bool folder_unsynced_ = false;
  std::string rewrite_file_;
  std::string appended_since_;
};

// Copies of damaged files kept beside a log; the oldest beyond it goes.
constexpr size_t kKeptAside = 8;

// Gives the file at `path` a second name, "<path>.damaged-<UTC time>", so
// that what replaces it leaves it whole for the operator; that name, or
// empty with the reason in *error. A copy made within the second of the
// newest one (or with the clock set back) takes that one's time with the
// next number, "<UTC time>.<n>": names sort in the order the copies were
// made and are never given twice. The oldest copies beyond kKeptAside are
// removed, their names in *removed.
std::string KeepAside(const std::string& path, std::string* error, std::vector<std::string>* removed = nullptr);

// Reads records from bytes, as Open does, without touching a file.
std::vector<LogRecord> ReadRecords(const std::string& bytes, RecordLogReport* report);

}  // namespace nim::files

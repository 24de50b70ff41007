#include "files/record_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "files/file_descriptor.h"
#include "files/file_system.h"
#include "files/regular_file.h"

namespace nim::files {

uint32_t Crc32(const std::string& bytes) { return Crc32(std::string(), bytes); }

uint32_t Crc32(const std::string& first, const std::string& then) {
  static const auto table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : first) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  for (unsigned char b : then) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

std::string EncodeRecord(char kind, const std::string& payload) {
  std::string stored;
  stored.reserve(payload.size() + 16);
  size_t from = 0;
  for (size_t at = payload.find_first_of("\\\n"); at != std::string::npos;
       at = payload.find_first_of("\\\n", from)) {
    stored.append(payload, from, at - from);
    stored += payload[at] == '\n' ? "\\n" : "\\\\";
    from = at + 1;
  }
  stored.append(payload, from, std::string::npos);
  char header[64];
  std::snprintf(header, sizeof header, "%c %zu %08x ", kind, stored.size(), Crc32(std::string(1, kind), payload));
  std::string record = header;
  record += stored;
  record += '\n';
  return record;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The header both forms share: "<kind> <length> <crc>" and the byte after
// it, parsed strictly so that garbage is not taken for a length. False
// when none reads there; *after is where the byte after the crc is.
bool ReadHeader(const std::string& bytes, size_t at, char* kind, uint64_t* length, uint32_t* crc, size_t* after) {
  const size_t n = bytes.size();
  if (at + 2 > n) return false;
  *kind = bytes[at];
  if (*kind == ' ' || *kind == '\n' || bytes[at + 1] != ' ') return false;
  size_t p = at + 2;
  *length = 0;
  const size_t digits = p;
  while (p < n && bytes[p] >= '0' && bytes[p] <= '9' && p - digits < 16) {
    *length = *length * 10 + static_cast<uint64_t>(bytes[p] - '0');
    ++p;
  }
  if (p == digits || p >= n || bytes[p] != ' ') return false;
  ++p;
  if (p + 9 > n) return false;
  *crc = 0;
  for (size_t i = 0; i < 8; ++i) {
    const int v = HexValue(bytes[p + i]);
    if (v < 0) return false;
    *crc = (*crc << 4) | static_cast<uint32_t>(v);
  }
  *after = p + 8;
  return true;
}

// Reads the record at `at`, the whole line, false when none reads whole
// there. The present form puts a space after the crc and escapes its
// payload; the earlier one put a line end there and stored it as it was.
bool ReadForm(const std::string& bytes, size_t at, bool earlier, LogRecord* record, size_t* next) {
  char kind = 0;
  uint64_t length = 0;
  uint32_t crc = 0;
  size_t p = 0;
  if (!ReadHeader(bytes, at, &kind, &length, &crc, &p) || bytes[p] != (earlier ? '\n' : ' ')) return false;
  ++p;
  const size_t n = bytes.size();
  if (length > n - p || n - p - length < 1 || bytes[p + length] != '\n') return false;
  std::string payload;
  const size_t end = p + length;
  if (earlier) {
    payload.assign(bytes, p, length);
  } else {
    payload.reserve(length);
    for (size_t i = p; i < end;) {
      const size_t special = std::min(bytes.find_first_of("\\\n", i), end);
      payload.append(bytes, i, special - i);
      if (special == end) break;
      // A line end inside is no record of this form; an escape is one of two.
      if (bytes[special] == '\n' || special + 1 == end) return false;
      if (bytes[special + 1] == 'n') {
        payload += '\n';
      } else if (bytes[special + 1] == '\\') {
        payload += '\\';
      } else {
        return false;
      }
      i = special + 2;
    }
  }
  // The crc covers the kind too, so that a damaged kind never reads as
  // another record; records written before it did cover only the payload.
  if (Crc32(std::string(1, kind), payload) != crc && Crc32(payload) != crc) return false;
  record->offset = at;
  record->size = end + 1 - at;
  record->kind = kind;
  record->payload = std::move(payload);
  *next = end + 1;
  return true;
}

std::string UtcStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Reason(const std::string& what, const std::string& path, int error) {
  return what + " " + path + ": " + std::strerror(error);
}

}  // namespace

namespace {

// A copy kept aside, "<file>.damaged-<UTC time>[.<n>]": the time it was
// made, and a number when an earlier copy had that time already.
struct AsideName {
  std::string stamp;
  unsigned long long sequence = 0;
  std::string path;
};

bool AllDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads what follows "<file>.damaged-"; false for a name of another form,
// which is no copy of ours and is left alone.
bool ParseAsideName(const std::string& rest, AsideName* name) {
  static const size_t kStampSize = sizeof "YYYYMMDDTHHMMSSZ" - 1;
  if (rest.size() < kStampSize) return false;
  const std::string stamp = rest.substr(0, kStampSize);
  if (!AllDigits(stamp.substr(0, 8)) || stamp[8] != 'T' || !AllDigits(stamp.substr(9, 6)) || stamp[15] != 'Z') {
    return false;
  }
  name->stamp = stamp;
  name->sequence = 0;
  if (rest.size() == kStampSize) return true;
  const std::string number = rest.substr(kStampSize + 1);
  if (rest[kStampSize] != '.' || !AllDigits(number) || number[0] == '0' || number.size() > 18) return false;
  name->sequence = std::stoull(number);
  return true;
}

bool MadeBefore(const AsideName& a, const AsideName& b) {
  return a.stamp != b.stamp ? a.stamp < b.stamp : a.sequence < b.sequence;
}

std::string NameOf(const std::string& path, const AsideName& name) {
  return path + ".damaged-" + name.stamp + (name.sequence == 0 ? std::string() : "." + std::to_string(name.sequence));
}

}  // namespace

std::string KeepAside(const std::string& path, std::string* error, std::vector<std::string>* removed) {
  const std::string folder = FolderOf(path);
  const size_t slash = path.rfind('/');
  const std::string prefix = path.substr(slash == std::string::npos ? 0 : slash + 1) + ".damaged-";
  std::vector<AsideName> copies;
  for (const std::string& entry : FolderEntries(folder)) {
    AsideName copy;
    if (entry.compare(0, prefix.size(), prefix) != 0 || !ParseAsideName(entry.substr(prefix.size()), &copy)) continue;
    copy.path = folder + "/" + entry;
    copies.push_back(copy);
  }
  std::sort(copies.begin(), copies.end(), MadeBefore);
  // A new copy sorts after every copy there is, also within the second of
  // the newest or with the clock set back: it takes the next number of the
  // newest copy's time then. So the bound always removes the oldest, and a
  // name it removed is never given again to a newer copy.
  AsideName next;
  next.stamp = UtcStamp();
  if (!copies.empty() && !MadeBefore(copies.back(), next)) {
    next.stamp = copies.back().stamp;
    next.sequence = copies.back().sequence + 1;
  }
  std::string aside;
  int failure = 0;
  for (int attempt = 0; attempt < 100 && aside.empty(); ++attempt, ++next.sequence) {
    const std::string name = NameOf(path, next);
    if (::link(path.c_str(), name.c_str()) == 0) {
      aside = name;
      next.path = name;
      break;
    }
    failure = errno;
    // Another process took the name at the same moment: the next number.
    if (failure != EEXIST) break;
  }
  if (aside.empty()) {
    *error = Reason("cannot keep aside the damaged", path, failure);
    return std::string();
  }
  // The copies are bounded: a file damaged at every start does not fill
  // the disk.
  copies.push_back(next);
  std::sort(copies.begin(), copies.end(), MadeBefore);
  for (size_t i = 0; i + kKeptAside < copies.size(); ++i) {
    if (copies[i].path == aside) continue;
    if (::unlink(copies[i].path.c_str()) == 0 && removed != nullptr) removed->push_back(copies[i].path);
  }
  if (!SyncFolder(folder)) {
    *error = Reason("cannot synchronise the folder of", path, errno);
    ::unlink(aside.c_str());
    return std::string();
  }
  return aside;
}

std::string RecordLogReport::Describe(const std::string& path) const {
  if (!Damaged()) return std::string();
  std::string line = path + ": " + std::to_string(unreadableBytes) + " bytes in " +
                     std::to_string(unreadableStretches) + (unreadableStretches == 1 ? " place" : " places") +
                     " (from byte " + std::to_string(firstUnreadableAt) +
                     ") could not be read: at least " + std::to_string(unreadableStretches) +
                     (unreadableStretches == 1 ? " record is" : " records are") + " lost, " +
                     std::to_string(records) + " read";
  if (stoppedAtDamage) {
    line += "; the file may be of the earlier form, where a value may hold anything: nothing after the damage "
            "was read";
  }
  if (!keptAside.empty()) line += "; the file as it was is kept as " + keptAside;
  for (const std::string& removed : removedAside) line += "; the older copy " + removed + " was removed";
  return line;
}

namespace {

// Whether the file may be of the earlier form, where a payload may hold
// anything, a framed record of this form included: its first line is a
// header of that form whose length ends at a line end, or a record of that
// form was read, or one reads whole at the start of any line. A file of
// this form shows none of them, as none of its lines ends after a header;
// nor does one whose first record lost the space after its crc, as the
// length it names then ends elsewhere.
bool MayBeEarlierForm(const std::string& bytes, const RecordLogReport& found) {
  if (found.earlierForm > 0) return true;
  char kind = 0;
  uint64_t length = 0;
  uint32_t crc = 0;
  size_t after = 0;
  if (ReadHeader(bytes, 0, &kind, &length, &crc, &after) && bytes[after] == '\n' &&
      length < bytes.size() - after - 1 && bytes[after + 1 + length] == '\n') {
    return true;
  }
  LogRecord record;
  size_t next = 0;
  for (size_t end = bytes.find('\n'); end != std::string::npos && end + 1 < bytes.size(); end = bytes.find('\n', end + 1)) {
    if (ReadForm(bytes, end + 1, true, &record, &next)) return true;
  }
  return false;
}

}  // namespace

std::vector<LogRecord> ReadRecords(const std::string& bytes, RecordLogReport* report) {
  std::vector<LogRecord> records;
  RecordLogReport found;
  // Records are read one after the other, in either form, up to the first
  // damage; records of the earlier form never after it.
  bool damaged = false;
  size_t at = 0;
  while (at < bytes.size()) {
    LogRecord record;
    size_t next = 0;
    if (ReadForm(bytes, at, false, &record, &next)) {
    } else if (!damaged && ReadForm(bytes, at, true, &record, &next)) {
      ++found.earlierForm;
    } else {
      // Damage. In a file of this form every line starts a record, as no
      // stored payload holds a line end: reading goes on at the next line
      // that reads whole. In one that may be of the earlier form a payload
      // may hold anything, a record of its own included: nothing more is
      // read.
      const size_t start = at;
      size_t resume = bytes.size();
      if (found.stoppedAtDamage || (!damaged && MayBeEarlierForm(bytes, found))) {
        found.stoppedAtDamage = true;
      } else {
        for (size_t end = bytes.find('\n', at); end != std::string::npos && end + 1 < bytes.size();
             end = bytes.find('\n', end + 1)) {
          if (ReadForm(bytes, end + 1, false, &record, &next)) {
            resume = end + 1;
            break;
          }
        }
      }
      damaged = true;
      if (found.unreadableBytes == 0) found.firstUnreadableAt = start;
      found.unreadableBytes += resume - start;
      ++found.unreadableStretches;
      at = resume;
      continue;
    }
    records.push_back(std::move(record));
    ++found.records;
    at = next;
  }
  if (report != nullptr) *report = found;
  return records;
}

RecordLog::RecordLog(std::string path, int fd, uint64_t size) : path_(std::move(path)), fd_(fd), size_(size) {}

RecordLog::~RecordLog() {
  CloseFile(fd_);
  if (rewriting_) RemoveFile(rewrite_file_);
}

std::unique_ptr<RecordLog> RecordLog::Open(const std::string& path, const std::function<void(LogRecord&&)>& read,
                                           RecordLogReport* report, std::string* error) {
  std::string bytes;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) {
    std::string reason;
    if (!ReadRegularFile(path, &bytes, &reason)) {
      *error = reason;
      return nullptr;
    }
  }
  // A rewrite an earlier run did not finish is of no use: what it would
  // have held is in the file.
  RemoveFile(path + ".rewrite");
  RecordLogReport found;
  std::vector<LogRecord> records = ReadRecords(bytes, &found);
  uint64_t size = bytes.size();
  if (found.Damaged() || found.earlierForm > 0) {
    if (found.Damaged()) {
      found.keptAside = KeepAside(path, error, &found.removedAside);
      if (found.keptAside.empty()) return nullptr;
    }
    std::string whole;
    for (LogRecord& record : records) {
      record.offset = whole.size();
      whole += EncodeRecord(record.kind, record.payload);
      record.size = whole.size() - record.offset;
    }
    if (!ReplaceFileContents(path, whole, 0600)) {
      *error = Reason("cannot write the readable records of", path, errno);
      // The damaged file stays under its own name; the second one goes.
      if (!found.keptAside.empty()) RemoveFile(found.keptAside);
      return nullptr;
    }
    size = whole.size();
  }
  bytes.clear();
  bytes.shrink_to_fit();
  const int fd = OpenOrCreateForAppend(path, 0600);
  if (fd < 0) {
    *error = Reason("cannot open", path, errno);
    return nullptr;
  }
  if (report != nullptr) *report = found;
  for (LogRecord& record : records) read(std::move(record));
  return std::unique_ptr<RecordLog>(new RecordLog(path, fd, size));
}

bool RecordLog::Append(char kind, const std::string& payload, std::string* error) {
  return AppendEncoded(EncodeRecord(kind, payload), error);
}

bool RecordLog::AppendEncoded(const std::string& records, std::string* error) {
  if (fd_ < 0) {
    *error = path_ + " is not open";
    return false;
  }
  if (torn_) {
    if (!TruncateFile(fd_, static_cast<long long>(size_))) {
      *error = Reason("cannot cut back the torn end of", path_, errno);
      return false;
    }
    torn_ = false;
  }
  if (!WriteAll(fd_, records)) {
    const int failure = errno;
    // Part of it may be in the file: later records must not follow it.
    if (!TruncateFile(fd_, static_cast<long long>(size_))) torn_ = true;
    *error = Reason("cannot write to", path_, failure);
    return false;
  }
  size_ += records.size();
  if (rewriting_) appended_since_ += records;
  return true;
}

int RecordLog::SyncTarget(std::string* error) {
  if (fd_ < 0) {
    *error = path_ + " is not open";
    return -1;
  }
  if (folder_unsynced_) {
    if (!SyncFolder(FolderOf(path_))) {
      *error = Reason("cannot synchronise the folder of", path_, errno);
      return -1;
    }
    folder_unsynced_ = false;
  }
  return fd_;
}

bool RecordLog::Sync(std::string* error) {
  const int fd = SyncTarget(error);
  if (fd < 0) return false;
  if (!SyncFileData(fd)) {
    *error = Reason("cannot synchronise", path_, errno);
    return false;
  }
  return true;
}

bool RecordLog::AppendDurably(const std::string& records, std::string* error) {
  const uint64_t before = size_;
  if (!AppendEncoded(records, error)) return false;
  if (Sync(error)) return true;
  if (!TruncateFile(fd_, static_cast<long long>(before))) torn_ = true;
  size_ = before;
  if (rewriting_) appended_since_.resize(appended_since_.size() - records.size());
  return false;
}

bool RecordLog::Replace(const std::string& records, std::string* error) {
  const std::string file = StartRewrite();
  return FinishRewrite(WriteRewrite(file, records, error), error);
}

std::string RecordLog::StartRewrite() {
  rewriting_ = true;
  appended_since_.clear();
  rewrite_file_ = path_ + ".rewrite";
  return rewrite_file_;
}

bool RecordLog::WriteRewrite(const std::string& file, const std::string& records, std::string* error) {
  bool given = false;
  return WriteRewrite(
      file,
      [&](std::string* piece, std::string*) {
        if (given) return false;
        given = true;
        *piece = records;
        return true;
      },
      error);
}

bool RecordLog::WriteRewrite(const std::string& file, const Pieces& next, std::string* error) {
  const int fd = OpenForWriting(file);
  if (fd < 0) {
    *error = Reason("cannot write", file, errno);
    return false;
  }
  std::string piece;
  std::string failed;
  bool ok = true;
  while (ok && next(&piece, &failed)) ok = WriteAll(fd, piece);
  int failure = errno;
  if (ok && !failed.empty()) {
    CloseFile(fd);
    RemoveFile(file);
    *error = failed;
    return false;
  }
  if (ok && !SyncFileData(fd)) {
    ok = false;
    failure = errno;
  }
  if (!CloseFileChecked(fd) && ok) {
    ok = false;
    failure = errno;
  }
  if (!ok) {
    *error = Reason("cannot write", file, failure);
    RemoveFile(file);
  }
  return ok;
}

bool RecordLog::FinishRewrite(bool written, std::string* error) {
  const std::string file = rewrite_file_;
  std::string since;
  since.swap(appended_since_);
  rewriting_ = false;
  if (!written) {
    RemoveFile(file);
    return false;
  }
  const int fd = OpenForAppend(file);
  struct stat st {};
  bool ok = fd >= 0 && WriteAll(fd, since) && SyncFileData(fd) && ::fstat(fd, &st) == 0;
  int failure = errno;
  if (fd >= 0 && !CloseFileChecked(fd) && ok) {
    ok = false;
    failure = errno;
  }
  if (ok && !RenameFile(file, path_)) {
    ok = false;
    failure = errno;
  }
  if (!ok) {
    *error = Reason("cannot put in place", file, failure);
    RemoveFile(file);
    return false;
  }
  // The rename is on the disk only once the folder is: until then Sync
  // fails, and tries again.
  folder_unsynced_ = !SyncFolder(FolderOf(path_));
  const int appended = OpenForAppend(path_);
  if (appended < 0) {
    // The file in place is whole; only this process cannot add to it.
    *error = Reason("cannot open", path_, errno);
    CloseFile(fd_);
    fd_ = -1;
    return false;
  }
  CloseFile(fd_);
  fd_ = appended;
  size_ = static_cast<uint64_t>(st.st_size);
  torn_ = false;
  return true;
}

}  // namespace nim::files

/*
 * Remembers a digest per object key of what the router took, so that a full listing can be cut
 * down to what differs. Describe turns an object's lines into key and digest, Passed records them
 * in the map and then in the log file, and Open replays that log. A listing runs as BeginListing,
 * Listed for each object, then Vanished for the removals. Neither Listed nor Vanished changes a
 * digest or drops an entry; that waits until Passed reports the object or its removal as taken.
 * When the file fails, the memory empties itself and stays closed until the next Open.
 */
#include "dsmhost/listing_memory.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "dsmhost/dsm_log.h"
#include "files/file_descriptor.h"
#include "files/regular_file.h"
#include "protocol/formatter.h"
#include "text/ascii_case.h"

namespace nim::dsmhost {
namespace {

// A file without this line still has its entries loaded, but Open then rewrites it.
constexpr char kHeader[] = "#nimbrel passed-on objects 1";
// Bytes an entry costs beyond its key and digest (the map's node, hash
// bucket and counters), so that the bound holds for the process's memory.
constexpr size_t kEntryOverhead = 64;

// Attributes that mark how an object travels, not what it holds: an
// object listed and the same object sent as a change carry different ones.
bool IsMarker(const std::string& step) {
  static const char* const kMarkers[] = {"opType", "opTypeX", "opTypeY", "MOD_STATE", "Replicate", "oldValue",
                                         "loginId", "anncExtFrom", "anncExtSet", "anncOp"};
  return std::any_of(std::begin(kMarkers), std::end(kMarkers),
                     [&step](const char* marker) { return nim::text::IEquals(step, marker); });
}

// A key of several attributes contains line ends, which would split its log line. Escaped, each
// becomes a backslash and an n; doubling the backslash itself keeps the way back unambiguous.
std::string Escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

// False for an escape the writer never makes.
bool Unescape(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out->push_back(text[i]);
      continue;
    }
    if (++i == text.size()) return false;
    switch (text[i]) {
      case '\\': out->push_back('\\'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      default: return false;
    }
  }
  return true;
}

// The first 16 bytes of the SHA-256 of the text, in hexadecimal: a device's
// user who can shape an object's values cannot make a change look like
// the object as it was.
std::string Digest(const std::string& text) {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // An empty digest stands for failure: Passed does not record it, and Listed cannot match it, as
  // stored digests have 32 characters.
  if (EVP_Digest(text.data(), text.size(), hash, &length, EVP_sha256(), nullptr) != 1 || length < 16) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < 16; ++i) {
    out += kHex[hash[i] >> 4];
    out += kHex[hash[i] & 15];
  }
  return out;
}

bool IsDigest(const std::string& text) {
  return text.size() == 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The digest goes before the key because its width is fixed: "P " takes 2 characters, the digest
// 32 and a space 1, so the key starts at 35 whatever it contains.
std::string PassedLine(const std::string& key, const std::string& digest) {
  return "P " + digest + " " + Escape(key) + "\n";
}

std::string RemovedLine(const std::string& key) { return "R " + Escape(key) + "\n"; }

// The type a key's first line names.
std::string KeyType(const std::string& key) { return key.substr(0, key.find('.')); }

}  // namespace

ListingMemory::~ListingMemory() { Close(); }

// A 20-byte key with its 32-character digest counts 20 + 32 + 64 = 116 bytes. Replacing one digest
// by another leaves the sum unchanged, so live_bytes_ moves only when entries come or go.
size_t ListingMemory::EntryBytes(const std::string& key, const Entry& entry) {
  return key.size() + entry.digest.size() + kEntryOverhead;
}

// Whatever was open before is dropped first, but the object keys and the stamp and listing
// counters carry on, so entries loaded now get stamps above all earlier ones.
bool ListingMemory::Open(const std::string& path) {
  std::lock_guard<std::mutex> hold(lock_);
  if (fd_ >= 0) nim::files::CloseFile(fd_);
  fd_ = -1;
  entries_.clear();
  live_bytes_ = 0;
  file_bytes_ = 0;
  path_ = path;
  if (path.empty()) return false;
  std::string text;
  std::error_code missing;
  if (std::filesystem::exists(path, missing)) {
    std::string error;
    if (!nim::files::ReadRegularFile(path, &text, &error)) {
      LogMessage(log::kError, "The memory of passed-on objects %s cannot be read (%s): every object listed is "
                 "passed on.", path.c_str(), error.c_str());
      path_.clear();
      return false;
    }
  }
  const bool clean = LoadLocked(text);
  file_bytes_ = static_cast<long long>(text.size());
  // A torn last line has to be rewritten away, or the next append would run on from it. Otherwise
  // the log is compacted when mostly outdated: with 10000 live bytes, once it exceeds 24096. The
  // constant spares small files.
  if (!clean || text.empty() || file_bytes_ > 2 * static_cast<long long>(live_bytes_) + 4096) {
    if (!RewriteLocked()) return false;
  } else {
    fd_ = nim::files::OpenOrCreateForAppend(path, 0600);
    if (fd_ < 0) {
      FailLocked("opened");
      return false;
    }
  }
  LogMessage(log::kTrace, "The memory of passed-on objects %s holds %zu object(s).", path.c_str(), entries_.size());
  return true;
}

void ListingMemory::Close() {
  std::lock_guard<std::mutex> hold(lock_);
  if (fd_ >= 0) nim::files::CloseFile(fd_);
  fd_ = -1;
  path_.clear();
  entries_.clear();
  live_bytes_ = 0;
}

bool ListingMemory::IsOpen() const {
  std::lock_guard<std::mutex> hold(lock_);
  return fd_ >= 0;
}

size_t ListingMemory::Size() const {
  std::lock_guard<std::mutex> hold(lock_);
  return entries_.size();
}

void ListingMemory::SetObjectKeys(std::map<std::string, std::vector<std::string>> keys) {
  std::lock_guard<std::mutex> hold(lock_);
  object_keys_ = std::move(keys);
}

// Type names compare without regard to case, hence the scan instead of a map lookup. An unknown
// type gives no names, so its objects get no key.
std::vector<std::string> ListingMemory::KeyNamesLocked(const std::string& type) const {
  for (const auto& [known, names] : object_keys_) {
    if (nim::text::IEquals(known, type)) return names;
  }
  return {};
}

// Replays the log in order, so a key's last line wins: a later P replaces the digest, an R drops
// the entry. The result tells Open whether the file can be appended to as it is; entries read
// before a bad or torn line are kept either way.
bool ListingMemory::LoadLocked(const std::string& text) {
  size_t bad = 0;
  size_t at = 0;
  bool header = false;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    // A line without its end was torn by a kill while it was written: its
    // object counts as not passed on.
    if (end == std::string::npos) {
      LogMessage(log::kInformation, "The memory of passed-on objects %s ends in a torn line; it is left out.",
                 path_.c_str());
      return false;
    }
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line == kHeader) {
      header = true;
      continue;
    }
    std::string key;
    if (line.size() > 35 && line.compare(0, 2, "P ") == 0 && line[34] == ' ' && IsDigest(line.substr(2, 32)) &&
        Unescape(line.substr(35), &key) && !key.empty()) {
      // A fresh stamp and no listing: a loaded entry counts as passed on before the next
      // BeginListing and as not yet named by it.
      Entry entry{line.substr(2, 32), ++stamp_, 0};
      auto found = entries_.find(key);
      if (found != entries_.end()) {
        found->second = entry;
      } else if (live_bytes_ + EntryBytes(key, entry) <= limits_.max_bytes) {
        live_bytes_ += EntryBytes(key, entry);
        entries_.emplace(std::move(key), std::move(entry));
      }
    } else if (line.size() > 2 && line.compare(0, 2, "R ") == 0 && Unescape(line.substr(2), &key) && !key.empty()) {
      auto found = entries_.find(key);
      if (found != entries_.end()) {
        live_bytes_ -= EntryBytes(found->first, found->second);
        entries_.erase(found);
      }
    } else {
      ++bad;
    }
  }
  if (bad > 0) {
    LogMessage(log::kWarning, "The memory of passed-on objects %s holds %zu line(s) it cannot read; their objects "
               "count as not passed on.", path_.c_str(), bad);
  }
  return bad == 0 && (header || text.empty());
}

// Writes the header and one P line per entry, which drops outdated lines and removals. The
// descriptor is closed first and opened anew, so that later appends reach the new file. On failure
// FailLocked has already emptied the memory.
bool ListingMemory::RewriteLocked() {
  std::string text = std::string(kHeader) + "\n";
  for (const auto& [key, entry] : entries_) text += PassedLine(key, entry.digest);
  if (fd_ >= 0) nim::files::CloseFile(fd_);
  fd_ = -1;
  if (!nim::files::ReplaceFileContents(path_, text, 0600)) {
    FailLocked("rewritten");
    return false;
  }
  fd_ = nim::files::OpenForAppend(path_);
  if (fd_ < 0) {
    FailLocked("opened");
    return false;
  }
  file_bytes_ = static_cast<long long>(text.size());
  return true;
}

// errno is read for the message before closing and removing can change it. The entries are
// cleared, so a caller's iterators into the map are invalid afterwards. With fd_ at -1, Passed
// records nothing more.
void ListingMemory::FailLocked(const char* what) {
  LogMessage(log::kError, "The memory of passed-on objects %s cannot be %s (%s); it is removed, and every object "
             "listed is passed on.", path_.c_str(), what, std::strerror(errno));
  if (fd_ >= 0) nim::files::CloseFile(fd_);
  fd_ = -1;
  nim::files::RemoveFile(path_);
  entries_.clear();
  live_bytes_ = 0;
}

// Needs an open fd_ and the map already updated, since a rewrite started here writes the map and
// not the line.
void ListingMemory::AppendLocked(const std::string& line) {
  // Flushed before the next object goes: a host that dies after this
  // line has it, one that dies before passes the object again.
  if (!nim::files::WriteAll(fd_, line) || !nim::files::SyncFileData(fd_)) {
    FailLocked("written");
    return;
  }
  file_bytes_ += static_cast<long long>(line.size());
  // The allowance is larger than in Open, so that a running host rewrites less often: with 100000
  // live bytes, past 265536. A failed rewrite has been dealt with in FailLocked, so its result is
  // not needed.
  if (file_bytes_ > 2 * static_cast<long long>(live_bytes_) + 65536) RewriteLocked();
}

// The first usable line's top node gives the type. The caller must not hold lock_, which is taken
// here for the key names and is not recursive.
ObjectImage ListingMemory::Describe(const std::vector<std::string>& lines) const {
  ObjectImage image;
  std::vector<std::string> attributes;
  std::vector<std::pair<std::string, std::string>> top_values;
  std::string path;
  std::string value;
  for (const std::string& line : lines) {
    if (!nim::protocol::GWProtocolFormatter::SplitLine(line, path, value)) continue;
    const size_t dot = path.find('.');
    if (dot == std::string::npos) continue;
    if (image.type.empty()) image.type = path.substr(0, dot);
    const std::string last = path.substr(path.rfind('.') + 1);
    // Only direct attributes of the top node can be key attributes or mark a removal: "User.name"
    // counts, "User.address.city" does not, though it still enters the digest.
    if (path.compare(0, dot, image.type) == 0 && path.size() == dot + 1 + last.size()) {
      if (nim::text::IEquals(last, "opType") && nim::text::IEquals(value, "DELETED")) image.removed = true;
      top_values.emplace_back(last, value);
    }
    if (IsMarker(last)) continue;
    attributes.push_back(line);
  }
  if (image.type.empty()) return image;
  // Sorted, so that the same attributes in another order give the same digest.
  std::sort(attributes.begin(), attributes.end());
  std::string joined;
  for (const std::string& attribute : attributes) joined += attribute + "\n";
  image.digest = Digest(joined);
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> hold(lock_);
    names = KeyNamesLocked(image.type);
  }
  std::string key;
  // The key follows the configured order of names, not that of the lines: for the names domain and
  // name it is "User.domain=A" and "User.name=bob", joined by a line end. No names leave it empty.
  for (const std::string& name : names) {
    const auto found = std::find_if(top_values.begin(), top_values.end(), [&name](const auto& entry) {
      return nim::text::IEquals(entry.first, name) && !entry.second.empty();
    });
    // An object that misses one of its key attributes cannot be found again.
    if (found == top_values.end()) return image;
    key += (key.empty() ? "" : "\n") + image.type + "." + found->first + "=" + found->second;
  }
  if (key.size() <= limits_.max_key_bytes) image.key = std::move(key);
  return image;
}

// The first check spares an unopened memory the hashing. Describe runs without the lock, so the
// file may be closed meanwhile and fd_ is checked again under it.
void ListingMemory::Passed(const std::vector<std::string>& lines) {
  if (!IsOpen()) return;
  const ObjectImage image = Describe(lines);
  if (image.key.empty() || image.digest.empty()) return;
  std::lock_guard<std::mutex> hold(lock_);
  if (fd_ < 0) return;
  auto found = entries_.find(image.key);
  if (image.removed) {
    if (found == entries_.end()) return;
    live_bytes_ -= EntryBytes(found->first, found->second);
    entries_.erase(found);
    AppendLocked(RemovedLine(image.key));
    return;
  }
  if (found != entries_.end()) {
    // The stamp rises even for an unchanged object, so that a listing now running does not report
    // it as vanished. The file needs no line then, as it already holds this digest.
    found->second.stamp = ++stamp_;
    if (found->second.digest == image.digest) return;
    found->second.digest = image.digest;
  } else {
    Entry entry{image.digest, ++stamp_, 0};
    // Only new keys meet the bound; a known one can still change its digest when the memory is
    // full.
    if (live_bytes_ + EntryBytes(image.key, entry) > limits_.max_bytes) {
      if (!full_warned_) {
        LogMessage(log::kWarning, "The memory of passed-on objects %s is full (%zu objects in %zu bytes): objects "
                   "beyond them are passed on again at each incremental synchronisation.",
                   path_.c_str(), entries_.size(), live_bytes_);
        full_warned_ = true;
      }
      return;
    }
    live_bytes_ += EntryBytes(image.key, entry);
    entries_.emplace(image.key, std::move(entry));
  }
  AppendLocked(PassedLine(image.key, image.digest));
}

void ListingMemory::BeginListing() {
  std::lock_guard<std::mutex> hold(lock_);
  ++listing_;
  listing_start_stamp_ = stamp_;
}

bool ListingMemory::Listed(const ObjectImage& image) {
  if (image.key.empty()) return false;
  std::lock_guard<std::mutex> hold(lock_);
  auto found = entries_.find(image.key);
  if (found == entries_.end()) return false;
  // Noted before the digests are compared: a changed object still exists and must not be reported
  // as removed. Its new digest is stored only once Passed is told.
  found->second.listed_in = listing_;
  return !image.removed && found->second.digest == image.digest;
}

// To be called when the listing is complete, as an object not yet named counts as gone. The
// entries stay until Passed sees each removal taken, so a removal that got lost is produced again
// by the next listing.
std::vector<std::vector<std::string>> ListingMemory::Vanished(const std::vector<std::string>& types, bool first,
                                                              size_t* known) {
  const bool all = std::find(types.begin(), types.end(), "*") != types.end();
  std::vector<std::string> keys;
  size_t before = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& [key, entry] : entries_) {
      const std::string type = KeyType(key);
      if (!all && std::none_of(types.begin(), types.end(),
                               [&type](const std::string& t) { return nim::text::IEquals(t, type); })) {
        continue;
      }
      // Passed on while the listing ran: it may have come after the
      // listing went past it.
      if (entry.stamp > listing_start_stamp_) continue;
      ++before;
      if (entry.listed_in != listing_) keys.push_back(key);
    }
  }
  if (known != nullptr) *known = before;
  // The map has no fixed order; sorting makes the removals, and which of them carries SYNC_BEGIN,
  // the same for the same set of keys.
  std::sort(keys.begin(), keys.end());
  std::vector<std::vector<std::string>> removals;
  for (const std::string& key : keys) {
    const std::string type = KeyType(key);
    std::vector<std::string> lines{type + ".opTypeX=" + (first ? "SYNC_BEGIN" : "SYNC_IN_PROGRESS")};
    first = false;
    // Splits the key back into its attribute lines. With the DELETED line added below, Describe
    // builds the same key from them, which is how Passed finds the entry to forget.
    size_t at = 0;
    while (at <= key.size()) {
      size_t end = key.find('\n', at);
      if (end == std::string::npos) end = key.size();
      lines.push_back(key.substr(at, end - at));
      at = end + 1;
    }
    lines.push_back(type + ".opType=DELETED");
    removals.push_back(std::move(lines));
  }
  return removals;
}

}  // namespace nim::dsmhost

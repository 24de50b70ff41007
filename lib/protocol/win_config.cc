/*
 * Reads and writes the keys of an INI file, either directly or through a cache that collects
 * changes until Save. Typed getters and setters end in ReadString and WriteString, which handle
 * secret values; the read side also resolves references. Mode 0 goes to the file on each call, 1
 * holds written values until saved, 2 also remembers what was read. cache_ and dirty_list_ must
 * change together: the map holds stored forms, the list the changed keys, blank where settled.
 * SaveAs moves content between files as tab-separated export lines.
 */
#include "protocol/win_config.h"

#include <algorithm>

#include "ini/ini_file.h"
#include "protocol/delimited_list.h"
#include "protocol/win_config_format.h"
#include "protocol/win_config_scramble.h"
#include "text/ascii_case.h"

namespace nim::protocol {

namespace {

// A reference without a dot is looked up here: %HOST% reads the key HOST of this section.
constexpr char kVariablesSection[] = "_variables_";
// References nest at most this many levels deep minus one.
constexpr int kMaxResolutionDepth = 20;
// The depth limit alone would still let a few values that each hold many references fan out
// enormously, so one outermost read also has a total allowance.
constexpr int kMaxReferencesPerRead = 4096;

// Null and blank both become the empty string, which the callers take as "no section" or "no key".
std::string Name(const char* s) { return s ? TrimWhite(s) : std::string(); }

bool IsSecretKey(const std::string& key) { return !key.empty() && key[0] == '@'; }

std::string CacheKey(const std::string& section, const std::string& key) { return section + '\t' + key; }

// Section and key of a cache key; sections never hold a tab.
void SplitCacheKey(const std::string& cacheKey, std::string* section, std::string* key) {
  // Only the first tab separates, so a further one would stay in the key.
  const size_t tab = cacheKey.find('\t');
  *section = cacheKey.substr(0, tab);
  *key = tab == std::string::npos ? std::string() : cacheKey.substr(tab + 1);
}

bool IStartsWith(std::string_view text, std::string_view prefix) {
  // The length test comes first, so a text shorter than the prefix never matches; an empty prefix
  // matches every text.
  return text.size() >= prefix.size() && nim::text::IEquals(text.substr(0, prefix.size()), prefix);
}

bool InSection(const std::string& cacheKey, const char* section) {
  // Null selects every section. The tab closes the name, so "net" does not also select
  // "network\tport".
  return !section || IStartsWith(cacheKey, std::string(section) + '\t');
}

// Names the export text and the INI file can both hold.
bool IsWritableName(const std::string& section, const std::string& key) {
  // A tab is refused on top of the INI rules because it separates the fields of both cache keys
  // and export lines.
  return nim::ini::IniDocument::IsStorableSection(section) && nim::ini::IniDocument::IsStorableKey(key) &&
         section.find('\t') == std::string::npos && key.find('\t') == std::string::npos;
}

void AppendLine(std::string& text, const std::string& section, const std::string& key, const std::string& value) {
  text.append(section).append(1, '\t').append(key).append(1, '\t').append(value).append(1, '\n');
}

}  // namespace

// FNV-1a over lower-cased bytes. It has to fold case just as CaseInsensitiveEqual does: names that
// compare equal must hash equal, or a lookup with another spelling would miss its entry.
size_t CWinConfigEx::CaseInsensitiveHash::operator()(const std::string& s) const {
  size_t hash = 14695981039346656037ull;
  for (char c : s) {
    // Without the cast a byte above 127 could be sign-extended and disturb the upper bits of the
    // hash.
    hash ^= static_cast<unsigned char>(nim::text::AsciiLower(c));
    hash *= 1099511628211ull;
  }
  return hash;
}

bool CWinConfigEx::CaseInsensitiveEqual::operator()(const std::string& a, const std::string& b) const {
  return nim::text::IEquals(a, b);
}

CWinConfigEx::CWinConfigEx() : CWinConfigEx(nullptr, 0) {}

// A null root becomes an empty path, which the read and write paths take as "no file". A negative
// mode means direct access here, whereas SetRoot takes it as "keep the current mode".
CWinConfigEx::CWinConfigEx(const char* root, int cacheMode)
    : root_(root ? root : ""), cache_mode_(cacheMode < 0 ? 0 : cacheMode), cache_(17) {}

// Unsaved cache entries are dropped: a store saves only when asked to.
CWinConfigEx::~CWinConfigEx() = default;

// ---- read and write paths ----

bool CWinConfigEx::ReadStringDirect(const std::string& section, const std::string& key, std::string& out) const {
  if (root_.empty()) return false;
  nim::ini::IniDocument doc;
  // A file that cannot be loaded counts as a missing key, so the caller ends up with its default.
  if (nim::ini::LoadDocument(root_, &doc) != nim::ini::ReadStatus::kOk) return false;
  return doc.GetValue(section, key, &out);
}

int CWinConfigEx::WriteStringDirect(const std::string& section, const std::string& key, const std::string& value) {
  if (root_.empty()) return 0;
  return nim::ini::UpdateDocument(root_, [&](nim::ini::IniDocument& doc) { return doc.SetValue(section, key, value); })
             ? 1
             : 0;
}

// Two answers are given: the return value says whether the cache knows the key, present whether
// the key has a value. A key known to be missing returns true with present false, which spares
// another look at the file.
bool CWinConfigEx::ReadStringFromCache(const std::string& cacheKey, std::string& out, bool& present) const {
  const auto it = cache_.find(cacheKey);
  if (it == cache_.end()) return false;
  present = it->second.present;
  out = present ? it->second.value : std::string();
  return true;
}

int CWinConfigEx::WriteStringToCache(const std::string& cacheKey, const std::string& value) {
  const auto it = cache_.find(cacheKey);
  if (it == cache_.end()) {
    // New entries are dirty and present, and their key joins dirty_list_ in the same step; Save
    // finds its work only through that list.
    cache_.emplace(cacheKey, CacheEntry{value, true, true});
    dirty_list_.push_back(cacheKey);
    return 1;
  }
  CacheEntry& entry = it->second;
  // The key is already listed, so only the value changes. A second listing would make Save write
  // the key twice.
  if (entry.dirty) {
    entry.value = value;
    return 1;
  }
  // Writing back the value just read is not a change.
  if (cache_mode_ == 2 && entry.present && entry.value == value) return 1;
  // Reached for a clean entry, including one remembered as missing, which now gains a value.
  entry.value = value;
  entry.present = true;
  entry.dirty = true;
  dirty_list_.push_back(cacheKey);
  return 1;
}

// The one path of all single-value reads. It finds the stored form or the default, unscrambles a
// stored secret and then resolves references; the result tells whether the key was stored.
// ResolveParameters calls back into it for each reference, so a referenced secret arrives already
// unscrambled.
bool CWinConfigEx::ReadString(const std::string& section, const std::string& key, const char* def, std::string& out) {
  const std::string fallback = def ? def : "";
  bool stored = false;
  if (section.empty() || key.empty()) {
    out = fallback;
  } else {
    const std::string cacheKey = CacheKey(section, key);
    bool present = false;
    // The cache is asked before the file so that a value written but not yet saved is what the
    // next read returns.
    if (CacheMode() && ReadStringFromCache(cacheKey, out, present)) {
      stored = present;
    } else {
      stored = ReadStringDirect(section, key, out);
      // A missing key is remembered as missing, not as the default of this
      // caller, so that a caller with another default gets its own.
      if (cache_mode_ == 2) cache_.emplace(cacheKey, CacheEntry{stored ? out : std::string(), false, stored});
    }
    if (!stored) out = fallback;
  }
  // Only stored values are in stored form; a default is returned as given.
  if (stored && auto_encryption_ && IsSecretKey(key)) {
    // This must precede ResolveParameters, since references within a secret can be seen only in
    // its plain form.
    std::string plain;
    nim::config::UnscrambleValue(out, &plain);
    out = std::move(plain);
  }
  // Defaults pass through here too, so a default of "%HOST%" is expanded like a stored value.
  ResolveParameters(out);
  return stored;
}

// Names and value are checked before anything changes, so a refused write returns 0 and leaves
// cache and file alone. Pass scramble as false for values already in stored form, or secrets would
// be scrambled a second time.
int CWinConfigEx::WriteString(const std::string& section, const std::string& key, const std::string& value,
                              bool scramble) {
  if (!IsWritableName(section, key) || !nim::ini::IniDocument::IsStorableValue(value)) return 0;
  const std::string stored = scramble && auto_encryption_ && IsSecretKey(key) ? nim::config::ScrambleValue(value) : value;
  if (!CacheMode()) return WriteStringDirect(section, key, stored);
  return WriteStringToCache(CacheKey(section, key), stored);
}

// Replaces each %name% or %section.key% in place by what ReadString finds. A value A = "%A%" reads
// itself until the twentieth level returns the text unexpanded; the nineteen levels above put that
// back, and the caller gets "%A%".
void CWinConfigEx::ResolveParameters(std::string& text) {
  if (!resolve_parameters_) return;
  if (++resolution_depth_ >= kMaxResolutionDepth) {
    --resolution_depth_;
    return;
  }
  // Only the outermost level refills the allowance; nested levels draw on the same one.
  if (resolution_depth_ == 1) resolution_budget_ = kMaxReferencesPerRead;
  size_t pos = 0;
  while ((pos = text.find('%', pos)) != std::string::npos) {
    // A doubled sign stands for one literal sign: "100%%" becomes "100%". Stepping past it keeps
    // it from opening a reference.
    if (pos + 1 < text.size() && text[pos + 1] == '%') {
      text.erase(pos, 1);
      ++pos;
      continue;
    }
    const size_t close = text.find('%', pos + 1);
    // Without a closing sign, or with the allowance used up, the rest of the text stays as
    // written. The break still reaches the decrement below, which keeps the depth balanced.
    if (close == std::string::npos || resolution_budget_ == 0) break;
    --resolution_budget_;
    const std::string name = text.substr(pos + 1, close - pos - 1);
    // The search starts at the second character, so a leading dot belongs to the name. "net.port"
    // gives section net and key port; "a.b.c" gives section a and key b.c.
    const size_t dot = name.find('.', 1);
    const std::string section = dot == std::string::npos ? kVariablesSection : TrimWhite(name.substr(0, dot));
    const std::string key = TrimWhite(dot == std::string::npos ? name : name.substr(dot + 1));
    std::string value;
    // A reference to a missing key becomes empty text.
    ReadString(section, key, "", value);
    text.replace(pos, close - pos + 1, value);
    // The inserted value was resolved by its own read; scanning it again would take its literal
    // percent signs for references.
    pos += value.size();
  }
  --resolution_depth_;
}

// ---- typed access ----

std::string CWinConfigEx::GetString(const char* section, const char* key, const char* def) {
  std::string out;
  ReadString(Name(section), Name(key), def, out);
  return out;
}

std::string CWinConfigEx::GetString(const char* section, int index, const char* keyFormat, const char* def) {
  // The formatted key is a temporary that lives until the call returns, so its pointer is good for
  // that long only. The other indexed forms do the same.
  return GetString(section, nim::config::FormatIndexedKey(keyFormat, index).c_str(), def);
}

// The default travels as text and is parsed like a stored value. A stored text that holds no
// number therefore does not bring def back; it yields whatever ParseLeadingInt makes of it.
int CWinConfigEx::GetInt(const char* section, const char* key, int def) {
  std::string out;
  ReadString(Name(section), Name(key), std::to_string(def).c_str(), out);
  return nim::config::ParseLeadingInt(out);
}

int CWinConfigEx::GetInt(const char* section, int index, const char* keyFormat, int def) {
  return GetInt(section, nim::config::FormatIndexedKey(keyFormat, index).c_str(), def);
}

// Only the listed words count, in either case. Anything else, such as "ON" or "2", gives def, as
// does a missing key; a def other than 0 and 1 lets the caller tell these apart.
int CWinConfigEx::GetBoolean(const char* section, const char* key, int def) {
  const std::string value = nim::text::AsciiUpperCopy(GetString(section, key, ""));
  if (value.size() == 1) {
    if (value == "0" || value == "F" || value == "N") return 0;
    if (value == "1" || value == "T" || value == "Y") return 1;
  }
  if (value == "NO" || value == "FALSE") return 0;
  if (value == "YES" || value == "TRUE") return 1;
  return def;
}

int CWinConfigEx::GetBoolean(const char* section, int index, const char* keyFormat, int def) {
  return GetBoolean(section, nim::config::FormatIndexedKey(keyFormat, index).c_str(), def);
}

// The prefix is compared without regard to case and then skipped: with prefix "P" the value "p12"
// gives 12, while "12" gives def.
int CWinConfigEx::GetPrefixedInt(const char* section, const char* key, const char* prefix, int def) {
  const std::string value = GetString(section, key, "");
  const std::string_view wanted = prefix ? prefix : "";
  if (!IStartsWith(value, wanted)) return def;
  return nim::config::ParseLeadingInt(std::string_view(value).substr(wanted.size()));
}

int CWinConfigEx::GetPrefixedInt(const char* section, int index, const char* keyFormat, const char* prefix, int def) {
  return GetPrefixedInt(section, nim::config::FormatIndexedKey(keyFormat, index).c_str(), prefix, def);
}

int CWinConfigEx::PutString(const char* section, const char* key, const char* value) {
  // Null is refused here, unlike in the getters, where it counts as empty.
  if (!section || !key || !value) return 0;
  return WriteString(Name(section), Name(key), value, true);
}

int CWinConfigEx::PutString(const char* section, int index, const char* keyFormat, const char* value) {
  return PutString(section, nim::config::FormatIndexedKey(keyFormat, index).c_str(), value);
}

int CWinConfigEx::PutInt(const char* section, const char* key, int value) {
  return PutString(section, key, std::to_string(value).c_str());
}

int CWinConfigEx::PutInt(const char* section, int index, const char* keyFormat, int value) {
  return PutInt(section, nim::config::FormatIndexedKey(keyFormat, index).c_str(), value);
}

int CWinConfigEx::PutPrefixedInt(const char* section, const char* key, const char* prefix, int value) {
  // Writes the form GetPrefixedInt reads: prefix "P" and value 12 are stored as "P12".
  return PutString(section, key, ((prefix ? prefix : "") + std::to_string(value)).c_str());
}

int CWinConfigEx::PutPrefixedInt(const char* section, int index, const char* keyFormat, const char* prefix,
                                 int value) {
  return PutPrefixedInt(section, nim::config::FormatIndexedKey(keyFormat, index).c_str(), prefix, value);
}

// ---- cache control ----

int CWinConfigEx::IsDirty(const char* section, const char* key) const {
  // With both names the answer concerns one entry, with a section alone any entry in it, and
  // without a section the whole store; a key without a section is ignored.
  const std::string sec = Name(section);
  const std::string k = Name(key);
  if (!sec.empty() && !k.empty()) {
    const auto it = cache_.find(CacheKey(sec, k));
    return it != cache_.end() && it->second.dirty ? 1 : 0;
  }
  const char* filter = sec.empty() ? nullptr : sec.c_str();
  return std::any_of(dirty_list_.begin(), dirty_list_.end(),
                     [&](const std::string& entry) { return !entry.empty() && InSection(entry, filter); })
             ? 1
             : 0;
}

// Unsaved values in the selection are lost along with the clean ones.
void CWinConfigEx::DropCache(const char* section) {
  if (!section) {
    cache_.clear();
    dirty_list_.clear();
    return;
  }
  for (auto it = cache_.begin(); it != cache_.end();) {
    it = InSection(it->first, section) ? cache_.erase(it) : std::next(it);
  }
  // Slots are blanked, not removed, so the others keep their positions; code that walks the list
  // skips blank ones.
  for (std::string& entry : dirty_list_) {
    if (!entry.empty() && InSection(entry, section)) entry.clear();
  }
}

void CWinConfigEx::DropCacheKey(const std::string& cacheKey) {
  cache_.erase(cacheKey);
  for (std::string& entry : dirty_list_) {
    // The list keeps the spelling of the write that made the entry dirty, which may differ in case
    // from the one given here.
    if (nim::text::IEquals(entry, cacheKey)) entry.clear();
  }
}

// Nothing is read here: the selected entries are discarded, unsaved ones included, and later reads
// go to the file.
int CWinConfigEx::Load(const char* section, const char* key) {
  const std::string sec = Name(section);
  const std::string k = Name(key);
  if (!sec.empty() && !k.empty()) {
    DropCacheKey(CacheKey(sec, k));
    cache_mode_ = 0;
    return 1;
  }
  // From here on writes wait in the cache for Save, while values read from the file are not kept.
  cache_mode_ = 1;
  // Clean entries go too: the next reads must come from the file.
  DropCache(sec.empty() ? nullptr : sec.c_str());
  return 1;
}

// Works in three steps: collect the dirty entries of the selection, write them in one update, then
// settle cache and list. With replace the selected section, or the whole file, is emptied first,
// so that only the pending values remain in it.
int CWinConfigEx::Save(const char* section, int replace) {
  if (!CacheMode()) return 1;
  if (root_.empty()) return 0;  // nowhere to save: the values stay in the cache
  const std::string sec = Name(section);
  const char* filter = sec.empty() ? nullptr : sec.c_str();

  // The index leads back to the slot in dirty_list_, so the list must not be reordered or
  // shortened until the last loop over pending is done.
  struct Pending {
    size_t index;
    std::string section;
    std::string key;
  };
  std::vector<Pending> pending;
  for (size_t i = 0; i < dirty_list_.size(); ++i) {
    const std::string& entry = dirty_list_[i];
    if (entry.empty() || !InSection(entry, filter)) continue;
    const auto it = cache_.find(entry);
    if (it == cache_.end() || !it->second.dirty) continue;
    Pending p{i, {}, {}};
    SplitCacheKey(entry, &p.section, &p.key);
    pending.push_back(std::move(p));
  }

  // One rewrite of the file carries the whole batch: it lands whole or not at all.
  if (replace || !pending.empty()) {
    // Clearing has to come before the values are set, or it would remove them again.
    const bool written = nim::ini::UpdateDocument(root_, [&](nim::ini::IniDocument& doc) {
      if (replace) {
        if (filter) {
          doc.DeleteSection(sec);
        } else {
          doc.DeleteAllSections();
        }
      }
      for (const Pending& p : pending) {
        if (!doc.SetValue(p.section, p.key, cache_.at(dirty_list_[p.index]).value)) return false;
      }
      return true;
    });
    // Cache and list are still untouched here, so a failed save keeps its pending values and can
    // be repeated.
    if (!written) return 0;
  }

  if (replace) {
    // Clean entries mirrored what the file held before it was cleared.
    for (auto it = cache_.begin(); it != cache_.end();) {
      // Dirty entries stay for the loop below, which needs to find them.
      it = !it->second.dirty && InSection(it->first, filter) ? cache_.erase(it) : std::next(it);
    }
  }
  for (const Pending& p : pending) {
    std::string& entry = dirty_list_[p.index];
    const auto it = cache_.find(entry);
    if (it != cache_.end()) {
      // Mode 2 keeps the saved value as a clean copy for later reads; otherwise the entry goes,
      // and the next read takes the value from the file.
      if (cache_mode_ == 2) {
        it->second.dirty = false;
      } else {
        cache_.erase(it);
      }
    }
    entry.clear();
  }
  for (std::string& entry : dirty_list_) {
    if (!entry.empty() && InSection(entry, filter)) entry.clear();
  }
  // After a full save no slot is in use, and clearing the list keeps blanks from piling up.
  if (!filter) dirty_list_.clear();
  Flush();
  return 1;
}

int CWinConfigEx::SaveAs(const char* path) {
  if (!path || !*path) return 0;
  if (!root_.empty() && nim::ini::SameFile(path, root_)) return Save(nullptr, 0);
  // Noted before root_ changes, because the choice further down depends on whether there was a
  // file before.
  const bool had_root = !root_.empty();
  std::string text;
  // The export must run while root_ still names the old file, since uncached values come from
  // there.
  if (had_root) ExportAll(text, nullptr);
  Flush();
  root_ = path;
  // Without an earlier file the cache is all there is, so it replaces the content of the target.
  // In direct mode nothing is held and only the path is taken over.
  if (!had_root) return CacheMode() ? Save(nullptr, 1) : 1;

  // References and scrambled values travel in their stored form.
  cache_.clear();
  dirty_list_.clear();
  if (CacheMode()) {
    // The import marks every line it accepts as dirty, which is what makes the following Save
    // write them all to the new file.
    if (!ImportLines(text, nullptr, nullptr, false).ok) return 0;
    return Save(nullptr, 1);
  }
  // Direct mode writes into the target without clearing it, in one rewrite.
  cache_mode_ = 1;
  // Mode 1 is borrowed to gather the lines; in mode 0 each line would cause its own rewrite of the
  // file.
  const bool imported = ImportLines(text, nullptr, nullptr, false).ok;
  const int saved = imported ? Save(nullptr, 0) : 0;
  cache_mode_ = 0;
  cache_.clear();
  dirty_list_.clear();
  return saved;
}

void CWinConfigEx::Flush() {
  // Every write already replaced the file whole and durably.
}

// An empty section means everything, even when a key is given; a section without a key means that
// whole section. A store without a file just forgets its cached values.
int CWinConfigEx::Delete(const char* section, const char* key) {
  const std::string sec = Name(section);
  const std::string k = Name(key);
  // A removal the file refused leaves the cache as it was, so that reads
  // still show what the file holds and a pending value is not lost.
  if (sec.empty()) {
    // Every section goes in one rewrite of the file.
    if (nim::ini::FileExists(root_) && !nim::ini::UpdateDocument(root_, [](nim::ini::IniDocument& doc) {
          doc.DeleteAllSections();
          return true;
        })) {
      return 0;
    }
    DropCache(nullptr);
    return 1;
  }
  if (!root_.empty() && !nim::ini::DeleteEntry(root_, sec, k)) return 0;
  // The cache forgets the key too, so that a later Save cannot bring it back.
  if (k.empty()) {
    DropCache(sec.c_str());
  } else {
    DropCacheKey(CacheKey(sec, k));
  }
  return 1;
}

// ---- file sections ----

std::vector<std::string> CWinConfigEx::FileSectionNames() const {
  // Looks at the file only, so a section that so far exists just in the cache is not listed.
  nim::ini::IniDocument doc;
  if (root_.empty() || nim::ini::LoadDocument(root_, &doc) != nim::ini::ReadStatus::kOk) return {};
  return doc.SectionNames();
}

bool CWinConfigEx::ReadSectionRaw(const std::string& section, std::vector<Item>& items) const {
  // Emptied before anything can fail, which lets callers ignore the result and simply find no
  // items. Values come in stored form, past the cache.
  items.clear();
  nim::ini::IniDocument doc;
  if (root_.empty() || nim::ini::LoadDocument(root_, &doc) != nim::ini::ReadStatus::kOk) return false;
  std::vector<nim::ini::IniEntry> entries;
  if (!doc.GetSection(section, &entries)) return false;
  for (auto& entry : entries) items.push_back(Item{std::move(entry.key), std::move(entry.value)});
  return true;
}

int CWinConfigEx::ReadGroup(std::vector<Item>& items, const char* section) {
  items.clear();
  if (!section) {
    // Without a section the items are the section names themselves, with empty values.
    for (const std::string& name : FileSectionNames()) items.push_back(Item{name, std::string()});
    return static_cast<int>(items.size());
  }
  ReadSectionRaw(Name(section), items);
  // References are resolved but secrets stay scrambled; Import relies on that when it copies the
  // values unchanged.
  for (Item& item : items) ResolveParameters(item.value);
  return static_cast<int>(items.size());
}

// The pointer refers to root_ itself and is good only until SetRoot or SaveAs changes the path.
const char* CWinConfigEx::GetRoot() const { return root_.c_str(); }

// Unsaved values are discarded, not written to the old file; call Save first to keep them.
void CWinConfigEx::SetRoot(const char* path, int cacheMode) {
  Flush();
  root_ = path ? path : "";
  if (cacheMode >= 0) cache_mode_ = cacheMode;
  cache_.clear();
  dirty_list_.clear();
}

int CWinConfigEx::Exists() const { return nim::ini::FileExists(root_) ? 1 : 0; }

// ---- copying between stores ----

int CWinConfigEx::Import(CWinConfigEx& source, const char* section, const char* key) {
  const std::string sec = Name(section);
  const std::string k = Name(key);
  if (!sec.empty() && !k.empty()) {
    // GetString gives the plain value, so this single write scrambles it anew, unlike the section
    // copy below. An empty or missing value writes nothing and counts as success.
    const std::string value = source.GetString(sec.c_str(), k.c_str(), "");
    return value.empty() ? 1 : WriteString(sec, k, value, true);
  }
  std::vector<std::string> sections;
  std::vector<Item> items;
  if (!sec.empty()) {
    sections.push_back(sec);
  } else {
    source.ReadGroup(items, nullptr);
    for (const Item& item : items) sections.push_back(item.key);
  }
  int result = 1;
  for (const std::string& name : sections) {
    source.ReadGroup(items, name.c_str());
    for (const Item& item : items) {
      // Values keep their stored form: scrambled ones are not scrambled twice.
      if (!WriteString(name, item.key, item.value, false)) {
        // The rest of this section is skipped, but the following sections are still copied; a
        // result of 0 can therefore leave part of the data imported.
        result = 0;
        break;
      }
    }
  }
  return result;
}

int CWinConfigEx::Import(const char* path, const char* section, const char* key) {
  if (!path || !*path) return 0;
  if (!root_.empty() && nim::ini::SameFile(path, root_)) return Load(section, nullptr);
  // Without this test a missing file would look like an empty one and the import would report
  // success.
  if (!nim::ini::FileExists(path)) return 0;
  CWinConfigEx source(path, 0);
  return Import(source, section, key);
}

// ---- export text ----

int CWinConfigEx::ExportAll(std::string& text, const char* section) const {
  int lines = 0;
  // Cache entries first, in a stable order; values in their stored form,
  // references unresolved, so that an import reproduces the configuration.
  std::vector<const Cache::value_type*> cached;
  for (const auto& entry : cache_) {
    // Entries that only record a missing key have nothing to export.
    if (entry.second.present && InSection(entry.first, section)) cached.push_back(&entry);
  }
  std::sort(cached.begin(), cached.end(), [](auto* a, auto* b) { return nim::text::ICompare(a->first, b->first) < 0; });
  for (const auto* entry : cached) {
    std::string sec, key;
    SplitCacheKey(entry->first, &sec, &key);
    AppendLine(text, sec, key, entry->second.value);
    ++lines;
  }
  if (!nim::ini::FileExists(root_)) return lines;
  const std::vector<std::string> sections = section ? std::vector<std::string>{section} : FileSectionNames();
  std::vector<Item> items;
  for (const std::string& sec : sections) {
    ReadSectionRaw(sec, items);
    for (const Item& item : items) {
      // A name the export line cannot carry would come back as another key.
      if (!IsWritableName(sec, item.key)) continue;
      const auto it = cache_.find(CacheKey(sec, item.key));
      // The cached value was exported above. Adding the file's line after it would let the older
      // value win on import.
      if (it != cache_.end() && it->second.present) continue;
      AppendLine(text, sec, item.key, item.value);
      ++lines;
    }
  }
  return lines;
}

int CWinConfigEx::ExportData(std::string& text, const char* section, const char* key) {
  const std::string sec = Name(section);
  const std::string k = Name(key);
  if (!sec.empty() && !k.empty()) {
    // The plain value, with its references as written.
    const int resolve = resolve_parameters_;
    // Resolving is switched off for this one read and then set back to what it was.
    resolve_parameters_ = 0;
    const std::string value = GetString(sec.c_str(), k.c_str(), "");
    resolve_parameters_ = resolve;
    text.clear();
    AppendLine(text, sec, k, value);
    return 1;
  }
  return ExportAll(text, sec.empty() ? nullptr : sec.c_str());
}

CWinConfigEx::ImportResult CWinConfigEx::ImportLines(const std::string& text, const char* section, const char* key,
                                                     bool scramble) {
  ImportResult result;
  std::string prefix;
  if (section) {
    // The closing tab makes the match exact: with key "port" a line for "port2" is passed over.
    prefix = std::string(section) + '\t';
    if (key) prefix += std::string(key) + '\t';
  }
  // Lines are split without trimming: white space and tabs at the ends of a
  // value belong to it.
  const CDelimitedList list(text, '\n');
  std::string line;
  for (int pos = list.GetStartPosition(); list.GetNextItem(line, pos, false);) {
    // Lines that are skipped below count as well.
    ++result.lines;
    // Text with CR LF line ends would otherwise leave the CR in the value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!IStartsWith(line, prefix)) continue;
    const size_t first = line.find('\t');
    if (first == std::string::npos || first == 0) continue;
    const size_t second = line.find('\t', first + 1);
    if (second == std::string::npos) continue;
    const std::string sec = TrimWhite(line.substr(0, first));
    const std::string k = TrimWhite(line.substr(first + 1, second - first - 1));
    if (sec.empty() || k.empty()) continue;
    // Everything after the second tab is the value, further tabs included. A refused line clears
    // ok, but the remaining lines are still written.
    if (!WriteString(sec, k, line.substr(second + 1), scramble)) result.ok = false;
  }
  return result;
}

int CWinConfigEx::ImportData(const std::string& text, const char* section, const char* key) {
  const std::string sec = Name(section);
  const std::string k = Name(key);
  const ImportResult result =
      ImportLines(text, sec.empty() ? nullptr : sec.c_str(), sec.empty() || k.empty() ? nullptr : k.c_str(), true);
  // 0 means at least one line was refused or there were none; lines accepted before or after a
  // refused one remain written.
  return result.ok ? result.lines : 0;
}

}  // namespace nim::protocol

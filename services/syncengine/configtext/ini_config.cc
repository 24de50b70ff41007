/*
 * Parses configuration lines into named sections of keys and values, and looks up, merges and
 * writes them back. Parse collects one section at a time and hands it to AddSection, which every
 * stored section passes through and which gives it this configuration's name. Merging is layered
 * on that: MergeInclude uses MergeNumberedSection and MergeSection, and the latter replaces a
 * present section with a merged copy. Sections and entries are held in sorted maps, so listing,
 * renumbering and output follow byte order and not the order of the text.
 */
#include "configtext/ini_config.h"

#include <string_view>
#include <utility>

#include "text/ascii_case.h"

namespace nim {

namespace {

bool IsIncludeSection(const std::string& name) {
  return text::IEquals(name, "_Includes_") || text::IEquals(name, "_MergeIncludes_");
}

// The letter case is ignored here while the section map is exact, so "classes" and "Classes" can
// both be present and both count as special.
bool IsSpecialSection(const std::string& name) {
  return text::IEquals(name, "_Root_") || text::IEquals(name, "_publish_") || text::IEquals(name, "classes");
}

}  // namespace

// The CR belongs to the line end, never to a section name or a value.
std::string WithoutLineEnd(const std::string& line) {
  // Only one carriage return is taken off; a second one before it stays in the line.
  if (!line.empty() && line.back() == '\r') return line.substr(0, line.size() - 1);
  return line;
}

bool CIniSection::GetValue(const std::string& key, std::string& value) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  value = it->second;
  return true;
}

std::vector<std::string> CIniSection::GetKeys() const {
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (const auto& e : entries_) keys.push_back(e.first);
  return keys;
}

std::vector<std::string> CIniSection::GetValues() const {
  std::vector<std::string> values;
  values.reserve(entries_.size());
  for (const auto& e : entries_) values.push_back(e.second);
  return values;
}

bool CIniSection::AddValue(const std::string& key, const std::string& value) {
  return entries_.emplace(key, value).second;
}

bool CIniSection::PutValue(const std::string& key, const std::string& value) {
  entries_[key] = value;
  return true;
}

CIniSection& CIniSection::MergeFrom(const CIniSection& other) {
  for (const auto& entry : other.entries_) PutValue(entry.first, entry.second);
  return *this;
}

bool CIniSection::RemoveKey(const std::string& key) { return entries_.erase(key) > 0; }

bool CIniSection::IsNumberedKey(const std::string& key, const std::string& prefix, std::int64_t* number) {
  // The size test leaves at least one character after the prefix, so a key accepted below has at
  // least one digit.
  if (key.size() <= prefix.size() || !text::IEquals(std::string_view(key).substr(0, prefix.size()), prefix)) {
    return false;
  }
  std::int64_t value = 0;
  for (size_t i = prefix.size(); i < key.size(); ++i) {
    const char c = key[i];
    if (c < '0' || c > '9') return false;
    // The sum is checked after each digit, so it never grows past ten times INT32_MAX plus 9,
    // which 64 bits hold however long the key is.
    value = value * 10 + (c - '0');
    // Beyond 32 bits the key is an ordinary one.
    if (value > INT32_MAX) return false;
  }
  if (number != nullptr) *number = value;
  return true;
}

std::int64_t CIniSection::NextNumber(const std::string& prefix) const {
  // Starting from 0 makes the result 1 when nothing matches, and also when "type0" is the only
  // numbered key. With type1 and type7 it is 8.
  std::int64_t highest = 0;
  for (const auto& entry : entries_) {
    std::int64_t number = 0;
    if (IsNumberedKey(entry.first, prefix, &number) && number > highest) highest = number;
  }
  return highest + 1;
}

void CIniSection::RenumberKeys(std::int64_t first, const std::string& prefix) {
  // All numbered entries are taken out before one is put back. Renaming in place could overwrite
  // an entry not yet moved: from 2, type1 would become type2 while the old type2 is still there.
  std::vector<std::pair<std::string, std::string>> numbered;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (IsNumberedKey(it->first, prefix, nullptr)) {
      numbered.emplace_back(it->first, it->second);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  std::int64_t next = first;
  for (const auto& [key, value] : numbered) {
    // The prefix is cut from the old key to keep its letter case, but leading zeros are lost:
    // "Type01" becomes "Type5" when the next number is 5.
    PutValue(key.substr(0, prefix.size()) + std::to_string(next++), value);
  }
}

CIniConfig::CIniConfig(const std::list<std::string>& lines, std::string configName)
    : config_name_(std::move(configName)) {
  Parse(lines);
}

CIniConfig::CIniConfig(const std::vector<std::string>& lines, std::string configName)
    : config_name_(std::move(configName)) {
  Parse(lines);
}

template <typename Lines>
void CIniConfig::Parse(const Lines& raw) {
  // Holds the section being read until the next header or the end of the text. A header with no
  // entries still gives an empty section.
  CIniSection pending;
  bool inSection = false;
  auto finish = [&] {
    // The first section of a name is kept; a later one is dropped whole.
    if (inSection) AddSection(pending);
  };
  for (const auto& rawLine : raw) {
    const std::string line = WithoutLineEnd(rawLine);
    if (!line.empty() && line[0] == '[') {
      finish();
      // The name is the line less its first and last character, whatever the
      // last one is; "[" alone gives the empty name.
      const std::string name = line.size() >= 2 ? line.substr(1, line.size() - 2) : std::string();
      pending = CIniSection(config_name_, name);
      inSection = true;
      continue;
    }
    // Entries before the first header are dropped. A comment needs its ";" in the first column, as
    // nothing is trimmed: " ;a=1" is an entry with the key " ;a".
    if (!inSection || line.empty() || line[0] == ';') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // The line is split at its first "=", so "a=b=c" gives key "a" and value "b=c", and "a=" gives
    // an empty value.
    pending.AddValue(line.substr(0, eq), line.substr(eq + 1));
  }
  // No header follows the last section, so without this call it would be lost.
  finish();
}

bool CIniConfig::AddSection(const CIniSection& section) {
  if (sections_.count(section.Name()) != 0) return false;
  CIniSection copy = section;
  copy.config_name_ = config_name_;
  sections_.emplace(copy.Name(), std::move(copy));
  return true;
}

bool CIniConfig::RemoveSection(const CIniSection& section) { return sections_.erase(section.Name()) > 0; }

bool CIniConfig::ReplaceSection(const CIniSection& section) {
  RemoveSection(section);
  return AddSection(section);
}

bool CIniConfig::MergeSection(const CIniSection& section) {
  const CIniSection* present = FindSection(section.Name());
  if (present == nullptr) return AddSection(section);
  // Works on a copy because ReplaceSection erases the stored section, which "present" points to,
  // before it adds the new one. With a=1, b=2 present, merging b=3, c=4 gives a=1, b=3, c=4.
  CIniSection merged = *present;
  merged.MergeFrom(section);
  return ReplaceSection(merged);
}

namespace {

std::vector<std::string> ListValues(const std::map<std::string, CIniSection>& sections, const char* name) {
  std::vector<std::string> ids;
  for (const auto& entry : sections) {
    // Goes through all sections because a map lookup would find only one letter case of the name.
    if (!text::IEquals(entry.first, name)) continue;
    for (const auto& value : entry.second.Entries()) {
      if (!value.second.empty()) ids.push_back(value.second);
    }
  }
  return ids;
}

}  // namespace

std::vector<std::string> CIniConfig::GetIncludes() const { return ListValues(sections_, "_Includes_"); }

std::vector<std::string> CIniConfig::GetMergeIncludes() const { return ListValues(sections_, "_MergeIncludes_"); }

std::vector<CIniSection> CIniConfig::GetSpecialSections() const {
  std::vector<CIniSection> special;
  for (const auto& entry : sections_) {
    if (IsSpecialSection(entry.first)) special.push_back(entry.second);
  }
  return special;
}

// Called on the included configuration: the including one is laid over it, so its values win where
// both have a key.
CIniConfig& CIniConfig::OverrideWith(const CIniConfig& including) {
  for (const auto& entry : including.sections_) {
    if (!IsIncludeSection(entry.first)) MergeSection(entry.second);
  }
  return *this;
}

bool CIniConfig::MergeNumberedSection(CIniSection section) {
  const CIniSection* present = FindSection(section.Name());
  if (present == nullptr) return MergeSection(section);
  // Both numbers are read before the merge, which replaces the section "present" points to. If it
  // holds type1 and type2, the add-on's type1 becomes type3. Keys without a number are not
  // renamed, so there the add-on's value wins.
  const std::int64_t types = present->NextTypeNumber();
  const std::int64_t classes = present->NextClassNumber();
  section.RenumberTypes(types);
  section.RenumberClasses(classes);
  MergeSection(section);
  return true;
}

void CIniConfig::MergeInclude(CIniConfig& addOn) {
  // The special sections go first and are removed from the add-on, or the loop below would merge
  // them again under their old numbers and overwrite present entries. The loop runs over copies,
  // so the removal does not disturb it.
  for (const CIniSection& special : addOn.GetSpecialSections()) {
    MergeNumberedSection(special);
    addOn.RemoveSection(special);
  }
  for (const auto& entry : addOn.sections_) MergeSection(entry.second);
}

// Comments, repeated keys and lines without "=" were already dropped by Parse, so the result is
// not the text that was read.
std::vector<std::string> CIniConfig::ToLines() const {
  std::vector<std::string> lines;
  for (const auto& section : sections_) {
    if (IsIncludeSection(section.first)) continue;
    lines.push_back("[" + section.first + "]");
    for (const auto& entry : section.second.Entries()) lines.push_back(entry.first + "=" + entry.second);
  }
  return lines;
}

bool CIniConfig::GetSection(const std::string& name, CIniSection& section) const {
  const CIniSection* found = FindSection(name);
  if (!found) return false;
  section = *found;
  return true;
}

// Removing or replacing a section, which merging into a present one also does, ends the life of a
// pointer returned here.
const CIniSection* CIniConfig::FindSection(const std::string& name) const {
  auto it = sections_.find(name);
  return it == sections_.end() ? nullptr : &it->second;
}

std::vector<std::string> CIniConfig::SectionNames() const {
  std::vector<std::string> names;
  names.reserve(sections_.size());
  for (const auto& entry : sections_) names.push_back(entry.first);
  return names;
}

bool CIniConfig::GetValue(const std::string& section, const std::string& key, std::string& value) const {
  const CIniSection* s = FindSection(section);
  return s != nullptr && s->GetValue(key, value);
}

std::vector<std::string> SplitTextLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  // An empty line in the middle is kept, but a final "\n" adds none: "a\n\nb\n" gives "a", "" and
  // "b", and an empty text gives no lines.
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(WithoutLineEnd(text.substr(pos, end - pos)));
    pos = end + 1;
  }
  return lines;
}

}  // namespace nim

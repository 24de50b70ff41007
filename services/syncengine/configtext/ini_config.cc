#include "configtext/ini_config.h"

namespace nim {

namespace {

// Text written on Windows arrives with CRLF line ends; the CR belongs to the
// line end, never to a section name or a value.
std::string WithoutLineEnd(const std::string& line) {
  if (!line.empty() && line.back() == '\r') return line.substr(0, line.size() - 1);
  return line;
}

}  // namespace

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

bool CIniSection::AddEntry(const std::string& key, const std::string& value) {
  return entries_.emplace(key, value).second;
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
  CIniSection pending;
  bool inSection = false;
  auto finish = [&] {
    // The first section of a name is kept; a later one is dropped whole.
    if (inSection) sections_.emplace(pending.Name(), std::move(pending));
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
    if (!inSection || line.empty() || line[0] == ';') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    pending.AddEntry(line.substr(0, eq), line.substr(eq + 1));
  }
  finish();
}

bool CIniConfig::GetSection(const std::string& name, CIniSection& section) const {
  const CIniSection* found = FindSection(name);
  if (!found) return false;
  section = *found;
  return true;
}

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
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(WithoutLineEnd(text.substr(pos, end - pos)));
    pos = end + 1;
  }
  return lines;
}

}  // namespace nim

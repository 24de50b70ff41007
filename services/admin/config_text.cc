/*
 * Turns configuration lines into section, key and value entries and back, and builds the full text
 * of a configuration from the bases it includes and the add-ons it merges.
 */
#include "admin/config_text.h"

#include "configtext/ini_config.h"

namespace nim::admin {

std::vector<ConfigEntry> ParseConfigurationLines(const std::vector<std::string>& lines) {
  std::vector<ConfigEntry> entries;
  // Entries ahead of the first header are filed under this name.
  std::string section = "un-named";
  for (const std::string& raw : lines) {
    const std::string line = WithoutLineEnd(raw);
    if (!line.empty() && line[0] == '[') {
      section = line.size() >= 2 ? line.substr(1, line.size() - 2) : std::string();
      continue;
    }
    const size_t eq = line.find('=');
    // The first '=' splits the line, so "a=b=c" gives key "a" and value "b=c"; a line without one
    // is dropped.
    if (eq == std::string::npos) continue;
    entries.push_back(ConfigEntry{section, line.substr(0, eq), line.substr(eq + 1)});
  }
  return entries;
}

std::vector<std::string> WriteConfigurationLines(const std::vector<ConfigEntry>& sorted) {
  std::vector<std::string> lines;
  if (sorted.empty()) return lines;
  // Entries of one section must stand together, or its header is written again. A/x=1, A/y=2,
  // B/z=3 gives [A], x=1, y=2, [B], z=3.
  const std::string* current = &sorted.front().section;
  lines.push_back("[" + *current + "]");
  for (const ConfigEntry& entry : sorted) {
    if (entry.section != *current) {
      current = &entry.section;
      lines.push_back("[" + *current + "]");
    }
    lines.push_back(entry.key + "=" + entry.value);
  }
  return lines;
}

std::optional<std::vector<std::string>> ExpandConfiguration(const std::string& id, const ConfigReader& read) {
  std::optional<std::vector<std::string>> base = read(id);
  if (!base || base->empty()) return base;
  CIniConfig merged(*base, id);

  // Each base is read once, with the configuration laid over it; the base's
  // own includes are not followed.
  for (const std::string& include : merged.GetIncludes()) {
    std::optional<std::vector<std::string>> lines = read(include);
    if (!lines) return std::nullopt;
    CIniConfig layered(*lines, include);
    // The result so far goes on top of each new base: with includes P then Q, the configuration
    // wins over P, and P over Q.
    layered.OverrideWith(merged);
    merged = layered;
  }
  // The merge list in force is the last base's when there was one.
  for (const std::string& addOnId : merged.GetMergeIncludes()) {
    std::optional<std::vector<std::string>> lines = read(addOnId);
    // One unreadable add-on fails the whole expansion, so a caller never gets a partly merged
    // result.
    if (!lines) return std::nullopt;
    CIniConfig addOn(*lines, addOnId);
    merged.MergeInclude(addOn);
  }
  return merged.ToLines();
}

}  // namespace nim::admin

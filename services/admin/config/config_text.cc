#include "admin/config/config_text.h"

#include <map>
#include <memory>
#include <set>

#include "configtext/ini_config.h"
#include "text/ascii_case.h"

namespace nim::admin {

std::vector<ConfigEntry> ParseConfigurationLines(const std::vector<std::string>& lines) {
  std::vector<ConfigEntry> entries;
  std::string section = "un-named";
  for (const std::string& raw : lines) {
    const std::string line = WithoutLineEnd(raw);
    if (!line.empty() && line[0] == '[') {
      section = line.size() >= 2 ? line.substr(1, line.size() - 2) : std::string();
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    entries.push_back(ConfigEntry{section, line.substr(0, eq), line.substr(eq + 1)});
  }
  return entries;
}

std::vector<std::string> WriteConfigurationLines(const std::vector<ConfigEntry>& sorted) {
  std::vector<std::string> lines;
  if (sorted.empty()) return lines;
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

namespace {

bool IsIncludeSectionName(const std::string& name) {
  return text::IEquals(name, "_Includes_") || text::IEquals(name, "_MergeIncludes_");
}

// A base laid under the configuration before is in it already, below every
// key that wins over it: laying it under again changes only which include
// sections are in force, those of that base.
void TakeIncludeSections(CIniConfig& merged, const CIniConfig& base) {
  for (const std::string& name : merged.GetSectionNames()) {
    if (IsIncludeSectionName(name)) merged.RemoveSection(CIniSection(std::string(), name));
  }
  for (const std::string& name : base.GetSectionNames()) {
    if (IsIncludeSectionName(name)) merged.AddSection(*base.FindSection(name));
  }
}

std::string TooLong(const std::string& id, size_t count, const char* what, size_t most) {
  return "Configuration " + id + " names " + std::to_string(count) + " " + what + "; at most " + std::to_string(most) +
         " are expanded.";
}

// The size of lines as a reply carries them: each with its length, its end
// and room for alignment.
size_t ReplySize(const std::vector<std::string>& lines) {
  size_t size = 0;
  for (const std::string& line : lines) size += line.size() + 8;
  return size;
}

std::string TooBig(const std::string& id, size_t size) {
  return "Configuration " + id + " and its includes come to " + std::to_string(size) + " bytes; at most " +
         std::to_string(kMaxExpandedBytes) + " are expanded.";
}

}  // namespace

std::optional<std::vector<std::string>> ExpandConfiguration(const std::string& id, const ConfigReader& read,
                                                            std::string* refusal) {
  // Each configuration is read once per expansion, however often it is named.
  std::map<std::string, std::shared_ptr<const CIniConfig>> parsed;
  std::map<std::string, size_t> sizes;  // of each configuration's stored text
  bool failed = false;
  const auto configuration = [&](const std::string& name) -> std::shared_ptr<const CIniConfig> {
    const auto held = parsed.find(name);
    if (held != parsed.end()) return held->second;
    std::optional<std::vector<std::string>> lines = read(name);
    if (!lines) {
      failed = true;
      return nullptr;
    }
    auto made = std::make_shared<const CIniConfig>(*lines, name);
    parsed.emplace(name, made);
    sizes.emplace(name, ReplySize(*lines));
    return made;
  };

  std::optional<std::vector<std::string>> base = read(id);
  if (!base || base->empty()) return base;
  CIniConfig merged(*base, id);
  parsed.emplace(id, std::make_shared<const CIniConfig>(merged));
  sizes.emplace(id, ReplySize(*base));

  const std::vector<std::string> includes = merged.GetIncludes();
  if (includes.size() > kMaxIncludes) {
    if (refusal != nullptr) *refusal = TooLong(id, includes.size(), "includes", kMaxIncludes);
    return std::nullopt;
  }
  // Every base is read first: laid together they come to no more than
  // their texts, so what cannot fit one reply is refused before the work.
  size_t bound = sizes[id];
  {
    std::set<std::string> counted{id};
    for (const std::string& include : includes) {
      configuration(include);
      if (failed) return std::nullopt;
      if (counted.insert(include).second) bound += sizes[include];
    }
  }
  if (bound > kMaxExpandedBytes) {
    if (refusal != nullptr) *refusal = TooBig(id, bound);
    return std::nullopt;
  }
  // Each base is laid under once, with the configuration laid over it; the
  // base's own includes are not followed. The configuration itself is one
  // of those "laid under" already.
  std::set<std::string> applied{id};
  for (const std::string& include : includes) {
    const std::shared_ptr<const CIniConfig> layer = configuration(include);
    if (failed) return std::nullopt;
    if (!applied.insert(include).second) {
      TakeIncludeSections(merged, *layer);
      continue;
    }
    CIniConfig layered(*layer);
    layered.OverrideWith(merged);
    merged = std::move(layered);
  }
  // The merge list in force is the last base's when there was one.
  const std::vector<std::string> addOns = merged.GetMergeIncludes();
  if (addOns.size() > kMaxMergeIncludes) {
    if (refusal != nullptr) *refusal = TooLong(id, addOns.size(), "merge-includes", kMaxMergeIncludes);
    return std::nullopt;
  }
  // An add-on named again is merged again.
  for (const std::string& addOnId : addOns) {
    configuration(addOnId);
    if (failed) return std::nullopt;
    bound += sizes[addOnId];
  }
  if (bound > kMaxExpandedBytes) {
    if (refusal != nullptr) *refusal = TooBig(id, bound);
    return std::nullopt;
  }
  for (const std::string& addOnId : addOns) {
    const std::shared_ptr<const CIniConfig> layer = configuration(addOnId);
    if (failed) return std::nullopt;
    CIniConfig addOn(*layer);
    merged.MergeInclude(addOn);
  }
  return merged.ToLines();
}

}  // namespace nim::admin

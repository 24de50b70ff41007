/*
 * Parses two configuration sections into lookup tables, one of maps and one of controlled types,
 * and fetches the rule lines of a map file on request. Reload fills fresh tables first and then
 * exchanges them together with the configuration under one lock, so the three change as one. Type
 * lookups answer from those tables by copy. LoadMapFile takes only the home folder from the
 * configuration and reads the map file from disk at each call.
 */
#include "rules/map_catalog.h"

#include <sstream>

#include "configtext/ini_config.h"
#include "rules/decimal.h"
#include "files/regular_file.h"

namespace nim::lumbra {

namespace {

// Blanks are not trimmed: "[ADD] " with a trailing blank is an ordinary line and does not end a
// section.
bool IsHeader(const std::string& line) { return !line.empty() && line.front() == '[' && line.back() == ']'; }

// Lines of a text file without their line ends; CRLF files read like LF ones.
bool ReadLines(const std::string& path, std::vector<std::string>& lines) {
  std::string text;
  if (!files::ReadRegularFile(path, &text, nullptr)) return false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return true;
}

}  // namespace

MapCatalog::MapCatalog(std::shared_ptr<const CIniConfig> config) { Reload(std::move(config)); }

// A null configuration is accepted: it empties both tables, and LoadMapFile then returns no lines.
void MapCatalog::Reload(std::shared_ptr<const CIniConfig> config) {
  std::vector<MapDescriptor> maps;
  std::set<std::string, text::ILess> controlled;
  if (config) {
    maps = LoadMaps(*config);
    controlled = LoadControlledTypes(*config);
  }
  std::lock_guard<std::mutex> hold(lock_);
  config_ = std::move(config);
  maps_ = std::move(maps);
  controlled_ = std::move(controlled);
}

// Each of the first four fields needs a comma after it. "a.map,1,ORDER" sets mapFile and rootMap,
// but sourceType stays empty in a fresh descriptor, so a lookup for ORDER misses the entry.
void MapCatalog::ParseMapDescription(MapDescriptor& map, const std::string& declaration) {
  std::string text = declaration;
  auto next = [&text](std::string& field) {
    const size_t comma = text.find(',');
    if (comma == std::string::npos) return false;
    field = text.substr(0, comma);
    text.erase(0, comma + 1);
    return true;
  };
  std::string field;
  if (!next(field)) return;
  map.mapFile = field;
  if (!next(field)) return;
  map.rootMap = ParseDecimal32(field) != 0;
  if (!next(field)) return;
  map.sourceType = field;
  if (!next(field)) return;
  map.targetType = field;
  map.pythonMap = ParseDecimal32(text) != 0;  // the rest, further commas included
}

std::vector<MapDescriptor> MapCatalog::LoadMaps(const CIniConfig& config) {
  std::vector<MapDescriptor> maps;
  const CIniSection* section = config.FindSection("maps");
  if (!section) return maps;
  for (const std::string& value : section->GetValues()) {
    MapDescriptor map;
    // An incomplete entry is still added, with defaults in the fields it lacks. The order of the
    // values is kept because FindRootMap returns the first match.
    ParseMapDescription(map, value);
    maps.push_back(std::move(map));
  }
  return maps;
}

std::set<std::string, text::ILess> MapCatalog::LoadControlledTypes(const CIniConfig& config) {
  std::set<std::string, text::ILess> types;
  const CIniSection* section = config.FindSection("Controlled Types");
  if (!section) return types;
  for (const std::string& value : section->GetValues()) types.insert(value);
  return types;
}

std::vector<MapDescriptor> MapCatalog::GetMapsForType(const std::string& type) const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<MapDescriptor> found;
  for (const auto& map : maps_) {
    if (text::IEquals(map.sourceType, type)) found.push_back(map);
  }
  return found;
}

MapDescriptor MapCatalog::FindRootMap(const std::string& type) const {
  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& map : maps_) {
    if (map.rootMap && text::IEquals(map.sourceType, type)) return map;
  }
  return MapDescriptor();
}

bool MapCatalog::IsControlledType(const std::string& type) const {
  std::lock_guard<std::mutex> hold(lock_);
  return controlled_.count(type) != 0;
}

std::vector<MapDescriptor> MapCatalog::Maps() const {
  std::lock_guard<std::mutex> hold(lock_);
  return maps_;
}

std::vector<std::string> MapCatalog::LoadMapFile(const MapDescriptor& map, const std::string& opType) const {
  // Only the pointer is copied under the lock. The file is read after release, so a slow disk
  // holds up neither Reload nor other lookups, and the copy keeps the configuration alive if
  // Reload replaces it meanwhile.
  std::shared_ptr<const CIniConfig> config;
  {
    std::lock_guard<std::mutex> hold(lock_);
    config = config_;
  }
  std::vector<std::string> out;
  std::string home;
  if (!config || !config->GetValue("ROUTERHOME", "home", home)) return out;
  std::vector<std::string> lines;
  if (!ReadLines(home + "/maps/" + map.mapFile, lines)) return out;
  // Headers are compared exactly, case included, and only the first section with the name is read.
  // The result tells whether the header was found, not whether it had lines.
  auto readSection = [&](const std::string& header) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i] == header) {
        ReadMapSection(lines, i + 1, out);
        return true;
      }
    }
    return false;
  };
  // A section that exists but is empty gives nothing: no fall-back.
  if (!readSection("[" + opType + "]")) readSection("[DEFAULT]");
  return out;
}

// Blank lines are passed on like rules. The returned index is that of the next header itself, or
// lines.size() at the end.
size_t MapCatalog::ReadMapSection(const std::vector<std::string>& lines, size_t from, std::vector<std::string>& out) {
  size_t i = from;
  for (; i < lines.size() && !IsHeader(lines[i]); ++i) out.push_back(lines[i]);
  return i;
}

}  // namespace nim::lumbra

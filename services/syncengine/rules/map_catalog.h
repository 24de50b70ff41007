#pragma once
// The maps a sync engine knows (section "maps") and the types that have a
// master (section "Controlled Types"), and the rule lines of native map
// files in the folder "maps" under the engine's home.

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "text/ascii_case.h"

namespace nim {
class CIniConfig;
}

namespace nim::lumbra {

struct MapDescriptor {
  std::string mapFile;
  bool rootMap = false;
  std::string sourceType;
  std::string targetType;
  bool pythonMap = false;
};

// Lookups run on the router's pump thread while Reload runs on the thread
// that serves a new configuration: the tables and the configuration are
// rebuilt aside and exchanged under lock_, and every lookup copies what it
// returns under lock_.
class MapCatalog {
 public:
  explicit MapCatalog(std::shared_ptr<const CIniConfig> config);

  // Rebuilds both tables from the configuration (and keeps it for map files).
  void Reload(std::shared_ptr<const CIniConfig> config);

  std::vector<MapDescriptor> GetMapsForType(const std::string& type) const;
  // The first root map of the type, or an empty descriptor (empty mapFile).
  MapDescriptor FindRootMap(const std::string& type) const;
  bool IsControlledType(const std::string& type) const;
  std::vector<MapDescriptor> Maps() const;

  // The rule lines of a native map for an operation type: its section, else
  // "[DEFAULT]" when the file has no section of that type; empty when the
  // home folder is not configured or the file cannot be read.
  std::vector<std::string> LoadMapFile(const MapDescriptor& map, const std::string& opType) const;

  // Fills a descriptor from "file,root,source,target,python"; stops at the
  // first missing comma, leaving the later fields as they were.
  static void ParseMapDescription(MapDescriptor& map, const std::string& text);
  static std::vector<MapDescriptor> LoadMaps(const CIniConfig& config);
  static std::set<std::string, text::ILess> LoadControlledTypes(const CIniConfig& config);
  // Appends the lines from `from` up to the next header line ("[...]") or
  // the end; returns the index where it stopped.
  static size_t ReadMapSection(const std::vector<std::string>& lines, size_t from, std::vector<std::string>& out);

 private:
  mutable std::mutex lock_;
  std::shared_ptr<const CIniConfig> config_;    // guarded by lock_
  std::vector<MapDescriptor> maps_;             // guarded by lock_
  std::set<std::string, text::ILess> controlled_;  // guarded by lock_
};

}  // namespace nim::lumbra

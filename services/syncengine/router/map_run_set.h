#pragma once
// How often each map has run in one dispatch: maps that feed each other in a
// cycle stop after a fixed number of runs.

#include <map>
#include <string>

#include "rules/map_catalog.h"

namespace nim::lumbra {

class MapRunSet {
 public:
  // Runs a map may make in one dispatch.
  static constexpr int kMaxRuns = 13;

  // Counts a run of the map; false once it has run kMaxRuns times.
  bool tryRun(const MapDescriptor& map) {
    int& count = runs_[map.sourceType + " to " + map.targetType];
    if (count >= kMaxRuns) return false;
    ++count;
    return true;
  }

 private:
  std::map<std::string, int> runs_;
};

}  // namespace nim::lumbra

#pragma once
// The text of the state agent's goals file "TERVAK.dat": one record a line,
// "kind|name|value". The value is the rest of the line and may hold "|".
// This layer knows only texts; what a goal text means is the agent's.

#include <string>
#include <vector>

namespace nim::tervak {

struct GoalLine {
  std::string name;
  std::string value;
};

struct GoalsFileText {
  bool has_se = false;  // an "se" line was read
  GoalLine se;          // the last "se" line
  std::vector<GoalLine> dsm;  // every other line, in file order
  // Lines that are not records (not empty, fewer than two "|"): the file
  // was not read whole.
  size_t unreadable = 0;
};

// Reads the lines of the file (CR LF or LF ends a line). A line with fewer
// than two "|" is skipped (and counted, unless it is empty); a kind of exactly "se" makes the sync-engine
// record, a later one replacing an earlier one; any other kind is a DSM
// record.
GoalsFileText ParseGoalsText(const std::string& text);

// True when the name can be written as a record and read back unchanged:
// no "|" and no line break.
bool IsWritableGoalName(const std::string& name);

// One record as the writer puts it, line end (CR LF) included.
std::string FormatGoalLine(const std::string& kind, const std::string& name, const std::string& value);

}  // namespace nim::tervak

// The state agent's goals file: any text parses, and the records the writer
// can store read back as they were written.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "goals_file.h"

namespace {

// A line break inside a value would split its record in two on rereading, so such records are left
// out of the round trip.
bool Storable(const nim::tervak::GoalLine& line) {
  return nim::tervak::IsWritableGoalName(line.name) && line.value.find_first_of("\r\n") == std::string::npos &&
         (line.value.empty() || line.value.back() != '\r');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  nim::tervak::GoalsFileText parsed = nim::tervak::ParseGoalsText(text);
  std::string rewritten;
  std::vector<nim::tervak::GoalLine> kept;
  // The se record is not added to kept, so the count below also fails if its line reads back as a
  // dsm record.
  if (parsed.has_se && Storable(parsed.se)) rewritten += nim::tervak::FormatGoalLine("se", parsed.se.name, parsed.se.value);
  for (const auto& line : parsed.dsm) {
    // Checked before the Storable test, so it binds the parser even for names the writer would
    // refuse.
    if (line.name.find('|') != std::string::npos) std::abort();
    if (!Storable(line)) continue;
    rewritten += nim::tervak::FormatGoalLine("dsm", line.name, line.value);
    kept.push_back(line);
  }
  nim::tervak::GoalsFileText again = nim::tervak::ParseGoalsText(rewritten);
  // Equal sizes also keep the index below in range. Comparing by position means order and repeated
  // names must survive: two kept lines with one name must come back as two.
  if (again.dsm.size() != kept.size()) std::abort();
  for (size_t i = 0; i < kept.size(); ++i) {
    if (again.dsm[i].name != kept[i].name || again.dsm[i].value != kept[i].value) std::abort();
  }
  return 0;
}

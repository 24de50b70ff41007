#pragma once
// Configuration text as the configuration store reads and writes it, and
// its expansion with includes and merge-includes. No database here: the
// store's reads come in through a reader, so the rules can be tried on
// text alone.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nim::admin {

struct ConfigEntry {
  std::string section;
  std::string key;
  std::string value;
};

// The entries of stored text: "[" starts a section named by the line less
// its first and last character; a line with "=" is an entry split at the
// first "=", nothing trimmed; entries before the first header belong to
// "un-named"; other lines are dropped. A carriage return ending a line is
// its line end.
std::vector<ConfigEntry> ParseConfigurationLines(const std::vector<std::string>& lines);

// The text of entries sorted by section and key: a header line each time
// the section changes, then "key=value".
std::vector<std::string> WriteConfigurationLines(const std::vector<ConfigEntry>& sorted);

// The lines stored under an id; nullopt when the store cannot be read.
using ConfigReader = std::function<std::optional<std::vector<std::string>>(const std::string& id)>;

// The longest include list and merge list an expansion takes. Each
// distinct configuration is read once however often the lists name it, and
// a base named again costs no merge; an add-on named again is merged
// again, its numbered entries appended once more, hence the lower cap.
constexpr size_t kMaxIncludes = 1000;
constexpr size_t kMaxMergeIncludes = 100;
// The most text an expansion may come to, as its reply carries it (each
// line with its length and end): well inside what one reply of the ORB may
// hold. Checked before the work, from the text of the configurations it
// would lay together: an expansion that cannot fit is refused at once
// instead of being built and then failing to reach its caller.
constexpr size_t kMaxExpandedBytes = size_t{1} << 20;

// The configuration laid over each of its bases ("_Includes_", one level),
// then each add-on of the merge list in force ("_MergeIncludes_") merged in
// with its numbered keys of "_Root_", "_publish_" and "classes" renumbered,
// written back section by section. An id without lines answers no lines;
// nullopt when a read fails, and when a list is longer than its cap or
// the configurations together exceed kMaxExpandedBytes: then `refusal`,
// when given, says which.
std::optional<std::vector<std::string>> ExpandConfiguration(const std::string& id, const ConfigReader& read,
                                                            std::string* refusal = nullptr);

}  // namespace nim::admin

// Stored configuration texts come from operators and import files: their
// parse and their expansion with includes must neither crash nor grow
// without bound. The input is a small store: a line "#id" starts the text
// stored under id (the first text is "X"); the text's lines go through the
// store's line parser and are read back sorted, as the store would, and "X"
// is expanded against that store.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "admin/config/config_text.h"

using nim::admin::ConfigEntry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::vector<std::string>> texts;
  std::string id = "X";
  size_t pos = 0;
  while (pos <= input.size()) {
    size_t end = input.find('\n', pos);
    if (end == std::string::npos) end = input.size();
    const std::string line = input.substr(pos, end - pos);
    if (!line.empty() && line[0] == '#') {
      id = line.substr(1);
    } else {
      texts[id].push_back(line);
    }
    pos = end + 1;
  }

  std::map<std::string, std::vector<std::string>> store;
  size_t longest = 0;
  for (const auto& [name, lines] : texts) {
    std::vector<ConfigEntry> entries = nim::admin::ParseConfigurationLines(lines);
    std::stable_sort(entries.begin(), entries.end(), [](const ConfigEntry& a, const ConfigEntry& b) {
      return std::tie(a.section, a.key) < std::tie(b.section, b.key);
    });
    store[name] = nim::admin::WriteConfigurationLines(entries);
    size_t bytes = 0;
    for (const auto& line : store[name]) bytes += line.size() + 12;
    longest = std::max(longest, bytes);
  }

  size_t reads = 0;
  const auto expanded = nim::admin::ExpandConfiguration("X", [&](const std::string& name) {
    ++reads;
    auto it = store.find(name);
    return std::optional<std::vector<std::string>>(it == store.end() ? std::vector<std::string>{} : it->second);
  });
  if (!expanded) std::abort();
  // One read per named configuration, and no more text than those reads
  // brought in (renumbered keys may grow by their digits).
  size_t bytes = 0;
  for (const auto& line : *expanded) bytes += line.size();
  if (reads > 1 + input.size() || bytes > reads * (longest + 2)) std::abort();
  return 0;
}

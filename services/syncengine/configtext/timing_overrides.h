#pragma once
// Shorter waits for tests and demonstrations, given to a program as one
// text: "name=milliseconds" entries separated by commas, each naming a
// member of the program's timings structure.

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace nim {

template <typename Timings>
using TimingMembers = std::vector<std::pair<const char*, std::chrono::milliseconds Timings::*>>;

// The largest value taken (about 24 days), so that a value multiplied by an
// int-sized count cannot overflow.
constexpr long kMaxTimingOverrideMs = 2147483647L;

// Reads the entries into *timings. False, naming the entry, for a name not
// in `names` or a value that is not a whole number from 0 to
// kMaxTimingOverrideMs; the entries before it are applied.
template <typename Timings>
bool ApplyTimingOverrides(const std::string& text, const TimingMembers<Timings>& names, Timings* timings,
                          std::string* error) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(at, end - at);
    at = end + 1;
    if (entry.empty()) continue;
    const size_t equals = entry.find('=');
    const std::string name = entry.substr(0, equals);
    const char* digits = equals == std::string::npos ? nullptr : entry.c_str() + equals + 1;
    char* last = nullptr;
    const long value = digits == nullptr ? -1 : std::strtol(digits, &last, 10);
    bool known = false;
    for (const auto& [key, member] : names) {
      if (name != key) continue;
      known = value >= 0 && value <= kMaxTimingOverrideMs && last != digits && *last == '\0';
      if (known) timings->*member = std::chrono::milliseconds(value);
    }
    if (!known) {
      *error = "bad timing entry: " + entry;
      return false;
    }
  }
  return true;
}

}  // namespace nim

/*
 * Turns a configuration file into lines whose placeholders are filled in. The path-only
 * ReadConfigLines wraps the process environment as a lookup and hands over to the other overload,
 * which drops comment lines and passes the rest through ExpandLine. The first line that cannot be
 * expanded ends the read with a reason.
 */
#include "config_lines.h"

#include <cstdlib>
#include <fstream>

namespace nim::sim {

bool ExpandLine(const std::string& line, const std::function<bool(const std::string&, std::string*)>& lookup,
                std::string* out, std::string* missing) {
  out->clear();
  size_t at = 0;
  while (at < line.size()) {
    const size_t open = line.find("${", at);
    if (open == std::string::npos) break;
    const size_t close = line.find('}', open + 2);
    if (close == std::string::npos) {
      *missing = line.substr(open);
      return false;
    }
    // For "x=${A}y", open is 2 and close is 5, so the name is "A" and scanning resumes at 6. A
    // substituted value is not scanned again, so a "${" inside it stays literal.
    const std::string name = line.substr(open + 2, close - open - 2);
    std::string value;
    if (name.empty() || !lookup(name, &value)) {
      *missing = name;
      return false;
    }
    out->append(line, at, open - at);
    out->append(value);
    at = close + 1;
  }
  out->append(line, at, std::string::npos);
  return true;
}

bool ReadConfigLines(const std::string& path, std::vector<std::string>* lines, std::string* reason) {
  const auto environment = [](const std::string& name, std::string* value) {
    const char* found = std::getenv(name.c_str());
    if (found == nullptr) return false;
    *value = found;
    return true;
  };
  return ReadConfigLines(path, environment, lines, reason);
}

bool ReadConfigLines(const std::string& path, const Lookup& lookup, std::vector<std::string>* lines,
                     std::string* reason) {
  std::ifstream in(path);
  if (!in) {
    *reason = "cannot read " + path;
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    // getline cuts at '\n' only, so a file with CRLF ends leaves a '\r' here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Comments explain the sample to its reader; the service would take
    // them for configuration lines (and store what they quote).
    const size_t first = line.find_first_not_of(" \t");
    if (first != std::string::npos && (line[first] == ';' || line[first] == '#')) continue;
    std::string expanded;
    std::string missing;
    if (!ExpandLine(line, lookup, &expanded, &missing)) {
      *reason = path + ": ${" + missing + "} is not set";
      return false;
    }
    // Lines are appended without clearing the vector first; after a failure it still holds those
    // read before.
    lines->push_back(expanded);
  }
  return true;
}

}  // namespace nim::sim

#pragma once
// Reading the configuration files the demo client hands to the
// administration service.

#include <functional>
#include <string>
#include <vector>

namespace nim::sim {

// "${NAME}" in a line becomes the value `lookup` gives for NAME. False, with
// the name in `missing`, when a name has no value or a "${" is not closed.
bool ExpandLine(const std::string& line, const std::function<bool(const std::string&, std::string*)>& lookup,
                std::string* out, std::string* missing);

using Lookup = std::function<bool(const std::string&, std::string*)>;

// The file's lines (without line ends and without comment lines, those
// that begin with ';' or '#'), expanded through the lookup. False
// with a reason when the file cannot be read or a name has no value.
bool ReadConfigLines(const std::string& path, const Lookup& lookup, std::vector<std::string>* lines,
                     std::string* reason);
// The same, expanded from the environment.
bool ReadConfigLines(const std::string& path, std::vector<std::string>* lines, std::string* reason);

}  // namespace nim::sim

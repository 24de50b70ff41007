#pragma once
// Reading the configuration files the controller hands out.

#include <functional>
#include <string>
#include <vector>

namespace nim::sim {

// "${NAME}" in a line becomes the value `lookup` gives for NAME. False, with
// the name in `missing`, when a name has no value or a "${" is not closed.
bool ExpandLine(const std::string& line, const std::function<bool(const std::string&, std::string*)>& lookup,
                std::string* out, std::string* missing);

// The file's lines (without line ends), expanded from the environment.
// False with a reason when the file cannot be read or a name is unset.
bool ReadConfigLines(const std::string& path, std::vector<std::string>* lines, std::string* reason);

}  // namespace nim::sim

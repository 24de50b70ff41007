#pragma once
// The two kinds of line that configuration text sets apart: the header of a
// section ("[name]") and a secured entry ("@key=<scrambled value>").

#include <string>

namespace nim::varnel {

inline bool IsSectionHeader(const std::string& line) {
  return line.size() >= 2 && line.front() == '[' && line.back() == ']';
}

inline bool IsSecuredLine(const std::string& line) { return !line.empty() && line.front() == '@'; }

}  // namespace nim::varnel

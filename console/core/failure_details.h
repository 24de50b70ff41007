#pragma once
// The details of a failed DSM operation: the error lines of the DSM host's
// log, which every host writes as "<DSM>.log" in the installation root.

#include <string>

namespace nim::varnel {

// String 61451.
constexpr const char* kNoDetails = "No details available.";

// "<folder>/<DSM>.log"; empty for a name that is not a plain file name
// (empty, ".", "..", or holding "/" or a NUL), which must not reach
// another file.
std::string DSMLogPath(const std::string& folder, const std::string& dsmName);

// The log's lines that hold "-E:", each whole however long and without its
// line end, joined by "\r\n\r\n"; kNoDetails when there is none or the file
// cannot be read.
std::string LoadFailureDetails(const std::string& logPath);

}  // namespace nim::varnel

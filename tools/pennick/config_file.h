#pragma once
// Reading a configuration text file into the lines the administration
// service takes: every line without its line end, empty lines kept.

#include <string>
#include <vector>

namespace nim::pennick {

enum class ReadStatus {
  kOk,
  kOpenFailed,  // nothing was read
  kReadFailed,  // the file broke off: the lines are only a part of it
};

struct ReadResult {
  ReadStatus status = ReadStatus::kOk;
  std::string error;  // the system's text for a failure
};

ReadResult ReadConfigurationLines(const std::string& path, std::vector<std::string>* lines);

}  // namespace nim::pennick

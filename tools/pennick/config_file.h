#pragma once
// Reading a configuration text file into the lines the administration
// service takes: every line without its line end, empty lines kept.

#include <string>
#include <vector>

#include "protocol/win_config.h"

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

// A file holding a NUL byte is refused whole (kReadFailed): its lines
// could not be handed on without being cut at the NUL. A UTF-8 byte-order
// mark at the start is no part of the first line.
ReadResult ReadConfigurationLines(const std::string& path, std::vector<std::string>* lines);

// What an instruction file holds, line by line, for the checks made before
// it is used: the lines that are neither blank, a comment, a section header
// nor a key with "=", and the keys of every section.
struct InstructionScan {
  ReadResult read;
  // "line N: text" for each malformed line.
  std::vector<std::string> malformed;
  // Section name (lowered) -> its key names (lowered), in file order.
  std::vector<std::pair<std::string, std::vector<std::string>>> sections;
};
// Reads the instruction file once. `values` (a store in memory) is given
// every value as the INI reader finds it in the file (the first section of
// a name, the first entry of a key, names without regard to case), so that
// no later look-up reads the file again.
InstructionScan ScanInstructionFile(const std::string& path, protocol::CWinConfigEx* values);

// The numbers N, ascending, of the keys of the section (any case) that
// read prefix, N, then one of the endings.
std::vector<int> EntriesPresent(const InstructionScan& scan, const std::string& section, const std::string& prefix,
                                const std::vector<std::string>& endings);

}  // namespace nim::pennick

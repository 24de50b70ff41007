#pragma once
// The pid file of a started service: its process id on the first line (as
// other tools expect of a pid file), then what tells that process from a
// later one under the same id:
//
//   12345
//   start=987654
//   executable=/srv/nimbrel/bin/Tervak
//
// A file that is not exactly this is garbage and names no process, so
// nothing is ever signalled on the strength of it.

#include <string>

#include "process/started_program.h"

namespace nim::service {

struct PidRecord {
  int pid = 0;
  process::ProcessIdentity identity;
};

enum class PidFileState {
  kAbsent,      // no file: nothing was started, or it was stopped
  kRecord,      // a well-formed record (its process may be long gone)
  kGarbage,     // a file that is not a record
  kUnreadable,  // a file that could not be read (permissions, not a regular file)
};

// Reads the record at `path`; `error` says why for kGarbage and kUnreadable.
PidFileState ReadPidFile(const std::string& path, PidRecord* record, std::string* error);

// Writes the record aside and renames it over `path`, so that a reader sees
// the old record or the new one whole. False and the reason on failure.
bool WritePidFile(const std::string& path, const PidRecord& record, std::string* error);

// The record as written; exposed for tests that forge pid files.
std::string FormatPidRecord(const PidRecord& record);

}  // namespace nim::service

#pragma once
// A server registered with the activator, and the file that keeps the
// registrations across restarts.

#include <string>
#include <vector>

namespace nim::activator {

enum class Mode { kNormal, kManual };

struct Registration {
  std::string name;
  std::vector<std::string> args;  // args[0]: a program of the programs folder
  std::string working_folder;     // empty: the programs folder
  Mode mode = Mode::kNormal;
};

// The registrations file: one block per server, one "key value" line per
// item, a blank line after each block. Values hold no control characters
// (the registration rules refuse them), so no escaping is needed.
std::string FormatRegistrations(const std::vector<Registration>& registrations);

// Reads what FormatRegistrations wrote. A block that breaks the rules is
// skipped and named in `problems`; the others are kept.
std::vector<Registration> ParseRegistrations(const std::string& text, std::vector<std::string>* problems);

// Loads the file; a missing file holds no registrations. False and a reason
// when it exists but cannot be read.
bool LoadRegistrations(const std::string& path, std::vector<Registration>* out,
                       std::vector<std::string>* problems, std::string* error);

// Writes the file aside, makes it durable and renames it over the old one,
// so that a crash leaves either the old or the new registrations.
bool SaveRegistrations(const std::string& path, const std::vector<Registration>& registrations,
                       std::string* error);

// Writes `text` beside `path`, makes it durable and renames it over `path`.
bool ReplaceFileDurably(const std::string& path, const std::string& text, std::string* error);

}  // namespace nim::activator

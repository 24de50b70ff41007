/*
 * Reads one service's section of an INI file into a ServiceDeclaration and refuses whatever does
 * not fit. The name is checked before the file is opened; then the entries are sorted by key into
 * program, folder and numbered arguments, and the rules that need the whole section are applied
 * after the last entry. The result is built in a local and moved out at the end, so on failure the
 * caller's declaration is untouched and `reason` tells why.
 */
#include "service/service_declaration.h"

#include <map>

#include "ini/ini_file.h"
#include "text/ascii_case.h"

namespace nim::service {
namespace {

bool IsAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsNameCharacter(char c) { return IsAsciiAlnum(c) || c == '_' || c == '-' || c == '.' || c == ' '; }

bool HasControlCharacter(const std::string& text) {
  for (const char c : text) {
    // Where char is signed, the UTF-8 bytes of a letter such as "ñ" are negative and would count
    // as below 0x20 without the cast.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The number of an "argumentN" key (N from 1, no leading zeros), 0 for any
// other key.
std::size_t ArgumentNumber(const std::string& key) {
  static constexpr std::string_view kPrefix = "argument";
  // The size test turns away a bare "argument" and so guarantees that digits[0] exists below.
  if (key.size() <= kPrefix.size() || !text::IEquals(std::string_view(key).substr(0, kPrefix.size()), kPrefix)) {
    return 0;
  }
  const std::string digits = key.substr(kPrefix.size());
  // At most 9999. "argument0" and "argument01" give 0 here and are then refused by the caller as
  // unknown keys.
  if (digits.size() > 4 || digits[0] == '0') return 0;
  std::size_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

}  // namespace

bool CheckServiceName(const std::string& name, std::string* reason) {
  if (name.empty() || name.size() > kMaxServiceNameLength) {
    *reason = "a service name has 1 to " + std::to_string(kMaxServiceNameLength) + " characters";
    return false;
  }
  // The first-character rule keeps out ".", ".." and names that look like an option; "/" falls to
  // the character check below.
  if (!(IsAsciiAlnum(name.front()) || name.front() == '_') || name.back() == ' ') {
    *reason = "\"" + name + "\" is not a service name (it must begin with a letter, a digit or \"_\")";
    return false;
  }
  for (const char c : name) {
    if (!IsNameCharacter(c)) {
      *reason = "\"" + name + "\" is not a service name (letters, digits, blanks, \"_\", \"-\" and \".\" only)";
      return false;
    }
  }
  return true;
}

bool LoadServiceDeclaration(const std::string& path, const std::string& name, ServiceDeclaration* declaration,
                            std::string* reason) {
  if (!CheckServiceName(name, reason)) return false;
  ini::IniDocument doc;
  switch (ini::LoadDocument(path, &doc)) {
    case ini::ReadStatus::kOk:
      break;
    case ini::ReadStatus::kMissing:
      *reason = "no services are declared: " + path + " does not exist";
      return false;
    case ini::ReadStatus::kError:
      *reason = "cannot read " + path;
      return false;
  }
  std::vector<ini::IniEntry> entries;
  if (!doc.GetSection(name, &entries)) {
    *reason = "no service \"" + name + "\" is declared in " + path;
    return false;
  }
  ServiceDeclaration d;
  // Takes over the header's spelling: a request for "tervak" that finds [TERVAK] goes on as
  // "TERVAK".
  for (const std::string& section : doc.SectionNames()) {
    if (text::IEquals(section, name)) d.name = section;
  }
  const std::string where = "service \"" + d.name + "\" in " + path;
  // Ordered by number, so the arguments may stand in the file in whatever order.
  std::map<std::size_t, std::string> arguments;
  bool has_program = false;
  bool has_folder = false;
  for (const ini::IniEntry& entry : entries) {
    if (!entry.has_equals) {
      *reason = where + ": the line \"" + entry.key + "\" is not a key=value entry";
      return false;
    }
    if (HasControlCharacter(entry.value)) {
      *reason = where + ": key " + entry.key + " holds a control character";
      return false;
    }
    const std::size_t number = ArgumentNumber(entry.key);
    bool repeated = false;
    if (number > 0) {
      // emplace keeps the first value and reports false when the number is already there.
      repeated = !arguments.emplace(number, entry.value).second;
    } else if (text::IEquals(entry.key, "program")) {
      repeated = has_program;
      has_program = true;
      d.program = entry.value;
    } else if (text::IEquals(entry.key, "folder")) {
      repeated = has_folder;
      has_folder = true;
      d.folder = entry.value;
    } else {
      *reason = where + ": unknown key " + entry.key + " (program, argument1, argument2, ... and folder are known)";
      return false;
    }
    if (repeated) {
      *reason = where + ": key " + entry.key + " is given twice";
      return false;
    }
  }
  // Catches a missing key and an empty "program=" alike.
  if (d.program.empty()) {
    *reason = where + ": no program is given";
    return false;
  }
  if (d.program.find('/') != std::string::npos || d.program == "." || d.program == "..") {
    *reason = where + ": the program \"" + d.program + "\" must be a bare name of the programs folder";
    return false;
  }
  if (!d.folder.empty() && d.folder.front() != '/') {
    *reason = where + ": the folder \"" + d.folder + "\" is not an absolute path";
    return false;
  }
  std::size_t expected = 1;
  // The numbers come in rising order, so the first mismatch is a gap: with 1 and 3 given,
  // `expected` is 2 when 3 turns up, and argument2 is reported missing.
  for (auto& [number, value] : arguments) {
    if (number != expected) {
      *reason = where + ": argument" + std::to_string(expected) + " is missing before argument" +
                std::to_string(number);
      return false;
    }
    d.arguments.push_back(std::move(value));
    ++expected;
  }
  *declaration = std::move(d);
  return true;
}

}  // namespace nim::service

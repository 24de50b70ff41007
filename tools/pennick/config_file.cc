#include "config_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <climits>
#include <set>

#include "ini/ini_document.h"
#include "text/ascii_case.h"

namespace nim::pennick {

ReadResult ReadConfigurationLines(const std::string& path, std::vector<std::string>* lines) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return {ReadStatus::kOpenFailed, std::strerror(errno)};
  ReadResult result;
  std::string line;
  bool pending = false;  // characters of a line not yet ended
  int error = 0;
  for (;;) {
    errno = 0;
    const int c = std::getc(file);
    if (c == EOF) {
      error = errno;
      break;
    }
    if (c == '\n' || c == '\r') {
      // CR LF (Windows), LF and a lone CR (older Macintosh editors) each
      // end a line, as they do for the INI reader.
      if (c == '\r') {
        const int next = std::getc(file);
        if (next != '\n' && next != EOF) std::ungetc(next, file);
      }
      lines->push_back(std::move(line));
      line.clear();
      pending = false;
      continue;
    }
    if (c == '\0') {
      std::fclose(file);
      return {ReadStatus::kReadFailed, "the file holds a NUL byte in line " + std::to_string(lines->size() + 1)};
    }
    line += static_cast<char>(c);
    pending = true;
  }
  if (std::ferror(file)) {
    result = {ReadStatus::kReadFailed, std::strerror(error != 0 ? error : EIO)};
  } else if (pending) {
    lines->push_back(std::move(line));
  }
  // A byte-order mark, as some editors write one, opens the file.
  if (!lines->empty() && lines->front().compare(0, 3, "\xEF\xBB\xBF") == 0) lines->front().erase(0, 3);
  std::fclose(file);
  return result;
}

namespace {

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Hands `values` the value of every key of the text as a look-up in the
// file finds it.
void StoreValues(const std::vector<std::string>& lines, protocol::CWinConfigEx* values) {
  std::string text;
  for (const std::string& line : lines) text.append(line).append(1, '\n');
  const ini::IniDocument document = ini::IniDocument::Parse(text);
  // Values go in as the file holds them: a store unscrambles a secret
  // key's value when it is read, as it does from the file.
  const int encryption = values->AutoEncryption();
  values->AutoEncryption(0);
  std::vector<ini::IniEntry> entries;
  for (const std::string& section : document.SectionNames()) {
    document.GetSection(section, &entries);
    std::set<std::string> seen;
    for (const ini::IniEntry& entry : entries) {
      // A look-up sees the first entry of a key.
      if (seen.insert(text::AsciiLowerCopy(entry.key)).second) {
        values->PutString(section.c_str(), entry.key.c_str(), entry.value.c_str());
      }
    }
  }
  values->AutoEncryption(encryption);
}

}  // namespace

InstructionScan ScanInstructionFile(const std::string& path, protocol::CWinConfigEx* values) {
  InstructionScan scan;
  std::vector<std::string> lines;
  scan.read = ReadConfigurationLines(path, &lines);
  if (scan.read.status != ReadStatus::kOk) return scan;
  StoreValues(lines, values);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string line = Trimmed(lines[i]);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      // Read as the INI reader reads it: the name ends at the first "]".
      const size_t close = line.find(']');
      const std::string name = close == std::string::npos ? std::string() : Trimmed(line.substr(1, close - 1));
      if (name.empty()) {
        scan.malformed.push_back("line " + std::to_string(i + 1) + ": " + lines[i]);
        continue;
      }
      scan.sections.emplace_back(text::AsciiLowerCopy(name), std::vector<std::string>());
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0 || scan.sections.empty()) {
      scan.malformed.push_back("line " + std::to_string(i + 1) + ": " + lines[i]);
      continue;
    }
    scan.sections.back().second.push_back(text::AsciiLowerCopy(Trimmed(line.substr(0, eq))));
  }
  return scan;
}

std::vector<int> EntriesPresent(const InstructionScan& scan, const std::string& section, const std::string& prefix,
                                const std::vector<std::string>& endings) {
  const std::string wanted = text::AsciiLowerCopy(section);
  const std::string lowered_prefix = text::AsciiLowerCopy(prefix);
  std::set<int> present;
  for (const auto& [name, keys] : scan.sections) {
    if (name != wanted) continue;
    for (const std::string& key : keys) {
      if (key.compare(0, lowered_prefix.size(), lowered_prefix) != 0) continue;
      size_t at = lowered_prefix.size();
      long number = 0;
      while (at < key.size() && key[at] >= '0' && key[at] <= '9' && number <= INT_MAX) {
        number = number * 10 + (key[at] - '0');
        ++at;
      }
      if (at == lowered_prefix.size() || number > INT_MAX || number == 0) continue;
      for (const std::string& ending : endings) {
        if (key.compare(at, std::string::npos, text::AsciiLowerCopy(ending)) == 0) {
          present.insert(static_cast<int>(number));
        }
      }
    }
  }
  return std::vector<int>(present.begin(), present.end());
}

}  // namespace nim::pennick

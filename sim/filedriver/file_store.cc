/*
 * Converts objects between their two forms, reads and replaces the file that holds them, and finds
 * and merges them. In memory an object is a vector of type.attribute=value lines; in the file
 * those lines are one, and SplitObject and JoinObject go between the two. The searches return
 * indexes into the vector they are given, so an index is good only until that vector changes.
 * Types and attribute names compare without case, values exactly.
 */
#include "file_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <unistd.h>

#include "protocol/delimited_list.h"
#include "text/ascii_case.h"

using nim::protocol::CDelimitedList;

namespace nim::sim {
namespace {

// "contact.tel=4001" -> "contact.tel"; the whole line without '='.
std::string NameOf(const std::string& line) { return line.substr(0, line.find('=')); }

// Works on the name alone, so a dot inside a value does not count. Only the first dot splits:
// "phone.ext.oldValue=4951" gives "ext.oldValue".
std::string AttributeOf(const std::string& line) {
  const std::string name = NameOf(line);
  const size_t dot = name.find('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

}  // namespace

ObjectLines WithoutOpType(const ObjectLines& lines) {
  ObjectLines kept;
  for (const std::string& line : lines) {
    // The value a change replaces says what it did, not what the object holds.
    const std::string attribute = AttributeOf(line);
    // The suffix has nine characters. The size test keeps the subtraction from wrapping below zero
    // and asks for at least one character before the suffix: "ext.oldValue" has 12, so its tail
    // starts at 3.
    const bool replaced = attribute.size() > 9 && nim::text::IEquals(attribute.substr(attribute.size() - 9), ".oldValue");
    if (!nim::text::IEquals(attribute, "opType") && !replaced) kept.push_back(line);
  }
  return kept;
}

std::string TypeOf(const ObjectLines& lines) {
  if (lines.empty()) return std::string();
  const size_t dot = lines.front().find('.');
  return dot == std::string::npos ? std::string() : lines.front().substr(0, dot);
}

std::string ValueOf(const ObjectLines& lines, const std::string& attribute) {
  for (const std::string& line : lines) {
    // The first line with the attribute wins. A missing attribute, an empty value and a line
    // without '=' all come back as empty, so a caller cannot tell them apart.
    if (nim::text::IEquals(AttributeOf(line), attribute)) {
      const size_t equals = line.find('=');
      return equals == std::string::npos ? std::string() : line.substr(equals + 1);
    }
  }
  return std::string();
}

std::string KeyOf(const ObjectLines& lines) { return ValueOf(lines, "cn"); }

std::string JoinObject(const ObjectLines& lines) {
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "|") + line;
  return text;
}

ObjectLines SplitObject(const std::string& line) {
  ObjectLines lines;
  if (!line.empty()) CDelimitedList::List2Array(lines, line, '|');
  return lines;
}

bool ReadFileLines(const std::string& path, std::vector<std::string>* lines) {
  lines->clear();
  std::ifstream in(path);
  if (!in) return errno == ENOENT;
  std::string line;
  while (std::getline(in, line)) {
    // getline takes off only the '\n'. In a file with CRLF endings the last value would otherwise
    // be "4001\r" and equal no "4001".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines->push_back(line);
  }
  // The loop ends alike at the end of the file and on a read error; bad() tells the two apart.
  return !in.bad();
}

bool ReadObjectFile(const std::string& path, std::vector<std::string>* lines) {
  if (!ReadFileLines(path, lines)) return false;
  // Dropping blank lines shifts positions, so indexes into this result are not line numbers of the
  // file. ReadSnapshot, which reports numbers, needs the blank lines still in place.
  std::vector<std::string> kept;
  for (std::string& line : *lines) {
    if (!line.empty()) kept.push_back(std::move(line));
  }
  *lines = std::move(kept);
  return true;
}

bool WriteObjectFile(const std::string& path, const std::vector<std::string>& lines) {
  // Sits beside the target and so normally on the same file system, which rename needs to swap the
  // file in one step.
  const std::string temporary = path + ".tmp";
  std::FILE* out = std::fopen(temporary.c_str(), "w");
  if (out == nullptr) return false;
  bool written = true;
  for (const std::string& line : lines) written = written && std::fprintf(out, "%s\n", line.c_str()) >= 0;
  // fflush hands the buffer to the system and fsync puts it on disk, in that order and before the
  // rename, so the name does not move to content still unwritten.
  written = written && std::fflush(out) == 0 && ::fsync(::fileno(out)) == 0;
  // fclose stands first in the condition so that the stream is closed even when an earlier step
  // failed.
  written = std::fclose(out) == 0 && written;
  if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

std::optional<size_t> FindObject(const std::vector<std::string>& file, const std::string& type,
                                 const std::string& key) {
  for (size_t i = 0; i < file.size(); ++i) {
    const ObjectLines object = SplitObject(file[i]);
    if (nim::text::IEquals(TypeOf(object), type) && KeyOf(object) == key) return i;
  }
  return std::nullopt;
}

std::vector<size_t> FindObjectsLike(const std::vector<std::string>& file, const std::string& type,
                                    const ObjectLines& named) {
  const ObjectLines wanted = WithoutOpType(named);
  std::vector<size_t> found;
  for (size_t i = 0; i < file.size(); ++i) {
    const ObjectLines object = SplitObject(file[i]);
    if (!nim::text::IEquals(TypeOf(object), type)) continue;
    const bool alike = std::all_of(wanted.begin(), wanted.end(), [&](const std::string& line) {
      const std::string value = ValueOf({line}, AttributeOf(line));
      // An empty value in `named` sets no condition. When no value is left at all, every object of
      // the type matches.
      return value.empty() || ValueOf(object, AttributeOf(line)) == value;
    });
    if (alike) found.push_back(i);
  }
  return found;
}

ObjectLines MergeObject(const ObjectLines& object, const ObjectLines& change) {
  ObjectLines merged = object;
  for (const std::string& line : change) {
    bool replaced = false;
    for (std::string& kept : merged) {
      // Names compare with their type. Lines already added take part too, so when a change repeats
      // a name its last line wins. An empty value replaces the old one and stays as "phone.ext=".
      if (nim::text::IEquals(NameOf(kept), NameOf(line))) {
        kept = line;
        replaced = true;
      }
    }
    if (!replaced) merged.push_back(line);
  }
  return merged;
}

}  // namespace nim::sim

/*
 * Turns LDIF text into LdifChange values in two steps. ParseLdif gathers the lines of one record,
 * with folds joined and comments dropped, and its flush hands them to ParseRecord at a blank line
 * and at the end of the text. ParseRecord takes the lines apart with SplitLine, which sends base64
 * values through DecodeBase64, and fills one change. The first bad record ends the parse, while
 * changes from earlier records stay in the output.
 */
#include "ldif_change.h"

#include <sstream>

#include "text/ascii_case.h"

namespace nim::agent {

namespace {

bool DecodeBase64(const std::string& in, std::string* out) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out->clear();
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    if (c == ' ') continue;
    const size_t v = kAlphabet.find(c);
    if (v == std::string::npos) return false;
    // Six bits come in per character and eight go out per byte: over four characters bits goes to
    // 6, 12 then 4, 10 then 2, 8 then 0, which gives three bytes. Fewer than eight left at the end
    // are dropped.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return true;
}

// "name: value" or "name:: base64"; false when the line has no colon.
bool SplitLine(const std::string& line, std::string* name, std::string* value) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  *name = line.substr(0, colon);
  size_t start = colon + 1;
  const bool base64 = start < line.size() && line[start] == ':';
  if (base64) ++start;
  while (start < line.size() && line[start] == ' ') ++start;
  const std::string raw = line.substr(start);
  return base64 ? DecodeBase64(raw, value) : (*value = raw, true);
}

// Needs at least one line, which flush ensures by skipping empty records.
bool ParseRecord(const std::vector<std::pair<int, std::string>>& lines, LdifChange* change, std::string* error) {
  auto fail = [&](int line, const std::string& why) {
    *error = "line " + std::to_string(line) + ": " + why;
    return false;
  };
  std::string name, value;
  size_t i = 0;
  if (!SplitLine(lines[i].second, &name, &value) || !text::IEquals(name, "dn")) {
    return fail(lines[i].first, "a record must begin with dn:");
  }
  change->dn = value;
  ++i;
  // A second line that is no changetype is not consumed: i stays, and the loop below parses it
  // again as content.
  if (i < lines.size() && SplitLine(lines[i].second, &name, &value) && text::IEquals(name, "changetype")) {
    change->changetype = value;
    ++i;
  }
  if (change->changetype != "add" && change->changetype != "delete" && change->changetype != "modify") {
    return fail(lines[i - 1].first, "unsupported changetype " + change->changetype);
  }
  // Points into modifications. It is null whenever an element is pushed, so a reallocation leaves
  // no stale pointer in use.
  LdifChange::Modification* current = nullptr;
  for (; i < lines.size(); ++i) {
    const auto& [number, line] = lines[i];
    // Tested before SplitLine, which refuses a line without a colon.
    if (change->changetype == "modify" && line == "-") {
      current = nullptr;
      continue;
    }
    if (!SplitLine(line, &name, &value)) return fail(number, "expected name: value");
    if (change->changetype == "delete") return fail(number, "a delete has no attributes");
    if (change->changetype == "add") {
      // Repeated names, compared without case, gather their values under the first spelling.
      auto it = change->attributes.begin();
      while (it != change->attributes.end() && !text::IEquals(it->first, name)) ++it;
      if (it == change->attributes.end()) {
        change->attributes.push_back({name, {value}});
      } else {
        it->second.push_back(value);
      }
      continue;
    }
    // Outside a block the line must open one: "replace: mail" gives op 2 and name mail, and the
    // mail: lines after it add values until "-".
    if (!current) {
      const int op = name == "add" ? 0 : name == "delete" ? 1 : name == "replace" ? 2 : -1;
      if (op < 0) return fail(number, "expected add:, delete: or replace:");
      change->modifications.push_back({op, value, {}});
      current = &change->modifications.back();
      continue;
    }
    if (!text::IEquals(name, current->name)) return fail(number, "value for " + name + " inside " + current->name);
    current->values.push_back(value);
  }
  return true;
}

}  // namespace

bool ParseLdif(const std::string& text, std::vector<LdifChange>* changes, std::string* error) {
  std::istringstream in(text);
  std::string line;
  int number = 0;
  std::vector<std::pair<int, std::string>> record;
  auto flush = [&]() {
    if (record.empty()) return true;
    LdifChange change;
    if (!ParseRecord(record, &change, error)) return false;
    changes->push_back(std::move(change));
    record.clear();
    return true;
  };
  while (std::getline(in, line)) {
    ++number;
    // Done before the blank test, so that an empty CRLF line also ends a record.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '#') continue;
    if (!line.empty() && line[0] == ' ' && !record.empty()) {
      record.back().second += line.substr(1);  // folded continuation
      continue;
    }
    if (line.empty()) {
      if (!flush()) return false;
      continue;
    }
    record.emplace_back(number, line);
  }
  // The last record needs no blank line after it.
  return flush();
}

}  // namespace nim::agent

/*
 * Turns INI text into a list of sections holding lines, answers lookups on it, edits it and writes
 * it back. Parse splits the text and hands each line that is not a header to ParseLine, which
 * keeps the raw text beside the decoded key and value. Lookups compare the decoded fields, while
 * Serialize emits only raw text, so an edit has to rebuild both together, as MakeEntry does.
 * Lookups and SetValue go through FirstSection; the deletes walk all sections instead.
 */
#include "ini/ini_document.h"

#include <algorithm>
#include <set>

#include "text/ascii_case.h"

namespace nim::ini {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool IsQuote(char c) { return c == '"' || c == '\''; }

// A value read from a line loses one pair of matching quotes around it.
std::string DecodeValue(std::string_view raw) {
  // The size test keeps a value that is a single quote character from counting as its own pair.
  // Only the outer pair goes: ""a"" is read as "a".
  if (raw.size() >= 2 && IsQuote(raw.front()) && raw.back() == raw.front()) {
    raw.remove_prefix(1);
    raw.remove_suffix(1);
  }
  return std::string(raw);
}

// Quotes a value whose ends would otherwise be trimmed or unquoted on reading.
std::string EncodeValue(std::string_view value) {
  const bool needs_quotes =
      !value.empty() && (IsBlank(value.front()) || IsBlank(value.back()) ||
                         (value.size() >= 2 && IsQuote(value.front()) && value.back() == value.front()));
  if (!needs_quotes) return std::string(value);
  // DecodeValue strips just one outer pair, so inner quotes need no escaping: "a" is stored as
  // '"a"' and read back as "a" with its quotes.
  const char quote = value.front() == '"' ? '\'' : '"';
  return quote + std::string(value) + quote;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

IniDocument::Line IniDocument::ParseLine(std::string_view raw) {
  Line line;
  line.text = std::string(raw);
  const std::string_view t = Trim(raw);
  // A "[" line gets here only when it has no "]", since Parse takes whole headers first. It stays
  // as plain text and never becomes an entry.
  if (t.empty() || t.front() == ';' || t.front() == '[') return line;
  const size_t eq = t.find('=');
  // Without "=", eq is npos and substr yields the whole line, so a bare word becomes an entry with
  // an empty value and has_equals false. The first "=" splits: a=b=c has key a and value b=c.
  const std::string_view key = Trim(t.substr(0, eq));
  if (key.empty()) return line;
  line.kind = Kind::kEntry;
  line.key = std::string(key);
  line.has_equals = eq != std::string_view::npos;
  if (line.has_equals) line.value = DecodeValue(Trim(t.substr(eq + 1)));
  return line;
}

IniDocument::Line IniDocument::MakeEntry(std::string_view key, std::string_view value) {
  Line line;
  line.kind = Kind::kEntry;
  line.key = std::string(key);
  line.value = std::string(value);
  line.has_equals = true;
  line.text = line.key + "=" + EncodeValue(value);
  return line;
}

IniDocument IniDocument::Parse(std::string_view text) {
  IniDocument doc;
  // The mark must go before the lines are split, or a header on the first line would not begin
  // with "[". bom_ makes Serialize put it back.
  if (text.substr(0, kBom.size()) == kBom) {
    doc.bom_ = true;
    text.remove_prefix(kBom.size());
  }
  // The first line break decides for the whole document. A text with mixed ends, or with lone CRs,
  // is written back with one uniform end.
  const size_t first_end = text.find_first_of("\r\n");
  doc.crlf_ = first_end != std::string_view::npos && text.substr(first_end, 2) == "\r\n";

  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    const std::string_view raw = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (end == std::string_view::npos) {
      pos = text.size();
    } else {
      // CRLF counts as one break; stepping by one there would add an empty line after each line
      // read.
      pos = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
    }
    const std::string_view t = Trim(raw);
    const size_t close = t.find(']');
    if (!t.empty() && t.front() == '[' && close != std::string_view::npos) {
      Section section;
      // The name ends at the first "]", so "[ a ] x" is named a, while the header keeps the full
      // line for rewriting.
      section.name = std::string(Trim(t.substr(1, close - 1)));
      section.header = std::string(raw);
      doc.sections_.push_back(std::move(section));
      continue;
    }
    Line line = ParseLine(raw);
    if (doc.sections_.empty()) {
      line.kind = Kind::kOther;  // entries before the first header belong to no section
      doc.preamble_.push_back(std::move(line));
    } else {
      doc.sections_.back().lines.push_back(std::move(line));
    }
  }
  return doc;
}

std::string IniDocument::Serialize() const {
  const char* eol = crlf_ ? "\r\n" : "\n";
  std::string out;
  if (bom_) out += kBom;
  for (const Line& line : preamble_) out.append(line.text).append(eol);
  for (const Section& section : sections_) {
    out.append(section.header).append(eol);
    for (const Line& line : section.lines) out.append(line.text).append(eol);
  }
  return out;
}

const IniDocument::Section* IniDocument::FirstSection(std::string_view name) const {
  const std::string_view wanted = Trim(name);
  for (const Section& section : sections_) {
    if (text::IEquals(section.name, wanted)) return &section;
  }
  return nullptr;
}

// The pointer goes into sections_, so adding or removing sections can invalidate it.
IniDocument::Section* IniDocument::FirstSection(std::string_view name) {
  return const_cast<Section*>(static_cast<const IniDocument*>(this)->FirstSection(name));
}

// An entry without "=" counts as found and gives an empty string. On false, *value is left
// untouched.
bool IniDocument::GetValue(std::string_view section, std::string_view key, std::string* value) const {
  const Section* found = FirstSection(section);
  if (!found) return false;
  const std::string_view wanted = Trim(key);
  for (const Line& line : found->lines) {
    if (line.kind == Kind::kEntry && text::IEquals(line.key, wanted)) {
      *value = line.value;
      return true;
    }
  }
  return false;
}

bool IniDocument::GetSection(std::string_view section, std::vector<IniEntry>* entries) const {
  entries->clear();
  const Section* found = FirstSection(section);
  if (!found) return false;
  for (const Line& line : found->lines) {
    if (line.kind == Kind::kEntry) entries->push_back(IniEntry{line.key, line.value, line.has_equals});
  }
  return true;
}

std::vector<std::string> IniDocument::SectionNames() const {
  std::vector<std::string> names;
  // The views point into the names in sections_, which stay put during this const call.
  std::set<std::string_view, text::ILess> seen;
  for (const Section& section : sections_) {
    if (seen.insert(section.name).second) names.push_back(section.name);
  }
  return names;
}

bool IniDocument::IsStorableSection(std::string_view section) {
  // A "]" would end the name early when read back: a]b would return as a.
  return !section.empty() && Trim(section).size() == section.size() && !HasLineBreak(section) &&
         section.find(']') == std::string_view::npos;
}

bool IniDocument::IsStorableKey(std::string_view key) {
  return !key.empty() && Trim(key).size() == key.size() && !HasLineBreak(key) &&
         key.find('=') == std::string_view::npos && key.front() != '[' && key.front() != ';';
}

bool IniDocument::IsStorableValue(std::string_view value) { return !HasLineBreak(value); }

bool IniDocument::SetValue(std::string_view section, std::string_view key, std::string_view value) {
  // All checks come before the first change, so a refusal leaves the document as it was. They also
  // ensure the key has no blanks at its ends, so it is compared below without trimming.
  if (!IsStorableSection(section) || !IsStorableKey(key) || !IsStorableValue(value)) return false;
  Section* target = FirstSection(section);
  if (!target) {
    if (!sections_.empty() || !preamble_.empty()) {
      // Keep a blank line between sections, as hand-written files do.
      std::vector<Line>& last = sections_.empty() ? preamble_ : sections_.back().lines;
      if (last.empty() || !Trim(last.back().text).empty()) last.push_back(Line{});
    }
    Section fresh;
    fresh.name = std::string(section);
    fresh.header = "[" + fresh.name + "]";
    sections_.push_back(std::move(fresh));
    // Taken after push_back, which may move the sections to new storage.
    target = &sections_.back();
  }
  // A new entry goes right after the last existing one, ahead of trailing blanks and comments.
  // With lines a=1, blank, ;note it lands at index 1; in a section without entries it lands
  // directly under the header.
  size_t insert_at = 0;
  for (size_t i = 0; i < target->lines.size(); ++i) {
    Line& line = target->lines[i];
    if (line.kind != Kind::kEntry) continue;
    if (text::IEquals(line.key, key)) {
      // The key keeps the spelling the file gave it.
      line = MakeEntry(line.key, value);
      return true;
    }
    insert_at = i + 1;
  }
  target->lines.insert(target->lines.begin() + static_cast<std::ptrdiff_t>(insert_at), MakeEntry(key, value));
  return true;
}

bool IniDocument::DeleteKey(std::string_view section, std::string_view key) {
  const std::string_view wanted_section = Trim(section);
  const std::string_view wanted_key = Trim(key);
  bool removed = false;
  for (Section& s : sections_) {
    if (!text::IEquals(s.name, wanted_section)) continue;
    const auto old_size = s.lines.size();
    s.lines.erase(std::remove_if(s.lines.begin(), s.lines.end(),
                                 [&](const Line& line) {
                                   // Testing the kind first keeps comments and blank lines, whose
                                   // key is empty, from matching an empty key.
                                   return line.kind == Kind::kEntry && text::IEquals(line.key, wanted_key);
                                 }),
                  s.lines.end());
    removed = removed || s.lines.size() != old_size;
  }
  return removed;
}

bool IniDocument::DeleteSection(std::string_view section) {
  const std::string_view wanted = Trim(section);
  const auto old_size = sections_.size();
  sections_.erase(std::remove_if(sections_.begin(), sections_.end(),
                                 [&](const Section& s) { return text::IEquals(s.name, wanted); }),
                  sections_.end());
  return sections_.size() != old_size;
}

}  // namespace nim::ini

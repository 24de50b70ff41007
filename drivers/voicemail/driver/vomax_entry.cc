/*
 * Turns the text of an entry line into an EntryDefinition. ParseEntryLine cuts the line at its
 * commas and passes the flags field to ParseEntryFlags, which scans it once from left to right
 * with an index that the reading helpers move forward. Bad syntax gives false at once, with the
 * outputs perhaps partly written, whereas an over-long default, empty-if text or rest is cut to
 * its limit.
 */
#include "driver/vomax_entry.h"

#include <cstring>

#include "framework/csv_field.h"

namespace nim::voicemail {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWordChar(char c) { return IsLetter(c) || IsDigit(c) || c == '_'; }

// Whether `word` (not empty) is a leading part of `keyword`.
bool IsLeadingPart(const std::string& word, const char* keyword) {
  // The size test keeps out words longer than the keyword. Case counts: "REQ" fits REQUIRED, "req"
  // does not.
  return !word.empty() && word.size() <= std::strlen(keyword) && word.compare(0, word.size(), keyword, word.size()) == 0;
}

// Moves *i past a word that starts with a letter. Otherwise *i stays and the result is empty,
// which IsLeadingPart then refuses.
std::string ReadWord(const std::string& text, size_t* i) {
  const size_t start = *i;
  if (start >= text.size() || !IsLetter(text[start])) return std::string();
  size_t end = start + 1;
  while (end < text.size() && IsWordChar(text[end])) ++end;
  *i = end;
  return text.substr(start, end - start);
}

// The quoted text of $EMPTY_IF('...') from just after "('" to just after
// "')"; false when the form is broken.
bool ReadEmptyIfText(const std::string& text, size_t* i, std::string* value) {
  value->clear();
  size_t at = *i;
  for (;;) {
    if (at >= text.size()) return false;
    if (text[at] == '\'') {
      // The doubled quote is tested before the closing form, so it''s') is read as it's and the
      // scan goes on.
      if (at + 1 < text.size() && text[at + 1] == '\'') {
        value->push_back('\'');
        at += 2;
        continue;
      }
      if (at + 1 < text.size() && text[at + 1] == ')') {
        *i = at + 2;
        if (value->size() > EntryDefinition::kEmptyIfChars) value->resize(EntryDefinition::kEmptyIfChars);
        return true;
      }
      return false;
    }
    value->push_back(text[at++]);
  }
}

}  // namespace

bool ParseEntryFlags(const std::string& field, uint8_t* flags, std::string* emptyIf) {
  static const char* const kWords[] = {"REQUIRED", "KEY", "CANT_BE_EMPTY"};
  static const uint8_t kWordFlags[] = {EntryDefinition::kRequired, EntryDefinition::kKey,
                                       EntryDefinition::kCantBeEmpty};
  *flags = 0;
  emptyIf->clear();
  size_t i = 0;
  for (;;) {
    while (i < field.size() && IsBlank(field[i])) ++i;
    if (i >= field.size()) return true;
    const char c = field[i];
    if (IsDigit(c)) {
      // Masking at each digit keeps the value from overflowing: 300 gives 44. The number replaces
      // what earlier items set, so "KEY 2" gives 2 but "2 KEY" gives 3.
      unsigned value = 0;
      while (i < field.size() && IsDigit(field[i])) value = (value * 10 + static_cast<unsigned>(field[i++] - '0')) & 0xffu;
      *flags = static_cast<uint8_t>(value);
    } else if (IsLetter(c)) {
      const std::string word = ReadWord(field, &i);
      size_t k = 0;
      while (k < 3 && !IsLeadingPart(word, kWords[k])) ++k;
      if (k == 3) return false;
      *flags |= kWordFlags[k];
    } else if (c == '$') {
      ++i;
      const std::string word = ReadWord(field, &i);
      if (!IsLeadingPart(word, "EMPTY_IF")) return false;
      // i is at most the field's length here, so a field that ends right after the word compares
      // unequal instead of throwing.
      if (field.compare(i, 2, "('") != 0) return false;
      i += 2;
      if (!ReadEmptyIfText(field, &i, emptyIf)) return false;
      *flags |= EntryDefinition::kEmptyIf;
    } else {
      return false;
    }
    // Items stand apart: "K#" or "2KEY" is no item.
    if (i < field.size() && !IsBlank(field[i])) return false;
  }
}

bool ParseEntryLine(const char* line, EntryDefinition* entry) {
  if (line == nullptr) return false;
  const char* p = std::strchr(line, ',');
  if (p == nullptr) return false;
  p = nim::dsdriver::ParseCsvField(p + 1, entry->name, EntryDefinition::kNameChars + 1);
  if (p == nullptr) return false;
  p = std::strchr(p, ',');
  if (p == nullptr) return false;
  std::string flags;
  p = nim::dsdriver::ParseCsvField(p + 1, flags, EntryDefinition::kFlagsChars + 1);
  if (p == nullptr) return false;
  if (!ParseEntryFlags(flags, &entry->flags, &entry->empty_if)) return false;
  // Default and rest are taken as raw text, not as CSV fields: "5,a,b" gives the default "5" and
  // the rest "a,b". Without a comma the rest is empty.
  const char* comma = std::strchr(p, ',');
  entry->default_value.assign(p, comma != nullptr ? static_cast<size_t>(comma - p) : std::strlen(p));
  if (entry->default_value.size() > EntryDefinition::kDefaultChars) entry->default_value.resize(EntryDefinition::kDefaultChars);
  entry->rest = comma != nullptr ? std::string(comma + 1).substr(0, EntryDefinition::kRestChars) : std::string();
  return true;
}

}  // namespace nim::voicemail

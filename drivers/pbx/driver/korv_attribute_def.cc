/*
 * Turns one comma-separated entry text into a definition that ties an attribute path to a ZEPL
 * field id, and converts between path and id in both directions. Parse has to run first: the field
 * id text decides which placeholders are looked for, and each one found becomes "%d" in the path
 * with its offset recorded. FormatPath and FieldIdFromPath later cut the path at those offsets, so
 * the two must stay in step. Definitions sharing a field number hang in an owned chain that Match
 * searches by score, while definitions of one path with different intervals hang in a second,
 * unowned chain that FieldIdFromPathChain walks.
 */
#include "driver/korv_attribute_def.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "framework/csv_field.h"
#include "text/ascii_case.h"

namespace nim::pbx {
namespace {

constexpr size_t kPathSize = 128;
constexpr size_t kRulesSize = 60;
// Default and extra texts beyond these lengths are cut without failing the entry, while an
// EMPTY_IF value beyond its limit rejects the whole entry.
constexpr size_t kDefaultKeep = 19;
constexpr size_t kExtraKeep = 59;
constexpr size_t kEmptyIfKeep = 20;
constexpr size_t kSpecChars = 9;
constexpr int kMaxByte = 255;

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The value of a hexadecimal text, or -1 when it is empty, not hexadecimal
// or larger than `max`.
long ParseHex(const std::string& text, long max) {
  // Only lower-case digits count as hexadecimal, so ParseFieldId lower-cases the text before it
  // gets here.
  if (text.empty()) return -1;
  long value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return -1;
    }
    value = value * 16 + digit;
    // Testing after each digit stops a long text early: with a limit of 255, "1ff" is refused at
    // 511 and no further digit is added.
    if (value > max) return -1;
  }
  return value;
}

// Reads a decimal number of at most `maxValue` at text[*i], with an
// optional sign when `signed_`; false when none stands there.
bool ReadNumber(const std::string& text, size_t* i, long maxValue, bool signed_, long* out) {
  // The scan runs on a copy of the index, so a failed read leaves both *i and *out as they were.
  size_t j = *i;
  bool negative = false;
  if (signed_ && j < text.size() && (text[j] == '-' || text[j] == '+')) negative = text[j++] == '-';
  if (j >= text.size() || !IsDigit(text[j])) return false;
  long value = 0;
  while (j < text.size() && IsDigit(text[j])) {
    value = value * 10 + (text[j++] - '0');
    // The limit applies to the magnitude, before the sign: a signed read with 32767 accepts -32767
    // to 32767.
    if (value > maxValue) return false;
  }
  *out = negative ? -value : value;
  *i = j;
  return true;
}

void SkipBlanks(const std::string& text, size_t* i) {
  while (*i < text.size() && IsBlank(text[*i])) ++*i;
}

}  // namespace

// The columns are, in order: ignored, path, ignored, field id, rules, default, extra. A definition
// that failed to parse may be partly filled and must not be used.
bool KorvAttributeDef::Parse(const char* entry) {
  using nim::dsdriver::ParseCsvField;
  std::string ignored;
  std::string spec;
  std::string rules;
  const char* p = ParseCsvField(entry, ignored, 1024);
  if (p == nullptr || (p = ParseCsvField(p, path_, kPathSize)) == nullptr) return false;
  if ((p = ParseCsvField(p, ignored, 1024)) == nullptr) return false;
  if ((p = ParseCsvField(p, spec, 1024)) == nullptr) return false;
  if ((p = ParseCsvField(p, rules, kRulesSize)) == nullptr) return false;

  // Default and extra are taken raw, not through ParseCsvField. Without a further comma the whole
  // rest is the default; behind that comma everything belongs to the extra text, later commas
  // included.
  const char* comma = std::strchr(p, ',');
  const size_t default_length = comma != nullptr ? static_cast<size_t>(comma - p) : std::strlen(p);
  default_.assign(p, std::min(default_length, kDefaultKeep));
  if (comma != nullptr) extra_.assign(comma + 1, std::min(std::strlen(comma + 1), kExtraKeep));

  bool want_first = false;
  bool want_second = false;
  if (!ParseFieldId(spec, &want_first, &want_second)) return false;
  int second_removed = 0;
  if (want_second) {
    second_offset_ = TakePlaceholder("xx", &second_adjust_);
    // One below kNone reports an adjustment out of range. Plain kNone only says that the path
    // lacks the word, which is accepted.
    if (second_offset_ == kNone - 1) return false;
  }
  if (want_first) {
    // "NN" and "%d" are equally long, so the path shrinks by just the adjustment text. For
    // "a[NN+1].b[xx]" the second placeholder is first found at 10; removing "+1" shortens the path
    // by 2 and moves it to 8.
    const size_t before = path_.size();
    first_offset_ = TakePlaceholder("NN", &first_adjust_);
    if (first_offset_ == kNone - 1) return false;
    second_removed = static_cast<int>(before - path_.size());
    // Text removed in front of the second placeholder moves it.
    if (first_offset_ != kNone && second_offset_ != kNone && first_offset_ < second_offset_)
      second_offset_ -= second_removed;
  }
  return ParseRules(rules);
}

// Reads a field number alone, a number with one or two instance bytes, or a wildcard pattern.
// "000dff00" gives number 0x000d with no fixed instance, as "ff" and "00" both leave the stored
// bytes at 0.
bool KorvAttributeDef::ParseFieldId(const std::string& specIn, bool* wantFirst, bool* wantSecond) {
  const size_t begin = specIn.find_first_not_of(" \t");
  if (begin == std::string::npos) return false;
  std::string spec = specIn.substr(begin, kSpecChars);
  while (!spec.empty() && IsBlank(spec.back())) spec.pop_back();
  spec = nim::text::AsciiLowerCopy(spec);
  if (spec.empty()) return false;

  // Zero in first_value_ stands for "no fixed byte", which is why an explicit "00" is refused here
  // while "ff" passes without storing anything.
  auto first_pair = [&](const std::string& pair) {
    if (pair == "ff") return true;
    if (pair == "nn") {
      *wantFirst = true;
      return true;
    }
    const long value = ParseHex(pair, kMaxByte);
    if (value <= 0) return false;
    first_value_ = static_cast<int>(value);
    return true;
  };

  const size_t xx = spec.find("xx");
  if (xx != std::string::npos) {
    // The two characters before "xx" are the first instance and at least one digit must remain for
    // the number. "000dffxx" splits into "000d", "ff" and "xx".
    if (xx < 3) return false;
    const long number = ParseHex(spec.substr(0, xx - 2), 0xffff);
    if (number < 0) return false;
    field_number_ = static_cast<uint32_t>(number);
    *wantSecond = true;
    return first_pair(spec.substr(xx - 2, 2));
  }

  const long number = ParseHex(spec.substr(0, 4), 0xffff);
  if (number < 0) return false;
  field_number_ = static_cast<uint32_t>(number);
  if (spec.size() <= 4) return true;
  if (spec.size() == 8) {
    // An "nn" at position 4 is the ordinary first instance. One found further back, as in
    // "0012ffnn", turns the whole text into a wildcard pattern.
    for (size_t at = spec.find("nn"); at != std::string::npos; at = spec.find("nn", at + 1)) {
      if (at == 4) continue;
      wildcard_ = spec;
      // From here on the real number lives only in wildcard_; field_number_ is just the marker
      // that IsWildcard tests.
      field_number_ = kWildcardField;
      *wantFirst = true;
      return true;
    }
  }
  if (!first_pair(spec.substr(4, 2))) return false;
  if (spec.size() == 8) {
    const long second = ParseHex(spec.substr(6, 2), kMaxByte);
    if (second < 0) return false;
    second_value_ = static_cast<int>(second);
  }
  return true;
}

// Only the first whole-word occurrence is replaced, so the "xx" inside a name such as "Maxx" is
// passed over.
int KorvAttributeDef::TakePlaceholder(const char* word, int* adjustment) {
  size_t at = 0;
  for (;; ++at) {
    at = path_.find(word, at);
    if (at == std::string::npos) return kNone;
    const bool starts = at == 0 || !IsWordChar(path_[at - 1]);
    const bool ends = at + 2 >= path_.size() || !IsWordChar(path_[at + 2]);
    if (starts && ends) break;
  }
  path_.replace(at, 2, "%d");
  size_t i = at + 2;
  SkipBlanks(path_, &i);
  if (i < path_.size() && (path_[i] == '+' || path_[i] == '-')) {
    const bool negative = path_[i++] == '-';
    SkipBlanks(path_, &i);
    long value = 0;
    // A sign without a digit behind it belongs to the path and stays. "NN - 1" becomes "%d" with
    // adjustment -1, blanks included.
    if (i < path_.size() && IsDigit(path_[i])) {
      // An index adjustment beyond a byte could never name an instance.
      if (!ReadNumber(path_, &i, kMaxByte, false, &value)) return kNone - 1;
      SkipBlanks(path_, &i);
      *adjustment = static_cast<int>(negative ? -value : value);
      path_.erase(at + 2, i - (at + 2));
    }
  }
  return static_cast<int>(at);
}

// Rules are blank-separated: a number, a keyword, or a $WORD(...) form. One unknown token fails
// the whole entry.
bool KorvAttributeDef::ParseRules(const std::string& rules) {
  static const char* const kWords[] = {"REQUIRED", "KEY", "CANT_BE_EMPTY"};
  static const Rule kWordRules[] = {kRequired, kKey, kCantBeEmpty};
  size_t i = 0;
  for (;;) {
    SkipBlanks(rules, &i);
    if (i >= rules.size()) return true;
    if (rules[i] == '$') {
      size_t j = i + 1;
      while (j < rules.size() && (IsWordChar(rules[j]))) ++j;
      const std::string word = rules.substr(i + 1, j - i - 1);
      i = j;
      if (i >= rules.size() || rules[i] != '(') return false;
      ++i;
      if (word == "EMPTY_IF") {
        SkipBlanks(rules, &i);
        if (i >= rules.size() || rules[i] != '\'') return false;
        ++i;
        std::string value;
        for (;;) {
          if (i >= rules.size()) return false;
          // A doubled quote stands for one quote inside the value, so 'it''s' yields it's; a
          // single one ends it.
          if (rules[i] == '\'') {
            if (i + 1 < rules.size() && rules[i + 1] == '\'') {
              ++i;
            } else {
              break;
            }
          }
          value.push_back(rules[i++]);
        }
        ++i;
        SkipBlanks(rules, &i);
        if (i >= rules.size() || rules[i] != ')') return false;
        ++i;
        // A cut value would never match, and its group would silently never
        // count as empty.
        if (value.size() > kEmptyIfKeep) return false;
        empty_if_ = value;
        rules_ |= kEmptyIf;
      } else if (word == "INTERVAL") {
        long a = 0;
        long b = 0;
        SkipBlanks(rules, &i);
        if (!ReadNumber(rules, &i, 32767, true, &a)) return false;
        SkipBlanks(rules, &i);
        bool two = false;
        if (i < rules.size() && rules[i] == ',') {
          ++i;
          SkipBlanks(rules, &i);
          if (!ReadNumber(rules, &i, 32767, true, &b)) return false;
          SkipBlanks(rules, &i);
          two = true;
        }
        if (i >= rules.size() || rules[i] != ')') return false;
        ++i;
        // The lower bound is exclusive: INTERVAL(5) admits 1 to 5 and INTERVAL(5,10) admits 6 to
        // 10, so neighbouring intervals can share a bound without overlapping.
        interval_low_ = two ? static_cast<int>(a) : 0;
        interval_high_ = static_cast<int>(two ? b : a);
        rules_ |= kInterval;
      } else {
        return false;
      }
      if (i < rules.size() && !IsBlank(rules[i])) return false;
      continue;
    }
    size_t j = i;
    while (j < rules.size() && !IsBlank(rules[j])) ++j;
    const std::string token = rules.substr(i, j - i);
    i = j;
    if (IsDigit(token[0])) {
      size_t k = 0;
      long value = 0;
      if (!ReadNumber(token, &k, 255, false, &value) || k != token.size()) return false;
      // A number replaces the bits gathered so far while words add to them, so order matters: "2
      // KEY" gives 3, but "KEY 2" gives 2.
      rules_ = static_cast<uint8_t>(value);
      continue;
    }
    bool known = false;
    for (size_t w = 0; w < 3 && !known; ++w) {
      // Keywords may be shortened to any prefix, in upper case only. Their first letters differ,
      // so one letter is enough to tell them apart.
      if (std::strncmp(kWords[w], token.c_str(), token.size()) == 0 && token.size() <= std::strlen(kWords[w])) {
        rules_ |= kWordRules[w];
        known = true;
      }
    }
    if (!known) return false;
  }
}

void KorvAttributeDef::AppendSameField(std::unique_ptr<KorvAttributeDef> def) {
  KorvAttributeDef* last = this;
  while (last->same_field_next_) last = last->same_field_next_.get();
  last->same_field_next_ = std::move(def);
}

// The chain keeps a bare pointer: the definition must outlive this one and must not be in the
// chain already, or the walk would not end.
void KorvAttributeDef::AppendInterval(KorvAttributeDef* def) {
  KorvAttributeDef* last = this;
  while (last->interval_next_ != nullptr) last = last->interval_next_;
  last->interval_next_ = def;
}

// The score counts the fixed instance bytes that equal the id's; a placeholder fits but adds
// nothing. The field number is not compared except by a wildcard, so the caller must pick the
// chain by number.
const KorvAttributeDef* KorvAttributeDef::Match(uint32_t id, int* scoreOut) const {
  int score = 0;
  if (IsWildcard()) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(id));
    // Copying the pattern's pairs over the id's digits leaves only the literal digits to compare.
    // For "0012ffnn" and 0x0012ff07 the text becomes "0012ffnn" and matches.
    for (size_t i = 0; i + 1 < wildcard_.size() && i + 1 < 8; ++i) {
      if ((wildcard_[i] == 'n' && wildcard_[i + 1] == 'n') || (wildcard_[i] == 'x' && wildcard_[i + 1] == 'x')) {
        text[i] = wildcard_[i];
        text[i + 1] = wildcard_[i + 1];
        ++i;
      }
    }
    if (wildcard_ != text) return same_field_next_ ? same_field_next_->Match(id, scoreOut) : nullptr;
    if (scoreOut != nullptr) *scoreOut = 2;
    return this;
  }
  const int second = static_cast<int>(id & 0xff);
  const int first = static_cast<int>((id >> 8) & 0xff);
  // A zero second byte or an 0xff first byte means the id has no such instance, so that byte rules
  // nothing out.
  if (second != 0) {
    if ((!HasSecondPlaceholder() && second_value_ == 0) || (second_value_ != 0 && second_value_ != second))
      return same_field_next_ ? same_field_next_->Match(id, scoreOut) : nullptr;
    if (second_value_ == second) ++score;
  }
  if (first != 0xff) {
    if ((!HasFirstPlaceholder() && first_value_ == 0) || (first_value_ != 0 && first_value_ != first))
      return same_field_next_ ? same_field_next_->Match(id, scoreOut) : nullptr;
    if (first_value_ == first) ++score;
  }
  // Two is the highest score, so the chain is searched only below it. On a tie the earlier
  // definition wins.
  if (same_field_next_ && score < 2) {
    int rest_score = 0;
    const KorvAttributeDef* rest = same_field_next_->Match(id, &rest_score);
    if (rest != nullptr && rest_score > score) {
      if (scoreOut != nullptr) *scoreOut = rest_score;
      return rest;
    }
  }
  if (scoreOut != nullptr) *scoreOut = score;
  return this;
}

std::string KorvAttributeDef::FillPlaceholders(int first, int second) const {
  struct Slot {
    int offset;
    int value;
  };
  std::vector<Slot> slots;
  if (HasFirstPlaceholder()) slots.push_back({first_offset_, first});
  if (HasSecondPlaceholder()) slots.push_back({second_offset_, second});
  // The path may hold the two placeholders in either order, and the pieces between them are copied
  // from left to right.
  std::sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) { return a.offset < b.offset; });
  std::string out;
  size_t from = 0;
  for (const Slot& slot : slots) {
    out.append(path_, from, static_cast<size_t>(slot.offset) - from);
    out += std::to_string(slot.value);
    from = static_cast<size_t>(slot.offset) + 2;
  }
  out.append(path_, from, std::string::npos);
  return out;
}

std::string KorvAttributeDef::FormatPath(uint32_t id) const {
  int second = static_cast<int>(id & 0xff);
  int first = static_cast<int>((id >> 8) & 0xff);
  if (IsWildcard()) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(id));
    // A wildcard's instance stands where its "nn" is, not in bits 15-8: for "0012ffnn" and
    // 0x0012ff07 the digits at 6 give 7.
    const size_t at = wildcard_.find("nn") == 4 ? wildcard_.find("nn", 5) : wildcard_.find("nn");
    first = at == std::string::npos ? 0 : static_cast<int>(ParseHex(std::string(text + at, 2), kMaxByte));
  }
  // Adjustments are added here and subtracted in FieldIdFromPath. With -1, instance byte 3 is
  // written as 2 and read back as 3.
  return FillPlaceholders(first + first_adjust_, second + second_adjust_);
}

bool KorvAttributeDef::InInterval(int second, int first) const {
  if (!Has(kInterval)) return true;
  const int value = HasSecondPlaceholder() ? second : first;
  return value > interval_low_ && value <= interval_high_;
}

uint32_t KorvAttributeDef::FieldIdFromPath(const std::string& path) const {
  int first = 0xff;
  int second = 0;
  // The path text is compared only when the definition has a placeholder; otherwise the fixed
  // bytes alone make up the id.
  if (HasFirstPlaceholder() || HasSecondPlaceholder()) {
    struct Slot {
      int offset;
      bool is_first;
    };
    std::vector<Slot> slots;
    if (HasFirstPlaceholder()) slots.push_back({first_offset_, true});
    if (HasSecondPlaceholder()) slots.push_back({second_offset_, false});
    std::sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) { return a.offset < b.offset; });
    size_t from = 0;  // in the pattern
    size_t at = 0;    // in the path
    for (const Slot& slot : slots) {
      const size_t length = static_cast<size_t>(slot.offset) - from;
      if (path.size() < at + length || nim::text::ICompare(path.substr(at, length), path_.substr(from, length)) != 0)
        return 0;
      at += length;
      long number = 0;
      if (!ReadNumber(path, &at, 100000, false, &number)) return 0;
      const int adjust = slot.is_first ? first_adjust_ : second_adjust_;
      (slot.is_first ? first : second) = static_cast<int>(number) - adjust;
      from = static_cast<size_t>(slot.offset) + 2;
    }
    if (nim::text::ICompare(path.substr(at), path_.substr(from)) != 0) return 0;
  }
  // Fixed bytes take precedence over anything read from the path.
  if (first_value_ != 0) first = first_value_;
  if (second_value_ != 0) second = second_value_;
  // An instance must fit its byte, or it would spill into the field number.
  if (first < 0 || first > kMaxByte || second < 0 || second > kMaxByte) return 0;
  // The interval is tested on the instance bytes, after the adjustment has been taken off the
  // path's numbers.
  if (!InInterval(second, first)) return 0;
  if (IsWildcard()) {
    std::string text = wildcard_;
    char digits[8];
    for (size_t i = 0; i + 1 < text.size(); ++i) {
      const bool nn = text[i] == 'n' && text[i + 1] == 'n';
      const bool xx = text[i] == 'x' && text[i + 1] == 'x';
      if (!nn && !xx) continue;
      std::snprintf(digits, sizeof digits, "%02x", nn ? first : second);
      text[i] = digits[0];
      text[i + 1] = digits[1];
      ++i;
    }
    const long value = ParseHex(text, 0xffffffffL);
    return value < 0 ? 0 : static_cast<uint32_t>(value);
  }
  // Number 0x000d with instances 2 and 5 gives 0x000d0205.
  return (field_number_ << 16) | (static_cast<uint32_t>(first) << 8) | static_cast<uint32_t>(second);
}

uint32_t KorvAttributeDef::FieldIdFromPathChain(const std::string& path, bool numberOnly) const {
  if (numberOnly) return field_number_;
  // Zero means "does not fit", so the walk moves on until it finds the definition whose interval
  // holds the instance.
  for (const KorvAttributeDef* def = this; def != nullptr; def = def->interval_next_) {
    const uint32_t id = def->FieldIdFromPath(path);
    if (id != 0) return id;
  }
  return 0;
}

}  // namespace nim::pbx

/*
 * Turns the text of a history listing into records and sortable time stamps. A reply is first cut
 * into lines, with a lone "t" marking its end; a line starting with "d" is then parsed into a
 * record, whose words are matched against the driver's object handlers. The listing gives month
 * and day without a year, so stamps are built with a year inferred from the clock or carried from
 * the previous record, which makes the order of calls matter when a memory is passed. Change ids
 * let records be compared with a comma-separated list of changes already known.
 */
#include "driver/korv_history_record.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/korv_driver.h"
#include "driver/korv_object_handler.h"
#include "text/ascii_case.h"

namespace nim::pbx {
namespace {

// The record's values: the first six TAB-separated fields of the text (an
// empty field kept as empty); whatever follows the sixth is dropped.
std::vector<std::string> SplitRecordValues(const std::string& text) {
  std::vector<std::string> values;
  size_t start = 0;
  for (;;) {
    const size_t tab = text.find('\t', start);
    values.push_back(text.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    // Empty text still gives one empty value, so the result is never empty.
    if (tab == std::string::npos || values.size() == 6) break;
    start = tab + 1;
  }
  return values;
}

std::string TrimRight(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text;
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  const size_t n = std::char_traits<char>::length(prefix);
  return text.size() >= n && nim::text::ICompare(text.substr(0, n), prefix) == 0;
}

std::string Pad2(const std::string& part) { return part.size() == 1 ? "0" + part : part; }

// Digits, a separator, digits; or nothing.
bool PlainPair(const std::string& text, char separator) {
  if (text.empty()) return true;
  const size_t at = text.find(separator);
  // A second separator fails the digit test below, so "10/5" passes but "10/5/24" does not.
  if (at == 0 || at == std::string::npos || at + 1 == text.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i != at && !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

}  // namespace

std::tm SystemLocalTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

// Returns -1 for a line that is no data record, 1 for a record lacking a verb or object words, and
// 0 for a full one. On 1 the verb, object, qualifier and login keep their earlier values, so
// callers must not read them.
int KorvHistoryRecord::Parse(const std::string& lineIn) {
  std::string line = lineIn;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.empty() || line[0] != 'd') return -1;
  // Embedded line ends belong to no record.
  if (line.find('\n') != std::string::npos) return -1;
  const std::vector<std::string> values = SplitRecordValues(line.substr(1));
  // Reset before the early return below, so that a reused record does not carry the handler or
  // flags of the line before.
  handler = nullptr;
  next = blocked = false;
  if (values.size() > 3) {
    time = values[0].substr(0, 19);
    date = values.size() > 5 ? values[5].substr(0, 19) : std::string();
  } else if (!values.empty() && values[0].find('/') != std::string::npos) {
    date = values[0].substr(0, 19);
  }
  if (values.size() < 4 || values[2].empty() || values[3].empty()) return 1;

  std::string qualifierText = values.size() > 4 ? values[4] : std::string();
  // A colon in the qualifier marks the record blocked; only the text before it is kept.
  const size_t colon = qualifierText.find(':');
  if (colon != std::string::npos) {
    qualifierText = TrimRight(qualifierText.substr(0, colon));
    blocked = true;
  }
  std::string words = values[3];
  if (StartsWithNoCase(words, "dup-")) {
    words.erase(0, 4);
    while (!words.empty() && words[0] == ' ') words.erase(0, 1);
  }
  // Only a whole word counts, and one blank goes with it: "a next b" becomes "a b", and "a next"
  // becomes "a".
  for (size_t at = words.find("next"); at != std::string::npos; at = words.find("next", at + 1)) {
    const bool startsWord = at == 0 || words[at - 1] == ' ';
    const bool endsWord = at + 4 == words.size() || words[at + 4] == ' ';
    if (!startsWord || !endsWord) continue;
    next = true;
    size_t from = at, count = 4;
    if (at > 0 && at + 4 < words.size()) {
      count = 5;  // one surrounding blank goes with it
    } else if (at > 0) {
      --from;
      count = 5;
    } else if (at + 4 < words.size()) {
      count = 5;
    }
    words.erase(from, count);
    break;
  }

  std::string digits;
  std::string candidate = TrimRight(words);
  // The longest run of leading words that names a handler wins: after each failed lookup the last
  // word is dropped, until a handler is found or nothing is left.
  while (!candidate.empty() && handler == nullptr) {
    if (owner != nullptr) {
      handler = dynamic_cast<KorvObjectHandler*>(owner->FindObjectHandler(candidate.c_str(), true));
    }
    if (handler != nullptr) break;
    const size_t blanks = static_cast<size_t>(std::count(candidate.begin(), candidate.end(), ' '));
    // Numbers may stand among the object words. With exactly three blanks and a digit at the end,
    // "a b 1 2" is also looked up as "a b", with "12" held as a possible qualifier. If that fails,
    // the digits are cleared and the word-by-word shortening goes on.
    if (std::isdigit(static_cast<unsigned char>(candidate.back())) && blanks == 3 && digits.empty()) {
      std::string letters;
      for (char c : candidate) {
        if (std::isdigit(static_cast<unsigned char>(c))) {
          digits.push_back(c);
        } else if (c != ' ' || (!letters.empty() && letters.back() != ' ')) {
          letters.push_back(c);
        }
      }
      letters = TrimRight(letters);
      if (owner != nullptr && !letters.empty()) {
        handler = dynamic_cast<KorvObjectHandler*>(owner->FindObjectHandler(letters.c_str(), true));
      }
      if (handler != nullptr) {
        candidate = letters;
        break;
      }
      digits.clear();
    }
    const size_t last = candidate.rfind(' ');
    candidate = last == std::string::npos ? std::string() : TrimRight(candidate.substr(0, last));
  }
  verb = values[2].substr(0, 9);
  object = handler != nullptr ? candidate.substr(0, 39) : std::string();
  // The collected digits serve only when the record gave no qualifier of its own.
  qualifier = (qualifierText.empty() && !digits.empty() ? digits : qualifierText).substr(0, 19);
  login = values[1].substr(0, 19);
  return 0;
}

// An empty date or time also passes, as PlainPair accepts empty text.
bool KorvHistoryRecord::HasPlainDateAndTime() const { return PlainPair(date, '/') && PlainPair(time, ':'); }

// Gives 1 for an addition, 2 for a change, 3 for a removal and 0 for any other verb; only the
// first letters count, in either case.
int VerbToOperation(const std::string& verb) {
  if (StartsWithNoCase(verb, "ch")) return 2;
  if (StartsWithNoCase(verb, "add")) return 1;
  if (StartsWithNoCase(verb, "rem") || StartsWithNoCase(verb, "del")) return 3;
  return 0;
}

std::string BuildTimestamp(const std::string& date, const std::string& time, const LocalClock& clock,
                           TimestampMemory* memory) {
  const int month = std::atoi(date.c_str());
  int year;
  if (memory != nullptr && memory->year != 0) {
    // Records run from newest to older, so a month above the previous one means a year boundary
    // was crossed: after 2024 month 1, month 12 belongs to 2023.
    year = memory->year - (month > memory->month ? 1 : 0);
  } else {
    const std::tm now = clock ? clock() : SystemLocalTime();
    const int currentMonth = now.tm_mon + 1;
    year = now.tm_year + 1900;
    // Without a carried year the clock's is used, corrected near the turn of the year: in February
    // a record of month 11 is last year's, and in November one of month 2 is next year's.
    if (currentMonth <= 4 && month > 8) --year;
    if (currentMonth > 8 && month <= 4) ++year;
  }
  if (memory != nullptr) {
    memory->month = month;
    memory->year = year;
  }
  // Month, day, hour and minute each get two digits, so that 1/5 sorts
  // before 1/15.
  const size_t slash = date.find('/');
  const std::string day = slash == std::string::npos ? std::string() : date.substr(slash + 1);
  const size_t colon = time.find(':');
  const std::string hour = colon == std::string::npos ? time : time.substr(0, colon);
  const std::string minute = colon == std::string::npos ? std::string() : time.substr(colon + 1);
  char text[64];
  // The fixed width lets stamps be compared as plain strings: "1/5" and "9:07" in 2024 give
  // "2024/01/05::09:07".
  std::snprintf(text, sizeof text, "%04d/%s/%s::%s:%s", year, Pad2(std::to_string(month)).c_str(),
                Pad2(day).c_str(), Pad2(hour).c_str(), Pad2(minute).c_str());
  return text;
}

std::string NormaliseTimestamp(const std::string& stamp) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  // Text that does not yield all five numbers is returned unchanged.
  if (std::sscanf(stamp.c_str(), "%d/%d/%d::%d:%d", &year, &month, &day, &hour, &minute) != 5) return stamp;
  char text[64];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d::%02d:%02d", year, month, day, hour, minute);
  return text;
}

size_t WalkHistoryLines(const char* text, size_t length, const std::function<void(const std::string&)>& take,
                        bool* ended) {
  *ended = false;
  size_t at = 0;
  while (at < length) {
    const char* end = static_cast<const char*>(std::memchr(text + at, '\n', length - at));
    // An unfinished last line is not taken; the returned count stops before it, so the caller can
    // offer it again once more text has come.
    if (end == nullptr) break;
    std::string line(text + at, static_cast<size_t>(end - (text + at)));
    at = static_cast<size_t>(end - text) + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "t") {
      *ended = true;
      break;
    }
    take(line);
  }
  return at;
}

// Commas are escaped because SplitChangeIds cuts at them, and percent signs so that different
// texts cannot give the same escape: qualifier "1,2" becomes "1%2C2".
std::string HistoryChangeId(const std::string& type, const KorvHistoryRecord& record) {
  const std::string plain = type + "::" + record.qualifier + "::" + nim::text::AsciiLowerCopy(record.verb);
  std::string id;
  for (const char c : plain) {
    if (c == ',') {
      id += "%2C";
    } else if (c == '%') {
      id += "%25";
    } else {
      id += c;
    }
  }
  return id;
}

// Repeated ids are kept, so "a,,b,a" gives "a" twice and "b" once. The ids stay escaped, as
// HistoryChangeId builds them.
std::multiset<std::string> SplitChangeIds(const std::string& text) {
  std::multiset<std::string> ids;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) ids.insert(text.substr(at, end - at));
    at = end + 1;
  }
  return ids;
}

bool IsPaddedTimestamp(const std::string& stamp) {
  static const char kForm[] = "9999/99/99::99:99";
  if (stamp.size() != sizeof kForm - 1) return false;
  for (size_t i = 0; i < stamp.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(stamp[i])) != 0;
    // A 9 in the form stands for any digit. Only the shape is checked, so month 99 passes.
    if (kForm[i] == '9' ? !digit : stamp[i] != kForm[i]) return false;
  }
  return true;
}

}  // namespace nim::pbx

#pragma once
// One entry of the switch's administration history, as the notification
// stream and the history listing deliver it: a data line "d" with six
// tab-separated values in the order of the requested field ids 3, 5, 6, 7,
// 8, 2 (time, login, verb, object words, qualifier, date).

#include <cstddef>
#include <ctime>
#include <functional>
#include <set>
#include <string>

namespace nim::pbx {

class KorvDriver;
class KorvObjectHandler;

// The local time a time stamp is built against; tests inject their own.
using LocalClock = std::function<std::tm()>;
std::tm SystemLocalTime();

struct KorvHistoryRecord {
  explicit KorvHistoryRecord(KorvDriver* owner = nullptr) : owner(owner) {}

  // 0 a complete record, 1 a record that carries no change (fewer than
  // four values, or no verb or object), -1 a line that is not a data line.
  // The line is one record without its line end.
  int Parse(const std::string& line);
  // Whether date and time are each empty or two numbers around "/" and
  // ":", as the switch writes them; anything else is a damaged record.
  bool HasPlainDateAndTime() const;

  KorvObjectHandler* handler = nullptr;
  bool next = false;
  bool own_login = false;
  bool blocked = false;
  std::string time;
  std::string date;
  std::string object;
  std::string qualifier;
  std::string verb;
  std::string login;
  KorvDriver* owner;
};

// Hands each complete line of a history reply (without its line end) to
// `take`, up to a line "t"; a last line without its line feed waits for
// more text. Answers the characters consumed, with *ended set when the
// "t" line came (it is consumed, what follows it is not).
size_t WalkHistoryLines(const char* text, size_t length, const std::function<void(const std::string&)>& take,
                        bool* ended);

// Verbs beginning with "ch" 2 (MODIFY), "add" 1 (ADD), "rem" or "del" 3
// (DELETED), anything else 0; without regard to case.
int VerbToOperation(const std::string& verb);

// The month and year a history listing remembers from one record to the
// next (read newest first).
struct TimestampMemory {
  int month = 0;
  int year = 0;
};

// "YYYY/MM/DD::HH:MM", every field padded so time stamps sort as text. The
// year comes from the local clock (a December record read in February is
// last year's), or with memory from the record read before.
std::string BuildTimestamp(const std::string& date, const std::string& time, const LocalClock& clock,
                           TimestampMemory* memory);
// A time stamp in the padded form; one written with unpadded fields is
// padded, so both forms compare as text.
std::string NormaliseTimestamp(const std::string& stamp);
// Whether the text is a time stamp in the padded form, "YYYY/MM/DD::HH:MM".
bool IsPaddedTimestamp(const std::string& stamp);

// Names one change of the switch's history for the host's record of what
// the router already has: the type, the object's key and the verb, with a
// comma or a percent sign written as %2C or %25, so that the host can join
// ids with commas.
std::string HistoryChangeId(const std::string& type, const KorvHistoryRecord& record);
// The ids of such a comma-joined list.
std::multiset<std::string> SplitChangeIds(const std::string& text);

}  // namespace nim::pbx

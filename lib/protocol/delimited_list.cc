/*
 * Splits text at a delimiter and joins it again, with the walk's position held by the caller, so
 * several walks can share one list.
 */
#include "protocol/delimited_list.h"

namespace nim::protocol {

CDelimitedList::CDelimitedList(const char* text, char delimiter)
    : text_(text ? text : ""), delimiter_(delimiter) {}

std::string TrimWhite(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string::npos) return std::string();
  const auto last = s.find_last_not_of(ws);
  return s.substr(first, last - first + 1);
}

int CDelimitedList::GetNextItem(std::string& item, int& position, bool trim) const {
  if (position < 0) return 0;
  const size_t start = static_cast<size_t>(position);
  // The bound matters because substr throws for a start beyond the size. A start equal to the size
  // is valid: "a,b," is read at 0, 2 and 4, and the last read gives an empty item.
  const size_t end = start <= text_.size() ? text_.find(delimiter_, start) : std::string::npos;
  if (end == std::string::npos) {
    item = start <= text_.size() ? text_.substr(start) : std::string();
    position = -1;
  } else {
    item = text_.substr(start, end - start);
    position = static_cast<int>(end + 1);
  }
  if (trim) item = TrimWhite(item);
  return 1;
}

void CDelimitedList::List2Array(std::vector<std::string>& out, const std::string& text, char delimiter) {
  out.clear();
  CDelimitedList list(text, delimiter);
  std::string item;
  for (int pos = list.GetStartPosition(); list.GetNextItem(item, pos, true);) out.push_back(item);
}

// Items are joined unescaped, so one that holds the delimiter reads back as two.
std::string CDelimitedList::Array2List(const std::vector<std::string>& items, char delimiter) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += delimiter;
    out += items[i];
  }
  return out;
}

}  // namespace nim::protocol

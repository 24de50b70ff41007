// Reading the keys of a listing's entries, and the checks the reply sink
// makes on a reply: whether it belongs to the object asked for, and taking
// a parsed entry out of a reply that lists every entry at once.

#include <cctype>
#include <mutex>
#include <string>
#include <vector>

#include "driver/korv_object_handler.h"
#include "text/ascii_case.h"

namespace nim::pbx {
namespace {

constexpr const char kErrorReply[] = "Error encountered, can't complete request";

bool IsSeparator(char c) { return c == '\t' || c == '\n'; }

// The text from `from` up to the next TAB or line end.
std::string FieldFrom(const std::string& text, size_t from) {
  if (from > text.size()) return std::string();
  size_t end = from;
  while (end < text.size() && !IsSeparator(text[end])) ++end;
  return text.substr(from, end - from);
}

// The position after the n-th "d" (1-based); npos when there are fewer.
size_t AfterNthD(const std::string& text, int n) {
  size_t at = std::string::npos;
  for (size_t from = 0; n > 0; --n, from = at + 1) {
    at = text.find('d', from);
    if (at == std::string::npos) return at;
  }
  return at + 1;
}

// The field between separator `first` and separator `first`+1 (TAB only)
// counted from `from`; the field before the first TAB for first 0.
std::string TabField(const std::string& text, size_t from, int first) {
  int tabs = 0;
  std::string field;
  for (size_t i = from; i < text.size(); ++i) {
    if (text[i] == '\t') {
      if (tabs++ == first) return field;
      field.clear();
      continue;
    }
    field += text[i];
  }
  return tabs == first ? field : std::string();
}

// The position of the "d" that opens the first data line at or after
// `from`; npos when there is none. A "d" inside a line (an echo, a field id)
// opens nothing.
size_t DataLine(const std::string& text, size_t from) {
  if (from == 0 && !text.empty() && text[0] == 'd') return 0;
  const size_t at = text.find("\nd", from == 0 ? 0 : from - 1);
  return at == std::string::npos ? at : at + 1;
}

}  // namespace

int KorvObjectHandler::ListEntryKeys(std::vector<std::string>& keys, int kind) {
  std::string reply;
  {
    std::lock_guard<std::recursive_mutex> lock(RunStateLock());
    reply.swap(family_.entries.listing);
    family_.entries.has_listing = false;
  }
  const KorvTypeSettings& s = settings_;
  const size_t before = keys.size();
  if (kind == 0 || kind == 5 || kind == 7) {
    // Records end with a line "n"; each record's key is the first field
    // of its first data line.
    size_t d = DataLine(reply, 0);
    while (d != std::string::npos) {
      keys.push_back(FieldFrom(reply, d + 1));
      const size_t end = reply.find("\nn\n", d);
      if (end == std::string::npos) break;
      d = DataLine(reply, end + 3);
    }
    return static_cast<int>(keys.size() - before);
  }
  if (kind >= 1 && kind <= 4) {
    // A page of the table as the switch lists it (the table's anchor, a
    // header, then the rows) is read row by row.
    std::vector<TableRowText> rows;
    const RoutingTableKind table = kind <= 2 ? RoutingTableKind::kAnalysis : RoutingTableKind::kDigit;
    if (TableRows(table, kind % 2 == 0, reply, &rows)) {
      for (const TableRowText& row : rows) keys.push_back(row.key);
      return static_cast<int>(keys.size() - before);
    }
  }
  if (kind == 9) return ListQualifiedEntryKeys(reply, keys);
  size_t start = std::string::npos;  // where the first entry's text starts
  int width = 0;
  int mode = 1;
  switch (kind) {
    case 1:
    case 2:
      start = AfterNthD(reply, 1);
      width = kind == 1 ? 7 : 8;
      mode = kind == 1 ? 1 : 0;
      break;
    case 3:
    case 4:
      start = AfterNthD(reply, 2);
      width = kind == 3 ? 8 : 9;
      mode = kind == 3 ? 1 : 0;
      break;
    case 6: {
      const size_t anchor = s.LastFIDlist.empty() ? std::string::npos : reply.find(s.LastFIDlist);
      // The rows start after the anchor's separator and the first row's
      // marker; each spans the same number of separators, the first too.
      if (anchor != std::string::npos) start = anchor + 10;
      width = s.NumberFields;
      mode = s.GetListGetKeyFirst ? 1 : 0;
      break;
    }
    case 8:
      start = AfterNthD(reply, 2);
      width = s.NumberFieldsNotInTable;
      mode = s.GetListGetKeyFirst ? 1 : 0;
      break;
    default:
      return 0;
  }
  if (start == std::string::npos || start > reply.size() || width <= 0) return 0;
  int count = 0;
  size_t entry = start;
  // The first entry's line marker was stepped over with its "d".
  bool atLineStart = false;
  for (size_t i = start; i < reply.size(); ++i) {
    if (!IsSeparator(reply[i]) || ++count < width) continue;
    keys.push_back(RowKeyAt(reply.substr(entry, i - entry), mode, atLineStart));
    count = 0;
    entry = i + 1;
    atLineStart = reply[i] == '\n';
  }
  return static_cast<int>(keys.size() - before);
}

int KorvObjectHandler::ListQualifiedEntryKeys(const std::string& reply, std::vector<std::string>& keys) {
  const KorvTypeSettings& s = settings_;
  const size_t before = keys.size();
  const int width = s.NumberFieldsInList;
  if (width <= 0 || s.LastFIDlist.empty()) return 0;
  const int mode = s.GetListGetKeyFirst ? 1 : 0;
  size_t anchor = reply.find(s.LastFIDlist);
  if (anchor == std::string::npos) return 0;
  size_t entry = anchor + 10;
  bool entryAtLineStart = true;
  int count = 0;
  std::string field;
  std::string qualifier;
  bool qualifierKept = false;
  auto take = [&](size_t end) {
    const std::string text = reply.substr(entry, end - entry);
    std::string key;
    // The record markers of the entry's lines are no part of its key.
    std::string unmarked;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == 'n' && (i == 0 || text[i - 1] == '\n') && (i + 1 == text.size() || IsSeparator(text[i + 1]))) continue;
      unmarked += text[i];
    }
    key = RowKeyAt(unmarked + "\t\t", mode, entryAtLineStart);
    if (!key.empty() && (s.ModSwitchIgnoreData.empty() || s.ModSwitchIgnoreData.find(text) == std::string::npos)) {
      keys.push_back(key + " " + s.ExtraZEPLCommand + " " + qualifier);
    }
    qualifier.clear();
    qualifierKept = false;
    count = 0;
  };
  for (size_t i = entry; i < reply.size(); ++i) {
    const char c = reply[i];
    if (!IsSeparator(c)) {
      field += c;
      continue;
    }
    ++count;
    if (count == 1 && !qualifierKept) {
      // The entry's first field names its qualifier; its line markers go.
      size_t lead = 0;
      while (lead < field.size() && field[lead] == 'd') ++lead;
      qualifier = field.substr(lead);
      qualifierKept = true;
    }
    const bool pageEnd = c == '\n' && i + 1 < reply.size() && reply[i + 1] == 't';
    if (!pageEnd && s.StaticIDsListBeginNewEntryFldNum > 0 && count == s.StaticIDsListBeginNewEntryFldNum &&
        i + 2 < reply.size() && reply[i + 1] == 'd' && !std::isalpha(static_cast<unsigned char>(reply[i + 2]))) {
      // A new entry starts at the next field: what came before is one.
      take(i);
      entry = i + 1;
      entryAtLineStart = c == '\n';
      field.clear();
      continue;
    }
    if (pageEnd || count >= width) {
      take(i);
      if (pageEnd) {
        anchor = reply.find(s.LastFIDlist, i);
        if (anchor == std::string::npos) break;
        i = anchor + 9;
        entry = anchor + 10;
        entryAtLineStart = true;
      } else {
        entry = i + 1;
        entryAtLineStart = c == '\n';
      }
      if (entry >= reply.size() || reply.size() - entry < 11) break;
    }
    field.clear();
  }
  return static_cast<int>(keys.size() - before);
}

int KorvObjectHandler::IsReplyForKey(const std::string& reply, int kind) {
  if (reply.find(kErrorReply) != std::string::npos) return 0;
  const KorvTypeSettings& s = settings_;
  if (family_.current_key.empty() && s.ListAllOnSwChange) family_.current_key = family_.list_all_key;
  if (family_.current_key.empty() && s.LocationFormat) family_.current_key = family_.location_key;

  std::string key;
  bool found = false;
  auto firstDataBeforeDigit = [&]() -> size_t {
    for (size_t i = 0; i + 1 < reply.size(); ++i) {
      if (reply[i] == 'd' && reply[i + 1] >= '0' && reply[i + 1] <= '9') return i;
    }
    return std::string::npos;
  };
  auto firstDataWithValue = [&]() -> size_t {
    for (size_t i = 0; i + 1 < reply.size(); ++i) {
      if (i != 1 && reply[i] == 'd' && !IsSeparator(reply[i + 1])) return i;
    }
    return std::string::npos;
  };
  switch (kind) {
    case 0:
    case 3:
    case 7:
    case 4:
    case 5: {
      const size_t d = firstDataBeforeDigit();
      if (d == std::string::npos) return 0;
      key = kind == 5 ? TabField(reply, d + 1, 0) : TabField(reply, d + 1, kind == 4 ? 2 : 1);
      found = true;
      break;
    }
    case 1:
    case 2: {
      const size_t d = firstDataWithValue();
      if (d == std::string::npos) return 0;
      key = TabField(reply, d + 1, kind == 2 ? 2 : 1);
      found = true;
      break;
    }
    case 6: {
      size_t anchor = s.LastFID.empty() ? std::string::npos : reply.find(s.LastFID);
      if (anchor == std::string::npos || anchor + 9 >= reply.size() || reply[anchor + 9] != 'd') {
        anchor = s.LastFID2.empty() ? std::string::npos : reply.find(s.LastFID2);
      }
      if (anchor == std::string::npos || s.QuerySpecialTABcount <= 0) return 0;
      int count = 0;
      std::string field;
      for (size_t i = anchor + 9; i < reply.size(); ++i) {
        if (!IsSeparator(reply[i])) {
          field += reply[i];
          continue;
        }
        if (++count == s.QuerySpecialTABcount) {
          found = true;
          break;
        }
        field.clear();
      }
      if (!found) return 0;
      // The first field opens the data line: its marker is no part of it.
      key = s.QuerySpecialTABcount == 1 && !field.empty() && field[0] == 'd' ? field.substr(1) : field;
      break;
    }
    default:
      return 0;
  }
  if (!family_.operation_key.empty() && nim::text::IEquals(key, family_.operation_key)) return 1;
  if (nim::text::IEquals(key, family_.current_key)) return 1;
  if (kind == 6 && nim::text::IEquals(key, family_.current_key.substr(0, family_.current_key.find(' ')))) return 1;
  return 0;
}

int KorvObjectHandler::ConsumeFirstEntry(std::string& reply) {
  if (!family_.consume_entries) return 1;
  const KorvTypeSettings& s = settings_;
  size_t start = std::string::npos;
  if (s.ConfigAllFormatEndEntryUseFldNum) {
    const size_t pair = reply.find("\nd");
    if (pair != std::string::npos) start = pair + 1;
  }
  if (start == std::string::npos) {
    const std::string& anchor = !s.LastFID.empty() && reply.find(s.LastFID) != std::string::npos ? s.LastFID : s.LastFID2;
    const size_t at = anchor.empty() ? std::string::npos : reply.find(anchor);
    if (at == std::string::npos) return 0;
    start = at + 9;
  }
  if (start > reply.size()) return 0;
  std::string entry;
  if (s.ConfigAllFormatEndEntryUseN) {
    const size_t end = reply.find("n\n", start);
    if (end == std::string::npos) return 0;
    entry = reply.substr(start, end + 2 - start);
  } else if (s.ConfigAllFormatEndEntryUseFldNum) {
    const size_t end = reply.find("\nn\nd", start);
    if (end == std::string::npos) return 0;
    entry = reply.substr(start, end + 3 - start);
  } else {
    return 0;
  }
  if (entry.empty()) return 0;
  for (size_t at = reply.find(entry); at != std::string::npos; at = reply.find(entry, at)) reply.erase(at, entry.size());
  return 1;
}

}  // namespace nim::pbx

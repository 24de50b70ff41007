// Objects whose rows are entries of one table page: the routing tables of
// the switch (AAR and ARS analysis, AAR and ARS digit conversion) with their
// fixed layouts, and the repeated entries of configured types. A change
// names its row with korvRepeatCounter, and a row is read out of the kept
// reply of a listing.

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "driver/korv_object_handler.h"
#include "protocol/change_node.h"
#include "text/ascii_case.h"

using nim::protocol::CNode;
using nim::protocol::NodePosition;

namespace nim::pbx {
namespace {

// RenumberByCounter looks for this name among a change's attributes, and BuildTableNode writes it
// to each entry it builds, so both sides share one spelling.
constexpr const char* kRepeatCounter = "korvRepeatCounter";
// The highest row two hexadecimal digits of an instance can name.
constexpr int kMaxRepeatCounter = 255;

// The anchor is an eight-character field id. Readers start nine characters after its first one,
// past the id and the character that follows it, and count separators from there: the header count
// leads to the first row, and row_separators closes each row. The ARS headers are one separator
// longer than the AAR ones, while rows have the same length in both.
struct TableConstants {
  const char* anchor;
  int header_separators_aar;
  int header_separators_ars;
  int row_separators;
  // The ids a change carries for the first row, in the order they are
  // renumbered.
  const char* field_ids[8];
  // The attribute names by position (1-based), AAR then ARS.
  const char* attributes[8][2];
};

// Seven separators close a row, so it has seven fields. The eighth attribute pair is therefore
// null, and code that walks the attributes must test for it, although all eight field ids are
// still renumbered.
const TableConstants kAnalysis = {
    "ca38ff1e", 8, 9, 7,
    {"ca38ff01", "0004ff01", "807fff00", "8fe0ff01", "0002ff00", "0003ff01", "8081ff01", "8080ff01"},
    {{"korvAARAnalysisDialedString", "korvARSAnalysisDialedString"},
     {"korvAARAnalysisTotalMin", "korvARSAnalysisTotalMin"},
     {"korvAARAnalysisTotalMax", "korvARSAnalysisTotalMax"},
     {"korvAARAnalysisRoutePattrn", "korvARSAnalysisRoutePattrn"},
     {"korvAARAnalysisCallType", "korvARSAnalysisCallType"},
     {"korvAARAnalysisNodeNumber", "korvARSAnalysisNodeNumber"},
     {"korvAARAnalysisANIReq", "korvARSAnalysisANIReq"},
     {nullptr, nullptr}}};

const TableConstants kDigit = {
    "4a39ff20", 9, 10, 8,
    {"0001ff01", "8080ff01", "8081ff01", "8fe1ff01", "0002ff01", "0fa1ff01", "0fa2ff01", "4a39ff01"},
    {{"korvAARDigitMatchingPattern", "korvARSDigitMatchingPattern"},
     {"korvAARDigitMin", "korvARSDigitMin"},
     {"korvAARDigitMax", "korvARSDigitMax"},
     {"korvAARDigitDel", "korvARSDigitDel"},
     {"korvAARDigitReplacementString", "korvARSDigitReplacementString"},
     {"korvAARDigitNet", "korvARSDigitNet"},
     {"korvAARDigitConv", "korvARSDigitConv"},
     {"korvAARDigitANIReq", "korvARSDigitANIReq"}}};

// Any kind other than kAnalysis gets the digit table, so a new kind would need its own case here.
const TableConstants& ConstantsOf(RoutingTableKind kind) {
  return kind == RoutingTableKind::kAnalysis ? kAnalysis : kDigit;
}

bool IsSeparator(char c) { return c == '\t' || c == '\n'; }

// A field that opens a line of the reply starts with the line's one-letter
// marker ("d" for data, "n" for the end of a record); the marker is no part
// of the value, while a "d" anywhere else is.
std::string DropLineMarker(std::string field, bool atLineStart) {
  // One character at most is removed: "dd5" at a line start becomes "d5", and "d5" after a TAB
  // stays as it is.
  if (atLineStart && !field.empty() && (field[0] == 'd' || field[0] == 'n')) field.erase(0, 1);
  return field;
}

// The attribute's 1-based position in a row; 0 when the table has no such
// attribute.
int PositionOf(const TableConstants& table, const std::string& attribute) {
  for (int i = 0; i < 8; ++i) {
    for (const char* name : table.attributes[i]) {
      // AAR and ARS names of one pair share a position, so the caller picks the layout separately.
      // The null test covers the unused eighth pair of the analysis table.
      if (name != nullptr && nim::text::IEquals(name, attribute)) return i + 1;
    }
  }
  return 0;
}

// Fields are numbered from 1 by the separator that ends them. For position 2 in "d12", TAB, "3",
// TAB, "5", the first TAB makes the number 1 and drops "d12", and the second makes it 2 and
// returns "3".
std::string ValueAtPosition(int position, const std::string& row, bool rowAtLineStart) {
  std::string field;
  bool fieldAtLineStart = rowAtLineStart;
  int number = 0;
  for (char c : row) {
    if (!IsSeparator(c)) {
      field += c;
      continue;
    }
    if (++number == position) return DropLineMarker(field, fieldAtLineStart);
    field.clear();
    // Only a line feed opens a line. A field that follows a TAB keeps a leading "d" or "n" as part
    // of its value.
    fieldAtLineStart = c == '\n';
  }
  // The last field of a row has no separator after it, because ForEachRow cuts the closing one
  // off, so it is returned from here.
  return DropLineMarker(field, fieldAtLineStart);
}

// RowKey with the knowledge of whether the row opens a line of the reply.
std::string KeyOfRow(const std::string& row, int mode, bool rowAtLineStart) {
  std::string key;
  bool keyAtLineStart = rowAtLineStart;
  int count = 0;
  // Mode 1 takes the first field and tolerates one separator ahead of it. Each key character sets
  // the count back to 1, so the next separator makes it 2 and ends the key: "d12", TAB, "3" gives
  // "12" when the row opens a line. Two leading separators give an empty key.
  if (mode == 1) {
    for (char c : row) {
      if (IsSeparator(c)) {
        if (++count > 1) return DropLineMarker(key, keyAtLineStart);
        keyAtLineStart = c == '\n';
        continue;
      }
      count = 1;
      key += c;
    }
    // A key that no separator closes counts as no key. TableRows appends TABs to its rows for this
    // reason.
    return std::string();
  }
  // Mode 0: the text between the first and the second TAB; an LF inside it
  // is kept, and the marker of the line it opens is dropped.
  bool afterLineFeed = false;
  // With "d1", TAB, "ab", LF, "dc", TAB, the first TAB discards "d1", the LF is kept, the "d"
  // after it is skipped, and the second TAB returns "ab", LF, "c". The line-start argument plays
  // no part in this mode.
  for (char c : row) {
    if (c == '\t') {
      if (++count == 2) return key;
      key.clear();
      afterLineFeed = false;
      continue;
    }
    if (afterLineFeed && (c == 'd' || c == 'n')) {
      afterLineFeed = false;
      continue;
    }
    afterLineFeed = c == '\n';
    key += c;
  }
  // Fewer than two TABs leave the key unclosed, and the answer is empty.
  return std::string();
}

// The text is cut out of the listing, so it no longer shows what preceded it. The flag must travel
// with it, or ValueAtPosition could not tell a line marker from a value that begins with the same
// letter.
struct TableRow {
  bool found = false;
  std::string text;
  bool at_line_start = false;
};

// Walks the rows of a kept listing from `from`: `header` separators (TAB
// or LF) end the header, `perRow` close each row. `take` gets each row's
// text and whether it opens a line, and answers true to stop.
template <typename Take>
void ForEachRow(const std::string& reply, size_t from, int header, int perRow, Take take) {
  // The start may lie past the end when the reply stops right after the anchor; the walk then
  // reports no rows. A row length of zero or less would close a row at every separator.
  if (perRow <= 0 || from > reply.size()) return;
  int count = 0;
  bool inRows = header <= 0;
  size_t rowStart = from;
  // This matters when there is no header, as the first row then begins at the start position
  // itself. Otherwise the separator that ends the header sets the flag again.
  bool rowAtLineStart = from > 0 && reply[from - 1] == '\n';
  for (size_t i = from; i < reply.size(); ++i) {
    const char c = reply[i];
    if (!IsSeparator(c)) continue;
    ++count;
    if (!inRows) {
      // With a header of 8, the eighth separator ends it and the first row begins at the next
      // character. The count restarts so that header separators are not charged to that row.
      if (count == header) {
        inRows = true;
        count = 0;
        rowStart = i + 1;
        rowAtLineStart = c == '\n';
      }
      continue;
    }
    if (count < perRow) continue;
    // The row is handed over without its closing separator. Text after the last complete row is
    // not reported, so a truncated listing loses its partial row.
    if (take(reply.substr(rowStart, i - rowStart), rowAtLineStart)) return;
    count = 0;
    rowStart = i + 1;
    rowAtLineStart = c == '\n';
  }
}

// The row with that key and ordinal in a kept listing; the first complete
// row has ordinal 2.
TableRow FindRow(const std::string& reply, size_t from, int header, int perRow, int ordinal, const std::string& key) {
  TableRow result;
  // The ordinal counts every row of the table, whatever its key. Starting at 1 and stepping before
  // the comparison gives the first row 2, the second 3.
  int rowOrdinal = 1;
  ForEachRow(reply, from, header, perRow, [&](const std::string& row, bool atLineStart) {
    // Both conditions must hold for the same row: if the row at that ordinal has another key,
    // nothing is found, even when the key occurs elsewhere.
    if (++rowOrdinal != ordinal || !nim::text::IEquals(KeyOfRow(row, 1, atLineStart), key)) return false;
    result.found = true;
    result.text = row;
    result.at_line_start = atLineStart;
    return true;
  });
  return result;
}

// The counter's value: -1 when it is not a decimal number up to the highest
// row.
int ParseRepeatCounter(const std::string& text) {
  // The length limit keeps the sum below 1000, so it cannot overflow. "007" gives 7, while "256",
  // "-1" and an empty text give -1.
  if (text.empty() || text.size() > 3) return -1;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n <= kMaxRepeatCounter ? n : -1;
}

std::string CounterRefusal(const std::string& counter) {
  return "The row number " + std::string(kRepeatCounter) + " \"" + counter + "\" is not a number from 1 to " +
         std::to_string(kMaxRepeatCounter) + ".";
}

// The first six characters of a field id followed by the instance n.
std::string WithInstance(const std::string& id, int n) {
  // Eight hexadecimal digits and the terminating zero fit, which is the longest text an int can
  // produce here. Callers keep n within 255 so that the id stays eight characters long: "ca38ff01"
  // with 16 becomes "ca38ff10".
  char suffix[9];
  std::snprintf(suffix, sizeof suffix, "%02x", n);
  return id.substr(0, 6) + suffix;
}

// The items of a comma-separated list, trimmed, empty ones dropped.
std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> items;
  size_t start = 0;
  // The start may equal the size, after a trailing comma or for an empty list; that last pass
  // yields an empty item, which is dropped. Dropped items close the gap, so in "a,,c" the item "c"
  // is second, which matters where positions are counted.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(start, end - start);
    const size_t first = item.find_first_not_of(" \t");
    const size_t last = item.find_last_not_of(" \t");
    if (first != std::string::npos) items.push_back(item.substr(first, last - first + 1));
    start = end + 1;
  }
  return items;
}

// The id a pair "first,second" of the list turns `id` into.
std::string Swapped(const std::string& id, const std::vector<std::string>& pairs) {
  // An entry that does not hold exactly two ids is passed over, and the first matching pair wins.
  // The exchange goes one way, from the first id to the second.
  for (const std::string& pair : pairs) {
    const std::vector<std::string> ids = SplitList(pair);
    if (ids.size() == 2 && nim::text::IEquals(ids[0], id)) return ids[1];
  }
  return id;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  // An empty search text would match at every position, and the loop would not end.
  if (from.empty()) return;
  // The search resumes behind the inserted text. An id replaced by itself, as happens for instance
  // 1, would otherwise be found again without end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// Answers 1 when the command is ready to go on, 0 when the counter is "0", and -1 when it is
// refused. In the last two cases the command and the kept display reply stay untouched. A change
// without a counter also gives 1, with its ids as they were.
int KorvObjectHandler::RenumberByCounter(const std::vector<std::string>& ids, std::string& command, CNode* node,
                                         std::string& displayReply, std::string* refusal) {
  bool found = false;
  std::string counter;
  if (node != nullptr) {
    NodePosition position = 0;
    // The loop runs through all children, so the last counter wins if the node holds several.
    for (CNode* child = node->Get1stChildPtr(&position); child != nullptr; child = node->GetNextChildPtr(&position)) {
      if (nim::text::IEquals(child->GetName(), kRepeatCounter)) {
        counter = child->GetValue("");
        found = true;
      }
    }
  }
  // The text is kept before it is checked, so a zero or refused counter is remembered too. Without
  // a counter the earlier value stays.
  if (found) family_.repeat_counter = counter;
  if (found && counter == "0") return 0;
  int n = 0;
  if (found) {
    n = ParseRepeatCounter(counter);
    if (n < 0) {
      if (refusal != nullptr) *refusal = CounterRefusal(counter);
      return -1;
    }
  }
  // Row 1 needs no work, since the command already carries the ids of the first row. In the fixed
  // tables these end in 00 or 01, so an id renumbered to 2 or higher cannot equal a later one in
  // the list and be changed twice.
  if (n > 1) {
    for (const std::string& id : ids) ReplaceAll(command, id, WithInstance(id, n));
  }
  displayReply.clear();
  return 1;
}

int KorvObjectHandler::RenumberTableFields(RoutingTableKind kind, std::string& command, CNode* node,
                                           std::string* refusal) {
  const std::vector<std::string> ids(std::begin(ConstantsOf(kind).field_ids), std::end(ConstantsOf(kind).field_ids));
  // The display reply is passed by reference, so a successful renumbering empties the one kept for
  // this kind of table.
  return RenumberByCounter(ids, command, node, RoutingTable(kind).display_reply, refusal);
}

int KorvObjectHandler::RenumberAnalysisFields(std::string& command, CNode* node, std::string* refusal) {
  return RenumberTableFields(RoutingTableKind::kAnalysis, command, node, refusal);
}

int KorvObjectHandler::RenumberDigitFields(std::string& command, CNode* node, std::string* refusal) {
  return RenumberTableFields(RoutingTableKind::kDigit, command, node, refusal);
}

std::string KorvObjectHandler::FindTableValue(RoutingTableKind kind, int ordinal, const std::string& key,
                                              const std::string& attribute) {
  const RoutingTableState& state = RoutingTable(kind);
  // The single character 1 tells the caller that no listing is kept yet; an empty text means that
  // the listing has no anchor or no matching row.
  if (!state.has_listing) return std::string(1, '\x01');
  const TableConstants& table = ConstantsOf(kind);
  // The attribute's name selects the header length, since PositionOf gives the same position for
  // both variants. A wrong choice would shift every row by one field.
  const bool ars = attribute.find("ARS") != std::string::npos;
  const size_t anchor = state.listing.find(table.anchor);
  if (anchor == std::string::npos) return std::string();
  const int header = ars ? table.header_separators_ars : table.header_separators_aar;
  const TableRow row = FindRow(state.listing, anchor + 9, header, table.row_separators, ordinal, key);
  return row.found ? ValueAtPosition(PositionOf(table, attribute), row.text, row.at_line_start) : std::string();
}

bool KorvObjectHandler::TableRows(RoutingTableKind kind, bool ars, const std::string& reply,
                                  std::vector<TableRowText>* rows) {
  const TableConstants& table = ConstantsOf(kind);
  const size_t anchor = reply.find(table.anchor);
  // False means that the reply is no listing of this table, while true with nothing added means a
  // listing without complete rows. Rows are appended, so the caller provides an empty vector.
  if (anchor == std::string::npos) return false;
  const int header = ars ? table.header_separators_ars : table.header_separators_aar;
  ForEachRow(reply, anchor + 9, header, table.row_separators, [&](const std::string& row, bool atLineStart) {
    // The row's own last separator closes its key when the row has one
    // field only.
    const std::string key = KeyOfRow(row + '\t' + '\t', 1, atLineStart);
    if (!row.empty()) rows->push_back({key, row, atLineStart});
    return false;
  });
  return true;
}

std::unique_ptr<CNode> KorvObjectHandler::BuildTableNode(RoutingTableKind kind, const std::string& reply,
                                                         const std::string& key) {
  const TableConstants& table = ConstantsOf(kind);
  const std::string type = GetName(0);
  const bool ars = type.find("ARS") != std::string::npos;
  std::vector<TableRowText> rows;
  if (!TableRows(kind, ars, reply, &rows)) return nullptr;
  const char* prefix = kind == RoutingTableKind::kAnalysis ? (ars ? "korvathARSentry" : "korvathAARentry")
                                                           : (ars ? "korvathARSdigitentry" : "korvathAARdigitentry");
  auto node = std::make_unique<nim::protocol::CNodeList>(nullptr, type, this, 0);
  int entry = 0;
  for (const TableRowText& row : rows) {
    if (!nim::text::IEquals(row.key, key)) continue;
    // Entries are numbered among the rows of this key, unlike the ordinal in FindRow. With row
    // keys 12, 34, 12 and the key 12, the third row becomes entry 2.
    ++entry;
    const std::string path = std::string(prefix) + "<korvEntryID:\"" + std::to_string(entry) + "\">.";
    for (int position = 1; position <= 8; ++position) {
      const char* name = table.attributes[position - 1][ars ? 1 : 0];
      if (name == nullptr) continue;
      std::string value = ValueAtPosition(position, row.text, row.at_line_start);
      // The row was matched with IEquals, so the node takes the key as the caller spelled it.
      if (position == 1) value = key;
      node->SetValue(path + name, value);
    }
    node->SetValue(path + kRepeatCounter, std::to_string(entry));
    node->SetValue(path + "korvEntryID", std::to_string(entry));
  }
  // A null result covers both a missing anchor and a listing without this key.
  if (entry == 0) return nullptr;
  const std::string keyName = GetKeyName(1);
  node->SetValue(keyName.empty() ? table.attributes[0][ars ? 1 : 0] : keyName, key);
  return node;
}

std::string KorvObjectHandler::FindAnalysisValue(int ordinal, const std::string& key, const std::string& attribute) {
  return FindTableValue(RoutingTableKind::kAnalysis, ordinal, key, attribute);
}

std::string KorvObjectHandler::FindDigitValue(int ordinal, const std::string& key, const std::string& attribute) {
  return FindTableValue(RoutingTableKind::kDigit, ordinal, key, attribute);
}

// The row is taken to open a line, so a leading "d" or "n" is dropped in mode 1. For a row cut
// from the middle of a line, RowKeyAt lets the caller say so.
std::string KorvObjectHandler::RowKey(const std::string& row, int mode) { return KeyOfRow(row, mode, true); }

std::string KorvObjectHandler::RowKeyAt(const std::string& row, int mode, bool atLineStart) {
  return KeyOfRow(row, mode, atLineStart);
}

std::string KorvObjectHandler::AnalysisValueAt(const std::string& attribute, const std::string& row) {
  return ValueAtPosition(PositionOf(kAnalysis, attribute), row, true);
}

std::string KorvObjectHandler::DigitValueAt(const std::string& attribute, const std::string& row) {
  return ValueAtPosition(PositionOf(kDigit, attribute), row, true);
}

// Repeated entries of configured types.

int KorvObjectHandler::EntryPosition(const std::string& attribute) const {
  const KorvTypeSettings& s = settings_;
  // The position in the configured list is turned into the position in a displayed row. With
  // FieldList "a,b,c,d", one field not in the table, and "b" as the one field not populated, "d"
  // goes from 4 to 3 and then to 2.
  const std::vector<std::string> notPopulated = SplitList(s.NameFieldsNotPopOnDisp);
  auto isNotPopulated = [&](const std::string& name) {
    for (const std::string& n : notPopulated) {
      if (nim::text::IEquals(n, name)) return true;
    }
    return false;
  };
  const std::vector<std::string> names = SplitList(s.FieldList);
  bool earlierNotPopulated = false;
  for (size_t i = 0; i < names.size(); ++i) {
    if (nim::text::IEquals(names[i], attribute)) {
      int position = static_cast<int>(i) + 1;
      if (!s.RepeatIgnoreNumFieldsNotInTable) position -= s.NumberFieldsNotInTable;
      // The whole configured number comes off once any earlier field is unpopulated, not one for
      // each such field passed. An unpopulated field itself keeps its place.
      if (earlierNotPopulated && !isNotPopulated(attribute) && !s.CdrFeacActivated) {
        position -= s.NumberFieldsNotPopOnDisp;
      }
      return position;
    }
    if (isNotPopulated(names[i])) earlierNotPopulated = true;
  }
  return 0;
}

std::string KorvObjectHandler::EntryValueAt(const std::string& attribute, const std::string& entry) {
  return ValueAtPosition(EntryPosition(attribute), entry, true);
}

std::string KorvObjectHandler::FindEntryValue(int ordinal, const std::string& key, const std::string& attribute) {
  if (!family_.entries.has_listing) return std::string(1, '\x01');
  const KorvTypeSettings& s = settings_;
  // The same CdrFeacActivated test stands in EntryPosition; row length and field position must be
  // adjusted alike, or values would be read from neighbouring fields.
  const int notPopulated = s.CdrFeacActivated ? 0 : s.NumberFieldsNotPopOnDisp;
  const std::string& reply = family_.entries.listing;
  size_t anchor = s.LastFID.empty() ? std::string::npos : reply.find(s.LastFID);
  if (anchor == std::string::npos && !s.LastFID2.empty()) anchor = reply.find(s.LastFID2);
  const size_t from = anchor == std::string::npos ? 8 : anchor + 9;
  // With 10 fields, 2 of them not in the table and 1 not populated, the header ends at the ninth
  // separator and each row takes 7.
  const TableRow row = FindRow(reply, from, s.NumberFields - notPopulated,
                               s.NumberFields - s.NumberFieldsNotInTable - notPopulated, ordinal, key);
  return row.found ? ValueAtPosition(EntryPosition(attribute), row.text, row.at_line_start) : std::string();
}

// Success empties the display reply in which CountDisplayedEntries counts, so an entry number
// taken from that count must be worked out first.
int KorvObjectHandler::RenumberEntryFields(std::string& command, CNode* node, std::string* refusal) {
  return RenumberByCounter(SplitList(settings_.FIDList), command, node, family_.entries.display_reply, refusal);
}

int KorvObjectHandler::CountDisplayedEntries() const {
  const KorvTypeSettings& s = settings_;
  const std::string& reply = family_.entries.display_reply;
  size_t at = std::string::npos;
  // The count starts behind the last field id if the reply holds it, so that a "d" inside an id is
  // not taken for data. The first "d" of the reply is the last resort.
  if (!s.LastFID.empty() && (at = reply.find(s.LastFID)) != std::string::npos) {
    at += s.LastFID.size();
  } else if (!s.LastFIDlist.empty() && (at = reply.find(s.LastFIDlist)) != std::string::npos) {
    at += s.LastFIDlist.size();
  } else if ((at = reply.find('d')) != std::string::npos) {
    at += 1;
  } else {
    return 0;
  }
  // Without this test every separator would count as an entry.
  if (s.NumberFields <= 0) return 0;
  int entries = 0;
  int count = 0;
  // With 3 fields and the reply "da", TAB, "b", TAB, "c", LF, "de", TAB, "f", TAB, "g", LF, "t",
  // each LF is a third separator and completes an entry, which gives 2. After each entry the scan
  // jumps to the next "d"; an incomplete last entry is not counted.
  for (size_t i = at; i < reply.size(); ++i) {
    if (!IsSeparator(reply[i]) || ++count < s.NumberFields) continue;
    ++entries;
    count = 0;
    i = reply.find('d', i + 1);
    // Stepping on from npos would wrap the index to 0 and count the reply again.
    if (i == std::string::npos) break;
  }
  return entries;
}

// Mode 0 numbers the ids for a new entry; any other mode turns the command into one that blanks an
// entry. Answers 1, or -1 with the command unchanged and the reason in refusal if the caller
// passed one.
int KorvObjectHandler::MakeEntryChange(std::string& command, const std::string& key, int mode, std::string* refusal) {
  (void)key;
  const KorvTypeSettings& s = settings_;
  const std::vector<std::string> ids = SplitList(s.FIDList);
  if (mode == 0) {
    // Two displayed entries make the new one 3, so its ids end in 03. A configured instance number
    // replaces the count, and an unreadable one arrives as -1 and is refused below.
    int instance = CountDisplayedEntries() + 1;
    if (!s.LDAPfindFIDInstanceNum.empty()) instance = ParseRepeatCounter(s.LDAPfindFIDInstanceNum);
    if (instance < 0 || instance > kMaxRepeatCounter) {
      if (refusal != nullptr) {
        *refusal = "The entry number \"" + (s.LDAPfindFIDInstanceNum.empty() ? std::to_string(instance)
                                                                              : s.LDAPfindFIDInstanceNum) +
                   "\" is not a number from 1 to " + std::to_string(kMaxRepeatCounter) + ".";
      }
      return -1;
    }
    // The command is searched for the listed id, but the new id is built from its swap partner
    // when AddSwitchSwapFID names one.
    for (const std::string& id : ids) ReplaceAll(command, id, WithInstance(Swapped(id, s.AddSwitchSwapFID), instance));
    return 1;
  }
  // The configured offset has to lie beyond any "d" in the command word or the hexadecimal field
  // ids, as the first one found is taken as the start of the data. A negative offset counts as 0.
  const size_t data = command.find('d', static_cast<size_t>(std::max(0, s.DeleteAsEmptySpecDstart)));
  if (data == std::string::npos) {
    if (refusal != nullptr) *refusal = "The command holds no data line to blank: " + LogCommand(command);
    return -1;
  }
  const std::string blank = s.DeleteAsEmptySpecNoSpaceVal ? s.DeleteAsEmptySpecValue : std::string(" ");
  // Everything from the data line on goes, including the terminator, which is why it is appended
  // again below.
  command.erase(data);
  command += "d";
  // Each blank is followed by a TAB, so 4 fields give three blanks and three TABs, and the fourth
  // field is empty.
  for (int i = 1; i < s.NumberFields; ++i) command += blank + "\t";
  command += "\rt\r";
  for (const std::string& id : ids) ReplaceAll(command, id, WithInstance(Swapped(id, s.DeleteSwitchSwapFID), 1));
  // This runs after the renumbering, so the ignored ids must be configured as they read by then.
  // An id is removed together with its TAB; one without a TAB after it stays.
  for (const std::string& id : SplitList(s.DeleteAsEmptySpecIgnoreFids)) ReplaceAll(command, id + "\t", "");
  return 1;
}

}  // namespace nim::pbx

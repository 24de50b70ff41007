// The routing tables of the switch (AAR and ARS analysis, AAR and ARS digit
// conversion): their rows are entries of one table page, so a change names
// its row with korvRepeatCounter, and a row is read out of the kept reply of
// a listing of the table.

#include <cstdio>
#include <string>

#include "driver/korv_object_handler.h"
#include "protocol/change_node.h"
#include "text/ascii_case.h"

using nim::protocol::CNode;
using nim::protocol::NodePosition;

namespace nim::pbx {
namespace {

constexpr const char* kRepeatCounter = "korvRepeatCounter";
// The highest row two hexadecimal digits of an instance can name.
constexpr int kMaxRepeatCounter = 255;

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

const TableConstants& ConstantsOf(RoutingTableKind kind) {
  return kind == RoutingTableKind::kAnalysis ? kAnalysis : kDigit;
}

bool IsSeparator(char c) { return c == '\t' || c == '\n'; }

// A field that opens a line of the reply starts with the line's one-letter
// marker ("d" for data, "n" for the end of a record); the marker is no part
// of the value, while a "d" anywhere else is.
std::string DropLineMarker(std::string field, bool atLineStart) {
  if (atLineStart && !field.empty() && (field[0] == 'd' || field[0] == 'n')) field.erase(0, 1);
  return field;
}

// The attribute's 1-based position in a row; 0 when the table has no such
// attribute.
int PositionOf(const TableConstants& table, const std::string& attribute) {
  for (int i = 0; i < 8; ++i) {
    for (const char* name : table.attributes[i]) {
      if (name != nullptr && nim::text::IEquals(name, attribute)) return i + 1;
    }
  }
  return 0;
}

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
    fieldAtLineStart = c == '\n';
  }
  return DropLineMarker(field, fieldAtLineStart);
}

// RowKey with the knowledge of whether the row opens a line of the reply.
std::string KeyOfRow(const std::string& row, int mode, bool rowAtLineStart) {
  std::string key;
  bool keyAtLineStart = rowAtLineStart;
  int count = 0;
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
    return std::string();
  }
  // Mode 0: the text between the first and the second TAB; an LF inside it
  // is kept, and the marker of the line it opens is dropped.
  bool afterLineFeed = false;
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
  return std::string();
}

// The counter's value: -1 when it is not a decimal number up to the highest
// row.
int ParseRepeatCounter(const std::string& text) {
  if (text.empty() || text.size() > 3) return -1;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n <= kMaxRepeatCounter ? n : -1;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

int KorvObjectHandler::RenumberTableFields(RoutingTableKind kind, std::string& command, CNode* node,
                                           std::string* refusal) {
  bool found = false;
  std::string counter;
  if (node != nullptr) {
    NodePosition position = 0;
    for (CNode* child = node->Get1stChildPtr(&position); child != nullptr; child = node->GetNextChildPtr(&position)) {
      if (nim::text::IEquals(child->GetName(), kRepeatCounter)) {
        counter = child->GetValue("");
        found = true;
      }
    }
  }
  if (found) repeat_counter_ = counter;
  if (found && counter == "0") return 0;
  int n = 0;
  if (found) {
    n = ParseRepeatCounter(counter);
    if (n < 0) {
      if (refusal != nullptr) {
        *refusal = "The row number " + std::string(kRepeatCounter) + " \"" + counter +
                   "\" is not a number from 1 to " + std::to_string(kMaxRepeatCounter) + ".";
      }
      return -1;
    }
  }
  if (n > 1) {
    char suffix[9];
    std::snprintf(suffix, sizeof suffix, "%02x", n);
    for (const char* id : ConstantsOf(kind).field_ids) {
      ReplaceAll(command, id, std::string(id, 6) + suffix);
    }
  }
  RoutingTable(kind).display_reply.clear();
  return 1;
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
  if (!state.has_listing) return std::string(1, '\x01');
  const TableConstants& table = ConstantsOf(kind);
  const bool ars = attribute.find("ARS") != std::string::npos;
  const std::string& reply = state.listing;
  const size_t anchor = reply.find(table.anchor);
  if (anchor == std::string::npos || anchor + 9 > reply.size()) return std::string();
  const int header = ars ? table.header_separators_ars : table.header_separators_aar;
  const int position = PositionOf(table, attribute);

  int count = 0;
  bool inRows = false;
  int rowOrdinal = 1;
  size_t rowStart = 0;
  bool rowAtLineStart = false;
  for (size_t i = anchor + 9; i < reply.size(); ++i) {
    const char c = reply[i];
    if (!IsSeparator(c)) continue;
    ++count;
    if (!inRows) {
      if (count == header) {
        inRows = true;
        count = 0;
        rowStart = i + 1;
        rowAtLineStart = c == '\n';
      }
      continue;
    }
    if (count < table.row_separators) continue;
    const std::string row = reply.substr(rowStart, i - rowStart);
    ++rowOrdinal;
    if (rowOrdinal == ordinal && nim::text::IEquals(KeyOfRow(row, 1, rowAtLineStart), key)) {
      return ValueAtPosition(position, row, rowAtLineStart);
    }
    count = 0;
    rowStart = i + 1;
    rowAtLineStart = c == '\n';
  }
  return std::string();
}

std::string KorvObjectHandler::FindAnalysisValue(int ordinal, const std::string& key, const std::string& attribute) {
  return FindTableValue(RoutingTableKind::kAnalysis, ordinal, key, attribute);
}

std::string KorvObjectHandler::FindDigitValue(int ordinal, const std::string& key, const std::string& attribute) {
  return FindTableValue(RoutingTableKind::kDigit, ordinal, key, attribute);
}

std::string KorvObjectHandler::RowKey(const std::string& row, int mode) { return KeyOfRow(row, mode, true); }

std::string KorvObjectHandler::AnalysisValueAt(const std::string& attribute, const std::string& row) {
  return ValueAtPosition(PositionOf(kAnalysis, attribute), row, true);
}

std::string KorvObjectHandler::DigitValueAt(const std::string& attribute, const std::string& row) {
  return ValueAtPosition(PositionOf(kDigit, attribute), row, true);
}

}  // namespace nim::pbx

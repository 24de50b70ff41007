// The special object families of the switch in the command run: routing
// tables, repeated entries, abbreviated dialling, station mapping and the
// types whose changes are read back as lists. Each keeps state between the
// commands of one change (a change, then its read-back), adapts the
// commands that go out and reads the family's replies.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "driver/korv_messages.h"
#include "driver/korv_object_handler.h"
#include "framework/ds_driver_iterator.h"
#include "protocol/change_node.h"
#include "protocol/messenger.h"
#include "text/ascii_case.h"

using nim::dsdriver::DSConnector;
using nim::dsdriver::DSDriverIterator;
using nim::protocol::CNode;
using nim::protocol::NODE_OP_ADD;
using nim::protocol::NODE_OP_DELETED;
using nim::protocol::NODE_OP_QUERY;
using nim::protocol::NODE_OP_TEST;
using nim::protocol::NodePosition;
namespace msg = nim::protocol::msg;

namespace nim::pbx {
namespace {

// Case-sensitive, and matches anywhere in the text, so also in what follows the first line of a
// command.
bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

void ReplaceFirst(std::string& text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

// Removes " key" from the first line of a command.
void RemoveKey(std::string& command, const std::string& key) {
  // An empty key would make the word a lone blank, and the last blank of the line would be erased.
  if (key.empty()) return;
  const size_t lineEnd = command.find('\r');
  const std::string word = " " + key;
  // Searches backwards, so a key that also occurs earlier in the line loses its last occurrence.
  // In "cdisplay station 4711\rt\r" the word " 4711" is found at 16 and ends at 21, exactly where
  // the line ends, which leaves "cdisplay station\rt\r".
  const size_t at = command.rfind(word, lineEnd == std::string::npos ? std::string::npos : lineEnd);
  if (at != std::string::npos && (lineEnd == std::string::npos || at + word.size() <= lineEnd)) command.erase(at, word.size());
}

// The value of the node's child of that name (any case); empty without one.
std::string ChildValue(CNode* node, const char* name) {
  std::string value;
  if (node == nullptr) return value;
  NodePosition position = 0;
  for (CNode* child = node->Get1stChildPtr(&position); child != nullptr; child = node->GetNextChildPtr(&position)) {
    // The loop runs on after a match, so among children of the same name the last one wins.
    if (nim::text::IEquals(child->GetName(), name)) value = child->GetValue("");
  }
  return value;
}

// The routing table a command of a family addresses, by its object words.
bool TableOfCommand(const std::string& command, bool aarArsFormat, RoutingTableKind* kind) {
  // With aarArsFormat only the "aar" words name a table, and an "ars" command answers false. *kind
  // is written only together with true, so callers must not read it otherwise.
  if (Contains(command, "aar analysis") || (!aarArsFormat && Contains(command, "ars analysis"))) {
    *kind = RoutingTableKind::kAnalysis;
    return true;
  }
  if (Contains(command, "aar digit-conversion") || (!aarArsFormat && Contains(command, "ars digit-conversion"))) {
    *kind = RoutingTableKind::kDigit;
    return true;
  }
  return false;
}

// The last word of a command's first line.
std::string LastWord(const std::string& command) {
  // Without a '\r' find gives npos and substr takes the whole command. "cdisplay aar analysis
  // 12\rt\r" answers "12"; a line of a single word answers an empty string.
  std::string line = command.substr(0, command.find('\r'));
  while (!line.empty() && line.back() == ' ') line.pop_back();
  const size_t blank = line.rfind(' ');
  return blank == std::string::npos ? std::string() : line.substr(blank + 1);
}

// Puts the location into a command of a location-keyed type: the word
// after `extra` moves in front of it and `extra` is followed by the
// location ("cdisplay obj location 12" becomes "cdisplay obj 12 location
// 3"). A command that names `extra` twice loses one of them instead.
void PlaceLocation(std::string& command, const std::string& extra, const std::string& location) {
  if (extra.empty()) return;
  // npos is the largest size_t, so the minimum turns a missing '\r' into the end of the command.
  const size_t lineEnd = std::min(command.find('\r'), command.size());
  const std::string word = " " + extra;
  size_t at = command.find(word + " ");
  if (at == std::string::npos || at >= lineEnd) return;
  // The search starts on the blank that ended the first match, so two occurrences that share that
  // blank are both found.
  const size_t again = command.find(word + " ", at + word.size());
  if (again != std::string::npos && again < lineEnd) {
    command.erase(again, word.size());
    return;
  }
  const size_t moved = at + word.size() + 1;
  size_t movedEnd = moved;
  while (movedEnd < lineEnd && command[movedEnd] != ' ') ++movedEnd;
  const std::string key = command.substr(moved, movedEnd - moved);
  command.replace(at, movedEnd - at, " " + key + word + " " + location);
}

// The cast matters: isdigit is undefined for negative values, which a plain char can hold.
bool HasDigit(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

void KorvObjectHandler::DisplayToList(std::string& command, const std::string& key) {
  const KorvTypeSettings& s = settings_;
  // A configured list command replaces the display completely, key included. Types with
  // ModSwitch2ndQualifRec never take it; their display is rewritten word by word below.
  if (!s.ListCommand.empty() && !s.ModSwitch2ndQualifRec) {
    command = list_command_;
    return;
  }
  ReplaceFirst(command, "cdisplay", "clist");
  if (s.ModSwitch2ndQualifRec) {
    // The object word is located by counting blanks, so runs of blanks must shrink to one first.
    // Each pass erases one blank and searches again, which reduces three blanks to one as well.
    for (size_t at; (at = command.find("  ")) != std::string::npos;) command.erase(at, 1);
    const size_t first = command.find(' ');
    // The word may be the last of its line, so '\r' ends it as well as a blank. If neither
    // follows, the word is left as it is.
    const size_t second = first == std::string::npos ? first : command.find_first_of(" \r", first + 1);
    if (first != std::string::npos && second != std::string::npos)
      command.replace(first + 1, second - first - 1, s.ModSwitchListCommand);
  }
  RemoveKey(command, key);
}

// Rewrites command and key in place, step by step, each step working on what the earlier ones
// left. kSend means the command is ready; kRefused means a failure has already been reported
// through the iterator; kDisplayStaticIDs asks for numbered displays instead and skips the
// remaining steps. The steps share family_, so moving one changes what the later ones see.
KorvObjectHandler::RunAction KorvObjectHandler::AdaptCommand(std::string& command, std::string& key, CNode* node,
                                                             int operation, DSDriverIterator* iterator) {
  const KorvTypeSettings& s = settings_;
  const std::string nodeName = node != nullptr ? node->GetName() : GetName(0);
  const int nodeOp = node != nullptr ? node->GetOpType() : 0;
  // Taken once from the incoming command: a display that an early step turns into a "clist" still
  // counts as a display in the later steps.
  const bool display = Contains(command, "cdisplay ");
  const bool isList = Contains(command, "clist ");
  std::string refusal;
  auto refuse = [&]() {
    ReportFailure(iterator, nim::dsdriver::kStatusFailed, msg::MSG_ERROR, refusal);
    return RunAction::kRefused;
  };
  auto countDisplay = [&]() { ++family_.display_counter; };

  // A change of a type whose changes are read back as lists is
  // remembered, so the next display without key shows it.
  if (s.ListAllOnSwChange && Contains(command, "cch")) {
    family_.switch_change = true;
    family_.switch_change_key = key;
  }
  if (s.ListAllOnSwChange && display && (key.empty() || s.ModSwitchIgnoreKey)) {
    countDisplay();
    // A pending change is always shown by key, unless list_all_state forces the list. With no
    // change pending and the counter starting at 0, the first two displays still show the
    // remembered key and the third becomes a "clist".
    if ((!family_.switch_change && family_.display_counter > 2) || family_.list_all_state) {
      ReplaceFirst(command, "cdisplay", "clist");
      RemoveKey(command, key);
    } else {
      const std::string shown = key.empty() ? family_.switch_change_key : key;
      command = "cdisplay " + GetName(1) + " " + shown + "\rt\r";
      // The change is used up by this display, so later ones fall under the counter again. The key
      // is handed back to the caller as well, because the command now names it.
      family_.switch_change = false;
      if (key.empty() && !family_.switch_change_key.empty()) key = family_.switch_change_key;
    }
  }
  if (s.AarArsFormat && Contains(command, "cch ")) {
    family_.entries.entry_id = ChildValue(node, "korventryid");
    // A refusal leaves here before change_pending and the keys are touched, so a change that was
    // never sent triggers no read-back.
    if (RenumberEntryFields(command, node, &refusal) < 0) return refuse();
    family_.entries.change_pending = true;
    family_.entries.notified = false;
    family_.entries.previous_key = family_.entries.last_key;
    family_.entries.last_key = key;
    if (operation == NODE_OP_ADD && s.RepeatFrmLDAPOnAddListAll) family_.add_list_all = true;
  }
  if (s.AarArsFormat && display) {
    countDisplay();
    // The counter alternates between 1 and 0 for these types.
    if (family_.display_counter >= 2) family_.display_counter = 0;
    family_.current_key = key;
    // A notification takes precedence over a pending change and clears both marks. The stored
    // listing and reply are dropped first, so that nothing is answered from the state before the
    // notification.
    if (family_.entries.notified) {
      family_.entries.listing.clear();
      family_.entries.has_listing = false;
      family_.entries.display_reply.clear();
      family_.entries.notified = false;
      family_.entries.change_pending = false;
      if (s.ModSwitchListAllStaticIDs) return RunAction::kDisplayStaticIDs;
      DisplayToList(command, key);
      family_.entries.entry_id.clear();
      listing_.objects_read = 0;
    } else if (family_.entries.change_pending) {
      family_.entries.listing.clear();
      family_.entries.has_listing = false;
      family_.entries.change_pending = false;
      // Both keys must be filled: with an empty key the pattern would be a lone blank, and the
      // last key would land right behind the first word of the command.
      if (!family_.entries.last_key.empty() && !key.empty())
        ReplaceFirst(command, " " + key, " " + family_.entries.last_key);
      if (operation_.current_operation == NODE_OP_ADD && s.RepeatFrmLDAPOnAddListAll) {
        if (s.LocationFormat && s.ModSwitchListAllStaticIDs) return RunAction::kDisplayStaticIDs;
        // The replacement above has just put last_key into the command, so that is the key to take
        // out again; the original key serves only when there is no last one.
        if (!s.LocationFormat)
          DisplayToList(command, family_.entries.last_key.empty() ? key : family_.entries.last_key);
      }
    }
  }
  // Types keyed by location: a synchronisation displays every location's
  // objects in turn; a change names the location of its object.
  const int current = operation_.current_operation;
  const bool changing = current == NODE_OP_ADD || current == nim::protocol::NODE_OP_MODIFY;
  if (s.LocationFormat && display && !changing && current != NODE_OP_DELETED && !family_.entries.notified) {
    std::string id = family_.location_number;
    // location_records holds pairs of location and object count, filled by DisplayNumbered. The
    // front pair serves as many displays as it has objects: for (3, 2) the first display sets
    // location_state 1, the second sets 2 and removes the pair. A pair with count 0 is removed on
    // its first display. Without pairs the last known location number is used.
    if (!family_.location_records.empty()) {
      auto& record = family_.location_records.front();
      // Copied out before the erase below, which invalidates the reference to the pair.
      id = std::to_string(record.first);
      ++family_.location_displays;
      family_.location_state = family_.location_displays >= record.second ? 2 : 1;
      if (family_.location_displays >= record.second) {
        family_.location_records.erase(family_.location_records.begin());
        family_.location_displays = 0;
        family_.entries.listing.clear();
        family_.entries.has_listing = false;
      }
    }
    family_.current_static_id = id;
    PlaceLocation(command, s.ExtraZEPLCommand, id);
  } else if (s.LocationFormat && (changing || (current == NODE_OP_DELETED && display) || Contains(command, "cch"))) {
    // Only the first line is searched for a digit. A display without one carries no key, so it is
    // rebuilt around the key remembered from the last change.
    if (display && !HasDigit(command.substr(0, command.find('\r')))) {
      command = "cdisplay " + GetName(1) + " " + family_.location_key + "\rt\r";
    } else {
      std::string number;
      // The name is matched as a part of the child's name, and an empty one would match each
      // child, hence the check. If several children match, the last one gives the number.
      if (node != nullptr && !s.ExtraZEPLCommandAttrName.empty()) {
        NodePosition position = 0;
        for (CNode* child = node->Get1stChildPtr(&position); child != nullptr; child = node->GetNextChildPtr(&position)) {
          if (child->GetName().find(s.ExtraZEPLCommandAttrName) != std::string::npos) number = child->GetValue("");
        }
      }
      // Key and number are kept for the displays that follow and for ReadBackObject, which have no
      // node to take them from. A node without a number leaves the former location in force.
      if (node != nullptr) family_.location_key = node->GetValue(GetKeyName(1));
      if (!number.empty()) family_.location_number = number;
      PlaceLocation(command, s.ExtraZEPLCommand, number.empty() ? family_.location_number : number);
    }
  }
  // Routing tables: a change names its row through the repeat counter; the
  // display after it reads the whole table, whose listing gives the rows.
  RoutingTableKind kind;
  // kind is set by TableOfCommand, so the order of the conditions matters here and in the display
  // step below.
  if (Contains(command, "cch ") && TableOfCommand(command, s.AarArsFormat, &kind)) {
    RoutingTableState& table = RoutingTable(kind);
    table.entry_id = ChildValue(node, "korventryid");
    const int rc = kind == RoutingTableKind::kAnalysis ? RenumberAnalysisFields(command, node, &refusal)
                                                       : RenumberDigitFields(command, node, &refusal);
    // Refusing before the marks are set keeps the table from expecting a read-back of a change
    // that did not go out.
    if (rc < 0) return refuse();
    table.change_pending = true;
    table.notified = false;
    table.previous_key = table.last_key;
    table.last_key = key;
  }
  if (display && TableOfCommand(command, s.AarArsFormat, &kind) &&
      (nodeName == (kind == RoutingTableKind::kAnalysis ? "korvathAARAnalysis" : "korvathAARDigit") ||
       nodeName == (kind == RoutingTableKind::kAnalysis ? "korvathARSAnalysis" : "korvathARSDigit"))) {
    RoutingTableState& table = RoutingTable(kind);
    countDisplay();
    // After a change or a notification the whole table is listed instead of one row, and both
    // marks are cleared so that only one display is widened.
    if (table.change_pending || table.notified || family_.list_all_state) {
      const std::string shown = key.empty() ? table.last_key : key;
      if (!s.ListCommand.empty()) {
        command = list_command_;
      } else {
        ReplaceFirst(command, "cdisplay", "clist");
        RemoveKey(command, shown);
      }
      // The restored key also ends up in table.last_key below, where DeliverFamilyReply finds it
      // to pick the rows out of a "clist" reply, which names no key itself.
      if (key.empty()) key = table.last_key;
      table.change_pending = false;
      table.notified = false;
    }
    table.previous_key = table.last_key;
    table.last_key = key;
  }
  // An entry added by changing the next free entry of its object.
  if (s.LDAPfindFIDInstance && (nodeOp == NODE_OP_ADD || operation_.current_operation == NODE_OP_ADD ||
                                (operation_.current_operation == 0 && Contains(command, "cch")))) {
    if (display) {
      // The read-back closes the two-step addition, so the operation is reset here and not when
      // the change is sent.
      if (family_.two_step_pending) {
        family_.two_step_pending = false;
        operation_.current_operation = 0;
      }
      if (s.LocationFormat && !s.LDAPfindFIDInstanceListCommand.empty()) {
        command = s.LDAPfindFIDInstanceListCommand + " \rt\r";
      } else {
        command = !s.ListCommand.empty() ? list_command_ : "clist " + GetName(1) + " \rt\r";
      }
    } else if (!isList) {
      family_.switch_change = true;
      family_.switch_change_key = key;
      if (MakeEntryChange(command, key, 0, &refusal) < 0) return refuse();
      family_.two_step_pending = true;
    }
  }
  const bool deletion = nodeOp == NODE_OP_DELETED || operation_.current_operation == NODE_OP_DELETED;
  // Only the deleting command itself gets here; displays and lists during a deletion pass by.
  if (deletion && !display && !isList) {
    // These types delete by changing the entry: MakeEntryChange gets 1 here, where an addition
    // passes 0.
    if (s.DeleteAsEmptySpec) {
      if (MakeEntryChange(command, key, 1, &refusal) < 0) return refuse();
      operation_.current_operation = 0;
    }
    // A deletion sent as a "cch" may have set these marks earlier in this same call. Left
    // standing, they would make the next display a read-back of an object that is gone.
    RoutingTable(RoutingTableKind::kAnalysis).change_pending = false;
    RoutingTable(RoutingTableKind::kDigit).change_pending = false;
    family_.entries.change_pending = false;
  }
  if (Contains(command, "cch auth")) family_.auth_code_key = key;
  if (Contains(command, "cch off-pbx-telephone station-mapping")) {
    family_.station_mapping = true;
    family_.station_mapping_key = key;
  }
  if (nodeName == "korvathOPTIM1" && Contains(command, "cdisplay off-pbx-telephone station-mapping") && key.empty()) {
    countDisplay();
    // Follows the same counting as the types with ListAllOnSwChange, on the same display_counter.
    // No key has to be removed for the list, because this step is entered only with an empty one.
    if ((!family_.station_mapping && family_.display_counter > 2) || family_.list_all_state) {
      ReplaceFirst(command, "cdisplay", "clist");
    } else {
      command = "cdisplay off-pbx-telephone station-mapping " + family_.station_mapping_key + "\rt\r";
      family_.station_mapping = false;
      key = family_.station_mapping_key;
    }
  }
  if (nodeName.find("korvathAbbrdialpers") != std::string::npos) {
    if (Contains(command, "cdisplay abbr pers")) RewriteAbbrDisplay(command, key, GetName(0));
    if (Contains(command, "cch abbr pers")) RewriteAbbrChange(command, GetName(0));
  }
  return RunAction::kSend;
}

// Keeps replies that later steps need and turns routing table pages into nodes. True means the
// reply has been dealt with here; false means no node was made of it, even if its text was stored.
bool KorvObjectHandler::DeliverFamilyReply(const char* text, size_t length, DSDriverIterator* iteration, int mode) {
  const std::string& sent = reply_.sent_command;
  const KorvTypeSettings& s = settings_;
  const std::string reply(text, length);
  const bool isList = sent.rfind("clist ", 0) == 0;
  const bool isDisplay = sent.rfind("cdisplay ", 0) == 0;
  // The prefixes are compared with their blank, so the "cdisp " commands of DisplayNumbered are
  // not taken here.
  if (!isList && !isDisplay) return false;
  RoutingTableKind kind;
  const std::string type = GetName(0);
  const bool tableType = type == "korvathAARAnalysis" || type == "korvathARSAnalysis" || type == "korvathAARDigit" ||
                         type == "korvathARSDigit";
  {
    // The run state is shared, so it is touched only under this lock. The scope ends before the
    // reply is parsed.
    std::lock_guard<std::recursive_mutex> lock(RunStateLock());
    if (isList && (Contains(sent, "clist auth") || Contains(sent, "clist off-pbx-telephone station-mapping") ||
                   s.ListAllOnSwChange || s.AarArsFormat ||
                   (tableType && !s.ModSwitchListAllStaticIDs && !s.AarArsFormat))) {
      family_.entries.listing = reply;
      family_.entries.has_listing = true;
    }
    if (isList && s.LDAPfindFIDInstance) family_.entries.display_reply = reply;
  }
  if (!tableType || !TableOfCommand(sent, s.AarArsFormat, &kind)) return false;

  // A page of a routing table: its rows of the key asked for make the node.
  std::string key;
  {
    std::lock_guard<std::recursive_mutex> lock(RunStateLock());
    RoutingTableState& table = RoutingTable(kind);
    if (isList) {
      table.listing = reply;
      table.has_listing = true;
    } else {
      table.display_reply = reply;
    }
    // A display names its key as the last word of the line. A list has none, so the rows are
    // chosen by the key the table was last asked for.
    key = isDisplay ? LastWord(sent) : table.last_key;
  }
  // The first test finds an 'e' at the start of a later line, the second one at the start of the
  // reply. The record is then parsed without keeping its node, and the reply still counts as dealt
  // with.
  const size_t error = reply.find("\ne");
  if (error != std::string::npos || (!reply.empty() && reply[0] == 'e')) {
    std::vector<uint32_t> ids;
    CNode* ignored = nullptr;
    ParseRecord(text, length, &ignored, ids, nullptr);
    delete ignored;
    return true;
  }
  std::unique_ptr<CNode> node = BuildTableNode(kind, reply, key);
  // release() passes ownership to the iterator. In list mode, or once the iterator has failed, the
  // node stays with the unique_ptr and is freed.
  if (node && iteration->GetStatus() == nim::dsdriver::kStatusDone && (mode == kModeDisplay || mode == kModeChange)) {
    iteration->AddNode(node.release());
  }
  return true;
}

// The order decides: korvathAARDigit gives 3, but with AarArsFormat set the four table names are
// skipped and it gives 6, provided ModSwitchListAllStaticIDs is off. -1 means that no case
// applies.
int KorvObjectHandler::ListingKind() const {
  const std::string type = const_cast<KorvObjectHandler*>(this)->GetName(0);
  const KorvTypeSettings& s = settings_;
  if (!s.AarArsFormat) {
    if (type == "korvathAARAnalysis") return 1;
    if (type == "korvathARSAnalysis") return 2;
    if (type == "korvathAARDigit") return 3;
    if (type == "korvathARSDigit") return 4;
  }
  if (type == "korvathAuthCodes") return 0;
  if (type == "korvathOPTIM1") return 5;
  if (s.AarArsFormat && !s.ModSwitchListAllStaticIDs) return 6;
  if (s.ListAllOnSwChange) return s.ListAllType;
  return -1;
}

// Reads one object back by key: builds the display command of its type, sends it, and passes the
// answer to TakeAnswer. The lock covers only the building, which reads and writes family_, and is
// released before the wait for the switch.
int KorvObjectHandler::ReadBackObject(DSConnector* connector, CNode* node, int operation, const std::string& key,
                                      DSDriverIterator* iterator, bool goOn, const std::string& secondQualifier) {
  const KorvTypeSettings& s = settings_;
  const std::string type = GetName(0);
  std::string command;
  {
    std::lock_guard<std::recursive_mutex> lock(RunStateLock());
    if (nim::text::IEquals(type, "korvathAuthCodes")) {
      command = "cdisplay auth ";
    } else if (nim::text::IEquals(type, "korvathOPTIM1")) {
      command = "cdisplay off-pbx-telephone station-mapping ";
    } else if (nim::text::IEquals(type, "korvathAARAnalysis") || nim::text::IEquals(type, "korvathARSAnalysis")) {
      command = nim::text::IEquals(type, "korvathAARAnalysis") ? "cdisplay aar analysis " : "cdisplay ars analysis ";
      RoutingTable(RoutingTableKind::kAnalysis).last_key = key;
    } else if (nim::text::IEquals(type, "korvathAARDigit") || nim::text::IEquals(type, "korvathARSDigit")) {
      command = nim::text::IEquals(type, "korvathAARDigit") ? "cdisplay aar digit-conversion "
                                                            : "cdisplay ars digit-conversion ";
      // Remembered for DeliverFamilyReply, which needs it if the table is answered by a list.
      RoutingTable(RoutingTableKind::kDigit).last_key = key;
    } else if (s.ModSwitchListAllStaticIDs) {
      // With the name "obj location", the word "location", location number 3 and key 12, the
      // command becomes "cdisplay obj location 3 12".
      std::string zepl = GetName(1);
      if (s.LocationFormat && !s.ExtraZEPLCommand.empty()) {
        // The location follows its word in the object's name.
        ReplaceFirst(zepl, s.ExtraZEPLCommand, s.ExtraZEPLCommand + " " + family_.location_number);
        family_.location_key = key;
        command = "cdisplay " + zepl + " ";
      } else {
        command = "cdisplay " + zepl + " " + family_.current_static_id + " ";
      }
      family_.list_all_key = key;
    } else if (s.AarArsFormat) {
      command = s.ModSwitch2ndQualifRec ? "cdisplay " + s.ModSwitchDispCommand + " " : "cdisplay " + GetName(1) + " ";
      family_.list_all_key = key;
    } else if (s.ListAllOnSwChange) {
      command = "cdisplay " + GetName(1) + " ";
      family_.list_all_key = key;
    }
    // In location mode the key is its first word.
    family_.current_key = s.LocationFormat && key.find(' ') != 0 ? key.substr(0, key.find(' ')) : key;
  }
  // A type that matches none of the cases fails here, before anything is sent.
  if (command.empty()) {
    return ReportFailure(iterator, nim::dsdriver::kStatusFailed, msg::MSG_ERROR,
                         "No display command is known for object type " + type + "; " + key + " was not read.");
  }
  command += key;
  // The second qualifier must follow the key, so it is added only after the key is in place.
  if (s.AarArsFormat && !s.ModSwitchListAllStaticIDs && s.ModSwitch2ndQualifRec) command += " " + secondQualifier;
  command += "\rt\r";
  const auto wait = SessionWait(connector, WaitKind::kCommand);
  const int mode = operation == NODE_OP_QUERY || operation == NODE_OP_TEST ? kModeDisplay : kModeChange;
  if (SendAndWait(connector, command, mode, iterator, wait) != 0) return -1;
  // With goOn a failed read answers 0 so that the caller can continue, but nothing is taken over
  // and the failure stays in the iterator. A failed send answers -1 regardless of goOn.
  if (!iterator->GetMessage().empty() || iterator->GetStatus() != nim::dsdriver::kStatusDone) return goOn ? 0 : -1;
  TakeAnswer(iterator, node, operation, key);
  return 0;
}

// A wanted number of 0 means the whole range. False tells of a failed send only; numbers without
// an object do not cause it.
bool KorvObjectHandler::DisplayStaticIDs(DSDriverIterator* iterator, DSConnector* connector, int wanted) {
  const auto wait = SessionWait(connector, WaitKind::kCommand);
  return DisplayNumbered(connector, iterator, wanted, wait, nullptr) == 0;
}

// Displays one number after another and hands all collected nodes to the iterator at the end. Only
// a failed send gives -1; a wanted number outside the range sends nothing and gives 0.
int KorvObjectHandler::DisplayNumbered(DSConnector* connector, DSDriverIterator* iterator, int wanted,
                                       std::chrono::milliseconds wait, bool* any) {
  const KorvTypeSettings& s = settings_;
  const std::string fields = BuildTestFieldList();
  listing_.objects_read = 0;
  std::vector<CNode*> found;
  int rc = 0;
  // SingleObject keeps the condition true whatever the range is, even an empty one such as 1 to 0.
  // The break at the end of the body then limits it to one pass.
  for (int id = s.MinStaticID; id <= s.MaxStaticID || s.SingleObject; ++id) {
    if (wanted != 0 && id != wanted && !s.SingleObject) continue;
    std::string command;
    if (!s.ListCommand.empty()) {
      command = list_command_;
      // The list command may hold the number once; any other conversion
      // is sent as it stands, never used as a format.
      const size_t at = command.find('%');
      // "clist obj %d" with number 7 becomes "clist obj 7", while "%5d" or a second '%' leaves the
      // command unchanged.
      if (at != std::string::npos && command.compare(at, 2, "%d") == 0 && command.find('%', at + 1) == std::string::npos)
        command.replace(at, 2, std::to_string(id));
    } else if (s.SingleObject) {
      command = (s.ConfigAllFormat ? "clist " : "cdisp ") + GetName(1) + fields + "\rt\r";
    } else {
      command = "cdisp " + GetName(1) + " " + std::to_string(id) + fields + "\rt\r";
    }
    const int mode = s.StaticIDsListDispAllentries ? kModeList : kModeDisplay;
    if (SendAndWait(connector, command, mode, iterator, wait) != 0) {
      rc = -1;
      break;
    }
    // Each display's answer is kept aside, so the next display starts
    // from an empty result.
    const int read = static_cast<int>(iterator->NodeCount());
    // Index 0 is taken each time because the rest move up. The nodes were counted before this
    // loop, since it empties the iterator.
    for (CNode* node = iterator->TakeNode(0, true); node != nullptr; node = iterator->TakeNode(0, true))
      found.push_back(node);
    const int status = iterator->GetStatus();
    // A gap in the numbering is normal, so the status is set back to done; otherwise it would
    // remain as the result of the whole run.
    if (status == nim::dsdriver::kStatusNotFound) {
      iterator->SetResult(nim::dsdriver::kStatusDone, std::string());
    } else if (status != nim::dsdriver::kStatusDone) {
      // Any other failure ends the run with its status still in the iterator and rc at 0.
      // StaticIDsListAll clears it and goes on to the next number.
      if (!s.StaticIDsListAll) break;
      iterator->SetResult(nim::dsdriver::kStatusDone, std::string());
    } else {
      if (any != nullptr) *any = true;
      if (s.LocationFormat) {
        std::lock_guard<std::recursive_mutex> lock(RunStateLock());
        // Location 3 with two objects is stored as (3, 2), which AdaptCommand later spends over
        // two displays.
        family_.location_records.emplace_back(id, read);
      }
    }
    listing_.objects_read = 0;
    if (s.SingleObject) break;
  }
  // found holds bare pointers, so each way out of the loop must lead here. After a failed send,
  // the nodes read so far are still handed over.
  for (CNode* node : found) iterator->AddNode(node);
  return rc;
}

}  // namespace nim::pbx

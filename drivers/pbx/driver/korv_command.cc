// One operation of the host on a switch object, as far as the handler
// takes it itself: the operation type, the ZEPL command text, the
// registration of the iteration that collects the reply, and the reply
// sink that feeds the parser.

#include <cctype>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "driver/korv_driver.h"
#include "driver/korv_messages.h"
#include "driver/korv_object_handler.h"
#include "framework/ds_driver_iterator.h"
#include "protocol/messenger.h"
#include "text/ascii_case.h"

using nim::dsdriver::DSConnector;
using nim::dsdriver::DSDriverIterator;
using nim::protocol::CContext;
using nim::protocol::CNode;
using nim::protocol::CNodeList;
using nim::protocol::DSProtocolException;
using nim::protocol::NODE_ARRAY;
using nim::protocol::NODE_LEAF;
using nim::protocol::NODE_OP_ADD;
using nim::protocol::NODE_OP_DELETED;
using nim::protocol::NODE_OP_MODIFY;
using nim::protocol::NODE_OP_QUERY;
using nim::protocol::NODE_OP_TEST;
using nim::protocol::NodePosition;
namespace msg = nim::protocol::msg;

namespace nim::pbx {
namespace {

constexpr const char* kRecordedAnnouncementType = "korvathRecordedAnn";

// Whether a value would end a line or a field of the command it goes into.
bool BreaksCommand(const std::string& value) { return value.find_first_of("\r\n\t") != std::string::npos; }

// The cast is unchecked: only leaves of the template tree may come here, since their owner is
// taken to be a definition. Groups and missing nodes give null, which callers must test.
const KorvAttributeDef* DefinitionOf(const CNode* templateNode) {
  if (templateNode == nullptr || templateNode->GetType() != NODE_LEAF) return nullptr;
  return static_cast<const KorvAttributeDef*>(templateNode->GetOwner());
}

// Eight lower-case digits with leading zeros, the form of an id in a field line: 0x000dff00
// becomes "000dff00".
std::string Hex8(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", id);
  return text;
}

// Where the first record of a reply ends (past the line feed of its "n"
// or "t" line), with *last set for a "t"; npos when the text holds
// neither yet. One pass, so a long list is scanned once per record.
size_t RecordEnd(const char* text, size_t length, bool* last) {
  // At the very start of the text there is no line feed before the letter, so this case is tested
  // apart from the loop.
  if (length >= 2 && (text[0] == 'n' || text[0] == 't') && text[1] == '\n') {
    *last = text[0] == 't';
    return 2;
  }
  // All three characters must be present. A text ending in "\nn" reports no record yet, and the
  // caller waits for more.
  for (size_t i = 0; i + 3 <= length; ++i) {
    if (text[i] == '\n' && (text[i + 1] == 'n' || text[i + 1] == 't') && text[i + 2] == '\n') {
      *last = text[i + 1] == 't';
      return i + 3;
    }
  }
  return std::string::npos;
}

// Where a reply's terminator line ends (past its line feed); npos when the
// text holds none yet.
size_t TerminatorEnd(const char* text, size_t length) {
  if (length >= 2 && text[0] == 't' && text[1] == '\n') return 2;
  for (size_t i = 0; i + 3 <= length; ++i) {
    if (text[i] == '\n' && text[i + 1] == 't' && text[i + 2] == '\n') return i + 3;
  }
  return std::string::npos;
}

}  // namespace

// The pointer is only a snapshot: once the lock is released the iteration may end, so holding the
// result gives no claim on the iterator.
DSDriverIterator* KorvObjectHandler::CurrentIteration() {
  std::lock_guard<std::mutex> lock(IterationLock());
  return IterationSlot();
}

int KorvObjectHandler::CurrentMode() {
  std::lock_guard<std::mutex> lock(IterationLock());
  return ModeSlot();
}

// Opens the window in which OnReply accepts text. It must run before the command is sent, and
// EndIteration closes the window again.
void KorvObjectHandler::BeginIteration(DSDriverIterator* iterator, int mode) {
  // The event is cleared before the iteration is registered. Clearing it afterwards could wipe the
  // signal of a quick reply and leave the waiting thread waiting.
  if (auto event = ReplyCompleteEvent()) event->ResetEvent();
  std::lock_guard<std::mutex> lock(IterationLock());
  IterationSlot() = iterator;
  if (iterator != nullptr) iterator->SetMessage(std::string());
  // Each reply learns its own field ids.
  reply_.field_ids.clear();
  reply_.field_count = 0;
  // Only a listing resets these counters, so an iteration in another mode leaves the last
  // listing's result readable.
  if (mode == kModeList) {
    listing_.list_was_empty = false;
    listing_.objects_read = 0;
  }
  reply_.busy = true;
  reply_.held.clear();
  ModeSlot() = mode;
}

// OnReply holds the same lock while it delivers, so this waits for a delivery in progress. Text
// arriving later finds no iteration and is not taken.
void KorvObjectHandler::EndIteration(bool clearMode) {
  std::lock_guard<std::mutex> lock(IterationLock());
  if (clearMode) ModeSlot() = kModeNone;
  IterationSlot() = nullptr;
  reply_.busy = false;
}

// Without a node the call lists objects, optionally from a timestamp; with one it runs a single
// operation on that object. In read mode an object that is not found is delivered as a deleted
// one, not as an error.
void KorvObjectHandler::Execute(const char* operation, DSConnector* connector, CNode* node, DSDriverIterator* iterator,
                                CContext* context) {
  {
    std::lock_guard<std::recursive_mutex> lock(RunStateLock());
    // "Done" is the starting status, so a later test for it means that no step has recorded a
    // failure yet. Generic failures are set only then and do not overwrite a more exact one.
    iterator->SetStatus(nim::dsdriver::kStatusDone);
  }
  operation_.read_mode = false;
  operation_.current_operation = 0;
  if (node != nullptr) {
    NodePosition position = 0;
    for (CNode* child = node->Get1stChildPtr(&position); child != nullptr; child = node->GetNextChildPtr(&position)) {
      // The first child carrying an operation type decides the current operation. Leaving a child
      // walk early goes through AbortIterator, here as in the other loops.
      if (child->GetOpType() != 0) {
        operation_.current_operation = child->GetOpType();
        node->AbortIterator(&position);
        break;
      }
    }
  }
  if (node == nullptr) {
    const std::string timestamp = context != nullptr ? context->Get("_timestamp") : std::string();
    // The host names the changes of the reference minute the router
    // already has: a catch-up must not bring them twice.
    PrepareHistoryReading(SplitChangeIds(context != nullptr ? context->Get("_seenIds") : std::string()));
    if (ListObjects(connector, iterator, timestamp) != 0 && iterator->GetStatus() == nim::dsdriver::kStatusDone)
      iterator->SetStatus(nim::dsdriver::kStatusFailed);
    // The seen ids belong to this listing alone; left in place they would suppress changes in the
    // next one.
    PrepareHistoryReading({});
    return;
  }
  int op = node->GetOpType();
  if (operation != nullptr && *operation != '\0') {
    if (nim::text::IEquals(operation, "read")) {
      operation_.read_mode = true;
      operation_.current_operation = NODE_OP_QUERY;
      op = NODE_OP_QUERY;
    } else {
      // The named operation comes first, then the node's own type, then that of its first marked
      // child. A test whose marked child is a deletion is run as a deletion.
      op = CNode::GetStateFromStringToken(operation);
      if (operation_.current_operation == 0) operation_.current_operation = op;
      if (op == 0) op = node->GetOpType();
      if (op == NODE_OP_TEST && operation_.current_operation == NODE_OP_DELETED) op = NODE_OP_DELETED;
      if (op == 0) op = operation_.current_operation;
    }
  }
  const bool commit = context != nullptr && !context->Get("_commit").empty();
  const int result = ExecOperation(connector, node, op, iterator, commit);
  if (result == 0) {
    // A successful test reports only its status, so the node it produced is taken out and freed;
    // deleting null is harmless when there was none.
    if (op == NODE_OP_TEST && iterator->GetStatus() == nim::dsdriver::kStatusDone) delete iterator->TakeNode(-1, true);
    if (operation_.read_mode) {
      // The node is taken out, marked and put back. Having none to take counts as not found, which
      // the block below turns into a deletion.
      CNode* last = iterator->TakeNode(-1, true);
      if (last != nullptr) {
        SetReplicate(last);
        iterator->AddNode(last);
      } else {
        iterator->SetStatus(nim::dsdriver::kStatusNotFound);
      }
    }
  } else if (iterator->GetStatus() == nim::dsdriver::kStatusDone) {
    iterator->SetStatus(nim::dsdriver::kStatusFailed);
  }
  if (operation_.read_mode && iterator->GetStatus() == nim::dsdriver::kStatusNotFound) {
    // The switch does not know the object: the host learns it is gone.
    iterator->CleanVector();
    // The iterator takes over the node on release; until then the unique_ptr frees it should a
    // call throw.
    auto gone = std::make_unique<CNodeList>(nullptr, GetName(0), this, 0);
    iterator->SetStatus(nim::dsdriver::kStatusDone);
    gone->SetOpType(NODE_OP_DELETED);
    CompleteResult(gone.get(), node, true);
    SetReplicate(gone.get());
    iterator->AddNode(gone.release());
  }
}

// Answers 1 when a command is ready, 0 when a change has nothing to send, and the result of
// ReportFailure on refusal. With name "station" and key "1001" a query gives "cdisplay station
// 1001\rt\r".
int KorvObjectHandler::BuildCommand(std::string& command, const std::string& key, CNode* node, int operation,
                                    DSDriverIterator* iterator) {
  command.clear();
  auto refuse = [&](const std::string& text) {
    return ReportFailure(iterator, nim::dsdriver::kStatusFailed, msg::MSG_ERROR, text);
  };
  // The key goes into the command line unescaped, so a carriage return in it would start a new
  // line of the command.
  if (BreaksCommand(key)) {
    return refuse("The value of attribute " + GetKeyName(1) + " of object " + GetName(0) +
                  " holds a line or field separator; nothing was sent to the switch.");
  }
  const std::string name = GetName(1);
  std::string verb;
  // This type is tested before the operation, so its verb is "list" whatever was asked.
  if (GetName(0) == kRecordedAnnouncementType) {
    verb = "list";
  } else if (operation == NODE_OP_ADD) {
    verb = settings_.ZEPLaddAsChange ? "ch" : "add";
  } else if (operation == NODE_OP_DELETED) {
    verb = "remove";
  } else if (operation == NODE_OP_QUERY) {
    verb = "display";
  } else if (operation == NODE_OP_TEST) {
    // A test with a key lists the object unless TestAsDisplay is set. Without a key it is a
    // display, which BuildTestFieldList narrows to one field where it can.
    verb = !key.empty() && !settings_.TestAsDisplay ? "list" : "display";
  } else {
    verb = "ch";
  }
  command = "c" + verb + " " + name;
  if (!key.empty()) command += " " + key;
  if (operation == NODE_OP_TEST) {
    if (verb == "display") {
      command += BuildTestFieldList();
    } else if (settings_.UseCount1InTest) {
      command += " count 1";
    }
  } else if (operation != NODE_OP_QUERY && operation != NODE_OP_DELETED) {
    // Field lines are appended to the command itself and data lines are kept apart, so that in the
    // end all "f" lines stand before all "d" lines.
    std::string fieldPart = command;
    std::string dataPart;
    // The path outlives a command, so it is cleared here; afterwards a non-empty one tells a
    // separator in a value from the other failures.
    operation_.refused_path.clear();
    const int n = node != nullptr ? BuildFieldData(node, operation, fieldPart, dataPart) : 0;
    if (n < 0) {
      command.clear();
      if (!operation_.refused_path.empty()) {
        return refuse("The value of attribute " + operation_.refused_path + " of object " + GetName(0) +
                      " holds a line or field separator; nothing was sent to the switch.");
      }
      const std::string text = messages::FormatText(messages::IDS_COMMAND_FAILED, key.c_str(),
                                                    node != nullptr ? node->GetName().c_str() : "");
      return refuse(text);
    }
    // A change without fields is dropped with a warning. A real "add" goes out even without
    // fields, since the key alone may be enough to name the object.
    if (n == 0 && verb == "ch") {
      command.clear();
      Report(msg::MSG_WARNING, messages::IDS_EMPTY_CHANGE, node != nullptr ? node->GetName().c_str() : "", name.c_str(),
             key.c_str());
      return 0;
    }
    command = fieldPart + dataPart;
  }
  command += "\rt\r";
  return 1;
}

// Answers the number of fields written or a negative reason: -1 for a node that cannot be
// expressed as fields, -2 for a required attribute without default, -3 for a separator in a value.
int KorvObjectHandler::BuildFieldData(CNode* node, int operation, std::string& fieldPart, std::string& dataPart) {
  int count = 0;
  if (operation == NODE_OP_ADD) {
    // An add must carry the required attributes the node leaves empty. Nested paths, keys and
    // wildcards are left out, because no single field id can be formed for them here or the
    // command line already holds them.
    for (const KorvAttributeDef* def : required_) {
      const std::string& path = def->Path();
      if (path.find('.') != std::string::npos || def->Has(KorvAttributeDef::kKey) || !def->HasFieldNumber() ||
          def->IsWildcard())
        continue;
      if (!node->GetValue(path).empty()) continue;
      if (def->Default().empty()) return -2;
      // The id has no instances: number 0x000d gives 0x000dff00. The empty path keeps AppendField
      // from renumbering it.
      if (!AppendField(count, fieldPart, dataPart, (def->FieldNumber() << 16) | 0xff00u, GetAttributeDefault(path),
                       std::string())) {
        operation_.refused_path = path;
        return -3;
      }
    }
  }
  const bool skipGroupClearing = operation_.delete_as_empty_run && !settings_.TestByDisplay.empty();
  const int rc = AppendNodeFields(node, node, fieldPart, dataPart, template_.get(), count, skipGroupClearing);
  return rc < 0 ? rc : count;
}

// Walks data and template side by side, one level per call. The root stays the same throughout, so
// that each path is complete from the object down, as the definitions expect.
int KorvObjectHandler::AppendNodeFields(CNode* root, CNode* current, std::string& fieldPart, std::string& dataPart,
                                        CNode* templateLevel, int& count, bool skipGroupClearing) {
  if ((current->GetOpType() == NODE_OP_DELETED || operation_.delete_as_empty_run) && !skipGroupClearing) {
    int status = nim::protocol::kNodeStatusOk;
    // The marker on a template group says that the group can be emptied through its empty-if
    // attributes. Without a marker there is no such way.
    const std::string marker = templateLevel->GetValue(kCollapseMarker, &status);
    if (status == nim::protocol::kNodeStatusOk && !marker.empty()) {
      // The group is emptied by writing the empty-if values of its
      // collapsing attributes; its own children are not written.
      const std::string base = current == root ? std::string() : current->GetFullName(root) + ".";
      NodePosition position = 0;
      for (CNode* t = templateLevel->Get1stChildPtr(&position); t != nullptr; t = templateLevel->GetNextChildPtr(&position)) {
        const KorvAttributeDef* def = DefinitionOf(t);
        if (def == nullptr || !def->HasFieldNumber() || !def->Has(KorvAttributeDef::kEmptyIf)) continue;
        const std::string path = base + t->GetRelativeName();
        const uint32_t id = def->FieldIdFromPathChain(path, false);
        // A missing id fails the whole command; skipping the field would leave the group half
        // emptied on the switch.
        if (id == 0) {
          templateLevel->AbortIterator(&position);
          return -1;
        }
        if (!AppendField(count, fieldPart, dataPart, id, def->EmptyIfValue(), std::string())) {
          templateLevel->AbortIterator(&position);
          operation_.refused_path = path;
          return -3;
        }
        ++operation_.blanked_fields;
      }
      return 0;
    }
    // Deleting a group without a marker cannot be written as fields. A delete-as-empty run goes on
    // to the children instead and blanks them one by one.
    if (!operation_.delete_as_empty_run) return -1;
  }
  NodePosition position = 0;
  for (CNode* child = current->Get1stChildPtr(&position); child != nullptr; child = current->GetNextChildPtr(&position)) {
    CNode* t = FindAttributeDef(child, templateLevel);
    // Children the template does not know are passed over without an error.
    if (t == nullptr) continue;
    if (t->GetType() != NODE_LEAF) {
      const int rc = AppendNodeFields(root, child, fieldPart, dataPart, t, count, skipGroupClearing);
      if (rc != 0) {
        current->AbortIterator(&position);
        return rc;
      }
      continue;
    }
    const KorvAttributeDef* def = DefinitionOf(t);
    if (def == nullptr || !def->HasFieldNumber() || child->GetType() != NODE_LEAF) continue;
    // A top-level key is already part of the command line, so it is not repeated as a field.
    if (current == root && def->Has(KorvAttributeDef::kKey)) continue;
    std::string value = child->GetValue("");
    // An empty value the switch would not accept is left out, and the rest of the change still
    // goes through.
    if (value.empty() && def->Has(KorvAttributeDef::kCantBeEmpty)) continue;
    const std::string path = child->GetFullName(root);
    const uint32_t id = def->FieldIdFromPathChain(path, false);
    if (id == 0) {
      current->AbortIterator(&position);
      return -1;
    }
    // A delete-as-empty run sends values as empty. With TestByDisplay set, only paths fitting the
    // test pattern are blanked and the others keep their value. Values already empty are sent but
    // not counted as blanked.
    if (operation_.delete_as_empty_run && !value.empty() &&
        (settings_.TestByDisplay.empty() || MatchNamePattern(path.c_str(), test_path_pattern_.c_str(), true))) {
      value.clear();
      ++operation_.blanked_fields;
    }
    if (!AppendField(count, fieldPart, dataPart, id, value, path)) {
      current->AbortIterator(&position);
      operation_.refused_path = path;
      return -3;
    }
  }
  return 0;
}

// Adds one id and its value at the same position of both parts. The switch pairs them by position,
// so neither may be appended without the other; a refused value therefore leaves both parts and
// the count untouched.
bool KorvObjectHandler::AppendField(int& count, std::string& fieldPart, std::string& dataPart, uint32_t fieldId,
                                    const std::string& value, const std::string& path) {
  if (BreaksCommand(value)) return false;
  const auto& groupEnds = settings_.SyncEntryNumberingGroupEnd;
  // The last digit of the path picks the group: 1 to 9 index SyncEntryNumberingGroupEnd from its
  // first element, and a digit beyond its size leaves the id alone.
  if (settings_.SyncEntryNumberingChgLDAP && !path.empty() && path.back() >= '1' && path.back() <= '9' &&
      static_cast<size_t>(path.back() - '0') <= groupEnds.size()) {
    static const char kTag[] = "korvEntryID:\"";
    const size_t at = path.find(kTag);
    if (at != std::string::npos) {
      const size_t begin = at + sizeof kTag - 1;
      const size_t end = path.find('"', begin);
      if (end != std::string::npos && end > begin) {
        // The instance becomes the entry number less the group's configured end. A path with entry
        // ID "30" ending in 2, where the second group end is "24", gives 6, so the id ends in
        // ff06.
        const long entry = std::strtol(path.substr(begin, end - begin).c_str(), nullptr, 10);
        const long groupEnd = std::strtol(groupEnds[static_cast<size_t>(path.back() - '1')].c_str(), nullptr, 10);
        // The switch numbers a group's entries from its own start.
        fieldId = (fieldId & 0xffff0000u) | 0xff00u | (static_cast<uint32_t>(entry - groupEnd) & 0xffu);
      }
    }
  }
  // Each line holds five fields. The sixth field, with count at 5, opens a second "f" line and a
  // second "d" line.
  const bool newLine = count % 5 == 0;
  fieldPart += (newLine ? "\rf" : "\t") + Hex8(fieldId);
  dataPart += (newLine ? "\rd" : "\t") + value;
  ++count;
  return true;
}

// Finds the template node for a data node. An exact relative name wins wherever it stands;
// otherwise the first template node of the same name whose pattern fits is used, or null.
CNode* KorvObjectHandler::FindAttributeDef(CNode* child, CNode* templateLevel) {
  const CNode* parent = child->GetParent();
  // Array elements with a non-zero index share one description in the template, held under the
  // relative name "1".
  const bool element = parent != nullptr && parent->GetType() == NODE_ARRAY && child->GetIndex() != 0;
  const std::string name = element ? std::string("1") : child->GetRelativeName();
  NodePosition position = 0;
  CNode* matched = nullptr;
  for (CNode* t = templateLevel->Get1stChildPtr(&position); t != nullptr; t = templateLevel->GetNextChildPtr(&position)) {
    if (nim::text::IEquals(t->GetRelativeName(), name)) {
      templateLevel->AbortIterator(&position);
      return t;
    }
    if (matched == nullptr && nim::text::IEquals(t->GetName(), child->GetName()) &&
        MatchNamePattern(child->GetRelativeName().c_str(), t->GetRelativeName().c_str(), false))
      matched = t;
  }
  return matched;
}

// Compares without regard to case or blanks, and both texts must end together. "%d" in the pattern
// stands for a number with an optional minus sign.
bool KorvObjectHandler::MatchNamePattern(const char* name, const char* pattern, bool allowIndex) {
  if (name == nullptr || pattern == nullptr) return false;
  auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  auto skipBlanks = [](const char*& p) {
    while (*p == ' ') ++p;
  };
  bool afterBracket = false;
  for (;;) {
    skipBlanks(name);
    skipBlanks(pattern);
    if (*pattern == '\0') return *name == '\0';
    if (pattern[0] == '%' && pattern[1] == 'd') {
      pattern += 2;
      skipBlanks(name);
      if (*name == '-') ++name;
      if (!digit(*name)) return false;
      while (digit(*name)) ++name;
      afterBracket = false;
      continue;
    }
    // With allowIndex a 1 right behind a bracket stands for whatever index the name has: pattern
    // "a[1].b" fits the name "a[12].b".
    if (allowIndex && afterBracket && *pattern == '1') {
      ++pattern;
      if (*name == '-') ++name;
      while (digit(*name)) ++name;
      afterBracket = false;
      continue;
    }
    if (*name == '\0' || std::tolower(static_cast<unsigned char>(*name)) != std::tolower(static_cast<unsigned char>(*pattern)))
      return false;
    afterBracket = *pattern == '[';
    ++name;
    ++pattern;
  }
}

std::string KorvObjectHandler::GetAttributeDefault(const std::string& path) {
  int status = nim::protocol::kNodeStatusOk;
  const KorvAttributeDef* def = DefinitionOf(template_->GetChildPtr(path.c_str(), &status));
  if (def == nullptr) return std::string();
  const std::string& value = def->Default();
  // A leading percent sign marks a variable that is resolved at the moment of use; other defaults
  // are taken literally.
  if (!value.empty() && value[0] == '%') return ResolveVariable(value);
  return value;
}

std::string KorvObjectHandler::BuildTestFieldList() {
  const std::string path = settings_.TestByDisplay.empty() ? GetKeyName(1) : test_instance_path_;
  if (path.empty()) return std::string();
  int status = nim::protocol::kNodeStatusOk;
  const KorvAttributeDef* def = DefinitionOf(template_->GetChildPtr(path.c_str(), &status));
  if (def == nullptr) return std::string();
  const uint32_t id = def->FieldIdFromPathChain(path, false);
  // An id up to 0xffff has no field number, so no field line is written and the display covers the
  // whole object.
  return id > 0xffffu ? "\rf" + Hex8(id) : std::string();
}

// Only the first line of the command is shown, so the values in its data lines do not reach this
// trace. Two dots mean that more lines follow; question marks mean that no line end was found.
std::string KorvObjectHandler::LogCommand(const std::string& command) {
  const size_t end = command.find('\r');
  std::string shown;
  if (end == std::string::npos) {
    shown = command + "???";
  } else {
    shown = command.substr(0, end);
    if (command.compare(end, std::string::npos, "\rt\r") != 0) shown += "..";
  }
  Report(msg::MSG_TRACE, messages::IDS_WILL_SEND, shown.c_str());
  return shown;
}

void KorvObjectHandler::SetReplicate(CNode* node) {
  node->SetValue("Replicate", "true");
  // A modify loses its operation type only where BuildCommand sends adds as changes and
  // SingleObject is off, and then only under one of the three test or delete settings below.
  if (node->GetOpType() == NODE_OP_MODIFY && settings_.ZEPLaddAsChange && !settings_.SingleObject &&
      (!settings_.TestAsDisplay || !test_instance_path_.empty() || settings_.DeleteAsEmpty))
    node->SetOpType(0);
}

// Has to come after the result is stored in the iteration: the waiting thread may read it as soon
// as the event is set.
void KorvObjectHandler::FinishReply(bool& done) {
  done = true;
  if (auto event = ReplyCompleteEvent()) event->Set();
}

// Answers how many bytes were taken; the session keeps the rest and offers it again with more
// text. The lock is held during the whole delivery and is not recursive, so code called from here
// uses the slots directly: calling CurrentIteration or CurrentMode would deadlock.
size_t KorvObjectHandler::OnReply(const char* text, size_t length, bool& done) {
  std::lock_guard<std::mutex> lock(IterationLock());
  DSDriverIterator* iteration = IterationSlot();
  if (iteration == nullptr || !reply_.busy) return 0;
  // Nothing the reply holds may reach the session's receive thread: a
  // failure fails the command and frees the session.
  std::string failure;
  try {
    return DeliverReply(text, length, done);
  } catch (const DSProtocolException& e) {
    failure = e.Remarks();
  } catch (const std::exception& e) {
    failure = std::string("Error reading the reply for object type ") + GetName(0) + ": " + e.what();
  } catch (...) {
    failure = "Error reading the reply for object type " + GetName(0);
  }
  iteration->SetResult(nim::dsdriver::kStatusFailed, failure);
  FinishReply(done);
  return length;
}

size_t KorvObjectHandler::DeliverReply(const char* text, size_t length, bool& done) {
  DSDriverIterator* iteration = IterationSlot();
  // A null text is the session's sign that the connection is gone; the waiting thread is released
  // with an error, not left to wait.
  if (text == nullptr) {
    iteration->SetResult(nim::dsdriver::kStatusSessionError, "Connection lost");
    FinishReply(done);
    return length;
  }
  const int mode = ModeSlot();
  if (mode == kModeHistory) return ReadHistory(text, length, done, iteration);
  if (mode == kModeList) {
    size_t pos = 0;
    bool ended = false;
    // One call may bring several records. Each complete one is parsed, and an unfinished tail is
    // left with the session by answering only the bytes before it.
    while (!ended) {
      const char* rest = text + pos;
      const size_t left = length - pos;
      bool last = false;
      const size_t record = RecordEnd(rest, left, &last);
      if (record == std::string::npos) break;
      // The parser sees one record only, so a later record cut short can
      // never be read as a finished one.
      const long rc = ParseReply(rest, record, nullptr, reply_.field_ids, &reply_.field_count, 0);
      // A failed parse or an error status ends the listing at once, even when further records
      // follow in this text.
      if (rc < 0) FailParse(iteration);
      if (rc < 0 || iteration->GetStatus() != nim::dsdriver::kStatusDone || last) {
        ended = true;
        pos = rc < 0 || iteration->GetStatus() != nim::dsdriver::kStatusDone ? length : pos + record;
        break;
      }
      // Lines behind an unknown letter end the record; the rest of it is
      // skipped.
      pos += record;
    }
    // Without a final "t" the listing goes on: the event is not set and the iteration stays open.
    if (!ended) return pos;
    const int status = iteration->GetStatus();
    if (status == nim::dsdriver::kStatusNotFound) {
      // Refused with "not assigned": the caller decides (a per-id display
      // goes on with the next id, a listing fails).
    } else if (status != nim::dsdriver::kStatusDone) {
      Report(msg::MSG_ERROR, "The listing of " + GetName(0) + " failed after " + std::to_string(listing_.objects_read) +
                                 " objects: " + iteration->GetMessage() + "\n");
    } else if (listing_.objects_read > 0) {
      Report(msg::MSG_INFO, messages::IDS_LIST_READ, listing_.objects_read, GetName(0).c_str());
    } else if (status == nim::dsdriver::kStatusDone) {
      // Only a listing the switch answered without error is empty; an
      // error line (even "not assigned") refuses it and stays a failure.
      Report(msg::MSG_INFO, messages::IDS_NO_OBJECTS, GetName(0).c_str());
      if (!settings_.TurnOffSyncNoObjEmptyLDAP) {
        listing_.list_was_empty = true;
        iteration->SetResult(nim::dsdriver::kStatusDone, std::string());
        // An empty listing is passed on as one node whose key is -1, so the receiver can tell "no
        // objects" from "nothing delivered".
        auto marker = std::make_unique<CNodeList>(nullptr, GetName(0), this, 0);
        marker->SetValue(GetKeyName(1), "-1");
        iteration->AddNode(marker.release());
      }
    }
    FinishReply(done);
    return length;
  }
  const size_t terminator = TerminatorEnd(text, length);
  if (terminator == std::string::npos) {
    // A reply read whole (a display, or a family's listing, which may run
    // to megabytes) is left with the session while it is short; a long one
    // is taken in complete lines as it comes, so that the session's cap is
    // kept for text nobody takes.
    if (reply_.held.empty() && length < kHoldReplyFrom) return 0;
    // Taking only whole lines means that the next text begins at a line start, where TerminatorEnd
    // recognises a bare "t" line. A terminator cut in two thus stays with the session until it is
    // complete.
    size_t taken = length;
    while (taken > 0 && text[taken - 1] != '\n') --taken;
    if (taken == 0) return 0;
    if (reply_.held.size() + taken > kMaxHeldReply) {
      reply_.held.clear();
      iteration->SetResult(nim::dsdriver::kStatusFailed, "The switch's reply for object type " + GetName(0) +
                                                             " exceeds " + std::to_string(kMaxHeldReply) + " bytes.");
      FinishReply(done);
      return length;
    }
    reply_.held.append(text, taken);
    return taken;
  }
  // The reply as a whole: what was taken before and the rest up to its end.
  std::string whole;
  if (!reply_.held.empty()) {
    // The swap empties the held text, so the following reply starts afresh.
    whole.swap(reply_.held);
    whole.append(text, terminator);
    // The last argument counts only the bytes of this call's text; the size of the whole would
    // include lines already taken earlier.
    return DeliverWholeReply(whole.data(), whole.size(), done, iteration, mode, terminator);
  }
  return DeliverWholeReply(text, terminator, done, iteration, mode, terminator);
}

// Handles a finished reply by the first route that applies: a collected listing, a family's own
// format, a list read as one object, or an ordinary parse. Each route signals completion and
// answers the consumed count unchanged.
size_t KorvObjectHandler::DeliverWholeReply(const char* text, size_t end, bool& done, DSDriverIterator* iteration,
                                            int mode, size_t consumed) {
  if (mode == kModeCollect) {
    // A listing the switch refused carries its error line: the reason goes
    // into the iteration, and no entry is taken from it.
    for (size_t at = 0; at < end;) {
      size_t lineEnd = at;
      while (lineEnd < end && text[lineEnd] != '\n') ++lineEnd;
      size_t textEnd = lineEnd;
      while (textEnd > at && text[textEnd - 1] == '\r') --textEnd;
      if (textEnd > at && text[at] == 'e') {
        ErrorLine(text, end, at, textEnd, iteration);
        // "Not found" does not refuse the listing: the scan stops and the text is stored like any
        // other. Another error ends the delivery before anything is stored.
        if (iteration == nullptr || iteration->GetStatus() != nim::dsdriver::kStatusNotFound) {
          FinishReply(done);
          return consumed;
        }
        break;
      }
      at = lineEnd + 1;
    }
    // The listing of a family's entries, read key by key afterwards.
    std::lock_guard<std::recursive_mutex> lock(RunStateLock());
    // OnReply already holds the iteration lock here, so the order is iteration first, run state
    // second. Code holding the run state lock must not wait for the iteration lock.
    family_.entries.listing.assign(text, end);
    family_.entries.has_listing = true;
    RoutingTableKind kind = RoutingTableKind::kAnalysis;
    const std::string type = GetName(0);
    // "Digit" takes precedence over "Analysis" in the type name. Types with neither word fill only
    // the family's own listing.
    if (type.find("Digit") != std::string::npos) kind = RoutingTableKind::kDigit;
    if (type.find("Analysis") != std::string::npos || type.find("Digit") != std::string::npos) {
      RoutingTable(kind).listing = family_.entries.listing;
      RoutingTable(kind).has_listing = true;
    }
    FinishReply(done);
    return consumed;
  }
  if (DeliverFamilyReply(text, end, iteration, mode)) {
    FinishReply(done);
    return consumed;
  }
  const bool displayed = reply_.sent_command.rfind("cdisplay ", 0) == 0;
  if (settings_.ConfigAllFormat && reply_.sent_command.rfind("clist ", 0) == 0 &&
      (mode == kModeDisplay || mode == kModeChange)) {
    ReadEntriesAsOneObject(text, end, iteration);
    FinishReply(done);
    return consumed;
  }
  // Displays in these formats are numbered as entry 1; otherwise 0 is passed.
  const int entryNumber = displayed && (settings_.AarArsFormat || !settings_.EntryClassName.empty()) ? 1 : 0;
  CNode* node = nullptr;
  const long rc = ParseReply(text, end, &node, reply_.field_ids, nullptr, entryNumber);
  // Ownership is taken before the result is looked at, so a node built by a failed parse, or
  // dropped below, is freed.
  std::unique_ptr<CNode> owned(node);
  if (rc < 0) FailParse(iteration);
  // The displays of some families answer with a neighbour when the object
  // asked for is gone: only a reply of the key asked for is delivered.
  int checkKind = -1;
  if (reply_.sent_command.rfind("cdisplay auth", 0) == 0) {
    checkKind = 0;
  } else if (reply_.sent_command.rfind("cdisplay off-pbx-telephone station-mapping", 0) == 0) {
    checkKind = 5;
  } else if (settings_.QuerySpecial && reply_.sent_command.rfind("cdisplay ", 0) == 0) {
    checkKind = settings_.QuerySpecialType;
  }
  if (owned && checkKind >= 0) {
    std::lock_guard<std::recursive_mutex> lock(RunStateLock());
    // Dropping the node leaves the status at "done". A read that otherwise succeeded then finds no
    // node, and Execute reports the object as deleted.
    if (IsReplyForKey(std::string(text, end), checkKind) == 0) owned.reset();
  }
  if (rc > 0 && iteration->GetStatus() == nim::dsdriver::kStatusDone && (mode == kModeDisplay || mode == kModeChange) &&
      owned) {
    iteration->AddNode(owned.release());
  }
  FinishReply(done);
  return consumed;
}

// The parser's own reason is preferred; the general text is used only when it left none.
void KorvObjectHandler::FailParse(DSDriverIterator* iteration) {
  iteration->SetResult(nim::dsdriver::kStatusFailed, reply_.parse_failure.empty()
                                                         ? "Invalid reply from the switch for object type " + GetName(0)
                                                         : reply_.parse_failure);
}

void KorvObjectHandler::ReadEntriesAsOneObject(const char* text, size_t length, DSDriverIterator* iteration) {
  // Every record of the reply is one entry of the object, numbered in the
  // order the switch lists them.
  const size_t first = iteration->NodeCount();
  // The node count taken before the loop marks where this reply's nodes begin; older nodes in the
  // iteration are not touched by the merge.
  int count = 0;
  size_t at = 0;
  for (int entry = 1; at < length; ++entry) {
    const long rc = ParseRecord(text + at, length - at, nullptr, reply_.field_ids, &count, entry);
    if (rc < 0) {
      FailParse(iteration);
      break;
    }
    if (rc == 0 || iteration->GetStatus() != nim::dsdriver::kStatusDone) break;
    // A positive result is the number of bytes the record took, so it leads straight to the next
    // one. Zero ends the reply.
    at += static_cast<size_t>(rc);
  }
  // With one new node or none there is nothing to merge.
  if (iteration->NodeCount() <= first + 1) return;
  // Taking a node out moves the next one to the same index, so the loop below keeps asking for
  // that index until nothing is left. All leaves end up in the first node.
  std::unique_ptr<CNode> object(iteration->TakeNode(static_cast<int>(first), true));
  for (CNode* part = iteration->TakeNode(static_cast<int>(first), true); part != nullptr;
       part = iteration->TakeNode(static_cast<int>(first), true)) {
    std::unique_ptr<CNode> owned(part);
    CopyLeaves(owned.get(), owned.get(), object.get());
  }
  iteration->AddNode(object.release());
}

// The root stays fixed during the descent, so each leaf is written under its full path and not
// just its own name.
void KorvObjectHandler::CopyLeaves(CNode* root, CNode* from, CNode* to) {
  NodePosition position = 0;
  for (CNode* child = from->Get1stChildPtr(&position); child != nullptr; child = from->GetNextChildPtr(&position)) {
    if (child->GetType() == NODE_LEAF) {
      to->SetValue(child->GetFullName(root).c_str(), child->GetValue("").c_str());
    } else {
      CopyLeaves(root, child, to);
    }
  }
}

// Call it before a history listing. The ids form a multiset because two equal changes in one
// minute have equal ids and are counted separately.
void KorvObjectHandler::PrepareHistoryReading(std::multiset<std::string> seen) {
  std::lock_guard<std::mutex> lock(IterationLock());
  reply_.history_reached = false;
  reply_.history_seen = std::move(seen);
}

bool KorvObjectHandler::HistoryReachedReference() {
  std::lock_guard<std::mutex> lock(IterationLock());
  return reply_.history_reached;
}

size_t KorvObjectHandler::ReadHistory(const char* text, size_t length, bool& done, DSDriverIterator* iteration) {
  bool ended = false;
  const size_t at = WalkHistoryLines(
      text, length,
      [&](const std::string& line) {
        // After the end mark, lines are still walked but ignored, so that the reply is consumed up
        // to its terminator.
        if (reply_.history_ended || line.empty()) return;
        if (line[0] == 'e') {
          RefuseHistory(line.data(), line.size(), iteration);
        } else if (line[0] == 'd') {
          TakeHistoryRecord(line, iteration);
        }
      },
      &ended);
  if (!ended) return at;
  // Only a run without a record collector fails here. With a collector the caller can ask
  // HistoryReachedReference and decide for itself.
  if (iteration->GetStatus() == nim::dsdriver::kStatusDone && !reply_.history_reached &&
      reply_.history_records == nullptr) {
    // A synchronisation from the reference would report the types complete
    // while the switch may have forgotten some of their changes: the types
    // stay for a full synchronisation.
    iteration->SetResult(nim::dsdriver::kStatusFailed,
                         "The switch's history no longer reaches back to " + reply_.history_reference +
                             ": changes made since then may be lost; a full synchronisation of the types brings "
                             "them.");
    Report(msg::MSG_WARNING, iteration->GetMessage() + "\n");
    if (Owner() != nullptr) {
      auto held = std::make_unique<CContext>();
      held->Set("_unsyncedSince", reply_.history_reference);
      held->Set("_unsyncedTypes", GetName(0));
      Owner()->Notify(nim::protocol::MT_HELD_CHANGES, nullptr, held.release());
    }
  }
  FinishReply(done);
  return at;
}

void KorvObjectHandler::RefuseHistory(const char* text, size_t length, DSDriverIterator* iteration) {
  ErrorLine(text, length, 0, length, iteration);
  // Even "not assigned" refuses the listing: an empty history is no answer.
  std::string reason = iteration->GetMessage();
  if (reason.empty()) reason = std::string(text, length);
  iteration->SetResult(nim::dsdriver::kStatusFailed, "The switch refused its history listing: " + reason);
  // Records after the error line are no listing either.
  reply_.history_ended = true;
  // Records gathered before the error line are dropped too, so that a refused listing does not
  // look like a short one.
  if (reply_.history_records != nullptr) reply_.history_records->clear();
}

// Sorts one history line into one of three outcomes: ignored, added to the collector, or turned
// into a node naming the changed object.
void KorvObjectHandler::TakeHistoryRecord(const std::string& line, DSDriverIterator* iteration) {
  KorvHistoryRecord record(dynamic_cast<KorvDriver*>(Owner()));
  const int parsed = record.Parse(line);
  // Entries without a change (the stream's date-only lines) say nothing
  // about the time; damaged ones are passed over with a warning.
  if (parsed == 1) return;
  if (parsed < 0 || record.date.empty() || record.time.empty() || !record.HasPlainDateAndTime()) {
    Report(msg::MSG_WARNING, "Skipped a malformed history record: " + line + "\n");
    return;
  }
  // The history comes newest first: the first entry earlier than the
  // reference ends what this listing takes. Its stamps have whole minutes,
  // so the reference minute itself is read again: a change made in it after
  // the reference was taken would otherwise be lost.
  const std::string stamp = BuildTimestamp(record.date, record.time, notification_.clock, &reply_.history_memory);
  // Stamps are compared as text, so both must have the same sortable form. With reference 10:05, a
  // record of 10:07 is taken, one of 10:05 marks the reference as reached and is still read, and
  // one of 10:04 ends the listing.
  if (stamp <= reply_.history_reference) reply_.history_reached = true;
  if (stamp < reply_.history_reference) {
    reply_.history_ended = true;
    return;
  }
  KorvObjectHandler* handler = record.handler;
  if (handler != nullptr && !reply_.history_seen.empty()) {
    // Each entry stands for one record; which of two equal records is left
    // out does not matter, as the listing only names the objects, which
    // are read in full afterwards.
    auto seen = reply_.history_seen.find(stamp + "|" + HistoryChangeId(handler->GetName(0), record));
    if (seen != reply_.history_seen.end()) {
      // Erasing the match lets each known id cancel one record only; a second equal record passes
      // as a new change.
      reply_.history_seen.erase(seen);
      return;
    }
  }
  // In collecting mode no nodes are made. Without a type filter every record is kept, even one
  // without a handler; with a filter only records of the named types are.
  if (reply_.history_records != nullptr) {
    if (reply_.history_types == nullptr ||
        (handler != nullptr && reply_.history_types->count(handler->GetName(0)) != 0))
      reply_.history_records->push_back(record);
    return;
  }
  if (handler == nullptr || Owner() == nullptr || !Owner()->HasObjectType(handler->GetName(0).c_str())) return;
  auto node = std::make_unique<CNodeList>(nullptr, handler->GetName(0), handler, 0);
  // A record whose key cannot be set names no object and is dropped.
  if (!handler->SetKeyFromRecord(node.get(), record)) return;
  // Records arrive newest first, so inserting at the front leaves the nodes in the order in which
  // the changes were made.
  iteration->InsertNodeFront(node.release());
}

}  // namespace nim::pbx

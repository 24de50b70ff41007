/*
 * Builds the definition of one switch object type from its configuration section and keeps the
 * locks, events and iteration slot that the driver's handlers share. The constructor reads the
 * settings, creates an empty template tree and then loads the numbered entries into it. A new path
 * gets a tree node that points at its definition, while the field-number map or the list of
 * definitions without a number owns that definition. A wrong entry throws out of the constructor
 * before the handler is counted as live. Later lookups lead from a field id through the map to a
 * definition and its attribute path.
 */
#include "driver/korv_object_handler.h"

#include <algorithm>
#include <cstdarg>

#include "driver/korv_messages.h"
#include "framework/ds_driver_iterator.h"
#include "protocol/messenger.h"
#include "protocol/win_config.h"
#include "text/ascii_case.h"

using nim::protocol::CContext;
using nim::protocol::CNode;
using nim::protocol::CNodeList;
using nim::protocol::CWinConfigEx;
using nim::protocol::ConvertMessage;
using nim::protocol::DSE_INTERNAL;
using nim::protocol::DSProtocolException;
using nim::protocol::DSProtocolStatus;
using nim::protocol::kNodeStatusOk;
namespace msg = nim::protocol::msg;

namespace nim::pbx {
namespace {

using nim::thread::Event;

constexpr size_t kEntryChars = 300;
// Group ends are numbered keys; a cap beyond any real type's groups would
// only make the driver read keys that cannot exist.
constexpr int kMaxGroupEnds = 1024;

// The state every handler of the driver shares: the locks in the order
// korv_object_handler.h states (switch_read, iteration_lock, run_state,
// lock); `lock` guards the count and the event pointers.
struct ModuleState {
  std::mutex lock;
  // Counts the handlers whose construction finished; the step back to zero drops both events.
  int handlers = 0;
  // Both events are null while no handler lives, and the next handler built creates new ones.
  std::shared_ptr<Event> reply_complete;
  std::shared_ptr<Event> no_own_change_pending;
  std::recursive_mutex switch_read;
  std::recursive_mutex run_state;
  // Guards the registered iteration and its mode; the reply sink holds it
  // while it writes into the iteration, so ending an iteration waits for a
  // reply being read and a late reply finds none.
  std::mutex iteration_lock;
  nim::dsdriver::DSDriverIterator* iteration = nullptr;
  // Holds an IterationMode value as a plain int; 0 is kModeNone.
  int mode = 0;
};

// The state is a local static, so it is made on first use, even when several threads arrive at
// once, and outlives each single handler.
ModuleState& Module() {
  static ModuleState state;
  return state;
}

// A path without a point names an attribute directly in the object; one with a point lies inside a
// group.
bool HasPoint(const std::string& path) { return path.find('.') != std::string::npos; }

// Array elements are described once, by their first instance: the first
// two placeholders (those behind "[" unless `anywhere`) become "1 ".
std::string FirstInstancePath(const std::string& path, bool anywhere) {
  std::string out = path;
  size_t at = 0;
  // A placeholder that is found but left alone still uses up one of the two turns.
  for (int found = 0; found < 2; ++found) {
    at = out.find("%d", at);
    if (at == std::string::npos) break;
    // Blanks between the bracket and the placeholder are skipped, so "[ %d" counts as standing
    // behind "[" too.
    size_t before = at;
    while (before > 0 && (out[before - 1] == ' ' || out[before - 1] == '\t')) --before;
    if (anywhere || (before > 0 && out[before - 1] == '[')) out.replace(at, 2, "1 ");
    // "1 " is as long as "%d", so the same step passes the placeholder whether it was replaced or
    // not: "A[%d].B" becomes "A[1 ].B".
    at += 2;
  }
  return out;
}

}  // namespace

// Answers a counted reference taken under the module lock, so the event outlives the last handler
// for as long as the caller waits on it. The result is null when no handler lives.
std::shared_ptr<Event> KorvObjectHandler::ReplyCompleteEvent() {
  std::lock_guard<std::mutex> lock(Module().lock);
  return Module().reply_complete;
}

std::shared_ptr<Event> KorvObjectHandler::NoOwnChangePendingEvent() {
  std::lock_guard<std::mutex> lock(Module().lock);
  return Module().no_own_change_pending;
}

std::recursive_mutex& KorvObjectHandler::SwitchReadLock() { return Module().switch_read; }
std::recursive_mutex& KorvObjectHandler::RunStateLock() { return Module().run_state; }

std::mutex& KorvObjectHandler::IterationLock() { return Module().iteration_lock; }

// Gives out the slot itself and takes no lock; the caller must hold IterationLock for as long as
// it reads or writes through the reference. The same holds for ModeSlot.
nim::dsdriver::DSDriverIterator*& KorvObjectHandler::IterationSlot() { return Module().iteration; }

int& KorvObjectHandler::ModeSlot() { return Module().mode; }

int KorvObjectHandler::LiveHandlers() {
  std::lock_guard<std::mutex> lock(Module().lock);
  return Module().handlers;
}

std::string KorvObjectHandler::NormaliseListCommand(const std::string& value) {
  if (value.empty()) return value;
  // A leading "c" counts as the prefix unless "h" follows, because then it is the start of a word
  // such as "change". So "list x" becomes "clist x" and "change x" becomes "cchange x", each with
  // the ending added, while "clist x" gains only the ending.
  const bool prefixed = value[0] == 'c' && (value.size() < 2 || value[1] != 'h');
  if (value.find("\rt\r") == std::string::npos) return prefixed ? value + "\rt\r" : "c" + value + "\rt\r";
  return prefixed ? value : "c" + value;
}

// Looks for the marker "xx" behind a quote first and behind a bracket only if there is none.
// A."xx".B gives the pattern A."%d".B and the instance A."1".B; A[xx].B gives A[1 ].B for both.
// Without a marker both outputs equal the input.
void KorvObjectHandler::RewriteTestPath(const std::string& value, std::string* pattern, std::string* instance) {
  size_t at = value.find("\"xx");
  bool bracket = false;
  if (at == std::string::npos) {
    at = value.find("[xx");
    bracket = at != std::string::npos;
  }
  if (at == std::string::npos) {
    *pattern = value;
    *instance = value;
    return;
  }
  *pattern = value;
  pattern->replace(at + 1, 2, "%d");
  *instance = *pattern;
  instance->replace(at + 1, 2, "1");
  // Array elements are addressed as "[1 ]", the form the entries use.
  if (bracket) {
    // The "%d" put in above is two characters long, just like "xx", so the same position and
    // length still fit.
    pattern->replace(at + 1, 2, "1 ");
    *instance = *pattern;
  }
}

KorvObjectHandler::KorvObjectHandler(nim::dsdriver::DSDriverBase* owner, CWinConfigEx* config,
                                     const std::string& section)
    : DSObjectHandler(owner, config, section), type_name_(section) {
  // Must come before the entries are loaded, since a refused entry takes its message text from
  // this table.
  messages::RegisterDriverTexts();
  // Must run before LoadEntries: an entry can switch DeleteAsEmpty on, and reading the settings
  // afterwards would overwrite that.
  if (config != nullptr) ReadSettings(config, section);
  template_ = std::make_unique<CNodeList>(nullptr, type_name_, this, 0);
  // A virtual call made during construction reaches this class's LoadEntries, not an override in a
  // derived class.
  if (config != nullptr) LoadEntries(config, section);
  {
    std::lock_guard<std::mutex> lock(Module().lock);
    if (!Module().reply_complete) Module().reply_complete = std::make_shared<Event>(Event::Reset::kAuto, false);
    if (!Module().no_own_change_pending)
      Module().no_own_change_pending = std::make_shared<Event>(Event::Reset::kManual, true);
    // Counted last, because a constructor that throws gets no destructor call and nothing would
    // take the count back.
    ++Module().handlers;
  }
  counted_ = true;
}

KorvObjectHandler::~KorvObjectHandler() {
  // The nodes hold raw pointers to definitions owned by fields_ and no_field_. Those members are
  // declared after template_ and would be destroyed before it, so the tree is released here first.
  template_.reset();
  if (counted_) {
    std::lock_guard<std::mutex> lock(Module().lock);
    // Only the last handler closes the events: another may be waiting on
    // them, and a waiter holds its own reference meanwhile.
    if (--Module().handlers == 0) {
      Module().reply_complete.reset();
      Module().no_own_change_pending.reset();
    }
  }
}

void KorvObjectHandler::ReadSettings(CWinConfigEx* config, const std::string& sectionName) {
  const char* section = sectionName.c_str();
  KorvTypeSettings& s = settings_;
  auto text = [&](const char* key, std::string& out) { out = config->GetString(section, key, ""); };
  auto integer = [&](const char* key, int& out) { out = config->GetInt(section, key, 0); };
  // Only the word "true", in any letter case, switches a flag on; a missing key, "1" or "yes"
  // leaves it off.
  auto flag = [&](const char* key, bool& out) {
    out = nim::text::IEquals(config->GetString(section, key, ""), "true");
  };
  // Joins numbered keys, counted from 0, with commas up to the first empty one: FIDList0 "1,2" and
  // FIDList1 "3" give "1,2,3". A gap in the numbering hides the keys behind it.
  auto joined = [&](const char* keyFormat, std::string& out) {
    out.clear();
    for (int n = 0;; ++n) {
      const std::string value = config->GetString(section, n, keyFormat, "");
      if (value.empty()) break;
      if (!out.empty()) out += ",";
      out += value;
    }
  };
  // Numbers and ends like the joined form, but keeps each value as its own element and appends
  // without clearing the vector.
  auto listed = [&](const char* keyFormat, std::vector<std::string>& out) {
    for (int n = 0;; ++n) {
      std::string value = config->GetString(section, n, keyFormat, "");
      if (value.empty()) break;
      out.push_back(std::move(value));
    }
  };

  integer("MaxStaticID", s.MaxStaticID);
  integer("MinStaticID", s.MinStaticID);
  text("Keys", s.Keys);
  text("ZEPLName", s.ZEPLName);
  text("ZEPLName1", s.ZEPLName1);
  text("ZEPLName2", s.ZEPLName2);
  text("ZEPLName3", s.ZEPLName3);
  text("ZEPLName4", s.ZEPLName4);
  text("TestByDisplay", s.TestByDisplay);
  RewriteTestPath(s.TestByDisplay, &test_path_pattern_, &test_instance_path_);
  flag("SingleObject", s.SingleObject);
  flag("SingleObjectASpecial", s.SingleObjectASpecial);
  flag("ListAsDisplay", s.ListAsDisplay);
  // A single object is tested by displaying it, whatever TestAsDisplay says in the section.
  // UseCount1InTest is read only when the test is not a display; otherwise it keeps its initial
  // value.
  if (s.SingleObject) {
    s.TestAsDisplay = true;
  } else {
    flag("TestAsDisplay", s.TestAsDisplay);
    if (!s.TestAsDisplay) flag("UseCount1InTest", s.UseCount1InTest);
  }
  text("ListCommand", s.ListCommand);
  list_command_ = NormaliseListCommand(s.ListCommand);
  // Comes from the section "_connection_" rather than the type's own, so types read from one
  // configuration get the same value.
  s.WriteSyncList = nim::text::IEquals(config->GetString("_connection_", "WriteSyncList", ""), "true");
  flag("AarArsFormat", s.AarArsFormat);
  flag("GetListGetKeyFirst", s.GetListGetKeyFirst);
  flag("DelayToClient", s.DelayToClient);
  joined("FIDList%d", s.FIDList);
  joined("FieldList%d", s.FieldList);
  text("LastFID", s.LastFID);
  text("LastFID2", s.LastFID2);
  text("LastFIDlist", s.LastFIDlist);
  integer("NumberFields", s.NumberFields);
  integer("NumberFieldsInList", s.NumberFieldsInList);
  integer("NumberFieldsNotInTable", s.NumberFieldsNotInTable);
  text("FieldValueToIgnore", s.FieldValueToIgnore);
  text("FieldValueToIgnore1", s.FieldValueToIgnore1);
  text("EntryClassName", s.EntryClassName);
  flag("SwapFIDwithKeyOnDisp", s.SwapFIDwithKeyOnDisp);
  flag("CdrFeacActivated", s.CdrFeacActivated);
  integer("NumberFieldsNotPopOnDisp", s.NumberFieldsNotPopOnDisp);
  text("NameFieldsNotPopOnDisp", s.NameFieldsNotPopOnDisp);
  flag("ListAllOnSwChange", s.ListAllOnSwChange);
  integer("ListAllType", s.ListAllType);
  flag("ListAllDontRemoveAllOnChg", s.ListAllDontRemoveAllOnChg);
  flag("ListAllSelective", s.ListAllSelective);
  flag("QuerySpecial", s.QuerySpecial);
  integer("QuerySpecialType", s.QuerySpecialType);
  integer("QuerySpecialTABcount", s.QuerySpecialTABcount);
  flag("LDAPfindFIDInstance", s.LDAPfindFIDInstance);
  text("LDAPfindFIDInstanceNum", s.LDAPfindFIDInstanceNum);
  text("LDAPfindFIDInstanceListCommand", s.LDAPfindFIDInstanceListCommand);
  flag("DeleteAsEmptySpec", s.DeleteAsEmptySpec);
  flag("DeleteAsEmptyFrmSwitch", s.DeleteAsEmptyFrmSwitch);
  flag("DeleteAsEmptySpecNoSpaceVal", s.DeleteAsEmptySpecNoSpaceVal);
  text("DeleteAsEmptySpecValue", s.DeleteAsEmptySpecValue);
  integer("DeleteAsEmptySpecDstart", s.DeleteAsEmptySpecDstart);
  text("DeleteAsEmptySpecIgnoreFids", s.DeleteAsEmptySpecIgnoreFids);
  flag("DeleteAsEmptyOneField", s.DeleteAsEmptyOneField);
  flag("RetQryFalseOnList", s.RetQryFalseOnList);
  flag("ConfigAllFormat", s.ConfigAllFormat);
  flag("ConfigAllFormatEndEntryUseN", s.ConfigAllFormatEndEntryUseN);
  flag("ConfigAllFormatEndEntryUseFldNum", s.ConfigAllFormatEndEntryUseFldNum);
  flag("RepeatEntry", s.RepeatEntry);
  integer("RepeatEntryQualFldNum", s.RepeatEntryQualFldNum);
  text("RepeatEntryQualFldStr", s.RepeatEntryQualFldStr);
  flag("RepeatFrmLDAPOnAddListAll", s.RepeatFrmLDAPOnAddListAll);
  flag("RepeatIgnoreNumFieldsNotInTable", s.RepeatIgnoreNumFieldsNotInTable);
  listed("AddSwitchSwapFID%d", s.AddSwitchSwapFID);
  listed("DeleteSwitchSwapFID%d", s.DeleteSwitchSwapFID);
  text("DeleteSwitchAttrFormat", s.DeleteSwitchAttrFormat);
  flag("StaticIDsListAll", s.StaticIDsListAll);
  flag("StaticIDsListDispAllentries", s.StaticIDsListDispAllentries);
  integer("StaticIDsListBeginNewEntryFldNum", s.StaticIDsListBeginNewEntryFldNum);
  flag("LocationFormat", s.LocationFormat);
  text("ExtraZEPLCommand", s.ExtraZEPLCommand);
  text("ExtraZEPLCommandAttrName", s.ExtraZEPLCommandAttrName);
  flag("ModSwitchIgnoreKey", s.ModSwitchIgnoreKey);
  flag("ModSwitchListAllStaticIDs", s.ModSwitchListAllStaticIDs);
  flag("ModSwitchNOqualifier", s.ModSwitchNOqualifier);
  flag("ModSwitchGetAllEntries", s.ModSwitchGetAllEntries);
  flag("ModSwitchNeedGetAllEntries", s.ModSwitchNeedGetAllEntries);
  flag("ModSwitch2ndQualifRec", s.ModSwitch2ndQualifRec);
  text("ModSwitchListCommand", s.ModSwitchListCommand);
  text("ModSwitchDispCommand", s.ModSwitchDispCommand);
  text("ModSwitchIgnoreData", s.ModSwitchIgnoreData);
  flag("ModSwitch2ndCompareQual", s.ModSwitch2ndCompareQual);
  flag("ListSelective", s.ListSelective);
  text("ListSelectiveAttrName", s.ListSelectiveAttrName);
  text("ListSelectiveValues", s.ListSelectiveValues);
  text("ListSelectiveDispCmdStrip", s.ListSelectiveDispCmdStrip);
  flag("SyncEntryNumbering", s.SyncEntryNumbering);
  integer("SyncEntryNumberingCap", s.SyncEntryNumberingCap);
  // Here an empty key does not end the loop but is stored as an empty string, so group n stays at
  // index n - 1. A cap of 0 or less stores nothing.
  if (s.SyncEntryNumbering) {
    const int cap = std::min(s.SyncEntryNumberingCap, kMaxGroupEnds);
    for (int n = 1; n <= cap; ++n)
      s.SyncEntryNumberingGroupEnd.push_back(config->GetString(section, n, "SyncEntryNumberingGroupEnd%d", ""));
  }
  flag("SyncEntryNumberingChgLDAP", s.SyncEntryNumberingChgLDAP);
  text("NextFieldName", s.NextFieldName);
  flag("TurnOffSyncNoObjEmptyLDAP", s.TurnOffSyncNoObjEmptyLDAP);
  flag("ListKeyDataOnly", s.ListKeyDataOnly);
  flag("ZEPLaddAsChange", s.ZEPLaddAsChange);
  flag("DeleteAsEmpty", s.DeleteAsEmpty);
}

void KorvObjectHandler::Report(msg::MSG_TYPE level, const std::string& text) {
  // The text is passed as an argument, not as the format, so a percent sign in it is printed as it
  // stands.
  ConvertMessage(level, "%s", text.c_str());
}

void KorvObjectHandler::Report(msg::MSG_TYPE level, int id, ...) {
  // Checked before formatting, so a message at a disabled level costs no text building.
  if (!nim::log::IsEnabled(level)) return;
  va_list args;
  va_start(args, id);
  const std::string text = messages::FormatTextV(id, args);
  va_end(args);
  Report(level, text);
}

int KorvObjectHandler::ReportFailure(nim::dsdriver::DSDriverIterator* iteration, int status, msg::MSG_TYPE level,
                                     const std::string& text) {
  // The iteration may be null; the failure is then only logged. The fixed answer of -1 lets a
  // caller report and return in one statement.
  if (iteration != nullptr) iteration->SetResult(status, text);
  // The log takes one line per message; the iteration's text has no line end.
  Report(level, !text.empty() && text.back() == '\n' ? text : text + "\n");
  return -1;
}

void KorvObjectHandler::Refuse(const std::string& text) {
  Report(msg::MSG_ERROR, text);
  throw DSProtocolException(DSE_INTERNAL,
                            DSProtocolStatus(DSProtocolStatus::CONN_UNKNOWN, DSProtocolStatus::CONN_UNKNOWN, 0),
                            text.c_str());
}

void KorvObjectHandler::LoadEntries(CWinConfigEx* config, const std::string& section) {
  // Ordinary entries go first, so an extra entry that repeats one of their paths is found as a
  // duplicate.
  for (int pass = 0; pass < 2; ++pass) {
    const bool extra = pass == 1;
    const char* key = extra ? "ExtraEntry" : "Entry";
    const std::string format = std::string(key) + "%d";
    int misses = 0;
    // Numbers start at 1 and the pass ends after ten empty ones in a row. Entry1 followed by
    // Entry11 is read, as nine are missing between them; Entry12 after Entry1 is not reached.
    for (int n = 1; misses < 10; ++n) {
      const std::string value = config->GetString(section.c_str(), n, format.c_str(), "");
      if (value.empty()) {
        ++misses;
        continue;
      }
      misses = 0;
      // Longer text is cut to kEntryChars without a message, so the parser sees only the
      // beginning.
      const std::string entry = value.substr(0, kEntryChars);
      auto def = std::make_unique<KorvAttributeDef>();
      if (!def->Parse(entry.c_str())) Refuse(messages::FormatText(messages::IDS_BAD_ENTRY, section.c_str(), n));
      const std::string path = FirstInstancePath(def->Path(), extra);
      if (extra) {
        AddExtraEntry(std::move(def), path, section, n);
      } else {
        AddEntry(std::move(def), path, section, key, n);
      }
    }
  }
}

void KorvObjectHandler::AddEntry(std::unique_ptr<KorvAttributeDef> def, const std::string& path,
                                 const std::string& section, const char* key, int n) {
  int status = kNodeStatusOk;
  CNode* existing = template_->GetChildPtr(path.c_str(), &status);
  bool is_new = true;
  if (existing != nullptr) {
    // The owner pointer was stored as a KorvAttributeDef by SetValue below, which is what makes
    // the cast back from void valid. It is null for a node that has no definition of its own, such
    // as a group made for a longer path.
    auto* existing_def = static_cast<KorvAttributeDef*>(const_cast<void*>(existing->GetOwner()));
    // A path may occur again only if the new entry is an interval and the node has a definition to
    // extend. Refuse does not return, so the pointer is not null below.
    if (!def->Has(KorvAttributeDef::kInterval) || existing_def == nullptr)
      Refuse(messages::FormatText(messages::IDS_DUPLICATE_NAME, section.c_str(), path.c_str(), key, n));
    existing_def->AppendInterval(def.get());
    is_new = false;
  }
  // Kept because the unique pointer is moved away below; the object's address stays the same, so
  // the tree, names_ and required_ can go on using it.
  KorvAttributeDef* raw = def.get();
  CNode* node = existing;
  if (is_new) {
    status = kNodeStatusOk;
    template_->SetValue(path.c_str(), "", raw, &status);
    node = status == kNodeStatusOk ? template_->GetChildPtr(path.c_str(), &status) : nullptr;
    if (node == nullptr) {
      // The definition has not been registered anywhere yet.
      Refuse(messages::FormatText(messages::IDS_BAD_NAME, section.c_str(), path.c_str(), key, n));
    }
  }
  if (raw->HasFieldNumber()) {
    // Only attributes directly in the object are listed as required; a required attribute inside a
    // group is left out.
    if (!HasPoint(path) && raw->Has(KorvAttributeDef::kRequired)) required_.push_back(raw);
    // Emplace keeps the first definition of a path, so a further interval does not replace it
    // here.
    names_.emplace(path, raw);
    auto found = fields_.find(raw->FieldNumber());
    if (found == fields_.end()) {
      fields_.emplace(raw->FieldNumber(), std::move(def));
    } else {
      // Definitions with the same field number form a chain owned by the first; Match later picks
      // one from it by the full id.
      found->second->AppendSameField(std::move(def));
    }
    // The parent group is marked as one that may collapse. When the attribute lies directly in the
    // object there is no smaller group to empty, so DeleteAsEmpty is switched on even if the
    // section left it off.
    if (raw->Has(KorvAttributeDef::kEmptyIf)) {
      CNode* group = node->GetParent();
      if (group != nullptr) group->SetValue(kCollapseMarker, "y");
      has_collapsible_groups_ = true;
      if (!HasPoint(path)) settings_.DeleteAsEmpty = true;
    }
  } else {
    // Without a field number the definition is reachable through the tree but appears in neither
    // names_ nor required_; this list only keeps it alive.
    no_field_.push_back(std::move(def));
  }
}

void KorvObjectHandler::AddExtraEntry(std::unique_ptr<KorvAttributeDef> def, const std::string& path,
                                      const std::string& section, int n) {
  int status = kNodeStatusOk;
  // Stricter than for ordinary entries: a known path is refused even when the new definition is an
  // interval, and so is a definition with a field number.
  if (template_->GetChildPtr(path.c_str(), &status) != nullptr)
    Refuse(messages::FormatText(messages::IDS_DUPLICATE_NAME, section.c_str(), path.c_str(), "ExtraEntry", n));
  if (def->HasFieldNumber())
    Refuse(messages::FormatText(messages::IDS_BAD_NAME, section.c_str(), path.c_str(), "ExtraEntry", n));
  status = kNodeStatusOk;
  template_->SetValue(path.c_str(), "", def.get(), &status);
  if (status != kNodeStatusOk)
    Refuse(messages::FormatText(messages::IDS_BAD_NAME, section.c_str(), path.c_str(), "ExtraEntry", n));
  no_field_.push_back(std::move(def));
}

std::string KorvObjectHandler::GetName(int index) {
  switch (index) {
    case 0:
      return type_name_;
    case 1:
      return settings_.ZEPLName;
    case 2:
      return settings_.ZEPLName1;
    case 3:
      return settings_.ZEPLName2;
    case 4:
      return settings_.ZEPLName3;
    case 5:
      return settings_.ZEPLName4;
    default:
      return std::string();
  }
}

std::string KorvObjectHandler::GetKeyName(int n) const {
  int index = 0;
  size_t at = 0;
  const std::string& keys = settings_.Keys;
  while (at < keys.size()) {
    at = keys.find_first_not_of(" ,", at);
    if (at == std::string::npos) break;
    // The last name has no separator behind it; the minimum turns "not found" into the end of the
    // text. With the keys "a, b", n = 2 gives "b", and n below 1 gives an empty name.
    const size_t end = std::min(keys.find_first_of(" ,", at), keys.size());
    if (++index == n) return keys.substr(at, end - at);
    at = end;
  }
  return std::string();
}

std::string KorvObjectHandler::FindAttributeByFid(uint32_t id, const KorvAttributeDef** definition) {
  *definition = nullptr;
  // The upper 16 bits of the id are the field number: 0x00050002 is looked up as field 5.
  auto found = fields_.find(id >> 16);
  // The wildcard is tried only when the number has no definitions at all. If it has some but none
  // matches the id, the answer is an empty path.
  if (found == fields_.end()) found = fields_.find(KorvAttributeDef::kWildcardField);
  if (found == fields_.end()) return std::string();
  const KorvAttributeDef* chosen = found->second->Match(id);
  if (chosen == nullptr) return std::string();
  *definition = chosen;
  // The path is built from the full id, since the lower 16 bits were not part of the map lookup.
  return chosen->FormatPath(id);
}

}  // namespace nim::pbx

/*
 * Edits the gateway schedule as a tree of events, their groups and the groups' items. Open fetches
 * the DSMs and the events, and the events are then edited as local copies. One set of fields
 * mirrors the selected node: selecting fills it from the copy, and ApplyEdits writes it back, at
 * once for item edits, but for the event's name and similar fields only when the selection moves
 * or a save begins. Dirty, deleted and stored marks record what changed, and SaveChanges sends
 * those events to the scheduler. Running an event saves first, because the service is given only
 * its id.
 */
#include "event_schedule_model.h"
#include "remote_call.h"

#include <algorithm>
#include <cstdlib>
#include <strings.h>

#include "admin/scheduler/event_date.h"
#include "client_view_model.h"
#include "configtext/ini_config.h"
#include "call_failure.h"
#include "wait_cursor_scope.h"

namespace nim::varnel {
namespace {

constexpr const char* kWarning = "Warning!";
constexpr const char* kError = "Error!";
constexpr const char* kSyncArgumentMissing =
    "Sync Arguement (object(s) to sync) missing from currently selected item.";
constexpr const char* kSelectDsm = "Please select a DSM name for all items.";
constexpr const char* kPastEvents =
    "One or more events is scheduled to run in the past.  Schedule all events for the future.";
constexpr const char* kNoData = "No data";

// The index is the code kept in an item's action, so the order is fixed: ApplyEdits, for one,
// tests for 2 to recognise "Sync". The first six entries are the ones offered for choice.
const char* const kActions[] = {"Activate", "Attach", "Sync", "Run", "Shutdown", "Detach", "Init", "Pause", "Resume"};

// Names that differ only in case are ordered by their bytes, so "AB" comes before "ab" and the
// sorted order does not depend on the input order.
bool LessIgnoringCase(const std::string& a, const std::string& b) {
  const int order = strcasecmp(a.c_str(), b.c_str());
  return order != 0 ? order < 0 : a < b;
}

// Returns a reference to the argument or to a static string, so the result is valid only as long
// as the argument is.
const std::string& OrNoData(const std::string& text) {
  static const std::string noData = kNoData;
  return text.empty() ? noData : text;
}

}  // namespace

std::string ActionText(int code) { return code >= 0 && code <= 8 ? kActions[code] : "???"; }

int ActionCode(const std::string& text) {
  for (int code = 0; code <= 5; ++code)
    if (text == kActions[code]) return code;
  return 0;
}

// Sorting gives Activate, Attach, Detach, Run, Shutdown, Sync. Positions in this list are
// therefore not action codes; ActionCode maps the text back.
std::vector<std::string> OfferedActions() {
  std::vector<std::string> actions(kActions, kActions + 6);
  std::sort(actions.begin(), actions.end(), LessIgnoringCase);
  return actions;
}

std::string EventLabel(long id, const std::string& name) { return std::to_string(id) + ": (" + name + ")"; }

std::string GroupLabel(long id, bool asynchronous) {
  return std::to_string(id) + ": (" + (asynchronous ? "Asynchronous" : "Synchronous") + ")";
}

std::string ItemLabel(long id, const std::string& action, const std::string& device, const std::string& deviceClass) {
  return std::to_string(id) + ": [" + action + "] " + device + " (" + deviceClass + ")";
}

// Reads the number before the first colon: "12: (Nightly)" gives 12. Nodes store no id of their
// own, so every label must keep the "id:" prefix or the lookups by node stop finding their
// records.
long NodeIdOf(const std::string& label) { return std::atol(label.substr(0, label.find(':')).c_str()); }

// A configuration with no lines or no "_publish_" section publishes nothing; empty values in the
// section are skipped.
std::vector<std::string> PublishedObjects(const std::vector<std::string>& configurationLines) {
  if (configurationLines.empty()) return {};
  const CIniConfig text(configurationLines, "temp");
  const CIniSection* publish = text.FindSection("_publish_");
  if (publish == nullptr) return {};
  std::vector<std::string> objects;
  for (const std::string& value : publish->GetValues())
    if (!value.empty()) objects.push_back(value);
  return objects;
}

// Duplicating takes a reference of the model's own, so the caller may release its references. The
// prompt is held by reference and must outlive the model.
CEventScheduleModel::CEventScheduleModel(Nim::ConfigMgr_ptr configMgr, Nim::GWScheduler_ptr scheduler,
                                         UserPrompt& prompt, EventSchedulePorts ports)
    : configMgr_(Nim::ConfigMgr::_duplicate(configMgr)),
      scheduler_(Nim::GWScheduler::_duplicate(scheduler)),
      prompt_(prompt),
      ports_(std::move(ports)) {}

std::time_t CEventScheduleModel::Now() const { return ports_.now ? ports_.now() : std::time(nullptr); }

bool CEventScheduleModel::Open() {
  opened_ = true;
  loadFailure_.clear();
  if (CORBA::is_nil(configMgr_)) return false;
  try {
    // The call gets its own counted reference to the manager, so it does not reach into the model
    // while it runs. The other remote calls here follow the same pattern.
    const Nim::ConfigMgr_var config = configMgr_;
    Nim::DSInfoSeq_var dsms =
        RemoteSequence<Nim::DSInfoSeq>("the defined DSMs", [config] { return config->ListDefinedDS(); });
    dsms_ = dsms.in();
  } catch (...) {
    loadFailure_ = CallFailureText(std::current_exception());
    ShowCallFailure(prompt_, std::current_exception());
    return false;
  }
  devicesLoaded_ = true;
  for (CORBA::ULong i = 0; i < dsms_.length(); ++i) {
    const std::string name = dsms_[i].dsmName.in();
    // Unnamed DSMs and one fixed name stay out of the Device list but remain in dsms_. Together
    // with the sorting this means that deviceIndex_ counts in devices_ and must not be used to
    // index dsms_.
    if (!name.empty() && strcasecmp(name.c_str(), "Pastrel") != 0) devices_.push_back(name);
  }
  std::sort(devices_.begin(), devices_.end(), LessIgnoringCase);
  deviceIndex_ = devices_.empty() ? -1 : 0;
  modified_ = false;
  eventId_ = groupId_ = itemId_ = -1;

  if (CORBA::is_nil(scheduler_)) {
    loadFailure_ = "Unable to locate ScheduleMgr service.";
    prompt_.Show(loadFailure_, kAppTitle, PromptButtons::kOk, PromptIcon::kNone);
    return false;
  }
  try {
    const Nim::GWScheduler_var scheduler = scheduler_;
    Nim::GWEventSeq_var listed =
        RemoteSequence<Nim::GWEventSeq>("the scheduled events", [scheduler] { return scheduler->listEvents(); });
    for (CORBA::ULong i = 0; i < listed->length(); ++i) {
      // Marked as stored, so that deleting it later calls the service. The dirty and deleted flags
      // start cleared because they track local changes from here on.
      ScheduledEvent copy{listed[i], true};
      copy.event.bDirty = false;
      copy.event.bDeleted = false;
      events_.push_back(copy);
    }
    eventsLoaded_ = true;
    RebuildTree(true);
  } catch (...) {
    // Without the service's list, ids given here could overwrite its events:
    // saving stays off.
    events_.clear();
    loadFailure_ = CallFailureText(std::current_exception());
    if (IsStoppedWaiting(std::current_exception())) {
      // Not an error: whether the service would have answered is not known.
      ShowCallFailure(prompt_, std::current_exception());
    } else {
      prompt_.Show("Error retrieving Gateway event sequence from host", kAppTitle, PromptButtons::kOk,
                   PromptIcon::kNone);
    }
  }
  // Starting values for the item fields. AddItem takes its device class from here when no item has
  // been shown yet.
  fields_.deviceClass = "DSM";
  fields_.action = OfferedActions().front();
  return eventsLoaded_;
}

std::string CEventScheduleModel::LoadNote() const {
  if (!opened_ || eventsLoaded_) return "";
  std::string note = devicesLoaded_
                         ? "Not loaded: the tree shows none of the scheduled events, and Save and Run Now stay off."
                         : "Not loaded: the tree shows none of the scheduled events and the Device list none of the "
                           "defined DSMs, and Save and Run Now stay off.";
  if (!loadFailure_.empty()) note += "\n" + loadFailure_;
  return note;
}

std::string CEventScheduleModel::deviceText() const {
  return deviceIndex_ >= 0 && deviceIndex_ < static_cast<int>(devices_.size()) ? devices_[deviceIndex_] : "";
}

// The pointer leads into events_, so adding or erasing an event invalidates it. Events marked
// deleted are found as well, until a save removes them; callers that care must test bDeleted.
Nim::GWEvent* CEventScheduleModel::FindEvent(long id) {
  for (ScheduledEvent& held : events_)
    if (held.event.eventID == id) return &held.event;
  return nullptr;
}

Nim::GWGroup* CEventScheduleModel::FindGroup(Nim::GWEvent& event, long id) {
  for (CORBA::ULong i = 0; i < event.groups.length(); ++i)
    if (event.groups[i].idNumber == id) return &event.groups[i];
  return nullptr;
}

Nim::GWEventItem* CEventScheduleModel::FindItem(Nim::GWGroup& group, long id) {
  for (CORBA::ULong i = 0; i < group.items.length(); ++i)
    if (group.items[i].idNumber == id) return &group.items[i];
  return nullptr;
}

// The parent must already be in nodes_, since children refer to it by index. A node added later
// goes to the end, even when its parent stands near the front, so only the parent links tell the
// structure. The version rises when the structure changes, not when a label does.
int CEventScheduleModel::AddNode(int level, int parent, std::string label) {
  nodes_.push_back({level, parent, std::move(label)});
  ++treeVersion_;
  return static_cast<int>(nodes_.size()) - 1;
}

// Every node index from before the call is void afterwards, which is why the selection is reset
// first. The first node is then selected directly, without SelectNode, because there is no old
// node left to check or relabel.
void CEventScheduleModel::RebuildTree(bool selectFirst) {
  nodes_.clear();
  selected_ = -1;
  ++treeVersion_;
  for (const ScheduledEvent& held : events_) {
    const Nim::GWEvent& event = held.event;
    if (event.bDeleted) continue;
    const int eventNode = AddNode(1, -1, EventLabel(event.eventID, event.eventName.in()));
    for (CORBA::ULong g = 0; g < event.groups.length(); ++g) {
      const Nim::GWGroup& group = event.groups[g];
      const int groupNode = AddNode(2, eventNode, GroupLabel(group.idNumber, group.asynchronous));
      for (CORBA::ULong i = 0; i < group.items.length(); ++i) {
        const Nim::GWEventItem& item = group.items[i];
        AddNode(3, groupNode,
                ItemLabel(item.idNumber, ActionText(item.action), item.deviceName.in(), item.deviceClass.in()));
      }
    }
  }
  if (selectFirst && !events_.empty() && !events_.front().event.bDeleted && !nodes_.empty()) {
    selected_ = 0;
    OnSelChanged();
  }
}

// Climbs the parent links until the level matches. From an item, level 1 leads through its group
// to its event; from an event, level 2 gives -1, since the climb only goes upward.
int CEventScheduleModel::NodeOfLevel(int node, int level) const {
  while (node >= 0 && node < static_cast<int>(nodes_.size())) {
    if (nodes_[node].level == level) return node;
    if (nodes_[node].level < level) return -1;
    node = nodes_[node].parent;
  }
  return -1;
}

long CEventScheduleModel::NodeEventId(int node) const {
  const int at = NodeOfLevel(node, 1);
  return at < 0 ? -1 : NodeIdOf(nodes_[at].label);
}

long CEventScheduleModel::NodeGroupId(int node) const {
  const int at = NodeOfLevel(node, 2);
  return at < 0 ? -1 : NodeIdOf(nodes_[at].label);
}

long CEventScheduleModel::NodeItemId(int node) const {
  const int at = NodeOfLevel(node, 3);
  return at < 0 ? -1 : NodeIdOf(nodes_[at].label);
}

// The node being left is settled before the selection moves, because fields_ still describes it
// and OnSelChanged overwrites them. A false return leaves the selection where it was. A node of -1
// clears the selection.
bool CEventScheduleModel::SelectNode(int node) {
  if (node < -1 || node >= static_cast<int>(nodes_.size())) return false;
  if (node == selected_) return true;
  if (selected_ >= 0) {
    const int leaving = selected_;
    if (!CheckSyncArguments(leaving)) return false;
    if (modified_) {
      // Only the event and group fields are written back here; the item edits reached their item
      // when they were made.
      if (!ApplyEdits(false, false, true)) return false;
      const int level = nodes_[leaving].level;
      if (level == 3 && deviceIndex_ < 0) {
        prompt_.Show(kSelectDsm, kWarning, PromptButtons::kOk, PromptIcon::kNone);
      } else {
        nodes_[leaving].label = LabelFromFields(level);
      }
    }
  }
  selected_ = node;
  if (node >= 0) OnSelChanged();
  return true;
}

// Needs a valid selected_. The ids are set before the Show methods run, because those look their
// records up by id.
void CEventScheduleModel::OnSelChanged() {
  const int level = nodes_[selected_].level;
  states_.event = level == 1;
  states_.group = level == 2;
  states_.item = level == 3;
  states_.syncObjects = states_.item;
  // Ids below the node's level are cleared: an edit of a group must not
  // reach the item shown before it.
  eventId_ = NodeEventId(selected_);
  groupId_ = level >= 2 ? NodeGroupId(selected_) : -1;
  itemId_ = level >= 3 ? NodeItemId(selected_) : -1;
  ShowEvent();
  if (level >= 2) ShowGroup();
  if (level >= 3) ShowItem();
}

void CEventScheduleModel::ShowEvent() {
  const Nim::GWEvent* event = FindEvent(eventId_);
  if (event == nullptr) return;
  fields_.name = event->eventName.in();
  fields_.description = event->eventDescription.in();
  fields_.enabled = event->enabled;
  fields_.dateTime = event->dateTime.in();
  fields_.lastRun = event->lastRun.in();
  fields_.lastResultMsg = event->lastResultMsg.in();
  fields_.reportTo = event->reportToName.in();
  fields_.interval = event->interval;
}

void CEventScheduleModel::ShowGroup() {
  Nim::GWEvent* event = FindEvent(eventId_);
  Nim::GWGroup* group = event ? FindGroup(*event, groupId_) : nullptr;
  if (group != nullptr) fields_.asynchronous = group->asynchronous;
}

// The state was switched on for every item by OnSelChanged, so a non-Sync action has to switch it
// off again. For Sync, the published objects of the item's own DSM are loaded, which can mean a
// remote call on each selection.
void CEventScheduleModel::ShowItem() {
  Nim::GWEvent* event = FindEvent(eventId_);
  Nim::GWGroup* group = event ? FindGroup(*event, groupId_) : nullptr;
  Nim::GWEventItem* item = group ? FindItem(*group, itemId_) : nullptr;
  if (item == nullptr) return;
  fields_.deviceClass = item->deviceClass.in();
  fields_.action = ActionText(item->action);
  if (fields_.action != "Sync") {
    states_.syncObjects = false;
    fields_.args.clear();
  } else {
    LoadSyncObjects(item->deviceName.in());
  }
  SelectDeviceStartingWith(item->deviceName.in());
  fields_.args = item->args.in();
  fields_.critical = item->bCritical;
  fields_.itemEnabled = item->enabled;
  fields_.itemLastRun = item->lastRun.in();
  fields_.itemLastResultMsg = item->lastResultMsg.in();
}

void CEventScheduleModel::SelectDeviceStartingWith(const std::string& name) {
  for (size_t i = 0; i < devices_.size(); ++i) {
    if (strncasecmp(devices_[i].c_str(), name.c_str(), name.size()) == 0) {
      deviceIndex_ = static_cast<int>(i);
      return;
    }
  }
}

std::string CEventScheduleModel::LabelFromFields(int level) const {
  switch (level) {
    case 1:
      return EventLabel(eventId_, fields_.name);
    case 2:
      return GroupLabel(groupId_, fields_.asynchronous);
    default:
      return ItemLabel(itemId_, fields_.action, deviceText(), fields_.deviceClass);
  }
}

// Writes the fields down the levels and stops at the first id that finds nothing: with an event
// selected, groupId_ is -1 and only the event changes. `takeDevice` also writes the chosen DSM,
// `quiet` suppresses the check for missing Sync arguments, and `skipItems` stops after the group.
// Stopping early counts as success; false means that the operator was warned.
bool CEventScheduleModel::ApplyEdits(bool takeDevice, bool quiet, bool skipItems) {
  modified_ = false;
  Nim::GWEvent* event = FindEvent(eventId_);
  if (event == nullptr) return true;
  // Set even if no value differs, so the event is sent at the next save.
  event->bDirty = true;
  event->eventName = fields_.name.c_str();
  event->eventDescription = fields_.description.c_str();
  event->dateTime = fields_.dateTime.c_str();
  event->interval = fields_.interval;
  event->lastRun = fields_.lastRun.c_str();
  event->lastResultMsg = fields_.lastResultMsg.c_str();
  event->enabled = fields_.enabled;
  event->reportToName = fields_.reportTo.c_str();
  Nim::GWGroup* group = FindGroup(*event, groupId_);
  if (group == nullptr) return true;
  group->asynchronous = fields_.asynchronous;
  if (skipItems) return true;
  Nim::GWEventItem* item = FindItem(*group, itemId_);
  if (item == nullptr) return true;
  item->action = static_cast<CORBA::Short>(ActionCode(fields_.action));
  if (takeDevice) {
    if (deviceIndex_ < 0) {
      prompt_.Show(kSelectDsm, kWarning, PromptButtons::kOk, PromptIcon::kNone);
      return false;
    }
    item->deviceName = deviceText().c_str();
  }
  item->deviceClass = fields_.deviceClass.c_str();
  item->bCritical = fields_.critical;
  item->args = fields_.args.c_str();
  item->lastRun = fields_.itemLastRun.c_str();
  item->lastResultMsg = fields_.itemLastResultMsg.c_str();
  item->enabled = fields_.itemEnabled;
  if (item->action == 2 && fields_.args.empty() && !quiet) {
    prompt_.Show("Argument missing from Sync. item: " + std::to_string(item->idNumber), kError, PromptButtons::kOk,
                 PromptIcon::kWarning);
    // A Sync without arguments is kept but disabled, and the edits stay marked as pending.
    item->enabled = false;
    modified_ = true;
    return false;
  }
  return true;
}

// The label is rebuilt only after the fields were accepted, so a refused edit leaves the tree text
// as it was.
void CEventScheduleModel::ApplyAndRelabel(bool quiet) {
  if (selected_ < 0) return;
  if (ApplyEdits(true, quiet, false)) nodes_[selected_].label = LabelFromFields(nodes_[selected_].level);
}

// Reads the action from the label, so "3: [Sync] PBX1 (DSM)" counts as a Sync, but the arguments
// from fields_. The node must therefore be the selected one, or the two would belong to different
// items. Nodes that are not items pass.
bool CEventScheduleModel::CheckSyncArguments(int node) {
  if (node < 0 || node >= static_cast<int>(nodes_.size()) || nodes_[node].level != 3) return true;
  const std::string& label = nodes_[node].label;
  const size_t open = label.find('[');
  const size_t close = label.find(']', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) return true;
  if (label.substr(open + 1, close - open - 1) != "Sync") return true;
  if (!fields_.args.empty()) return true;
  prompt_.Show(kSyncArgumentMissing, kWarning, PromptButtons::kOk, PromptIcon::kWarning);
  return false;
}

// Only marks the edit: the event gets the new text when the selection moves or a save begins, and
// the label follows when the selection moves.
void CEventScheduleModel::EditName(const std::string& text) {
  fields_.name = text;
  modified_ = true;
}

void CEventScheduleModel::EditReportTo(const std::string& text) {
  fields_.reportTo = text;
  modified_ = true;
}

void CEventScheduleModel::EditEventEnabled(bool on) {
  fields_.enabled = on;
  modified_ = true;
}

void CEventScheduleModel::EditDescription(const std::string& text) { fields_.description = text; }

void CEventScheduleModel::EditAsynchronous(bool on) {
  fields_.asynchronous = on;
  ApplyAndRelabel(false);
}

// Applied quietly, because the arguments may still be empty just after a change to Sync. Leaving
// the node or saving makes that check later. Any other action discards the arguments.
void CEventScheduleModel::EditAction(const std::string& action) {
  fields_.action = action;
  if (action != "Sync") {
    states_.syncObjects = false;
    fields_.args.clear();
  } else {
    LoadSyncObjects(deviceText());
    states_.syncObjects = true;
  }
  ApplyAndRelabel(true);
}

void CEventScheduleModel::EditDevice(int index) {
  if (index < -1 || index >= static_cast<int>(devices_.size())) return;
  deviceIndex_ = index;
  // A different DSM publishes different objects, so the list is reloaded for a Sync; the arguments
  // already entered are kept.
  const bool sync = fields_.action == "Sync";
  if (sync) LoadSyncObjects(deviceText());
  ApplyAndRelabel(sync);
}

void CEventScheduleModel::EditDeviceClass(const std::string& deviceClass) {
  fields_.deviceClass = deviceClass;
  ApplyAndRelabel(true);
}

void CEventScheduleModel::EditArgs(const std::string& text) {
  fields_.args = text;
  ApplyAndRelabel(true);
}

void CEventScheduleModel::EditCritical(bool on) {
  fields_.critical = on;
  ApplyAndRelabel(true);
}

void CEventScheduleModel::EditItemEnabled(bool on) {
  fields_.itemEnabled = on;
  ApplyAndRelabel(true);
}

void CEventScheduleModel::SelectObject(int index) {
  if (index >= -1 && index < static_cast<int>(objects_.size())) objectIndex_ = index;
}

void CEventScheduleModel::AddObject() {
  if (objectIndex_ < 0) {
    prompt_.Show("You must first select an object to sync in the drop - down list to the left.", kWarning,
                 PromptButtons::kOk, PromptIcon::kNone);
    return;
  }
  const std::string& object = objects_[objectIndex_];
  // One object per line: adding "B" to "A" gives "A\r\nB". An object already listed is added
  // again.
  fields_.args = fields_.args.empty() ? object : fields_.args + "\r\n" + object;
  modified_ = true;
  ApplyAndRelabel(true);
}

// The old list is dropped before the lookup, so an unknown name or a failed call leaves it empty
// with index -1, not showing another DSM's objects. The name must match exactly, case included.
void CEventScheduleModel::LoadSyncObjects(const std::string& dsmName) {
  WaitCursorScope wait(ports_.waitCursor);
  objects_.clear();
  objectIndex_ = -1;
  for (CORBA::ULong i = 0; i < dsms_.length(); ++i) {
    if (dsmName == dsms_[i].dsmName.in()) {
      objects_ = GetPublishedObjects(dsms_[i]);
      break;
    }
  }
  if (!objects_.empty()) objectIndex_ = 0;
}

std::vector<std::string> CEventScheduleModel::GetPublishedObjects(const Nim::DSInfo& dsm) {
  if (CORBA::is_nil(configMgr_)) return {};
  std::vector<std::string> lines;
  try {
    const Nim::ConfigMgr_var config = configMgr_;
    const std::string id = dsm.configurationID.in();
    Nim::SeqStr_var expanded = RemoteSequence<Nim::SeqStr>(
        "the configuration " + id, [config, id] { return config->GetConfigurationExp(id.c_str(), Nim::ds); });
    for (CORBA::ULong i = 0; i < expanded->length(); ++i) lines.push_back(expanded[i].in());
  } catch (...) {
    // The list stays empty: the operator can still type the objects.
    return {};
  }
  return PublishedObjects(lines);
}

void CEventScheduleModel::AddEvent() {
  // Checked before anything is added. Otherwise SelectNode could refuse to leave the current item
  // after the new event was already in the list.
  if (!CheckSyncArguments(selected_)) return;
  long largest = 0;
  // Deleted events still waiting for a save count too: with 3 and a deleted 7, the new id is 8, so
  // no id is reused while its removal is pending.
  for (const ScheduledEvent& held : events_) largest = std::max<long>(largest, held.event.eventID);
  ScheduledEvent added;
  Nim::GWEvent& event = added.event;
  event.eventID = largest + 1;
  event.eventName = "";
  event.eventDescription = "";
  event.lastRun = "";
  event.reportToName = "";
  event.lastResultMsg = "";
  event.dateTime = nim::admin::FormatEventDate(Now()).c_str();
  event.interval = 0;
  event.groups.length(0);
  event.enabled = true;
  // Dirty but not stored: the first save sends it, and deleting it before then needs no call.
  event.bDirty = true;
  event.bDeleted = false;
  events_.push_back(added);
  SelectNode(AddNode(1, -1, EventLabel(event.eventID, "")));
}

void CEventScheduleModel::AddGroup() {
  // The selected node itself must be an event; a group or item inside one is not enough. Its index
  // becomes the parent of the new node.
  Nim::GWEvent* event = selected_ >= 0 && nodes_[selected_].level == 1 ? FindEvent(eventId_) : nullptr;
  if (event == nullptr) {
    prompt_.Show("You must select an Event first.", kWarning, PromptButtons::kOk, PromptIcon::kWarning);
    return;
  }
  long largest = 0;
  for (CORBA::ULong g = 0; g < event->groups.length(); ++g)
    largest = std::max<long>(largest, event->groups[g].idNumber);
  // Growing the sequence may move its elements, so the reference to the new group is taken only
  // afterwards.
  const CORBA::ULong at = event->groups.length();
  event->groups.length(at + 1);
  Nim::GWGroup& group = event->groups[at];
  group.idNumber = largest + 1;
  group.asynchronous = false;
  group.items.length(0);
  event->bDirty = true;
  SelectNode(AddNode(2, selected_, GroupLabel(group.idNumber, false)));
}

void CEventScheduleModel::AddItem() {
  Nim::GWEvent* event = FindEvent(eventId_);
  Nim::GWGroup* group =
      selected_ >= 0 && nodes_[selected_].level == 2 && event ? FindGroup(*event, groupId_) : nullptr;
  if (group == nullptr) {
    prompt_.Show("You must select a group first.", kWarning, PromptButtons::kOk, PromptIcon::kWarning);
    return;
  }
  if (deviceIndex_ < 0) {
    prompt_.Show("You do not have any DSMs configured. You must have at least one DSM to add an item.", kWarning,
                 PromptButtons::kOk, PromptIcon::kNone);
    return;
  }
  // Counts the tree nodes directly under the selected group, which match the group's items.
  const size_t shown = std::count_if(nodes_.begin(), nodes_.end(),
                                     [&](const EventTreeNode& node) { return node.parent == selected_; });
  if (shown >= kMaxItemsPerGroup) {
    prompt_.Show("Maximum item count already reached.", "Confirm!", PromptButtons::kOk, PromptIcon::kWarning);
    return;
  }
  long largest = 0;
  for (CORBA::ULong i = 0; i < group->items.length(); ++i) largest = std::max<long>(largest, group->items[i].idNumber);
  const CORBA::ULong at = group->items.length();
  group->items.length(at + 1);
  Nim::GWEventItem& item = group->items[at];
  // Numbering is local to the group: items 1 and 4 lead to 5, and another group may have its own
  // 5.
  item.idNumber = largest + 1;
  item.action = 0;
  item.deviceName = deviceText().c_str();
  item.deviceClass = fields_.deviceClass.c_str();
  item.bCritical = true;
  item.args = "";
  item.lastRun = "";
  item.lastResultMsg = "";
  item.enabled = true;
  item.sync = false;
  event->bDirty = true;
  SelectNode(AddNode(3, selected_, ItemLabel(item.idNumber, ActionText(0), item.deviceName.in(), item.deviceClass.in())));
}

void CEventScheduleModel::DeleteNode() {
  if (selected_ < 0) return;
  if (prompt_.Show("Delete the selected node?", "Confirm!", PromptButtons::kYesNo, PromptIcon::kQuestion) !=
      PromptAnswer::kYes) {
    return;
  }
  const int level = nodes_[selected_].level;
  Nim::GWEvent* event = FindEvent(eventId_);
  if (event == nullptr) return;
  if (level == 1) {
    // The event is only marked and leaves the tree; its record must stay until SaveChanges has
    // told the service.
    event->bDeleted = true;
    RebuildTree(true);
    if (nodes_.empty()) {
      fields_.description.clear();
      fields_.enabled = false;
      fields_.lastResultMsg.clear();
      fields_.lastRun.clear();
      fields_.name.clear();
      fields_.reportTo.clear();
      fields_.dateTime.clear();
      states_.event = false;
      eventId_ = -1;
    }
    return;
  }
  if (level == 2) {
    // Groups and items have no deleted mark. The sequence is copied without the chosen one, and
    // the dirty flag set below makes the save send the whole event in its new form.
    Nim::GWGroupSeq kept;
    for (CORBA::ULong g = 0; g < event->groups.length(); ++g) {
      if (event->groups[g].idNumber == groupId_) continue;
      kept.length(kept.length() + 1);
      kept[kept.length() - 1] = event->groups[g];
    }
    event->groups = kept;
    groupId_ = itemId_ = -1;
  } else {
    Nim::GWGroup* group = FindGroup(*event, groupId_);
    if (group == nullptr) return;
    Nim::GWEventItemSeq kept;
    for (CORBA::ULong i = 0; i < group->items.length(); ++i) {
      if (group->items[i].idNumber == itemId_) continue;
      kept.length(kept.length() + 1);
      kept[kept.length() - 1] = group->items[i];
    }
    group->items = kept;
    itemId_ = -1;
  }
  event->bDirty = true;
  // Nothing is selected afterwards, so the operator picks the next node.
  RebuildTree(false);
}

// Passes the event's interval and start to the recurrence dialog and takes the answer back into
// the fields. The event itself changes only when the edits are applied.
void CEventScheduleModel::Set() {
  if (FindEvent(eventId_) == nullptr || !ports_.runRecurrence) return;
  RecurrenceRequest request;
  request.interval = fields_.interval;
  std::optional<std::time_t> start;
  // Without a usable date the request carries no date and offers the current time.
  if (!fields_.dateTime.empty() && fields_.dateTime != kInvalidDateTime)
    start = nim::admin::ParseEventDate(fields_.dateTime);
  if (start) {
    request.date = DateOf(*start);
    request.timeText = FormatTimeText(*start);
  } else {
    request.timeText = FormatTimeText(Now());
  }
  if (!ports_.runRecurrence(request)) return;
  const std::optional<std::time_t> when = ComposeDateTime(request.dateOut, ParseTimeText(request.timeTextOut));
  // A date and time that do not combine leave the invalid marker, which the next call treats as
  // having no start.
  fields_.dateTime = when ? nim::admin::FormatEventDate(*when) : kInvalidDateTime;
  fields_.interval = IntervalOf(request.pattern, request.n);
  modified_ = true;
}

bool CEventScheduleModel::HasPastEvents() {
  const std::time_t now = Now();
  for (const ScheduledEvent& held : events_) {
    // A deleted event is not going to run: it must not hold up the others.
    if (held.event.bDeleted || !held.event.enabled) continue;
    const std::optional<std::time_t> due = nim::admin::ParseEventDate(held.event.dateTime.in());
    // A date that cannot be parsed does not count as past, nor does one equal to now. The first
    // past event is enough for the warning.
    if (due && *due < now) {
      prompt_.Show(kPastEvents, "Warning", PromptButtons::kOk, PromptIcon::kWarning);
      return true;
    }
  }
  return false;
}

// Pending edits are applied first, so that the checks and the calls see what the fields show. A
// false from these checks means that nothing was sent.
bool CEventScheduleModel::SaveChanges(bool closeAfterwards, bool pastCheck) {
  WaitCursorScope wait(ports_.waitCursor);
  if (!ApplyEdits(false, false, true)) return false;
  if (!CheckSyncArguments(selected_)) return false;
  if (pastCheck && HasPastEvents()) return false;
  if (!canSave()) return closeAfterwards;
  // The index moves on only when the event stays, since erasing brings the next one to the same
  // place. With a deleted event at 0, the former event 1 is handled at 0 in the next round.
  for (size_t i = 0; i < events_.size();) {
    ScheduledEvent& held = events_[i];
    bool accepted = true;
    bool erase = false;
    if (held.event.bDeleted) {
      // An event added here and deleted again never reached the service.
      if (held.stored) {
        try {
          const Nim::GWScheduler_var scheduler = scheduler_;
          const Nim::GWEvent event = held.event;
          accepted = RemoteCall<bool>("the scheduled events",
                                      [scheduler, event] { return scheduler->removeEvent(event); });
        } catch (...) {
          accepted = false;
        }
      }
      erase = accepted;
    } else if (held.event.bDirty) {
      try {
        const Nim::GWScheduler_var scheduler = scheduler_;
        // Sent as a copy, so the call does not depend on the entry in events_. New and changed
        // events both go through addEvent.
        const Nim::GWEvent event = held.event;
        accepted = RemoteCall<bool>("the scheduled events", [scheduler, event] { return scheduler->addEvent(event); });
      } catch (...) {
        accepted = false;
      }
      if (accepted) {
        held.event.bDirty = false;
        held.stored = true;
      }
    }
    if (!accepted) {
      prompt_.Show("Failure saving changes!", kError, PromptButtons::kOk, PromptIcon::kWarning);
      // Stops at the first failure. Events accepted before it are already unmarked or erased, so
      // another save continues with the remaining ones.
      break;
    }
    if (erase) {
      events_.erase(events_.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
  return closeAfterwards;
}

void CEventScheduleModel::Save() {
  if (!canSave()) return;
  modified_ = true;
  SaveChanges(false, true);
}

bool CEventScheduleModel::Done() {
  modified_ = true;
  return SaveChanges(true, true);
}

void CEventScheduleModel::RunNow() {
  if (!canSave()) return;
  if (!CheckSyncArguments(selected_)) return;
  modified_ = true;
  // Skips the check for past dates, so an event whose time has gone by can still be run by hand.
  SaveChanges(false, false);
  // Looked up after the save, which may have erased events and moved the others in memory.
  const Nim::GWEvent* event = FindEvent(eventId_);
  if (event == nullptr || event->bDeleted) {
    prompt_.Show("You must first select a GWEvent to run", kAppTitle, PromptButtons::kOk, PromptIcon::kNone);
    return;
  }
  const long id = event->eventID;
  if (prompt_.Show("Run event number: " + std::to_string(id) + "?", "Run Event?", PromptButtons::kYesNo,
                   PromptIcon::kQuestion) != PromptAnswer::kYes) {
    return;
  }
  std::exception_ptr failure;
  bool found = false;
  {
    WaitCursorScope wait(ports_.waitCursor);
    try {
      const Nim::GWScheduler_var scheduler = scheduler_;
      found = RemoteCall<bool>("event " + std::to_string(id), [scheduler, id] { return scheduler->runEvent(id); });
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    ShowCallFailure(prompt_, failure, {"", kError, "Unknown problem running event!", kError});
  } else if (found) {
    prompt_.Show("Event triggered successfully", kAppTitle, PromptButtons::kOk, PromptIcon::kInformation);
  } else {
    prompt_.Show("VODud could not find stored event data.", kError, PromptButtons::kOk, PromptIcon::kWarning);
  }
}

int CEventScheduleModel::ContextMenuLevel() const { return selected_ < 0 ? 0 : nodes_[selected_].level; }

// Unlike EditAsynchronous, this changes only the field and the label; the group itself is updated
// when the selection moves or a save begins.
void CEventScheduleModel::ToggleSync() {
  if (ContextMenuLevel() != 2) return;
  fields_.asynchronous = !fields_.asynchronous;
  std::string& label = nodes_[selected_].label;
  label = label.substr(0, label.find(':') + 1) + " " + (fields_.asynchronous ? "Asynchronous" : "Synchronous");
  modified_ = true;
}

void CEventScheduleModel::ShowLastRunInfo() {
  if (!ports_.showLastRunInfo) return;
  const int level = ContextMenuLevel();
  if (level == 1) {
    ports_.showLastRunInfo(OrNoData(fields_.lastRun), OrNoData(fields_.lastResultMsg));
  } else if (level == 3) {
    // An item without a run time of its own shows that of its event, but its result message is not
    // replaced in the same way.
    const std::string& run = fields_.itemLastRun.empty() ? fields_.lastRun : fields_.itemLastRun;
    ports_.showLastRunInfo(OrNoData(run), OrNoData(fields_.itemLastResultMsg));
  }
}

}  // namespace nim::varnel

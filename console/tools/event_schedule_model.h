#pragma once
// "ZQM Server Event Scheduling" without widgets: the service's scheduled
// events as a working list, the three-level tree the dialog shows of them
// (events, their groups, the groups' action items), the dialog's field
// variables and which field groups are enabled, and the commands: the edits,
// Add Event, Add Group, Add Item, Delete Node, Set, Save, Done, Run Now and
// the tree's context menu. The widgets mirror this model and hand every
// operator action to it. GUI thread only.

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "admin_interfaces.h"
#include "ports.h"
#include "schedule_recurrence.h"

namespace nim::varnel {

// The texts of the action codes 0 to 8, "???" for any other.
std::string ActionText(int code);
// "Activate" 0 to "Detach" 5 (case matters); any other text 0.
int ActionCode(const std::string& text);
// The six actions the action box offers, in its sorted order.
std::vector<std::string> OfferedActions();

// The tree's labels.
std::string EventLabel(long id, const std::string& name);
std::string GroupLabel(long id, bool asynchronous);
std::string ItemLabel(long id, const std::string& action, const std::string& device, const std::string& deviceClass);
// The number in front of the first ":" of a label.
long NodeIdOf(const std::string& label);

// The values of section "_publish_" of configuration lines, in the order of
// their keys, without the empty ones; nothing without the section.
std::vector<std::string> PublishedObjects(const std::vector<std::string>& configurationLines);

constexpr const char* kInvalidDateTime = "Invalid DateTime.";
constexpr size_t kMaxItemsPerGroup = 60;

// One node of the tree: level 1 event, 2 group, 3 item; inserted last under
// its parent (-1 for an event).
struct EventTreeNode {
  int level = 0;
  int parent = -1;
  std::string label;
};

// The dialog's variables, exchanged with its controls.
struct EventFields {
  // The event.
  std::string name;
  std::string description;
  bool enabled = false;
  std::string dateTime;
  std::string lastRun;
  std::string lastResultMsg;
  std::string reportTo;
  long interval = 0;
  // The group.
  bool asynchronous = false;
  // The item.
  std::string deviceClass = "DSM";
  std::string action = "Activate";
  std::string args;
  bool critical = false;
  bool itemEnabled = false;
  std::string itemLastRun;
  std::string itemLastResultMsg;
};

// Which field groups the operator can edit.
struct FieldStates {
  bool event = false;
  bool group = false;
  bool item = false;
  // The objects list, its "Add" and the arguments (within the item fields).
  bool syncObjects = false;
};

// What "Set" hands the recurrence dialog, and what comes back on OK.
struct RecurrenceRequest {
  long interval = 0;
  // None: the dialog starts on the current date and time.
  std::optional<CivilDate> date;
  std::string timeText;
  // The answer.
  RecurrencePattern pattern = RecurrencePattern::kOnce;
  int n = 0;
  CivilDate dateOut;
  std::string timeTextOut;
};

struct EventSchedulePorts {
  // The recurrence dialog: false when it was cancelled.
  std::function<bool(RecurrenceRequest&)> runRecurrence;
  // The "Last Run Info" dialog.
  std::function<void(const std::string& lastRun, const std::string& lastResults)> showLastRunInfo;
  std::function<void(bool on)> waitCursor;
  std::function<std::time_t()> now;
};

// A working copy of an event, with whether the service holds it.
struct ScheduledEvent {
  Nim::GWEvent event;
  // Listed by the service or accepted by it since: a removal is sent only
  // for such an event.
  bool stored = false;
};

class CEventScheduleModel {
 public:
  // Nil references: nothing is listed, and saving and running stay off.
  CEventScheduleModel(Nim::ConfigMgr_ptr configMgr, Nim::GWScheduler_ptr scheduler, UserPrompt& prompt,
                      EventSchedulePorts ports = {});

  // Opening: the defined DSMs, then the events; false when either could not
  // be had (the dialog then stays open with what it has).
  bool Open();
  bool devicesLoaded() const { return devicesLoaded_; }
  bool eventsLoaded() const { return eventsLoaded_; }
  // What the dialog says over the tree once Open could not list the events
  // (a load given up among them): "Not loaded: ..." with why; empty when
  // they were listed or Open has not run.
  std::string LoadNote() const;

  // The tree.
  const std::vector<EventTreeNode>& nodes() const { return nodes_; }
  int selected() const { return selected_; }
  // Counts every change of the tree's shape, so a view knows when to rebuild.
  int treeVersion() const { return treeVersion_; }
  // Moves the selection (-1: none); false when leaving the node is vetoed.
  bool SelectNode(int node);

  // The field variables and their states.
  const EventFields& fields() const { return fields_; }
  const FieldStates& states() const { return states_; }
  bool modified() const { return modified_; }
  long currentEventId() const { return eventId_; }
  long currentGroupId() const { return groupId_; }
  long currentItemId() const { return itemId_; }

  // The device box (sorted DSM names) and its selection (-1: none).
  const std::vector<std::string>& devices() const { return devices_; }
  int deviceIndex() const { return deviceIndex_; }
  std::string deviceText() const;
  // The objects list and its selection.
  const std::vector<std::string>& objects() const { return objects_; }
  int objectIndex() const { return objectIndex_; }

  // Field edits.
  void EditName(const std::string& text);
  void EditReportTo(const std::string& text);
  void EditEventEnabled(bool on);
  void EditDescription(const std::string& text);
  void EditAsynchronous(bool on);
  void EditAction(const std::string& action);
  void EditDevice(int index);
  void EditDeviceClass(const std::string& deviceClass);
  void EditArgs(const std::string& text);
  void EditCritical(bool on);
  void EditItemEnabled(bool on);
  void SelectObject(int index);
  // "Add" beside the objects list.
  void AddObject();

  // The commands.
  void AddEvent();
  void AddGroup();
  void AddItem();
  void DeleteNode();
  void Set();
  // Save and Done; Done answers whether the dialog closes.
  void Save();
  bool Done();
  void RunNow();
  // The context menu: its level (0 none), "Toggle Sync" and "Show last run info".
  int ContextMenuLevel() const;
  void ToggleSync();
  void ShowLastRunInfo();

  // Saving and running reach the service.
  bool canSave() const { return !CORBA::is_nil(scheduler_) && eventsLoaded_; }

  const std::vector<ScheduledEvent>& events() const { return events_; }

  // The pieces of the algorithms, public for the tests.
  bool ApplyEdits(bool takeDevice, bool quiet, bool skipItems);
  void ApplyAndRelabel(bool quiet);
  bool CheckSyncArguments(int node);
  bool SaveChanges(bool closeAfterwards, bool pastCheck);
  bool HasPastEvents();
  void LoadSyncObjects(const std::string& dsmName);
  std::vector<std::string> GetPublishedObjects(const Nim::DSInfo& dsm);

 private:
  void RebuildTree(bool selectFirst);
  int AddNode(int level, int parent, std::string label);
  // The event, group or item of the node's path, -1 for none.
  long NodeEventId(int node) const;
  long NodeGroupId(int node) const;
  long NodeItemId(int node) const;
  int NodeOfLevel(int node, int level) const;
  void OnSelChanged();
  void ShowEvent();
  void ShowGroup();
  void ShowItem();
  std::string LabelFromFields(int level) const;
  void SelectDeviceStartingWith(const std::string& name);

  Nim::GWEvent* FindEvent(long id);
  Nim::GWGroup* FindGroup(Nim::GWEvent& event, long id);
  Nim::GWEventItem* FindItem(Nim::GWGroup& group, long id);
  std::time_t Now() const;

  Nim::ConfigMgr_var configMgr_;
  Nim::GWScheduler_var scheduler_;
  UserPrompt& prompt_;
  EventSchedulePorts ports_;

  bool opened_ = false;
  bool devicesLoaded_ = false;
  bool eventsLoaded_ = false;
  std::string loadFailure_;
  Nim::DSInfoSeq dsms_;
  std::vector<std::string> devices_;
  int deviceIndex_ = -1;
  std::vector<std::string> objects_;
  int objectIndex_ = -1;

  std::vector<ScheduledEvent> events_;
  std::vector<EventTreeNode> nodes_;
  int selected_ = -1;
  int treeVersion_ = 0;
  long eventId_ = -1;
  long groupId_ = -1;
  long itemId_ = -1;
  bool modified_ = false;
  EventFields fields_;
  FieldStates states_;
};

}  // namespace nim::varnel

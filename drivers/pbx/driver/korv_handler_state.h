#pragma once
// The run-time state of one object handler, split by what it serves and by
// the lock that guards it (the lock order is stated in
// korv_object_handler.h). The type's definition itself is read once, when
// the handler is made, and needs no lock.

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "driver/korv_history_record.h"

namespace nim::pbx {

// The families whose notifications read every entry of their type back.
enum NotifiedFamily : int {
  kFamilyNone = 0,
  kFamilyAbbrDial = 1,
  kFamilyStationMapping = 2,
  kFamilyAuthCodes = 3,
  kFamilyAnalysis = 4,
  kFamilyDigit = 5,
  kFamilyAllEntries = 6,
  kFamilyListAll = 7,
};

// What the handler keeps of one routing-table kind between the commands of
// a change: the reply of the last listing of the table (when one is kept),
// the reply of the last display, and the keys of the last change and of
// the one before it.
struct RoutingTableState {
  bool has_listing = false;
  std::string listing;
  std::string display_reply;
  std::string last_key;
  std::string previous_key;
  // A change of the family was sent, and the switch reported a change of
  // it; the entry id the change named.
  bool change_pending = false;
  bool notified = false;
  std::string entry_id;
};

// The reply of the command on its way, as the session's receive thread
// reads it. Guarded by IterationLock: the command's thread sets it up
// before the command is sent, the reply sink works on it while the
// iteration is registered.
struct ReplyState {
  // An iteration of this handler waits for its reply.
  std::atomic<bool> busy{false};
  // The command sent, whose reply this is.
  std::string sent_command;
  // The field ids and count of the reply read so far; each reply learns
  // its own.
  std::vector<uint32_t> field_ids;
  int field_count = 0;
  // The complete lines of a reply read whole, taken before its end came.
  std::string held;
  // Why the last parse failed, for the iteration's message.
  std::string parse_failure;
  // The history listing in progress: the time its records must be later
  // than, whether an older record ended the scan, the month and year
  // carried from one record to the older next, and, while ReadChangesSince
  // runs, where the records go and of which types.
  std::string history_reference;
  bool history_ended = false;
  TimestampMemory history_memory;
  std::vector<KorvHistoryRecord>* history_records = nullptr;
  const std::set<std::string>* history_types = nullptr;
  // Whether the listing held a record of the reference minute or older:
  // a history that does not reach back that far may have forgotten
  // changes made since the reference.
  bool history_reached = false;
  // The changes the router already has ("stamp|HistoryChangeId"), not
  // listed again.
  std::multiset<std::string> history_seen;
};

// The operation of the host in progress. Only the thread that holds
// SwitchReadLock touches it (the reply sink reads it while that thread
// waits for the reply).
struct OperationState {
  int current_operation = 0;
  // The host asked for a read ("read"), not a plain query.
  bool read_mode = false;
  // The last command left for the switch whole: a reply lost after it
  // leaves open whether the switch carried it out.
  bool command_delivered = false;
  // Set while an operation blanks an object's fields instead of removing
  // it, with the number of fields blanked.
  bool delete_as_empty_run = false;
  int blanked_fields = 0;
  // The attribute whose value a command could not carry.
  std::string refused_path;
};

// The listing in progress: objects read, whether it found none, the keys
// it listed, and whether it already warned about its list file. Guarded as
// OperationState; the keys are also read by the notifications of
// list-all types, under RunStateLock.
struct ListingState {
  int objects_read = 0;
  bool list_was_empty = false;
  std::vector<std::string> listed_keys;
  bool sync_file_warned = false;
};

// The state the special families (routing tables, repeated entries,
// list-all, location-keyed, station mapping, authorization codes,
// abbreviated-dial lists) carry between the commands of one change.
// Guarded by RunStateLock: the command run sets it, the reply parser and
// the notification processing read it.
struct FamilyState {
  // The routing tables by RoutingTableKind, and the type's repeated
  // entries.
  RoutingTableState tables[2];
  RoutingTableState entries;
  // The repeat counter of the last renumbered change, as it was given.
  std::string repeat_counter;
  bool abbr_notification_mode = false;
  bool consume_entries = false;
  // The keys a reply is checked against.
  std::string current_key;
  std::string list_all_key;
  std::string location_key;
  std::string operation_key;
  // Displays counted, a change's memory, the list-all state of
  // notification processing, the two-step change of an entry and the
  // station-mapping memory.
  int display_counter = 0;
  bool switch_change = false;
  std::string switch_change_key;
  bool list_all_state = false;
  bool add_list_all = false;
  bool two_step_pending = false;
  bool station_mapping = false;
  std::string station_mapping_key;
  // The code of the driver's last change of an authorization code.
  std::string auth_code_key;
  // The numbers displayed one by one and the objects each showed (types
  // keyed by location).
  std::vector<std::pair<int, int>> location_records;
  // The location synchronisation: displays of the current location, its
  // state (1 in progress, 2 its last display), the location shown, and the
  // location number of the last change.
  int location_displays = 0;
  int location_state = 0;
  std::string current_static_id;
  std::string location_number;
};

// The change notification being handled. The qualifier is set by the
// listener's thread and read by the notification queue's, under
// RunStateLock; the rest belongs to the queue's one worker, which alone
// processes notifications (the family flag it sets under RunStateLock).
struct NotificationState {
  std::string last_qualifier;
  // The clock of the notifications' time stamps; tests inject one.
  LocalClock clock;
  // The family the notification's text raised.
  int notified_family = kFamilyNone;
  // The host refused the change handed to it; the command session was
  // lost or did not answer.
  bool refused = false;
  bool session_lost = false;
};

}  // namespace nim::pbx

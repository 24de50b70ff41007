#pragma once
// The handler of one switch object type, described entirely by the type's
// configuration section: its ZEPL names, keys, list command, test
// attribute, behaviour settings and attribute entries. The definition is
// read once, when the driver is made, and only read afterwards.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "driver/korv_attribute_def.h"
#include "driver/korv_history_record.h"
#include "driver/korv_type_settings.h"
#include "framework/ds_driver_base.h"
#include "thread/event.h"

namespace nim::protocol { class CWinConfigEx; }

namespace nim::pbx {

// The name of the marker a group node carries when its group collapses
// while it holds its empty-if value.
constexpr const char* kCollapseMarker = "###13Colapse";

// The switch's change history with the fields time, login, verb, object
// words, qualifier and date.
// The most a reply read whole may hold (a family's listing runs to some
// megabytes); more fails the command.
constexpr size_t kMaxHeldReply = 64u << 20;
// From this length on, a reply read whole is taken from the session in
// pieces (well below the session's own cap).
constexpr size_t kHoldReplyFrom = 256u << 10;
constexpr const char* kHistoryListCommand = "clist history\rf3\t5\t6\t7\t8\t2\rt\r";

// What the command in progress waits for, which decides how its reply is
// read.
enum IterationMode : int {
  kModeNone = 0,
  kModeList = 1,
  kModeDisplay = 2,
  kModeChange = 3,
  kModeHistory = 4,
  // The whole reply is kept as the type's listing and nothing is parsed.
  kModeCollect = 5,
};

// The two kinds of routing table whose rows are entries of a table page
// rather than objects of their own: analysis and digit conversion, each in
// an AAR and an ARS variant.
enum class RoutingTableKind : int { kAnalysis = 0, kDigit = 1 };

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

class KorvObjectHandler : public nim::dsdriver::DSObjectHandler {
 public:
  // Throws DSProtocolException (code 6) when an attribute entry is wrong;
  // everything built before the failure is freed.
  KorvObjectHandler(nim::dsdriver::DSDriverBase* owner, nim::protocol::CWinConfigEx* config, const std::string& section);
  ~KorvObjectHandler() override;

  void Execute(const char* operation, nim::dsdriver::DSConnector* connector, nim::protocol::CNode* node,
               nim::dsdriver::DSDriverIterator* iterator, nim::protocol::CContext* context) override;
  // 0 the type name, 1-5 the ZEPL names, otherwise empty.
  std::string GetName(int index) override;
  size_t OnReply(const char* text, size_t length, bool& done) override;

  // Reads one record of a ZEPL reply (the text from its start, or from
  // where the previous call stopped; never written to, never read past
  // `length`) into a node of this type. Without fieldCount the node goes to
  // *out (or is deleted when out is null); with it, to the current
  // iteration's results. Answers the characters consumed, 0 for an empty
  // text, -1 for a null text or a rejected reply; throws
  // DSProtocolException for an echo line alone or field ids after data.
  virtual long ParseReply(const char* text, size_t length, nim::protocol::CNode** out,
                          std::vector<uint32_t>& fieldIds, int* fieldCount, int entryNumber);
  // The parser of "cstatus" replies; ordinary types have none.
  virtual long ParseStatusReply(const char* text, size_t length);
  // Removes the groups the parser found empty; true when the whole node is.
  virtual bool CollapseEmptyEntries(nim::protocol::CNode* node);

  // Registers the iteration that collects the reply of the next command.
  void BeginIteration(nim::dsdriver::DSDriverIterator* iterator, int mode);
  void EndIteration(bool clearMode);
  // 1 built, 0 nothing to send, -1 refused (the iteration says why).
  int BuildCommand(std::string& command, const std::string& key, nim::protocol::CNode* node, int operation,
                   nim::dsdriver::DSDriverIterator* iterator);
  // The number of fields written, or a negative value on error.
  virtual int BuildFieldData(nim::protocol::CNode* node, int operation, std::string& fieldPart,
                             std::string& dataPart);
  int AppendNodeFields(nim::protocol::CNode* root, nim::protocol::CNode* current, std::string& fieldPart,
                       std::string& dataPart, nim::protocol::CNode* templateLevel, int& count,
                       bool skipGroupClearing);
  // False (nothing appended) when the value would break the command's
  // lines or fields.
  bool AppendField(int& count, std::string& fieldPart, std::string& dataPart, uint32_t fieldId, const std::string& value,
                   const std::string& path);
  nim::protocol::CNode* FindAttributeDef(nim::protocol::CNode* child, nim::protocol::CNode* templateLevel);
  static bool MatchNamePattern(const char* name, const char* pattern, bool allowIndex);
  // The default of the definition at a template path, variables resolved;
  // empty when there is none.
  virtual std::string GetAttributeDefault(const std::string& path);
  std::string BuildTestFieldList();
  // The short form of a command that is logged.
  std::string LogCommand(const std::string& command);
  void SetReplicate(nim::protocol::CNode* node);

  // One command on the switch for one object: built, sent with this
  // handler as reply sink, awaited and checked. 0 when it ran (or nothing
  // needed sending), -1 otherwise; the results are in the iteration.
  virtual int RunCommand(nim::dsdriver::DSConnector* connector, nim::protocol::CNode* node, int operation,
                         std::string& key, nim::dsdriver::DSDriverIterator* iterator, bool preDisplay);
  // 1 when every key attribute has a value, 0 when the key is incomplete.
  int GetObjectKey(nim::protocol::CNode* node, std::string& key, bool forAdd);
  // The path of a file in the installation root.
  static std::string FullSyncFilePath(const std::string& fileName);
  // The operation on one object: pre-display, change, read-back.
  virtual int ExecOperation(nim::dsdriver::DSConnector* connector, nim::protocol::CNode* node, int operation,
                            nim::dsdriver::DSDriverIterator* iterator, bool commit);
  // Completes a node that goes back to the host; answers 1.
  virtual int CompleteResult(nim::protocol::CNode* result, nim::protocol::CNode* request, bool fill);
  // Lists the type's objects into the iterator; non-zero on failure.
  virtual int ListObjects(nim::dsdriver::DSConnector* connector, nim::dsdriver::DSDriverIterator* iterator,
                          const std::string& timestamp);
  // Prepares the reading of a history listing: records must be later than
  // the reference (a padded time stamp).
  void StartHistoryScan(const std::string& reference);
  // Appends one line to the type's full-synchronisation file.
  virtual void WriteFullSyncLine(const std::string& line);
  // How long a command waits for its reply.
  static std::chrono::milliseconds ReplyWait(int responseTimeoutSpecial, int responseTimeoutList);

  // The iteration registered for the command in progress (none: null), and
  // the mode of its reply.
  static nim::dsdriver::DSDriverIterator* CurrentIteration();
  static int CurrentMode();
  bool IsBusy() const { return busy_; }
  int CurrentOperation() const { return current_operation_; }
  int ObjectsRead() const { return objects_read_; }
  void ResetObjectsRead() { objects_read_ = 0; }
  // Whether the last listing found no object at all.
  bool ListWasEmpty() const { return list_was_empty_; }
  const std::vector<std::string>& ListedKeys() const { return listed_keys_; }
  // Set while an operation blanks an object's fields instead of removing it.
  void SetDeleteAsEmptyRun(bool on) { delete_as_empty_run_ = on; }
  int BlankedFields() const { return blanked_fields_; }
  // The reply-sink state kept between the pieces of one reply.
  std::vector<uint32_t>& ReplyFieldIds() { return field_ids_; }

  // Fills the attribute tables from "Entry%d" and "ExtraEntry%d".
  virtual void LoadEntries(nim::protocol::CWinConfigEx* config, const std::string& section);
  // The attribute path of a field id, with the definition chosen (null and
  // an empty path when no definition fits).
  virtual std::string FindAttributeByFid(uint32_t id, const KorvAttributeDef** definition);

  // Change notifications: false when the record is the echo of the
  // driver's own pending change (which it thereby completes).
  virtual bool AcceptNotification(KorvHistoryRecord& record);
  // Reads the changed object back and hands it to the host; 0 when handled
  // or ignored, -1 when it failed.
  virtual int ProcessNotification(const KorvHistoryRecord& record);
  // Whether the host refused the change the last ProcessNotification
  // handed it (it takes changes only while it runs or synchronises).
  bool LastNotificationRefused() const { return notification_refused_; }
  // Whether the last ProcessNotification failed because the command
  // session was lost or did not answer.
  bool LastNotificationLostSession() const { return notification_session_lost_; }
  // The changes the switch's history lists since the reference (a padded
  // time stamp, its own minute included) for the types named, newest
  // first; 0, or -1 with the reason in the iterator.
  int ReadChangesSince(nim::dsdriver::DSConnector* connector, const std::string& reference,
                       const std::set<std::string>& types, std::vector<KorvHistoryRecord>* records,
                       nim::dsdriver::DSDriverIterator* iterator);
  // Operation type and first key of a node from a record; false for a verb
  // that is no change.
  virtual bool SetKeyFromRecord(nim::protocol::CNode* node, const KorvHistoryRecord& record);
  // The clock of the notifications' time stamps; tests inject one.
  void SetClock(LocalClock clock) { clock_ = std::move(clock); }
  const std::string& LastNotificationQualifier() const { return last_notification_qualifier_; }

  // Routing tables. The renumbering puts the row named by the change's
  // korvRepeatCounter into the field ids of a change command: 1 when done
  // (a counter of 1 or none leaves the ids as configured), 0 when the
  // counter is "0" (nothing changed), -1 when the counter is not a number
  // from 0 to 255 (nothing changed; *refusal, when given, says why).
  int RenumberAnalysisFields(std::string& command, nim::protocol::CNode* node, std::string* refusal = nullptr);
  int RenumberDigitFields(std::string& command, nim::protocol::CNode* node, std::string* refusal = nullptr);
  // One attribute of the row with that key and ordinal in the kept listing
  // (the first complete row has ordinal 2): the one-character text "\x01"
  // when no listing is kept, empty when no row matches.
  std::string FindAnalysisValue(int ordinal, const std::string& key, const std::string& attribute);
  std::string FindDigitValue(int ordinal, const std::string& key, const std::string& attribute);
  // The key of a row: mode 1 the first field (one leading separator
  // skipped), mode 0 the text between the first and the second TAB.
  static std::string RowKey(const std::string& row, int mode);
  // The cleaned value of a row at the attribute's position; an unknown
  // attribute gives the last field.
  static std::string AnalysisValueAt(const std::string& attribute, const std::string& row);
  static std::string DigitValueAt(const std::string& attribute, const std::string& row);
  RoutingTableState& RoutingTable(RoutingTableKind kind) { return tables_[static_cast<int>(kind)]; }

  // Repeated entries of the type, laid out by NumberFields, FieldList and
  // FIDList: the same lookups and renumbering as the routing tables.
  std::string FindEntryValue(int ordinal, const std::string& key, const std::string& attribute);
  std::string EntryValueAt(const std::string& attribute, const std::string& entry);
  int RenumberEntryFields(std::string& command, nim::protocol::CNode* node, std::string* refusal = nullptr);
  // Mode 0 turns an add into a change of the next free entry (or of
  // LDAPfindFIDInstanceNum), mode 1 a delete into a change that blanks the
  // entry. 1 when done, -1 when refused (*refusal says why).
  int MakeEntryChange(std::string& command, const std::string& key, int mode, std::string* refusal = nullptr);
  // Personal abbreviated-dialling lists: the list number of a type (1 to
  // 3), the display and change commands rewritten to name the list, and
  // whether a display reply belongs to the type's list.
  static int AbbrListNumber(const std::string& type);
  void RewriteAbbrDisplay(std::string& command, const std::string& key, const std::string& type);
  // A change without the list field (or with it first) names the type's
  // list.
  static void RewriteAbbrChange(std::string& command, const std::string& type);
  static bool IsReplyForList(const std::string& reply, const std::string& type);
  // Set while a change notification of a list is handled: its display
  // command carries the list words after the extension.
  void SetAbbrNotificationMode(bool on) { abbr_notification_mode_ = on; }

  // Appends the keys of the entries of the type's kept listing by the
  // listing kind (0-9), and clears the listing; answers the keys added.
  int ListEntryKeys(std::vector<std::string>& keys, int kind);
  // The listing kind the notifications of the type use (-1: none).
  int ListingKind() const;
  // Sends the display command of one object (chosen by its type) and waits
  // for its reply, as long as any command: 0 when read (status 8 when the
  // switch does not know it), -1 when refused, not sent or not answered in
  // time (the iteration says why).
  int ReadBackObject(nim::dsdriver::DSConnector* connector, nim::protocol::CNode* node, int operation,
                     const std::string& key, nim::dsdriver::DSDriverIterator* iterator, bool goOn,
                     const std::string& secondQualifier);
  // Displays the objects MinStaticID to MaxStaticID one by one (only
  // `wanted` when it is not 0); a number the switch does not know is
  // skipped. False when a command could not be sent or was not answered.
  bool DisplayStaticIDs(nim::dsdriver::DSDriverIterator* iterator, nim::dsdriver::DSConnector* connector, int wanted);
  // The family a notification's text raised (kFamilyNone: none).
  int NotifiedFamilyFlag() const { return notified_family_; }
  // While set, displays of the list-all families go out as lists.
  void SetListAllState(bool on) { list_all_state_ = on; }
  int DisplayCounter() const { return display_counter_; }
  // 1 when a reply belongs to the object asked for (by the kind of its
  // key field), 0 otherwise and for an error reply.
  int IsReplyForKey(const std::string& reply, int kind);
  // Takes the entry just parsed out of a reply that lists every entry: 1
  // when removed (or consumption is off), 0 when no entry end was found.
  int ConsumeFirstEntry(std::string& reply);
  void SetConsumeEntries(bool on) { consume_entries_ = on; }
  // The keys a reply is checked against.
  void SetCurrentKey(const std::string& key) { current_key_ = key; }
  void SetListAllKey(const std::string& key) { list_all_key_ = key; }
  void SetLocationKey(const std::string& key) { location_key_ = key; }
  void SetOperationKey(const std::string& key) { operation_key_ = key; }
  const std::string& CurrentKey() const { return current_key_; }

  // The kept listing and display of the type's entries.
  RoutingTableState& RepeatedEntries() { return entries_; }
  // The repeat counter of the last renumbered change, as it was given.
  const std::string& RepeatCounterText() const { return repeat_counter_; }

  // The n-th (1-based) name of the type's keys; empty past the last.
  std::string GetKeyName(int n) const;

  const KorvTypeSettings& Settings() const { return settings_; }
  // The complete ZEPL command that lists every object of the type.
  const std::string& ListCommand() const { return list_command_; }
  // The test attribute's path with its instance placeholder, and the path
  // of its first instance.
  const std::string& TestPathPattern() const { return test_path_pattern_; }
  const std::string& TestInstancePath() const { return test_instance_path_; }
  nim::protocol::CNode* TemplateNode() const { return template_.get(); }
  const std::map<uint32_t, std::unique_ptr<KorvAttributeDef>>& FieldNumberMap() const { return fields_; }
  const std::map<std::string, KorvAttributeDef*>& AttributeNameMap() const { return names_; }
  const std::vector<KorvAttributeDef*>& RequiredList() const { return required_; }
  const std::vector<std::unique_ptr<KorvAttributeDef>>& NoFieldList() const { return no_field_; }
  bool HasCollapsibleGroups() const { return has_collapsible_groups_; }

  // State shared by every handler of the loaded driver. The events live
  // while any handler does: one that leaves never closes them under a
  // handler that may still be waiting.
  static std::shared_ptr<nim::thread::Event> ReplyCompleteEvent();
  static std::shared_ptr<nim::thread::Event> NoOwnChangePendingEvent();
  // Serialises the reading of the switch by operations, listings and
  // notifications.
  static std::recursive_mutex& SwitchReadLock();
  // Guards the run-time values shared by commands, listings and
  // notifications.
  static std::recursive_mutex& RunStateLock();
  static int LiveHandlers();
  // Guards the registered iteration and mode (IterationSlot, ModeSlot).
  static std::mutex& IterationLock();
  static nim::dsdriver::DSDriverIterator*& IterationSlot();
  static int& ModeSlot();

  // The normalised forms of the list command and the test path; exposed
  // for the configuration tools and tests.
  static std::string NormaliseListCommand(const std::string& value);
  static void RewriteTestPath(const std::string& value, std::string* pattern, std::string* instance);

 protected:
  // Sends a command and waits for its reply; -1 (status 2) when it could
  // not be sent or no reply came in time.
  // *timedOut, when given, tells a reply that did not come from a command
  // that could not be sent.
  int SendAndWait(nim::dsdriver::DSConnector* connector, const std::string& command, int mode,
                  nim::dsdriver::DSDriverIterator* iterator, std::chrono::milliseconds wait,
                  bool* timedOut = nullptr);

 private:
  void ReadSettings(nim::protocol::CWinConfigEx* config, const std::string& section);
  // Logs the message and throws it with code 6.
  [[noreturn]] void Refuse(const std::string& text);
  void AddEntry(std::unique_ptr<KorvAttributeDef> def, const std::string& path, const std::string& section,
                const char* key, int n);
  void AddExtraEntry(std::unique_ptr<KorvAttributeDef> def, const std::string& path, const std::string& section,
                     int n);

  std::string type_name_;
  KorvTypeSettings settings_;
  std::string list_command_;
  std::string test_path_pattern_;
  std::string test_instance_path_;
  std::unique_ptr<nim::protocol::CNode> template_;
  std::map<uint32_t, std::unique_ptr<KorvAttributeDef>> fields_;
  std::map<std::string, KorvAttributeDef*> names_;
  std::vector<KorvAttributeDef*> required_;
  std::vector<std::unique_ptr<KorvAttributeDef>> no_field_;
  bool has_collapsible_groups_ = false;
  bool counted_ = false;

  // Run-time state of the command in progress: set by the thread that runs
  // it before the command is sent, read by the session's receive thread
  // while the module's iteration lock is held (Begin/EndIteration take it).
  std::atomic<bool> busy_{false};
  int current_operation_ = 0;
  bool read_mode_ = false;
  // The last command left for the switch whole: a reply lost after it
  // leaves open whether the switch carried it out.
  bool command_delivered_ = false;
  std::vector<uint32_t> field_ids_;
  int field_count_ = 0;
  int objects_read_ = 0;
  bool list_was_empty_ = false;
  std::vector<std::string> listed_keys_;
  bool delete_as_empty_run_ = false;
  int blanked_fields_ = 0;
  // Whether this listing already warned about its list file.
  bool sync_file_warned_ = false;
  // Why the last parse failed, for the iteration's message.
  std::string parse_failure_;
  // The attribute whose value a command could not carry.
  std::string refused_path_;
  // Notification state, touched by the listener's and the queue's threads
  // under RunStateLock.
  std::string last_notification_qualifier_;
  LocalClock clock_;

  // The history listing in progress: the time its records must be later
  // than, whether an older record ended the scan, and the month and year
  // carried from one record to the older next.
  // Routing-table state, set by the command run and read by the reply
  // parser under RunStateLock.
  RoutingTableState tables_[2];
  std::string repeat_counter_;
  int RenumberTableFields(RoutingTableKind kind, std::string& command, nim::protocol::CNode* node,
                          std::string* refusal);
  std::string FindTableValue(RoutingTableKind kind, int ordinal, const std::string& key, const std::string& attribute);
  int RenumberByCounter(const std::vector<std::string>& ids, std::string& command, nim::protocol::CNode* node,
                        std::string& displayReply, std::string* refusal);
  RoutingTableState entries_;
  bool abbr_notification_mode_ = false;
  bool consume_entries_ = false;
  std::string current_key_;
  std::string list_all_key_;
  std::string location_key_;
  std::string operation_key_;
  // RowKey for a row that opens a line of the reply or not.
  static std::string RowKeyAt(const std::string& row, int mode, bool atLineStart);
  int EntryPosition(const std::string& attribute) const;
  int CountDisplayedEntries() const;

  // The command run's state between the commands of a family (guarded by
  // RunStateLock): displays counted, a change's memory, the list-all state
  // of notification processing, the two-step change of an entry, the
  // station-mapping memory, and the command on its way (under
  // IterationLock).
  int display_counter_ = 0;
  bool switch_change_ = false;
  std::string switch_change_key_;
  bool list_all_state_ = false;
  bool add_list_all_ = false;
  bool two_step_pending_ = false;
  bool station_mapping_ = false;
  std::string station_mapping_key_;
  // The code of the driver's last change of an authorization code.
  std::string auth_code_key_;
  std::string sent_command_;
  int notified_family_ = kFamilyNone;
  // What the command run does after adapting a command.
  enum class RunAction { kSend, kDisplayStaticIDs, kRefused };
  RunAction AdaptCommand(std::string& command, std::string& key, nim::protocol::CNode* node, int operation,
                         nim::dsdriver::DSDriverIterator* iterator);
  // Turns a display of the family into a list of its table.
  void DisplayToList(std::string& command, const std::string& key);
  // The reply of a family command, complete up to `length`: kept for the
  // family and read into its node. False when the reply is not one of a
  // family's and takes the ordinary path.
  bool DeliverFamilyReply(const char* text, size_t length, nim::dsdriver::DSDriverIterator* iteration, int mode);
  // The node of a routing-table key from the rows of a reply: one entry per
  // row of the key, numbered from 1 as the repeat counter numbers them.
  std::unique_ptr<nim::protocol::CNode> BuildTableNode(RoutingTableKind kind, const std::string& reply,
                                                       const std::string& key);
  // The rows of a routing-table page (key and text, in reply order); false
  // when the reply holds no page of that table.
  struct TableRowText {
    std::string key;
    std::string text;
    bool at_line_start = false;
  };
  static bool TableRows(RoutingTableKind kind, bool ars, const std::string& reply, std::vector<TableRowText>* rows);
  // ListEntryKeys of kind 9: entries with a qualifier, each key given as
  // the key, ExtraZEPLCommand and the qualifier.
  int ListQualifiedEntryKeys(const std::string& reply, std::vector<std::string>& keys);
  // The numbered objects displayed one by one, each waiting `wait` for
  // its reply; *any, when given, tells whether one was found.
  int DisplayNumbered(nim::dsdriver::DSConnector* connector, nim::dsdriver::DSDriverIterator* iterator, int wanted,
                      std::chrono::milliseconds wait, bool* any);
  // The numbers displayed one by one and the objects each showed (types
  // keyed by location).
  std::vector<std::pair<int, int>> location_records_;
  // The location synchronisation: displays of the current location, its
  // state (1 in progress, 2 its last display), the location shown, and the
  // location number and key of the last change.
  int location_displays_ = 0;
  int location_state_ = 0;
  std::string current_static_id_;
  std::string location_number_;
  void SetFamilyFlags(const std::string& text);
  void ClearFamilyState();
  int ProcessAllEntries(nim::dsdriver::DSConnector* connector, const KorvHistoryRecord& record,
                        const std::string& qualifier);

  std::string history_reference_;
  bool history_ended_ = false;
  TimestampMemory history_memory_;
  // While ReadChangesSince runs: where the records go, and of which types.
  std::vector<KorvHistoryRecord>* history_records_ = nullptr;
  const std::set<std::string>* history_types_ = nullptr;
  bool notification_refused_ = false;
  bool notification_session_lost_ = false;

  size_t DeliverReply(const char* text, size_t length, bool& done);
  // One whole reply of `end` characters (the lines taken before and the
  // rest); answers `consumed`, what the session's text gave of it.
  size_t DeliverWholeReply(const char* text, size_t end, bool& done, nim::dsdriver::DSDriverIterator* iteration,
                           int mode, size_t consumed);
  // The complete lines of a reply read whole, taken before its end came.
  std::string held_reply_;
  // Reads the complete lines of a history listing's reply.
  size_t ReadHistory(const char* text, size_t length, bool& done, nim::dsdriver::DSDriverIterator* iteration);
  void TakeHistoryRecord(const std::string& line, nim::dsdriver::DSDriverIterator* iteration);
  int ListHistory(nim::dsdriver::DSConnector* connector, nim::dsdriver::DSDriverIterator* iterator,
                  const std::string& timestamp);
  void FinishReply(bool& done);
  // The records of a reply that lists every entry of one object, read into
  // that one object.
  void ReadEntriesAsOneObject(const char* text, size_t length, nim::dsdriver::DSDriverIterator* iteration);
  static void CopyLeaves(nim::protocol::CNode* root, nim::protocol::CNode* from, nim::protocol::CNode* to);
  // The error line from lineStart to lineEnd: the iteration's status and
  // message; answers the characters consumed.
  long ErrorLine(const char* text, size_t length, size_t lineStart, size_t lineEnd,
                 nim::dsdriver::DSDriverIterator* iteration);
  int ListByDisplays(nim::dsdriver::DSConnector* connector, nim::dsdriver::DSDriverIterator* iterator);
  long ParseRecord(const char* text, size_t length, nim::protocol::CNode** out, std::vector<uint32_t>& fieldIds,
                   int* fieldCount, int entryNumber = 0);
  // The name (and value) under which an attribute of entry `entryNumber`
  // of a reply is stored.
  std::string EntryAttribute(nim::protocol::CNode* node, const std::string& name, std::string& value, int entryNumber);
};

}  // namespace nim::pbx

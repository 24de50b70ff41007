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
#include "driver/korv_handler_state.h"
#include "driver/korv_history_record.h"
#include "driver/korv_type_settings.h"
#include "framework/ds_driver_base.h"
#include "protocol/messenger.h"
#include "thread/event.h"

namespace nim::protocol { class CWinConfigEx; }

namespace nim::pbx {

// The name of the marker a group node carries when its group collapses
// while it holds its empty-if value.
constexpr const char* kCollapseMarker = "###13Colapse";

// The most a reply read whole may hold (a family's listing runs to some
// megabytes); more fails the command.
constexpr size_t kMaxHeldReply = 64u << 20;
// From this length on, a reply read whole is taken from the session in
// pieces (well below the session's own cap).
constexpr size_t kHoldReplyFrom = 256u << 10;
// The switch's change history with the fields time, login, verb, object
// words, qualifier and date.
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

// Locks. Every handler of the loaded driver shares them (one command
// session serves every type), and a thread takes them only in this order:
//
//   1. SwitchReadLock (recursive): the reading of the switch by an
//      operation, a listing or a notification, from its first command to
//      its last. Guards OperationState and ListingState. An operation that
//      changes the switch releases it while it waits for the echo of its
//      change, so no caller may hold it around such an operation.
//   2. IterationLock: the registered iteration and its mode, and the
//      handler's ReplyState. The session's receive thread holds it for as
//      long as it reads a reply into the iteration.
//   3. RunStateLock (recursive): FamilyState and NotificationState, shared
//      by the command run, the reply parser (under IterationLock) and the
//      listener's and notification queue's threads.
//   4. The module lock (inside korv_object_handler.cc): the handler count
//      and the shared events; nothing is taken under it.
//
// A lock may be skipped, never taken against the order: nothing that holds
// RunStateLock registers an iteration or waits for a reply, and nothing
// waits for a reply while holding IterationLock or RunStateLock. The
// own-change registry's and a result iterator's locks are taken last and
// alone.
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
  // Takes the answer of a display out of the iteration: a test's only
  // checks the key it names (status 8 when another object answered), any
  // other is completed from the request and put back. False when there was
  // no answer (status 8 for a query or a test).
  bool TakeAnswer(nim::dsdriver::DSDriverIterator* iterator, nim::protocol::CNode* request, int operation,
                  const std::string& key);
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
  // The waits of the command session's settings: a command's reply, a
  // listing's, the history's, and the echo of the driver's own change (0
  // without a switch session).
  enum class WaitKind { kCommand, kListing, kHistory, kOwnChangeEcho };
  static std::chrono::milliseconds SessionWait(nim::dsdriver::DSConnector* connector, WaitKind kind);

  // The iteration registered for the command in progress (none: null), and
  // the mode of its reply.
  static nim::dsdriver::DSDriverIterator* CurrentIteration();
  static int CurrentMode();
  bool IsBusy() const { return reply_.busy; }
  int CurrentOperation() const { return operation_.current_operation; }
  int ObjectsRead() const { return listing_.objects_read; }
  void ResetObjectsRead() { listing_.objects_read = 0; }
  // Whether the last listing found no object at all.
  bool ListWasEmpty() const { return listing_.list_was_empty; }
  const std::vector<std::string>& ListedKeys() const { return listing_.listed_keys; }
  // Set while an operation blanks an object's fields instead of removing it.
  void SetDeleteAsEmptyRun(bool on) { operation_.delete_as_empty_run = on; }
  int BlankedFields() const { return operation_.blanked_fields; }
  // The reply-sink state kept between the pieces of one reply.
  std::vector<uint32_t>& ReplyFieldIds() { return reply_.field_ids; }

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
  bool LastNotificationRefused() const { return notification_.refused; }
  // Whether the last ProcessNotification failed because the command
  // session was lost or did not answer.
  bool LastNotificationLostSession() const { return notification_.session_lost; }
  // The changes the switch's history lists since the reference (a padded
  // time stamp, its own minute included) for the types named (null: every
  // record, also of types no handler serves), newest first; 0, or -1 with
  // the reason in the iterator.
  int ReadChangesSince(nim::dsdriver::DSConnector* connector, const std::string& reference,
                       const std::set<std::string>* types, std::vector<KorvHistoryRecord>* records,
                       nim::dsdriver::DSDriverIterator* iterator);
  // Before a history listing: the changes the router already has, each as
  // its time stamp, "|" and its HistoryChangeId; a listing for the host's
  // synchronisation leaves them out.
  void PrepareHistoryReading(std::multiset<std::string> seen);
  // After a history listing that succeeded: whether it held a record of
  // the reference minute or older. When it did not, the switch may have
  // forgotten changes made since the reference.
  bool HistoryReachedReference();
  // Operation type and first key of a node from a record; false for a verb
  // that is no change.
  virtual bool SetKeyFromRecord(nim::protocol::CNode* node, const KorvHistoryRecord& record);
  // The clock of the notifications' time stamps; tests inject one.
  void SetClock(LocalClock clock) { notification_.clock = std::move(clock); }
  const std::string& LastNotificationQualifier() const { return notification_.last_qualifier; }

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
  RoutingTableState& RoutingTable(RoutingTableKind kind) { return family_.tables[static_cast<int>(kind)]; }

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
  void SetAbbrNotificationMode(bool on) { family_.abbr_notification_mode = on; }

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
  int NotifiedFamilyFlag() const { return notification_.notified_family; }
  // While set, displays of the list-all families go out as lists.
  void SetListAllState(bool on) { family_.list_all_state = on; }
  int DisplayCounter() const { return family_.display_counter; }
  // 1 when a reply belongs to the object asked for (by the kind of its
  // key field), 0 otherwise and for an error reply.
  int IsReplyForKey(const std::string& reply, int kind);
  // Takes the entry just parsed out of a reply that lists every entry: 1
  // when removed (or consumption is off), 0 when no entry end was found.
  int ConsumeFirstEntry(std::string& reply);
  void SetConsumeEntries(bool on) { family_.consume_entries = on; }
  // The keys a reply is checked against.
  void SetCurrentKey(const std::string& key) { family_.current_key = key; }
  void SetListAllKey(const std::string& key) { family_.list_all_key = key; }
  void SetLocationKey(const std::string& key) { family_.location_key = key; }
  void SetOperationKey(const std::string& key) { family_.operation_key = key; }
  const std::string& CurrentKey() const { return family_.current_key; }

  // The kept listing and display of the type's entries.
  RoutingTableState& RepeatedEntries() { return family_.entries; }
  // The repeat counter of the last renumbered change, as it was given.
  const std::string& RepeatCounterText() const { return family_.repeat_counter; }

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
  // The locks, in the order stated above the class.
  static std::recursive_mutex& SwitchReadLock();
  static std::mutex& IterationLock();
  static std::recursive_mutex& RunStateLock();
  static int LiveHandlers();
  static nim::dsdriver::DSDriverIterator*& IterationSlot();
  static int& ModeSlot();

  // Every message of the handlers leaves through Report: logged at `level`
  // through the process's messenger. The string-id form formats the id's
  // text from the driver's table only when the level is enabled.
  static void Report(nim::protocol::msg::MSG_TYPE level, const std::string& text);
  static void Report(nim::protocol::msg::MSG_TYPE level, int id, ...);
  // A failure the iteration reports to the host: its result becomes
  // `status` with the text, which is reported at `level`. Answers -1.
  static int ReportFailure(nim::dsdriver::DSDriverIterator* iteration, int status, nim::protocol::msg::MSG_TYPE level,
                           const std::string& text);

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
  // Reports the message as an error and throws it with code 6.
  [[noreturn]] static void Refuse(const std::string& text);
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

  // The run-time state, each part with the lock named in its type's
  // comment (korv_handler_state.h).
  ReplyState reply_;
  OperationState operation_;
  ListingState listing_;
  FamilyState family_;
  NotificationState notification_;

  int RenumberTableFields(RoutingTableKind kind, std::string& command, nim::protocol::CNode* node,
                          std::string* refusal);
  std::string FindTableValue(RoutingTableKind kind, int ordinal, const std::string& key, const std::string& attribute);
  int RenumberByCounter(const std::vector<std::string>& ids, std::string& command, nim::protocol::CNode* node,
                        std::string& displayReply, std::string* refusal);
  // RowKey for a row that opens a line of the reply or not.
  static std::string RowKeyAt(const std::string& row, int mode, bool atLineStart);
  int EntryPosition(const std::string& attribute) const;
  int CountDisplayedEntries() const;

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
  void SetFamilyFlags(const std::string& text);
  void ClearFamilyState();
  int ProcessAllEntries(nim::dsdriver::DSConnector* connector, const KorvHistoryRecord& record,
                        const std::string& qualifier);

  size_t DeliverReply(const char* text, size_t length, bool& done);
  // One whole reply of `end` characters (the lines taken before and the
  // rest); answers `consumed`, what the session's text gave of it.
  size_t DeliverWholeReply(const char* text, size_t end, bool& done, nim::dsdriver::DSDriverIterator* iteration,
                           int mode, size_t consumed);
  // Reads the complete lines of a history listing's reply.
  size_t ReadHistory(const char* text, size_t length, bool& done, nim::dsdriver::DSDriverIterator* iteration);
  void TakeHistoryRecord(const std::string& line, nim::dsdriver::DSDriverIterator* iteration);
  // An error line answers the history listing: the reading fails with the
  // switch's text.
  void RefuseHistory(const char* text, size_t length, nim::dsdriver::DSDriverIterator* iteration);
  int ListHistory(nim::dsdriver::DSConnector* connector, nim::dsdriver::DSDriverIterator* iterator,
                  const std::string& timestamp);
  void FinishReply(bool& done);
  // A reply the parser rejected fails the iteration with the parser's
  // reason.
  void FailParse(nim::dsdriver::DSDriverIterator* iteration);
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

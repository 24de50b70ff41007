// The object handler's side of change notifications: it recognises the
// echoes of the driver's own changes, reads a changed object back from the
// switch and hands it to the host with the notification's context.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "driver/korv_driver.h"
#include "driver/korv_messages.h"
#include "driver/korv_object_handler.h"
#include "driver/korv_own_changes.h"
#include "framework/ds_driver_iterator.h"
#include "protocol/messenger.h"
#include "text/ascii_case.h"

using nim::dsdriver::DSConnector;
using nim::dsdriver::DSDriverIterator;
using nim::protocol::CContext;
using nim::protocol::CNode;
using nim::protocol::CNodeList;
using nim::protocol::NODE_OP_DELETED;
using nim::protocol::NODE_OP_QUERY;
using nim::protocol::NODE_OP_TEST;
namespace msg = nim::protocol::msg;

namespace nim::pbx {

// Decides whether a record goes on to processing: false means it is the echo of a change the
// driver made itself. The record is also altered in place, because a family's kept key may replace
// its qualifier, and both the echo match here and the key set later by SetKeyFromRecord depend on
// that replacement.
bool KorvObjectHandler::AcceptNotification(KorvHistoryRecord& record) {
  {
    std::lock_guard<std::recursive_mutex> lock(RunStateLock());
    // Saved before any substitution, so this is the qualifier as the switch reported it.
    // ProcessNotification prefers it, when it is not empty, for its trace line and for recognising
    // the family.
    notification_.last_qualifier = record.qualifier;
    // The families' records name the table, not the entry: the key the
    // driver's own change of the family kept stands for it.
    const std::string& object = record.object;
    // An empty kept key leaves the record's own qualifier in place.
    auto substitute = [&](const std::string& key) {
      if (!key.empty()) record.qualifier = key;
    };
    RoutingTableState& analysis = RoutingTable(RoutingTableKind::kAnalysis);
    RoutingTableState& digit = RoutingTable(RoutingTableKind::kDigit);
    if (object.find("off-pbx-tele station-mapping") != std::string::npos) {
      substitute(family_.station_mapping_key);
    } else if (object.find("authorizatio") != std::string::npos) {
      // The key stands for the one report of the driver's own change: a
      // later change by another login keeps the code it names.
      substitute(family_.auth_code_key);
      family_.auth_code_key.clear();
    } else if (settings_.ListAllOnSwChange && family_.display_counter != 0) {
      // Tested ahead of the routing tables: while displays are being counted for such a type, the
      // branches below are not reached and their notified flags stay as they are.
      substitute(family_.switch_change_key);
    } else if (object.find("aar analysis") != std::string::npos || object.find("ars analysis") != std::string::npos) {
      // Analysis records keep a key they name themselves. With a last key of "9", an empty
      // qualifier becomes "9" but "5" stays "5". The digit-conversion branch below replaces the
      // qualifier in both cases.
      if (record.qualifier.empty()) substitute(analysis.last_key);
      if (analysis.change_pending) analysis.notified = true;
    } else if (object.find("aar digit-conversion") != std::string::npos ||
               object.find("ars digit-conversion") != std::string::npos) {
      substitute(digit.last_key);
      if (digit.change_pending) digit.notified = true;
    } else if (settings_.AarArsFormat) {
      if (settings_.DelayToClient && record.qualifier.empty()) substitute(family_.entries.last_key);
      if (family_.entries.change_pending) family_.entries.notified = true;
    }
  }
  if (!record.own_login) return true;
  // A record with both flags set is matched with an empty qualifier, even if a key was substituted
  // above.
  const std::string qualifier = record.next && record.blocked ? std::string() : record.qualifier;
  // The login alone does not make a record an echo, as changes can be made under it outside the
  // driver. One that matches no noted change is accepted like another login's.
  if (!OwnChanges::Instance().MatchEcho(GetName(0), VerbToOperation(record.verb), record.next, qualifier)) return true;
  Report(msg::MSG_TRACE, messages::IDS_OWN_CHANGE_SEEN, record.verb.c_str(), record.object.c_str(),
         record.qualifier.c_str());
  return false;
}

// Gives the node its operation and, for types with more than one object, its key. An unknown verb
// maps to 0 and returns false; ProcessNotification then ends with 0 after the warning, since the
// same record would fail the same way again.
bool KorvObjectHandler::SetKeyFromRecord(CNode* node, const KorvHistoryRecord& record) {
  const int op = VerbToOperation(record.verb);
  if (op == 0) {
    Report(msg::MSG_WARNING, messages::IDS_NOTIFY_UNKNOWN_OPERATION, record.object.c_str(), record.qualifier.c_str(),
           record.verb.c_str());
    return false;
  }
  node->SetOpType(op);
  if (!settings_.SingleObject) node->SetValue(GetKeyName(1), record.qualifier);
  return true;
}

// Reads the changed object back and hands it to the host. It returns -1 when the connector, memory
// or the read fails, with session_lost telling a lost session from other failures. A 0 does not
// prove that the host took the change: a refusal shows only in notification_.refused. Both flags
// are reset first, so they describe this attempt alone.
int KorvObjectHandler::ProcessNotification(const KorvHistoryRecord& record) {
  notification_.refused = false;
  notification_.session_lost = false;
  std::string qualifier;
  {
    std::lock_guard<std::recursive_mutex> lock(RunStateLock());
    qualifier = !notification_.last_qualifier.empty() ? notification_.last_qualifier : record.qualifier;
  }
  Report(msg::MSG_TRACE, messages::IDS_PROCESSING_NOTIFICATION, record.verb.c_str(), record.object.c_str(),
         qualifier.c_str());
  {
    std::lock_guard<std::recursive_mutex> lock(RunStateLock());
    SetFamilyFlags(messages::FormatText(messages::IDS_PROCESSING_NOTIFICATION, record.verb.c_str(),
                                        record.object.c_str(), qualifier.c_str()));
  }
  DSConnector* connector = Owner() != nullptr ? Owner()->GetConnector() : nullptr;
  if (connector == nullptr) {
    Report(msg::MSG_ERROR, messages::IDS_NOTIFY_NO_CONNECTION, record.object.c_str(), record.qualifier.c_str());
    return -1;
  }
  // A change of a personal abbreviated-dial list is one of the list the
  // notification names.
  std::string nodeName = GetName(0);
  // The number is looked for in object and qualifier joined by a space, so it is found even where
  // the two meet: "abbr pers list" with qualifier "3" gives "list 3" and the third node name. Text
  // with neither "list 3" nor "list 2" takes the plain name.
  if (notification_.notified_family == kFamilyAbbrDial) {
    const std::string text = record.object + " " + qualifier;
    nodeName = text.find("list 3") != std::string::npos   ? "korvathAbbrdialperslist3"
               : text.find("list 2") != std::string::npos ? "korvathAbbrdialperslist2"
                                                          : "korvathAbbrdialpers";
  }
  std::unique_ptr<CNode> node(new (std::nothrow) CNodeList(nullptr, nodeName, nullptr, 0));
  if (!node) {
    Report(msg::MSG_ERROR, messages::IDS_NOTIFY_MEMORY, record.object.c_str(), record.qualifier.c_str());
    return -1;
  }
  if (!SetKeyFromRecord(node.get(), record)) return 0;
  const int op = node->GetOpType();
  // Returns -1 so that callers can write "return failed(iterator)". The status must still be that
  // of the failed call, because session_lost is taken from it.
  auto failed = [&](const DSDriverIterator& iterator) {
    notification_.session_lost = iterator.GetStatus() == nim::dsdriver::kStatusSessionError;
    Report(msg::MSG_ERROR, messages::IDS_NOTIFY_FAILED, record.object.c_str(), record.qualifier.c_str(),
           iterator.GetMessage().c_str());
    return -1;
  };

  // A removed object can no longer be read, so its node goes to the host with the key alone.
  if (op != NODE_OP_DELETED) {
    DSDriverIterator iterator(Owner());
    iterator.SetStatus(nim::dsdriver::kStatusDone);
    operation_.current_operation = op;
    operation_.read_mode = false;
    // Held to the end of this block, which includes ProcessAllEntries and its hand-overs to the
    // host; a single object is handed over after the release. RunStateLock is taken inside this
    // lock, here and in the methods called, and taking the two in the opposite order elsewhere
    // could deadlock.
    std::lock_guard<std::recursive_mutex> operationLock(SwitchReadLock());
    bool deleted = false;
    if (settings_.DeleteAsEmpty && settings_.DeleteAsEmptyFrmSwitch && !settings_.DeleteAsEmptySpec) {
      if (ExecOperation(connector, node.get(), NODE_OP_TEST, &iterator, false) != 0) return failed(iterator);
      if (iterator.GetStatus() != nim::dsdriver::kStatusNotFound) return 0;
      // An object the test did not find is passed on as deleted, whatever verb was recorded, and
      // skips the read below.
      deleted = true;
      node->SetOpType(NODE_OP_DELETED);
    }
    if (!deleted) {
      // This type can only be kept right by reading all its entries, which the settings do not
      // allow. It stops before any read, so that a partial result cannot pass for a complete one.
      if (settings_.ModSwitchNeedGetAllEntries && !settings_.ModSwitchGetAllEntries && !family_.list_all_state) {
        Report(msg::MSG_ERROR, messages::IDS_NOTIFY_ALL_ENTRIES, GetName(0).c_str(), GetName(0).c_str());
        std::lock_guard<std::recursive_mutex> lock(RunStateLock());
        notification_.notified_family = kFamilyNone;
        return -1;
      }
      iterator.CleanVector();
      iterator.SetStatus(nim::dsdriver::kStatusDone);
      bool gone = false;
      if (ExecOperation(connector, node.get(), NODE_OP_QUERY, &iterator, false) != 0) {
        // Only a keyed object outside the families may count as gone, because its key is enough to
        // describe the change. For the others "not found" is a failure like any other status.
        if (iterator.GetStatus() != nim::dsdriver::kStatusNotFound || settings_.SingleObject ||
            notification_.notified_family != kFamilyNone || family_.list_all_state)
          return failed(iterator);
        gone = true;
      }
      // The families whose every entry is read back on a change.
      const bool familyFlagged = notification_.notified_family != kFamilyNone &&
                                 notification_.notified_family != kFamilyAbbrDial &&
                                 (notification_.notified_family != kFamilyListAll || settings_.ListAllOnSwChange);
      // The single read has to succeed before the whole family is read. Its result is then
      // dropped, as ProcessAllEntries reads the entries again one by one.
      if (!gone && ((settings_.ModSwitchGetAllEntries && familyFlagged) ||
                    (family_.list_all_state && settings_.RepeatFrmLDAPOnAddListAll))) {
        iterator.CleanVector();
        return ProcessAllEntries(connector, record, qualifier);
      }
      std::unique_ptr<CNode> read(gone ? nullptr : iterator.TakeNode(-1, true));
      if (read) {
        // The node came from a query, so the recorded operation is put on it before it replaces
        // the node that held only the key.
        read->SetOpType(op);
        node = std::move(read);
      } else if (gone) {
        // The switch recorded the change, but the object has gone since (a
        // later removal, read after the change): the change is passed on as
        // recorded, with its key, and the removal follows it.
        Report(msg::MSG_WARNING, record.object + "<" + record.qualifier + "> is no longer on the switch; its " +
                                     record.verb + " change is passed on with its key only.\n");
      } else {
        // The query can succeed and still yield no node; without this the error line would give no
        // reason.
        if (iterator.GetMessage().empty()) iterator.SetMessage("the object was not found on the switch");
        return failed(iterator);
      }
    }
  }

  auto context = std::make_unique<CContext>();
  context->Set("_timestamp", BuildTimestamp(record.date, record.time, notification_.clock, nullptr));
  context->Set("_loginId", record.login);
  context->Set("_annQual", record.qualifier);
  context->Set("_annOp", record.verb);
  // The host keeps the ids of the changes the router took in the latest
  // minute, so that a catch-up from the history does not bring them again.
  context->Set("_historyId", HistoryChangeId(GetName(0), record));
  // Both objects are released into the call, so nothing is left to free here even after a refusal.
  // Without an owner the call is skipped and the two pointers free them.
  notification_.refused = Owner() != nullptr && Owner()->NotifyChange(node.release(), context.release()) < 0;
  return 0;
}

// Recognises the family from the formatted trace text. Verb "cha", object "aar analysis" and
// qualifier "5" give "Processing cha notif on aar analysis<5>", hence kFamilyAnalysis unless the
// driver's own change is pending. The last two branches accept any "cha" record and must stay
// behind the specific ones. The caller holds RunStateLock.
void KorvObjectHandler::SetFamilyFlags(const std::string& text) {
  auto has = [&](const char* part) { return text.find(part) != std::string::npos; };
  const KorvTypeSettings& s = settings_;
  notification_.notified_family = kFamilyNone;
  family_.abbr_notification_mode = false;
  if (has("Processing cha notif on abbr pers")) {
    notification_.notified_family = kFamilyAbbrDial;
    family_.abbr_notification_mode = true;
  } else if (has("Processing cha notif on off-pbx-tele station-mapping") ||
             has("Processing add notif on off-pbx-tele station-mapping")) {
    notification_.notified_family = kFamilyStationMapping;
    family_.display_counter = 0;
  } else if (has("Processing cha notif on authorizatio") || has("Processing add notif on authorizatio")) {
    notification_.notified_family = kFamilyAuthCodes;
    family_.display_counter = 0;
  } else if ((has("Processing cha notif on aar analysis") || has("Processing cha notif on ars analysis")) &&
             !RoutingTable(RoutingTableKind::kAnalysis).change_pending && !family_.list_all_state) {
    // While the driver's own change of the table is on its way, its run
    // lists the table itself.
    notification_.notified_family = kFamilyAnalysis;
  } else if ((has("Processing cha notif on aar digit-conversion") ||
              has("Processing cha notif on ars digit-conversion")) &&
             !RoutingTable(RoutingTableKind::kDigit).change_pending && !family_.list_all_state) {
    notification_.notified_family = kFamilyDigit;
  } else if (s.AarArsFormat && has("Processing cha notif on ") && !family_.entries.change_pending &&
             !family_.list_all_state) {
    notification_.notified_family = kFamilyAllEntries;
    // What an earlier run kept describes the table before this change and must not be taken for
    // its present contents.
    family_.entries.listing.clear();
    family_.entries.has_listing = false;
    family_.entries.display_reply.clear();
  } else if (s.ListAllOnSwChange && has("Processing cha notif on ")) {
    notification_.notified_family = kFamilyListAll;
    // While the counter is zero, AcceptNotification does not replace qualifiers with the kept
    // switch_change_key.
    family_.display_counter = 0;
  }
}

// Ends a family's run, whether it succeeded or failed. With the pending flags down, SetFamilyFlags
// can again assign routing-table records to their families. The kept last keys are left alone.
void KorvObjectHandler::ClearFamilyState() {
  std::lock_guard<std::recursive_mutex> lock(RunStateLock());
  notification_.notified_family = kFamilyNone;
  family_.abbr_notification_mode = false;
  for (RoutingTableKind kind : {RoutingTableKind::kAnalysis, RoutingTableKind::kDigit}) {
    RoutingTable(kind).change_pending = false;
    RoutingTable(kind).notified = false;
  }
  family_.entries.change_pending = false;
  family_.entries.notified = false;
}

// Collects the keys, selects among them, then reads and passes on one entry at a time. The first
// entry that cannot be read ends the run with -1, but those before it have already reached the
// host, and another attempt starts from the first again. No keys means nothing to pass on and a
// result of 0.
int KorvObjectHandler::ProcessAllEntries(DSConnector* connector, const KorvHistoryRecord& record,
                                         const std::string& qualifier) {
  const KorvTypeSettings& s = settings_;
  DSDriverIterator iterator(Owner());
  iterator.SetStatus(nim::dsdriver::kStatusDone);
  std::vector<std::string> keys;
  const int kind = ListingKind();
  if (s.ModSwitchListAllStaticIDs) {
    // The keys are copied, so the slow reads below run without this lock.
    std::lock_guard<std::recursive_mutex> lock(RunStateLock());
    keys = listing_.listed_keys;
  } else if (kind >= 0) {
    // The whole listing is kept and split into the keys of its entries.
    const std::string command = !list_command_.empty() ? list_command_ : "clist " + GetName(1) + "\rt\r";
    const auto wait = SessionWait(connector, WaitKind::kCommand);
    const int sent = SendAndWait(connector, command, kModeCollect, &iterator, wait);
    // A listing the switch refused, or one too long to take whole, is as
    // much a failure as a lost session: the entries were not read.
    const int status = iterator.GetStatus();
    // "Not found" is let through because an empty listing is a valid answer.
    if (sent != 0 || (status != nim::dsdriver::kStatusDone && status != nim::dsdriver::kStatusNotFound)) {
      notification_.session_lost = status == nim::dsdriver::kStatusSessionError;
      if (iterator.GetMessage().empty()) iterator.SetMessage("the listing failed with status " + std::to_string(status));
      Report(msg::MSG_ERROR, messages::IDS_NOTIFY_FAILED, record.object.c_str(), qualifier.c_str(),
             iterator.GetMessage().c_str());
      ClearFamilyState();
      return -1;
    }
    ListEntryKeys(keys, kind);
  }
  // The rows of one key are read together: a key is read once.
  std::vector<std::string> selected;
  // The selection is completed before any read because MOD_STATE below has to know which entry is
  // last. Keys "5", "7", "5" and an empty one leave "5" and "7", in listing order.
  for (const std::string& key : keys) {
    if (key.empty() || std::find(selected.begin(), selected.end(), key) != selected.end()) continue;
    if (s.ListAllSelective) {
      std::string wanted = qualifier;
      // A qualifier of "101 2" is cut to "101"; one without a space stays whole.
      if (s.ModSwitch2ndQualifRec) wanted = wanted.substr(0, wanted.find(' '));
      const bool match = nim::text::IEquals(key, wanted) ||
                         (s.LocationFormat && key.find(wanted + " ") != std::string::npos);
      if (!match) continue;
    }
    selected.push_back(key);
  }
  const int op = VerbToOperation(record.verb);
  for (size_t i = 0; i < selected.size(); ++i) {
    iterator.CleanVector();
    // Clears the status and message of the previous entry, which would otherwise be reported for
    // this one.
    iterator.SetResult(nim::dsdriver::kStatusDone, std::string());
    auto request = std::make_unique<CNodeList>(nullptr, GetName(0), nullptr, 0);
    if (!GetKeyName(1).empty()) request->SetValue(GetKeyName(1), selected[i]);
    std::unique_ptr<CNode> read;
    if (ReadBackObject(connector, request.get(), NODE_OP_QUERY, selected[i], &iterator, false, std::string()) == 0)
      read.reset(iterator.TakeNode(-1, true));
    if (!read) {
      notification_.session_lost = iterator.GetStatus() == nim::dsdriver::kStatusSessionError;
      if (iterator.GetMessage().empty()) iterator.SetMessage("the entry was not found on the switch");
      Report(msg::MSG_ERROR, messages::IDS_NOTIFY_ENTRY_FAILED, record.object.c_str(), selected[i].c_str(),
             iterator.GetMessage().c_str());
      ClearFamilyState();
      return -1;
    }
    read->SetOpType(op != 0 ? op : nim::protocol::NODE_OP_MODIFY);
    if (!family_.list_all_state) {
      // Marks the entries as one group: three of them carry MOD_BEGIN, IN_PROGRESS and MOD_END.
      read->SetValue("MOD_STATE", i == 0 ? "MOD_BEGIN" : i + 1 == selected.size() ? "MOD_END" : "IN_PROGRESS");
    }
    auto context = std::make_unique<CContext>();
    context->Set("_loginId", record.login);
    // Names the entry just read, not the qualifier of the record that set off the run.
    context->Set("_annQual", selected[i]);
    context->Set("_annOp", record.verb);
    if (Owner() != nullptr) Owner()->NotifyChange(read.release(), context.release());
  }
  ClearFamilyState();
  return 0;
}

}  // namespace nim::pbx

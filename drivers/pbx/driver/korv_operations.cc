// The operations of the host on switch objects and the listings of a
// synchronisation: each runs ZEPL commands one at a time and reads their
// replies through the handler's reply sink.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "driver/korv_messages.h"
#include "driver/korv_own_changes.h"
#include "driver/korv_object_handler.h"
#include "framework/ds_driver_iterator.h"
#include "layout/layout.h"
#include "protocol/messenger.h"
#include "protocol/win_config.h"
#include "session/korv_connector.h"
#include "text/ascii_case.h"

using nim::dsdriver::DSConnector;
using nim::dsdriver::DSDriverIterator;
using nim::protocol::CNode;
using nim::protocol::CNodeList;
using nim::protocol::NODE_OP_ADD;
using nim::protocol::NODE_OP_DELETED;
using nim::protocol::NODE_OP_MODIFY;
using nim::protocol::NODE_OP_QUERY;
using nim::protocol::NODE_OP_TEST;
namespace msg = nim::protocol::msg;

namespace nim::pbx {
namespace {

const std::string kTimeoutWarning = "Timeout waiting for response from QDL,while trying to execute command: ";

void ReplaceFirst(std::string& text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

// Whether the switch's image of an object already holds every value the
// request would write (a "Replicate" of the request is no difference).
bool HoldsRequest(CNode* current, CNode* node, int op) {
  std::unique_ptr<CNode> before(current->Clone(nullptr));
  std::unique_ptr<CNode> request(node->Clone(nullptr));
  int status = nim::protocol::kNodeStatusOk;
  const std::string replicate = request->GetValue("Replicate", &status);
  if (status == nim::protocol::kNodeStatusOk) before->SetValue("Replicate", replicate.c_str());
  before->SetOpType(request->GetOpType());
  return request->ExtractDelta(before.get(), nullptr, static_cast<nim::protocol::NodeOpType>(op)) == 1;
}

}  // namespace

std::chrono::milliseconds KorvObjectHandler::ReplyWait(int responseTimeoutSpecial, int responseTimeoutList) {
  // A negative special wait would be practically endless; the bound of a
  // listing is the longest any reply may take.
  const int64_t base = responseTimeoutSpecial < 0 ? responseTimeoutList : responseTimeoutSpecial;
  return std::chrono::milliseconds(2 * std::max<int64_t>(base, 0));
}

std::chrono::milliseconds KorvObjectHandler::SessionWait(DSConnector* connector, WaitKind kind) {
  auto* session = dynamic_cast<KorvConnector*>(connector);
  if (session == nullptr) return std::chrono::milliseconds(0);
  switch (kind) {
    case WaitKind::kCommand:
      return ReplyWait(session->ResponseTimeoutSpecial(), session->ResponseTimeoutList());
    case WaitKind::kListing:
      return ReplyWait(-1, session->ResponseTimeoutList());
    case WaitKind::kHistory:
      return session->HistoryWait();
    case WaitKind::kOwnChangeEcho:
      return std::chrono::milliseconds(session->ExecutionTimeout());
  }
  return std::chrono::milliseconds(0);
}

std::string KorvObjectHandler::FullSyncFilePath(const std::string& fileName) {
  return nim::layout::InstallationRoot() + "/" + fileName;
}

void KorvObjectHandler::WriteFullSyncLine(const std::string& line) {
  std::ofstream out(FullSyncFilePath(GetName(0) + "_FULL.sync"), std::ios::app | std::ios::binary);
  if (out) out << line << "\r\n";
  if (!out && !listing_.sync_file_warned) {
    listing_.sync_file_warned = true;
    Report(msg::MSG_WARNING,
           "Cannot write the full synchronisation list " + FullSyncFilePath(GetName(0) + "_FULL.sync") + ".\n");
  }
}

int KorvObjectHandler::SendAndWait(DSConnector* connector, const std::string& command, int mode,
                                   DSDriverIterator* iterator, std::chrono::milliseconds wait, bool* timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  operation_.command_delivered = false;
  auto* session = dynamic_cast<KorvConnector*>(connector);
  auto event = ReplyCompleteEvent();
  BeginIteration(iterator, mode);
  {
    std::lock_guard<std::mutex> lock(IterationLock());
    reply_.sent_command = command;
  }
  const std::string shown = LogCommand(command);
  if (session == nullptr || !session->SendCommand(this, command)) {
    EndIteration(true);
    return ReportFailure(iterator, nim::dsdriver::kStatusSessionError, msg::MSG_ERROR,
                         messages::FormatText(messages::IDS_SEND_FAILED, command.c_str()));
  }
  operation_.command_delivered = true;
  if (!event->Wait(wait)) {
    if (timedOut != nullptr) *timedOut = true;
    Report(msg::MSG_WARNING, kTimeoutWarning + command + "\n");
    // Released before the session is given up, so the loss notice the
    // session sends finds no iteration to write into.
    EndIteration(true);
    session->AbandonCommand();
    return ReportFailure(iterator, nim::dsdriver::kStatusSessionError, msg::MSG_ERROR,
                         messages::FormatText(messages::IDS_DATA_TIMEOUT));
  }
  Report(msg::MSG_TRACE, messages::IDS_REPLIED_ON, shown.c_str());
  // The iteration is released on every path: a later reply reaches no one.
  EndIteration(true);
  return iterator->GetStatus() == nim::dsdriver::kStatusSessionError ? -1 : 0;
}

int KorvObjectHandler::RunCommand(DSConnector* connector, CNode* node, int operation, std::string& key,
                                  DSDriverIterator* iterator, bool preDisplay) {
  std::string command;
  const int built = BuildCommand(command, key, node, operation, iterator);
  if (built < 0) return -1;
  if (built == 0) return 0;
  RunAction action;
  {
    std::lock_guard<std::recursive_mutex> lock(RunStateLock());
    action = AdaptCommand(command, key, node, operation, iterator);
    // The key the reply checks compare a display's answer with.
    if (command.rfind("cdisplay ", 0) == 0 && !key.empty()) family_.current_key = key;
    if (command.find("cdisplay configuration software-versions") != std::string::npos ||
        (settings_.ConfigAllFormat && command.find("cdisplay ") != std::string::npos))
      ReplaceFirst(command, "cdisplay", "clist");
  }
  if (action == RunAction::kRefused) return -1;
  // The objects are displayed one by one instead.
  if (action == RunAction::kDisplayStaticIDs) return DisplayStaticIDs(iterator, connector, 0) ? 0 : -1;
  const auto wait = SessionWait(connector, WaitKind::kCommand);
  const int mode = operation == NODE_OP_QUERY || operation == NODE_OP_TEST ? kModeDisplay : kModeChange;
  if (SendAndWait(connector, command, mode, iterator, wait) != 0) return -1;

  // After an empty listing, the reading of its "-1" object answers the
  // marker that tells the host the type has no objects on the switch.
  auto emptyMarker = [&]() {
    if (!listing_.list_was_empty || settings_.TurnOffSyncNoObjEmptyLDAP) return false;
    iterator->SetResult(nim::dsdriver::kStatusDone, std::string());
    auto marker = std::make_unique<CNodeList>(nullptr, GetName(0), nullptr, 0);
    marker->SetValue(GetKeyName(1), "1");
    marker->SetValue("opTypeY", "SYNC_EMPTY");
    nim::protocol::CWinConfigEx* config = Owner() != nullptr ? Owner()->Config() : nullptr;
    const std::string dsid = config != nullptr ? config->GetString("_variables_", "dsid", "") : std::string();
    marker->SetValue("korvid", dsid.empty() ? "unknown" : dsid);
    marker->SetValue("optype", "DELETED");
    iterator->AddNode(marker.release());
    listing_.list_was_empty = false;
    return true;
  };
  if (!iterator->GetMessage().empty() || iterator->GetStatus() != nim::dsdriver::kStatusDone) {
    if (!emptyMarker() && !preDisplay) return -1;
    return 0;
  }
  if (!TakeAnswer(iterator, node, operation, key) && (operation == NODE_OP_TEST || operation == NODE_OP_QUERY))
    emptyMarker();
  return 0;
}

bool KorvObjectHandler::TakeAnswer(DSDriverIterator* iterator, CNode* request, int operation, const std::string& key) {
  CNode* answer = iterator->TakeNode(-1, true);
  if (answer == nullptr) {
    if (operation == NODE_OP_QUERY || operation == NODE_OP_TEST) iterator->SetStatus(nim::dsdriver::kStatusNotFound);
    return false;
  }
  if (operation == NODE_OP_TEST) {
    if (!key.empty() && !settings_.TestAsDisplay) {
      std::string found;
      GetObjectKey(answer, found, false);
      if (!nim::text::IEquals(found, key)) iterator->SetStatus(nim::dsdriver::kStatusNotFound);
    }
    delete answer;
    return true;
  }
  CompleteResult(answer, request, true);
  iterator->AddNode(answer);
  return true;
}

int KorvObjectHandler::GetObjectKey(CNode* node, std::string& key, bool forAdd) {
  if (settings_.SingleObject) return 1;
  int complete = 1;
  key.clear();
  for (int i = 1;; ++i) {
    const std::string name = GetKeyName(i);
    if (name.empty()) break;
    std::string value = node->GetValue(name);
    if (node->GetName().find("korvathCovremoteGroup") != std::string::npos && value.find("group") != std::string::npos) {
      for (size_t at; (at = value.find("group")) != std::string::npos;) value.erase(at, 5);
      const size_t first = value.find_first_not_of(' ');
      const size_t last = value.find_last_not_of(' ');
      value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
      node->SetValue(name, value);
    }
    if (value.empty()) {
      value = node->GetOldValue(name);
      if (!value.empty()) node->SetValue(name, value);
    }
    if (value.empty() && forAdd) {
      complete = 0;
      value = GetAttributeDefault(name);
    }
    if (value.empty()) {
      key.clear();
      return 0;
    }
    key = i == 1 ? value : key + " " + value;
  }
  return complete;
}

int KorvObjectHandler::CompleteResult(CNode* result, CNode* request, bool fill) {
  if (request != nullptr) {
    for (int i = 1;; ++i) {
      const std::string name = GetKeyName(i);
      if (name.empty()) break;
      if (!result->GetValue(name).empty() || !result->GetOldValue(name).empty()) continue;
      const std::string value = request->GetValue(name);
      if (!value.empty()) result->SetValue(name, value);
    }
  }
  for (const auto& def : no_field_) {
    const std::string& path = def->Path();
    int status = nim::protocol::kNodeStatusOk;
    if (!fill) {
      CNode* child = result->GetChildPtr(path.c_str(), &status);
      if (child != nullptr && child->GetParent() != nullptr) delete child->GetParent()->DetachChild(child);
      continue;
    }
    const bool keyed = def->Has(KorvAttributeDef::kKey) || def->Has(KorvAttributeDef::kCantBeEmpty);
    std::string value;
    bool present = false;
    if (request != nullptr && request->GetChildPtr(path.c_str(), &status) != nullptr) {
      value = request->GetValue(path);
      present = true;
    } else {
      status = nim::protocol::kNodeStatusOk;
      if (result->GetChildPtr(path.c_str(), &status) != nullptr) {
        value = result->GetValue(path);
        present = true;
      }
    }
    if (!present || (value.empty() && keyed)) {
      value = def->Default();
      if (!value.empty() && value[0] == '%') value = ResolveVariable(value);
    }
    if (!value.empty() || !keyed) result->SetValue(path, value);
  }
  return 1;
}

int KorvObjectHandler::ExecOperation(DSConnector* connector, CNode* node, int op, DSDriverIterator* iterator,
                                     bool commit) {
  std::unique_lock<std::recursive_mutex> operationLock(SwitchReadLock());
  std::string key;
  const int complete = GetObjectKey(node, key, op == NODE_OP_ADD);
  const std::string name = node->GetName();
  const char* opText = CNode::GetStateStringToken(op);
  if (complete == 0 && key.empty() && name != "korvathOPTIM1" && name != "korvathAuthCodes" &&
      name != "korvathAARDigit" && name != "korvathARSDigit" && !settings_.ModSwitchIgnoreKey) {
    return ReportFailure(iterator, nim::dsdriver::kStatusNoKey, msg::MSG_ERROR,
                         messages::FormatText(messages::IDS_NO_KEY, name.c_str(), settings_.Keys.c_str()));
  }
  Report(msg::MSG_TRACE, messages::IDS_STARTED, opText, name.c_str(), key.c_str());
  auto done = [&](const char* outcome) {
    Report(msg::MSG_TRACE, messages::IDS_DONE, opText, name.c_str(), key.c_str(), outcome);
  };

  if (op != NODE_OP_ADD && op != NODE_OP_MODIFY && op != NODE_OP_DELETED) {
    const int rc = RunCommand(connector, node, op, key, iterator, false);
    done(rc == 0 ? "OK" : "FAILED");
    if (settings_.RetQryFalseOnList && op == NODE_OP_QUERY && operation_.current_operation == NODE_OP_ADD) return -1;
    return rc;
  }

  std::unique_ptr<CNode> current;
  if (op == NODE_OP_MODIFY || (op == NODE_OP_ADD && complete == 1) || (op == NODE_OP_DELETED && settings_.DeleteAsEmpty)) {
    const int rc = RunCommand(connector, node, NODE_OP_QUERY, key, iterator, true);
    if (rc != 0 || iterator->GetStatus() == nim::dsdriver::kStatusSessionError ||
        (iterator->GetStatus() != nim::dsdriver::kStatusDone && iterator->GetStatus() != nim::dsdriver::kStatusNotFound)) {
      // A pre-display the parser rejected, or a lost session, is a failure:
      // never read as "not there".
      done("FAILED");
      return rc != 0 ? rc : -1;
    }
    current.reset(iterator->TakeNode(-1, true));
    if (current && op == NODE_OP_ADD && !settings_.ZEPLaddAsChange) {
      if (iterator->EarlierTryMayHaveMadeIt()) {
        // An earlier try whose answer was lost made it only if the switch
        // holds its values: a station someone else made at that number
        // meanwhile is refused as it would be without the loss.
        const bool made = HoldsRequest(current.get(), node, op);
        Report(made ? msg::MSG_INFO : msg::MSG_WARNING,
               made ? name + "<" + key + "> holds the values of its addition: the earlier try whose answer was lost "
                                         "made it."
                    : name + "<" + key + "> holds other values than its addition's: the earlier try whose answer "
                                         "was lost did not make it, and the addition is refused.");
        if (made) {
          iterator->CleanVector();
          done("OK");
          return 0;
        }
      }
      return ReportFailure(iterator, nim::dsdriver::kStatusExists, msg::MSG_INFO,
                           messages::FormatText(messages::IDS_EXISTING_OBJECT, GetName(0).c_str(), key.c_str()));
    }
    if (!current && op == NODE_OP_MODIFY) {
      return ReportFailure(iterator, nim::dsdriver::kStatusNotFound, msg::MSG_INFO,
                           messages::FormatText(messages::IDS_MISSING_OBJECT, name.c_str(), key.c_str()));
    }
    iterator->CleanVector();
    if (!current && op == NODE_OP_DELETED) {
      done("OK");
      return 0;
    }
    if (current && commit && op != NODE_OP_DELETED && HoldsRequest(current.get(), node, op)) {
      done("OK");
      return 0;
    }
  }

  // While the listener runs, the change is announced so that its echo in
  // the history stream is known as the driver's own; without the listener
  // the switch cannot tell the key it chose for an addition without one.
  const bool listening = Owner() != nullptr && Owner()->IsListening();
  unsigned long announced = 0;
  int expected = op;
  if ((op == NODE_OP_DELETED && settings_.DeleteAsEmpty) || (op == NODE_OP_ADD && settings_.ZEPLaddAsChange && current))
    expected = NODE_OP_MODIFY;
  if (listening) {
    announced = OwnChanges::Instance().Announce(GetName(0), complete == 1 ? key : std::string(), expected, complete == 0);
  } else if (complete == 0) {
    Report(msg::MSG_ERROR, messages::IDS_ADD_WITHOUT_KEY, name.c_str());
    return -1;
  }

  int err;
  operation_.command_delivered = false;
  if (op == NODE_OP_DELETED && settings_.DeleteAsEmpty) {
    operation_.delete_as_empty_run = true;
    operation_.blanked_fields = 0;
    err = RunCommand(connector, current.get(), NODE_OP_MODIFY, key, iterator, false);
    operation_.delete_as_empty_run = false;
  } else {
    const int verb = op == NODE_OP_DELETED ? NODE_OP_DELETED : current ? NODE_OP_MODIFY : NODE_OP_ADD;
    err = RunCommand(connector, node, verb, key, iterator, false);
  }
  std::unique_ptr<CNode> replyNode(iterator->TakeNode(-1, true));
  // An addition whose key the switch chooses cannot be read back, and sent
  // again it would make a second object: when its answer is lost, its echo
  // in the history stream tells whether the switch made it, and which key
  // it chose.
  const bool answerLost = err != 0 && complete == 0 && operation_.command_delivered &&
                          iterator->GetStatus() == nim::dsdriver::kStatusSessionError;
  const std::string lostBecause = answerLost ? iterator->GetMessage() : std::string();
  if (err != 0 && !answerLost) {
    const bool indeterminate =
        operation_.command_delivered && iterator->GetStatus() == nim::dsdriver::kStatusSessionError;
    // Refused or unanswered: no echo is to be waited for, and a later
    // change of the object must not be taken for this one's. Cut off after
    // the switch had the whole command: the switch may have made it, and
    // its echo, however late, is still the driver's own (the expectation
    // lasts its bounded time).
    if (announced != 0 && !indeterminate) OwnChanges::Instance().Cancel(announced);
    if (announced != 0 && indeterminate) OwnChanges::Instance().Unsure(announced);
    if (indeterminate) {
      // The switch had the whole command when its answer was lost: it may
      // have made the change. Reported as indeterminate, the host keeps it
      // and sends it again, and the switch is read before it is made again.
      ReportFailure(iterator, nim::dsdriver::kStatusIndeterminate, msg::MSG_ERROR,
                    "The switch's answer to " + std::string(opText) + " of " + name + "<" + key + "> was lost (" +
                        iterator->GetMessage() + "); whether the switch made the change is unknown.");
    }
    done("FAILED");
    return err;
  }
  replyNode.reset();
  if (announced != 0) {
    const auto wait = SessionWait(connector, WaitKind::kOwnChangeEcho);
    std::string learned;
    // The echo is recognised on the listener's thread; notifications that
    // read the switch meanwhile need the operation lock.
    operationLock.unlock();
    const bool seen = OwnChanges::Instance().Wait(announced, wait, &learned);
    operationLock.lock();
    if (complete == 0) {
      if (!seen) {
        // Whatever the switch did comes in as a change of its own.
        OwnChanges::Instance().Cancel(announced);
        ReportFailure(iterator, nim::dsdriver::kStatusFailed, msg::MSG_ERROR,
                      answerLost ? "The switch's answer to " + std::string(opText) + " of " + name +
                                       " without a key was lost (" + lostBecause +
                                       ") and its echo did not come: it is not sent again; an object the switch "
                                       "made reaches the host as its own change."
                                 : messages::FormatText(messages::IDS_OWN_CHANGE_NOT_SEEN));
        done("FAILED");
        return -1;
      }
      if (learned.empty()) {
        ReportFailure(iterator, nim::dsdriver::kStatusFailed, msg::MSG_ERROR,
                      messages::FormatText(messages::IDS_OWN_CHANGE_KEY_UNREAD, name.c_str()));
        done("FAILED");
        return -1;
      }
      key = learned;
      if (!settings_.NextFieldName.empty()) node->SetValue(settings_.NextFieldName, key);
      const std::string keyName = GetKeyName(1);
      if (!keyName.empty()) node->SetValue(keyName, key);
    } else if (!seen && !(Owner() != nullptr && Owner()->IsListening())) {
      Report(msg::MSG_INFO, messages::IDS_ANNOUNCED, CNode::GetStateStringToken(expected), name.c_str(), key.c_str());
    }
  }
  if (op == NODE_OP_DELETED) {
    done("OK");
    return 0;
  }
  if (answerLost) {
    // Made, as its echo says; the session that could read it back is gone,
    // so the result is what was asked, at the key the switch chose.
    iterator->SetStatus(nim::dsdriver::kStatusDone);
    Report(msg::MSG_WARNING, "The switch's answer to " + std::string(opText) + " of " + name + " was lost (" +
                                 lostBecause + "), but its echo says it made " + name + "<" + key + ">.");
    std::unique_ptr<CNode> made(node->Clone(nullptr));
    CompleteResult(made.get(), node, true);
    iterator->AddNode(made.release());
    done("OK");
    return 0;
  }
  const int r = RunCommand(connector, node, NODE_OP_QUERY, key, iterator, false);
  std::unique_ptr<CNode> readBack(iterator->TakeNode(-1, true));
  if (!readBack && r != 0 && iterator->GetStatus() == nim::dsdriver::kStatusSessionError) {
    // The switch made the change; only its reading back was lost. Reported
    // as a connection error, the change would be sent again and meet its
    // own result.
    ReportFailure(iterator, nim::dsdriver::kStatusIndeterminate, msg::MSG_ERROR,
                  "The switch confirmed " + std::string(opText) + " of " + name + "<" + key +
                      ">, but the session was lost while the object was read back (" + iterator->GetMessage() +
                      "); the values the switch added are unknown.");
    done("FAILED");
    return r;
  }
  if (!readBack) {
    done(r != 0 ? "FAILED" : "OK");
    return r;
  }
  // The read-back reduced to what the switch added: nothing left means the
  // switch holds exactly what was asked.
  if (readBack->ExtractDelta(current.get(), node, nim::protocol::NODE_OP_NONE) == 0) {
    CompleteResult(readBack.get(), node, true);
    iterator->AddNode(readBack.release());
  }
  done("OK");
  return 0;
}

int KorvObjectHandler::ListObjects(DSConnector* connector, DSDriverIterator* iterator, const std::string& timestamp) {
  std::lock_guard<std::recursive_mutex> operationLock(SwitchReadLock());
  listing_.objects_read = 0;
  listing_.list_was_empty = false;
  listing_.sync_file_warned = false;
  {
    std::error_code error;
    const std::string path = FullSyncFilePath(GetName(0) + "_FULL.sync");
    std::filesystem::remove(path, error);
    if (error) {
      listing_.sync_file_warned = true;
      Report(msg::MSG_WARNING, "Cannot delete the full synchronisation list " + path + ": " + error.message() + ".\n");
    }
  }
  {
    std::lock_guard<std::recursive_mutex> lock(RunStateLock());
    listing_.listed_keys.clear();
  }
  if (!timestamp.empty()) return ListHistory(connector, iterator, timestamp);
  if (settings_.ListAsDisplay) return ListByDisplays(connector, iterator);
  const std::string command = !list_command_.empty() ? list_command_ : "clist " + GetName(1) + "\rt\r";
  const auto wait = SessionWait(connector, WaitKind::kListing);
  return SendAndWait(connector, command, kModeList, iterator, wait);
}

void KorvObjectHandler::StartHistoryScan(const std::string& reference) {
  std::lock_guard<std::mutex> lock(IterationLock());
  reply_.history_reference = reference;
  reply_.history_ended = false;
  reply_.history_memory = TimestampMemory();
}

int KorvObjectHandler::ListHistory(DSConnector* connector, DSDriverIterator* iterator, const std::string& timestamp) {
  // Records are compared with the reference as text, so both must be in
  // the padded form; a reference in no known form would select nothing.
  const std::string reference = NormaliseTimestamp(timestamp);
  if (!IsPaddedTimestamp(reference)) {
    return ReportFailure(iterator, nim::dsdriver::kStatusFailed, msg::MSG_ERROR,
                         "Cannot list the switch's changes after '" + timestamp +
                             "': the time stamp is not of the form YYYY/MM/DD::HH:MM.");
  }
  StartHistoryScan(reference);
  const auto wait = SessionWait(connector, WaitKind::kHistory);
  bool timedOut = false;
  const int rc = SendAndWait(connector, kHistoryListCommand, kModeHistory, iterator, wait, &timedOut);
  if (timedOut) Report(msg::MSG_ERROR, messages::IDS_NO_HISTORY, timestamp.c_str());
  return rc;
}

int KorvObjectHandler::ReadChangesSince(DSConnector* connector, const std::string& reference,
                                        const std::set<std::string>* types, std::vector<KorvHistoryRecord>* records,
                                        DSDriverIterator* iterator) {
  std::lock_guard<std::recursive_mutex> operationLock(SwitchReadLock());
  StartHistoryScan(reference);
  {
    std::lock_guard<std::mutex> lock(IterationLock());
    reply_.history_records = records;
    reply_.history_types = types;
  }
  const auto wait = SessionWait(connector, WaitKind::kHistory);
  const int rc = SendAndWait(connector, kHistoryListCommand, kModeHistory, iterator, wait);
  std::lock_guard<std::mutex> lock(IterationLock());
  reply_.history_records = nullptr;
  reply_.history_types = nullptr;
  return rc;
}

int KorvObjectHandler::ListByDisplays(DSConnector* connector, DSDriverIterator* iterator) {
  const auto wait = SessionWait(connector, WaitKind::kListing);
  bool any = false;
  const int rc = DisplayNumbered(connector, iterator, 0, wait, &any);
  if (any && rc == 0) iterator->SetResult(nim::dsdriver::kStatusDone, std::string());
  return rc;
}

}  // namespace nim::pbx

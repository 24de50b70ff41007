// The object handler's subscriber operations: the host's read, add,
// modify and delete commands and the full listing, each on the
// connector's administrator session.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver/vomax_connector.h"
#include "driver/vomax_messages.h"
#include "driver/vomax_object_handler.h"
#include "framework/ds_driver_iterator.h"
#include "protocol/messenger.h"
#include "protocol/second_entry.h"
#include "text/ascii_case.h"

using nim::dsdriver::DSConnector;
using nim::dsdriver::DSDriverIterator;
using nim::protocol::CContext;
using nim::protocol::CNode;
using nim::protocol::CNodeList;
using nim::protocol::ConvertMessage;
using nim::protocol::NODE_OP_ADD;
using nim::protocol::NODE_OP_DELETED;
using nim::protocol::NODE_OP_NONE;
using nim::protocol::NODE_OP_QUERY;
using nim::protocol::NODE_OP_TEST;
using nim::protocol::NodeOpType;
using nim::protocol::kNodeStatusOk;
namespace msg = nim::protocol::msg;

namespace nim::voicemail {
namespace {

constexpr int kListPage = 250;
constexpr int kNameSuffixes = 99;
constexpr int kErrDuplicateExtension = 13;
constexpr int kErrUserNameNotUnique = 14;
constexpr int kErrTouchToneNotUnique = 15;
constexpr int kErrNoMoreEntries = 32;
constexpr int kErrNoExtension = 28;
constexpr int kErrBadSubscriber = 9;
constexpr int kErrNotExist = 23;
constexpr int kErrNoLogin = 30;
constexpr int kErrInvalidArgument = 18;
constexpr unsigned char kSubscriberData = 3;
constexpr unsigned char kAdminSubscriberData = 4;
constexpr char kMoveRecord = 'M';

// Holds the connector's session for one operation.
class SessionHold {
 public:
  explicit SessionHold(VomaxConnector* connector) : connector_(connector), session_(connector->AcquireSession()) {}
  ~SessionHold() { connector_->ReleaseSession(session_); }
  SessionHold(const SessionHold&) = delete;
  SessionHold& operator=(const SessionHold&) = delete;
  int session() const { return session_; }

 private:
  VomaxConnector* connector_;
  int session_;
};

// The attribute's old value, else its new one; empty when the request has
// neither.
std::string OldOrNew(CNode* request, const char* attribute) {
  int status = kNodeStatusOk;
  std::string value = request->GetOldValue(attribute, &status);
  if (status != kNodeStatusOk || value.empty()) {
    status = kNodeStatusOk;
    value = request->GetValue(attribute, &status);
    if (status != kNodeStatusOk) value.clear();
  }
  return value;
}

// The request's value, empty when it has none.
std::string ValueOf(CNode* request, const char* attribute) {
  int status = kNodeStatusOk;
  std::string value = request->GetValue(attribute, &status);
  return status == kNodeStatusOk ? value : std::string();
}

// A decimal number within [low, high]; false otherwise.
bool ParseDecimal(const std::string& text, long low, long high, long* out) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return false;
  const size_t end = text.find_last_not_of(" \t");
  const std::string digits = text.substr(begin, end - begin + 1);
  char* stop = nullptr;
  errno = 0;
  const long number = std::strtol(digits.c_str(), &stop, 10);
  if (*stop != '\0' || errno == ERANGE || number < low || number > high) return false;
  *out = number;
  return true;
}

// Whether the change an add was made of names a subscriber the server has:
// by its id, or by the number it had before the change.
enum class NamedSubscriber { kNone, kExists, kUnknown };

NamedSubscriber FindNamedSubscriber(VomaxConnector* connector, CNode* request, int session, std::string* why) {
  const FennorApi& api = connector->Api();
  const std::string id = OldOrNew(request, "solvySubscriberid");
  long number = 0;
  if (!id.empty() && ParseDecimal(id, 0, INT_MAX, &number)) {
    API_SUBSCR_DATA record{};
    if (api.T_vomax_get_admin_data(connector->Context(), session, kSubscriberData, static_cast<int>(number),
                                   &record) != -1) {
      return NamedSubscriber::kExists;
    }
    int error = 0;
    *why = connector->GetErrorText(nullptr, &error);
    if (error != kErrNotExist && error != kErrBadSubscriber) return NamedSubscriber::kUnknown;
  }
  int status = kNodeStatusOk;
  const std::string before = request->GetOldValue("solvyExtension", &status);
  if (status == kNodeStatusOk && !before.empty() && before != ValueOf(request, "solvyExtension")) {
    if (api.T_vomax_get_subscriber_id_by_number(connector->Context(), session, before.c_str()) >= 0) {
      return NamedSubscriber::kExists;
    }
    int error = 0;
    *why = connector->GetErrorText(nullptr, &error);
    // A number nobody has comes back as -1 without an error.
    if (error != 0) return NamedSubscriber::kUnknown;
  }
  return NamedSubscriber::kNone;
}

// Whether a mailbox's name is the person's: the very name, ignoring case,
// or that name numbered (" 1" to " 99", given on an add whose name was
// taken).
// A message text without its closing line end, to be continued.
std::string TrimmedLine(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

bool BearsName(const std::string& holder, const std::string& name) {
  if (nim::text::ICompare(holder, name) == 0) return true;
  return holder.size() > name.size() + 1 && nim::text::ICompare(holder.substr(0, name.size()), name) == 0 &&
         holder[name.size()] == ' ' && holder.find_first_not_of("0123456789", name.size() + 1) == std::string::npos;
}

// The one rule for whose a mailbox is: the person's the request names when
// it bears his name (or that name numbered) or the name the change
// replaces. A mailbox without a name, or a request that names nobody,
// cannot tell and counts as his.
bool IsHis(const std::string& holder, CNode* request) {
  const std::string name = ValueOf(request, "solvyName");
  if (holder.empty() || name.empty() || BearsName(holder, name)) return true;
  int status = kNodeStatusOk;
  const std::string former = request->GetOldValue("solvyName", &status);
  return status == kNodeStatusOk && !former.empty() && BearsName(holder, former);
}

std::string NameOf(const API_SUBSCR_DATA& record) {
  return std::string(record.username, strnlen(record.username, sizeof record.username));
}

// Whether an extension is none: the server holds a mailbox so while a ring
// of renumbers moves the others.
bool NoNumber(const std::string& extension) { return extension.find_first_not_of(' ') == std::string::npos; }

// Whether the held session is open. Without one the messaging library
// refuses the access key as an invalid argument, which would read as the
// request's own failure: it fails as on a lost session instead, so that
// the host logs in again and the request is tried anew.
bool HasSession(const SessionHold& hold, DSDriverIterator* iterator) {
  if (hold.session() >= 0) return true;
  iterator->SetResult(nim::dsdriver::kStatusSessionError, messages::ApiErrorText(kErrNoLogin));
  return false;
}

VomaxConnector* AsVomax(DSConnector* connector, DSDriverIterator* iterator) {
  auto* vomax = dynamic_cast<VomaxConnector*>(connector);
  if (vomax == nullptr) iterator->SetResult(nim::dsdriver::kStatusSessionError, "No messaging session is configured");
  return vomax;
}

}  // namespace

void VomaxObjectHandler::SetApiError(VomaxConnector* connector, DSDriverIterator* iterator, int* error) {
  int outcome = messages::kGeneralFailure;
  int number = 0;
  const std::string text = connector->GetErrorText(&outcome, &number);
  iterator->SetResult(outcome, text);
  if (error != nullptr) *error = number;
}

void VomaxObjectHandler::Execute(const char* command, DSConnector* connector, CNode* request,
                                 DSDriverIterator* iterator, CContext* /*context*/) {
  const std::string type = GetName(0);
  if (request == nullptr) {
    if (ListSubscribers(command, connector, iterator) != 0) {
      ConvertMessage(msg::MSG_ERROR, "%s",
                     messages::FormatText(messages::IDS_LIST_FAILED, type.c_str(), iterator->GetMessage().c_str())
                         .c_str());
    }
    return;
  }
  const bool read = command != nullptr && nim::text::ICompare(command, "read") == 0;
  int op = read ? NODE_OP_QUERY : CNode::GetStateFromStringToken(command);
  if (op == NODE_OP_NONE) op = request->GetOpType();
  if (ValueOf(request, "solvySubscriberid").empty() && ValueOf(request, "solvyExtension").empty()) {
    // A mailbox is its extension: a change that names none (nor the host's
    // look-up before it) can never be made and is no fault of the server,
    // so it is not kept to be offered again. One that carries the extension
    // it replaces takes the person's number away: his mailbox there goes.
    int status = kNodeStatusOk;
    const std::string before = request->GetOldValue("solvyExtension", &status);
    const std::string name = ValueOf(request, "solvyName");
    const std::string who = name.empty() ? "A " + type : "'" + name + "'";
    if (op == NODE_OP_DELETED || status != kNodeStatusOk || before.empty()) {
      const std::string text =
          who + " has no solvyExtension: " + (name.empty() ? "nothing is written" : HeldUnderName(connector, name));
      iterator->SetResult(nim::dsdriver::kStatusIgnored, text);
      ConvertMessage(msg::MSG_WARNING, "%s", text.c_str());
      return;
    }
    if (op != NODE_OP_QUERY && op != NODE_OP_TEST) {
      ConvertMessage(msg::MSG_INFO, "%s has no solvyExtension any more: his mailbox at %s is deleted", who.c_str(),
                     before.c_str());
      op = NODE_OP_DELETED;
    }
  }
  switch (op) {
    case NODE_OP_ADD: AddSubscriber(connector, request, iterator); break;
    case NODE_OP_DELETED: DeleteSubscriber(connector, request, iterator); break;
    case NODE_OP_QUERY:
    case NODE_OP_TEST: ReadSubscriber(connector, request, iterator); break;
    default: ModifySubscriber(connector, request, iterator); break;
  }

  const char* token = CNode::GetStateStringToken(op);
  const std::string extension = ValueOf(request, "solvyExtension");
  if (iterator->GetStatus() == nim::dsdriver::kStatusDone) {
    if (op == NODE_OP_TEST) {
      delete iterator->TakeNode(-1, true);
    } else if (read) {
      CNode* node = iterator->TakeNode(-1, true);
      if (node == nullptr) {
        iterator->SetResult(nim::dsdriver::kStatusNotFound, messages::ApiErrorText(kErrNoExtension));
      } else {
        SetReplicate(node);
        iterator->AddNode(node);
      }
    }
    if (iterator->GetStatus() == nim::dsdriver::kStatusDone) {
      ConvertMessage(msg::MSG_TRACE, "%s",
                     messages::FormatText(messages::IDS_OPERATION_DONE, token, type.c_str(), extension.c_str())
                         .c_str());
      return;
    }
  }
  const std::string error = iterator->GetMessage();
  if (read && iterator->GetStatus() == nim::dsdriver::kStatusNotFound) {
    // A subscriber listed but gone before its read is reported as removed.
    iterator->CleanVector();
    auto* gone = new (std::nothrow) CNodeList(nullptr, type, this, 0);
    if (gone != nullptr) {
      gone->SetOpType(NODE_OP_DELETED);
      // The removal names the subscriber the request named.
      for (const char* key : {"solvySubscriberid", "solvyExtension"}) {
        int status = kNodeStatusOk;
        const std::string value = request->GetValue(key, &status);
        if (status == kNodeStatusOk && !value.empty()) gone->SetValue(key, value);
      }
      long id = 0;
      if (ParseDecimal(ValueOf(gone, "solvySubscriberid"), 0, INT_MAX, &id)) {
        NameRemoval(gone, static_cast<int>(id));
        ForgetName(static_cast<int>(id));
      }
      ApplyEntries(gone, request);
      SetReplicate(gone);
      iterator->AddNode(gone);
      iterator->SetResult(nim::dsdriver::kStatusDone, std::string());
    } else {
      iterator->SetResult(nim::dsdriver::kStatusFailed, messages::FormatText(messages::IDS_QUERY_MEMORY, type.c_str()));
    }
  }
  ConvertMessage(msg::MSG_INFO, "%s",
                 messages::FormatText(messages::IDS_OPERATION_FAILED, token, type.c_str(), extension.c_str(),
                                      error.c_str())
                     .c_str());
}

int VomaxObjectHandler::ResolveSubscriberId(VomaxConnector* connector, CNode* request, int session,
                                            DSDriverIterator* iterator, bool* byNumber) {
  const std::string id = OldOrNew(request, "solvySubscriberid");
  if (!id.empty()) {
    long number = 0;
    if (!ParseDecimal(id, 0, INT_MAX, &number)) {
      iterator->SetResult(nim::dsdriver::kStatusFailed,
                          "The value '" + id + "' of solvySubscriberid is not a subscriber id");
      return -1;
    }
    return static_cast<int>(number);
  }
  const std::string extension = OldOrNew(request, "solvyExtension");
  if (extension.empty()) {
    iterator->SetResult(nim::dsdriver::kStatusNoKey, messages::FormatText(messages::IDS_NO_SUBSCRIBER));
    return -1;
  }
  const FennorApi& api = connector->Api();
  int sid = api.T_vomax_get_subscriber_id_by_number(connector->Context(), session, extension.c_str());
  if (byNumber != nullptr) *byNumber = true;
  // A change that renumbers names the mailbox by the number it replaces;
  // once the mailbox has moved (a read after the write, a change sent
  // again) it is found under the new one. Only a number nobody has (-1
  // without an error) is looked for again.
  const std::string renumbered = ValueOf(request, "solvyExtension");
  if (sid < 0 && !renumbered.empty() && renumbered != extension &&
      connector->Context() != nullptr && connector->Context()->last_error == 0) {
    sid = api.T_vomax_get_subscriber_id_by_number(connector->Context(), session, renumbered.c_str());
  }
  int error = 0;
  if (sid < 0) {
    SetApiError(connector, iterator, &error);
    // The server answers a number nobody has with no error at all: that
    // subscriber does not exist.
    if (error == 0) iterator->SetResult(nim::dsdriver::kStatusNotFound, messages::ApiErrorText(kErrNoExtension));
    return -1;
  }
  const std::string name = ValueOf(request, "solvyName");
  if (renumbered.empty() || NoNumber(renumbered) || renumbered == extension || name.empty()) return sid;

  // After a ring of renumbers, either number may be another mailbox's: a
  // change delivered again is the mailbox's of its name (or of the name it
  // replaces) only. An unnamed mailbox is taken as his, as before.
  API_SUBSCR_DATA record{};
  if (api.T_vomax_get_admin_data(connector->Context(), session, kSubscriberData, sid, &record) == -1) {
    SetApiError(connector, iterator);
    return -1;
  }
  const std::string holder = NameOf(record);
  if (IsHis(holder, request)) return sid;
  const std::string at(record.ext, strnlen(record.ext, sizeof record.ext));
  // His own is the one of his name at the new number (the change was made
  // and is delivered again), without a number (a ring cut short: his move
  // goes on from there), or at a third number (the messaging system moved
  // him meanwhile: he moves from there, and where another holds the number
  // he waits as any refused move does, so that the ring closes).
  std::string own_extension;
  const int own = FindOwnMailbox(connector, session, name, sid, iterator, &own_extension);
  if (own == kLookupFailed) return -1;
  // At a third number the mailbox of his name is his only on the record of
  // his refused move: the name alone may be a namesake's.
  const bool tied = own >= 0 && (own_extension == renumbered || NoNumber(own_extension) ||
                                  MoveRefusedFor(own, name) || MovedFrom(own, extension) || MadeFor(own, name));
  if (tied) {
    const std::string where = NoNumber(own_extension) ? "without a number" : "at " + own_extension;
    ConvertMessage(own_extension == renumbered || NoNumber(own_extension) ? msg::MSG_INFO : msg::MSG_WARNING,
                   "The mailbox %s holds '%s', not '%s': the change of '%s' is made on his mailbox %s",
                   at.c_str(), holder.c_str(), name.c_str(), name.c_str(), where.c_str());
    return own;
  }
  iterator->SetResult(nim::dsdriver::kStatusFailed,
                      "The mailbox " + at + " holds '" + holder + "', not '" + name + "': the change of '" + name +
                          "' from " + extension + " to " + renumbered + " writes nothing" +
                          (own == kSeveralOwnMailboxes ? " (more than one may bear that name)"
                           : own >= 0 ? " (the mailbox of that name at " + own_extension +
                                            " is tied to him by its name only, and two people may share a name)"
                                      : ""));
  ConvertMessage(msg::MSG_WARNING, "%s", iterator->GetMessage().c_str());
  return -1;
}

CNode* VomaxObjectHandler::FetchSubscriberNode(VomaxConnector* connector, int session, int subscriberId,
                                               CNode* request, DSDriverIterator* iterator) {
  API_SUBSCR_DATA record{};
  if (connector->Api().T_vomax_get_admin_data(connector->Context(), session, kSubscriberData, subscriberId, &record) ==
      -1) {
    int error = 0;
    SetApiError(connector, iterator, &error);
    // A subscriber another client removed meanwhile is the expected answer
    // of a read-back, not a fault.
    const bool gone = error == kErrNotExist || error == kErrBadSubscriber;
    ConvertMessage(gone ? msg::MSG_INFO : msg::MSG_ERROR, "%s",
                   messages::FormatText(messages::IDS_GET_ADMIN_FAILED, subscriberId, iterator->GetMessage().c_str())
                       .c_str());
    return nullptr;
  }
  auto* node = new (std::nothrow) CNodeList(nullptr, request->GetName(), this, 0);
  if (node == nullptr) {
    ConvertMessage(msg::MSG_ERROR, "%s",
                   messages::FormatText(messages::IDS_QUERY_MEMORY, request->GetName().c_str()).c_str());
    iterator->SetResult(nim::dsdriver::kStatusFailed,
                        messages::FormatText(messages::IDS_QUERY_MEMORY, request->GetName().c_str()));
    return nullptr;
  }
  RecordToNode(subscriberId, record, node, request);
  RememberName(subscriberId, ValueOf(node, "solvyName"));
  {
    // A mailbox read at another number than it was last read at was moved
    // (by this driver or another client): that very mailbox, by its id, left
    // the number, which ties it to a later change naming that number.
    const std::string at = ValueOf(node, "solvyExtension");
    std::lock_guard<std::mutex> hold(moves_lock_);
    const auto last = read_at_.find(subscriberId);
    if (last != read_at_.end() && !NoNumber(last->second) && !NoNumber(at) && last->second != at) {
      moved_from_[subscriberId] = last->second;
    }
    if (!NoNumber(at)) read_at_[subscriberId] = at;
  }
  return node;
}

void VomaxObjectHandler::RememberName(int subscriberId, const std::string& name) {
  std::lock_guard<std::mutex> hold(names_lock_);
  if (name.empty()) known_names_.erase(subscriberId);
  else known_names_[subscriberId] = name;
}

void VomaxObjectHandler::ForgetName(int subscriberId) {
  std::lock_guard<std::mutex> hold(names_lock_);
  known_names_.erase(subscriberId);
}

std::string VomaxObjectHandler::KnownName(int subscriberId) const {
  std::lock_guard<std::mutex> hold(names_lock_);
  const auto found = known_names_.find(subscriberId);
  return found == known_names_.end() ? std::string() : found->second;
}

void VomaxObjectHandler::NameRemoval(CNode* removal, int subscriberId) const {
  if (!ValueOf(removal, "solvyName").empty()) return;
  const std::string name = KnownName(subscriberId);
  if (!name.empty()) removal->SetValue("solvyName", name);
}

int VomaxObjectHandler::ReadSubscriber(DSConnector* base, CNode* request, DSDriverIterator* iterator) {
  VomaxConnector* connector = AsVomax(base, iterator);
  if (connector == nullptr) return -1;
  SessionHold hold(connector);
  if (!HasSession(hold, iterator)) return -1;
  bool byNumber = false;
  const int sid = ResolveSubscriberId(connector, request, hold.session(), iterator, &byNumber);
  if (sid == -1) return -1;
  CNode* node = FetchSubscriberNode(connector, hold.session(), sid, request, iterator);
  if (node == nullptr) return -1;
  if (byNumber && !IsHis(ValueOf(node, "solvyName"), request)) {
    // The look-up of a person finds his mailbox only: another person's at
    // the number is none of his (a change for him is then made an add,
    // which that mailbox refuses).
    const std::string text = "The mailbox " + ValueOf(node, "solvyExtension") + " holds '" +
                             ValueOf(node, "solvyName") + "', not '" + ValueOf(request, "solvyName") + "'";
    delete node;
    iterator->SetResult(nim::dsdriver::kStatusNotFound, text);
    return -1;
  }
  iterator->AddNode(node);
  const std::string key = GetKeyAttribute(0);
  ConvertMessage(msg::MSG_TRACE, "%s",
                 messages::FormatText(messages::IDS_READ_DONE, GetName(0).c_str(),
                                      key.empty() ? "" : ValueOf(node, key.c_str()).c_str())
                     .c_str());
  return 0;
}

int VomaxObjectHandler::AddSubscriber(DSConnector* base, CNode* request, DSDriverIterator* iterator) {
  VomaxConnector* connector = AsVomax(base, iterator);
  if (connector == nullptr) return -1;
  SessionHold hold(connector);
  if (!HasSession(hold, iterator)) return -1;
  const std::string type = GetName(0);
  const std::string extension = ValueOf(request, "solvyExtension");
  if (extension.empty()) {
    const std::string text = messages::FormatText(messages::IDS_MISSING_VALUE, type.c_str(), "solvyExtension");
    iterator->SetResult(nim::dsdriver::kStatusNoKey, text);
    ConvertMessage(msg::MSG_ERROR, "%s", text.c_str());
    return -1;
  }
  const std::string name = ValueOf(request, "solvyName");
  const std::string secondary = ValueOf(request, "solvySecondaryextension");
  long cos = 0;
  long community = 0;
  for (auto [attribute, target] : {std::pair<const char*, long*>{"solvyCos", &cos}, {"solvyCommunityid", &community}}) {
    const std::string text = ValueOf(request, attribute);
    if (!text.empty() && !ParseDecimal(text, SCHAR_MIN, SCHAR_MAX, target)) {
      iterator->SetResult(nim::dsdriver::kStatusFailed, std::string("The value '") + text + "' of " + attribute +
                                                            " is not a decimal number from " +
                                                            std::to_string(SCHAR_MIN) + " to " +
                                                            std::to_string(SCHAR_MAX));
      return -1;
    }
  }

  const FennorApi& api = connector->Api();
  // An add the host made of a change whose subscriber it could not find
  // (the request still says what it was), or one that carries the
  // extension it replaces, numbers no taken name even when no mailbox is
  // found to bear it: the change may name the person's own mailbox (by id,
  // or by the number it replaces), and a change that names neither cannot
  // tell its namesake from the person it changes.
  const NodeOpType asked = request->GetOpType();
  int oldStatus = kNodeStatusOk;
  const std::string replaced = request->GetOldValue("solvyExtension", &oldStatus);
  const bool madeOfChange = asked == nim::protocol::NODE_OP_MODIFY || asked == nim::protocol::NODE_OP_SYNCH ||
                            (oldStatus == kNodeStatusOk && !replaced.empty() && replaced != extension);
  bool moved = false;
  // His mailbox already stands at the add's number: an earlier try whose
  // answer was lost may have made it, perhaps only half.
  bool there = false;
  std::string suffix;
  int sid = -1;
  for (int attempt = 0;; ++attempt) {
    const std::string full = name + suffix;
    sid = api.T_vomax_add_subscriber(connector->Context(), hold.session(), extension.c_str(), secondary.c_str(),
                                     full.c_str(), "", static_cast<int>(community), static_cast<int>(cos));
    if (sid != -1) {
      // Made here for him: a later change of his finds it wherever the
      // server has moved it meanwhile.
      RememberMadeFor(sid, name);
      break;
    }
    int error = 0;
    SetApiError(connector, iterator, &error);
    if (messages::LosesConnection(error)) {
      // The request may have reached the server and the mailbox been made:
      // whether it was is unknown. The host keeps the change and says so at
      // its next try, which reads what the number holds.
      iterator->SetResult(nim::dsdriver::kStatusIndeterminate,
                          "The voice-mail system's answer to the add of the mailbox " + extension + " of '" + name +
                              "' was lost (" + iterator->GetMessage() + "); whether it made it is unknown");
      ConvertMessage(msg::MSG_WARNING, "%s", iterator->GetMessage().c_str());
      return -1;
    }
    if (error == kErrDuplicateExtension) {
      sid = RefuseTakenExtension(connector, hold.session(), request, iterator);
      if (sid < 0) return -1;
      moved = there = true;
      break;
    }
    if ((error != kErrUserNameNotUnique && error != kErrTouchToneNotUnique) || attempt >= kNameSuffixes) return -1;
    if (attempt == 0) {
      // Only the first clash can be with a mailbox of his name: every
      // numbered name bears it too.
      int own = -1;
      if (!SettleTakenName(connector, hold.session(), request, madeOfChange, iterator, &own, &there)) return -1;
      if (own >= 0) {
        sid = own;
        moved = true;
        break;
      }
    }
    iterator->SetResult(nim::dsdriver::kStatusDone, std::string());
    suffix = " " + std::to_string(attempt + 1);
    std::this_thread::sleep_for(name_retry_pause_);
  }

  const int result = UpdateSubscriber(connector, hold.session(), sid, request, iterator, nullptr, false);
  if (result >= 0 && !moved) {
    // Made for its person here: where it stands is known, so that a move
    // the server makes later ties it to a change naming the number it left.
    std::lock_guard<std::mutex> hold_moves(moves_lock_);
    read_at_[sid] = extension;
  }
  if (result >= 0 && there && iterator->EarlierTryMayHaveMadeIt()) {
    ConvertMessage(msg::MSG_INFO, "The mailbox %s of '%s' was made by an earlier try whose answer was lost: it now "
                   "holds the change's values", extension.c_str(), name.c_str());
  }
  // A mailbox moved here is the person's own: it stays, whatever the rest.
  if (result < 0 && !moved && iterator->GetStatus() == nim::dsdriver::kStatusSessionError) {
    // Made, and the session lost while its values were written: removing
    // it needs the session that is gone. Whether the add holds is unknown:
    // the host keeps the change and says so at its next try, which finds
    // the mailbox at his number and writes the values there.
    iterator->SetResult(nim::dsdriver::kStatusIndeterminate,
                        "The mailbox " + extension + " of '" + name + "' was made (id=" + std::to_string(sid) +
                            "), but the session was lost while its values were written (" + iterator->GetMessage() +
                            "); the next try completes it");
    ConvertMessage(msg::MSG_WARNING, "%s", iterator->GetMessage().c_str());
  } else if (result < 0 && !moved) {
    ConvertMessage(msg::MSG_INFO, "%s", messages::FormatText(messages::IDS_ADD_INCOMPLETE, sid).c_str());
    // The failure of the write stays the add's outcome; the removal only
    // keeps a half-made mailbox from remaining.
    if (api.T_vomax_delete_subscriber(connector->Context(), hold.session(), sid) == -1) {
      DSDriverIterator ignored(Owner());
      SetApiError(connector, &ignored);
      ConvertMessage(msg::MSG_ERROR, "The incomplete subscriber id=%d could not be deleted: %s\n", sid,
                     ignored.GetMessage().c_str());
    }
  }
  return result;
}

int VomaxObjectHandler::RefuseTakenExtension(VomaxConnector* connector, int session, CNode* request,
                                             DSDriverIterator* iterator) {
  const FennorApi& api = connector->Api();
  const std::string extension = ValueOf(request, "solvyExtension");
  const int holder = api.T_vomax_get_subscriber_id_by_number(connector->Context(), session, extension.c_str());
  API_SUBSCR_DATA record{};
  if (holder < 0 || api.T_vomax_get_admin_data(connector->Context(), session, kSubscriberData, holder, &record) == -1) {
    int outcome = messages::kGeneralFailure;
    int number = 0;
    const std::string text = connector->GetErrorText(&outcome, &number);
    if (messages::LosesConnection(number) && iterator->EarlierTryMayHaveMadeIt()) {
      // The mailbox there may be his, made by the earlier try: with the
      // read of its holder lost too, the add stays unknown and the next try
      // reads again.
      iterator->SetResult(nim::dsdriver::kStatusIndeterminate,
                          "Who holds the number " + extension + " could not be read (" + text +
                              "); whether an earlier try made the mailbox of '" + ValueOf(request, "solvyName") +
                              "' there is unknown");
      ConvertMessage(msg::MSG_WARNING, "%s", iterator->GetMessage().c_str());
    }
    // Otherwise who holds it cannot be told: the add's own refusal stands.
    return -1;
  }
  const std::string named = NameOf(record);
  if (IsHis(named, request) && iterator->EarlierTryMayHaveMadeIt()) {
    // An earlier try whose answer was lost made his mailbox, perhaps only
    // half: the add is completed on it.
    iterator->SetResult(nim::dsdriver::kStatusDone, std::string());
    return holder;
  }
  if (IsHis(named, request)) return -1;
  // A second person on a number is no mailbox of his: said now, so that the
  // operator gives one of them another number.
  const std::string name = ValueOf(request, "solvyName");
  iterator->SetResult(nim::dsdriver::kStatusExists, "'" + name + "' gets no mailbox at " + extension + ": '" + named +
                                                        "' holds that number");
  ConvertMessage(msg::MSG_WARNING, "%s", iterator->GetMessage().c_str());
  return -1;
}

bool VomaxObjectHandler::SettleTakenName(VomaxConnector* connector, int session, CNode* request, bool madeOfChange,
                                         DSDriverIterator* iterator, int* moved, bool* there) {
  *moved = -1;
  *there = false;
  const std::string name = ValueOf(request, "solvyName");
  const std::string extension = ValueOf(request, "solvyExtension");
  int status = kNodeStatusOk;
  const std::string replaced = request->GetOldValue("solvyExtension", &status);
  const bool move = status == kNodeStatusOk && !replaced.empty() && replaced != extension;
  std::string own_extension;
  const int own = name.empty() ? kNoOwnMailbox
                               : FindOwnMailbox(connector, session, name, -1, iterator, &own_extension);
  if (own == kLookupFailed) return false;
  iterator->SetResult(nim::dsdriver::kStatusDone, std::string());
  if (own >= 0 && own_extension == extension) {
    // His mailbox stands at the add's very number (made meanwhile, or by an
    // earlier try whose answer was lost): the rest of the add is written on
    // it.
    *moved = own;
    *there = true;
    return true;
  }
  const size_t entries = own >= 0 ? 1 : own == kSeveralOwnMailboxes ? 2 : 0;
  // The add's number does not hold his mailbox. The one of his name
  // elsewhere is his when it stands at the number the change replaces, or
  // when a move of his from it was refused here and recorded: the name
  // alone may be another person's (the server's own mailbox of a
  // namesake), whose mailbox and messages must not go.
  const bool recorded = own >= 0 && ((move && own_extension == replaced) || MoveRefusedFor(own, name) ||
                                      (move && MovedFrom(own, replaced)) || MadeFor(own, name));
  switch (nim::protocol::WhenHeldElsewhere(move, entries, recorded)) {
    case nim::protocol::HeldElsewhere::kMove: {
      // His mailbox goes to the number the change gives.
      std::string why;
      if (!PutExtension(connector, session, own, extension, &why)) {
        iterator->SetResult(nim::dsdriver::kStatusFailed, "The mailbox '" + name + "' could not move from " +
                                                              own_extension + " to " + extension + ": " + why);
        ConvertMessage(msg::MSG_ERROR, "%s", iterator->GetMessage().c_str());
        return false;
      }
      if (own_extension != replaced) {
        ConvertMessage(msg::MSG_WARNING, "The mailbox '%s' was at %s, not at %s: it moves from there to %s, the "
                       "number the change gives", name.c_str(), own_extension.c_str(), replaced.c_str(),
                       extension.c_str());
      }
      *moved = own;
      return true;
    }
    case nim::protocol::HeldElsewhere::kRefuse: {
      // A plain change, an add or a synchronisation naming a number where
      // his mailbox no longer stands (vmsim moved it) would make him a
      // second one; his stays where it is.
      const std::string text =
          "'" + name + "' " + (move ? "cannot move from " + replaced + " to " + extension : "gets no mailbox at " +
                                                                                               extension) +
          ": the voice-mail system holds " +
          (own >= 0 ? "a mailbox of his name at " + (NoNumber(own_extension) ? "no number" : own_extension)
                    : "more than one mailbox of his name" +
                          (own_extension.empty() ? std::string() : " (at " + own_extension + ")")) +
          (move ? ", none at " + replaced + "; " : ", and ") +
          nim::protocol::NoSecondEntryText(move, "mailbox", recorded || own < 0);
      iterator->SetResult(nim::dsdriver::kStatusExists, text);
      ConvertMessage(msg::MSG_WARNING, "%s", text.c_str());
      return false;
    }
    case nim::protocol::HeldElsewhere::kMake: break;
  }
  if (!madeOfChange) return true;
  // No mailbox is found to bear his name, yet it is taken (a name the
  // server cannot look up): a change made an add cannot tell.
  std::string why;
  const NamedSubscriber named = FindNamedSubscriber(connector, request, session, &why);
  if (named == NamedSubscriber::kUnknown) {
    iterator->SetResult(nim::dsdriver::kStatusFailed, "The subscriber the change of " + extension +
                                                          " names could not be looked for: " + why);
    ConvertMessage(msg::MSG_ERROR, "%s", iterator->GetMessage().c_str());
    return false;
  }
  iterator->SetResult(nim::dsdriver::kStatusExists,
                      named == NamedSubscriber::kExists
                          ? "A mailbox named '" + name + "' exists under another number; the change of " + extension +
                                " does not add a second one"
                          : "A mailbox named '" + name + "' exists; the change of " + extension +
                                " names no mailbox by id or former number and does not add a second one");
  ConvertMessage(msg::MSG_WARNING, "%s", iterator->GetMessage().c_str());
  return false;
}

std::string VomaxObjectHandler::HeldUnderName(DSConnector* base, const std::string& name) {
  DSDriverIterator scratch(Owner());
  VomaxConnector* connector = AsVomax(base, &scratch);
  const std::string unread = "whether the voice-mail system holds a mailbox of his name could not be read";
  if (connector == nullptr) return unread;
  SessionHold hold(connector);
  if (!HasSession(hold, &scratch)) return unread + " (" + scratch.GetMessage() + ")";
  std::string extension;
  const int own = FindOwnMailbox(connector, hold.session(), name, -1, &scratch, &extension);
  if (own == kLookupFailed) return unread + " (" + scratch.GetMessage() + ")";
  if (own == kNoOwnMailbox) return "the voice-mail system holds no mailbox of his name";
  if (own >= 0) {
    return "nothing is written; the voice-mail system holds a mailbox of his name at " +
           (NoNumber(extension) ? std::string("no number") : extension) + ", left as it is";
  }
  return "nothing is written; the voice-mail system holds more than one mailbox of his name" +
         (extension.empty() ? std::string() : " (at " + extension + ")") + ", left as they are";
}

int VomaxObjectHandler::ModifySubscriber(DSConnector* base, CNode* request, DSDriverIterator* iterator) {
  VomaxConnector* connector = AsVomax(base, iterator);
  if (connector == nullptr) return -1;
  SessionHold hold(connector);
  if (!HasSession(hold, iterator)) return -1;
  bool byNumber = false;
  const int sid = ResolveSubscriberId(connector, request, hold.session(), iterator, &byNumber);
  if (sid == -1) return -1;
  std::unique_ptr<CNode> before(new (std::nothrow) CNodeList(nullptr, request->GetName(), this, 0));
  if (!before) {
    const std::string text = messages::FormatText(messages::IDS_UPDATE_MEMORY, request->GetName().c_str());
    ConvertMessage(msg::MSG_ERROR, "%s", text.c_str());
    iterator->SetResult(nim::dsdriver::kStatusFailed, text);
    return -1;
  }
  return UpdateSubscriber(connector, hold.session(), sid, request, iterator, &before, byNumber);
}

int VomaxObjectHandler::UpdateSubscriber(VomaxConnector* connector, int session, int subscriberId, CNode* request,
                                         DSDriverIterator* iterator, std::unique_ptr<CNode>* before, bool byNumber) {
  const FennorApi& api = connector->Api();
  API_SUBSCR_DATA record{};
  if (api.T_vomax_get_admin_data(connector->Context(), session, kSubscriberData, subscriberId, &record) == -1) {
    int error = 0;
    SetApiError(connector, iterator, &error);
    // A lost answer ends only this try: the host keeps the change and
    // tries it again once the session is back.
    const bool lost = messages::LosesConnection(error);
    const std::string line = messages::FormatText(messages::IDS_GET_ADMIN_FAILED, subscriberId,
                                                  iterator->GetMessage().c_str());
    ConvertMessage(lost ? msg::MSG_WARNING : msg::MSG_ERROR, "%s",
                   lost ? (TrimmedLine(line) + "; the change is tried again once the session is back").c_str()
                        : line.c_str());
    return -1;
  }
  const std::string named = NameOf(record);
  if (before != nullptr && byNumber && !IsHis(named, request)) {
    // Another person's mailbox holds the number: writing this one's values
    // there would take it over, with its messages. (A mailbox named by its
    // id is the one the change is for.)
    const std::string number(record.ext, strnlen(record.ext, sizeof record.ext));
    const std::string name = ValueOf(request, "solvyName");
    iterator->SetResult(nim::dsdriver::kStatusExists, "The mailbox " + number + " holds '" + named + "', not '" +
                                                          name + "': the change of '" + name + "' writes nothing");
    ConvertMessage(msg::MSG_WARNING, "%s", iterator->GetMessage().c_str());
    return -1;
  }
  if (before != nullptr && *before) RecordToNode(subscriberId, record, before->get(), request);

  auto send = [&](bool withName, int* error) -> int {
    API_ADMIN_SUB_DATA_UPDATE update{};
    std::string refused;
    if (!NodeToUpdate(subscriberId, &update, record, request, withName, &refused)) {
      iterator->SetResult(nim::dsdriver::kStatusFailed, refused);
      *error = -1;
      return -1;
    }
    int16_t field = 0;
    const int result = api.T_vomax_put_admin_data(connector->Context(), session, kAdminSubscriberData, &update, &field);
    if (result == -1) SetApiError(connector, iterator, error);
    return result;
  };
  int error = 0;
  int result = send(before != nullptr, &error);
  if (result == -1 && (error == kErrUserNameNotUnique || error == kErrTouchToneNotUnique)) {
    // The name is taken by another subscriber: everything else is written.
    iterator->SetResult(nim::dsdriver::kStatusDone, std::string());
    result = send(false, &error);
    if (result != -1) iterator->SetResult(nim::dsdriver::kStatusDone, std::string());
  }
  std::string held(record.ext, strnlen(record.ext, sizeof record.ext));
  const std::string wanted = ValueOf(request, "solvyExtension");
  const bool renumbers = before != nullptr && !wanted.empty() && wanted != " " && wanted != held;
  std::unique_lock<std::mutex> settling(settle_lock_, std::defer_lock);
  if (renumbers) settling.lock();
  bool stays = false;
  if (result == -1 && error == kErrDuplicateExtension && renumbers && NoNumber(held)) {
    // Held without a number by a ring of renumbers that was cut short, and
    // the number it was moving to is taken: it goes back to its number and
    // waits as any refused move does, or stays so when that is taken too.
    int status = kNodeStatusOk;
    const std::string former = request->GetOldValue("solvyExtension", &status);
    std::string why;
    if (status == kNodeStatusOk && !NoNumber(former) && former != wanted &&
        PutExtension(connector, session, subscriberId, former, &why)) {
      ConvertMessage(msg::MSG_WARNING, "The mailbox '%s' was without a number: it is back at %s, as %s is taken",
                     named.c_str(), former.c_str(), wanted.c_str());
      held = former;
    } else {
      const std::string back = NoNumber(former) || former == wanted ? "the change names no number it had"
                                                                    : "it cannot go back to " + former + " (" + why + ")";
      ConvertMessage(msg::MSG_ERROR, "The mailbox '%s' stays without a number: %s is taken, and %s", named.c_str(),
                     wanted.c_str(), back.c_str());
      stays = true;
    }
  }
  if (result == -1 && error == kErrDuplicateExtension && renumbers && !stays) {
    // Remembered before the ring moves, so that a process ended midway
    // leaves the next one what this mailbox was doing.
    RememberMove(subscriberId, RefusedMove{named, held, wanted});
    if (FreeRing(connector, session, subscriberId, named, held, wanted)) {
      // The number is the mailbox's now; the rest of the change follows.
      iterator->SetResult(nim::dsdriver::kStatusDone, std::string());
      result = send(true, &error);
      if (result == -1 && (error == kErrUserNameNotUnique || error == kErrTouchToneNotUnique)) {
        iterator->SetResult(nim::dsdriver::kStatusDone, std::string());
        result = send(false, &error);
        if (result != -1) iterator->SetResult(nim::dsdriver::kStatusDone, std::string());
      }
    }
  }
  if (result == -1) {
    // Sent without a new name, the write still carries the mailbox's own:
    // refused so, another mailbox on the server bears that name, and no
    // later try can make the change until one of the two is renamed.
    const bool namesake = error == kErrUserNameNotUnique || error == kErrTouchToneNotUnique;
    if (namesake) iterator->SetStatus(nim::dsdriver::kStatusExists);
    if (error != -1) {
      // The operator knows the mailbox by its name and number, not by the
      // server's id.
      const std::string what =
          iterator->GetMessage() + " (the mailbox " + (named.empty() ? "" : "'" + named + "' ") +
          (NoNumber(held) ? "without a number" : "at " + held) +
          (wanted.empty() || wanted == held ? "" : ", renumbered to " + wanted) + ")" +
          (namesake ? ": another mailbox on the voice-mail system bears that name, a namesake; the change is refused, "
                      "not tried again: rename one of the two there, then make the change again"
                    : "");
      // An answer lost with the session fails only this try: the host
      // keeps the change and makes it again once the session is back, so
      // it is no error unless that try fails too.
      const bool lost = messages::LosesConnection(error);
      const std::string line = messages::FormatText(messages::IDS_PUT_ADMIN_FAILED, subscriberId, what.c_str());
      ConvertMessage(lost ? msg::MSG_WARNING : msg::MSG_ERROR, "%s",
                     lost ? (TrimmedLine(line) +
                             "; the answer was lost with the session, and the change is tried again once it is back")
                                .c_str()
                          : line.c_str());
    }
    // Error 46 included: a write the server says it could not make is not
    // reported as made.
    if (iterator->GetStatus() == nim::dsdriver::kStatusDone) iterator->SetStatus(nim::dsdriver::kStatusFailed);
    return -1;
  }
  if (before == nullptr) return result;
  ForgetMove(subscriberId);
  if (renumbers && !NoNumber(held)) RememberMovedFrom(subscriberId, held);
  if (renumbers) TakeUpFreed(connector, session, held);

  CNode* after = FetchSubscriberNode(connector, session, subscriberId, request, iterator);
  if (after == nullptr) {
    ConvertMessage(msg::MSG_ERROR, "%s",
                   messages::FormatText(messages::IDS_UPDATE_MEMORY, request->GetName().c_str()).c_str());
    // The write stands; only its read-back is missing.
    iterator->SetResult(nim::dsdriver::kStatusDone, std::string());
    return result;
  }
  std::unique_ptr<CNode> image(after);
  // An id the request did not carry is a value the store adds.
  if (byNumber && *before) (*before)->SetValue("solvySubscriberid", "");
  if (image->ExtractDelta(before->get(), request, NODE_OP_NONE) == 1) return result;
  *before = std::move(image);
  iterator->AddNode(before->release());
  *before = nullptr;
  return result;
}

int VomaxObjectHandler::DeleteSubscriber(DSConnector* base, CNode* request, DSDriverIterator* iterator) {
  VomaxConnector* connector = AsVomax(base, iterator);
  if (connector == nullptr) return -1;
  SessionHold hold(connector);
  if (!HasSession(hold, iterator)) return -1;
  int sid = ResolveSubscriberId(connector, request, hold.session(), iterator, nullptr);
  const std::string name = ValueOf(request, "solvyName");
  const std::string extension = ValueOf(request, "solvyExtension");
  if (sid == -1) {
    // Nobody has the number the removal names: the person's own mailbox
    // may stand at the number he kept (his renumber onto it was refused).
    if (name.empty() || iterator->GetStatus() != nim::dsdriver::kStatusNotFound) return -1;
    const std::string why = iterator->GetMessage();
    std::string own_extension;
    const int own = FindOwnMailbox(connector, hold.session(), name, -1, iterator, &own_extension);
    if (own == kNoOwnMailbox) iterator->SetResult(nim::dsdriver::kStatusNotFound, why);
    if (own == kSeveralOwnMailboxes) {
      iterator->SetResult(nim::dsdriver::kStatusFailed, "No mailbox has the number " + extension +
                                                            ", and more than one may bear the name '" + name +
                                                            "': the removal deletes nothing");
      ConvertMessage(msg::MSG_WARNING, "%s", iterator->GetMessage().c_str());
    }
    if (own < 0) return -1;
    if (MovedFrom(own, extension)) {
      ConvertMessage(msg::MSG_WARNING, "No mailbox has the number %s: the removal of '%s' deletes his mailbox at %s, "
                     "which this driver moved there from %s", extension.c_str(), name.c_str(), own_extension.c_str(),
                     extension.c_str());
      iterator->SetResult(nim::dsdriver::kStatusDone, std::string());
      sid = own;
    } else if (MadeFor(own, name)) {
      ConvertMessage(msg::MSG_WARNING, "No mailbox has the number %s: the removal of '%s' deletes his mailbox at %s, "
                     "which this driver made for him", extension.c_str(), name.c_str(), own_extension.c_str());
      iterator->SetResult(nim::dsdriver::kStatusDone, std::string());
      sid = own;
    } else if (!MoveRefusedFor(own, name)) {
      // A mailbox of his name that no refused move of his ties to him may
      // be a namesake's, with its messages.
      iterator->SetResult(nim::dsdriver::kStatusFailed, "No mailbox has the number " + extension +
                                                            "; the voice-mail system holds a mailbox named '" + name +
                                                            "' at " + own_extension + ", but " +
                                                            nim::protocol::NameAloneText("mailbox"));
      ConvertMessage(msg::MSG_WARNING, "%s", iterator->GetMessage().c_str());
      return -1;
    } else {
      ConvertMessage(msg::MSG_WARNING, "No mailbox has the number %s: the removal of '%s' deletes his mailbox at %s, "
                     "where he stayed when his move to %s was refused",
                     extension.c_str(), name.c_str(), own_extension.c_str(), extension.c_str());
      iterator->SetResult(nim::dsdriver::kStatusDone, std::string());
      sid = own;
    }
  } else if (!name.empty()) {
    // A removal that names the person deletes only a mailbox of that name
    // (or that name numbered): the extension may have passed to another
    // mailbox, and the person's own may stand at the number he kept.
    API_SUBSCR_DATA record{};
    if (connector->Api().T_vomax_get_admin_data(connector->Context(), hold.session(), kSubscriberData, sid,
                                                &record) == -1) {
      SetApiError(connector, iterator);
      return -1;
    }
    const std::string holder = NameOf(record);
    if (!IsHis(holder, request)) {
      std::string own_extension;
      const int own = FindOwnMailbox(connector, hold.session(), name, sid, iterator, &own_extension);
      if (own == kLookupFailed) return -1;
      if (own < 0 || (!MoveRefusedFor(own, name) && !MovedFrom(own, extension) && !MadeFor(own, name))) {
        iterator->SetResult(nim::dsdriver::kStatusFailed,
                            "The mailbox " + extension + " holds '" + holder + "', not '" + name +
                                "': the removal deletes nothing" +
                                (own == kSeveralOwnMailboxes ? " (more than one may bear that name)"
                                 : own >= 0 ? " (the mailbox named '" + name + "' at " + own_extension +
                                                  " is tied to him by its name only, and two people may share a name)"
                                            : ""));
        ConvertMessage(msg::MSG_WARNING, "%s", iterator->GetMessage().c_str());
        return -1;
      }
      ConvertMessage(msg::MSG_WARNING, "The mailbox %s holds '%s', not '%s': the removal deletes '%s' at %s instead",
                     extension.c_str(), holder.c_str(), name.c_str(), name.c_str(), own_extension.c_str());
      sid = own;
    }
  }
  // The number the removal frees may be what a refused move waits for.
  std::string freed;
  bool waiting = false;
  {
    std::lock_guard<std::mutex> hold_moves(moves_lock_);
    waiting = !refused_moves_.empty();
  }
  if (waiting) {
    API_SUBSCR_DATA record{};
    if (connector->Api().T_vomax_get_admin_data(connector->Context(), hold.session(), kSubscriberData, sid,
                                                &record) != -1) {
      freed.assign(record.ext, strnlen(record.ext, sizeof record.ext));
    } else {
      connector->GetErrorText();
    }
  }
  const int result = connector->Api().T_vomax_delete_subscriber(connector->Context(), hold.session(), sid);
  if (result == -1) {
    SetApiError(connector, iterator);
    return result;
  }
  ForgetName(sid);
  ForgetMove(sid);
  {
    std::lock_guard<std::mutex> hold_moves(moves_lock_);
    moved_from_.erase(sid);
    read_at_.erase(sid);
    made_for_.erase(sid);
  }
  if (!freed.empty()) {
    std::lock_guard<std::mutex> settling(settle_lock_);
    TakeUpFreed(connector, hold.session(), freed);
  }
  return result;
}

bool VomaxObjectHandler::PutExtension(VomaxConnector* connector, int session, int subscriberId,
                                      const std::string& extension, std::string* why) {
  const FennorApi& api = connector->Api();
  API_SUBSCR_DATA record{};
  if (api.T_vomax_get_admin_data(connector->Context(), session, kSubscriberData, subscriberId, &record) == -1) {
    *why = connector->GetErrorText();
    return false;
  }
  CNodeList change(nullptr, type_name_, this, 0);
  change.SetValue("solvyExtension", extension);
  API_ADMIN_SUB_DATA_UPDATE update{};
  if (!NodeToUpdate(subscriberId, &update, record, &change, false, why)) return false;
  int16_t field = 0;
  if (api.T_vomax_put_admin_data(connector->Context(), session, kAdminSubscriberData, &update, &field) == -1) {
    *why = connector->GetErrorText();
    return false;
  }
  return true;
}

bool VomaxObjectHandler::FreeRing(VomaxConnector* connector, int session, int mover, const std::string& name,
                                  const std::string& from, const std::string& to) {
  const FennorApi& api = connector->Api();
  // Each holder in turn, from the one of `to`, must wait for the number
  // the next one holds, the last for the mover's own.
  std::vector<std::pair<int, RefusedMove>> ring;
  {
    std::lock_guard<std::mutex> hold(moves_lock_);
    std::string number = to;
    while (ring.size() < refused_moves_.size()) {
      const int holder = api.T_vomax_get_subscriber_id_by_number(connector->Context(), session, number.c_str());
      if (holder < 0) connector->GetErrorText();
      const auto found = refused_moves_.find(holder);
      if (holder < 0 || holder == mover || found == refused_moves_.end() || found->second.from != number) break;
      ring.emplace_back(holder, found->second);
      if (found->second.to == from) break;
      number = found->second.to;
    }
  }
  if (ring.empty() || ring.back().second.to != from) return false;

  std::string why;
  if (!PutExtension(connector, session, mover, " ", &why)) {
    ConvertMessage(msg::MSG_WARNING, "The mailbox '%s' at %s could not be held without a number while the mailboxes "
                   "waiting for each other's numbers move: %s", name.c_str(), from.c_str(), why.c_str());
    return false;
  }
  // The last holder takes the mover's number, which frees its own for the
  // one before it, and so on; then the mover takes `to`.
  size_t waiting = ring.size();
  while (waiting > 0 && PutExtension(connector, session, ring[waiting - 1].first, ring[waiting - 1].second.to, &why)) {
    --waiting;
  }
  if (waiting == 0 && PutExtension(connector, session, mover, to, &why)) {
    std::string moves = "'" + name + "' " + from + " to " + to;
    std::lock_guard<std::mutex> hold(moves_lock_);
    // Each moved for its person: a later change naming the number it left
    // finds it.
    moved_from_[mover] = from;
    for (const auto& [sid, move] : ring) moved_from_[sid] = move.from;
    for (const auto& [sid, move] : ring) {
      moves += ", '" + move.name + "' " + move.from + " to " + move.to;
      refused_moves_.erase(sid);
    }
    refused_moves_.erase(mover);
    KeepMovesLocked();
    ConvertMessage(msg::MSG_WARNING, "The mailboxes waiting for each other's numbers move, one held without a number "
                   "meanwhile: %s", moves.c_str());
    return true;
  }
  // A step was refused: the mailboxes that moved go back, in the order
  // that frees each one's number first, and the mover last.
  std::string back_why;
  std::string stranded;
  for (size_t i = waiting; i < ring.size(); ++i) {
    if (!PutExtension(connector, session, ring[i].first, ring[i].second.from, &back_why)) {
      stranded += (stranded.empty() ? "'" : ", '") + ring[i].second.name + "' at " + ring[i].second.to;
    }
  }
  if (!PutExtension(connector, session, mover, from, &back_why)) {
    stranded += (stranded.empty() ? "'" : ", '") + name + "' without a number";
  }
  if (stranded.empty()) {
    ConvertMessage(msg::MSG_WARNING, "The mailboxes waiting for each other's numbers stay where they were, as a move "
                   "was refused: %s", why.c_str());
  } else {
    ConvertMessage(msg::MSG_ERROR, "The mailboxes waiting for each other's numbers could not all move (%s) nor go "
                   "back: %s left so", why.c_str(), stranded.c_str());
  }
  return false;
}

void VomaxObjectHandler::TakeUpFreed(VomaxConnector* connector, int session, std::string freed) {
  const FennorApi& api = connector->Api();
  // Each step takes one remembered move out, so the line ends.
  for (;;) {
    int waiting = -1;
    RefusedMove move;
    {
      std::lock_guard<std::mutex> hold(moves_lock_);
      for (const auto& [sid, refused] : refused_moves_) {
        if (refused.to == freed) {
          waiting = sid;
          move = refused;
          break;
        }
      }
      if (waiting < 0) return;
    }
    // The number may be taken again already (a ring's last move onto it):
    // the move keeps waiting.
    const int holder = api.T_vomax_get_subscriber_id_by_number(connector->Context(), session, move.to.c_str());
    if (holder < 0) connector->GetErrorText();
    if (holder >= 0) return;
    // Only a mailbox still at the number it was refused from moves, or one
    // a ring cut short left without a number; a move found made or undone
    // is forgotten by the next settle, and one whose write failed waits on.
    const int at = api.T_vomax_get_subscriber_id_by_number(connector->Context(), session, move.from.c_str());
    if (at < 0) connector->GetErrorText();
    std::string extension;
    std::string name;
    bool gone = false;
    if (at != waiting &&
        !(ReadMailbox(connector, session, waiting, &extension, &name, &gone) && NoNumber(extension))) {
      return;
    }
    const std::string where = at == waiting ? "from " + move.from : "from no number (" + move.from + " before)";
    std::string why;
    if (!PutExtension(connector, session, waiting, move.to, &why)) {
      ConvertMessage(msg::MSG_WARNING, "The number %s is free, but the mailbox '%s' at %s, refused it before, could not "
                     "take it: %s", move.to.c_str(), move.name.c_str(), move.from.c_str(), why.c_str());
      return;
    }
    ForgetMove(waiting);
    if (!NoNumber(move.from)) RememberMovedFrom(waiting, move.from);
    ConvertMessage(msg::MSG_WARNING, "The number %s is free: the mailbox '%s' moves there %s, as refused before",
                   move.to.c_str(), move.name.c_str(), where.c_str());
    if (at != waiting) return;
    freed = move.from;
  }
}

bool VomaxObjectHandler::ReadMailbox(VomaxConnector* connector, int session, int subscriberId, std::string* extension,
                                     std::string* name, bool* gone) {
  API_SUBSCR_DATA record{};
  if (connector->Api().T_vomax_get_admin_data(connector->Context(), session, kSubscriberData, subscriberId, &record) ==
      -1) {
    int error = 0;
    connector->GetErrorText(nullptr, &error);
    *gone = error == kErrNotExist || error == kErrBadSubscriber;
    return false;
  }
  extension->assign(record.ext, strnlen(record.ext, sizeof record.ext));
  *name = NameOf(record);
  return true;
}

std::string VomaxObjectHandler::HolderOf(VomaxConnector* connector, int session, const std::string& number,
                                         bool* held) {
  const int holder = connector->Api().T_vomax_get_subscriber_id_by_number(connector->Context(), session, number.c_str());
  *held = holder >= 0;
  if (holder < 0) {
    // A number nobody has comes back as -1 without an error; one that
    // cannot be looked up counts as held, so that nothing moves onto it.
    int error = 0;
    connector->GetErrorText(nullptr, &error);
    *held = error != 0;
    return std::string();
  }
  std::string extension;
  std::string name;
  bool gone = false;
  return ReadMailbox(connector, session, holder, &extension, &name, &gone) ? name : std::string();
}

bool VomaxObjectHandler::MoveRefusedFor(int subscriberId, const std::string& name) {
  std::lock_guard<std::mutex> hold(moves_lock_);
  const auto found = refused_moves_.find(subscriberId);
  return found != refused_moves_.end() && !name.empty() && BearsName(found->second.name, name);
}

void VomaxObjectHandler::RememberMadeFor(int subscriberId, const std::string& name) {
  std::lock_guard<std::mutex> hold(moves_lock_);
  made_for_[subscriberId] = name;
}

bool VomaxObjectHandler::MadeFor(int subscriberId, const std::string& name) {
  std::lock_guard<std::mutex> hold(moves_lock_);
  const auto found = made_for_.find(subscriberId);
  return found != made_for_.end() && !name.empty() && found->second == name;
}

void VomaxObjectHandler::RememberMovedFrom(int subscriberId, const std::string& number) {
  std::lock_guard<std::mutex> hold(moves_lock_);
  moved_from_[subscriberId] = number;
}

bool VomaxObjectHandler::MovedFrom(int subscriberId, const std::string& number) {
  std::lock_guard<std::mutex> hold(moves_lock_);
  const auto found = moved_from_.find(subscriberId);
  return found != moved_from_.end() && !number.empty() && found->second == number;
}

void VomaxObjectHandler::RememberMove(int subscriberId, const RefusedMove& move) {
  std::lock_guard<std::mutex> hold(moves_lock_);
  refused_moves_[subscriberId] = move;
  KeepMovesLocked();
}

void VomaxObjectHandler::ForgetMove(int subscriberId) {
  std::lock_guard<std::mutex> hold(moves_lock_);
  if (refused_moves_.erase(subscriberId) != 0) KeepMovesLocked();
}

void VomaxObjectHandler::OpenMoves(const std::string& path) {
  std::lock_guard<std::mutex> hold(moves_lock_);
  // One row a move: the subscriber id, the number it was refused from,
  // the number it waits for and the mailbox's name.
  moves_file_ = std::make_unique<nim::files::RecordTable>(
      kMoveRecord, 4, "refused renumbers",
      [this](const std::string& text) { ConvertMessage(msg::MSG_WARNING, "%s", text.c_str()); });
  moves_file_->Open(path, [&](nim::files::RecordTable::Row&& row) {
    long id = 0;
    if (ParseDecimal(row[0], 0, INT_MAX, &id)) refused_moves_[static_cast<int>(id)] = RefusedMove{row[3], row[1], row[2]};
  });
}

void VomaxObjectHandler::KeepMovesLocked() {
  if (!moves_file_) return;
  std::vector<nim::files::RecordTable::Row> rows;
  for (const auto& [sid, move] : refused_moves_) rows.push_back({std::to_string(sid), move.from, move.to, move.name});
  moves_file_->Write(rows);
}

void VomaxObjectHandler::SettleMoves(VomaxConnector* connector) {
  std::map<int, RefusedMove> moves;
  {
    std::lock_guard<std::mutex> hold(moves_lock_);
    moves = refused_moves_;
  }
  if (moves.empty()) return;
  SessionHold hold(connector);
  if (hold.session() < 0) return;
  const int session = hold.session();
  std::lock_guard<std::mutex> settling(settle_lock_);
  const auto remembered = [&](int sid) {
    std::lock_guard<std::mutex> hold_moves(moves_lock_);
    return refused_moves_.count(sid) != 0;
  };
  // What was made or undone meanwhile is forgotten; a mailbox that cannot
  // be read keeps its move.
  std::map<int, std::string> at;
  for (const auto& [sid, move] : moves) {
    std::string extension;
    std::string name;
    bool gone = false;
    if (!ReadMailbox(connector, session, sid, &extension, &name, &gone)) {
      if (gone) ForgetMove(sid);
      continue;
    }
    if (extension == move.to || (!NoNumber(extension) && extension != move.from)) {
      ForgetMove(sid);
      continue;
    }
    at[sid] = extension;
  }
  // A move whose number is free is taken up (and the numbers it frees in
  // turn); one whose number another waiting mailbox holds may close a ring.
  for (const auto& [sid, extension] : at) {
    const RefusedMove& move = moves[sid];
    if (!remembered(sid) || NoNumber(extension)) continue;
    bool held = false;
    HolderOf(connector, session, move.to, &held);
    if (!held) {
      TakeUpFreed(connector, session, move.to);
    } else if (FreeRing(connector, session, sid, move.name, move.from, move.to)) {
      ForgetMove(sid);
    }
  }
  // A mailbox still without a number (the mover of the ring cut short)
  // takes its move's number, or goes back to its own and waits, or stays.
  for (const auto& [sid, extension] : at) {
    const RefusedMove& move = moves[sid];
    if (!remembered(sid) || !NoNumber(extension)) continue;
    std::string now;
    std::string name;
    bool gone = false;
    if (!ReadMailbox(connector, session, sid, &now, &name, &gone) || !NoNumber(now)) continue;
    bool to_held = false;
    const std::string to_holder = HolderOf(connector, session, move.to, &to_held);
    std::string why;
    if (!to_held && PutExtension(connector, session, sid, move.to, &why)) {
      ForgetMove(sid);
      ConvertMessage(msg::MSG_WARNING, "The mailbox '%s' was left without a number by a ring of renumbers cut short: "
                     "it takes %s, the number its move gives", name.c_str(), move.to.c_str());
      continue;
    }
    bool from_held = false;
    const std::string from_holder = HolderOf(connector, session, move.from, &from_held);
    if (!from_held && PutExtension(connector, session, sid, move.from, &why)) {
      ConvertMessage(msg::MSG_WARNING, "The mailbox '%s' was left without a number by a ring of renumbers cut short: "
                     "it is back at %s, its number before it; its move to %s waits", name.c_str(), move.from.c_str(),
                     move.to.c_str());
      continue;
    }
    const auto who = [](const std::string& number, const std::string& holder) {
      return number + " is held" + (holder.empty() ? std::string() : " by '" + holder + "'");
    };
    ConvertMessage(msg::MSG_WARNING, "The mailbox '%s' stays without a number, where a ring of renumbers cut short left "
                   "it: %s, and %s, its number before it%s%s", name.c_str(), who(move.to, to_holder).c_str(),
                   who(move.from, from_holder).c_str(), why.empty() ? "" : ": ", why.c_str());
  }
}

int VomaxObjectHandler::FindOwnMailbox(VomaxConnector* connector, int session, const std::string& name, int except,
                                       DSDriverIterator* iterator, std::string* extension) {
  const FennorApi& api = connector->Api();
  API_SUBSCRIBER_MATCHES matches{};
  if (api.T_vomax_get_subscriber_id_by_name(connector->Context(), session, name.c_str(), &matches) == -1) {
    int error = 0;
    SetApiError(connector, iterator, &error);
    // A name the server cannot look up (too long) finds no mailbox by it.
    if (error == kErrInvalidArgument) {
      iterator->SetResult(nim::dsdriver::kStatusDone, std::string());
      return kNoOwnMailbox;
    }
    return kLookupFailed;
  }
  // The server matches the name's beginning: only a mailbox of the very
  // name (or that name numbered) bears the person's. Two people may share
  // a name, so the caller acts on the one found only on other evidence
  // (his refused move); more leave a doubt, and none of them goes.
  const int count = std::clamp(matches.nbr_subscribers_matched, 0, static_cast<int>(std::size(matches.subscriber_id)));
  int found = kNoOwnMailbox;
  std::vector<std::string> numbers;
  for (int i = 0; i < count; ++i) {
    const int candidate = static_cast<int>(matches.subscriber_id[i]);
    if (candidate == except) continue;
    API_SUBSCR_DATA record{};
    if (api.T_vomax_get_admin_data(connector->Context(), session, kSubscriberData, candidate, &record) == -1) {
      int error = 0;
      SetApiError(connector, iterator, &error);
      if (error == kErrNotExist || error == kErrBadSubscriber) {
        iterator->SetResult(nim::dsdriver::kStatusDone, std::string());
        continue;
      }
      return kLookupFailed;
    }
    if (!BearsName(std::string(record.username, strnlen(record.username, sizeof record.username)), name)) continue;
    const std::string at(record.ext, strnlen(record.ext, sizeof record.ext));
    numbers.push_back(NoNumber(at) ? "no number" : at);
    found = found == kNoOwnMailbox ? candidate : kSeveralOwnMailboxes;
    if (found != kSeveralOwnMailboxes) *extension = at;
  }
  // Matches past the page's end may bear the name too.
  if (matches.overflow != 0) found = kSeveralOwnMailboxes;
  if (found == kSeveralOwnMailboxes) {
    // A warning says where they stand.
    extension->clear();
    for (const std::string& number : numbers) *extension += (extension->empty() ? "" : ", ") + number;
  }
  return found;
}

int VomaxObjectHandler::ListSubscribers(const char* /*command*/, DSConnector* base, DSDriverIterator* iterator) {
  VomaxConnector* connector = AsVomax(base, iterator);
  if (connector == nullptr) return -1;
  SessionHold hold(connector);
  if (!HasSession(hold, iterator)) return -1;
  const FennorApi& api = connector->Api();
  const std::string type = GetName(0);
  auto page = std::make_unique<API_MAILBOX_LIST>();
  std::string start;
  // Every start asked for: a server that answers a start it was given
  // before (the same page whatever the start, or a cycle) would keep the
  // listing going for ever.
  std::set<std::string> asked{start};
  int total = 0;
  for (;;) {
    std::memset(page.get(), 0, sizeof *page);
    const int result = api.T_vomax_get_local_subscriber_list(connector->Context(), hold.session(), start.c_str(),
                                                             page.get());
    if (result < 0) {
      int error = 0;
      SetApiError(connector, iterator, &error);
      if (error != kErrNoMoreEntries) {
        // A listing cut short is no listing: nothing of it is handed on,
        // and the synchronisation fails rather than take it for an empty
        // one (a lost connection keeps its own status).
        const int status = iterator->GetStatus();
        const std::string text = iterator->GetMessage();
        iterator->CleanVector();
        iterator->SetResult(status == nim::dsdriver::kStatusSessionError ? status : nim::dsdriver::kStatusOtherError,
                            text);
        return -1;
      }
      iterator->SetResult(nim::dsdriver::kStatusDone, std::string());
      break;
    }
    // A count the server may not send is taken at its bounds.
    const int count = std::clamp(page->nbr_entries, 0, kListPage);
    for (int i = 0; i < count; ++i) {
      auto* node = new (std::nothrow) CNodeList(nullptr, type, this, 0);
      if (node == nullptr) {
        iterator->SetResult(nim::dsdriver::kStatusFailed, messages::FormatText(messages::IDS_MEMORY_FAILURE));
        return -1;
      }
      node->SetValue("solvySubscriberid", std::to_string(page->mailbox_list[i].subscriber_id));
      iterator->AddNode(node);
    }
    total += count;
    // Only error 32 ends the listing: a page that came back short may have
    // been cut (the next one is asked for), and an empty page, or a last
    // mailbox without a number to go on from, leaves the rest unknown.
    // Taken for the end, either would make every mailbox after it look
    // removed.
    std::string why;
    if (count == 0) {
      why = "a page came back empty";
    } else {
      const API_MAILBOX_INFO& last = page->mailbox_list[count - 1];
      start.assign(last.extension, strnlen(last.extension, sizeof last.extension));
      if (start.find("(null)") != std::string::npos) why = "a page ended with a mailbox without a number";
    }
    if (!why.empty()) {
      iterator->CleanVector();
      iterator->SetResult(nim::dsdriver::kStatusOtherError,
                          "The subscriber listing was cut short: " + why + " after " + std::to_string(total) +
                              " mailbox(es), and the server did not say that no more follow");
      return -1;
    }
    if (!asked.insert(start).second) {
      iterator->CleanVector();
      iterator->SetResult(nim::dsdriver::kStatusOtherError,
                          "The subscriber listing does not advance: the page after mailbox '" + start +
                              "' was asked for before");
      return -1;
    }
  }
  ConvertMessage(msg::MSG_TRACE, "%s", messages::FormatText(messages::IDS_LISTED, total, type.c_str()).c_str());
  return 0;
}

}  // namespace nim::voicemail

#include "driver/korv_station_handler.h"

#include <vector>

#include "driver/korv_messages.h"
#include "framework/ds_driver_iterator.h"
#include "protocol/messenger.h"

using nim::dsdriver::DSConnector;
using nim::dsdriver::DSDriverIterator;
using nim::protocol::CNode;
namespace msg = nim::protocol::msg;

namespace nim::pbx {
namespace {

// Appends every TAB-separated item of a line to `out`, an empty item as the
// placeholder `empty`, so that field ids and values keep their positions.
void AppendTabItems(const std::string& line, const char* empty, std::vector<std::string>& out) {
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    const std::string item = line.substr(start, (tab == std::string::npos ? line.size() : tab) - start);
    out.push_back(item.empty() ? empty : item);
    if (tab == std::string::npos) return;
    start = tab + 1;
  }
}

constexpr const char* kStatusTimeout =
    " QDL,while trying to retrieve Set End IP and MAC address.\n";

void RemoveAttribute(CNode* node, const char* name) {
  int status = nim::protocol::kNodeStatusOk;
  CNode* child = node->GetChildPtr(name, &status);
  if (child != nullptr && child->GetParent() != nullptr) delete child->GetParent()->DetachChild(child);
}

}  // namespace

int KorvStationHandler::ExecOperation(DSConnector* connector, CNode* node, int operation, DSDriverIterator* iterator,
                                      bool commit) {
  if (operation != nim::protocol::NODE_OP_QUERY) {
    // The switch reports the addresses; it never takes them.
    if (operation == nim::protocol::NODE_OP_ADD || operation == nim::protocol::NODE_OP_MODIFY) {
      RemoveAttribute(node, kMacAttribute);
      RemoveAttribute(node, kIpAttribute);
    }
    // The operation takes the switch itself: held here, the lock would stay
    // held while a change waits for its echo.
    return KorvObjectHandler::ExecOperation(connector, node, operation, iterator, commit);
  }
  // The display and the status read that follows it are one reading of the
  // switch.
  std::lock_guard<std::recursive_mutex> operationLock(SwitchReadLock());
  ip_value_ = " ";
  mac_value_ = " ";
  const int rc = KorvObjectHandler::ExecOperation(connector, node, operation, iterator, commit);
  // Only a station the display found has a status worth reading.
  CNode* found = rc == 0 ? iterator->TakeNode(-1, true) : nullptr;
  if (found != nullptr) {
    std::string key = found->GetValue(GetKeyName(1));
    if (key.empty()) key = node->GetValue(GetKeyName(1));
    if (ReadSetEndAddresses(connector, key, iterator) == 0) {
      found->SetValue(kMacAttribute, mac_value_);
      found->SetValue(kIpAttribute, ip_value_);
    }
    iterator->AddNode(found);
    ip_value_ = " ";
    mac_value_ = " ";
  }
  retrieving_ = false;
  return rc;
}

long KorvStationHandler::ParseReply(const char* text, size_t length, CNode** out, std::vector<uint32_t>& fieldIds,
                                    int* fieldCount, int entryNumber) {
  if (retrieving_ && text != nullptr && length > 0) return ParseStatusReply(text, length);
  return KorvObjectHandler::ParseReply(text, length, out, fieldIds, fieldCount, entryNumber);
}

std::string KorvStationHandler::FindAttributeByFid(uint32_t id, const KorvAttributeDef** definition) {
  if (retrieving_) {
    if (definition != nullptr) *definition = nullptr;
    return std::string();
  }
  return KorvObjectHandler::FindAttributeByFid(id, definition);
}

int KorvStationHandler::ReadSetEndAddresses(DSConnector* connector, const std::string& key,
                                            DSDriverIterator* iterator) {
  const std::string command = "cstatus sta " + key + " \rt\r";
  // A trace of the exchange, as for every command: nothing went wrong.
  Report(msg::MSG_TRACE, messages::IDS_WILL_SEND, ("cstatus sta" + key).c_str());
  const auto wait = SessionWait(connector, WaitKind::kCommand);
  // The station read so far stays out of the status reply's iteration.
  std::vector<CNode*> kept;
  for (CNode* n = iterator->TakeNode(0, true); n != nullptr; n = iterator->TakeNode(0, true)) kept.push_back(n);
  const std::string message = iterator->GetMessage();
  const int status = iterator->GetStatus();
  retrieving_ = true;
  bool timedOut = false;
  const int rc = SendAndWait(connector, command, kModeDisplay, iterator, wait, &timedOut);
  retrieving_ = false;
  for (CNode* n : kept) iterator->AddNode(n);
  if (rc == 0) {
    Report(msg::MSG_TRACE, messages::IDS_REPLIED_ON, ("cstatus sta" + key).c_str());
    iterator->SetResult(status, message);
    return 0;
  }
  if (timedOut) {
    Report(msg::MSG_WARNING,
           "Timeout waiting for response from QDL,while trying to retrieve Set End IP and MAC address.\n");
    Report(msg::MSG_ERROR, kStatusTimeout);
    iterator->SetResult(nim::dsdriver::kStatusDone, kStatusTimeout);
  }
  // A command that could not be sent keeps the status 2 SendAndWait gave.
  return -1;
}

long KorvStationHandler::ParseStatusReply(const char* text, size_t length) {
  ip_value_ = " ";
  mac_value_ = " ";
  if (text == nullptr) return 1;
  const std::string reply(text, length);
  // From after the echo line (when the switch echoed) to the terminator
  // line.
  size_t begin = 0;
  while (begin < reply.size() && (reply[begin] == '\n' || reply[begin] == '\r')) ++begin;
  if (begin < reply.size() && reply[begin] == 'c') {
    begin = reply.find('\n', begin);
    if (begin == std::string::npos) return 1;
    ++begin;
  }
  size_t end = reply.find("\nt", begin - 1);
  if (end == std::string::npos) end = reply.size();

  std::vector<std::string> ids;
  std::vector<std::string> values;
  size_t at = begin;
  while (at < end) {
    size_t stop = at;
    while (stop < end && reply[stop] != '\r' && reply[stop] != '\n') ++stop;
    const std::string line = reply.substr(at, stop - at);
    at = stop + 1;
    if (line.empty()) continue;
    if (line[0] == 'f') {
      AppendTabItems(line.substr(1), "NOFID", ids);
    } else {
      AppendTabItems(line[0] == 'd' ? line.substr(1) : line, "NODATA", values);
    }
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == kIpFieldId) {
      if (i < values.size() && values[i] != "NODATA") ip_value_ = values[i];
      break;
    }
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] != kMacFieldId) continue;
    for (size_t j = i; j < values.size(); ++j) {
      if (values[j].size() >= 17 && values[j].find(':') != std::string::npos) {
        mac_value_ = values[j];
        break;
      }
    }
    break;
  }
  return 1;
}

}  // namespace nim::pbx

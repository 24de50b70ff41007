#include "protocol/gw_protocol_listener.h"

#include <memory>

#include "protocol/formatter.h"

namespace nim::protocol {

namespace {

// The context keys the host gets from a driver's context: who made the
// change, and where the driver names them the connector it came through
// and its place in the device's history (its time stamp and history id,
// which the host records once the router takes the change, so that a
// catch-up starts there and brings it no second time). The driver's other
// keys are its own and stay with it, as they always have for the peers.
void CopyOrigin(const CContext* from, CContext& to) {
  to.Set("_originator", from != nullptr ? from->Get("_originator") : std::string());
  to.Set("clientNumber", from != nullptr ? from->Get("clientNumber") : std::string());
  // "_changeMark": the driver's own name for the change, told back to it
  // with CHANGE_TAKEN once the router took the change.
  for (const char* key : {"clientConnector", "_timestamp", "_historyId", "_changeMark"}) {
    const std::string value = from != nullptr ? from->Get(key) : std::string();
    if (!value.empty()) to.Set(key, value);
  }
}

}  // namespace

namespace {

// What the host gets of a withdrawal: the names of the change, nothing more.
std::unique_ptr<CContext> WithdrawalRequest(const CContext* from) {
  auto request = std::make_unique<CContext>();
  for (const char* key : {"clientNumber", "clientConnector", "_tid"}) {
    request->Set(key, from != nullptr ? from->Get(key) : std::string());
  }
  return request;
}

}  // namespace

long GWProtocolListener::NotifyProtocolMessage(DSMessageType type, DSProtocolStatus status, const void* lines,
                                               CContext* context) {
  if (type == MT_WITHDRAW_CHANGE) {
    return NotifyProtocolMessage(type, status, static_cast<std::vector<std::string>*>(nullptr),
                                 WithdrawalRequest(context).release());
  }
  auto copy = std::make_unique<std::vector<std::string>>();
  if (lines != nullptr) *copy = *static_cast<const std::vector<std::string>*>(lines);
  auto host_context = std::make_unique<CContext>();
  CopyOrigin(context, *host_context);
  return NotifyProtocolMessage(type, status, copy.release(), host_context.release());
}

long GWProtocolListener::NotifyProtocolMessage(DSMessageType type, DSProtocolStatus status, CNode* node,
                                               CContext* context) {
  std::unique_ptr<CNode> tree(node);
  std::unique_ptr<CContext> driver_context(context);
  if (tree == nullptr) {
    if (type == MT_WITHDRAW_CHANGE) {
      return NotifyProtocolMessage(type, status, static_cast<std::vector<std::string>*>(nullptr),
                                   WithdrawalRequest(driver_context.get()).release());
    }
    if (type == MT_HELD_CHANGES) {
      // Its context is the report itself.
      return NotifyProtocolMessage(type, status, static_cast<std::vector<std::string>*>(nullptr),
                                   driver_context.release());
    }
    return NotifyProtocolMessage(type, status, static_cast<std::vector<std::string>*>(nullptr), nullptr);
  }
  auto get = [&](const char* key) { return driver_context ? driver_context->Get(key) : std::string(); };
  auto lines = std::make_unique<std::vector<std::string>>();
  std::string op_type;
  GWProtocolFormatter::GetFormatter()->ProtocolToGW(tree.get(), *lines, &op_type, get("_annQual"), get("_annOp"),
                                                    get("_loginId"), 0);
  tree.reset();
  auto host_context = std::make_unique<CContext>();
  host_context->Set("_opType", op_type);
  CopyOrigin(driver_context.get(), *host_context);
  driver_context.reset();
  return NotifyProtocolMessage(type, status, lines.release(), host_context.release());
}

}  // namespace nim::protocol

/*
 * Turns a scheduled event's item into calls on the device and configuration managers.
 * MakeActionItem builds the runner's form of the item, Dispatch picks the action by its code, and
 * each action checks the bindings before it calls a manager. Succeed or OnItemFailure then writes
 * the item's result. A true answer alone does not mean success, since a non-critical failure is
 * true as well; item.result tells them apart.
 */
#include "admin/scheduler/event_runner.h"

#include <cstring>
#include <memory>

#include "admin/admin_messages.h"
#include "protocol/messenger.h"

namespace nim::admin {
namespace {

using protocol::ConvertMessage;
namespace msg = protocol::msg;

constexpr int kBindingsFailed = 24056;

bool IsDsm(const ActionItem& item) { return item.deviceClass == "DSM"; }

// The first DSM of the list with the item's name, byte for byte.
const Nim::DSInfo* FindDsm(const Nim::DSInfoSeq& list, const std::string& name) {
  // The pointer returned points into the list, so the caller must keep the sequence alive for as
  // long as it uses the entry.
  for (CORBA::ULong i = 0; i < list.length(); ++i) {
    if (name == list[i].dsmName.in()) return &list[i];
  }
  return nullptr;
}

}  // namespace

EventRunner::EventRunner(const SchedulerBindings& bindings) : bindings_(bindings) {}

// The source's enabled flag has no field in ActionItem, so a caller that honours it must test it
// before this call.
ActionItem EventRunner::MakeActionItem(const Nim::GWEventItem& source) {
  ActionItem item;
  item.idNumber = source.idNumber;
  item.actionCode = source.action;
  item.deviceName = source.deviceName.in();
  item.deviceClass = source.deviceClass.in();
  item.critical = source.bCritical != 0;
  item.sync = source.sync != 0;
  item.args = SplitArguments(source.args.in());
  item.result = " ";
  return item;
}

std::vector<std::string> EventRunner::SplitArguments(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = text.find_first_not_of('\r');
  // "one\r\ntwo" gives "one" from 0 to 3, then start moves to 5, past both line end characters,
  // and "two" runs to the end of the text. A text ending in "\r\n" puts start at its size, which
  // ends the loop.
  while (start != std::string::npos && start < text.size()) {
    const size_t end = text.find('\r', start);
    const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty()) lines.push_back(line);
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return lines;
}

bool EventRunner::Dispatch(ActionItem& item) {
  // A runner that is not ready answers false even for a non-critical item or an unknown code, and
  // leaves item.result untouched.
  if (!IsReady()) return false;
  return CActionRunner::Dispatch(item);
}

bool EventRunner::BindingsHold() const {
  if (CORBA::is_nil(bindings_.deviceRef.in()) || CORBA::is_nil(bindings_.configRef.in()) ||
      bindings_.deviceServant == nullptr || bindings_.configServant == nullptr) {
    // The texts are registered before the message is logged, because it is given by number only.
    RegisterAdminTexts();
    ConvertMessage(msg::MSG_ERROR, kBindingsFailed);
    return false;
  }
  return true;
}

bool EventRunner::Succeed(ActionItem& item) {
  item.result = "Success.";
  return true;
}

// The name is looked up among the defined devices, not the active ones, since the device is yet to
// be started. The start comes before the configuration is read and handed over.
bool EventRunner::Activate(ActionItem& item) {
  if (!BindingsHold()) return OnItemFailure(item);
  POA_Nim::DeviceMgr& device = *bindings_.deviceServant;
  POA_Nim::ConfigMgr& config = *bindings_.configServant;
  if (IsDsm(item)) {
    std::unique_ptr<Nim::DSInfoSeq> defined(config.ListDefinedDS());
    const Nim::DSInfo* dsm = defined ? FindDsm(*defined, item.deviceName) : nullptr;
    if (dsm == nullptr || !device.StartDS(*dsm)) return OnItemFailure(item);
    std::unique_ptr<Nim::SeqStr> lines(config.GetConfigurationExp(dsm->configurationID.in(), Nim::ds));
    if (lines!= nullptr && !device.InitializeDS(*dsm, *lines)) return OnItemFailure(item);
    return Succeed(item);
  }
  std::unique_ptr<Nim::SESeq> defined(config.ListDefinedSE());
  const Nim::SEInfo* engine = nullptr;
  // The loop stops at the first engine with the router name; a null list leaves engine null, which
  // fails below.
  for (CORBA::ULong i = 0; defined != nullptr && i < defined->length() && engine == nullptr; ++i) {
    if (item.deviceName == (*defined)[i].rtrName.in()) engine = &(*defined)[i];
  }
  if (engine == nullptr || !device.StartSyncEngine(*engine)) return OnItemFailure(item);
  std::unique_ptr<Nim::SeqStr> lines(config.GetConfigurationExp(engine->configurationID.in(), Nim::se));
  if (lines!= nullptr && !device.InitializeSE(*engine, *lines)) return OnItemFailure(item);
  return Succeed(item);
}

bool EventRunner::Attach(ActionItem& item) {
  if (!BindingsHold()) return OnItemFailure(item);
  POA_Nim::DeviceMgr& device = *bindings_.deviceServant;
  std::unique_ptr<Nim::SESeq> engines(device.ListActiveSE());
  // The DSM is attached to the first active engine; the item has no field to choose another. An
  // entry with an empty router name counts as no engine.
  if (engines == nullptr || engines->length() == 0 || std::strlen((*engines)[0].rtrName.in()) == 0) {
    return OnItemFailure(item);
  }
  std::unique_ptr<Nim::DSInfoSeq> active(device.ListActiveDS());
  const Nim::DSInfo* dsm = active ? FindDsm(*active, item.deviceName) : nullptr;
  if (dsm == nullptr || !device.AttachDS(*dsm, (*engines)[0])) return OnItemFailure(item);
  return Succeed(item);
}

// Only the DSM's name is filled in, without a look at the active list, so an unknown name is for
// Synchronize to answer. The item's arguments become the list of types, in their order; no
// arguments give an empty list.
bool EventRunner::Sync(ActionItem& item) {
  if (!BindingsHold()) return OnItemFailure(item);
  Nim::DSInfo dsm;
  dsm.dsmName = item.deviceName.c_str();
  Nim::SeqStr types;
  types.length(static_cast<CORBA::ULong>(item.args.size()));
  for (size_t i = 0; i < item.args.size(); ++i) types[static_cast<CORBA::ULong>(i)] = item.args[i].c_str();
  if (!bindings_.deviceServant->Synchronize(dsm, types, true, true)) return OnItemFailure(item);
  return Succeed(item);
}

bool EventRunner::Run(ActionItem& item) {
  if (!BindingsHold()) return OnItemFailure(item);
  POA_Nim::DeviceMgr& device = *bindings_.deviceServant;
  std::unique_ptr<Nim::DSInfoSeq> active(device.ListActiveDS());
  const Nim::DSInfo* dsm = active ? FindDsm(*active, item.deviceName) : nullptr;
  if (dsm == nullptr || !device.RunDS(*dsm)) return OnItemFailure(item);
  return Succeed(item);
}

// Both branches pass a record that holds nothing but the name, so the manager has to find the
// device by it.
bool EventRunner::Shutdown(ActionItem& item) {
  if (!BindingsHold()) return OnItemFailure(item);
  POA_Nim::DeviceMgr& device = *bindings_.deviceServant;
  if (IsDsm(item)) {
    Nim::DSInfo dsm;
    dsm.dsmName = item.deviceName.c_str();
    if (!device.StopDS(dsm)) return OnItemFailure(item);
    ConvertMessage(msg::MSG_TRACE, "%s", "EventRunner successfully shutdown DSM");
    return Succeed(item);
  }
  Nim::SEInfo engine;
  engine.rtrName = item.deviceName.c_str();
  if (!device.StopSyncEngine(engine)) return OnItemFailure(item);
  return Succeed(item);
}

bool EventRunner::Detach(ActionItem& item) {
  if (!BindingsHold()) return OnItemFailure(item);
  // Only the first letter of the first argument counts: "true" and "T" set queue, while "1",
  // "false" or no argument leave it off.
  const bool queue = !item.args.empty() && !item.args[0].empty() && (item.args[0][0] == 't' || item.args[0][0] == 'T');
  POA_Nim::DeviceMgr& device = *bindings_.deviceServant;
  std::unique_ptr<Nim::DSInfoSeq> active(device.ListActiveDS());
  const Nim::DSInfo* dsm = active ? FindDsm(*active, item.deviceName) : nullptr;
  if (dsm == nullptr || !device.DetachDS(*dsm, queue)) return OnItemFailure(item);
  return Succeed(item);
}

}  // namespace nim::admin

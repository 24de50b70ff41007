// The object handler's side of change notifications: it recognises the
// echoes of the driver's own changes, reads a changed object back from the
// switch and hands it to the host with the notification's context.
#include <memory>

#include "driver/korv_driver.h"
#include "driver/korv_messages.h"
#include "driver/korv_object_handler.h"
#include "driver/korv_own_changes.h"
#include "protocol/messenger.h"
#include "text/ascii_case.h"

using nim::dsdriver::DSConnector;
using nim::dsdriver::DSDriverIterator;
using nim::protocol::CContext;
using nim::protocol::CNode;
using nim::protocol::CNodeList;
using nim::protocol::ConvertMessage;
using nim::protocol::NODE_OP_DELETED;
using nim::protocol::NODE_OP_QUERY;
using nim::protocol::NODE_OP_TEST;
namespace msg = nim::protocol::msg;

namespace nim::pbx {

bool KorvObjectHandler::AcceptNotification(KorvHistoryRecord& record) {
  {
    std::lock_guard<std::recursive_mutex> lock(RunStateLock());
    last_notification_qualifier_ = record.qualifier;
  }
  if (!record.own_login) return true;
  const std::string qualifier = record.next && record.blocked ? std::string() : record.qualifier;
  if (!OwnChanges::Instance().MatchEcho(GetName(0), VerbToOperation(record.verb), record.next, qualifier)) return true;
  ConvertMessage(msg::MSG_TRACE, messages::IDS_OWN_CHANGE_SEEN, record.verb.c_str(), record.object.c_str(),
                 record.qualifier.c_str());
  return false;
}

bool KorvObjectHandler::SetKeyFromRecord(CNode* node, const KorvHistoryRecord& record) {
  const int op = VerbToOperation(record.verb);
  if (op == 0) {
    ConvertMessage(msg::MSG_WARNING, messages::IDS_NOTIFY_UNKNOWN_OPERATION, record.object.c_str(),
                   record.qualifier.c_str(), record.verb.c_str());
    return false;
  }
  node->SetOpType(op);
  if (!settings_.SingleObject) node->SetValue(GetKeyName(1), record.qualifier);
  return true;
}

int KorvObjectHandler::ProcessNotification(const KorvHistoryRecord& record) {
  std::string qualifier;
  {
    std::lock_guard<std::recursive_mutex> lock(RunStateLock());
    qualifier = !last_notification_qualifier_.empty() ? last_notification_qualifier_ : record.qualifier;
  }
  ConvertMessage(msg::MSG_TRACE, messages::IDS_PROCESSING_NOTIFICATION, record.verb.c_str(), record.object.c_str(),
                 qualifier.c_str());
  DSConnector* connector = Owner() != nullptr ? Owner()->GetConnector() : nullptr;
  if (connector == nullptr) {
    ConvertMessage(msg::MSG_ERROR, messages::IDS_NOTIFY_NO_CONNECTION, record.object.c_str(), record.qualifier.c_str());
    return -1;
  }
  std::unique_ptr<CNode> node(new (std::nothrow) CNodeList(nullptr, GetName(0), nullptr, 0));
  if (!node) {
    ConvertMessage(msg::MSG_ERROR, messages::IDS_NOTIFY_MEMORY, record.object.c_str(), record.qualifier.c_str());
    return -1;
  }
  if (!SetKeyFromRecord(node.get(), record)) return 0;
  const int op = node->GetOpType();
  auto failed = [&](const DSDriverIterator& iterator) {
    ConvertMessage(msg::MSG_ERROR, messages::IDS_NOTIFY_FAILED, record.object.c_str(), record.qualifier.c_str(),
                   iterator.GetMessage().c_str());
    return -1;
  };

  if (op != NODE_OP_DELETED) {
    DSDriverIterator iterator(Owner());
    iterator.SetStatus(nim::dsdriver::kStatusDone);
    current_operation_ = op;
    read_mode_ = false;
    std::lock_guard<std::recursive_mutex> operationLock(SwitchReadLock());
    bool deleted = false;
    if (settings_.DeleteAsEmpty && settings_.DeleteAsEmptyFrmSwitch && !settings_.DeleteAsEmptySpec) {
      if (ExecOperation(connector, node.get(), NODE_OP_TEST, &iterator, false) != 0) return failed(iterator);
      if (iterator.GetStatus() != nim::dsdriver::kStatusNotFound) return 0;
      deleted = true;
      node->SetOpType(NODE_OP_DELETED);
    }
    if (!deleted) {
      if (settings_.ModSwitchNeedGetAllEntries && !settings_.ModSwitchGetAllEntries) {
        ConvertMessage(msg::MSG_ERROR, messages::IDS_NOTIFY_ALL_ENTRIES, GetName(0).c_str(), GetName(0).c_str());
        return -1;
      }
      iterator.CleanVector();
      iterator.SetStatus(nim::dsdriver::kStatusDone);
      if (ExecOperation(connector, node.get(), NODE_OP_QUERY, &iterator, false) != 0) return failed(iterator);
      std::unique_ptr<CNode> read(iterator.TakeNode(-1, true));
      if (!read) {
        if (iterator.GetMessage().empty()) iterator.SetMessage("the object was not found on the switch");
        return failed(iterator);
      }
      read->SetOpType(op);
      node = std::move(read);
    }
  }

  auto context = std::make_unique<CContext>();
  context->Set("_timestamp", BuildTimestamp(record.date, record.time, clock_, nullptr));
  context->Set("_loginId", record.login);
  context->Set("_annQual", record.qualifier);
  context->Set("_annOp", record.verb);
  if (Owner() != nullptr) Owner()->NotifyChange(node.release(), context.release());
  return 0;
}

}  // namespace nim::pbx

// The object handler's side of the listener's notifications: a changed
// subscriber is read back through the driver's connector and handed to the
// host; a removed one goes as a removal once the server confirms it is
// gone, named as it was last read. A changed one found gone was removed
// since: its removal's own notice carries it.
#include <memory>
#include <new>

#include "driver/vomax_connector.h"
#include "driver/vomax_listener.h"
#include "driver/vomax_messages.h"
#include "driver/vomax_object_handler.h"
#include "framework/ds_driver_base.h"
#include "framework/ds_driver_iterator.h"
#include "protocol/messenger.h"

using nim::dsdriver::DSDriverIterator;
using nim::protocol::CContext;
using nim::protocol::CNode;
using nim::protocol::CNodeList;
using nim::protocol::ConvertMessage;
using nim::protocol::DSProtocolException;
using nim::protocol::NODE_OP_ADD;
using nim::protocol::NODE_OP_DELETED;
using nim::protocol::NODE_OP_MODIFY;
namespace msg = nim::protocol::msg;

namespace nim::voicemail {

int VomaxObjectHandler::ProcessNotification(const std::string& extension, int changeType, int subscriberId) {
  const std::string type = GetName(0);
  const char* kind = changeType == kMailboxRemoved ? "API_ADMIN_REMOVED"
                     : changeType == kNewMailbox   ? "API_ADMIN_NEW_MBOX"
                                                   : "update";
  ConvertMessage(msg::MSG_TRACE, "%s",
                 messages::FormatText(messages::IDS_PROCESSING_NOTIFICATION, kind, type.c_str(), extension.c_str())
                     .c_str());
  auto* connector = Owner() == nullptr ? nullptr : dynamic_cast<VomaxConnector*>(Owner()->GetConnector());
  if (connector == nullptr) {
    ConvertMessage(msg::MSG_ERROR, "%s",
                   messages::FormatText(messages::IDS_NOTIFY_NO_CONNECTION, type.c_str(), extension.c_str()).c_str());
    return -1;
  }
  std::unique_ptr<CNode> node(new (std::nothrow) CNodeList(nullptr, type, this, 0));
  if (!node) {
    ConvertMessage(msg::MSG_ERROR, "%s",
                   messages::FormatText(messages::IDS_NOTIFY_MEMORY, type.c_str(), extension.c_str()).c_str());
    return -1;
  }
  int op = changeType == kNewMailbox ? NODE_OP_ADD : changeType == kMailboxRemoved ? NODE_OP_DELETED : NODE_OP_MODIFY;
  node->SetOpType(op);
  node->SetValue("solvyExtension", extension);
  node->SetValue("solvySubscriberid", std::to_string(subscriberId));

  // Every change is read back, a removal too: anyone may send a datagram
  // to the event port, so a removal is believed only when the subscriber
  // is gone from the server, and one that still reads back is a change.
  DSDriverIterator iterator(Owner());
  auto failed = [&](const std::string& text) {
    ConvertMessage(msg::MSG_ERROR, "%s",
                   messages::FormatText(messages::IDS_NOTIFY_FAILED, type.c_str(), extension.c_str(), text.c_str())
                       .c_str());
    return -1;
  };
  try {
    if (ReadSubscriber(connector, node.get(), &iterator) != 0 &&
        iterator.GetStatus() == nim::dsdriver::kStatusSessionError) {
      // The driver's session was lost: one new connection, one more read.
      iterator.CleanVector();
      if (connector->Connect()) ReadSubscriber(connector, node.get(), &iterator);
    }
  } catch (const DSProtocolException& e) {
    return failed(e.Remarks());
  }
  if (op != NODE_OP_DELETED && iterator.GetStatus() == nim::dsdriver::kStatusNotFound) {
    // Changed, then removed before it could be read: the server's notice of
    // the removal follows and carries it. Nothing of this change is lost.
    ConvertMessage(msg::MSG_INFO,
                   "A change of %s<%s> (id=%d) was reported, but the subscriber no longer exists; its removal "
                   "follows.\n",
                   type.c_str(), extension.c_str(), subscriberId);
    return 0;
  }
  if (op == NODE_OP_DELETED && iterator.GetStatus() == nim::dsdriver::kStatusNotFound) {
    ApplyEntries(node.get(), nullptr);
    NameRemoval(node.get(), subscriberId);
  } else {
    if (iterator.GetStatus() != nim::dsdriver::kStatusDone) return failed(iterator.GetMessage());
    std::unique_ptr<CNode> read(iterator.TakeNode(-1, true));
    if (!read) return failed(kind);
    if (op == NODE_OP_DELETED) {
      ConvertMessage(msg::MSG_WARNING,
                     "A removal of %s<%s> (id=%d) was reported, but the subscriber still exists; it is passed on as a "
                     "change.\n",
                     type.c_str(), extension.c_str(), subscriberId);
      op = NODE_OP_MODIFY;
    }
    read->SetOpType(op);
    node = std::move(read);
  }
  SetReplicate(node.get());
  auto context = std::make_unique<CContext>();
  Owner()->NotifyChange(node.release(), context.release());
  // A mailbox removed or renumbered on the server may have freed the
  // number a refused move waits for.
  if (op != NODE_OP_ADD) SettleMoves(connector);
  return 0;
}

}  // namespace nim::voicemail

/*
 * Builds a queue item and stamps its context with the operation and its numbers, taking over the
 * context and lines passed in.
 */
#include "dsmhost/queue_item.h"

#include <utility>

using nim::protocol::CContext;

namespace nim::dsmhost {

ItemPtr NewItem(ItemType type, long qid, const char* op_type, std::unique_ptr<CContext> context,
                std::unique_ptr<std::vector<std::string>> lines) {
  auto item = std::make_unique<QueueItem>();
  if (!context) context = std::make_unique<CContext>();
  const std::string number = std::to_string(qid);
  if (op_type != nullptr) context->Set("_OpType", op_type);
  // Only a change carries its own number here: a kSyncObject numbered 7 gets "_tid" "-1" and
  // "_qid" "7".
  context->Set("_tid", type == ItemType::kChange ? number : std::string("-1"));
  context->Set("_qid", number);
  item->context = std::move(context);
  item->lines = std::move(lines);
  item->type = type;
  item->qid = qid;
  return item;
}

}  // namespace nim::dsmhost

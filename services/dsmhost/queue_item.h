#pragma once
// One entry of a pump's queue: a change or a synchronisation item on its way
// to the router.

#include <memory>
#include <string>
#include <vector>

#include "protocol/context.h"

namespace nim::dsmhost {

enum class ItemType : int {
  kChange = 0,
  kSyncObject = 1,
  kEndOfSync = 2,
  kAbortSync = 3,
};

struct QueueItem {
  std::unique_ptr<std::vector<std::string>> lines;  // none for the end items
  std::unique_ptr<nim::protocol::CContext> context;               // always holds "_qid"
  ItemType type = ItemType::kChange;
  long qid = 0;
  // The item holds a place in the transaction governor.
  bool admitted = false;
};

using ItemPtr = std::unique_ptr<QueueItem>;

// A new item numbered `qid`, its context (a new one when none is given)
// marked with the operation (unless null), the transaction and queue
// numbers.
ItemPtr NewItem(ItemType type, long qid, const char* op_type, std::unique_ptr<nim::protocol::CContext> context,
                std::unique_ptr<std::vector<std::string>> lines);

}  // namespace nim::dsmhost

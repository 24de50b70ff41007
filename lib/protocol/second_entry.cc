#include "protocol/second_entry.h"

namespace nim::protocol {

HeldElsewhere WhenHeldElsewhere(bool move, size_t entries) {
  if (entries == 0) return HeldElsewhere::kMake;
  return move && entries == 1 ? HeldElsewhere::kMove : HeldElsewhere::kRefuse;
}

std::string NoSecondEntryText(bool move, const std::string& noun) {
  return move ? "no other " + noun + " is made for him"
              : "the change does not say it replaces that number; no second " + noun + " is made";
}

}  // namespace nim::protocol

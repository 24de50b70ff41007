/*
 * Decides what a write does when a person's name is found only at other numbers, and words the
 * refusals.
 */
#include "protocol/second_entry.h"

namespace nim::protocol {

HeldElsewhere WhenHeldElsewhere(bool move, size_t entries, bool recorded) {
  if (entries == 0) return HeldElsewhere::kMake;
  // A recorded move is still refused with two entries, as is a plain change with one.
  return move && entries == 1 && recorded ? HeldElsewhere::kMove : HeldElsewhere::kRefuse;
}

std::string NoSecondEntryText(bool move, const std::string& noun, bool recorded) {
  if (move && !recorded) {
    return "nothing ties that " + noun + " to him but its name, and two people may share a name: it stays as it "
           "is, and no other " + noun + " is made for him";
  }
  // A recorded move is worded here too, for example when several entries bear the name.
  return move ? "no other " + noun + " is made for him"
              : "the change does not say it replaces that number; no second " + noun + " is made";
}

std::string NameAloneText(const std::string& noun) {
  return "nothing ties it to him but its name, and two people may share a name: that " + noun +
         " stays, and the removal deletes nothing";
}

}  // namespace nim::protocol

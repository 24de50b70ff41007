#pragma once
// One person, one entry: the rule the drivers of stores that keep a person
// under his number (the messaging directory's subscribers, the voice-mail
// system's mailboxes) share for a write that finds nothing of the person
// at the number it names while the store holds entries of his name at
// other numbers. The directory names people uniquely, so such an entry is
// his. A change that says which number it replaces (a move) takes his one
// entry to the number it gives; any other (a plain change, an add, a
// synchronisation, all of which may carry a number the store no longer
// holds him at) would make him a second entry, and makes none: his entry
// stays where it is, and a warning says where. With more than one entry of
// his name, which is his cannot be told: none moves and none is made.

#include <cstddef>
#include <string>

namespace nim::protocol {

enum class HeldElsewhere {
  kMake,    // the store holds no entry of his name: the write makes his one
  kMove,    // his one entry goes to the number the change gives
  kRefuse,  // nothing is made or moved; the store's entries stay
};

// `move`: the change carries the number it replaces; `entries`: how many
// entries of his name the store holds at other numbers (any count above
// one stands for "more than one").
HeldElsewhere WhenHeldElsewhere(bool move, size_t entries);

// Why a refused write makes nothing, to follow what the store holds of him
// in its warning; `noun` names the store's entries ("mailbox").
std::string NoSecondEntryText(bool move, const std::string& noun);

}  // namespace nim::protocol

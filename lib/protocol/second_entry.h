#pragma once
// One person, one entry: the rule the drivers of stores that keep a person
// under his number (the messaging directory's subscribers, the voice-mail
// system's mailboxes) share for a write that finds nothing of the person
// at the number it names while the store holds entries of his name at
// other numbers. Two people may share a name (the store's own entry of a
// namesake, one the directory never made), so a name alone never makes an
// entry his: only an entry the driver's own record ties to him (his move
// from it was refused here, and he stayed there; or that very entry, known
// by its id, left the number the change names) may be moved to the number
// a change gives, or removed with him. Any other change (a plain
// change, an add, a synchronisation, all of which may carry a number the
// store no longer holds him at, or a move without that record) would make
// him a second entry or take over a namesake's, and does neither: the
// entry of the name stays where it is, and a warning says where. With more
// than one entry of his name, which is his cannot be told: none moves and
// none is made.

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
// one stands for "more than one"); `recorded`: the driver's own record
// ties the one entry to him.
HeldElsewhere WhenHeldElsewhere(bool move, size_t entries, bool recorded);

// Why a refused write makes nothing, to follow what the store holds of him
// in its warning; `noun` names the store's entries ("mailbox"). A move
// refused for want of a record says that the name alone does not make the
// entry his.
std::string NoSecondEntryText(bool move, const std::string& noun, bool recorded = true);

// What a removal that finds only an entry of the person's name (none at
// his number) says: that entry may be a namesake's, and is not removed.
std::string NameAloneText(const std::string& noun);

}  // namespace nim::protocol

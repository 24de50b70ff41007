#pragma once
// What the file driver reports of its store: the file is compared, object by
// object, with the objects whose changes already have a verdict (kept in a
// file beside the store, so a restarted driver offers again what it had not
// finished). An object is named by its type and its "cn" value.

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "file_store.h"

namespace nim::sim {

// Type and key ("contact", "Ada Lovelace").
using ObjectId = std::pair<std::string, std::string>;
// Each object as its line of the file.
using ObjectMap = std::map<ObjectId, std::string>;

// A line of the file that names no object, and why.
struct MalformedLine {
  size_t number = 0;  // from 1
  std::string text;
  std::string why;
  bool operator==(const MalformedLine& other) const {
    return number == other.number && text == other.text && why == other.why;
  }
};

struct StoreSnapshot {
  ObjectMap objects;
  std::vector<MalformedLine> malformed;
};

// The objects of a file's lines (blank lines count for the numbering and
// are skipped). A line is malformed when its first attribute has no type, an
// attribute has no '=' or another type, it has no cn, or an earlier line
// names the same object.
StoreSnapshot ReadSnapshot(const std::vector<std::string>& lines);

// One change to offer: "ADD", "MODIFY" or "DELETED" of an object; `line` is
// its line now (empty for a delete), `lines` the change-descriptor lines to
// send, opType first.
struct StoreChange {
  std::string op;
  ObjectId id;
  std::string line;
  ObjectLines lines;
};

// The changes that take the acknowledged objects to the current ones,
// leaving out those already offered and waiting for their verdict
// (`offered`: the line offered, empty for a delete).
std::vector<StoreChange> ChangesToOffer(const ObjectMap& current, const ObjectMap& acknowledged,
                                        const ObjectMap& offered);

// The change's name as it travels with the change and comes back with its
// verdict ("clientNumber" of its context): operation, type, key and line,
// so that a verdict names what it is for, also one that reaches a driver
// restarted since the offer.
std::string OfferName(const StoreChange& change);
// The operation, object and line a name gives; false for any other text.
bool ParseOfferName(const std::string& name, StoreChange* change);

}  // namespace nim::sim

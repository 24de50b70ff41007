/*
 * Works out which changes lead from the acknowledged objects to those now in the file, and gives
 * each a name it can be recognised by later. ReadSnapshot turns file lines into a map of objects
 * and a list of malformed lines; ChangesToOffer compares such maps and leaves out what is still
 * waiting. OfferName packs a change into one string and ParseOfferName takes it apart. No state is
 * kept here: the caller holds the maps, and unchanged maps give the same changes again.
 */
#include "store_changes.h"

#include <set>

#include "text/ascii_case.h"

namespace nim::sim {
namespace {

// Why the object lines of one file line name no object; empty when they do.
std::string Fault(const ObjectLines& lines) {
  const std::string type = TypeOf(lines);
  if (type.empty()) return "its first attribute names no type (type.attribute=value)";
  for (const std::string& line : lines) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) return "\"" + line + "\" has no '='";
    // A dot after the '=' belongs to the value and separates no type. In
    // "contact.cn=Eve|phone.ext=1" the second attribute fails here, as its type is not that of the
    // first.
    const size_t dot = line.find('.');
    if (dot == std::string::npos || dot > equals || !nim::text::IEquals(line.substr(0, dot), type)) {
      return "\"" + line.substr(0, equals) + "\" is not an attribute of type " + type;
    }
  }
  if (KeyOf(lines).empty()) return "it has no " + type + ".cn, which names the object";
  return std::string();
}

}  // namespace

StoreSnapshot ReadSnapshot(const std::vector<std::string>& lines) {
  StoreSnapshot snapshot;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find_first_not_of(" \t") == std::string::npos) continue;
    // Dropping opType before the line is joined again lets "contact.opType=ADD|contact.cn=Kim"
    // compare equal to "contact.cn=Kim".
    const ObjectLines object = WithoutOpType(SplitObject(lines[i]));
    std::string why = object.empty() ? "it holds only an opType" : Fault(object);
    if (why.empty()) {
      const ObjectId id{TypeOf(object), KeyOf(object)};
      // emplace leaves an existing entry alone, so the first line of an object stays and a later
      // one falls through to the malformed list.
      if (snapshot.objects.emplace(id, JoinObject(object)).second) continue;
      why = "an earlier line holds " + id.first + " " + id.second;
    }
    snapshot.malformed.push_back(MalformedLine{i + 1, lines[i], why});
  }
  return snapshot;
}

std::vector<StoreChange> ChangesToOffer(const ObjectMap& current, const ObjectMap& acknowledged,
                                        const ObjectMap& offered) {
  std::vector<StoreChange> changes;
  // The line must match as well as the object. An object edited again while its offer waits
  // therefore gets a new offer.
  const auto waiting = [&offered](const ObjectId& id, const std::string& line) {
    const auto found = offered.find(id);
    return found != offered.end() && found->second == line;
  };
  for (const auto& [id, line] : current) {
    const auto known = acknowledged.find(id);
    // Whole lines are compared as text, so attributes in another order count as a change.
    if ((known != acknowledged.end() && known->second == line) || waiting(id, line)) continue;
    StoreChange change;
    // Only the acknowledged map decides the operation: if Ada was offered with 4001, has no
    // verdict yet and now has 4002, the change is still an ADD.
    change.op = known == acknowledged.end() ? "ADD" : "MODIFY";
    change.id = id;
    change.line = line;
    change.lines = SplitObject(line);
    change.lines.insert(change.lines.begin(), id.first + ".opType=" + change.op);
    changes.push_back(std::move(change));
  }
  for (const auto& [id, line] : acknowledged) {
    // A waiting delete is recorded with an empty line; a waiting add or modify has text there and
    // does not hold the delete back.
    if (current.count(id) != 0 || waiting(id, std::string())) continue;
    StoreChange change;
    change.op = "DELETED";
    change.id = id;
    // The object as it was: the maps read its attributes, its cn names it.
    change.lines = SplitObject(line);
    change.lines.insert(change.lines.begin(), id.first + ".opType=DELETED");
    changes.push_back(std::move(change));
  }
  return changes;
}

// The fields are joined by the unit separator, which no line of a store
// holds as a separator; the line comes last and may hold anything.
constexpr char kFieldSeparator = '\x1f';
constexpr char kOfferPrefix[] = "store";

std::string OfferName(const StoreChange& change) {
  const std::string sep(1, kFieldSeparator);
  return kOfferPrefix + sep + change.op + sep + change.id.first + sep + change.id.second + sep + change.line;
}

bool ParseOfferName(const std::string& name, StoreChange* change) {
  std::vector<std::string> fields;
  size_t at = 0;
  // Only the first four separators split the name. The rest is taken whole as the line, even if it
  // holds that character itself.
  for (int i = 0; i < 4; ++i) {
    const size_t end = name.find(kFieldSeparator, at);
    if (end == std::string::npos) return false;
    fields.push_back(name.substr(at, end - at));
    at = end + 1;
  }
  if (fields[0] != kOfferPrefix || fields[2].empty() || fields[3].empty()) return false;
  const std::string line = name.substr(at);
  // A delete must come without a line, an add or modify with one; any other operation is refused.
  if (fields[1] == "DELETED" ? !line.empty() : (fields[1] != "ADD" && fields[1] != "MODIFY") || line.empty()) {
    return false;
  }
  // The result is written only after all checks, so a refused name leaves it untouched. `lines`
  // ends up empty because the name carries just the joined line.
  change->op = fields[1];
  change->id = ObjectId{fields[2], fields[3]};
  change->line = line;
  change->lines.clear();
  return true;
}

}  // namespace nim::sim

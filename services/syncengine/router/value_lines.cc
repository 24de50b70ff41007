// The helpers on a change's value lines ("path=value") that every step of
// propagation shares.
#include "protocol/context.h"
#include "router/propagator.h"

namespace nim::lumbra {
namespace {

// An attribute with this value, in upper or lower case, is left out when RebuildLines writes the
// lines.
constexpr char kPreserveMarker[] = "_XRZ_PRESERVE_";

template <typename Map>
Map ParseLines(const Nim::SeqStr& lines) {
  Map attributes;
  for (CORBA::ULong i = 0; i < lines.length(); ++i) {
    const std::string line = lines[i].in();
    std::string name;
    std::string value;
    if (SplitValueLine(line, &name, &value)) {
      attributes.emplace(std::move(name), std::move(value));
    } else {
      // A line without "=" is kept under its own text as both name and value. As emplace does not
      // overwrite, the first of several equal names stays.
      attributes.emplace(line, line);
    }
  }
  return attributes;
}

// Takes the map by value, so erasing leaves the caller's copy alone. The lines come out in the
// map's order, not in the order they were read.
template <typename Map>
void RebuildLines(Nim::ChangeDescriptor& cd, Map attributes) {
  for (auto it = attributes.begin(); it != attributes.end();) {
    it = text::IEquals(it->second, kPreserveMarker) ? attributes.erase(it) : std::next(it);
  }
  // Sized after the erasing, so that no empty lines are left at the end.
  cd.valStrings.length(static_cast<CORBA::ULong>(attributes.size()));
  CORBA::ULong i = 0;
  for (const auto& [name, value] : attributes) cd.valStrings[i++] = (name + "=" + value).c_str();
}

}  // namespace

// Splits at the first "=": "a.b=c=d" gives "a.b" and "c=d". Without one, both outputs stay as they
// were.
bool SplitValueLine(const std::string& line, std::string* name, std::string* value) {
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  *name = line.substr(0, eq);
  *value = line.substr(eq + 1);
  return true;
}

// "User.name=Bob" gives "User" with dotted set; a line without a dot comes back whole with dotted
// false.
std::string FirstLineType(const Nim::ChangeDescriptor& cd, bool* dotted) {
  *dotted = false;
  if (cd.valStrings.length() == 0) return std::string();
  const std::string first = cd.valStrings[0].in();
  const size_t dot = first.find('.');
  if (dot == std::string::npos) return first;
  *dotted = true;
  return first.substr(0, dot);
}

std::string Propagator::GetRootType(const Nim::ChangeDescriptor& cd) {
  if (cd.valStrings.length() == 0) {
    log_.Log(kLogError, LoadText(22010));
    return std::string();
  }
  bool dotted = false;
  std::string root = FirstLineType(cd, &dotted);
  if (!dotted) {
    log_.Log(kLogError, LoadText(22009));
    return root;
  }
  // ";User.name" gives "User". stripCommentLines removes such a line, so a root that rests on it
  // has to be read before the stripping.
  if (!root.empty() && root[0] == ';') root.erase(0, 1);
  return root;
}

// Logs the same two messages as GetRootType, for values already parsed; the logging does not
// change the answer.
std::string Propagator::RootOf(const ChangeValues& values) {
  if (values.empty()) {
    log_.Log(kLogError, LoadText(22010));
  } else if (!values.dotted()) {
    log_.Log(kLogError, LoadText(22009));
  }
  return values.root();
}

std::string Propagator::getOpType(const Nim::ChangeDescriptor& cd, const std::string& root) {
  const std::string key = root + ".opType";
  for (CORBA::ULong i = 0; i < cd.valStrings.length(); ++i) {
    std::string name;
    std::string value;
    // The first match decides, and an empty value is returned as it is: "DEFAULT" stands only for
    // a missing line.
    if (SplitValueLine(cd.valStrings[i].in(), &name, &value) && text::IEquals(name, key)) return value;
  }
  return "DEFAULT";
}

std::map<std::string, std::string> Propagator::parseAttributes(const Nim::SeqStr& lines) {
  return ChangeValues::Parse(lines).values();
}

AttributesNoCase Propagator::parseAttributesNoCase(const Nim::SeqStr& lines) {
  return ParseLines<AttributesNoCase>(lines);
}

void Propagator::rebuildValStrings(Nim::ChangeDescriptor& cd, std::map<std::string, std::string> attributes) {
  ChangeValues::WriteTo(cd, std::move(attributes));
}

void Propagator::rebuildValStringsNoCase(Nim::ChangeDescriptor& cd, AttributesNoCase attributes) {
  RebuildLines(cd, std::move(attributes));
}

void Propagator::stripCommentLines(Nim::ChangeDescriptor& cd) {
  Nim::SeqStr kept;
  kept.length(cd.valStrings.length());
  CORBA::ULong n = 0;
  for (CORBA::ULong i = 0; i < cd.valStrings.length(); ++i) {
    const char* line = cd.valStrings[i].in();
    if (line[0] == '\0' || line[0] == ';') continue;
    // Assigning a const char* to a sequence element copies the string; a plain char* would hand
    // over its ownership.
    kept[n++] = line;
  }
  kept.length(n);
  cd.valStrings = kept;
}

bool Propagator::IsMasterConstraint(const std::string& constraints) {
  // Matches the lower-case word anywhere in the text, also inside a longer word; "Master" does not
  // match.
  return constraints.find("master") != std::string::npos;
}

bool EndsFullSynchronisation(const Nim::ChangeDescriptor& cd) {
  static const std::string kEnd = ".opTypeX=SYNC_END";
  for (CORBA::ULong i = 0; i < cd.valStrings.length(); ++i) {
    const std::string line = cd.valStrings[i].in();
    // The strict size test asks for at least one character before the suffix, so
    // ".opTypeX=SYNC_END" alone does not count. The comparison heeds case.
    if (line.size() > kEnd.size() && line.compare(line.size() - kEnd.size(), kEnd.size(), kEnd) == 0) return true;
  }
  return false;
}

bool IsSynchronisationObject(const Nim::ChangeDescriptor& cd) {
  const nim::protocol::CContext context(cd.trans_context.in(), nim::protocol::kContextSeparator);
  // Compared as text, so "-01" would not match.
  return context.Get("_tid") == "-1";
}

}  // namespace nim::lumbra
